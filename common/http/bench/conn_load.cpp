// A load client that counts per connection what wrk only counts in total:
// opens N keep-alive connections at once, each sending one GET after the
// other for the given time, and reports how many connections were never
// answered, the slowest first answer, the longest wait of any request and
// the requests per second. Built and run by hand:
//   g++ -O2 -std=c++17 -pthread common/http/bench/conn_load.cpp -o /tmp/conn_load
//   /tmp/conn_load HOST PORT PATH CONNECTIONS SECONDS [THREADS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Gives the gap between two steady-clock points as fractional seconds; used both for first answers
// (measured from the shared start) and for per-request waits.
double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One keep-alive connection, touched only by the Run thread that owns its group; it moves from
// connecting, to writing a request, to waiting, and back to writing after each complete answer.
struct Connection {
  int socket = -1;
  bool connected = false;
  bool failed = false;
  std::string in;
  // Bytes of the current request already written; reset to 0 for every new request.
  size_t sent = 0;
  // When the current request's wait began: connect completion for the first request, then the
  // moment the previous answer was read.
  Clock::time_point asked;
  double firstAnswer = -1;  // seconds from the start, -1: never answered
  double worstWait = 0;     // longest wait of one request
  long answered = 0;
};

// Filled once by main and only read by all threads afterwards.
struct Options {
  sockaddr_in address{};
  std::string request;
  int connections = 0;
  double seconds = 0;
  int threads = 1;
};

// The length of one complete answer at the front of in, or 0 when it has
// not all arrived (Content-Length or chunked bodies).
size_t AnswerLength(const std::string& in) {
  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  const size_t bodyStart = headEnd + 4;
  std::string head = in.substr(0, bodyStart);
  // Only the head is lowercased, so the header name matches in any case while the body stays
  // untouched.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t length = head.find("content-length:");
  if (length != std::string::npos) {
    // 15 skips "content-length:" and strtoull skips the blanks after it; a 38-byte head with
    // length 5 gives total 43, and 0 is returned until 43 bytes have arrived.
    const size_t total = bodyStart + std::strtoull(head.c_str() + length + 15, nullptr, 10);
    return in.size() >= total ? total : 0;
  }
  size_t at = bodyStart;
  for (;;) {
    const size_t lineEnd = in.find("\r\n", at);
    if (lineEnd == std::string::npos) return 0;
    // Chunk sizes are hex; each step skips the size line, its CRLF, the data and the CRLF after
    // it, so "5\r\nhello\r\n0\r\n\r\n" moves 10 bytes, then ends 5 bytes later.
    const size_t size = std::strtoull(in.c_str() + at, nullptr, 16);
    if (size == 0) return in.size() >= lineEnd + 4 ? lineEnd + 4 : 0;
    at = lineEnd + 2 + size + 2;
    if (at > in.size()) return 0;
  }
}

