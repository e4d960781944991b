// WebSocket clients a script opens with "connect" over an "HttpClientRequest":
// against a python3-websockets echo server, a raw upgrade peer that records
// the frames on the wire, and peers that refuse the upgrade.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FullPasses.h"
#include "HttpPeer.h"
#include "PeerProcess.h"
#include "ServerHost.h"
#include "SilentPeerWait.h"

namespace {
namespace QM_FILE_ID {

using httppeer::HaveWebSockets;
using httppeer::Within;

constexpr const char* kScript = R"qm(import QMHttp.code;
var client = null;
var req = null;
var log = "";
var connId = 0;
var locked = new ByteArray(8);

class Client {
    function OnUpgrade(r, id, isServer) { log += "upgrade " + (r == req) + " " + isServer + "\n"; }
    // The worker may call this before "connect" has answered on the calling
    // thread (and before connId is set), so the id itself is logged.
    function OnConnect(id) { log += "connect " + id + "\n"; }
    function OnRecv(id, op, data, len) {
        if (op == 1) {
            log += "text " + len + " " + data + "\n";
        } else {
            log += "binary " + len + " " + data.getSize() + "\n";
        }
        return true;
    }
    function OnClose(id) { log += "close\n"; }
}

function start() {
    client = new WebSocketModule();
    client.setThreadCount(1);
    return "" + client.setWebSocketAction(new Client()) + " " + client.start();
}
function connect(url) {
    req = new HttpClientRequest();
    req.setUrl(url);
    connId = client.connect(req);
    return "" + connId;
}
function getLog() { return log; }
function stop() { return "" + client.stop() + " " + client.getSocketCount(); }
function count() { return client.getSocketCount(); }
function ip() { return client.getRemoteIP(connId); }
function echo(text) { return client.sendData(connId, 1, text, 1); }

// Frames of every kind of argument; each line is the result and, for a
// ByteArray, its cursors afterwards.
function array(read, write, auto) {
    var b = new ByteArray(16);
    b.writeBytes("0123456789abcdef");
    b.setAutoReadPos(auto);
    b.setWritePos(write);
    b.setReadPos(read);
    return b;
}
function cursors(b) { return ":" + b.getReadPos() + "," + b.getWritePos(); }
function sends(withNul) {
    var out = "" + client.sendData(connId, 3, "a") + " " + client.sendData(connId, 1, "abc", 1) + " " +
              client.sendData(connId, 1, withNul);
    var implicit = array(2, 10, true);
    out += " " + client.sendData(connId, 2, implicit) + cursors(implicit);
    var behind = array(10, 2, false);
    out += " " + client.sendData(connId, 2, behind) + cursors(behind);
    out += " " + client.sendData(connId, 2, behind, 4) + cursors(behind);
    var clamped = array(2, 10, false);
    out += " " + client.sendData(connId, 2, clamped, 100) + cursors(clamped);
    out += " " + client.sendData(connId, 2, clamped, 3, 1) + cursors(clamped);
    out += " " + client.sendData(connId, 9, clamped, "2") + " " + client.sendData(connId, 2, clamped, new Cookie());
    try {
        client.sendData(connId, 2, locked);
        out += " no exception";
    } catch (e) {
        out += " " + strsplit(e, "\n").get(0);
    }
    return out;
}
function lockedArray() { return locked; }
class Junk { var next = null; }
function churn() {
    var k = 0;
    while (k < 2000) { var j = new Junk(); j.next = new Junk(); k++; }
    return k;
}
function main() { return 0; }
)qm";

class WebSocketClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.LoadAndLink(kScript));
    ASSERT_EQ(host.Call("start"), "true true");
  }

  bool LogHas(const std::string& line) {
    return Within([&] { return host.Call("getLog").find(line) != std::string::npos; });
  }

  ServerHost host;
};

// One frame read off the wire.
struct Frame {
  int opcode;
  bool masked;
  std::string payload;  // unmasked
};

// Parses whole frames (payloads up to 65535 bytes); stops at a partial one.
std::vector<Frame> Frames(const std::string& wire) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (at + 2 <= wire.size()) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(wire[i]); };
    Frame frame{byte(at) & 0x0F, (byte(at + 1) & 0x80) != 0, ""};
    size_t length = byte(at + 1) & 0x7F;
    size_t head = 2;
    if (length == 126) {
      if (at + 4 > wire.size()) break;
      length = static_cast<size_t>(byte(at + 2)) << 8 | byte(at + 3);
      head = 4;
    }
    const size_t key = at + head;
    if (frame.masked) head += 4;
    if (at + head + length > wire.size()) break;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t mask = frame.masked ? byte(key + (i & 3)) : 0;
      frame.payload += static_cast<char>(byte(at + head + i) ^ mask);
    }
    frames.push_back(frame);
    at += head + length;
  }
  return frames;
}

