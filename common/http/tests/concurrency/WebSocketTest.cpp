// WebSocket connections on loopback: the HTTP server's door adopting
// upgraded connections, the client upgrade of HTTP client requests, plain
// and over TLS, with python3-websockets (Debian's interpreter) and raw
// sockets as peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "HttpClient.h"
#include "PeerProcess.h"
#include "ProcessBooks.h"
#include "ServerFixture.h"
#include "StressRounds.h"
#include "WebSocketModule.h"

namespace {
namespace QM_FILE_ID {

bool HaveWebSockets() {
  static const bool have = Shell("/usr/bin/python3 -c 'import websockets' 2>/dev/null && echo yes") == "yes\n";
  return have;
}

#define REQUIRE_WEBSOCKETS() \
  if (!HaveWebSockets()) GTEST_SKIP() << "python3-websockets is not installed"

struct Message {
  int id;
  int opcode;
  std::string data;
};

// Records every callback; echoes texts and binaries when asked to.
class Recorder final : public IWebSocketAction {
 public:
  explicit Recorder(bool echo = true, bool maskEcho = false) : echo_(echo), maskEcho_(maskEcho) {}
  WebSocketModule* module = nullptr;
  std::atomic<int> echoed{0};  // echoes the module accepted

  void OnWorkThreadInit() override {}
  void OnWorkThreadEnd() override {}
  void OnUpgrade(IHttpServerRequest& request, int id) override {
    std::lock_guard<std::mutex> hold(lock_);
    upgrades_.push_back(id);
    upgradeUrl_ = request.GetUrl();
  }
  void OnUpgrade(IHttpClientRequest&, int id) override {
    std::lock_guard<std::mutex> hold(lock_);
    upgrades_.push_back(id);
  }
  void OnAccept(int id) override { Note(accepts_, id); }
  void OnConnect(int id) override { Note(connects_, id); }
  bool OnRecv(int id, int opcode, const char* data, int len) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      messages_.push_back(Message{id, opcode, std::string(data, static_cast<size_t>(len))});
    }
    if (echo_ && (opcode == 1 || opcode == 2) && module->SendData(id, opcode, data, len, maskEcho_)) ++echoed;
    return true;
  }
  void OnClose(int id) override { Note(closes_, id); }

  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_.size();
  }
  std::vector<int> Upgrades() { return Copy(upgrades_); }
  std::vector<int> Accepts() { return Copy(accepts_); }
  std::vector<int> Connects() { return Copy(connects_); }
  std::vector<int> Closes() { return Copy(closes_); }
  std::string UpgradeUrl() {
    std::lock_guard<std::mutex> hold(lock_);
    return upgradeUrl_;
  }

 private:
  void Note(std::vector<int>& list, int id) {
    std::lock_guard<std::mutex> hold(lock_);
    list.push_back(id);
  }
  std::vector<int> Copy(const std::vector<int>& list) {
    std::lock_guard<std::mutex> hold(lock_);
    return list;
  }

  bool echo_;
  bool maskEcho_;
  std::mutex lock_;
  std::vector<Message> messages_;
  std::vector<int> upgrades_, accepts_, connects_, closes_;
  std::string upgradeUrl_;
};

// A started module with its recorder.
struct Module {
  explicit Module(bool echo = true, bool maskEcho = false) : recorder(echo, maskEcho), module(nullptr) {
    recorder.module = &module;
    module.SetWebSocketAction(&recorder);
  }
  Recorder recorder;
  WebSocketModule module;
};

// A masked frame as a client writes it (payload up to 65535 bytes).
std::string ClientFrame(int opcode, const std::string& payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() <= 125) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size());
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i & 3]);
  return out;
}

const char kUpgradeRequest[] =
    "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Upgrades a raw connection through the door; the 101 head goes to head.
