// Scripts fetch through "HttpClientRequest" from real peers on the loopback:
// a recording peer that shows the bytes sent and answers what a test scripts,
// Python's HTTP server (plain and TLS), CONNECT and SOCKS5 proxies, and the
// module's own server run by the same script. The responses are read back
// through "HttpClientResponse", also after their request was collected; a
// script waiting on a silent server holds up no full collection.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DebugHooks.h"
#include "Eventually.h"
#include "FullPasses.h"
#include "HttpPeer.h"
#include "PeerProcess.h"
#include "ServerHost.h"
#include "SilentPeerWait.h"
#include "TestCertificates.h"

namespace {
namespace QM_FILE_ID {

using httppeer::FreePort;
using httppeer::Within;

constexpr const char* kScript = R"qm(import QMHttp.code;
var kept = null;
var server = null;
var tlsServer = null;

function show(resp) {
    if (resp == null) { return "null"; }
    return "" + resp.getStatus() + " [" + resp.getData() + "]";
}
function fetch(url) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    return show(r.flush());
}
// A request with something of every kind, then reset by flag ("-": none).
function filled(url) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    r.setMethod("POST");
    r.addProperty("X-A", "1");
    r.addParm("q", "1");
    r.addData("body");
    r.addCookie(new Cookie("c", "v"));
    return r;
}
function resetNone(url) { return show(filled(url).flush()); }
function resetDefault(url) { var r = filled(url); r.reset(); return show(r.flush()); }
function resetOne(url) { var r = filled(url); r.reset(1); return show(r.flush()); }
function resetZero(url) { var r = filled(url); r.reset(0); return show(r.flush()); }
function keepInt(url) { var r = new HttpClientRequest(); r.setUrl(url); r.setKeepAlive(1); return show(r.flush()); }
function keepTrue(url) { var r = new HttpClientRequest(); r.setUrl(url); r.setKeepAlive(true); return show(r.flush()); }
function cookieNameAndValue(url) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    var c = new Cookie("sid", "v1");
    c.setPath("/a");
    c.setDomain("example.org");
    c.setExpires(60);
    c.setHttpOnly(true);
    r.addCookie(c);
    r.addCookie("plain");
    var got = r.getCookie("sid");
    return show(r.flush()) + " " + r.getCookieCount() + " " + got.getName() + "=" + got.getValue() + " " +
           got.getPath() + " " + r.getCookie(0).getName() + " " + r.getCookie("none") + " " + r.getCookie(3);
}
function formTwice(url) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    r.setMethod("POST");
    r.addData("lost");
    var f = r.addFormData(1);
    var g = r.addFormData(2);
    f.addText("a", "1");
    return show(r.flush()) + " " + (f == g) + " " + f.getType() + " " + r.addFormData();
}
function byteArray(url, auto, write, read, writePos) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    r.setMethod("POST");
    var a = new ByteArray(16);
    a.setAutoReadPos(auto == "1");
    a.writeBytes(write);
    if (writePos != "-") { a.setWritePos(INT(writePos)); }
    a.setReadPos(INT(read));
    var added = r.addData(a);
    return show(r.flush()) + " " + added + " " + a.getReadPos() + "," + a.getWritePos();
}
function capped(url, bytes) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    r.setMaxResponseDataLen(bytes);
    return show(r.flush());
}
function capOne(url) { return capped(url, 1); }
function capTwo(url) { return capped(url, "2"); }
function byteArrayAuto(url) { return byteArray(url, "1", "abc", "0", "-"); }
function byteArrayFromTwo(url) { return byteArray(url, "0", "abcdef", "2", "-"); }
function byteArrayReadPastWrite(url) { return byteArray(url, "0", "abcdefghijkl", "10", "2"); }

