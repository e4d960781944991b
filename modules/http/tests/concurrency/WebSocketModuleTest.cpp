// WebSocket servers a script runs behind an "HttpServer" door, with
// python3-websockets clients: the action's methods on the module's threads,
// messages both ways, stops from the script and from inside a callback, and
// collection of a running module.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "HttpPeer.h"
#include "ServerHost.h"
#include "StressRounds.h"

namespace {
namespace QM_FILE_ID {

using httppeer::Bindable;
using httppeer::HaveWebSockets;
using httppeer::ServeOnFreePort;
using httppeer::Within;

// Runs the script peer in MODE against the door on port; answers its output.
std::string Peer(const std::string& mode, int port) {
  return httppeer::Output("/usr/bin/python3 " QM_WS_PEER " " + mode + " ws://127.0.0.1:" + std::to_string(port) + "/ws " +
                          std::to_string(kHangGuard.count()) + " 2>&1");
}

size_t Entries(const char* folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

constexpr const char* kScriptText = R"qm(import QMHttp.code;
var server = null;
var ws = null;
var log = "";
var lastId = 0;

class Junk { var next = null; }
function churn() {
    var k = 0;
    while (k < 100000) { var j = new Junk(); j.next = new Junk(); k++; }
    return k;
}

class Full {
    function OnUpgrade(req, id, isServer) {
        lastId = id;
        log += "upgrade " + req.getUrl() + " " + req.getProperty("x-tag") + " " + isServer + "\n";
    }
    function OnAccept(id) { log += "accept " + (id == lastId) + "\n"; }
    function OnRecv(id, op, data, len) {
        if (op == 1) {
            log += "text " + len + " " + strlen(data) + "\n";
            // Echoed through a ByteArray: a string argument stops at its NUL.
            var b = new ByteArray(len);
            b.writeBytes(data);
            return ws.sendData(id, 1, b);
        }
        log += "binary " + len + " " + data.getSize() + " " + data.getReadPos() + " " + data.getWritePos() + "\n";
        return ws.sendData(id, 2, data);
    }
    function OnClose(id) { log += "close " + (id == lastId) + "\n"; }
}

// No "OnRecv": messages are dropped, the connection stays.
class Quiet {
    function OnAccept(id) { lastId = id; log += "accept\n"; }
    function OnClose(id) { log += "close\n"; }
}

// Stops its module from inside "OnRecv" and lets go of it and of the server,
// then goes on running while the collector may take them.
class Stopper {
    function OnAccept(id) { lastId = id; }
    function OnRecv(id, op, data, len) {
        log += "stop " + ws.stop() + " " + ws.stop() + " " + server.stopServer() + "\n";
        ws = null;
        server = null;
        var n = 0;
        while (n < STOPPER_CHURNS) { churn(); n++; }
        log += "done\n";
        return true;
    }
}

// Blocks in "OnRecv" until let go, then stores itself in a global.
var held = new Event();
var letGo = new Event();
var saved = null;
class Blocker {
    var name = "kept"; var list = [1, 2, 3];
    function OnRecv(id, op, data, len) {
        held.endWait(true);
        letGo.wait(GUARD_MS);
        saved = this;
        return true;
    }
}
function waitHeld() { held.wait(GUARD_MS); return held.isTimeOut(); }
function release() { return letGo.endWait(true); }
function savedView() { return saved.name + " " + saved.list.size(); }
// Cyclic garbage, which only a full collection frees.
function cycles() { var r = 0; while (r < 20000) { var x = [r]; x[0] = x; r++; } return r; }

// Stops its module while the connection is being adopted.
class UpgradeStopper {
    function OnUpgrade(req, id, isServer) { log += "stop " + ws.stop() + "\n"; }
    function OnAccept(id) { log += "accept\n"; }
}

function start(port, kind) {
    ws = new WebSocketModule("t");
    ws.setThreadCount(2);
    var action = new Full();
    if (kind == "quiet") { action = new Quiet(); }
    if (kind == "stopper") { action = new Stopper(); }
    if (kind == "upgradeStopper") { action = new UpgradeStopper(); }
    if (kind == "blocker") { action = new Blocker(); }
    var set = "" + ws.setWebSocketAction(action) + " " + ws.setWebSocketAction(new Quiet());
    server = new HttpServer();
    server.setThreadCount(2);
    server.closeFileService();
    return set + " " + server.setWebSocketModule("ws", ws) + " " + ws.start() + " " + ws.start() + " " +
           server.startServer(port);
}
function push(text) { return ws.sendData(lastId, 1, text); }
function count() { return ws.getSocketCount(); }
function getLog() { return log; }
function stopModule() { return "" + ws.stop() + " " + ws.stop() + " " + ws.getSocketCount(); }
function stopServer() { return server.stopServer(); }
function stopAll() { return "" + server.stopServer() + " " + ws.stop(); }
function dropAll() { ws = null; server = null; return 0; }
function main() { return 0; }
)qm";

// The script with the stopping callback's work sized for the build: the
// thread sanitizer runs the allocation loops many times slower, and the peer
// waiting for the end of that callback's connection is bounded.
std::string Script() {
  std::string text = kScriptText;
  const std::string name = "STOPPER_CHURNS";
  text.replace(text.find(name), name.size(), std::to_string(StressRounds(10)));
  const std::string guardName = "GUARD_MS";
  const std::string guard = std::to_string(std::chrono::milliseconds(kHangGuard).count());
  for (size_t at = text.find(guardName); at != std::string::npos; at = text.find(guardName, at)) {
    text.replace(at, guardName.size(), guard);
  }
  return text;
}

class WebSocketDoor : public ::testing::Test {
 protected:
  // memoryLevel: as ServerHost's.
  explicit WebSocketDoor(uint32_t memoryLevel = 0) : host({"quillmar.gc"}, memoryLevel) {}