bool RawUpgrade(RawClient& raw, std::string& head) {
  raw.Send(kUpgradeRequest);
  char byte;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (recv(raw.fd, &byte, 1, 0) != 1) return false;
    head += byte;
  }
  return true;
}

std::string RecvExactly(int fd, size_t n) {
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    const ssize_t got = recv(fd, buffer, n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::string PeerPath() { return QM_HTTP_PEER; }

TEST(WebSocketModuleTest, ConfigurationAndRefusals) {
  Recorder first, second;
  WebSocketModule module(nullptr);
  EXPECT_FALSE(module.Start());  // no action
  EXPECT_TRUE(module.SetWebSocketAction(&first));
  EXPECT_FALSE(module.SetWebSocketAction(&second));
  EXPECT_EQ(module.GetWebSocketAction(), &first);
  // Before Start nothing reaches a connection.
  EXPECT_FALSE(module.SendData(1, 1, "a", 1, false));
  EXPECT_FALSE(module.CloseSocket(1));
  EXPECT_EQ(module.GetSocketCount(), 0);
  IHttpClientRequest* request = IHttpClientRequest::CreateClientRequest("qmtest");
  EXPECT_EQ(module.Connect(request), -1);
  request->Release();
  ASSERT_TRUE(module.Start());
  EXPECT_FALSE(module.Start());
  EXPECT_FALSE(module.SendData(1, 1, "a", 0, false));
  EXPECT_TRUE(module.Shutdown());
  EXPECT_FALSE(module.Start());  // never again
}

TEST(WebSocketModuleTest, DoorBeforeStartDeclines) {
  Module ws;
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
  ASSERT_TRUE(fixture.Start());
  RawClient raw(fixture.Port());
  std::string head;
  ASSERT_TRUE(RawUpgrade(raw, head));
  EXPECT_NE(head.find(" 101 "), std::string::npos);
  // Declined: the server closes the connection.
  std::string rest;
  EXPECT_TRUE(raw.ReadToEnd(rest));
  EXPECT_TRUE(ws.recorder.Upgrades().empty());
}

// The door with a raw client: the 101 answer of the protocol's example key,
// frames both ways, and a burst faster than one frame per read.
TEST(WebSocketServerTest, RawClientThroughTheDoor) {
  Module ws(true), quiet(false);
  ASSERT_TRUE(ws.module.Start());
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
  ASSERT_TRUE(fixture.Start());
  RawClient raw(fixture.Port());
  std::string head;
  ASSERT_TRUE(RawUpgrade(raw, head));
  EXPECT_NE(head.find("HTTP/1.1 101"), std::string::npos) << head;
  EXPECT_NE(head.find("sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Accepts().size() == 1; }));
  EXPECT_EQ(ws.recorder.Upgrades(), ws.recorder.Accepts());
  EXPECT_EQ(ws.recorder.UpgradeUrl(), "ws");
  raw.Send(ClientFrame(1, "hi"));
  EXPECT_EQ(RecvExactly(raw.fd, 4), std::string("\x81\x02hi", 4));
  raw.Send(ClientFrame(2, std::string(300, 'q')));
  EXPECT_EQ(RecvExactly(raw.fd, 304), std::string("\x82\x7e\x01\x2c", 4) + std::string(300, 'q'));
  // A close frame ends the connection once.
  raw.Send(ClientFrame(8, "\x03\xe8"));
  std::string rest;
  EXPECT_TRUE(raw.ReadToEnd(rest));
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == 1; }));
  EXPECT_EQ(ws.recorder.Closes(), ws.recorder.Accepts());
  fixture.Stop();
}

// A frame as a client would write it, with the first header byte given
// whole (FIN, reserved bits, opcode) and the mask chosen.
std::string RawFrame(int first, const std::string& payload, bool mask = true) {
  std::string out(1, static_cast<char>(first));
  const char flag = mask ? static_cast<char>(0x80) : 0;
  if (payload.size() <= 125) {
    out += static_cast<char>(flag | static_cast<char>(payload.size()));
  } else {
    out += static_cast<char>(flag | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size());
  }
  const char key[4] = {0x21, 0x43, 0x65, 0x07};
  if (mask) out.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(mask ? payload[i] ^ key[i & 3] : payload[i]);
  return out;
}

TEST(WebSocketServerTest, FramesThatBreakTheProtocolFailTheConnection) {
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
  ASSERT_TRUE(fixture.Start());
  const struct {
    const char* name;
    std::string frames;
    size_t delivered;  // messages before the bad frame
  } rows[] = {
      {"unmasked", RawFrame(0x81, "hi", false), 0},
      {"opcode 3", RawFrame(0x83, "hi"), 0},
      {"opcode 0xB", RawFrame(0x8B, "hi"), 0},
      {"reserved bit", RawFrame(0xC1, "hi"), 0},
      {"continuation first", RawFrame(0x80, "hi"), 0},
      {"fragmented ping", RawFrame(0x09, "hi"), 0},
      {"200-byte ping", RawFrame(0x89, std::string(200, 'p')), 0},
      {"message inside fragments", RawFrame(0x01, "a") + RawFrame(0x81, "b"), 1},
  };
  size_t total = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient raw(fixture.Port());
    std::string head;
    ASSERT_TRUE(RawUpgrade(raw, head));
    raw.Send(row.frames);
    std::string rest;
    EXPECT_TRUE(raw.ReadToEnd(rest));  // the server ends the connection
    // ... after a close frame with status 1002 (protocol error).
    EXPECT_EQ(rest, std::string("\x88\x02\x03\xea", 4));
    total += row.delivered;
    ASSERT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == static_cast<size_t>(&row - rows) + 1; }));
    EXPECT_EQ(ws.recorder.MessageCount(), total);
  }
  // Fragments with a ping between them are the protocol's own.
  RawClient raw(fixture.Port());
  std::string head;
  ASSERT_TRUE(RawUpgrade(raw, head));
  raw.Send(RawFrame(0x01, "a") + RawFrame(0x89, "p") + RawFrame(0x00, "b") + RawFrame(0x80, "c") + RawFrame(0x82, "d"));
  ASSERT_TRUE(Eventually([&] { return ws.recorder.MessageCount() == total + 5; }));
  EXPECT_EQ(ws.recorder.Closes().size(), std::size(rows));
  fixture.Stop();
}

