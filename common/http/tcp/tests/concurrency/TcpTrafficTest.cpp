// The core's traffic on loopback: echo, sends from callbacks and from other
// threads, forwarding between workers, slow readers, closing, listening on
// every address, a full table and adopted descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "StressRounds.h"
#include "TcpFixture.h"

namespace {
namespace QM_FILE_ID {

using TcpTraffic = TcpTest;

// Sends payload in chunks from this thread. A full ring refuses a chunk
// whole; it is offered again later (up to the hang guard: a stalled output).
void Push(TcpModule& core, uint32_t id, const std::string& payload, size_t chunk) {
  size_t offset = 0;
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (offset < payload.size() && std::chrono::steady_clock::now() < deadline) {
    const int len = static_cast<int>(std::min(chunk, payload.size() - offset));
    if (core.SendData(static_cast<int>(id), payload.data() + offset, len)) {
      offset += static_cast<size_t>(len);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  }
}

TEST_F(TcpTraffic, EchoOfManyConnectionsArrivesByteExact) {
  action.onRecv = [this](uint32_t id, const char* data, int len) { return core->SendData(static_cast<int>(id), data, len); };
  const int port = StartListening();
  ASSERT_GT(port, 0);
  constexpr int kClients = 8, kPerClient = 25;
  const int messages = StressRounds(1000);
  std::atomic<int> exact{0};
  // Dialled first, at the pace the core accepts (the listen backlog is 5).
  const std::vector<int> all = DialAccepted(port, kClients * kPerClient);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::vector<int> fds(all.begin() + c * kPerClient, all.begin() + (c + 1) * kPerClient);
      std::vector<std::string> sent(kPerClient);
      for (int m = 0; m < messages; ++m) {
        for (int i = 0; i < kPerClient; ++i) {
          const std::string message = Pattern(12, static_cast<uint32_t>(c * 100000 + i * 1000 + m));
          if (WriteAll(fds[i], message)) sent[i] += message;
        }
      }
      for (int i = 0; i < kPerClient; ++i) {
        const std::string echo = ReadExactly(fds[i], sent[i].size());
        if (echo == sent[i] && sent[i].size() == size_t(12) * messages) {
          ++exact;
        } else {
          ADD_FAILURE() << "client " << c << "/" << i << " sent " << sent[i].size() << " got " << echo.size();
        }
        close(fds[i]);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(exact.load(), kClients * kPerClient);
  EXPECT_TRUE(Eventually([&] { return action.Count("close") == kClients * kPerClient; }))
      << action.Count("close") << " closed, " << action.Count("accept") << " accepted";
  EXPECT_TRUE(Eventually([&] { return core->GetSocketCount() == 0; }));
}

TEST_F(TcpTraffic, SendDataRefusesEmptyAndStaleAndSendsAtOnceForItsOwnId) {
  // Inside OnRecv a send for the connection's own id is written before the
  // callback returns (OnSend already ran, on this thread).
  std::atomic<int> direct{0};
  action.onRecv = [&](uint32_t id, const char* data, int len) {
    const int64_t before = action.Sent(id);
    const bool sent = core->SendData(static_cast<int>(id), data, len);
    if (sent && action.Sent(id) == before + len) ++direct;
    EXPECT_FALSE(core->SendData(static_cast<int>(id), data, 0));
    return true;
  };
  const int port = StartListening();
  const int fd = Dial(port);
  ASSERT_TRUE(WriteAll(fd, "ping"));
  EXPECT_EQ(ReadExactly(fd, 4), "ping");
  EXPECT_TRUE(Eventually([&] { return direct.load() == 1; }));
  const uint32_t id = Accepted(1).front();
  EXPECT_FALSE(core->SendData(static_cast<int>(id), "x", 0));
  EXPECT_FALSE(core->SendData(static_cast<int>(id), "x", -1));
  close(fd);
  ASSERT_TRUE(Eventually([&] { return action.Count("close", id) == 1; }));
  // Stale now; and an id whose generation never was issued.
  EXPECT_FALSE(core->SendData(static_cast<int>(id), "x", 1));
  EXPECT_FALSE(core->CloseSocket(static_cast<int>(id)));
  EXPECT_FALSE(core->SendData(static_cast<int>(id + (7u << 17)), "x", 1));
  char ip[256];
  EXPECT_FALSE(core->GetSocketRemoteIP(static_cast<int>(id), ip));
  EXPECT_EQ(core->GetSocketRemotePort(static_cast<int>(id)), 0);
  EXPECT_EQ(core->GetSocketUserData(static_cast<int>(id)), nullptr);
}

TEST_F(TcpTraffic, SendsForAnotherConnectionAreForwardedInOrder) {
  // Connection A's lines name what to send to B; A's worker must not send
  // on B itself, and B receives every line in the order A sent them.
  std::atomic<uint32_t> target{0};
  std::atomic<int> refusedQueries{0};
  std::atomic<int> forwardedOk{0};
  action.onRecv = [&](uint32_t id, const char* data, int len) {
    const uint32_t b = target.load();
    if (b != 0 && id != b) {
      char ip[256];
      if (!core->GetSocketRemoteIP(static_cast<int>(b), ip) && core->GetSocketRemotePort(static_cast<int>(b)) == 0 &&
          !core->SetSockBuflLen(static_cast<int>(b), 100, 300)) {
        ++refusedQueries;
      }
      if (core->SendData(static_cast<int>(b), data, len)) ++forwardedOk;
    }
    return true;
  };
  const int port = StartListening("127.0.0.1", 2);
  const int b = Dial(port);
  const int a = Dial(port);
  const std::vector<uint32_t> ids = Accepted(2);
  ASSERT_EQ(ids.size(), 2u);
  // The accepted order is the workers' order: find B by its client's port.
  const bool firstIsB = core->GetSocketRemotePort(static_cast<int>(ids[0])) == LocalPort(b);
  target = firstIsB ? ids[0] : ids[1];
  // Slots 0 and 1: different workers.
  ASSERT_NE(ids[0] & 0x1ffff, ids[1] & 0x1ffff);
  std::string expected;
  for (int i = 0; i < StressRounds(2000); ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(WriteAll(a, line));
    expected += line;
  }
  const std::string got = ReadExactly(b, expected.size());
  EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size();
  EXPECT_GT(refusedQueries.load(), 0);
  EXPECT_GT(forwardedOk.load(), 0);
  close(a);
  close(b);
}

TEST_F(TcpTraffic, SlowReaderGetsEveryByteInOrder) {
  const int port = StartListening();
  const int fd = Dial(port);
  const uint32_t id = Accepted(1).front();
  const std::string payload = Pattern(size_t(10) << 20, 5);
  std::thread pusher([&] { Push(*core, id, payload, 3000); });
  std::string got;
  char buffer[65536];
  int reads = 0;
  while (got.size() < payload.size()) {
    const ssize_t n = recv(fd, buffer, ++reads % 8 == 0 ? sizeof buffer : 1500, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pusher.join();
  EXPECT_TRUE(got == payload) << "received " << got.size() << " of " << payload.size();
  EXPECT_TRUE(Eventually([&] { return action.Sent(id) == static_cast<int64_t>(payload.size()); }));
  close(fd);
}

TEST_F(TcpTraffic, OutputKeepsFlowingWhileThePeerAlsoSends) {
  // The peer writes a little every few milliseconds while it reads a large
  // answer slowly: readable edges arrive while the core waits for EPOLLOUT,
  // and a writable event after a complete drain must not stall the output.
  const int port = StartListening();
  const int fd = Dial(port);
  const uint32_t id = Accepted(1).front();
  const std::string payload = Pattern(size_t(5) << 20, 9);
  std::atomic<bool> done{false};
  std::thread chatter([&] {
    while (!done.load()) {
      WriteAll(fd, "tick");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread pusher([&] { Push(*core, id, payload, 2000); });
  std::string got;
  char buffer[8192];
  while (got.size() < payload.size()) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done = true;
  chatter.join();
  pusher.join();
  EXPECT_TRUE(got == payload) << "received " << got.size() << " of " << payload.size();
  EXPECT_GT(action.Received(id).size(), 0u);
  close(fd);
}

TEST_F(TcpTraffic, ClosingFromInsideOnRecvGivesOneCloseAndAStaleId) {
  action.onRecv = [this](uint32_t id, const char*, int) {
    EXPECT_TRUE(core->CloseSocket(static_cast<int>(id)));
    EXPECT_TRUE(core->CloseSocket(static_cast<int>(id)));  // still current until released
    return true;
  };
  const int port = StartListening();
  const int fd = Dial(port);
  ASSERT_TRUE(WriteAll(fd, "bye"));
  EXPECT_TRUE(ReadsEndOfStream(fd));
  const uint32_t id = Accepted(1).front();
  ASSERT_TRUE(Eventually([&] { return action.Count("close", id) == 1; }));
  EXPECT_FALSE(core->CloseSocket(static_cast<int>(id)));
  EXPECT_FALSE(core->SendData(static_cast<int>(id), "x", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(action.Count("close", id), 1);
  EXPECT_TRUE(Eventually([&] { return core->GetSocketCount() == 0; }));
  close(fd);
}

TEST_F(TcpTraffic, CloseSocketFromAnotherThreadEndsTheConnectionOnItsWorker) {
  const int port = StartListening();
  const int fd = Dial(port);
  const uint32_t id = Accepted(1).front();
  std::thread closer([&] { EXPECT_TRUE(core->CloseSocket(static_cast<int>(id))); });
  closer.join();
  EXPECT_TRUE(ReadsEndOfStream(fd));
  ASSERT_TRUE(Eventually([&] { return action.Count("close", id) == 1; }));
  // OnClose ran on the worker that ran OnAccept.
  std::thread::id acceptThread, closeThread;
  for (const TcpCall& call : action.Calls()) {
    if (call.id == id && call.what == "accept") acceptThread = call.thread;
    if (call.id == id && call.what == "close") closeThread = call.thread;
  }
  EXPECT_EQ(acceptThread, closeThread);
  // The slot is given back after OnClose returns, on that worker.
  EXPECT_TRUE(Eventually([&] { return core->GetSocketCount() == 0; }));
  close(fd);
}

TEST_F(TcpTraffic, ListeningOnEveryAddressTakesIpv4AndIpv6) {
  const int port = StartListening("*");
  ASSERT_GT(port, 0);
  const int v4 = Dial(port, false);
  const int v6 = Dial(port, true);
  ASSERT_GE(v4, 0);
  ASSERT_GE(v6, 0);
  const std::vector<uint32_t> ids = Accepted(2);
  ASSERT_EQ(ids.size(), 2u);
  std::vector<std::string> peers;
  for (uint32_t id : ids) {
    char ip[256];
    ASSERT_TRUE(core->GetSocketRemoteIP(static_cast<int>(id), ip));
    peers.push_back(ip);
    EXPECT_GT(core->GetSocketRemotePort(static_cast<int>(id)), 0);
  }
  // The v4 client shows as a mapped address on the dual-stack socket.
  EXPECT_NE(std::find(peers.begin(), peers.end(), "::1"), peers.end());
  EXPECT_NE(std::find(peers.begin(), peers.end(), "::ffff:127.0.0.1"), peers.end());
  close(v4);
  close(v6);
}

TEST_F(TcpTraffic, AFullTableClosesTheExtraConnectionsAndServesTheRest) {
  action.onRecv = [this](uint32_t id, const char* data, int len) { return core->SendData(static_cast<int>(id), data, len); };
  const int port = StartListening("127.0.0.1", 4, 16);
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(Dial(port));
  ASSERT_EQ(Accepted(16).size(), 16u);
  int served = 0, ended = 0;
  for (int fd : fds) {
    if (!WriteAll(fd, "hello")) {
      ++ended;
      continue;
    }
    const std::string echo = ReadExactly(fd, 5);
    if (echo == "hello") {
      ++served;
    } else if (echo.empty()) {
      ++ended;
    }
  }
  EXPECT_EQ(served, 16);
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(core->GetSocketCount(), 16);
  for (int fd : fds) close(fd);
}

TEST_F(TcpTraffic, AdoptedDescriptorsAreAcceptedOrConnected) {
  StartListening();
  struct Row {
    bool connected;
    const char* callback;
  };
  for (const Row& row : {Row{false, "accept"}, Row{true, "connect"}}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int id = core->AddSocket(pair[0], row.connected);
    ASSERT_NE(id, -1) << row.callback;
    EXPECT_TRUE(Eventually([&] { return action.Count(row.callback, static_cast<uint32_t>(id)) == 1; })) << row.callback;
    ASSERT_TRUE(WriteAll(pair[1], "adopted"));
    EXPECT_TRUE(Eventually([&] { return action.Received(static_cast<uint32_t>(id)) == "adopted"; })) << row.callback;
    EXPECT_TRUE(core->SendData(id, "back", 4));
    EXPECT_EQ(ReadExactly(pair[1], 4), "back");
    close(pair[1]);
    EXPECT_TRUE(Eventually([&] { return action.Count("close", static_cast<uint32_t>(id)) == 1; })) << row.callback;
  }
  // A descriptor without a peer is refused and stays the caller's.
  const int lone = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(core->AddSocket(lone, false), -1);
  EXPECT_EQ(close(lone), 0);
}

// The adopters (the HTTP server's door, the WebSocket client) close a
// descriptor the core refused: the core must not have closed it already, or
// the second close may hit a descriptor another thread has just opened.
TEST_F(TcpTraffic, AdoptionIntoAFullTableLeavesTheDescriptorOpen) {
  StartListening("127.0.0.1", 1, 1);
  int first[2], second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
  ASSERT_NE(core->AddSocket(first[0], false), -1);
  EXPECT_EQ(core->AddSocket(second[0], true), -1);
  EXPECT_EQ(close(second[0]), 0);
  close(second[1]);
  close(first[1]);
}

TEST_F(TcpTraffic, ConnectReachesAListenerAndGetsOnConnect) {
  const int port = StartListening();
  const int id = core->Connect("127.0.0.1", port);
  ASSERT_NE(id, -1);
  EXPECT_TRUE(Eventually([&] { return action.Count("connect", static_cast<uint32_t>(id)) == 1; }));
  EXPECT_TRUE(Eventually([&] { return action.Count("accept") == 1; }));
  EXPECT_TRUE(core->SendData(id, "over", 4));
  const uint32_t accepted = Accepted(1).front();
  EXPECT_TRUE(Eventually([&] { return action.Received(accepted) == "over"; }));
  EXPECT_EQ(core->Connect("127.0.0.1", 1), -1);  // nothing listens on port 1
}

}  // namespace QM_FILE_ID
}  // namespace