  void SetUp() override {
    if (!HaveWebSockets()) GTEST_SKIP() << "python3-websockets is not installed";
    ASSERT_TRUE(host.LoadAndLink(Script()));
  }

  void Start(const char* kind) {
    const auto start = [&](int chosen) {
      return host.Call("start", {std::to_string(chosen), kind}) == "true true true true false true";
    };
    port = ServeOnFreePort(start, [this] { host.Call("stopAll"); });
    ASSERT_NE(port, 0);
  }

  bool LogHas(const std::string& line) {
    return Within([&] { return host.Call("getLog").find(line) != std::string::npos; });
  }

  ServerHost host;
  int port = 0;
};

// Every callback with its arguments: the upgrade gets the request, the id
// and true; a text holding a NUL arrives whole; a binary arrives as a
// ByteArray with room for one more byte. After "stopServer" the pool
// thread's interpreter (attached by the upgrade) is ended, so the engine
// goes.
TEST_F(WebSocketDoor, CallbacksAndMessagesThroughTheDoor) {
  Start("full");
  EXPECT_EQ(Peer("echo", port), "[true, true]\n");
  ASSERT_TRUE(LogHas("close"));
  EXPECT_EQ(host.Call("getLog"),
            "upgrade ws peer true\naccept 1\ntext 3 3\nbinary 5 6 0 5\nclose 1\n");
  EXPECT_EQ(host.Call("stopServer"), "true");
  EXPECT_EQ(host.Call("stopModule"), "true false 0");
  EXPECT_TRUE(host.Destroy());
}

// Without "OnRecv" a message is dropped and the connection stays: a later
// send from the script still reaches the peer.
TEST_F(WebSocketDoor, ActionWithoutOnRecvKeepsTheConnection) {
  Start("quiet");
  std::string answer;
  std::thread peer([&] { answer = Peer("hold", port); });
  ASSERT_TRUE(LogHas("accept"));
  EXPECT_TRUE(Within([this] { return host.Call("count") == "1"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host.Call("push", {std::string("still here")}), "true");
  peer.join();
  EXPECT_EQ(answer, "\"still here\"\n");
  EXPECT_TRUE(LogHas("close"));
  EXPECT_EQ(host.Call("getLog"), "accept\nclose\n");
  EXPECT_EQ(host.Call("stopModule"), "true false 0");
  EXPECT_EQ(host.Call("stopServer"), "true");
}

// "stop" from the script's thread ends the live connection (the peer sees
// it end) and every worker interpreter.
TEST_F(WebSocketDoor, StopFromTheScriptThreadEndsConnections) {
  Start("quiet");
  std::string answer;
  std::thread peer([&] { answer = Peer("hold", port); });
  ASSERT_TRUE(Within([this] { return host.Call("count") == "1"; }));
  EXPECT_EQ(host.Call("stopModule"), "true false 0");
  peer.join();
  EXPECT_EQ(answer.find("still"), std::string::npos) << answer;
  EXPECT_EQ(host.Call("push", {std::string("late")}), "false");
  EXPECT_EQ(host.Call("stopServer"), "true");
  EXPECT_TRUE(host.Destroy());
}

// A module stopped inside its own "OnRecv" and dropped there (with its
// server) while that call goes on: the stop completes on the core's
// shutdown thread, the collection frees the module only after it; the peer
// sees the connection end and the engine can be destroyed.
TEST_F(WebSocketDoor, StopAndDropInsideOnRecv) {
  Start("stopper");
  std::string answer;
  std::thread peer([&] { answer = Peer("stop", port); });
  ASSERT_TRUE(LogHas("stop true false true"));
  // Collections on the test's thread while the callback still runs.
  for (int round = 0; round < 5; ++round) host.Call("churn");
  ASSERT_TRUE(LogHas("done"));
  peer.join();
  EXPECT_EQ(answer, "ended\n");
  EXPECT_TRUE(Within([this] {
    host.Call("churn");
    return Bindable(port);
  }));
  EXPECT_TRUE(host.Destroy());
}

// A stop inside the server-side upgrade callback, while the connection is
// being adopted: it completes once the adoption is over, and that
// connection ends with the others.
TEST_F(WebSocketDoor, StopInsideOnUpgrade) {
  Start("upgradeStopper");
  EXPECT_EQ(Peer("stop", port), "ended\n");
  EXPECT_EQ(host.Call("getLog"), "stop true\n");
  EXPECT_EQ(host.Call("stopModule"), "false false 0");
  EXPECT_EQ(host.Call("stopServer"), "true");
  EXPECT_TRUE(host.Destroy());
}

// A running module with a live connection, let go by the script: its
// collection (phase 0, then 1) closes the connection and leaves no
// descriptor and no thread behind. The script's own interpreter releases
// what it let go in its passes, which run only while it runs script: the
// server first (which holds the module), then the module. So the script
// runs until the module has closed the peer's connection, the event that
// proves the module's end; the server's closed port comes earlier.
TEST_F(WebSocketDoor, CollectingARunningModuleClosesItsConnections) {
  const size_t descriptors = Entries("/proc/self/fd");
  const size_t threads = Entries("/proc/self/task");
  Start("quiet");
  std::string answer;
  std::atomic<bool> peerEnded{false};
  std::thread peer([&] {
    answer = Peer("hold", port);
    peerEnded = true;
  });
  ASSERT_TRUE(Within([this] { return host.Call("count") == "1"; }));
  EXPECT_EQ(host.Call("dropAll"), "0");
  EXPECT_TRUE(Within([&] {
    host.Call("churn");
    return peerEnded.load();
  }));
  EXPECT_TRUE(Bindable(port));
  peer.join();
  EXPECT_EQ(answer.find("still"), std::string::npos) << answer;
  EXPECT_TRUE(Within([&] { return Entries("/proc/self/fd") == descriptors; }));
  EXPECT_TRUE(Within([&] { return Entries("/proc/self/task") == threads; }));
  EXPECT_TRUE(host.Destroy());
}

// The script lets go of a running module (and its server) while a worker
// blocks in the action's "OnRecv". Full collections go on completing while
// it blocks: neither the collection that finds the module unreachable nor
// its release waits for the workers. The collection shuts the module down,
// which ends the connection once the callback is over, and what the action
// stored on its way out stays whole through later collections.
class WebSocketCollection : public WebSocketDoor {
 protected:
  WebSocketCollection() : WebSocketDoor(1) {}  // cyclic garbage starts full passes
};

TEST_F(WebSocketCollection, ADroppedModuleShutsDownWithoutHoldingTheCollector) {
  Start("blocker");
  std::string answer;
  std::atomic<bool> peerEnded{false};
  std::thread peer([&] {
    answer = Peer("stop", port);
    peerEnded = true;
  });
  EXPECT_EQ(host.Call("waitHeld"), "false");
  EXPECT_EQ(host.Call("dropAll"), "0");
  EXPECT_TRUE(host.FullPassesFromNow(3, "cycles")) << "no full pass completes while OnRecv blocks";
  EXPECT_EQ(host.Call("release"), "true");
  // Whatever of the server and the module the script's own interpreter
  // still has to release (in its passes, which run while it runs script)
  // goes while it makes cycles, until the module has ended the connection.
  EXPECT_TRUE(Within([&] {
    host.Call("cycles");
    return peerEnded.load();
  }));
  peer.join();
  EXPECT_EQ(answer, "ended\n");
  EXPECT_EQ(host.Call("savedView"), "kept 3");
  EXPECT_TRUE(host.FullPassesFromNow(3, "cycles"));
  EXPECT_EQ(host.Call("savedView"), "kept 3");
  EXPECT_TRUE(Within([this] {
    host.Call("cycles");
    return Bindable(port);
  }));
  EXPECT_TRUE(host.Destroy());
}

}  // namespace QM_FILE_ID
}  // namespace
