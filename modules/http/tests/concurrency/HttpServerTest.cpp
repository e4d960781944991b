// Servers a script starts, driven by curl and raw sockets on the loopback:
// requests reach "DoAction" on the pool threads, the script reads them and
// answers through the response; servers stop (also from inside their own
// actions, and by collection) so that the engine can be destroyed after.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DebugHooks.h"
#include "HttpPeer.h"
#include "ServerHost.h"
#include "StressRounds.h"

namespace {
namespace QM_FILE_ID {

using httppeer::AfterHead;
using httppeer::Bindable;
using httppeer::Curl;
using httppeer::FreePort;
using httppeer::RawClient;
using httppeer::ServeOnFreePort;
using httppeer::Within;

constexpr const char* kScript = R"qm(import QMHttp.code;
var server = null;
var locked = null;
var keptReq = null;
var keptResp = null;
var keptForm = null;
var keptPart = null;
// Set by the actions that keep their request as their last step: the test
// uses the kept objects only then, as the call's own thread no longer does.
var keptDone = false;
var part1 = null;
var part2 = null;
var part3 = null;
var part4 = null;

// What the request's view shows, as "name=value" lines.
function echoText(req) {
    var out = "url=" + req.getUrl() + "\nmethod=" + req.getMethod() + "\na=" + req.getParm("a") +
              "\nas=" + req.getParmString("a") + "\nn=" + req.getParmInt("n") + "\nabsent=[" + req.getParm("z") + "]\n";
    var parms = req.getAllParm();
    out += "parms=" + parms.size() + ":" + parms.get("a") + ":" + parms.get("n") + "\n";
    out += "keep=" + req.isKeepAlive() + "\nhttps=" + req.isHttps() + "\nip=" + req.getRemoteIP() + "\n";
    out += "hdr=" + req.getProperty("X-Mixed") + ":" + req.getProperty("x-mixed") + ":[" + req.getProperty("x-none") + "]\n";
    out += "hdrmap=" + req.getAllProperty().get("x-mixed") + "\n";
    out += "socket=" + (req.getSocket() > 0) + "\n";
    out += "body=" + req.getData() + ":" + req.getFormData() + ":" + req.getPostText("a") + ":" + req.getAllPostText() + "\n";
    return out;
}

// Keeps its request and response for afterCall: one request at a time only,
// since two pool threads storing into the same global at once make one
// store fail with a sync exception, and that request goes unanswered.
class Echo {
    function DoAction(req, resp) {
        var out = echoText(req);
        keptReq = req;
        keptResp = resp;
        resp.write(out);
        resp.flush();
        keptDone = true;
    }
}

// Echo for requests served at once: it stores nothing shared.
class Mirror {
    function DoAction(req, resp) {
        resp.write(echoText(req));
        resp.flush();
    }
}

class Form {
    function DoAction(req, resp) {
        var f = req.getFormData();
        var keeps = f.getType() != 1;
        var out = "same=" + (f == req.getFormData()) + " type=" + f.getType() + " texts=" + f.getTextCnt() +
                  " parts=" + f.getMultiPartCnt() + "\n";
        if (f.getType() == 1) {
            var d = req.getData();
            out += "b=" + req.getPostText("b") + " map=" + req.getAllPostText().size() + " data=" + d +
                   " len=" + strlen(d) + " t0=" + f.getText(0) + " tb=" + f.getText("b") + " tz=[" + f.getText("z") +
                   "] name1=" + f.getTextName(1) + " part=" + f.getMultiPart(0) + "\n";
            resp.write(out);
        } else {
            var p = f.getMultiPart("up");
            var one = p.getFile(0);
            var two = p.getFile(1);
            out += "note=" + f.getText("note") + " isFile=" + p.isFile() + " count=" + p.getFileCount() +
                   " name=" + one.getParm("filename") + "," + two.getParm("filename") + " len=" + one.getDataLen() +
                   "," + two.getDataLen() + " none=" + p.getFile(2) + " byIndex=" + (f.getMultiPart(5) == null) + "\n";
            resp.write(out);
            resp.write("[");
            resp.write(one.getData());
            resp.write("][");
            var bytes = two.getData(true);
            resp.write(bytes);
            resp.write("][");
            resp.write(two.getData(1));
            resp.write("]");
            keptReq = req;
            keptResp = resp;
            keptForm = f;
            keptPart = one;
            part1 = p.getFile(0);
            part2 = p.getFile(1);
            part3 = f.getMultiPart("up");
            part4 = f.getMultiPart(1);
            captureView(req);
            captureView(f);
            captureView(p);
            captureView(f.getMultiPart("note"));
            // Additions to a parsed form: the layer answers false, the parts
            // appear; a ByteArray's unread bytes are taken (and consumed with
            // auto-read on), a locked one is refused.
            var e = new ByteArray(8);
            e.writeBytes("abc");
            var added = "" + f.addFile("x", "x.txt", e) + ":" + e.getReadPos() + "," + e.getWritePos() + " " +
                        f.addFile("y", "y.txt", 5) + " " + f.addFile("w", "w.txt") + " " +
                        f.addFile("v", "v", "text", 0, "text/x") + " " + f.addText("t", "tv") + " " + f.addText("t") + " ";
            try {
                f.addFile("z", "z.txt", locked);
                added += "no exception";
            } catch (ex) {
                added += strsplit(ex, ":").get(0);
            }
            added += " x=" + f.getMultiPart("x").getDataLen() + " v=" + f.getMultiPart("v").getParm("Content-Type") +
                     " t=" + f.getText("t") + " parts=" + f.getMultiPartCnt();
            resp.write("\n" + added);
        }
        resp.flush();
        if (keeps) keptDone = true;
    }
}

class Write {
    function DoAction(req, resp) {
        var r = "" + resp.write(req.getData()) + " " + resp.write("");
        var a = new ByteArray(16);
        a.writeBytes("hello");
        r += " " + resp.write(a) + ":" + a.getReadPos() + "," + a.getWritePos();
        var b = new ByteArray(16);
        b.setAutoReadPos(false);
        b.writeBytes("world");
        b.setReadPos(1);
        r += " " + resp.write(b) + ":" + b.getReadPos() + "," + b.getWritePos();
        r += " " + resp.write(new ByteArray(16));
        var c = new ByteArray(16);
        c.setAutoReadPos(false);
        c.writeBytes("abcdefghijklmn");
        c.setWritePos(2);
        c.setReadPos(10);
        r += " " + resp.write(c) + ":" + c.getReadPos() + "," + c.getWritePos();
        r += " " + resp.write(new Cookie()) + " " + resp.write(5) + " " + resp.write();
        try {
            resp.write(locked);
            r += " no exception";
        } catch (e) {
            r += " " + strsplit(e, "\n").get(0);
        }
        resp.write("|" + r);
        resp.flush();
    }
}

// Writes until a send fails (the client went away), then what write and
// flush answer after it.
var stallAnswers = "";
class Stall {
    function DoAction(req, resp) {
        var chunk = "x";
        for (var i = 0; i < 14; i++) { chunk = chunk + chunk; }
        var n = 0;
        while (n < 100000 && resp.write(chunk)) { n++; }
        var bytes = new ByteArray(8);
        bytes.writeBytes("abc");
        var failed = "never failed";
        if (n < 100000) { failed = "failed"; }
        stallAnswers = failed + " " + resp.write("x") + " " + resp.write(bytes) + " " + resp.flush() + " " +
                       resp.flush();
    }
}

class Cookies {
    function DoAction(req, resp) {
        var byName = req.getCookie("b");
        var out = "count=" + req.getCookieCount() + " b=" + byName.getName() + ":" + byName.getValue() + ":" +
                  byName.getPath() + ":" + byName.getExpires() + " first=" + req.getCookie(0).getName() +
                  " five=" + req.getCookie(5) + " none=" + req.getCookie("zz") + " noarg=" + req.getCookie();
        var c = new Cookie("sid", "one");
        c.setPath("/x");
        c.setHttpOnly(true);
        resp.addCookie(c);
        c.setName("changed");
        c.setValue("two");
        resp.addCookie(new ByteArray(4));
        resp.setStatus("404");
        resp.addProperty("X-Out", "yes");
        resp.addProperty("Set-Cookie", "raw=1");
        resp.addProperty("X-Half");
        captureView(req);
        captureView(resp);
        resp.write(out);
        resp.flush();
    }
}

class Thrower {
    function DoAction(req, resp) {
        throw("Boom", "in the action");
    }
}

class NoFlush {
    function DoAction(req, resp) {
        resp.write("partial");
    }
}

// Stops its server, answers, and only then ends: a later stop must wait for
// it.
var stopInFinished = false;
class StopIn {
    function DoAction(req, resp) {
        resp.write("stopping:" + server.stopServer());
        resp.flush();
        Sleep(300);
        stopInFinished = true;
    }
}

class Stopper {
    function DoAction(req, resp) {
        resp.write("stopping:" + server.stopServer() + ":" + server.stopServer());
        resp.flush();
        if (req.getParm("drop") == "1") {
            server = null;
        }
    }
}

class Dropper {
    function DoAction(req, resp) {
        resp.write("dropped");
        resp.flush();
        server = null;
    }
}

class Junk { var next = null; }
// Garbage enough for the calling interpreter to run its collection passes.
function churn() {
    var k = 0;
    while (k < 100000) { var j = new Junk(); j.next = new Junk(); k++; }
    return k;
}
class Churn { function DoAction(req, resp) { resp.write("" + churn()); resp.flush(); } }

function start(port, threads) {
    locked = new ByteArray(8);
    server = new HttpServer();
    server.setThreadCount(threads);
    server.closeFileService();
    var added = server.addAction("echo", new Echo()) && server.addAction("mirror", new Mirror()) &&
                server.addAction("form", new Form()) &&
                server.addAction("write", new Write()) && server.addAction("cookie", new Cookies()) &&
                server.addAction("throw", new Thrower()) && server.addAction("noflush", new NoFlush()) &&
                server.addAction("stopin", new StopIn()) && server.addAction("stop", new Stopper()) &&
                server.addAction("drop", new Dropper()) && server.addAction("churn", new Churn()) &&
                server.addAction("stall", new Stall());
    // The port as a string is coerced; a number as address keeps "0.0.0.0".
    return "" + added + " " + server.startServer(port, 5) + " " + server.startServer(port);
}
function whileRunning() { return "" + server.addAction("late", new Echo()) + " " + server.startServer(); }
function lockedArray() { return locked; }
function stop() { return server.stopServer(); }
function stopInFinishedNow() { return stopInFinished; }
function drop() { server = null; return 0; }
function keptAndDone() { return keptDone; }
function stalled() { return stallAnswers; }
function afterCall() {
  try {
    var out = "" + keptReq.getUrl() + " " + keptReq.getCookieCount() + " " + keptReq.isKeepAlive() + " " +
              keptResp.write("x");
    if (keptForm != null) {
        out += " " + keptForm.getType() + " " + keptForm.getTextCnt() + " " + keptPart.getDataLen() + " " +
               keptPart.getParm("filename");
    }
    return out;
  } catch (e) { return e; }
}
function dropPart(n) {
    if (n == "1") { part1 = null; }
    if (n == "2") { part2 = null; }
    if (n == "3") { part3 = null; }
    if (n == "4") { part4 = null; keptPart = null; }
    return 0;
}
function main() { return 0; }
)qm";

std::mutex g_viewsLock;
std::vector<std::string> g_views;

IQMObject* CaptureView(IQuillmar*, IQMObjectList& args, IQMException*&) {
  std::string view = DebugView(args.GetQMObject(0));
  std::lock_guard<std::mutex> hold(g_viewsLock);
  g_views.push_back(view);
  return nullptr;
}

std::vector<std::string> TakeViews() {
  std::lock_guard<std::mutex> hold(g_viewsLock);
  std::vector<std::string> views;
  views.swap(g_views);
  return views;
}

class HttpServerScript : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpModuleRegistrations();
    TakeViews();
    host.engine->RegisterFunction("captureView", CaptureView, nullptr);
    ASSERT_TRUE(host.LoadAndLink(kScript));
    port = ServeOnFreePort(
        [this](int chosen) { return host.Call("start", {std::to_string(chosen), "2"}) == "true true false"; },
        [this] { host.Call("stop"); });
    ASSERT_NE(port, 0);
  }

  std::string Url(const std::string& path) { return "'http://127.0.0.1:" + std::to_string(port) + path + "'"; }

  // Waits, churning on the test's thread and on the pool threads, until the
  // server's port is free.
  bool PortFreedWhileChurning() {
    return Within([this] {
      host.Call("churn");
      Curl("--max-time 1 " + Url("/churn"));
      return Bindable(port);
    });
  }

  // Stops the server from the test's thread; its port is then free.
  void StopServer() {
    EXPECT_EQ(host.Call("stop"), "true");
    EXPECT_TRUE(Bindable(port));
  }

  ServerHost host;
  int port = 0;
};

