// TcpSession: an engine with a debugger that listens on a port of its own,
// the fixture script linked, one TCP client attached (handshake done), and
// one script function run on a thread of its own. The client's frames reach
// the engine over real TCP on 127.0.0.1.
#ifndef QM_ENGINE_DEBUGGER_TESTS_TCPSESSION_H
#define QM_ENGINE_DEBUGGER_TESTS_TCPSESSION_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DebugClient.h"
#include "DebugEngine.h"

class TcpSession {
 public:
  static constexpr int kTeardownGraceMs = 20000;

  TcpSession() : t(false) {}
  ~TcpSession() {
    if (runner.joinable()) {
      // A program still stopped or running when the test ends is released
      // (never left stopped); a short grace first lets a normal end happen.
      if (!WaitDone(kTeardownGraceMs)) t.debug->ClientGone();
      runner.join();
    }
  }

  // Links files (the initial stop released) and attaches a client.
  void Start(const std::vector<std::pair<std::string, std::string>>& files) {
    t.Prepare(files);
    client = Connect();
  }

  std::unique_ptr<DebugClient> Connect() {
    auto c = std::make_unique<DebugClient>(t.port());
    EXPECT_TRUE(c->Connected());
    EXPECT_TRUE(c->Handshake().has_value());
    return c;
  }

  // Sends a break point through c and waits until the debugger holds it:
  // the client's frames are handled on the connection thread, so a function
  // run at once could pass the line before the break point is set.
  bool AddBreakPoint(DebugClient& c, const std::string& path, int32_t line) {
    if (!c.AddBreakPoint(path, line)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(DebugClient::kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& [stored, lines] : t.debug->BreakPoints()) {
        for (int32_t held : lines) {
          if (held == line) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Sets a break point at line of file through the client, runs function
  // and takes the first break frame: whether it stands at that line.
  bool RunToBreak(const std::string& file, int32_t line, const char* function) {
    if (!AddBreakPoint(*client, t.Path(file), line)) return false;
    Run(function);
    return NextBreak(*client).second == line;
  }

  // Runs function on a new attached thread.
  void Run(const char* function) {
    done = false;
    runner = std::thread([this, function] {
      EXPECT_GT(t.engine->ThreadBegin(), 0);
      result = t.Call(function);
      t.engine->ThreadEnd(0);
      done = true;
    });
  }

  // Whether the running function returned within ms.
  bool WaitDone(int ms = DebugClient::kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done;
  }

  void Join() {
    if (runner.joinable()) runner.join();
  }

  // The next break frame: (function, line).
  std::pair<std::string, int32_t> NextBreak(DebugClient& c) {
    std::optional<ClientFrame> frame = c.Recv();
    if (!frame || frame->kind != DEBUG_MSG_BREAK) {
      ADD_FAILURE() << "no break frame";
      return {};
    }
    RecvMsg reader = frame->Reader();
    (void)reader.GetString();
    std::string function = reader.GetString();
    return {function, reader.GetInt()};
  }

  DebugEngine t;
  std::unique_ptr<DebugClient> client;
  std::thread runner;
  std::atomic<bool> done{false};
  int32_t result = 0;
};

#endif  // QM_ENGINE_DEBUGGER_TESTS_TCPSESSION_H
