// How long the server waits for a request's bytes, and what it counts
// against a request's deadline: peers that dribble chunked bodies (plain
// and TLS) beside a whole request, a pool kept busy past the out-time, and
// heads split across a whole second of the server's clock. Raw sockets and
// Debian's Python as peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerActions.h"
#include "ServerFixture.h"

namespace {
namespace QM_FILE_ID {

bool StartEcho(ServerFixture& fixture) {
  return fixture.Server().AddAction("echo", new EchoAction()) && fixture.Start();
}

// The tail of the echo action's answer to a body of length bytes.
std::string EchoTail(size_t length) { return "body=" + std::to_string(length) + "\n\r\n0\r\n\r\n"; }

// Opens the gate when the test ends, however it ends, so that the server can
// stop.
struct GateOpener {
  GateAction* gate;
  ~GateOpener() { gate->Open(); }
};

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Whether the server has taken every byte the client sent out of its side of
// the connection (the kernel's table of TCP sockets shows its receive queue).
bool ServerHasRead(int serverPort, const RawClient& client) {
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", LocalPort(client.fd));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from != local || to != remote) continue;
    const size_t colon = queues.find(':');
    return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
  }
  return false;
}

// As many clients as the default pool has threads send a chunked head and
// then dribble the body, a byte every 50 ms, until a client whose request
// is whole has its answer (and two chunks have gone by): each body waits
// parked between its bytes, so that client is answered while they still
// dribble (the out-time is far off); their bodies, kept as they arrive, are
// read whole once they end.
TEST(ServerDeadlineTest, ChunkedDribblersLeaveThePoolToWholeRequests) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetOutTime(30);
  ASSERT_TRUE(StartEcho(fixture));
  std::vector<std::unique_ptr<RawClient>> dribblers;
  for (int i = 0; i < 10; ++i) {
    dribblers.push_back(std::make_unique<RawClient>(fixture.Port()));
    dribblers.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  // Chunk sizes, data and their line ends all arrive a byte at a time.
  const std::string chunk = "1\r\nx\r\n";
  std::atomic<bool> answered{false};
  size_t dripped = 0;  // read only after the join
  std::thread drip([&dribblers, &answered, &chunk, &dripped] {
    for (; !answered || dripped <= 2 * chunk.size(); ++dripped) {
      for (auto& client : dribblers) send(client->fd, &chunk[dripped % chunk.size()], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(WholeRequestAnswered(fixture.Port()));
  answered = true;
  drip.join();
  const size_t begun = (dripped + chunk.size() - 1) / chunk.size();
  const std::string rest = (dripped % chunk.size() != 0 ? chunk.substr(dripped % chunk.size()) : "") + "0\r\n\r\n";
  for (size_t i = 0; i < dribblers.size(); ++i) {
    dribblers[i]->Send(rest);
    EXPECT_TRUE(dribblers[i]->ReadAnswer(EchoTail(begun))) << i;
  }
}

// The same over TLS, with dribbled heads too: each byte comes in a TLS
// record of its own, and both heads and chunked bodies wait parked between
// their records.
TEST(ServerDeadlineTest, TlsDribblersLeaveThePoolToWholeRequests) {
  ServerFixture fixture;
  fixture.ServeLocalhostTls();
  fixture.Server().SetOutTime(30);
  ASSERT_TRUE(StartEcho(fixture));
  const std::string script = fixture.Scratch("dribble.py");
  std::ofstream(script) << kTlsPeer << R"(head = b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-Pad: "
chunk = b"1\r\nx\r\n"
heads = [connect() for _ in range(10)]
bodies = [connect() for _ in range(10)]
for s in bodies:
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
dripped = 0
answered = threading.Event()
def drip():
    global dripped
    while not answered.is_set() or dripped <= 2 * len(chunk):
        # The padding line grows by a byte a time; it reaches no limit within minutes.
        byte = head[dripped:dripped + 1] or b"a"
        for s in heads:
            s.sendall(byte)
        byte = chunk[dripped % len(chunk):dripped % len(chunk) + 1]
        for s in bodies:
            s.sendall(byte)
        dripped += 1
        time.sleep(0.05)
dripper = threading.Thread(target=drip, daemon=True)
dripper.start()
try:
    whole = connect()
    whole.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
    first = answer(whole, b"\r\n\r\nA").endswith(b"A")
except OSError:
    first = False
answered.set()
dripper.join()
for s in heads:
    s.sendall(head[dripped:] + b"a\r\n\r\n")
whole_heads = sum(1 for s in heads if answer(s, b"\r\n\r\nA").endswith(b"A"))
rest = chunk[dripped % len(chunk):] if dripped % len(chunk) else b""
tail = b"body=%d\n\r\n0\r\n\r\n" % ((dripped + len(chunk) - 1) // len(chunk))
for s in bodies:
    s.sendall(rest + b"0\r\n\r\n")
whole_bodies = sum(1 for s in bodies if answer(s, tail).endswith(tail))
print("answered" if first else "none", whole_heads, whole_bodies)
)";
  const std::string out = Shell("/usr/bin/python3 " + script + " " + std::to_string(fixture.Port()) + " " +
                                fixture.Scratch("ca.pem") + " 2>&1");
  EXPECT_EQ(out, "answered 10 10\n");
}

// With every pool thread held past the out-time, requests whose last bytes
// arrived in time wait for a thread and are answered: a head sent in two
// parts, a body in two parts and a chunked body in two parts, each first
// part already taken in by the server before the pool filled up. Only the
// peer's own slowness counts against the deadline, not the server's.
TEST(ServerDeadlineTest, RequestsThatArrivedInTimeOutwaitABusyPool) {
  ServerFixture fixture;
  fixture.Server().SetThreadCount(4);
  fixture.Server().SetOutTime(2);
  GateAction* gate = new GateAction();
  ASSERT_TRUE(fixture.Server().AddAction("gate", gate));
  ASSERT_TRUE(StartEcho(fixture));
  const GateOpener opener{gate};
  const struct {
    const char* name;
    std::string first;
    std::string second;
    std::string tail;
  } rows[] = {
      {"head", "GET /echo?part=head HTTP/1.1\r\nHo", "st: x\r\n\r\n", "parm:part=head\n" + EchoTail(0)},
      {"body", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", "lo", EchoTail(5)},
      {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n", "2\r\nlo\r\n0\r\n\r\n",
       EchoTail(5)},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& row : rows) {
    clients.push_back(std::make_unique<RawClient>(fixture.Port()));
    clients.back()->Send(row.first);
  }
  const auto begun = std::chrono::steady_clock::now();
  for (const auto& client : clients) {
    EXPECT_TRUE(Eventually([&] { return ServerHasRead(fixture.Port(), *client); }));
  }
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawClient>(fixture.Port()));
    holders.back()->Send("GET /gate HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(gate->AwaitEntered(4));
  for (size_t i = 0; i < clients.size(); ++i) clients[i]->Send(rows[i].second);
  // The pool stays busy until well past the requests' out-time.
  std::this_thread::sleep_until(begun + std::chrono::milliseconds(2500));
  gate->Open();
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(clients[i]->ReadAnswer(rows[i].tail));
  }
  for (auto& holder : holders) EXPECT_TRUE(holder->ReadAnswer("gate\r\n0\r\n\r\n"));
}

// The same for a TLS handshake: a client whose hello arrived while the only
// pool thread was held past the out-time is answered once the thread is
// free. The peer's time runs from the server's reply, not from its hello.
TEST(ServerDeadlineTest, ATlsHandshakeOutwaitsABusyPool) {
  ServerFixture fixture;
  fixture.ServeLocalhostTls();
  fixture.Server().SetThreadCount(1);
  fixture.Server().SetOutTime(1);
  GateAction* gate = new GateAction();
  ASSERT_TRUE(fixture.Server().AddAction("gate", gate));
  ASSERT_TRUE(fixture.Start());
  const GateOpener opener{gate};
  const std::string script = fixture.Scratch("handshake.py");
  // The hello goes out once the file "hello" is there; the server's
  // reply comes only once the gate opens.
  std::ofstream(script) << kTlsPeer << R"(import os
holder = connect()
holder.sendall(b"GET /gate HTTP/1.1\r\n\r\n")
raw = socket.create_connection(("127.0.0.1", port), timeout=120)
open(sys.argv[3], "w").close()
try:
    late = context.wrap_socket(raw, server_hostname="localhost")
    late.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
    print("answered" if answer(late, b"\r\n\r\nA").endswith(b"A") else "cut")
except OSError:
    print("refused")
print(answer(holder, b"gate\r\n0\r\n\r\n").endswith(b"gate\r\n0\r\n\r\n"))
)";
  const std::string hello = fixture.Scratch("hello");
  std::string out;
  std::thread peer([&] {
    out = Shell("/usr/bin/python3 " + script + " " + std::to_string(fixture.Port()) + " " +
                fixture.Scratch("ca.pem") + " " + hello + " 2>&1");
  });
  EXPECT_TRUE(gate->AwaitEntered());
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(hello); }));
  // The pool stays busy until well past the hello's out-time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  gate->Open();
  peer.join();
  EXPECT_EQ(out, "answered\nTrue\n");
}

// Writes 4,010 pieces of 1 KiB, then ends the answer; the test learns when
// it has begun and how many of its calls failed.
class LargeAnswerAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest&, IHttpServerResponse& response) override {
    begun = true;
    const std::string piece(1024, 'p');
    int failures = 0;
    for (int i = 0; i < 4010; ++i) failures += response.Write(piece.c_str(), 1024) ? 0 : 1;
    failures += response.Flush() ? 0 : 1;
    failed = failures;
  }
  std::atomic<bool> begun{false};
  std::atomic<int> failed{-1};  // -1 until the action returns
};