void Run(const Options& options, std::vector<Connection>& connections, Clock::time_point start) {
  // Each thread has its own epoll instance holding only its own group, so threads share nothing
  // but Options and start.
  const int poller = epoll_create1(0);
  for (Connection& connection : connections) {
    connection.socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(connection.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // On a nonblocking socket connect returns while still in progress; completion shows up later
    // as EPOLLOUT in the loop.
    connect(connection.socket, reinterpret_cast<const sockaddr*>(&options.address), sizeof options.address);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    // The pointer goes into the vector's storage, so the group must not grow or shrink while Run
    // works on it.
    event.data.ptr = &connection;
    epoll_ctl(poller, EPOLL_CTL_ADD, connection.socket, &event);
  }
  // The end is counted from the shared start, so socket setup time comes out of the run's
  // duration.
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(options.seconds));
  std::vector<epoll_event> events(256);
  char buffer[65536];
  while (Clock::now() < end) {
    // The 50 ms timeout lets the loop recheck the end time even when no event arrives.
    const int count = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < count; ++i) {
      Connection& connection = *static_cast<Connection*>(events[static_cast<size_t>(i)].data.ptr);
      if (connection.failed) continue;
      const uint32_t what = events[static_cast<size_t>(i)].events;
      // The first EPOLLOUT on an unconnected socket means the connect finished; SO_ERROR tells
      // whether it succeeded.
      if (!connection.connected && (what & EPOLLOUT) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(connection.socket, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          connection.failed = true;
          continue;
        }
        connection.connected = true;
        connection.asked = Clock::now();
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.ptr = &connection;
        epoll_ctl(poller, EPOLL_CTL_MOD, connection.socket, &event);
      }
      // A partly written request is continued here on later EPOLLOUT events.
      if (connection.connected && connection.sent < options.request.size() && (what & EPOLLOUT) != 0) {
        const ssize_t sent = send(connection.socket, options.request.data() + connection.sent,
                                  options.request.size() - connection.sent, MSG_NOSIGNAL);
        if (sent > 0) connection.sent += static_cast<size_t>(sent);
        // Once the whole request is out, EPOLLOUT is dropped so a writable socket stops waking the
        // loop.
        if (connection.sent == options.request.size()) {
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.ptr = &connection;
          epoll_ctl(poller, EPOLL_CTL_MOD, connection.socket, &event);
        }
      }
      // HUP and ERR are handled here too, so a closed or broken connection is seen through recv.
      if ((what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        for (;;) {
          const ssize_t got = recv(connection.socket, buffer, sizeof buffer, 0);
          if (got > 0) {
            connection.in.append(buffer, static_cast<size_t>(got));
            continue;
          }
          // A return of 0 (peer closed) or any error other than EAGAIN/EWOULDBLOCK marks the
          // connection failed; EAGAIN means the socket is drained.
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) connection.failed = true;
          break;
        }
        size_t length;
        // Every complete answer in the buffer is consumed, and the next request is sent right
        // away.
        while ((length = AnswerLength(connection.in)) > 0) {
          const Clock::time_point now = Clock::now();
          if (connection.answered == 0) connection.firstAnswer = Seconds(start, now);
          connection.worstWait = std::max(connection.worstWait, Seconds(connection.asked, now));
          ++connection.answered;
          connection.in.erase(0, length);
          connection.asked = now;
          connection.sent = 0;
          const ssize_t sent = send(connection.socket, options.request.data(), options.request.size(), MSG_NOSIGNAL);
          if (sent > 0) connection.sent = static_cast<size_t>(sent);
          // A short send re-enables EPOLLOUT so the remainder goes out through the sending branch
          // above.
          if (connection.sent < options.request.size()) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT;
            event.data.ptr = &connection;
            epoll_ctl(poller, EPOLL_CTL_MOD, connection.socket, &event);
          }
        }
      }
    }
  }
  // A request still open at the end waited at least this long.
  const Clock::time_point now = Clock::now();
  for (Connection& connection : connections) {
    if (connection.connected && !connection.failed) {
      connection.worstWait = std::max(connection.worstWait, Seconds(connection.asked, now));
    }
    close(connection.socket);
  }
  close(poller);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH CONNECTIONS SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  Options options;
  options.address.sin_family = AF_INET;
  options.address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &options.address.sin_addr);
  options.request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n\r\n";
  options.connections = std::atoi(argv[4]);
  options.seconds = std::atof(argv[5]);
  options.threads = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;
  // Connections are dealt round-robin: 10 connections over 3 threads give groups of 4, 3 and 3.
  std::vector<std::vector<Connection>> groups(static_cast<size_t>(options.threads));
  for (int i = 0; i < options.connections; ++i) groups[static_cast<size_t>(i % options.threads)].emplace_back();
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  // Each group is captured by reference; groups is not resized after this, so the Connection
  // pointers stay valid.
  for (auto& group : groups) threads.emplace_back([&options, &group, start] { Run(options, group, start); });
  for (std::thread& thread : threads) thread.join();
  // Totals are gathered only after every thread has joined, so they need no locking.
  long total = 0, never = 0, failed = 0;
  double worstFirst = 0, worstWait = 0;
  std::vector<double> firsts;
  for (auto& group : groups) {
    for (Connection& connection : group) {
      total += connection.answered;
      if (connection.failed) ++failed;
      // A connection that failed before any answer counts in both never and failed.
      if (connection.answered == 0) {
        ++never;
      } else {
        firsts.push_back(connection.firstAnswer);
        worstFirst = std::max(worstFirst, connection.firstAnswer);
      }
      worstWait = std::max(worstWait, connection.worstWait);
    }
  }
  std::sort(firsts.begin(), firsts.end());
  // The index is size*99/100, clamped to the last entry: 50 answered connections give index 49
  // (the maximum), 200 give index 198.
  const double p99 = firsts.empty() ? 0 : firsts[std::min(firsts.size() - 1, firsts.size() * 99 / 100)];
  // Requests per second divide by the requested seconds, not by the measured run time.
  std::printf("connections=%d never_answered=%ld failed=%ld req/s=%.0f first_answer_max=%.3fs first_answer_p99=%.3fs "
              "worst_wait=%.3fs\n",
              options.connections, never, failed, total / options.seconds, worstFirst, p99, worstWait);
  return 0;
}