// Against python3-websockets: the upgrade callback gets the script's request
// object and false, the id "connect" answered is the connection's, a masked
// text comes back as sent; the script's stop ends the connection.
TEST_F(WebSocketClient, ConnectsToPythonServer) {
  if (!HaveWebSockets()) GTEST_SKIP() << "python3-websockets is not installed";
  PeerProcess python("ws");
  const std::string id = host.Call("connect", {python.Url("/", "ws://127.0.0.1:")});
  EXPECT_NE(id, "0");
  EXPECT_NE(id, "4294967295");
  EXPECT_EQ(host.Call("count"), "1");
  EXPECT_EQ(host.Call("ip"), "127.0.0.1");
  ASSERT_TRUE(LogHas("connect"));
  EXPECT_EQ(host.Call("echo", {std::string("abc")}), "true");
  ASSERT_TRUE(LogHas("text 3 abc"));
  EXPECT_EQ(host.Call("getLog"), "upgrade 1 false\nconnect " + id + "\ntext 3 abc\n");
  EXPECT_EQ(host.Call("stop"), "true 0");
  EXPECT_TRUE(host.Destroy());
}

// The frames each argument makes, read raw off the wire: a string stops at
// its NUL; a ByteArray sends its readable bytes (consumed when auto-read is
// on), nothing when its read cursor is past its write cursor, never more
// than it holds whatever length is asked; the mask argument masks.
TEST_F(WebSocketClient, FramesOnTheWire) {
  PeerProcess peer("upgrade", "", {"plain"});
  const std::string id = host.Call("connect", {peer.Url("/")});
  ASSERT_NE(id, "4294967295");
  IQMObject* array = host.engine->CallQMFunc("lockedArray", nullptr, 0);
  ASSERT_NE(array, nullptr);
  ASSERT_TRUE(host.engine->WriteLockQMClsObject(array->ClassObjValue()));
  const std::string results = host.Call("sends", {std::string("x\0y", 3)});
  host.engine->WriteUnlockQMClsObject(array->ClassObjValue());
  host.engine->ReleaseQMObject(array);
  EXPECT_EQ(results,
            "false true true true:0,0 false:10,2 false:10,2 true:2,10 true:2,10 true false "
            "SyncException: multi thread access at object func! 'ByteArray' Object!");
  const std::vector<Frame> expected = {
      {1, true, "abc"}, {1, false, "x"}, {2, false, "23456789"}, {2, false, "23456789"}, {2, true, "234"},
      {9, false, "23"}};
  std::vector<Frame> frames;
  ASSERT_TRUE(Within([&] {
    const std::string wire = peer.Received(0);
    const size_t head = wire.find("\r\n\r\n");
    frames = head == std::string::npos ? std::vector<Frame>{} : Frames(wire.substr(head + 4));
    return frames.size() >= expected.size();
  }));
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, expected[i].opcode) << i;
    EXPECT_EQ(frames[i].masked, expected[i].masked) << i;
    EXPECT_EQ(frames[i].payload, expected[i].payload) << i;
  }
  EXPECT_EQ(host.Call("stop"), "true 0");
}

// Upgrades the peer refuses give the unsigned -1; nothing is left open.
TEST_F(WebSocketClient, RefusedUpgradesGiveMinusOne) {
  for (const char* kind : {"status200", "badaccept"}) {
    PeerProcess peer("upgrade", "", {kind});
    EXPECT_EQ(host.Call("connect", {peer.Url("/")}), "4294967295") << kind;
    EXPECT_EQ(host.Call("count"), "0") << kind;
  }
  EXPECT_EQ(host.Call("getLog"), "");
  EXPECT_EQ(host.Call("stop"), "true 0");
}

// A script thread waits in "connect" on a server that never answers its
// upgrade while another thread allocates and runs script: full passes
// complete meanwhile, and the server's end makes "connect" answer the
// unsigned -1.
TEST_F(WebSocketClient, WaitingConnectHoldsUpNoFullPass) {
  EXPECT_EQ(WaitOnSilentPeer(host, std::make_unique<PeerProcess>("record", Script({Steps({kHead})})), "connect",
                             "churn", "2000"),
            "4294967295");
  EXPECT_EQ(host.Call("stop"), "true 0");
}

}  // namespace QM_FILE_ID
}  // namespace
