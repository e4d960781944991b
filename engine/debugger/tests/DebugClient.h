// DebugClient: the client side of the debugger's protocol for tests, over a
// real TCP connection to 127.0.0.1: raw bytes, whole frames, and the
// requests a debugger client makes. Every wait is bounded by a generous
// limit that only catches hangs.
#ifndef QM_ENGINE_DEBUGGER_TESTS_DEBUGCLIENT_H
#define QM_ENGINE_DEBUGGER_TESTS_DEBUGCLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "DebugWire.h"
#include "Eventually.h"

struct ClientFrame {
  int32_t kind = 0;
  std::string payload;
  RecvMsg Reader() const { return RecvMsg(payload.data(), payload.size()); }
};

class DebugClient {
 public:
  // Waits end on the frame or close they wait for; this only catches a hang,
  // so it is the hang guard, long enough for a loaded machine.
  static constexpr int kWaitMs = static_cast<int>(kHangGuard.count() * 1000);

  explicit DebugClient(int32_t port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~DebugClient() { Close(); }
  DebugClient(const DebugClient&) = delete;
  DebugClient& operator=(const DebugClient&) = delete;

  bool Connected() const { return m_fd >= 0; }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  int Fd() const { return m_fd; }

  bool SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }
  bool Send(int32_t kind, const SendMsg& payload) { return SendRaw(DebugFrame(kind, payload)); }
  bool Send(int32_t kind) { return SendRaw(DebugFrame(kind, nullptr, 0)); }

  // The next frame; nullopt when the engine closed the connection or
  // nothing came within ms.
  std::optional<ClientFrame> Recv(int ms = kWaitMs) {
    std::string header;
    if (!Read(header, kDebugFrameHeaderSize, ms)) return std::nullopt;
    ClientFrame frame;
    RecvMsg reader(header.data(), header.size());
    const int32_t length = reader.GetInt();
    frame.kind = reader.GetInt();
    if (length < 0 || !Read(frame.payload, static_cast<size_t>(length), ms)) return std::nullopt;
    return frame;
  }

  // Whether the engine closed the connection within ms (frames still on
  // their way are skipped).
  bool ClosedByPeer(int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char sink[256];
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = recv(m_fd, sink, sizeof sink, 0);
      if (got <= 0) return true;
    }
    return false;
  }

  // Nothing arrives within ms.
  bool Quiet(int ms) {
    pollfd ready{m_fd, POLLIN, 0};
    return poll(&ready, 1, ms) == 0;
  }

  // hello, the hello reply, root: the root the engine announced.
  std::optional<std::string> Handshake() {
    std::optional<ClientFrame> hello = Recv();
    if (!hello || hello->kind != DEBUG_MSG_HELLO) return std::nullopt;
    if (!Send(DEBUG_MSG_HELLO)) return std::nullopt;
    std::optional<ClientFrame> root = Recv();
    if (!root || root->kind != DEBUG_MSG_ROOT) return std::nullopt;
    return std::string(root->Reader().GetString());
  }

  bool AddBreakPoint(const std::string& path, int32_t line) {
    SendMsg payload;
    payload.AddString(path.c_str());
    payload.AddInt(line);
    return Send(DEBUG_MSG_ADD_BREAK_POINT, payload);
  }

  // Clears every break point and continues: the program runs to its end.
  bool ReleaseAll() {
    SendMsg all;
    all.AddString("");
    return Send(DEBUG_MSG_CLEAR_BREAK_POINT, all) && Send(DEBUG_MSG_GO);
  }

  // The whole frame of an evaluate request (mode 1: a path, 0: a name).
  static std::string EvaluateFrame(const std::string& expression, int32_t frame = 0, int32_t mode = 1) {
    SendMsg payload;
    payload.AddString(expression.c_str());
    payload.AddInt(frame);
    payload.AddInt(mode);
    payload.AddInt(0);
    return DebugFrame(DEBUG_MSG_EVALUATE, payload);
  }

  // An evaluate request and its answer.
  std::optional<ClientFrame> Evaluate(const std::string& expression, int32_t frame = 0, int32_t mode = 1) {
    if (!SendRaw(EvaluateFrame(expression, frame, mode))) return std::nullopt;
    return Recv();
  }

  std::optional<ClientFrame> Stack() {
    if (!Send(DEBUG_MSG_STACK_REQUEST)) return std::nullopt;
    return Recv();
  }

  // Every command sent before has been handled once this answers: the
  // engine handles a connection's frames in order.
  bool Sync() {
    std::optional<ClientFrame> answer = Stack();
    return answer.has_value();
  }

 private:
  bool Read(std::string& out, size_t size, int ms) {
    out.assign(size, '\0');
    size_t done = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (done < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = recv(m_fd, out.data() + done, size - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  int m_fd = -1;
};

#endif  // QM_ENGINE_DEBUGGER_TESTS_DEBUGCLIENT_H