// The response is kept; the request goes with the call.
function keep(url) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    kept = r.flush();
    return "" + kept.getStatus();
}
function keptResponse() { return kept; }
function keptData() { return kept.getData(); }
function keptDataIsNull() { return "" + (kept.getData() == null); }
function keptFields() {
    var map = kept.getAllProperty();
    var first = kept.getCookie("b");
    var second = kept.getCookie(1);
    return "" + kept.getStatus() + " " + kept.getProperty("x-kind") + " " + map.get("x-kind") + " " +
           map.get("content-length") + " " + kept.getCookieCount() + " " + first.getName() + "=" +
           first.getValue() + " " + first.getPath() + " " + first.getDomain() + " " + first.getHttpOnly() + " " +
           first.getExpires() + " " +
           second.getName() + " " + kept.getCookie(2) + " " + kept.getCookie() + " " + (kept.getData() == null);
}
var keptForm = null;
// The form of a request that goes with the call.
function keepForm() {
    var r = new HttpClientRequest();
    keptForm = r.addFormData(2);
    keptForm.addText("a", "1");
    return "" + keptForm.getTextCnt();
}
function useForm() {
    keptForm.addText("b", "2");
    return "" + keptForm.getTextCnt() + " " + keptForm.getText("a") + " " + keptForm.getMultiPartCnt();
}
function dropForm() { keptForm = null; return "0"; }
// The answer or null, and why the flush failed ("" when it did not);
// cap and seconds "-" leave the defaults.
function fetchErr(url, cap, seconds) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    if (cap != "-") { r.setMaxResponseDataLen(INT(cap)); }
    if (seconds != "-") { r.setOutTime(INT(seconds)); }
    var before = r.getErr();
    return show(r.flush()) + " (" + before + r.getErr() + ")";
}
function fetchWithin(url, seconds) {
    var r = new HttpClientRequest();
    r.setOutTime(seconds);
    r.setUrl(url);
    return show(r.flush());
}
class Junk { var next = null; }
function allocate() {
    var k = 0;
    while (k < 200) { var j = new Junk(); j.next = new Junk(); k++; }
    return "" + k;
}
function churn() {
    var k = 0;
    while (k < 20000) { var j = new Junk(); j.next = new Junk(); k++; }
    return "" + k;
}

// A second flush without reset is a new exchange; the first response stays.
function twice(url) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    var one = r.flush();
    var two = r.flush();
    return show(one) + " " + show(two);
}
// A request of method and a GET after it on the kept-alive connection; the
// first answer shows why it failed ("" when it did not).
function thenGet(url, method) {
    var r = new HttpClientRequest();
    r.setKeepAlive(true);
    r.setUrl(url);
    r.setMethod(method);
    var one = show(r.flush()) + " (" + r.getErr() + ")";
    r.setMethod("GET");
    return one + " " + show(r.flush());
}
function keptAlive(url1, url2) {
    var r = new HttpClientRequest();
    r.setKeepAlive(true);
    r.setUrl(url1);
    var one = show(r.flush());
    r.setUrl(url2);
    return one + " " + show(r.flush());
}

function proxied(url, kind, port, user, password) {
    var r = new HttpClientRequest();
    r.setUrl(url);
    var set = "" + r.setProxy(kind, "127.0.0.1", port, user, password);
    set += " " + r.setProxy(kind, "127.0.0.1", port);
    return set + " " + show(r.flush());
}
function refusedKinds(port) {
    var r = new HttpClientRequest();
    var out = "";
    try {
        r.setProxy("ftp", "127.0.0.1", port);
        out = "no exception";
    } catch (e) {
        out = e;
    }
    return out + " | " + r.setProxy(5, "h", 1) + " " + r.setProxy("http") + " " + r.setProxy("http", 7, 1) + " " +
           r.setProxy("http", "h") + " " + r.setProxy("Http", "h", "1") + " " + r.setProxy("http", "h", 1);
}

class Hello {
    function DoAction(req, resp) {
        resp.write("hi:" + req.getParm("n") + ":" + req.isHttps() + ":" + req.getProperty("user-agent"));
        resp.flush();
    }
}
function startServers(port, tlsPort, cert, key) {
    server = new HttpServer();
    server.setThreadCount(2);
    server.closeFileService();
    server.addAction("hello", new Hello());
    tlsServer = new HttpServer();
    tlsServer.setThreadCount(2);
    tlsServer.closeFileService();
    tlsServer.setHttpsCertFile(cert, key);
    tlsServer.addAction("hello", new Hello());
    return "" + server.startServer(port, 5) + " " + tlsServer.startServer(tlsPort, 5);
}
function stopServers() { return "" + server.stopServer() + " " + tlsServer.stopServer(); }

