// The "net" functions on several attached threads at once: a wait that lets
// collections run, concurrent lookups and accepts, and a peer written with
// Python's own socket module.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AttachedThread.h"
#include "Eventually.h"
#include "QMObjectManager.h"
#include "ScriptThreads.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kSockets = R"(
var listening;
function listen() {
    listening = net::socket();
    net::setsockopt(listening, net::SOL_SOCKET, net::SO_REUSEADDR, true);
    if (net::bind(listening, 0, "127.0.0.1") != 0 || net::listen(listening, 64) != 0) return -1;
    return net::getsockname(listening).port;
}
// One connection to the shared listener by name, and one accept on it,
// which may take another thread's connection: the peer address accept
// reports must be the one that connection's own client sends over it.
function round(port) {
    var c = net::socket();
    if (net::connect(c, "localhost", port) != 0) return "connect " + net::getlasterr();
    var mine = "" + net::getsockname(c).port;
    net::send(c, mine);
    var peer = new net::socket_addr();
    var s = net::accept(listening, peer);
    if (s < 0) return "accept " + net::getlasterr();
    var b = new ByteArray(16);
    var n = net::recv(s, b);
    var sent = b.readString(n);
    net::closesocket(s);
    net::closesocket(c);
    if (peer.ip != "127.0.0.1" || "" + peer.port != sent || peer.family != net::AF_INET) {
        return "peer " + peer.ip + ":" + peer.port + " sent " + sent;
    }
    return "ok";
}
var server;
var client;
function pair(port) {
    client = net::socket();
    net::connect(client, "127.0.0.1", port);
    server = net::accept(listening);
    return client;
}
function receive() {
    var b = new ByteArray(16);
    var n = net::recv(server, b);
    return b.readString(n);
}
function churn() {
    var a = new Array();
    for (var i = 0; i < 200; i++) a.add(new ByteArray(64));
    return a.size();
}
function answer() { return net::send(client, "woken"); }
// Takes one connection, reads 7 bytes of any value, answers them reversed
// after a prefix holding a zero byte.
function serve() {
    var peer = new net::socket_addr();
    var s = net::accept(listening, peer);
    var b = new ByteArray(16);
    var got = 0;
    while (got < 7) {
        var n = net::recv(s, b);
        if (n <= 0) return "recv " + n;
        got = got + n;
    }
    var reply = new ByteArray(16);
    reply.writeBytes("ok");
    reply.writeByte(0);
    for (var i = 6; i >= 0; i--) reply.writeByte(b.getByte(i));
    var sent = net::send(s, reply);
    net::closesocket(s);
    return "" + sent + " " + peer.ip;
}
)";

class SocketThreadsTest : public ScriptThreads {
 protected:
  void SetUp() override {
    ScriptThreads::SetUp();
    ASSERT_EQ(Start(kSockets), "");
  }
};

// Eight threads look up "localhost", connect, accept and read peer
// addresses at once, a thousand rounds in all: every address is the right
// one (the lookups and address texts share no static storage).
TEST_F(SocketThreadsTest, EightThreadsConnectingAndAcceptingSeeTheRightPeers) {
  const int32_t port = std::stoi(Call("listen"));
  ASSERT_GT(port, 0);
  constexpr int32_t kThreads = 8;
  constexpr int32_t kRounds = 125;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::unique_ptr<AttachedThread>> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<AttachedThread>(engine, [&, t]() {
        for (int32_t round = 0; round < kRounds && failures[t].empty(); ++round) {
          const std::string result = Call("round", {port});
          if (result != "ok") failures[t] = result;
        }
      }));
    }
  }
  for (int32_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
}

// A thread waiting in recv on an idle connection must not hold up a full
// pass: another thread allocates through several back-to-back full passes
// and only then sends. Were the wait not in blocking mode, the passes would
// stop behind it; the test then wakes it through the socket and fails.
TEST_F(SocketThreadsTest, AReceiverWaitingOnAnIdleSocketDoesNotHoldUpFullCollections) {
  const int32_t port = std::stoi(Call("listen"));
  ASSERT_GT(port, 0);
  const int clientFd = std::stoi(Call("pair", {port}));
  ASSERT_GE(clientFd, 0);
  std::string received;
  std::string sent;
  std::atomic<bool> receiverStarted{false};
  bool passesRan = false;
  {
    AttachedThread receiver(engine, [&]() {
      receiverStarted.store(true);
      received = Call("receive");
    });
    ASSERT_TRUE(Eventually([&]() { return receiverStarted.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its recv

    passesRan = FullPassesBesideChurn(
        engine, [&]() { (void)Call("churn"); }, [&]() { sent = Call("answer"); },
        [&](bool ran) {
          if (!ran) (void)::send(clientFd, "x", 1, MSG_NOSIGNAL);  // stuck behind the receiver
        });
  }
  EXPECT_TRUE(passesRan);
  EXPECT_EQ(received, "woken");
  EXPECT_EQ(sent, "5");
}

// A Python client sends bytes (a zero and a high byte among them) and
// prints what it gets back in hex: the exact bytes, both ways.
TEST_F(SocketThreadsTest, APythonPeerExchangesExactBytes) {
  const int32_t port = std::stoi(Call("listen"));
  ASSERT_GT(port, 0);
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string command = python +
                              " -c \"import socket\n"
                              "s = socket.create_connection(('127.0.0.1', " +
                              std::to_string(port) +
                              "))\n"
                              "s.sendall(b'\\x00\\x01AB\\xffz\\x80')\n"
                              "data = b''\n"
                              "while True:\n"
                              "    part = s.recv(64)\n"
                              "    if not part: break\n"
                              "    data += part\n"
                              "print(data.hex())\"";
  FILE* client = popen(command.c_str(), "r");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Call("serve"), "10 127.0.0.1");
  char line[128] = "";
  const bool read = fgets(line, sizeof(line), client) != nullptr;
  EXPECT_EQ(pclose(client), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(line), "6f6b00807aff42410100\n");
}

}  // namespace QM_FILE_ID
}  // namespace
