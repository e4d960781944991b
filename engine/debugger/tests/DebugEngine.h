// DebugEngine: an engine with a debugger (SetDebugPort) and scripts under a
// root of its own, whose outgoing frames a capturing sink keeps, for tests
// that drive the debugger directly: break points and run commands called
// from a test thread, break frames read back from the sink.
//
//   DebugEngine t;
//   t.Write("t.qm", "...");
//   t.Load("t.qm");
//   t.debug->BreakGo();          // the initial stop: linking waits for it
//   t.Link();
//   t.debug->AddBreakPoint(t.Path("t.qm").c_str(), 3);
//   ... run script on some thread; t.NextBreak() answers each stop
//
// The engine cannot be destroyed once it has a debugger: it is deleted
// after the test's thread detached (its collector stops with it).
#ifndef QM_ENGINE_DEBUGGER_TESTS_DEBUGENGINE_H
#define QM_ENGINE_DEBUGGER_TESTS_DEBUGENGINE_H

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DebugWire.h"
#include "EngineTeardown.h"
#include "Eventually.h"
#include "IQMObject.h"
#include "Platform.h"
#include "QMDebug.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"
#include "ScratchDir.h"

// One break frame as the client reads it.
struct BreakFrame {
  std::string file;
  std::string function;
  int32_t line = 0;
  std::string path;
  int32_t threadId = 0;
  bool operator==(const BreakFrame&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const BreakFrame& frame) {
  return out << frame.function << ":" << frame.line << " (" << frame.file << ", " << frame.path << ", thread "
             << frame.threadId << ")";
}

// Keeps every frame the debugger sends; break frames are decoded.
class CapturingSink final : public DebugFrameSink {
 public:
  void Frame(int32_t kind, const char* payload, size_t size) override {
    std::lock_guard<std::mutex> hold(m_lock);
    kinds.push_back(kind);
    if (kind == DEBUG_MSG_BREAK) {
      RecvMsg reader(payload, size);
      BreakFrame frame;
      frame.file = reader.GetString();
      frame.function = reader.GetString();
      frame.line = reader.GetInt();
      frame.path = reader.GetString();
      frame.threadId = reader.GetInt();
      EXPECT_EQ(reader.Remaining(), 0u) << "a break frame holds five fields";
      if (onBreak) onBreak();
      m_breaks.push_back(frame);
      m_arrived.notify_all();
    }
  }

  // The next break frame not yet taken, waiting up to timeout for it.
  std::optional<BreakFrame> NextBreak(std::chrono::milliseconds timeout = kHangGuard) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_arrived.wait_for(hold, timeout, [this] { return !m_breaks.empty(); })) return std::nullopt;
    BreakFrame frame = m_breaks.front();
    m_breaks.pop_front();
    return frame;
  }

  // Run on the stopping thread with each break frame (set before script runs).
  std::function<void()> onBreak;

  std::vector<int32_t> Kinds() {
    std::lock_guard<std::mutex> hold(m_lock);
    return kinds;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::deque<BreakFrame> m_breaks;
  std::vector<int32_t> kinds;
};

class DebugEngine {
 public:
  // capture: frames go to the sink; otherwise to the TCP client, on the
  // port the debugger picked (port()).
  explicit DebugEngine(bool capture = true, int32_t port = 0) : root(m_scratch.Dir().string() + "/") {
    PlatformLiunx::GetPlatform();  // the library's load-time set-up, which a test program lacks
    engine = new Quillmar();
    engine->SetRoot(root.c_str());
    engine->SetDebugPort(port);
    debug = engine->Debug();
    if (capture) debug->Connection().SetSink(&sink);
  }
  // The port the debugger listens on (0 when it does not).
  int32_t port() { return debug->Connection().WaitListening(20000); }
  ~DebugEngine() {
    // Threads the scripts started leave the engine on their own, after the
    // script that waited for them may have returned; none may still be
    // attached when the engine goes.
    const int32_t own = engine->GetVM() != nullptr ? 1 : 0;
    EXPECT_TRUE(Eventually([this, own] { return engine->ObjectManager().ThreadCount() <= own; }))
        << "a script thread is still attached";
    ReclaimAndDetach(engine);
    delete engine;
  }
  DebugEngine(const DebugEngine&) = delete;
  DebugEngine& operator=(const DebugEngine&) = delete;

  // Attaches the calling thread (linking runs initialisers on it).
  void Attach() { ASSERT_GT(engine->ThreadBegin(), 0); }

  void Write(const std::string& name, const std::string& text) { m_scratch.Write(name.c_str(), text); }
  // The debug path of a file under the root: the break points' key.
  std::string Path(const std::string& name) const { return root + name; }

  bool Load(const std::string& name) { return engine->LoadScript(name.c_str()); }
  bool Link() { return engine->LinkScript(); }

  // Writes, loads and links the files on the calling thread (attached
  // first), releasing the initial stop before linking.
  void Prepare(const std::vector<std::pair<std::string, std::string>>& files) {
    Attach();
    for (const auto& [name, text] : files) Write(name, text);
    for (const auto& [name, text] : files) ASSERT_TRUE(Load(name)) << engine->GetLastErr();
    debug->BreakGo();
    ASSERT_TRUE(Link()) << engine->GetLastErr();
  }

  // Calls a script function by name on the calling (attached) thread: its
  // int result, or -1 when it returned none (or failed).
  int32_t Call(const char* function) {
    IQMObject* result = engine->CallQMFunc(function, 0);
    if (result == nullptr) return -1;
    const int32_t value = result->Type() == QM_TYPE_INT ? result->IntVal() : -1;
    engine->ReleaseQMObject(result);
    return value;
  }

  // The calling thread's id as break frames carry it.
  int32_t OwnThreadId() const { return engine->GetVM()->threadId; }

  // Declared first: made before the root names it, removed after the engine.
 private:
  ScratchDir m_scratch{"quillmar-debug"};

 public:
  std::string root;  // ends with '/'
  Quillmar* engine = nullptr;
  QMDebug* debug = nullptr;
  CapturingSink sink;
};

#endif  // QM_ENGINE_DEBUGGER_TESTS_DEBUGENGINE_H