function main() { return 0; }
)qm";

// A peer that answers each of count connections with one 200 "ok".
std::string AnswerEach(int count) {
  return Script(std::vector<std::string>(static_cast<size_t>(count), Steps({kHead, Send(Ok("ok"))})));
}

// What one request sent: head and body.
struct Sent {
  std::string head;
  std::string body;
};
Sent Split(const std::string& received) {
  const size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos) return {received, ""};
  return {received.substr(0, end + 2), received.substr(end + 4)};
}

class HttpClientScript : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpModuleRegistrations();
    ASSERT_TRUE(host.LoadAndLink(kScript));
  }
  ServerHost host;
};

// Each case is one request to the recording peer: the result of the script,
// header lines the request must and must not carry, and its body.
TEST_F(HttpClientScript, WhatARequestSends) {
  const struct {
    const char* function;
    const char* result;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    const char* body;
  } cases[] = {
      {"fetch", "200 [ok]", {"GET /p HTTP/1.1", "user-agent:QuillmarHttpClient v1.0", "connection:close"},
       {"Content-Length", "cookie"}, ""},
      {"resetNone", "200 [ok]",
       {"POST /p?q=1 HTTP/1.1", "x-a:1", "cookie:c=v", "Content-Length:4", "user-agent:QuillmarHttpClient v1.0"},
       {}, "body"},
      {"resetDefault", "200 [ok]", {"GET /p HTTP/1.1", "user-agent:QuillmarHttpClient v1.0"},
       {"x-a", "cookie", "Content-Length", "q=1"}, ""},
      {"resetOne", "200 [ok]", {"GET /p HTTP/1.1", "user-agent:QuillmarHttpClient v1.0"},
       {"x-a", "cookie", "Content-Length", "q=1"}, ""},
      // Kept: headers, parameters, body and cookies; the method is GET again.
      {"resetZero", "200 [ok]",
       {"GET /p?q=1 HTTP/1.1", "x-a:1", "cookie:c=v", "Content-Length:4", "user-agent:QuillmarHttpClient v1.0"},
       {}, "body"},
      // Only a bool changes keep-alive.
      {"keepInt", "200 [ok]", {"connection:close"}, {"keep-alive"}, ""},
      {"keepTrue", "200 [ok]", {"connection:keep-alive"}, {"connection:close"}, ""},
      {"cookieNameAndValue", "200 [ok] 1 sid=v1 / sid null null", {"cookie:sid=v1"},
       {"/a", "example.org", "path", "expires", "HttpOnly", "plain"}, ""},
      // The form replaces the body given before it; its first encoding stays.
      {"formTwice", "200 [ok] 1 1 null", {"POST /p HTTP/1.1", "content-type:application/x-www-form-urlencoded",
                                             "Content-Length:3"},
       {"multipart"}, "a=1"},
      // A ByteArray's readable bytes; with auto-read on both positions go to 0.
      {"byteArrayAuto", "200 [ok] true 0,0", {"Content-Length:3"}, {}, "abc"},
      {"byteArrayFromTwo", "200 [ok] true 2,6", {"Content-Length:4"}, {}, "cdef"},
      // A read position past the write position: nothing readable, an empty
      // body (never bytes from outside the written part).
      {"byteArrayReadPastWrite", "200 [ok] true 10,2", {"Content-Length:0"}, {}, ""},
      // A body longer than the limit is not read: the answer fails.
      {"capOne", "null", {"GET /p HTTP/1.1"}, {}, ""},
      {"capTwo", "200 [ok]", {"GET /p HTTP/1.1"}, {}, ""},
  };
  const int count = static_cast<int>(std::size(cases));
  PeerProcess peer("record", AnswerEach(count));
  for (int i = 0; i < count; ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(host.Call(c.function, {peer.Url("/p")}), c.result) << c.function;
    const Sent sent = Split(peer.WaitReceived(i, 1));
    for (const std::string& line : c.lines) {
      const bool first = sent.head.compare(0, line.size() + 2, line + "\r\n") == 0;
      EXPECT_TRUE(first || sent.head.find("\r\n" + line + "\r\n") != std::string::npos)
          << c.function << " lacks " << line << " in\n" << sent.head;
    }
    for (const std::string& piece : c.absent) {
      EXPECT_EQ(sent.head.find(piece), std::string::npos) << c.function << " has " << piece << " in\n" << sent.head;
    }
    EXPECT_EQ(sent.body, c.body) << c.function;
  }
}