TEST_F(HttpServerScript, GetWithQueryHeadersAndNoBody) {
  const std::string answer =
      Curl("-H 'X-Mixed: Value One' " + Url("/echo?a=hello&n=42"));
  EXPECT_EQ(answer,
            "url=echo\nmethod=GET\na=hello\nas=hello\nn=42\nabsent=[]\nparms=2:hello:42\nkeep=true\nhttps=false\n"
            "ip=127.0.0.1\nhdr=Value One:Value One:[]\nhdrmap=Value One\nsocket=1\nbody=null:null:null:null\n");
  // Objects kept past the call answer null, 0 or false.
  // Objects kept past the call answer null, 0 or false once it has returned
  // (the answer may reach the client a moment before).
  ASSERT_TRUE(Within([this] { return host.Call("keptAndDone") == "true"; }));
  EXPECT_TRUE(Within([this] { return host.Call("afterCall") == "null 0 false false"; })) << host.Call("afterCall");
  StopServer();
}

TEST_F(HttpServerScript, WhileRunningAddActionAndStartAreRefused) {
  EXPECT_EQ(host.Call("whileRunning"), "false false");
  StopServer();
  EXPECT_EQ(host.Call("stop"), "false");
}

TEST_F(HttpServerScript, UrlEncodedBody) {
  EXPECT_EQ(Curl("-d 'a=1&b=2' " + Url("/form")),
            "same=1 type=1 texts=2 parts=0\nb=2 map=2 data=a=1&b=2 len=7 t0=1 tb=2 tz=[] name1=b part=null\n");
  StopServer();
}