// Output the module accepted before a connection ends reaches a peer that
// reads only after the end: whether the peer's close frame or the server's
// CloseSocket ends it. The peer does not read while the sends run, so the
// kernel's buffers fill and the rest waits in the send ring at the close.
TEST(WebSocketServerTest, OutputAcceptedBeforeACloseReachesThePeer) {
  constexpr int kFrames = 128;
  const std::string payload(2000, 'e');
  const std::string serverFrame = std::string("\x82\x7e\x07\xd0", 4) + payload;
  for (const bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses ? "the peer's close frame" : "CloseSocket");
    Module ws(peerCloses);
    ASSERT_TRUE(ws.module.Start());
    ServerFixture fixture;
    ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
    ASSERT_TRUE(fixture.Start());
    RawClient raw(fixture.Port());
    const int small = 4096;
    setsockopt(raw.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string head;
    ASSERT_TRUE(RawUpgrade(raw, head));
    ASSERT_TRUE(Eventually([&] { return ws.recorder.Accepts().size() == 1; }));
    int accepted = 0;
    if (peerCloses) {
      std::string burst;
      for (int i = 0; i < kFrames; ++i) burst += ClientFrame(2, payload);
      raw.Send(burst + ClientFrame(8, "\x03\xe8"));
      ASSERT_TRUE(Eventually([&] { return ws.recorder.MessageCount() == kFrames; }));
      accepted = ws.recorder.echoed.load();
    } else {
      const int id = ws.recorder.Accepts()[0];
      for (int i = 0; i < kFrames; ++i) accepted += ws.module.SendData(id, 2, payload.data(), 2000, false) ? 1 : 0;
      EXPECT_TRUE(ws.module.CloseSocket(id));
    }
    ASSERT_LT(accepted, kFrames);  // the ring filled: the case this is about
    std::string rest;
    EXPECT_TRUE(raw.ReadToEnd(rest));
    std::string expected;
    for (int i = 0; i < accepted; ++i) expected += serverFrame;
    EXPECT_EQ(rest.size(), expected.size());
    EXPECT_TRUE(rest == expected);
    ASSERT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == 1; }));
    fixture.Stop();
  }
}

