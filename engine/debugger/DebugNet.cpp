/*
 * Wraps the debugger's POSIX socket use. A listening IPv4 socket is built on the address
 * ListenAddress picks, and Accept takes clients from it. Each client stream is then written with
 * SendAll, within the limit SetSendTimeout sets, and read with RecvAll or RecvAllBy. Both receive
 * forms share one loop; given a deadline, that loop polls before each recv so that a slow peer
 * cannot stretch the wait. PeerHungUp, ShutdownBoth and Close act on a descriptor without reading
 * from it, and each descriptor made here is opened close-on-exec.
 */
#include "DebugNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace debugnet {

std::string ListenAddress() {
  const char* chosen = std::getenv(kAddressVariable);
  // An environment value set to the empty string counts as unset, so the debugger falls back to
  // loopback.
  return chosen != nullptr && chosen[0] != '\0' ? std::string(chosen) : std::string(kLoopback);
}

int Listen(const std::string& address, int32_t port, std::string& error) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535) {
    error = "port out of range";
    return -1;
  }
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    error = std::string("bind: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  if (listen(fd, 5) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

bool LocalName(int fd, sockaddr_in& out) {
  socklen_t length = sizeof out;
  // The family check keeps callers from reading an IPv4 port or address out of a socket of another
  // family.
  return getsockname(fd, reinterpret_cast<sockaddr*>(&out), &length) == 0 && out.sin_family == AF_INET;
}

}  // namespace

int32_t LocalPort(int fd) {
  sockaddr_in name{};
  return LocalName(fd, name) ? ntohs(name.sin_port) : 0;
}

std::string LocalAddress(int fd) {
  sockaddr_in name{};
  char text[INET_ADDRSTRLEN] = {};
  if (!LocalName(fd, name) || inet_ntop(AF_INET, &name.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

int Accept(int fd) {
  for (;;) {
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
    // An interrupted call, or a client that gave up before it was taken, is not a failure of the
    // listening socket, so the loop waits for the next client.
    if (errno != EINTR && errno != ECONNABORTED) return -1;
  }
}

void SetSendTimeout(int fd, int32_t ms) {
  timeval limit{};
  // A zero timeval, left in place when ms is not positive, means no time-out for SO_SNDTIMEO;
  // otherwise 2500 ms becomes 2 s and 500000 µs.
  if (ms > 0) {
    limit.tv_sec = ms / 1000;
    limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  }
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool SendAll(int fd, const void* data, size_t size) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t sent = send(fd, next, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;  // a time-out answers EAGAIN: the peer stopped reading
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

namespace {

// Reads exactly size bytes; with a deadline, waits for each part only until
// then (timedOut tells a late peer from a closed one).
bool ReadExactly(int fd, char* next, size_t size, const std::chrono::steady_clock::time_point* deadline,
                 bool* timedOut) {
  while (size > 0) {
    if (deadline != nullptr) {
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        *timedOut = true;
        return false;
      }
      pollfd ready{fd, POLLIN, 0};
      // The wait is clamped to the int range that poll takes; a deadline further off simply loops
      // and polls again.
      const int events = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      if (events < 0 && errno != EINTR) return false;
      if (events <= 0) continue;  // the deadline is checked again
    }
    const ssize_t got = recv(fd, next, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the stream before all size bytes arrived.
    if (got <= 0) return false;
    next += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool RecvAll(int fd, void* data, size_t size) { return ReadExactly(fd, static_cast<char*>(data), size, nullptr, nullptr); }

bool RecvAllBy(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  timedOut = false;
  return ReadExactly(fd, static_cast<char*>(data), size, &deadline, &timedOut);
}

bool PeerHungUp(int fd) {
  if (fd < 0) return false;
  pollfd state{fd, POLLRDHUP, 0};
  // A zero poll time-out makes this a snapshot; POLLRDHUP reports the peer's half-close even while
  // unread data remains.
  return poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ShutdownBoth(int fd) {
  if (fd >= 0) (void)shutdown(fd, SHUT_RDWR);
}

void Close(int fd) {
  if (fd >= 0) (void)close(fd);
}

}  // namespace debugnet
