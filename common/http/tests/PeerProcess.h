// A loopback peer of the client tests, run as its own process with Debian's
// Python (peers/peer.py explains the modes). The peer is killed with the
// object; what it recorded stays in its scratch folder for the test to read.
#ifndef QM_HTTP_TESTS_PEER_PROCESS_H
#define QM_HTTP_TESTS_PEER_PROCESS_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "ScratchDir.h"

extern char** environ;

// The hex text of bytes, as the recording peer's steps take it.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A 200 answer with body.
inline std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The recording peer's script: one list of steps per connection.
inline std::string Steps(std::initializer_list<std::string> steps) {
  std::string out = "[";
  for (const std::string& step : steps) out += (out.size() > 1 ? "," : "") + step;
  return out + "]";
}
inline std::string Script(const std::vector<std::string>& connections) {
  std::string out = "{\"conns\": [";
  for (size_t i = 0; i < connections.size(); ++i) out += (i ? "," : "") + connections[i];
  return out + "]}";
}
inline std::string Send(const std::string& bytes) { return "[\"send\", \"" + Hex(bytes) + "\"]"; }
inline const std::string kHead = "[\"head\"]";
inline const std::string kClose = "[\"close\"]";

class PeerProcess {
 public:
  // script: the JSON of the recording peer's steps ("" for the other modes);
  // extra: further arguments of the mode.
  explicit PeerProcess(const std::string& mode, const std::string& script = "", std::vector<std::string> extra = {})
      : dir_("qm-peer") {
    if (!script.empty()) std::ofstream(dir_.Path("script.json")) << script;
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string python = "/usr/bin/python3", peer = QM_HTTP_PEER, dir = dir_.Dir().string();
    std::vector<char*> argv = {python.data(), peer.data(), const_cast<char*>(mode.c_str()), dir.data()};
    for (std::string& argument : extra) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path, const char* origin = "http://127.0.0.1:") const {
    return origin + std::to_string(port_) + path;
  }
  // Connections accepted so far.
  int Connections() const { return std::atoi(File("count").c_str()); }
  // Waits until the peer has accepted count connections (the hang guard
  // bounds the wait) and answers how many it has.
  int WaitConnections(int count) const {
    Eventually([&] { return Connections() >= count; });
    return Connections();
  }
  // Everything connection number received so far.
  std::string Received(int number) const { return File("c" + std::to_string(number) + ".bin"); }
  // Waits until connection number has received at least bytes (up to
  // milliseconds: by default the hang guard, a short wait only where the
  // test expects nothing to arrive) and answers what it has.
  std::string WaitReceived(int number, size_t bytes,
                           int milliseconds = static_cast<int>(kHangGuard.count() * 1000)) const {
    std::string got = Received(number);
    for (int i = 0; i < milliseconds / 10 && got.size() < bytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = Received(number);
    }
    return got;
  }
  // The http mode's log: "connection path" per request.
  std::string Log() const { return File("log"); }

 private:
  std::string File(const std::string& name) const {
    std::ifstream in(dir_.Path(name.c_str()), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  ScratchDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

#endif  // QM_HTTP_TESTS_PEER_PROCESS_H