TEST_F(HttpClientScript, FailedExchangesGiveNull) {
  // Nobody listens; a peer that closes at once; one that answers garbage.
  EXPECT_EQ(host.Call("fetchErr", {"http://127.0.0.1:" + std::to_string(FreePort()) + "/", "-", "-"}),
            "null (connect failed)");
  PeerProcess closing("record", Script({Steps({kHead, kClose})}));
  EXPECT_EQ(host.Call("fetchErr", {closing.Url("/"), "-", "-"}), "null (connection closed before the answer)");
  PeerProcess garbage("record", Script({Steps({kHead, Send("nonsense\r\n\r\n"), kClose})}));
  EXPECT_EQ(host.Call("fetchErr", {garbage.Url("/"), "-", "-"}), "null (bad status line)");
  EXPECT_EQ(host.Call("fetchErr", {"no url at all", "-", "-"}), "null (connect failed)");
  // A silent server and an out-time.
  PeerProcess silent("record", Script({Steps({kHead})}));
  EXPECT_EQ(host.Call("fetchErr", {silent.Url("/"), "-", "1"}), "null (answer timed out)");
}

// Answers that break off, or that the client refuses, read as failed: the
// flush answers null and getErr says why. The answers at the bounds read whole.
TEST_F(HttpClientScript, FailedAnswersReadAsFailed) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string answer;
    bool closes;  // the peer closes after the answer (else it waits)
    const char* cap;
    const char* seconds;
    const char* result;
  } cases[] = {
      {"closed inside a length", ok + "Content-Length: 10\r\n\r\nabc", true, "-", "-", "null (answer cut short)"},
      {"closed inside a chunk", chunked + "9\r\nabc", true, "-", "-", "null (answer cut short)"},
      {"closed before the last chunk", chunked + "3\r\nabc\r\n", true, "-", "-", "null (answer cut short)"},
      {"closed inside the head", ok + "Content-Length: 3\r\n", true, "-", "-", "null (answer cut short)"},
      {"chunk size ffffffff", chunked + "ffffffff\r\nabc", true, "-", "-", "null (answer body too large)"},
      {"chunk size not hexadecimal", chunked + "zz\r\nabc\r\n0\r\n\r\n", true, "-", "-", "null (bad chunked body)"},
      {"chunk longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", true, "-", "-", "null (bad chunked body)"},
      {"length -5", ok + "Content-Length: -5\r\n\r\nabc", true, "-", "-", "null (bad Content-Length)"},
      {"length 999999999999999999", ok + "Content-Length: 999999999999999999\r\n\r\nabc", true, "-", "-",
       "null (answer body too large)"},
      {"length over the cap", Ok("hello"), true, "4", "-", "null (answer body too large)"},
      {"chunks over the cap", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, "4", "-",
       "null (answer body too large)"},
      {"to the close over the cap", ok + "\r\nhello", true, "4", "-", "null (answer body too large)"},
      {"length at the cap", Ok("hell"), true, "4", "-", "200 [hell] ()"},
      {"chunks at the cap", chunked + "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", true, "4", "-", "200 [abcd] ()"},
      {"to the close at the cap", ok + "\r\nhell", true, "4", "-", "200 [hell] ()"},
      {"silent inside a length", ok + "Content-Length: 10\r\n\r\nabc", false, "-", "1", "null (answer timed out)"},
      // The end is known, and the coding cannot be undone: no waiting for
      // the out-time.
      {"gzip, then chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, "-", "30",
       "null (unsupported transfer coding)"},
      {"status of four digits", "HTTP/1.1 2000 x\r\nContent-Length: 2\r\n\r\nab", true, "-", "-", "null (bad status line)"},
  };
  std::vector<std::string> connections;
  for (const auto& c : cases) connections.push_back(c.closes ? Steps({kHead, Send(c.answer), kClose}) : Steps({kHead, Send(c.answer)}));
  PeerProcess peer("record", Script(connections));
  for (const auto& c : cases) EXPECT_EQ(host.Call("fetchErr", {peer.Url("/"), c.cap, c.seconds}), c.result) << c.name;
}

