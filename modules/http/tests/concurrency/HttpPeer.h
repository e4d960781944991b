// HttpPeer: the test side of a loopback HTTP exchange: a free port, a server
// started on ports only it holds, waiting for a server to listen or to let
// its port go, curl and other commands run,
// and raw requests whose answer bytes (chunk framing included) are read as
// they arrive.
#ifndef QM_MODULES_HTTP_TESTS_HTTPPEER_H
#define QM_MODULES_HTTP_TESTS_HTTPPEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Eventually.h"

namespace httppeer {

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nobody listens on now.
inline int FreePort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

inline bool Connects(int port) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(port);
  const bool made = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(client);
  return made;
}

// Whether a listener on every address can take the port (as the server binds it).
inline bool Bindable(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(probe, 1) == 0;
  close(probe);
  return bound;
}

// Polls condition every 10 ms until it holds; false only once the hang
// guard has passed.
template <typename Condition>
bool Within(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether a socket of this process listens on port (on any address).
inline bool ListensHere(int port) {
  std::set<std::string> mine;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
  }
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const bool onPort = local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0;
      if (onPort && state == "0A" && mine.count(inode) != 0) return true;
    }
  }
  return false;
}

// Starts servers on ports FreePort gives, start(ports) answering whether
// the script took them, until this process is seen listening on every one:
// another process may take a port between the probe and the bind, and the
// server then never listens. stop() ends a try whose port was taken.
// Answers false when start refuses or no try of five succeeds.
template <size_t N, typename Start, typename Stop>
bool ServeOnFreePorts(std::array<int, N>& ports, Start start, Stop stop) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (size_t i = 0; i < N; ++i) {
      do {
        ports[i] = FreePort();
      } while (std::find(ports.begin(), ports.begin() + i, ports[i]) != ports.begin() + i);
    }
    if (!start(ports)) return false;
    bool taken = false;
    const bool settled = Within([&] {
      bool all = true;
      for (int port : ports) {
        if (ListensHere(port)) continue;
        all = false;
        // Someone answers where this process does not listen, even after
        // the connection: another process holds the port.
        if (Connects(port) && !ListensHere(port)) taken = true;
      }
      return all || taken;
    });
    if (settled && !taken) return true;
    stop();
  }
  return false;
}

// One server's port, as ServeOnFreePorts; 0 when none was served.
template <typename Start, typename Stop>
int ServeOnFreePort(Start start, Stop stop) {
  std::array<int, 1> ports{};
  return ServeOnFreePorts(ports, [&](const std::array<int, 1>& chosen) { return start(chosen[0]); }, stop) ? ports[0]
                                                                                                             : 0;
}

// What a shell command prints on its standard output.
inline std::string Output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no shell>";
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// What curl prints (standard output and error) for the arguments.
inline std::string Curl(const std::string& arguments) {
  return Output("curl -s -S --max-time " + std::to_string(kHangGuard.count()) + " " + arguments + " 2>&1");
}

// Whether Debian's Python has the websockets package the WebSocket peers use.
inline bool HaveWebSockets() {
  static const bool have = Output("/usr/bin/python3 -c 'import websockets' 2>/dev/null && echo yes") == "yes\n";
  return have;
}

// One client connection that reads raw answer bytes.
class RawClient {
 public:
  explicit RawClient(int port) : m_socket(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = Loopback(port);
    m_connected = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(m_socket); }
  bool Connected() const { return m_connected; }
  int Descriptor() const { return m_socket; }
  bool Send(const std::string& bytes) { return send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // Reads until the bytes read so far (in this call) end with marker, the
  // peer closes, or the hang guard passes; answers them.
  std::string ReadUntil(const std::string& marker) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (got.size() < marker.size() || got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{m_socket, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t read = recv(m_socket, buffer, sizeof buffer, 0);
      if (read <= 0) break;
      got.append(buffer, static_cast<size_t>(read));
    }
    return got;
  }

 private:
  int m_socket;
  bool m_connected = false;
};

// The body of a chunked answer: everything after the head's blank line.
inline std::string AfterHead(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace httppeer

#endif  // QM_MODULES_HTTP_TESTS_HTTPPEER_H
