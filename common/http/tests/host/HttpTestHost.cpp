// A native host of the HTTP server (no engine): serves a web root and the
// test actions on loopback until SIGTERM, so real peers (curl, wrk, Python,
// openssl) can drive a whole process. Prints, one per line on stdout:
//   before fds=<n> threads=<n>     before the server exists
//   ready <port>                   once it listens
//   after fds=<n> threads=<n>      once it stopped and was destroyed
// Log lines go to stderr as "<level> <text>".
//
// Options: --port N (0: a free one), --root DIR, --threads N, --out-time S,
// --body-limit N, --cert CERT KEY [HOST] (HOST "-" for the server's own),
// --door PATH (a WebSocket door whose module declines), --spare-fds N (the
// descriptor limit becomes the descriptors open before start plus N).
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "ILogger.h"
#include "Probes.h"
#include "ServerActions.h"

namespace {

class StderrLogger final : public ILogger {
 public:
#define QM_STDERR_LINE(name)                             \
  void name(const char* format, ...) override {          \
    va_list args;                                        \
    va_start(args, format);                              \
    Line(#name, format, args);                           \
    va_end(args);                                        \
  }
  QM_STDERR_LINE(Debug)
  QM_STDERR_LINE(Info)
  QM_STDERR_LINE(Warn)
  QM_STDERR_LINE(Error)
  QM_STDERR_LINE(Fatal)
#undef QM_STDERR_LINE

 private:
  void Line(const char* level, const char* format, va_list args) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> guard(m_lock);
    std::fprintf(stderr, "%s %s\n", level, text);
    std::fflush(stderr);
  }
  std::mutex m_lock;
};

class DecliningDoor final : public IWebSocketDoor {
 public:
  bool OnHttpAccept(HttpServerRequest&) override { return false; }
};

struct Certificate {
  std::string cert;
  std::string key;
  std::string host;  // "" for the server's own
};

struct Options {
  int port = 0;
  std::string root;
  int threads = 0;
  int outTime = 0;
  long long bodyLimit = -1;
  std::vector<Certificate> certificates;
  std::string door;
  int spareFds = -1;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "http_test_host: %s\n", why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(("missing value of " + name).c_str());
      return argv[++i];
    };
    if (name == "--port") {
      options.port = std::atoi(value());
    } else if (name == "--root") {
      options.root = value();
    } else if (name == "--threads") {
      options.threads = std::atoi(value());
    } else if (name == "--out-time") {
      options.outTime = std::atoi(value());
    } else if (name == "--body-limit") {
      options.bodyLimit = std::atoll(value());
    } else if (name == "--cert") {
      Certificate certificate;
      certificate.cert = value();
      certificate.key = value();
      if (i + 1 < argc && argv[i + 1][0] != '-') certificate.host = argv[++i];
      options.certificates.push_back(certificate);
    } else if (name == "--door") {
      options.door = value();
    } else if (name == "--spare-fds") {
      options.spareFds = std::atoi(value());
    } else {
      Usage(("unknown option " + name).c_str());
    }
  }
  return options;
}

void PrintCounts(const char* when) {
  std::printf("%s fds=%d threads=%d\n", when, OpenDescriptors(), Threads());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  // SIGTERM is taken by sigwait below: blocked before any thread exists,
  // so every thread inherits the mask and none of them is killed by it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A sanitizer's runtime starts a thread of its own with the process's
  // first thread: start one now so both counts hold it.
  std::thread([] {}).join();
  PrintCounts("before");
  if (options.spareFds >= 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + options.spareFds);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Usage("cannot lower the descriptor limit");
  }
  {
    StderrLogger logger;
    HttpServer server("qmtesthost", &logger);
    DecliningDoor door;
    if (!options.root.empty()) server.SetRoot(options.root.c_str(), nullptr);
    if (options.threads > 0) server.SetThreadCount(static_cast<unsigned>(options.threads));
    if (options.outTime > 0) server.SetOutTime(options.outTime);
    if (options.bodyLimit >= 0) server.SetMaxReqDataLen(static_cast<unsigned>(options.bodyLimit));
    for (const Certificate& c : options.certificates) {
      server.SetHttpsCertFile(c.cert.c_str(), c.key.c_str(), c.host.empty() ? nullptr : c.host.c_str());
    }
    if (!options.door.empty()) server.SetWebSocketModule(options.door.c_str(), &door);
    server.AddAction("echo", new EchoAction());
    server.AddAction("cookie", new CookieAction());
    server.AddAction("hello", new HelloAction());
    server.AddAction("chunks", new ChunksAction());
    server.AddAction("unflushed", new UnflushedAction());

    // A chosen port is tried once; a free one is probed again when another
    // process took it in between.
    std::thread accept;
    std::atomic<bool> ended{false};
    for (int attempt = 0; attempt < (options.port > 0 ? 1 : 5) && !server.IsListening(); ++attempt) {
      const int port = options.port > 0 ? options.port : FreePort();
      ended = false;
      accept = std::thread([&server, &ended, port] {
        server.StartServer(port, "127.0.0.1");
        ended = true;
      });
      while (!server.IsListening() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!server.IsListening()) {
        accept.join();
        server.StopServer();
      }
    }
    if (!server.IsListening()) {
      std::fprintf(stderr, "http_test_host: the server did not start\n");
      return 1;
    }
    std::printf("ready %d\n", server.GetPort());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    server.StopServer();
    accept.join();
  }
  PrintCounts("after");
  return 0;
}
