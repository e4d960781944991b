// The TCP core on loopback for one test: an action that records every
// callback with its thread, and blocking clients written with plain sockets.
#ifndef QM_HTTP_TCP_TESTS_TCP_FIXTURE_H
#define QM_HTTP_TCP_TESTS_TCP_FIXTURE_H

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Platform.h"
#include "TcpModule.h"

// One recorded callback.
struct TcpCall {
  std::string what;  // "accept", "connect", "recv", "send", "close", "init", "end", "listen"
  uint32_t id;       // the port for "listen"
  std::thread::id thread;
};

class RecordingAction : public ITcpAction {
 public:
  // Optional behaviour; each runs after the call is recorded.
  std::function<bool(uint32_t id, const char* data, int len)> onRecv;
  std::function<void(uint32_t id)> onAccept;
  std::function<void(uint32_t id)> onConnect;

  void OnWorkThreadInit() override { Record("init", 0); }
  void OnWorkThreadEnd() override { Record("end", 0); }
  void OnListen(int port) override { Record("listen", static_cast<uint32_t>(port)); }
  void OnAccept(int id) override {
    Record("accept", static_cast<uint32_t>(id));
    if (onAccept) onAccept(static_cast<uint32_t>(id));
  }
  bool OnRecv(int id, const char* data, int len) override {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_received[static_cast<uint32_t>(id)].append(data, static_cast<size_t>(len));
      m_calls.push_back(TcpCall{"recv", static_cast<uint32_t>(id), std::this_thread::get_id()});
    }
    return onRecv ? onRecv(static_cast<uint32_t>(id), data, len) : true;
  }
  void OnSend(int id, int len) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_sent[static_cast<uint32_t>(id)] += len;
    m_calls.push_back(TcpCall{"send", static_cast<uint32_t>(id), std::this_thread::get_id()});
  }
  void OnConnect(int id) override {
    Record("connect", static_cast<uint32_t>(id));
    if (onConnect) onConnect(static_cast<uint32_t>(id));
  }
  void OnClose(int id) override { Record("close", static_cast<uint32_t>(id)); }

  int Count(const std::string& what, uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    int count = 0;
    for (const TcpCall& call : m_calls) count += call.what == what && call.id == id ? 1 : 0;
    return count;
  }
  int Count(const std::string& what) {
    std::lock_guard<std::mutex> guard(m_mutex);
    int count = 0;
    for (const TcpCall& call : m_calls) count += call.what == what ? 1 : 0;
    return count;
  }
  std::vector<uint32_t> Ids(const std::string& what) {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<uint32_t> ids;
    for (const TcpCall& call : m_calls) {
      if (call.what == what) ids.push_back(call.id);
    }
    return ids;
  }
  std::vector<TcpCall> Calls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  std::string Received(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received[id];
  }
  size_t ReceivedTotal() {
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t total = 0;
    for (const auto& entry : m_received) total += entry.second.size();
    return total;
  }
  int64_t Sent(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sent[id];
  }

 private:
  void Record(const char* what, uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(TcpCall{what, id, std::this_thread::get_id()});
  }

  std::mutex m_mutex;
  std::vector<TcpCall> m_calls;
  std::map<uint32_t, std::string> m_received;
  std::map<uint32_t, int64_t> m_sent;
};

// A blocking loopback client; reads give up after 20 s instead of hanging.
inline int Dial(int port, bool v6 = false) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval patience{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  int rc;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Exactly n bytes (fewer when the peer ends or the patience runs out).
inline std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t got = recv(fd, out.data() + done, n - done, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return out;
}

// The local port of a connected client.
inline int LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
}

// True when the peer ended the stream (unread data is skipped).
inline bool ReadsEndOfStream(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

// Text of the given length whose every position is recognisable.
inline std::string Pattern(size_t length, uint32_t seed) {
  std::string out(length, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>('a' + (x >> 24) % 26);
  }
  return out;
}

// A core with the recording action, listening on a loopback port of its own.
class TcpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PlatformLiunx::GetPlatform();
    // A sanitizer runtime starts a thread of its own with the process's
    // first one: make it exist before any test counts threads.
    std::thread([] {}).join();
  }

  void TearDown() override { delete core; }

  // Creates and starts the core; answers the listening port.
  int StartListening(const char* ip = "127.0.0.1", int workers = 4, int maxConnect = 2048) {
    core = ITcpModule::CreateTcpModule(nullptr);
    core->SetSocketAction(&action);
    core->SetWorkThread(workers);
    core->SetMaxConnectCount(maxConnect);
    core->AddListenPort(0, ip);
    EXPECT_TRUE(core->Start());
    const std::vector<uint32_t> ports = action.Ids("listen");
    return ports.empty() ? -1 : static_cast<int>(ports.back());
  }

  // n clients, dialled no faster than the core accepts them: the listen
  // backlog is 5, and a client that overruns it waits a SYN retry.
  std::vector<int> DialAccepted(int port, int n) {
    std::vector<int> fds;
    const size_t before = action.Ids("accept").size();
    for (int i = 0; i < n; ++i) {
      fds.push_back(Dial(port));
      Eventually([&] { return action.Ids("accept").size() + 3 >= before + static_cast<size_t>(i) + 1; });
    }
    return fds;
  }

  // Waits until accepts reach n; answers the accepted ids in order.
  std::vector<uint32_t> Accepted(size_t n) {
    Eventually([&] { return action.Ids("accept").size() >= n; });
    return action.Ids("accept");
  }

  RecordingAction action;
  TcpModule* core = nullptr;
};

#endif  // QM_HTTP_TCP_TESTS_TCP_FIXTURE_H