// A body with neither length nor chunks runs to the close, and the
// connection that carried it serves no further request: whoever writes one
// body cannot forge the answer to the next request.
TEST_F(HttpClientScript, BodyToTheCloseEndsTheConnection) {
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
  PeerProcess peer("record", Script({Steps({kHead, Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + forged),
                                            kClose}),
                                     Steps({kHead, Send(Ok("two"))})}));
  EXPECT_EQ(host.Call("keptAlive", {peer.Url("/first"), peer.Url("/second")}), "200 [" + forged + "] 200 [two]");
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_NE(peer.WaitReceived(1, 1).find("GET /second HTTP/1.1\r\n"), std::string::npos);
  EXPECT_EQ(peer.Received(0).find("/second"), std::string::npos);
}

// Two different lengths fail the answer, and its connection serves no
// further request: the bytes past the shorter body cannot pass as the
// answer to the next request.
TEST_F(HttpClientScript, DifferingLengthsEndTheConnection) {
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
  PeerProcess peer("record", Script({Steps({kHead, Send("HTTP/1.1 200 OK\r\nContent-Length: 45\r\nContent-Length: 3\r\n\r\n"
                                                        "abc" + forged)}),
                                     Steps({kHead, Send(Ok("two"))})}));
  EXPECT_EQ(host.Call("keptAlive", {peer.Url("/first"), peer.Url("/second")}), "null 200 [two]");
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_NE(peer.WaitReceived(1, 1).find("GET /second HTTP/1.1\r\n"), std::string::npos);
  EXPECT_EQ(peer.Received(0).find("/second"), std::string::npos);
}

// Lengths frame only a body. A head that carries none (an interim answer,
// 204, 304, the answer to HEAD) ends at its empty line whatever lengths it
// names, and the connection carries the next exchange; two different lengths
// before a body still fail the answer and end the connection.
TEST_F(HttpClientScript, HeadsWithoutBodyEndAtTheirEmptyLine) {
  const struct {
    const char* name;
    const char* method;
    std::string answer;
    const char* result;
    int connections;
  } cases[] = {
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n",
       "304 [] () 200 [next]", 1},
      {"204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nContent-Length: 7\r\n\r\n",
       "204 [] () 200 [next]", 1},
      {"answer to HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n",
       "200 [] () 200 [next]", 1},
      {"103, then 200", "GET",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n" + Ok("hello"),
       "200 [hello] () 200 [next]", 1},
      {"200 with a body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\nhello world!",
       "null (bad Content-Length) 200 [next]", 2},
  };
  for (const auto& c : cases) {
    // A connection the client drops after the first answer leaves the second
    // request to a new one.
    PeerProcess peer("record", Script({Steps({kHead, Send(c.answer), kHead, Send(Ok("next"))}),
                                       Steps({kHead, Send(Ok("next"))})}));
    EXPECT_EQ(host.Call("thenGet", {peer.Url("/"), c.method}), c.result) << c.name;
    EXPECT_EQ(peer.Connections(), c.connections) << c.name;
  }
}

// The response a flush hands over belongs to the script: the next flush of
// the same request is a new exchange, and a kept-alive connection carries it.
TEST_F(HttpClientScript, EveryFlushIsAnExchange) {
  PeerProcess peer("record", Script({Steps({kHead, Send(Ok("one"))}), Steps({kHead, Send(Ok("two"))})}));
  EXPECT_EQ(host.Call("twice", {peer.Url("/")}), "200 [one] 200 [two]");
  EXPECT_EQ(peer.Connections(), 2);
  PeerProcess python("http");
  EXPECT_EQ(host.Call("keptAlive", {python.Url("/a"), python.Url("/b")}), "200 [ok] 200 [ok]");
  EXPECT_EQ(python.Log(), "0 /a\n0 /b\n");
}