TEST(WebSocketServerTest, TenThousandFramesInOneBurstArriveInOrder) {
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
  ASSERT_TRUE(fixture.Start());
  RawClient raw(fixture.Port());
  std::string head;
  ASSERT_TRUE(RawUpgrade(raw, head));
  std::string burst;
  for (int i = 0; i < 10000; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", i);
    burst += ClientFrame(1, number + std::string(192, 'x'));
  }
  raw.Send(burst);
  ASSERT_TRUE(Eventually([&] { return ws.recorder.MessageCount() >= 10000; }))
      << ws.recorder.MessageCount() << " messages, closes " << ws.recorder.Closes().size();
  const std::vector<Message> got = ws.recorder.Messages();
  for (int i = 0; i < 10000; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", i);
    ASSERT_EQ(got[static_cast<size_t>(i)].data, number + std::string(192, 'x')) << i;
  }
  EXPECT_TRUE(ws.recorder.Closes().empty());
}

TEST(WebSocketServerTest, PythonClientEchoesThroughTheDoor) {
  REQUIRE_WEBSOCKETS();
  Module ws;
  ASSERT_TRUE(ws.module.Start());
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
  ASSERT_TRUE(fixture.Start());
  const std::string out = Shell("/usr/bin/python3 " + PeerPath() + " wsclient " + fixture.Scratch("") +
                                " ws://127.0.0.1:" + std::to_string(fixture.Port()) + "/ws");
  EXPECT_EQ(out, "[true, true, true, true, true, true, true, true, true, true]\n");
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == 1; }));
  bool ping = false;
  for (const Message& message : ws.recorder.Messages()) ping = ping || (message.opcode == 9 && message.data == "abcd");
  EXPECT_TRUE(ping);
  // Its close frame ended the connection, once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ws.recorder.Closes().size(), 1u);
  EXPECT_EQ(ws.module.GetSocketCount(), 0);
}

// Two-byte messages, one write each, sent before any echo is read: one read
// of the server takes hundreds of frames, more than its message table
// holds, and every message is still echoed, in order.
TEST(WebSocketServerTest, BurstsOfSmallMessagesAllArrive) {
  Module ws;
  ASSERT_TRUE(ws.module.Start());
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
  ASSERT_TRUE(fixture.Start());
  for (const int count : {300, 1000}) {
    const std::string out = Shell("/usr/bin/python3 " + PeerPath() + " wsburst " + fixture.Scratch("") +
                                  " ws://127.0.0.1:" + std::to_string(fixture.Port()) + "/ws " + std::to_string(count));
    EXPECT_EQ(out, std::to_string(count) + "\n");
  }
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == 2; }));
  EXPECT_EQ(ws.recorder.MessageCount(), 1300u);
}

