// A server on a loopback port for one test, with a web root in a scratch
// folder and a logger that keeps its lines; peers are real programs (curl,
// Debian's Python, openssl) run through the shell.
#ifndef QM_HTTP_TESTS_SERVER_FIXTURE_H
#define QM_HTTP_TESTS_SERVER_FIXTURE_H

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "HttpServer.h"
#include "ILogger.h"
#include "Probes.h"
#include "ScratchDir.h"
#include "TestCertificates.h"

class CaptureLogger final : public ILogger {
 public:
#define QM_CAPTURE(name)                                  \
  void name(const char* format, ...) override {           \
    va_list args;                                         \
    va_start(args, format);                               \
    Keep(#name, format, args);                            \
    va_end(args);                                         \
  }
  QM_CAPTURE(Debug)
  QM_CAPTURE(Info)
  QM_CAPTURE(Warn)
  QM_CAPTURE(Error)
  QM_CAPTURE(Fatal)
#undef QM_CAPTURE
  // Lines holding text.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    int count = 0;
    for (const std::string& line : lines_) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  void Keep(const char* level, const char* format, va_list args) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::string(level) + " " + text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// curl's --max-time: a hang guard, never a claim about speed.
inline std::string CurlGuard() { return std::to_string(kHangGuard.count()); }

// A raw connection: sends bytes, reads until the peer closes (or the hang guard ends the wait).
struct RawClient {
  int fd = -1;
  explicit RawClient(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Every read waits for bytes or a close the test expects: the time-out
    // only catches a hang.
    timeval wait{static_cast<time_t>(kHangGuard.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RawClient() { close(fd); }
  void Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) return;
      at += static_cast<size_t>(sent);
    }
  }
  // Reads until the bytes received end with tail (true) or the peer closes.
  bool ReadAnswer(const std::string& tail) {
    std::string out;
    char buffer[4096];
    while (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      out.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }
  // Reads until EOF (true) or an error or time-out (false).
  bool ReadToEnd(std::string& out) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
      out.append(buffer, static_cast<size_t>(got));
    }
  }
};

// A client whose request is whole, beside clients that dribble theirs:
// true once it has its answer ("A", the fixture's a.txt).
inline bool WholeRequestAnswered(int port) {
  RawClient whole(port);
  whole.Send("GET /a.txt HTTP/1.1\r\n\r\n");
  return whole.ReadAnswer("\r\n\r\nA");
}

// The start of a Python TLS peer's script (argv[1] the port, argv[2] the
// test CA): connect() opens a session with "localhost"; answer(s, tail)
// reads until the bytes end with tail or the peer closes or fails, and
// answers them.
inline const char kTlsPeer[] = R"(import socket, ssl, sys, threading, time
port = int(sys.argv[1])
context = ssl.create_default_context(cafile=sys.argv[2])
def connect():
    raw = socket.create_connection(("127.0.0.1", port), timeout=120)
    return context.wrap_socket(raw, server_hostname="localhost")
def answer(s, tail):
    data = b""
    try:
        while not data.endswith(tail):
            part = s.recv(4096)
            if not part:
                break
            data += part
    except OSError:
        pass
    return data
)";

// A listening socket on 127.0.0.1 only (flags join its type, as
// SOCK_NONBLOCK); its port goes to port. -1 when it cannot be made.
inline int ListenLoopback(int& port, int flags = 0) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
    close(listener);
    return -1;
  }
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

class ServerFixture {
 public:
  ServerFixture() : dir_("qm-server"), server_("qmtest", &logger_) {
    std::filesystem::create_directories(dir_.Path("webroot"));
    server_.SetRoot(dir_.Dir().string().c_str(), nullptr);
  }
  ~ServerFixture() { Stop(); }

  HttpServer& Server() { return server_; }
  CaptureLogger& Log() { return logger_; }
  std::string Root(const char* name) { return dir_.Path("webroot") + "/" + name; }
  std::string Scratch(const char* name) { return dir_.Path(name); }
  void WriteFile(const char* name, const std::string& bytes) {
    std::ofstream(Root(name), std::ios::binary) << bytes;
  }
  // Test certificates in the fixture's scratch folder (see MakeCertificates).
  void MakeCertificates(const std::string& ca = "ca", const std::string& prefix = "") {
    ::MakeCertificates(dir_.Dir().string(), ca, prefix);
  }
  // Serves TLS with the test certificates' "localhost" pair, and "a.txt"
  // (holding "A") from the root.
  void ServeLocalhostTls() {
    MakeCertificates();
    WriteFile("a.txt", "A");
    server_.SetHttpsCertFile(Scratch("localhost.pem").c_str(), Scratch("localhost.key").c_str(), nullptr);
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Starts the accept loop on a thread of its own; true once it listens.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      done_ = false;
      thread_ = std::thread([this] {
        server_.StartServer(port_, "127.0.0.1");
        done_ = true;
      });
      while (!server_.IsListening() && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (server_.IsListening()) return true;
      thread_.join();
      server_.StopServer();
    }
    return false;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_.StopServer();
    thread_.join();
  }

 private:
  ScratchDir dir_;
  CaptureLogger logger_;
  HttpServer server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int port_ = 0;
};

#endif  // QM_HTTP_TESTS_SERVER_FIXTURE_H