// Status, headers, cookies and a body with NUL bytes, read after the request
// object was collected; the view shows the body's length only.
TEST_F(HttpClientScript, ResponseOutlivesItsRequest) {
  const std::string body("ab\0cd\0e", 7);
  const std::string answer =
      "HTTP/1.1 201 Created\r\nContent-Length: 7\r\nX-Kind: bin\r\n"
      "Set-Cookie: a=1;Path=/p;Domain=example.org;HttpOnly;Max-Age=60\r\nSet-Cookie: b=2\r\n\r\n" + body;
  PeerProcess peer("record", Script({Steps({kHead, Send(answer)}), Steps({kHead, Send("HTTP/1.1 200 OK\r\n"
                                                                                     "Content-Length: 0\r\n\r\n")}),
                                     Steps({kHead, Send(Ok("text"))})}));
  EXPECT_EQ(host.Call("keep", {peer.Url("/")}), "201");
  {
    FullPasses passes(host.engine);
    ASSERT_TRUE(passes.TwoMore());
  }
  // New objects reuse what the passes freed (made after them: under
  // back-to-back passes every safe point waits for one).
  for (int i = 0; i < 3; ++i) host.Call("churn");
  EXPECT_EQ(host.Call("keptData"), body);
  // A string index reads as 0: the first cookie, copied whole.
  EXPECT_EQ(host.Call("keptFields"), "201 bin bin 7 2 a=1 /p example.org true 60 b null null 0");
  IQMObject* kept = host.engine->CallQMFunc("keptResponse", nullptr, 0);
  const std::string view = DebugView(kept);
  host.engine->ReleaseQMObject(kept);
  EXPECT_EQ(view.find("status=i201\ndata=binary data len:7\nproperty=json:{"), 0u) << view;
  EXPECT_NE(view.find("\"x-kind\":\"bin\""), std::string::npos) << view;
  EXPECT_EQ(view.find("a=1"), std::string::npos) << view;
  EXPECT_NE(view.find("cookie=json:[{"), std::string::npos) << view;
  EXPECT_NE(view.find("\"value\":\"<1 bytes>\""), std::string::npos) << view;

  // An empty body is the empty string, never null.
  EXPECT_EQ(host.Call("keep", {peer.Url("/")}), "200");
  EXPECT_EQ(host.Call("keptData"), "");
  EXPECT_EQ(host.Call("keptDataIsNull"), "0");
  IQMObject* empty = host.engine->CallQMFunc("keptResponse", nullptr, 0);
  EXPECT_EQ(DebugView(empty).find("status=i200\ndata=\nproperty="), 0u);
  host.engine->ReleaseQMObject(empty);
  EXPECT_EQ(host.Call("keep", {peer.Url("/")}), "200");
  IQMObject* text = host.engine->CallQMFunc("keptResponse", nullptr, 0);
  EXPECT_EQ(DebugView(text).find("status=i200\ndata=text\nproperty="), 0u);
  host.engine->ReleaseQMObject(text);
}

// A FormData object kept by the script serves after its request was
// collected; the form goes with the last of them (the sanitizer runs watch
// both orders of release).
TEST_F(HttpClientScript, FormOutlivesItsRequest) {
  EXPECT_EQ(host.Call("keepForm"), "1");
  {
    FullPasses passes(host.engine);
    ASSERT_TRUE(passes.TwoMore());
  }
  // New objects reuse what the passes freed (made after them: under
  // back-to-back passes every safe point waits for one).
  for (int i = 0; i < 3; ++i) host.Call("churn");
  EXPECT_EQ(host.Call("useForm"), "2 1 2");
  host.Call("dropForm");
  {
    FullPasses passes(host.engine);
    ASSERT_TRUE(passes.TwoMore());
  }
  for (int i = 0; i < 3; ++i) host.Call("churn");
}