// The same from the other side: a server that writes a thousand small
// frames, one write each, right after its 101 answer.
TEST(WebSocketClientTest, BurstsOfSmallMessagesAllArrive) {
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  PeerProcess peer("upgrade", "", {"burst"});
  IHttpClientRequest* request = IHttpClientRequest::CreateClientRequest("qmtest");
  request->SetUrl(peer.Url("/").c_str());
  ASSERT_NE(ws.module.Connect(request), -1);
  ASSERT_TRUE(Eventually([&] { return ws.recorder.MessageCount() == 1000 || !ws.recorder.Closes().empty(); }));
  const std::vector<Message> got = ws.recorder.Messages();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const std::string text = {static_cast<char>('0' + i / 10 % 10), static_cast<char>('0' + i % 10)};
    ASSERT_EQ(got[static_cast<size_t>(i)].data, text) << i;
  }
  EXPECT_TRUE(ws.recorder.Closes().empty());
  request->Release();
}

TEST(WebSocketClientTest, EchoesWithPythonServer) {
  REQUIRE_WEBSOCKETS();
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  PeerProcess python("ws");
  IHttpClientRequest* request = IHttpClientRequest::CreateClientRequest("qmtest");
  request->SetUrl(python.Url("/", "ws://127.0.0.1:").c_str());
  const int id = ws.module.Connect(request);
  ASSERT_NE(id, -1);
  EXPECT_EQ(ws.recorder.Upgrades(), std::vector<int>{id});
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Connects().size() == 1; }));
  ASSERT_TRUE(ws.module.SendData(id, 1, "hello", 5, true));
  const std::string big(4000, 'b');
  ASSERT_TRUE(ws.module.SendData(id, 2, big.data(), 4000, true));
  ASSERT_TRUE(Eventually([&] { return ws.recorder.MessageCount() == 2; }));
  // The request no longer reaches the connection it handed over.
  request->Close();
  request->ReSet(true);
  request->SetUrl(python.Url("/", "http://127.0.0.1:").c_str());
  request->Flush(nullptr);
  ASSERT_TRUE(ws.module.SendData(id, 1, "again", 5, true));
  ASSERT_TRUE(Eventually([&] { return ws.recorder.MessageCount() == 3; }));
  const std::vector<Message> got = ws.recorder.Messages();
  EXPECT_EQ(got[0].opcode, 1);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_EQ(got[1].opcode, 2);
  EXPECT_EQ(got[1].data, big);
  EXPECT_EQ(got[2].data, "again");
  EXPECT_TRUE(ws.recorder.Closes().empty());
  // Unmasked client frames make a conforming server fail the connection.
  ASSERT_TRUE(ws.module.SendData(id, 1, "bare", 4, false));
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == 1; }));
  EXPECT_EQ(ws.recorder.MessageCount(), 3u);
  request->Release();
}

TEST(WebSocketClientTest, RefusedUpgradesCloseTheConnection) {
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  for (const char* kind : {"status200", "badaccept"}) {
    SCOPED_TRACE(kind);
    PeerProcess peer("upgrade", "", {kind});
    const int descriptors = OpenDescriptors();
    IHttpClientRequest* request = IHttpClientRequest::CreateClientRequest("qmtest");
    request->SetUrl(peer.Url("/").c_str());
    EXPECT_EQ(ws.module.Connect(request), -1);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    request->Release();
    EXPECT_TRUE(Eventually([&] { return peer.Received(0).find("sec-websocket-key:") != std::string::npos; }));
  }
  EXPECT_EQ(ws.module.GetSocketCount(), 0);
  EXPECT_TRUE(ws.recorder.Upgrades().empty());
}

// A client upgrade against a peer that sends its first frame ("hello") in
// the same write as its 101 answer: the frame arrives without anything more.
void ExpectFrameWithTheAnswer(std::vector<std::string> peerArguments, const char* origin) {
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  PeerProcess peer("upgrade", "", std::move(peerArguments));
  IHttpClientRequest* request = IHttpClientRequest::CreateClientRequest("qmtest");
  request->SetUrl(peer.Url("/", origin).c_str());
  const int id = ws.module.Connect(request);
  EXPECT_NE(id, -1);
  EXPECT_TRUE(Eventually([&] { return ws.recorder.MessageCount() == 1; }));
  if (ws.recorder.MessageCount() == 1) {
    EXPECT_EQ(ws.recorder.Messages()[0].data, "hello");
  }
  request->Release();
}