// A client that asks for a 4 MB answer and never reads it, with a small
// receive buffer, holds the only pool thread until one send has failed:
// the action's later writes fail at once, its connection closes, and
// another client is answered. (Each of them used to wait out the send
// time-out again, holding the thread for hours.)
TEST(ServerDeadlineTest, AClientThatStopsReadingHoldsTheThreadForOneFailedSend) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(1);
  LargeAnswerAction* large = new LargeAnswerAction();
  ASSERT_TRUE(fixture.Server().AddAction("large", large));
  ASSERT_TRUE(fixture.Start());
  // Closed before the server stops, whatever the outcome: its sends then
  // fail at once.
  const int stalled = socket(AF_INET, SOCK_STREAM, 0);
  const int room = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(fixture.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{stalled};
  const std::string request = "GET /large HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(stalled, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(Eventually([&] { return large->begun.load(); }));
  EXPECT_TRUE(WholeRequestAnswered(fixture.Port()));
  // The one thread served the probe: the action had returned, its failed
  // calls answered false.
  EXPECT_GT(large->failed.load(), 0);
}

// With an out-time of one second, ten heads, begun 100 ms apart so that
// their starts cover a whole second, each arrive in two parts 200 ms apart:
// every one is answered, wherever its start falls within a second.
TEST(ServerDeadlineTest, AHeadCompleteWithinTheOutTimeIsNeverCut) {
  ServerFixture fixture;
  fixture.Server().SetOutTime(1);
  ASSERT_TRUE(StartEcho(fixture));
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<RawClient>> clients;
  const auto begun = std::chrono::steady_clock::now();
  // Every 100 ms a client connects and begins, and the one begun 200 ms
  // before ends.
  for (int step = 0; step < kClients + 2; ++step) {
    std::this_thread::sleep_until(begun + std::chrono::milliseconds(100 * step));
    if (step < kClients) {
      clients.push_back(std::make_unique<RawClient>(fixture.Port()));
      clients.back()->Send("GET /echo?i=" + std::to_string(step) + " HTTP/1.1\r\nHo");
    }
    if (step >= 2) clients[step - 2]->Send("st: x\r\nConnection: close\r\n\r\n");
  }
  for (int i = 0; i < kClients; ++i) {
    std::string answer;
    EXPECT_TRUE(clients[i]->ReadToEnd(answer));
    EXPECT_NE(answer.find("parm:i=" + std::to_string(i) + "\n"), std::string::npos) << i << ": " << answer;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