// Two files under one name, holding NUL bytes, and a text field: one part
// with two files, each read whole (as a string and as a ByteArray); the form
// outlives the request through the Multipart objects kept.
TEST_F(HttpServerScript, MultipartFilesWithNulBytes) {
  char pattern[] = "/tmp/qm-http-files-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string one("a\0b\0c", 5);
  const std::string two("\0\0xyz\0", 6);
  std::ofstream(dir + "/one.bin", std::ios::binary) << one;
  std::ofstream(dir + "/two.bin", std::ios::binary) << two;
  IQMObject* array = host.engine->CallQMFunc("lockedArray", nullptr, 0);
  ASSERT_NE(array, nullptr);
  ASSERT_TRUE(host.engine->WriteLockQMClsObject(array->ClassObjValue()));
  const std::string answer = Curl("-F note=hi -F 'up=@" + dir + "/one.bin' -F 'up=@" + dir + "/two.bin' " + Url("/form"));
  host.engine->WriteUnlockQMClsObject(array->ClassObjValue());
  host.engine->ReleaseQMObject(array);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(answer, "same=1 type=2 texts=1 parts=2\nnote=hi isFile=true count=2 name=one.bin,two.bin len=5,6 none=null"
                    " byIndex=1\n[" + one + "][" + two + "][" + two + "]\n"
                    "false:0,0 false false false false false SyncException x=3 v=text/x t=tv parts=5");
  // The request's view lists the text field and the part of the two files;
  // the form's, the file part's and the text part's views their own fields.
  const std::vector<std::string> views = TakeViews();
  ASSERT_EQ(views.size(), 4u);
  EXPECT_NE(views[0].find("data=json:{\"up\":[{\"filesize\":5,\"filename\":\"one.bin\"},{\"filesize\":6,"
                          "\"filename\":\"two.bin\"}],\"note\":\"hi\"}\n"),
            std::string::npos)
      << views[0];
  const std::string files = "[{\"filesize\":5,\"filename\":\"one.bin\"},{\"filesize\":6,\"filename\":\"two.bin\"}]";
  EXPECT_EQ(views[1], "type=FORM_MULTI_PART\nnote=hi\nup=json:" + files + "\n");
  EXPECT_EQ(views[2], "name=up\nfile=json:" + files + "\n");
  EXPECT_EQ(views[3], "Content-Disposition=form-data\nname=note\ndata=hi\n");
  // The form stops serving when the call returns; its parts stay readable.
  ASSERT_TRUE(Within([this] { return host.Call("keptAndDone") == "true"; })) << host.Call("keptAndDone");
  EXPECT_TRUE(Within([this] { return host.Call("afterCall") == "null 0 false false null null 5 one.bin"; }))
      << host.Call("afterCall");
  // Multipart objects dropped on four threads at once, then the collector's
  // turn: the form goes exactly once (the sanitizer runs watch it).
  std::vector<std::thread> droppers;
  for (int n = 1; n <= 4; ++n) {
    droppers.emplace_back([this, n] {
      if (host.engine->ThreadBegin() <= 0) return;
      host.Call("dropPart", {std::to_string(n)});
      host.engine->ThreadEnd(0);
    });
  }
  for (std::thread& dropper : droppers) dropper.join();
  StopServer();
}