TEST(WebSocketClientTest, FrameSentWithTheAnswerArrives) { ExpectFrameWithTheAnswer({"frame"}, "http://127.0.0.1:"); }

TEST(WebSocketClientTest, AMaskedServerFrameFailsTheConnection) {
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  PeerProcess peer("upgrade", "", {"maskedframe"});
  IHttpClientRequest* request = IHttpClientRequest::CreateClientRequest("qmtest");
  request->SetUrl(peer.Url("/").c_str());
  const int id = ws.module.Connect(request);
  EXPECT_NE(id, -1);
  EXPECT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == 1; }));
  EXPECT_EQ(ws.recorder.MessageCount(), 0u);
  // Its last bytes are the client's close frame, masked, with status 1002.
  std::string got;
  EXPECT_TRUE(Eventually([&] {
    got = peer.Received(0);
    return got.size() >= 8 && got[got.size() - 8] == '\x88';
  }));
  if (got.size() >= 8) {
    const std::string frame = got.substr(got.size() - 8);
    EXPECT_EQ(frame[1], '\x82');
    EXPECT_EQ(static_cast<char>(frame[6] ^ frame[2]), '\x03');
    EXPECT_EQ(static_cast<char>(frame[7] ^ frame[3]), '\xea');
  }
  request->Release();
}

TEST(WebSocketServerTest, ShutdownWithClientsConnected) {
  const int descriptors = OpenDescriptors();
  {
    Module ws;
    ASSERT_TRUE(ws.module.Start());
    ServerFixture fixture;
    ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
    ASSERT_TRUE(fixture.Start());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.emplace_back(new RawClient(fixture.Port()));
      std::string head;
      ASSERT_TRUE(RawUpgrade(*clients.back(), head));
    }
    ASSERT_TRUE(Eventually([&] { return ws.module.GetSocketCount() == 5; }));
    fixture.Stop();
    EXPECT_TRUE(ws.module.Shutdown());
    for (auto& client : clients) {
      std::string rest;
      EXPECT_TRUE(client->ReadToEnd(rest));
    }
    EXPECT_EQ(ws.module.GetSocketCount(), 0);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(WebSocketServerTest, PythonClientsFlood) {
  REQUIRE_WEBSOCKETS();
  Module ws;
  ws.module.SetWorkThread(4);
  ASSERT_TRUE(ws.module.Start());
  ServerFixture fixture;
  fixture.Server().SetThreadCount(20);
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &ws.module));
  ASSERT_TRUE(fixture.Start());
  const int clients = StressRounds(100), frames = StressRounds(2000);
  const std::string out = Shell("/usr/bin/python3 " + PeerPath() + " wsflood " + fixture.Scratch("") +
                                " ws://127.0.0.1:" + std::to_string(fixture.Port()) + "/ws " +
                                std::to_string(clients) + " " + std::to_string(frames));
  std::string expected = "[";
  for (int i = 0; i < clients; ++i) expected += (i > 0 ? ", " : "") + std::to_string(frames);
  EXPECT_EQ(out, expected + "]\n");
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == static_cast<size_t>(clients); }));
}


// Over TLS with the test CA: both directions, the first frame in the 101's
// record, and sends that must not outrun the send ring.
std::string Cert(const char* name) { return TrustedCertificates() + name; }

void ServeTls(ServerFixture& fixture, WebSocketModule& module) {
  fixture.Server().SetHttpsCertFile(Cert("localhost.pem").c_str(), Cert("localhost.key").c_str(), nullptr);
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &module));
  ASSERT_TRUE(fixture.Start());
}