TEST_F(HttpClientScript, Proxies) {
  PeerProcess target("http");
  const std::string targetUrl = target.Url("/t");
  const std::string targetPort = std::to_string(target.Port());
  {
    // A forward proxy gets the whole URL.
    PeerProcess forward("record", AnswerEach(1));
    EXPECT_EQ(host.Call("proxied", {"http://target.invalid:81/x", "http", std::to_string(forward.Port())}),
              "true false 200 [ok]");
    const std::string got = forward.WaitReceived(0, 1);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "GET http://target.invalid:81/x HTTP/1.1");
  }
  {
    // The kind in capitals: the CONNECT tunnel.
    PeerProcess connect("connect");
    EXPECT_EQ(host.Call("proxied", {targetUrl, "HTTPS", std::to_string(connect.Port())}), "true false 200 [ok]");
    EXPECT_EQ(connect.Received(0).substr(0, 27 + targetPort.size()), "CONNECT 127.0.0.1:" + targetPort + " HTTP/1.1");
  }
  {
    // SOCKS5 with user and password: the proxy asks for them and lets only
    // the right ones through.
    PeerProcess socks("socks5auth", "", {"user", "pw"});
    const std::string port = std::to_string(socks.Port());
    EXPECT_EQ(host.Call("proxied", {targetUrl, "socket5", port, "user", "pw"}), "true false 200 [ok]");
    EXPECT_EQ(socks.Received(0).substr(0, 15), std::string("\x05\x02\x00\x02\x01\x04user\x02pw", 13) + "\x05\x01");
    EXPECT_EQ(host.Call("proxied", {targetUrl, "socket5", port, "user", "wrong"}), "true false null");
    EXPECT_EQ(host.Call("proxied", {targetUrl, "Socket5", port}), "true false null");
  }
  EXPECT_EQ(target.Log(), "0 /t\n1 /t\n");
  // An unknown kind raises and sets nothing: a proxy can still be set after.
  const std::string refused = host.Call("refusedKinds", {"1"});
  EXPECT_EQ(refused.substr(0, refused.find('\n')),
            "ProxyException: proxy type err!. only 'http' or 'https' or 'socket5'can be entered");
  EXPECT_EQ(refused.substr(refused.find(" | ")), " | false false false false true false");
}

// The module's own server, plain and over TLS, and Python's TLS server.
TEST_F(HttpClientScript, FetchesFromServersOverPlainAndTls) {
  const std::string& certificates = TrustedCertificates();
  std::array<int, 2> ports{};
  ASSERT_TRUE(httppeer::ServeOnFreePorts(
      ports,
      [&](const std::array<int, 2>& chosen) {
        const std::string started = host.Call("startServers", {std::to_string(chosen[0]), std::to_string(chosen[1]),
                                                                certificates + "localhost.pem",
                                                                certificates + "localhost.key"});
        return started == "true true";
      },
      [this] { host.Call("stopServers"); }));
  const int port = ports[0], tlsPort = ports[1];
  EXPECT_EQ(host.Call("fetch", {"http://127.0.0.1:" + std::to_string(port) + "/hello?n=1"}),
            "200 [hi:1:false:QuillmarHttpClient v1.0]");
  EXPECT_EQ(host.Call("fetch", {"https://localhost:" + std::to_string(tlsPort) + "/hello?n=2"}),
            "200 [hi:2:true:QuillmarHttpClient v1.0]");
  // A certificate for another name is refused.
  EXPECT_EQ(host.Call("fetchErr", {"https://127.0.0.1:" + std::to_string(tlsPort) + "/hello?n=3", "-", "-"}),
            "null (TLS handshake failed)");
  EXPECT_EQ(host.Call("stopServers"), "true true");
  PeerProcess python("https", "", {certificates + "localhost.pem", certificates + "localhost.key"});
  EXPECT_EQ(host.Call("keptAlive", {python.Url("/a", "https://localhost:"), python.Url("/b", "https://localhost:")}),
            "200 [ok] 200 [ok]");
  EXPECT_EQ(python.Log(), "0 /a\n0 /b\n");
}

// A script waits in "flush" on a server that never answers while another
// thread allocates and runs script: full passes complete meanwhile, and the
// server's end makes the flush answer null.
TEST_F(HttpClientScript, WaitingFlushHoldsUpNoFullPass) {
  EXPECT_EQ(WaitOnSilentPeer(host, std::make_unique<PeerProcess>("record", Script({Steps({kHead})})), "fetch",
                             "allocate", "200"),
            "null");
}

}  // namespace QM_FILE_ID
}  // namespace