// The write table, read raw off the wire: every chunk as sent.
TEST_F(HttpServerScript, WriteTableOnTheWire) {
  IQMObject* array = host.engine->CallQMFunc("lockedArray", nullptr, 0);
  ASSERT_NE(array, nullptr);
  ASSERT_TRUE(host.engine->WriteLockQMClsObject(array->ClassObjValue()));
  RawClient client(port);
  ASSERT_TRUE(client.Connected());
  const std::string body("x\0y", 3);
  ASSERT_TRUE(client.Send("POST /write HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 3\r\n\r\n" + body));
  const std::string answer = client.ReadUntil("0\r\n\r\n");
  host.engine->WriteUnlockQMClsObject(array->ClassObjValue());
  host.engine->ReleaseQMObject(array);
  const std::string results =
      "|true true true:0,0 true:1,5 true true:10,2 null false false "
      "SyncException: multi thread access at object func! 'ByteArray' Object!";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", results.size());
  EXPECT_EQ(AfterHead(answer), "3\r\n" + body + "\r\n5\r\nhello\r\n4\r\norld\r\n" + size + "\r\n" + results + "\r\n0\r\n\r\n");
  EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos) << answer;
  StopServer();
}

// Once a send has failed, write answers false and flush, as always, null.
TEST_F(HttpServerScript, AfterAFailedSendWriteAnswersFalseAndFlushNull) {
  {
    RawClient client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET /stall HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The answer has begun; the client then goes away with a reset, so the
    // sends that follow fail at once.
    pollfd ready{client.Descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 1);
    char status[12];
    ASSERT_EQ(recv(client.Descriptor(), status, sizeof status, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(status, 12), "HTTP/1.1 200");
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(client.Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  EXPECT_TRUE(Within([this] { return host.Call("stalled") != ""; }));
  EXPECT_EQ(host.Call("stalled"), "failed false false null null");
  StopServer();
}

// Cookies in and out, a string status, headers; the debugger views show
// credentials and session values by length only.
TEST_F(HttpServerScript, CookiesStatusHeadersAndTheirViews) {
  const std::string answer =
      Curl("-i -H 'Cookie: a=1; b=secret' -H 'Authorization: Basic dXNlcjpwYXNz' -H 'Proxy-Authorization: x' "
           "-H 'X-Plain: shown' " + Url("/cookie?q=1"));
  EXPECT_EQ(answer.find("HTTP/1.1 404"), 0u) << answer;
  EXPECT_NE(answer.find("Set-Cookie:sid=one;path=/x;HttpOnly"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("changed"), std::string::npos) << answer;
  EXPECT_NE(answer.find("x-out:yes"), std::string::npos) << answer;
  EXPECT_NE(answer.find("count=2 b=b:secret:/:-1 first=a five=null none=null noarg=null"), std::string::npos) << answer;
  const std::vector<std::string> views = TakeViews();
  ASSERT_EQ(views.size(), 2u);
  const std::string& request = views[0];
  EXPECT_EQ(request.find("url=cookie\nremoteIP=127.0.0.1\nmethod=GET\nisHttps=false\nproperty=json:{"), 0u) << request;
  for (const char* shown : {"\"x-plain\":\"shown\"", "\"authorization\":\"<18 bytes>\"",
                            "\"proxy-authorization\":\"<1 bytes>\"", "\"cookie\":\"<13 bytes>\"",
                            "parm=json:{\"q\":\"1\"}", "\"name\":\"b\"", "\"value\":\"<6 bytes>\"", "\"value\":\"<1 bytes>\""}) {
    EXPECT_NE(request.find(shown), std::string::npos) << shown << "\n" << request;
  }
  for (const char* hidden : {"secret", "dXNlcjpwYXNz"}) EXPECT_EQ(request.find(hidden), std::string::npos) << request;
  EXPECT_EQ(request.find("data="), std::string::npos) << request;
  const std::string& response = views[1];
  EXPECT_EQ(response.find("status=i404\nisChunked=true\nproperty=json:{"), 0u) << response;
  EXPECT_NE(response.find("\"set-cookie\":\"<5 bytes>\""), std::string::npos) << response;
  EXPECT_NE(response.find("\"x-out\":\"yes\""), std::string::npos) << response;
  EXPECT_NE(response.find("cookie=json:[{"), std::string::npos) << response;
  EXPECT_NE(response.find("\"name\":\"sid\""), std::string::npos) << response;
  EXPECT_NE(response.find("\"value\":\"<3 bytes>\""), std::string::npos) << response;
  EXPECT_NE(response.find("\"path\":\"/x\""), std::string::npos) << response;
  StopServer();
}

// A "DoAction" that returns without "flush", or throws, leaves its answer
// open: its connection ends there, so the request pipelined behind it is not
// answered where its answer would pass for the rest of the first. A request
// nothing was written for gets 500 first.
TEST_F(HttpServerScript, AnActionThatLeavesItsAnswerOpenEndsItsConnection) {
  const struct {
    const char* path;
    const char* status;
    const char* body;  // what follows the head
  } rows[] = {
      {"/noflush", "HTTP/1.1 200 OK\r\n", "7\r\npartial\r\n"},
      {"/throw", "HTTP/1.1 500 ", "<html>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    RawClient client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(std::string("GET ") + row.path + " HTTP/1.1\r\nHost: t\r\n\r\n" +
                            "GET /mirror?a=second HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Everything up to the close.
    const std::string answer = client.ReadUntil("\x01never");
    EXPECT_EQ(answer.find(row.status), 0u) << answer;
    EXPECT_EQ(AfterHead(answer).find(row.body), 0u) << answer;
    EXPECT_EQ(answer.find("second"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
  StopServer();
}

// Many requests on both pool threads at once; the stop then ends every pool
// interpreter, so the engine can be destroyed.
TEST_F(HttpServerScript, ParallelRequestsThenStop) {
  std::vector<std::thread> clients;
  std::vector<std::string> answers(8);
  for (size_t n = 0; n < answers.size(); ++n) {
    clients.emplace_back([this, n, &answers] {
      for (int round = 0; round < 5; ++round) answers[n] += Curl(Url("/mirror?a=" + std::to_string(n)));
    });
  }
  for (std::thread& client : clients) client.join();
  for (size_t n = 0; n < answers.size(); ++n) {
    size_t seen = 0;
    for (size_t at = answers[n].find("\na=" + std::to_string(n) + "\n"); at != std::string::npos;
         at = answers[n].find("\na=" + std::to_string(n) + "\n", at + 1)) {
      ++seen;
    }
    EXPECT_EQ(seen, 5u) << answers[n];
  }
  StopServer();
}

// Stops from several threads at once: one of them stops the server.
TEST_F(HttpServerScript, ConcurrentStopsStopOnce) {
  std::vector<std::thread> stoppers;
  std::vector<std::string> answers(4);
  for (size_t n = 0; n < answers.size(); ++n) {
    stoppers.emplace_back([this, n, &answers] {
      if (host.engine->ThreadBegin() <= 0) return;
      answers[n] = host.Call("stop");
      host.engine->ThreadEnd(0);
    });
  }
  for (std::thread& stopper : stoppers) stopper.join();
  size_t stopped = 0;
  for (const std::string& answer : answers) stopped += answer == "true" ? 1 : 0;
  EXPECT_EQ(stopped, 1u);
  EXPECT_TRUE(Bindable(port));
}

// Stops that come from inside the server's own action: the action's answer
// goes out whole, the server stops, its port goes free and the engine can be
// destroyed; also when the action drops the last reference to the server.
TEST_F(HttpServerScript, StopInsideTheOwnAction) {
  EXPECT_EQ(Curl(Url("/stop")), "stopping:true:false");
  EXPECT_TRUE(Within([this] { return Bindable(port); }));
  EXPECT_EQ(host.Call("stop"), "false");
  EXPECT_TRUE(host.Destroy());
}

// A stop begun inside an action, which then goes on: a later stop from
// elsewhere answers false once that stop has finished, so the action is over
// and every pool thread has left the engine, which the host can destroy at
// once.
TEST_F(HttpServerScript, ALaterStopWaitsForAStopBegunInsideAnAction) {
  EXPECT_EQ(Curl(Url("/stopin")), "stopping:true");
  EXPECT_EQ(host.Call("stop"), "false");
  EXPECT_EQ(host.Call("stopInFinishedNow"), "true");
  EXPECT_TRUE(Bindable(port));
  host.engine->ThreadEnd(0);
  host.attached = false;
  const bool destroyed = DestroyQuillmar(host.engine);
  EXPECT_TRUE(destroyed);
  if (destroyed) host.engine = nullptr;
}

TEST_F(HttpServerScript, StopAndDropInsideTheOwnAction) {
  EXPECT_EQ(Curl(Url("/stop?drop=1")), "stopping:true:false");
  EXPECT_TRUE(Within([this] { return Bindable(port); }));
  EXPECT_TRUE(host.Destroy());
}

TEST_F(HttpServerScript, DroppedInsideTheOwnActionWithoutStop) {
  EXPECT_EQ(Curl(Url("/drop")), "dropped");
  EXPECT_TRUE(PortFreedWhileChurning());
  EXPECT_TRUE(host.Destroy());
}

// A running server the script lets go is stopped by its collection.
TEST_F(HttpServerScript, DroppedRunningServerIsStoppedByCollection) {
  EXPECT_NE(Curl(Url("/echo?a=1")).find("a=1"), std::string::npos);
  EXPECT_EQ(host.Call("drop"), "0");
  EXPECT_TRUE(PortFreedWhileChurning());
  EXPECT_TRUE(host.Destroy());
}

constexpr const char* kFlashScript = R"qm(import QMHttp.code;
function flash(port, rounds) {
    var n = 0;
    var refused = 0;
    while (n < INT(rounds)) {
        var s = new HttpServer();
        if (!s.startServer(port) || !s.stopServer()) {
            refused++;
        }
        s = null;
        n++;
    }
    return refused;
}
function busy(port) {
    var named = new HttpServer("web");
    var plain = new HttpServer(7);
    var out = "" + named.startServer(port) + " " + named.startServer(port) + " " + plain.startServer(port);
    // The stops wait for the accept threads, which have logged by then.
    return out + " " + named.stopServer() + " " + plain.stopServer();
}
function main() { return 0; }
)qm";

size_t EntriesOf(const char* folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Start and stop at once, many times on one port (fewer under the thread
// sanitizer, where each round costs seconds): every stop waits for the
// accept thread, even one that had not begun to listen; no server is left
// holding the port, none is freed under its running accept loop.
TEST(HttpServerLifecycle, StartThenStopAtOnceLeavesNothingRunning) {
  ServerHost host;
  ASSERT_TRUE(host.LoadAndLink(kFlashScript));
  const int port = FreePort();
  const size_t descriptors = EntriesOf("/proc/self/fd");
  const size_t threads = EntriesOf("/proc/self/task");
  EXPECT_EQ(host.Call("flash", {std::to_string(port), std::to_string(StressRounds(200))}), "0");
  EXPECT_TRUE(Bindable(port));
  EXPECT_EQ(EntriesOf("/proc/self/fd"), descriptors);
  EXPECT_EQ(EntriesOf("/proc/self/task"), threads);
}

// A second start is refused also when the first could not bind; the bind
// error goes to the logger the constructor's name chose.
TEST(HttpServerLifecycle, FailedBindLogsThroughTheNamedLogger) {
  ServerHost host({"quillmar.httpserver", "quillmar.httpserver.web"});
  ASSERT_TRUE(host.LoadAndLink(kFlashScript));
  // The blocker takes a port nobody else took between the probe and its bind.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const int candidate = FreePort();
    sockaddr_in address = httppeer::Loopback(candidate);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port = candidate;
  }
  ASSERT_NE(port, 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  EXPECT_EQ(host.Call("busy", {std::to_string(port)}), "true false true true true");
  close(blocker);
  const std::vector<std::string> lines = host.Lines();
  size_t named = 0, plain = 0;
  for (const std::string& line : lines) {
    if (line == "quillmar.httpserver.web: servesocket bind err!!!") ++named;
    if (line == "quillmar.httpserver: servesocket bind err!!!") ++plain;
  }
  EXPECT_EQ(named, 1u);
  EXPECT_EQ(plain, 1u);
}

constexpr const char* kHoldScript = R"qm(import QMHttp.code;
var server = null;
var held = new Event();
var letGo = new Event();
class Hold {
    function DoAction(req, resp) {
        held.endWait(true);
        letGo.wait(GUARD_MS);
        resp.write("held");
        resp.flush();
    }
}
class Stop {
    function DoAction(req, resp) {
        resp.write("stopping:" + server.stopServer());
        resp.flush();
    }
}
function start(port) {
    server = new HttpServer();
    server.setThreadCount(2);
    server.closeFileService();
    return "" + server.addAction("hold", new Hold()) + " " + server.addAction("stop", new Stop()) + " " +
           server.startServer(port);
}
function stopServer() { return server.stopServer(); }
function waitHeld() { held.wait(GUARD_MS); return held.isTimeOut(); }
function release() { return letGo.endWait(true); }
function main() { return 0; }
)qm";

// text with every GUARD_MS replaced by the hang guard in milliseconds.
std::string WithGuard(const char* script) {
  std::string text = script;
  const std::string name = "GUARD_MS";
  const std::string guard = std::to_string(std::chrono::milliseconds(kHangGuard).count());
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) text.replace(at, name.size(), guard);
  return text;
}

// A server stopped inside its own action, while its other pool thread still
// runs a request that holds the pool: the thread that stopped it leaves the
// engine as soon as its request is over, without waiting for the pool, so
// only the held request's thread keeps the engine from being destroyed;
// once that request is over too, the engine goes.
TEST(HttpServerTeardown, AThreadThatStoppedItsServerLeavesWithoutWaitingForThePool) {
  ServerHost host({"quillmar.kernel"});
  ASSERT_TRUE(host.LoadAndLink(WithGuard(kHoldScript)));
  const int port =
      ServeOnFreePort([&](int chosen) { return host.Call("start", {std::to_string(chosen)}) == "true true true"; },
                      [&] { host.Call("stopServer"); });
  ASSERT_NE(port, 0);
  const std::string base = "'http://127.0.0.1:" + std::to_string(port);
  std::string held;
  std::thread holder([&] { held = Curl(base + "/hold'"); });
  EXPECT_EQ(host.Call("waitHeld"), "false");
  EXPECT_EQ(Curl(base + "/stop'"), "stopping:true");
  // Refused destructions name the attached threads: the held one only, once
  // the stopping request is over.
  host.engine->ThreadEnd(0);
  host.attached = false;
  bool destroyed = false;
  std::string refusal;
  auto onlyTheHeldOneAttached = [&] {
    destroyed = DestroyQuillmar(host.engine);
    const std::vector<std::string> lines = host.Lines();
    if (!lines.empty()) refusal = lines.back();
    return destroyed || refusal.find("Quillmar thread is runing. 1") != std::string::npos;
  };
  EXPECT_TRUE(Within(onlyTheHeldOneAttached)) << refusal;
  if (destroyed) {
    host.engine = nullptr;
    holder.join();
    FAIL() << "the engine went while a request was held";
  }
  host.attached = host.engine->ThreadBegin() > 0;
  EXPECT_EQ(host.Call("release"), "true");
  holder.join();
  EXPECT_EQ(held, "held");
  EXPECT_TRUE(host.Destroy());
}

constexpr const char* kDroppedScript = R"qm(import QMHttp.code;
var held = new Event();
var letGo = new Event();
var saved = null;
// Blocks its request, then stores itself in a global.
class Keeper {
    var name = "kept"; var list = [1, 2, 3];
    function DoAction(req, resp) {
        held.endWait(true);
        letGo.wait(GUARD_MS);
        saved = this;
        resp.write("held");
        resp.flush();
    }
}
// The server is let go of when this returns.
function start(port) {
    var s = new HttpServer();
    s.setThreadCount(2);
    s.closeFileService();
    return "" + s.addAction("hold", new Keeper()) + " " + s.startServer(port);
}
function waitHeld() { held.wait(GUARD_MS); return held.isTimeOut(); }
function release() { return letGo.endWait(true); }
function savedView() { return saved.name + " " + saved.list.size(); }
// Cyclic garbage, which only a full collection frees.
function cycles() { var r = 0; while (r < 20000) { var x = [r]; x[0] = x; r++; } return r; }
function main() { return 0; }
)qm";

// The script lets go of a running server while a request blocks in its
// action's "DoAction". Full collections go on completing while it blocks:
// neither the collection that finds the server unreachable nor its release
// waits for the pool. The collection stops the server, whose port is free
// once the request is over, and what the action stored on its way out stays
// whole through later collections.
TEST(HttpServerCollection, ADroppedServerStopsWithoutHoldingTheCollector) {
  ServerHost host({"quillmar.gc"}, 1);  // cyclic garbage starts full passes
  ASSERT_TRUE(host.LoadAndLink(WithGuard(kDroppedScript)));
  const int port = ServeOnFreePort([&](int chosen) { return host.Call("start", {std::to_string(chosen)}) == "true true"; },
                                   [] {});
  ASSERT_NE(port, 0);
  std::string held;
  std::thread holder([&] { held = Curl("'http://127.0.0.1:" + std::to_string(port) + "/hold'"); });
  EXPECT_EQ(host.Call("waitHeld"), "false");
  EXPECT_TRUE(host.FullPassesFromNow(3, "cycles")) << "no full pass completes while DoAction blocks";
  EXPECT_EQ(host.Call("release"), "true");
  holder.join();
  EXPECT_EQ(held, "held");
  EXPECT_TRUE(Within([&] {
    host.Call("cycles");
    return Bindable(port);
  }));
  EXPECT_EQ(host.Call("savedView"), "kept 3");
  EXPECT_TRUE(host.FullPassesFromNow(3, "cycles"));
  EXPECT_EQ(host.Call("savedView"), "kept 3");
  EXPECT_TRUE(host.Destroy());
}

constexpr const char* kLetGoScript = R"qm(import QMHttp.code;
var lock = new Lock();
var keep = new Array();
var saved = new Array();
var running = 0;
// Holds its server when "srv" is set (the two form a cycle); its request
// waits, lets go of the server and stores the action.
class Slow {
    var payload; var list = [1, 2, 3]; var srv = null;
    function DoAction(req, resp) {
        lock.lock(); running++; lock.unlock();
        Sleep(400);
        srv = null;
        lock.lock(); saved.add(this); lock.unlock();
        resp.write("ok " + payload);
        resp.flush();
    }
}
function start(port, i) {
    var s = new HttpServer();
    s.setThreadCount(2);
    s.closeFileService();
    var a = new Slow();
    a.payload = "p" + i;
    if (INT(i) % 2 == 0) { a.srv = s; }
    keep.add(s);
    return s.addAction("a", a) && s.startServer(port);
}
function stopAll() { foreach (k, s : keep) { s.stopServer(); } keep = new Array(); return 0; }
function runningNow() { lock.lock(); var n = running; lock.unlock(); return n; }
function letGo() { keep = null; return 0; }
function savedView() {
    var whole = 0;
    foreach (k, a : saved) { if (a.list.size() == 3 && a.srv == null && strlen(a.payload) == 2) { whole++; } }
    return "" + saved.size() + " " + whole;
}
function cycles() { var r = 0; while (r < 20000) { var x = [r]; x[0] = x; r++; } return r; }
function main() { return 0; }
)qm";

// Six running servers, half of them held by their own actions, are let go
// while two requests each wait in "DoAction", with cyclic garbage driving
// full collections: every request is answered, every action stored on its
// way out stays whole, every server is stopped, and the engine goes.
TEST(HttpServerCollection, ServersLetGoMidRequestAnswerEveryRequest) {
  ServerHost host({"quillmar.gc"}, 1);
  ASSERT_TRUE(host.LoadAndLink(kLetGoScript));
  std::array<int, 6> ports{};
  ASSERT_TRUE(httppeer::ServeOnFreePorts(
      ports,
      [&](const std::array<int, 6>& chosen) {
        for (size_t i = 0; i < chosen.size(); ++i) {
          if (host.Call("start", {std::to_string(chosen[i]), std::to_string(i)}) != "true") return false;
        }
        return true;
      },
      [&] { host.Call("stopAll"); }));
  std::vector<std::string> answers(ports.size() * 2);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = Curl("'http://127.0.0.1:" + std::to_string(ports[i / 2]) + "/a'"); });
  }
  EXPECT_TRUE(Within([&] { return host.Call("runningNow") == "12"; }));
  EXPECT_EQ(host.Call("letGo"), "0");
  EXPECT_TRUE(host.FullPassesFromNow(2, "cycles"));
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "ok p" + std::to_string(i / 2));
  EXPECT_TRUE(Within([&] {
    host.Call("cycles");
    return std::all_of(ports.begin(), ports.end(), [](int port) { return Bindable(port); });
  }));
  EXPECT_TRUE(host.FullPassesFromNow(2, "cycles"));
  EXPECT_EQ(host.Call("savedView"), "12 12");
  EXPECT_TRUE(host.Destroy());
}

}  // namespace QM_FILE_ID
}  // namespace