TEST(WebSocketTlsTest, PythonClientEchoesOverTls) {
  REQUIRE_WEBSOCKETS();
  Module ws;
  ASSERT_TRUE(ws.module.Start());
  ServerFixture fixture;
  ServeTls(fixture, ws.module);
  const std::string out = Shell("/usr/bin/python3 " + PeerPath() + " wsclient " + fixture.Scratch("") +
                                " wss://localhost:" + std::to_string(fixture.Port()) + "/ws " + Cert("ca.pem"));
  EXPECT_EQ(out, "[true, true, true, true, true, true, true, true, true, true]\n");
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Closes().size() == 1; }));
}

TEST(WebSocketTlsTest, ClientEchoesWithPythonServerOverTls) {
  REQUIRE_WEBSOCKETS();
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  PeerProcess python("ws", "", {Cert("localhost.pem"), Cert("localhost.key")});
  IHttpClientRequest* request = IHttpClientRequest::CreateClientRequest("qmtest");
  request->SetUrl(python.Url("/", "wss://localhost:").c_str());
  const int id = ws.module.Connect(request);
  ASSERT_NE(id, -1);
  const std::string big(4000, 'b');
  ASSERT_TRUE(Eventually([&] { return ws.recorder.Connects().size() == 1; }));
  ASSERT_TRUE(ws.module.SendData(id, 1, "hello", 5, true));
  ASSERT_TRUE(ws.module.SendData(id, 2, big.data(), 4000, true));
  ASSERT_TRUE(Eventually([&] { return ws.recorder.MessageCount() == 2; }));
  EXPECT_EQ(ws.recorder.Messages()[0].data, "hello");
  EXPECT_EQ(ws.recorder.Messages()[1].data, big);
  request->Release();
}

// The peer's first frame travels in the TLS record of its 101 answer: the
// session decrypts it while the answer is read, before the connection is
// adopted, and no further ciphertext comes to push it out.
TEST(WebSocketTlsTest, FrameSentWithTheAnswerArrivesOverTls) {
  ExpectFrameWithTheAnswer({"frame", Cert("localhost.pem"), Cert("localhost.key")}, "wss://localhost:");
}

// With the default lengths a 7800-byte frame's records fit the 8192-byte
// send ring, a full-length frame's do not; a peer that stops reading fills
// the ring, and every frame accepted meanwhile must still decrypt.
TEST(WebSocketTlsTest, SendsNeverOutrunTheSendRing) {
  REQUIRE_WEBSOCKETS();
  Module ws(false);
  ASSERT_TRUE(ws.module.Start());
  ServerFixture fixture;
  ServeTls(fixture, ws.module);
  std::string out;
  std::thread python([&] {
    out = Shell("/usr/bin/python3 " + PeerPath() + " wsreceive " + fixture.Scratch("") + " wss://localhost:" +
                std::to_string(fixture.Port()) + "/ws " + Cert("ca.pem") + " 2");
  });
  ASSERT_TRUE(Eventually([&] { return ws.recorder.MessageCount() == 1; }));
  const int id = ws.recorder.Messages()[0].id;
  std::string frame(7800, ' ');
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i % 251);
  const std::string full(8192, 'f');
  int accepted = 0;
  accepted += ws.module.SendData(id, 2, frame.data(), 7800, false) ? 1 : 0;
  EXPECT_FALSE(ws.module.SendData(id, 2, full.data(), 8192, false));
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    if (ws.module.SendData(id, 2, frame.data(), 7800, false)) {
      ++accepted;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  // Once the peer reads again the ring drains, and the next frame and the
  // end get through.
  EXPECT_TRUE(Eventually([&] { return ws.module.SendData(id, 2, frame.data(), 7800, false); }));
  ++accepted;
  EXPECT_TRUE(Eventually([&] { return ws.module.SendData(id, 1, "end", 3, false); }));
  python.join();
  EXPECT_EQ(out, "[" + std::to_string(accepted) + ", 0]\n");
}

#undef REQUIRE_WEBSOCKETS

}  // namespace QM_FILE_ID
}  // namespace
