// The server on loopback, driven by curl, Debian's Python and raw sockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerActions.h"
#include "ServerFixture.h"

namespace {
namespace QM_FILE_ID {

class DoorDouble final : public IWebSocketDoor {
 public:
  bool OnHttpAccept(HttpServerRequest&) override {
    ++calls;
    return false;
  }
  std::atomic<int> calls{0};
};

std::string Curl(const std::string& arguments) { return Shell("curl -s --max-time " + CurlGuard() + " " + arguments + " 2>&1"); }

std::string Thousand() {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  return content;
}

TEST(ServerTest, StaticFilesRangesAndConditionsWithCurl) {
  ServerFixture fixture;
  fixture.WriteFile("f.html", Thousand());
  std::filesystem::create_directory(fixture.Root("dir.html"));
  ASSERT_TRUE(fixture.Start());
  const struct {
    const char* range;
    const char* status;
    const char* contentRange;
    size_t bytes;
  } rows[] = {
      {"0-99", "206", "bytes 0-99/1000", 100},      {"990-2000", "206", "bytes 990-999/1000", 10},
      {"-500", "206", "bytes 500-999/1000", 500},   {"-5000", "206", "bytes 0-999/1000", 1000},
      {"500-", "206", "bytes 500-999/1000", 500},   {"0-", "206", "bytes 0-999/1000", 1000},
      {"1000-", "416", "bytes */1000", 0},          {"2000-3000", "416", "bytes */1000", 0},
      {"5-5", "416", "", 0},
  };
  const std::string body = fixture.Scratch("body");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    const std::string out = Curl("-o " + body + " -w '%{http_code} %header{content-range}|%{size_download}' -r " +
                                 row.range + " " + fixture.Url("/f.html"));
    EXPECT_EQ(out, std::string(row.status) + " " + row.contentRange + "|" + std::to_string(row.bytes));
  }
  const std::string etag = Curl("-o /dev/null -w '%header{etag}' " + fixture.Url("/f.html"));
  ASSERT_EQ(etag.size(), 34u);
  const struct {
    std::string headers;
    const char* expected;
  } conditions[] = {
      {"-H 'If-None-Match: " + etag + "'", "304 0"},
      {"-H 'If-None-Match: \"other\"'", "200 1000"},
      {"-H 'If-Match: \"other\"'", "412 0"},
      {"-H 'If-Match: \"other\"' -r 0-9", "416 0"},
      {"-H 'If-Range: \"other\"' -r 0-9", "200 1000"},
      {"-H 'If-Range: " + etag + "' -r 0-9", "206 10"},
      // Malformed ranges are no ranges.
      {"-H 'Range: bytes=--5'", "416 0"},
      {"-H 'Range: bytes=0--5'", "416 0"},
  };
  for (const auto& row : conditions) {
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code} %{size_download}' " + row.headers + " " + fixture.Url("/f.html")),
              row.expected)
        << row.headers;
  }
  // A directory named like a page is not a file.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + fixture.Url("/dir.html")), "404");
}

