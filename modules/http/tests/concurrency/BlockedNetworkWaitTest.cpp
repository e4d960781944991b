// Script calls that wait on the network, or on a connection another thread
// is serving, hold up no full collection pass: while one of them is stuck,
// passes requested from the host complete, and the call is still waiting
// when they have. The peers are raw sockets on the loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "FullPasses.h"
#include "HttpPeer.h"
#include "ServerHost.h"

namespace {
namespace QM_FILE_ID {

using httppeer::RawClient;
using httppeer::Within;

constexpr const char* kScript = R"qm(import QMHttp.code;
var server = null;
var ws = null;
var big = null;
var phase = "idle";
var calling = "idle";
var release = false;
var heldId = 0;

// The test's thread reads and sets these globals while the server's threads
// set and read them: an access that meets another thread's store fails with
// the sync exception, so each one is tried again until it holds.
function setPhase(text) {
    while (true) {
        try { phase = text; return; } catch (e) {}
    }
}
function setCalling(text) {
    while (true) {
        try { calling = text; return; } catch (e) {}
    }
}
function setRelease(on) {
    while (true) {
        try { release = on; return; } catch (e) {}
    }
}
function readRelease() {
    while (true) {
        try { return release; } catch (e) {}
    }
}

// A body far larger than what the loopback buffers hold: a peer that reads
// a trickle keeps the write going for minutes.
class Big {
    function DoAction(req, resp) {
        setPhase("writing");
        var written = resp.write(big);
        setPhase("written " + written);
    }
}

// Holds its connection (and the lock the core keeps on it) until let go.
class Holder {
    function OnRecv(id, op, data, len) {
        heldId = id;
        setPhase("holding");
        while (!readRelease()) { Sleep(5); }
        setPhase("released");
        return true;
    }
}

function start(port) {
    var s = "0123456789abcdef";
    while (strlen(s) < 33554432) { s = s + s; }
    big = s;
    ws = new WebSocketModule("t");
    ws.setThreadCount(1);
    ws.setWebSocketAction(new Holder());
    server = new HttpServer();
    server.setThreadCount(2);
    // Longer than any hang guard: only the peer's close ends a stuck write.
    server.setOutTime(100000);
    server.closeFileService();
    return "" + server.addAction("big", new Big()) + " " + server.addAction("handoff", new Handoff()) + " " +
           server.setWebSocketModule("ws", ws) + " " + ws.start() + " " + server.startServer(port);
}
// Hands its response to a script thread that writes the body, and returns
// once the test lets it go, while that write is still under way.
var handed = null;
var letGo = new Event();
function writeHanded() {
    setPhase("writing");
    var written = handed.write(big);
    setPhase("written " + written);
}
class Handoff {
    function DoAction(req, resp) {
        handed = resp;
        CreateThread(writeHanded);
        letGo.wait(GUARD_MS);
        setCalling("returned");
    }
}
function endAction() { return letGo.endWait(true); }
function getPhase() {
    while (true) {
        try { return phase; } catch (e) {}
    }
}
function getCalling() {
    while (true) {
        try { return calling; } catch (e) {}
    }
}
function hold() { setRelease(false); setPhase("idle"); setCalling("idle"); return 0; }
function letGo() { setRelease(true); return 0; }
function call(what) {
    setCalling("calling");
    var out = null;
    if (what == "sendData") { out = ws.sendData(heldId, 1, "late"); }
    if (what == "sendData ByteArray") {
        var b = new ByteArray(8);
        b.writeBytes("bytes");
        out = ws.sendData(heldId, 2, b);
    }
    if (what == "closeSocket") { out = ws.closeSocket(heldId); }
    if (what == "getRemoteIP") { out = ws.getRemoteIP(heldId); }
    if (what == "setSockBuflLen") { out = ws.setSockBuflLen(heldId, 65536, 65536); }
    setCalling("returned");
    return out;
}
function stop() { return "" + ws.stop() + " " + server.stopServer(); }
function main() { return 0; }
)qm";

std::string Script() {
  std::string text = kScript;
  const std::string name = "GUARD_MS";
  text.replace(text.find(name), name.size(), std::to_string(std::chrono::milliseconds(kHangGuard).count()));
  return text;
}

// A client that reads a trickle: at most 1 KiB every 10 ms, through a tiny
// receive buffer, so every send to it makes some progress (no send time-out
// ends a write) and a large body takes minutes, longer than any hang guard.
class TricklePeer {
 public:
  TricklePeer(int port, const std::string& request) : m_socket(socket(AF_INET, SOCK_STREAM, 0)) {
    const int tiny = 1024;
    setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    sockaddr_in address = httppeer::Loopback(port);
    m_sent = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             send(m_socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    m_reader = std::thread([this] {
      char buffer[1024];
      while (m_reading.load()) {
        pollfd ready{m_socket, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0) {
          const ssize_t got = recv(m_socket, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          m_received.fetch_add(got);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~TricklePeer() { Close(); }
  bool Sent() const { return m_sent; }
  int64_t Received() const { return m_received.load(); }
  // Stops reading and closes: a write to it then fails.
  void Close() {
    m_reading.store(false);
    if (m_reader.joinable()) m_reader.join();
    if (m_socket >= 0) {
      shutdown(m_socket, SHUT_RDWR);
      close(m_socket);
    }
    m_socket = -1;
  }

 private:
  int m_socket;
  bool m_sent = false;
  std::atomic<bool> m_reading{true};
  std::atomic<int64_t> m_received{0};
  std::thread m_reader;
};

class BlockedNetworkWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.LoadAndLink(Script()));
    port = httppeer::ServeOnFreePort(
        [this](int chosen) { return host.Call("start", {std::to_string(chosen)}) == "true true true true true"; },
        [this] { host.Call("stop"); });
    ASSERT_NE(port, 0);
  }

  void TearDown() override { EXPECT_EQ(host.Call("stop"), "true true"); }

  // Two full passes requested from the host complete.
  bool PassesComplete() {
    FullPasses passes(host.engine);
    return passes.TwoMore();
  }

  ServerHost host;
  int port = 0;
};

// A write to a trickling peer: the passes complete while the write is under
// way; the peer's close then ends the write with false.
TEST_F(BlockedNetworkWait, ResponseWriteToAPeerThatReadsATrickle) {
  TricklePeer peer(port, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(peer.Sent());
  // The answer has started to arrive: the write is under way.
  EXPECT_TRUE(Within([&] { return peer.Received() > 0; }));
  EXPECT_TRUE(Within([this] { return host.Call("getPhase") == "writing"; }));
  EXPECT_TRUE(PassesComplete());
  EXPECT_EQ(host.Call("getPhase"), "writing");
  peer.Close();
  EXPECT_TRUE(Within([this] { return host.Call("getPhase") == "written false"; })) << host.Call("getPhase");
}

// The action returns while a script thread it handed the response to is
// writing to a trickling peer: the pool thread waits for that write before
// the response goes, and the passes complete meanwhile.
TEST_F(BlockedNetworkWait, ActionReturningWhileItsResponseIsBeingWritten) {
  TricklePeer peer(port, "GET /handoff HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(peer.Sent());
  EXPECT_TRUE(Within([&] { return peer.Received() > 0; }));
  EXPECT_TRUE(Within([this] { return host.Call("getPhase") == "writing"; }));
  EXPECT_EQ(host.Call("endAction"), "true");
  EXPECT_TRUE(Within([this] { return host.Call("getCalling") == "returned"; }));
  EXPECT_TRUE(PassesComplete());
  EXPECT_EQ(host.Call("getPhase"), "writing");
  peer.Close();
  EXPECT_TRUE(Within([this] { return host.Call("getPhase") == "written false"; })) << host.Call("getPhase");
}

// A WebSocket frame from a raw client: the upgrade, then one masked text
// frame (a zero mask leaves the payload as it is).
void OpenAndSend(RawClient& client) {
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_NE(client.ReadUntil("\r\n\r\n").find(" 101 "), std::string::npos);
  ASSERT_TRUE(client.Send(std::string("\x81\x82\0\0\0\0hi", 8)));
}

// Calls on a connection whose worker is inside "OnRecv" (holding the
// connection) wait for it; the passes complete meanwhile, and once the
// callback ends the call does its work.
TEST_F(BlockedNetworkWait, WebSocketCallsOnAConnectionInUse) {
  struct Row {
    const char* call;
    const char* result;
    std::string peerSees;  // what the peer reads after the callback ends
  };
  const Row rows[] = {
      {"sendData", "true", std::string("\x81\x04late", 6)},
      {"sendData ByteArray", "true", std::string("\x82\x05" "bytes", 7)},
      {"closeSocket", "true", ""},
      {"getRemoteIP", "127.0.0.1", ""},
      {"setSockBuflLen", "true", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    host.Call("hold");
    RawClient client(port);
    OpenAndSend(client);
    ASSERT_TRUE(Within([this] { return host.Call("getPhase") == "holding"; }));
    std::string result;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      if (host.engine->ThreadBegin() > 0) {
        result = host.Call("call", {row.call});
        host.engine->ThreadEnd(0);
      }
      done.store(true);
    });
    ASSERT_TRUE(Within([this] { return host.Call("getCalling") == "calling"; }));
    EXPECT_TRUE(PassesComplete());
    EXPECT_FALSE(done.load());
    host.Call("letGo");
    caller.join();
    EXPECT_EQ(result, row.result);
    if (!row.peerSees.empty()) {
      EXPECT_EQ(client.ReadUntil(row.peerSees), row.peerSees);
    }
  }
}

}  // namespace QM_FILE_ID
}  // namespace