TEST(ServerTest, UrlsMapToFilesActionsAndNotFound) {
  ServerFixture fixture;
  fixture.WriteFile("index.html", "home");
  fixture.WriteFile("ndex.html", "cut");
  fixture.WriteFile("a.js", "js");
  fixture.WriteFile("x.html", "top");
  fixture.WriteFile("%2e%2e.txt", "literal");
  fixture.WriteFile(".js", "dot");
  ASSERT_TRUE(fixture.Server().AddAction("echo", new EchoAction()));
  ASSERT_TRUE(fixture.Start());
  const struct {
    const char* path;
    const char* expected;  // status, content type and body
  } rows[] = {
      {"/", "200 text/html home"},
      {"/index.html", "200 text/html home"},
      {"/a.js", "200 application/x-javascript js"},
      {"/a/../x.html", "404 text/html"},
      {"/.js", "404 text/html"},
  };
  const std::string body = fixture.Scratch("body");
  for (const auto& row : rows) {
    const std::string out = Curl("--path-as-is -o " + body + " -w '%{http_code} %{content_type}' '" +
                                 fixture.Url(row.path) + "'; head -c 8 " + body + " | grep -v '<' | sed 's/^/ /' | tr -d '\\n'");
    EXPECT_EQ(out, row.expected) << row.path;
  }
  // "GET index.html" is no path: it is refused, not served as "ndex.html".
  {
    RawClient client(fixture.Port());
    client.Send("GET index.html HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(client.ReadToEnd(out));
    EXPECT_EQ(out.find("HTTP/1.1 400 "), 0u) << out;
    EXPECT_EQ(out.find("cut"), std::string::npos) << out;
  }
  {
    RawClient client(fixture.Port());
    client.Send("GET /%2e%2e.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(client.ReadToEnd(out));
    EXPECT_EQ(out.find("200 OK"), 9u) << out;
  }
  // HEAD gets the head a GET would; DELETE is answered 501 (both used to be
  // dropped with a reset).
  for (const char* method : {"HEAD", "DELETE"}) {
    RawClient client(fixture.Port());
    client.Send(std::string(method) + " /index.html HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(client.ReadToEnd(out));
    EXPECT_EQ(out.find(std::string(method) == "HEAD" ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 501 "), 0u) << out;
    EXPECT_EQ(out.find("home"), std::string::npos) << out;
  }
  EXPECT_EQ(Curl("'" + fixture.Url("/echo?a=1&b=2") + "'"), "method=GET\nurl=echo\nparm:a=1\nparm:b=2\nbody=0\n");
  // A NUL in the URL never serves a file with the extension check passed.
  {
    RawClient client(fixture.Port());
    client.Send(std::string("GET /index\0.html HTTP/1.1\r\n\r\n", 30));
    std::string out;
    EXPECT_TRUE(client.ReadToEnd(out));
    EXPECT_EQ(out.find("HTTP/1.1 400 "), 0u) << out;
    EXPECT_EQ(out.find("home"), std::string::npos) << out;
  }
}

TEST(ServerTest, NotFoundTargetsAndHosts) {
  ServerFixture fixture;
  fixture.WriteFile("missing.html", "custom page");
  std::filesystem::create_directories(fixture.Scratch("h1/webroot"));
  std::ofstream(fixture.Scratch("h1/webroot/main.html")) << "host one";
  HttpServer& server = fixture.Server();
  server.Set404Action("/missing.html", nullptr);
  server.SetRoot(fixture.Scratch("h1").c_str(), "h1");
  server.SetNormalAction("/main.html", "h1");
  server.Set404Action("err.htm", "h2");
  ASSERT_TRUE(server.AddAction("err.htm", new EchoAction()));
  ASSERT_TRUE(fixture.Start());
  EXPECT_EQ(Curl("-w ' %{http_code}' " + fixture.Url("/nothing")), "custom page 404");
  EXPECT_EQ(Curl("-H 'Host: h1' -w ' %{http_code}' " + fixture.Url("/")), "host one 200");
  EXPECT_EQ(Curl("-H 'Host: h2' -w ' %{http_code}' " + fixture.Url("/nothing")),
            "method=GET\nurl=nothing\nbody=0\n 404");
  const size_t hosts = server.DomainCount();
  for (int i = 0; i < 1000; i += 50) {
    std::string command;
    for (int j = i; j < i + 50; ++j) command += " -H 'Host: r" + std::to_string(j) + "' " + fixture.Url("/x");
    Shell("curl -s -o /dev/null --max-time " + CurlGuard() + command + " >/dev/null 2>&1");
  }
  EXPECT_EQ(server.DomainCount(), hosts);
}

TEST(ServerTest, PythonPeersKeepAliveFormsAndCookies) {
  ServerFixture fixture;
  fixture.WriteFile("f.html", Thousand());
  ASSERT_TRUE(fixture.Server().AddAction("echo", new EchoAction()));
  ASSERT_TRUE(fixture.Server().AddAction("cookie", new CookieAction()));
  ASSERT_TRUE(fixture.Start());
  const std::string script = fixture.Scratch("peer.py");
  std::ofstream(script) << R"(import http.client, sys, requests
port = int(sys.argv[1])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for path in ("/f.html", "/echo?x=1"):
    c.request("GET", path)
    r = c.getresponse()
    print(r.status, len(r.read()))
blob = bytes(range(256)) * 40
r = requests.post("http://127.0.0.1:%d/echo" % port, data={"name": "v"}, files={"up": ("b.bin", blob)}, timeout=10)
print(r.status_code)
print(r.text)
)";
  const std::string out = Shell("/usr/bin/python3 " + script + " " + std::to_string(fixture.Port()) + " 2>&1");
  EXPECT_EQ(out.substr(0, out.find("method=")),
            "200 1000\n200 " + std::to_string(std::string("method=GET\nurl=echo\nparm:x=1\nbody=0\n").size()) +
                "\n200\n")
      << out;
  EXPECT_NE(out.find("field:name=v\n"), std::string::npos) << out;
  EXPECT_NE(out.find("file:up=10240,1305600\n"), std::string::npos) << out;

  const std::string jar = fixture.Scratch("jar");
  EXPECT_EQ(Curl("-b 'a=1; b=2' " + fixture.Url("/echo")), "method=GET\nurl=echo\ncookie:a=1\ncookie:b=2\nbody=0\n");
  const std::string head = Curl("-i -c " + jar + " " + fixture.Url("/cookie"));
  EXPECT_EQ(head.find("x-a"), std::string::npos) << head;
  EXPECT_EQ(head.find("x=1"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\n\r\nok"), std::string::npos) << head;
  EXPECT_NE(Shell("cat " + jar).find("sid\t42"), std::string::npos);
}

TEST(ServerTest, BodyLimitsAndOversizeHeads) {
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().AddAction("echo", new EchoAction()));
  ASSERT_TRUE(fixture.Start());
  {
    RawClient client(fixture.Port());
    client.Send("POST /echo HTTP/1.1\r\nContent-Length: 512001\r\n\r\n");
    std::string out;
    EXPECT_TRUE(client.ReadToEnd(out));
    EXPECT_EQ(out.find("HTTP/1.1 413 Request Entity Too Large\r\n"), 0u) << out;
    EXPECT_NE(out.find("413 Entity too large"), std::string::npos);
  }
  {
    std::string head = "GET /echo HTTP/1.1\r\n";
    for (int i = 0; head.size() < 70 * 1024; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
    RawClient client(fixture.Port());
    client.Send(head + "\r\n");
    std::string out;
    EXPECT_TRUE(client.ReadToEnd(out));
    EXPECT_EQ(out.find("HTTP/1.1 400 "), 0u) << out;
    EXPECT_EQ(out.find("method="), std::string::npos) << out;
  }
  // A limit above what a body can hold is kept within range, so requests
  // are still served.
  fixture.Server().SetMaxReqDataLen(3000000000u);
  EXPECT_EQ(fixture.Server().GetMaxReqDataLen(), HttpServer::kMaxBodyLimit);
  EXPECT_EQ(Curl("-w ' %{http_code}' " + fixture.Url("/echo")), "method=GET\nurl=echo\nbody=0\n 200");
  const std::string post = Shell("head -c 1000 /dev/zero | curl -s --max-time " + CurlGuard() + " -w ' %{http_code}' --data-binary @- " +
                                 fixture.Url("/echo"));
  EXPECT_EQ(post, "method=POST\nurl=echo\nbody=1000\n 200");
}

TEST(ServerTest, WebSocketDoorAnswers101BeforeTheModule) {
  ServerFixture fixture;
  DoorDouble door;
  ASSERT_TRUE(fixture.Server().SetWebSocketModule("ws", &door));
  ASSERT_TRUE(fixture.Start());
  {
    // Not an upgrade: nothing answers it, and the server says so.
    RawClient client(fixture.Port());
    client.Send("GET /ws HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(client.ReadToEnd(out));
    EXPECT_EQ(out.find("HTTP/1.1 500 "), 0u) << out;
  }
  RawClient client(fixture.Port());
  client.Send(
      "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string out;
  EXPECT_TRUE(client.ReadToEnd(out));
  EXPECT_EQ(out.find("HTTP/1.1 101 Switching Protocols\r\n"), 0u) << out;
  EXPECT_NE(out.find("sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Length:0\r\n"), std::string::npos) << out;
  EXPECT_EQ(door.calls.load(), 1);
}

TEST(ServerTest, IdleKeepAliveFollowsTheOutTime) {
  for (int outTime : {1, 0}) {
    SCOPED_TRACE(outTime);
    ServerFixture fixture;
    fixture.WriteFile("a.txt", "A");
    fixture.Server().SetOutTime(outTime);
    ASSERT_TRUE(fixture.Start());
    RawClient client(fixture.Port());
    client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.ReadAnswer("\r\n\r\nA"));
    std::this_thread::sleep_for(std::chrono::milliseconds(outTime == 1 ? 2500 : 3000));
    client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    const bool got = client.ReadAnswer("\r\n\r\nA");
    EXPECT_EQ(got, outTime == 0);
  }
}

TEST(ServerTest, StopReturnsWhileAClientKeepsSending) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  ASSERT_TRUE(fixture.Start());
  std::atomic<bool> run{true};
  std::thread client([&] {
    RawClient raw(fixture.Port());
    char buffer[4096];
    while (run) {
      raw.Send("GET /a.txt HTTP/1.1\r\n\r\n");
      if (recv(raw.fd, buffer, sizeof buffer, 0) <= 0) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fixture.Stop();  // returns: the keep-alive loop sees the stop
  run = false;
  client.join();
  EXPECT_FALSE(fixture.Server().IsListening());
}

// Far more kept-alive idle connections than pool threads: a connection that
// comes after them is answered, and each of them again on its next request.
TEST(ServerTest, IdleKeptAliveConnectionsDoNotShutOutOthers) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(2);
  fixture.Server().SetOutTime(0);  // idle connections stay for good
  ASSERT_TRUE(fixture.Start());
  const std::string ask = "GET /a.txt HTTP/1.1\r\n\r\n";
  // Hang guard only: a connection shut out would wait for ever.
  const auto guard = [](RawClient& client) {
    timeval wait{300, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  };
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(fixture.Port()));
    guard(*idle.back());
    idle.back()->Send(ask);
  }
  for (size_t i = 0; i < idle.size(); ++i) ASSERT_TRUE(idle[i]->ReadAnswer("\r\n\r\nA")) << i;
  RawClient late(fixture.Port());
  guard(late);
  late.Send(ask);
  EXPECT_TRUE(late.ReadAnswer("\r\n\r\nA"));
  for (auto& client : idle) client->Send(ask);
  for (size_t i = 0; i < idle.size(); ++i) ASSERT_TRUE(idle[i]->ReadAnswer("\r\n\r\nA")) << i;
}

// Every pool thread is held by clients that never finish their bodies, for
// the out-time each (an unfinished head holds none): a connection whose
// request came meanwhile waits longer than the out-time for a thread, and is
// answered, not closed as idle.
TEST(ServerTest, ARequestWaitingForABusyPoolIsAnsweredNotClosedAsIdle) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(1);
  fixture.Server().SetOutTime(1);
  ASSERT_TRUE(fixture.Start());
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawClient>(fixture.Port()));
    slow.back()->Send("POST /a.txt HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  }
  RawClient waiting(fixture.Port());
  timeval guard{300, 0};  // hang guard only
  setsockopt(waiting.fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  waiting.Send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(waiting.ReadAnswer("\r\n\r\nA"));
}

// The same with the only pool thread held by a slow action: a request that
// arrived meanwhile waits past the out-time for the thread and is answered
// once the action ends, not closed by the idle sweep.
TEST(ServerTest, ARequestWaitingBehindASlowActionIsAnsweredNotClosedAsIdle) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(1);
  fixture.Server().SetOutTime(1);
  GateAction* gate = new GateAction();  // owned by the server
  ASSERT_TRUE(fixture.Server().AddAction("gate", gate));
  ASSERT_TRUE(fixture.Start());
  RawClient slow(fixture.Port());
  slow.Send("GET /gate HTTP/1.1\r\n\r\n");
  gate->AwaitEntered();
  RawClient waiting(fixture.Port());
  waiting.Send("GET /a.txt HTTP/1.1\r\n\r\n");
  // Three out-times pass while the request waits; many sweeps see it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  gate->Open();
  EXPECT_TRUE(slow.ReadAnswer("gate\r\n0\r\n\r\n"));
  EXPECT_TRUE(waiting.ReadAnswer("\r\n\r\nA"));
}

// Reads into out until tail has come count times in it (true) or the peer
// closes.
bool ReadAnswers(RawClient& client, std::string& out, const std::string& tail, int count) {
  char buffer[4096];
  for (;;) {
    int found = 0;
    for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + tail.size())) ++found;
    if (found >= count) return true;
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    out.append(buffer, static_cast<size_t>(got));
  }
}

// A served connection waits for the next byte to arrive; bytes that arrived
// before (a request sent behind another, in one write) must not wait for one
// that never comes. The out-time is off, so nothing else would end the wait.
TEST(ServerTest, RequestsAlreadyInTheSocketAreAnswered) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(2);
  fixture.Server().SetOutTime(0);
  ASSERT_TRUE(fixture.Server().AddAction("echo", new EchoAction()));
  ASSERT_TRUE(fixture.Start());
  const std::string get = "GET /a.txt HTTP/1.1\r\n\r\n";
  // More head than the server takes in at one look.
  std::string longHead = "GET /a.txt HTTP/1.1\r\n";
  for (int i = 0; i < 8; ++i) longHead += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  longHead += "\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::string bytes;
    int files;  // answers ending in the file
  };
  const Case cases[] = {
      {"three requests in one write", get + get + get, 3},
      {"a long head, then a request", longHead + get, 2},
      {"a body, then a request", post + get, 1},
  };
  for (const Case& test : cases) {
    RawClient client(fixture.Port());
    client.Send(test.bytes);
    std::string out;
    EXPECT_TRUE(ReadAnswers(client, out, "\r\n\r\nA", test.files)) << test.name << "\n" << out;
  }
}

// A request that arrives while its connection is still being served (the
// other pool thread takes its event then) is answered once the first is.
TEST(ServerTest, ARequestArrivingWhileItsConnectionIsServedIsAnswered) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(2);
  fixture.Server().SetOutTime(0);
  GateAction* gate = new GateAction();  // owned by the server
  ASSERT_TRUE(fixture.Server().AddAction("gate", gate));
  ASSERT_TRUE(fixture.Start());
  RawClient client(fixture.Port());
  client.Send("GET /gate HTTP/1.1\r\n\r\n");
  gate->AwaitEntered();
  client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
  // Time for the idle thread to take the second request's event while the
  // first holds the connection; the answers must come in any order of events.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate->Open();
  std::string out;
  ASSERT_TRUE(ReadAnswers(client, out, "\r\n\r\nA", 1)) << out;
  EXPECT_LT(out.find("gate\r\n0\r\n\r\n"), out.find("\r\n\r\nA")) << out;
}

// A client that sends its request and ends its stream at once, while the
// only pool thread is busy, gets its answer and then the end of the
// connection (the out-time is off: only the hang-up closes it).
TEST(ServerTest, ARequestFollowedByTheEndOfItsStreamIsAnsweredThenClosed) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(1);
  fixture.Server().SetOutTime(0);
  GateAction* gate = new GateAction();  // owned by the server
  ASSERT_TRUE(fixture.Server().AddAction("gate", gate));
  ASSERT_TRUE(fixture.Start());
  RawClient busy(fixture.Port());
  busy.Send("GET /gate HTTP/1.1\r\n\r\n");
  gate->AwaitEntered();
  RawClient leaving(fixture.Port());
  leaving.Send("GET /a.txt HTTP/1.1\r\n\r\n");
  shutdown(leaving.fd, SHUT_WR);
  gate->Open();
  EXPECT_TRUE(busy.ReadAnswer("gate\r\n0\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(leaving.ReadToEnd(answer));
  EXPECT_NE(answer.find("\r\n\r\nA"), std::string::npos) << answer;
}

TEST(ServerTest, StopAfterAFailedStartReturnsAtOnce) {
  ServerFixture first;
  ASSERT_TRUE(first.Start());
  HttpServer second("qmtest", &first.Log());
  second.StartServer(first.Port(), "127.0.0.1");  // the port is taken
  EXPECT_GE(first.Log().Count("servesocket bind err!!!"), 1);
  EXPECT_TRUE(second.IsStarted());
  second.StopServer();
  EXPECT_FALSE(second.IsStarted());
}

}  // namespace QM_FILE_ID
}  // namespace
