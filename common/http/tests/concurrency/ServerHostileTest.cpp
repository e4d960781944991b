// The server against peers that frame requests ambiguously, send bodies in
// ways it used to drop, drip bytes or are refused: raw sockets and
// Debian's Python as peers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerActions.h"
#include "ServerFixture.h"

namespace {
namespace QM_FILE_ID {

// Everything up to the peer's close; reset is set when the connection ended
// with a reset instead (which may have destroyed an answer in flight).
std::string ReadAll(RawClient& client, bool& reset) {
  std::string out;
  reset = false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      out.append(buffer, static_cast<size_t>(got));
      continue;
    }
    reset = got < 0 && errno == ECONNRESET;
    return out;
  }
}

// Sends bytes on a new connection and reads the answer up to the close;
// with a pause point, the bytes before it go first and the rest after a
// pause, so that the server likely takes the first piece on its own.
std::string Exchange(int port, const std::string& bytes, bool& reset, size_t pauseAt = std::string::npos) {
  RawClient client(port);
  client.Send(bytes.substr(0, pauseAt));
  if (pauseAt < bytes.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Send(bytes.substr(pauseAt));
  }
  return ReadAll(client, reset);
}

// The echo action, then the start; what the test set before goes with it.
bool StartEcho(ServerFixture& fixture) {
  return fixture.Server().AddAction("echo", new EchoAction()) && fixture.Start();
}

struct RefusedCase {
  const char* name;
  std::string bytes;
  const char* status;
};

// Each request of rows is answered with its status and a graceful close, sent
// at once and in two pieces with a pause between, so that the first is
// likely kept as a partial head: refused at once either way.
void ExpectRefusedAndClosed(int port, const std::vector<RefusedCase>& rows) {
  for (const RefusedCase& row : rows) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (split ? " in two pieces" : ""));
      bool reset = false;
      const std::string out = Exchange(port, row.bytes, reset, split ? row.bytes.size() / 2 : std::string::npos);
      EXPECT_FALSE(reset);
      EXPECT_EQ(out.find("HTTP/1.1 " + std::string(row.status) + " "), 0u) << out;
      EXPECT_NE(out.find("connection:Close\r\n"), std::string::npos) << out;
      // No part of it reached the action, nor did a request hidden in it.
      EXPECT_EQ(out.find("method="), std::string::npos) << out;
    }
  }
}

TEST(ServerHostileTest, AmbiguousFramingIsRefusedWith400AndClosed) {
  ServerFixture fixture;
  ASSERT_TRUE(StartEcho(fixture));
  const std::string post = "POST /echo HTTP/1.1\r\nHost: a\r\n";
  ExpectRefusedAndClosed(fixture.Port(), {
      {"both lengths", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /echo HTTP/1.1\r\n\r\n",
       "400"},
      {"coding then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400"},
      {"blank before colon", post + "Content-Length : 5\r\n\r\nhello", "400"},
      {"malformed length", post + "Content-Length: 5, 5\r\n\r\nhello", "400"},
      {"empty length", post + "Content-Length:\r\n\r\n", "400"},
      {"differing lengths", post + "Content-Length: 5\r\nContent-Length: 3\r\n\r\nhello", "400"},
      {"bare CR in a value", post + "Content-Length: 1\r0\r\n\r\n0123456789", "400"},
      {"bare CR ends nothing", "GET /echo HTTP/1.1\rX: y\r\n\r\n", "400"},
      {"over-long line", post + "X: " + std::string(9000, 'a') + "Content-Length: 30\r\n\r\n", "400"},
      {"one-byte line", post + "X\r\nContent-Length: 5\r\n\r\nhello", "400"},
      {"two-byte line", post + "XY\r\n\r\n", "400"},
      {"folded line", post + "X: a\r\n Transfer-Encoding: chunked\r\n\r\n", "400"},
      {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n", "400"},
      {"chunk without CRLF", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", "400"},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", "501"},
  });
  // A 3000-byte URL is one line, read whole.
  bool reset = false;
  const std::string out = Exchange(
      fixture.Port(), "GET /echo?a=" + std::string(3000, 'b') + " HTTP/1.1\r\nConnection: close\r\n\r\n", reset);
  EXPECT_NE(out.find("parm:a=" + std::string(3000, 'b') + "\n"), std::string::npos) << out.substr(0, 200);
}

// Every head the parser refuses gets the same 400 and a graceful close,
// never a reset without a byte; so does a target that is no path.
TEST(ServerHostileTest, RefusedHeadsAndTargetsAreAnswered400AndClosed) {
  ServerFixture fixture;
  ASSERT_TRUE(StartEcho(fixture));
  std::string big = "GET /echo HTTP/1.1\r\n";
  for (int i = 0; big.size() < 70 * 1024; ++i) big += "X-H" + std::to_string(i) + ": v\r\n";
  ExpectRefusedAndClosed(fixture.Port(), {
      {"NUL in a header", std::string("GET /echo HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", "400"},
      {"head over 64 KB", big + "\r\n", "400"},
      {"11-byte method", "GETGETGETGE /echo HTTP/1.1\r\n\r\n", "400"},
      {"9-byte version", "GET /echo HTTP/1.10\r\n\r\n", "400"},
      {"no target", "GET\r\n\r\n", "400"},
      {"two empty lines first", "\r\n\r\nGET /echo HTTP/1.1\r\n\r\n", "400"},
      {"target without a slash", "GET echo HTTP/1.1\r\n\r\n", "400"},
      {"query as target", "GET ?a=1 HTTP/1.1\r\n\r\n", "400"},
      {"absolute target without host", "GET http:///echo HTTP/1.1\r\n\r\n", "400"},
      {"userinfo in an absolute target", "GET http://u:p@x/echo HTTP/1.1\r\n\r\n", "400"},
      {"fragment in an absolute target's host", "GET http://x#frag/echo HTTP/1.1\r\n\r\n", "400"},
      {"other scheme", "GET ftp://h/echo HTTP/1.1\r\n\r\n", "400"},
      {"asterisk for GET", "GET * HTTP/1.1\r\n\r\n", "400"},
  });
}

// What the server takes: one empty line before the request line (as some
// clients send after a body), the absolute form, whose path is served and
// whose host stands for the Host header, and OPTIONS * as before.
TEST(ServerHostileTest, AbsoluteTargetsAndALeadingEmptyLineAreServed) {
  ServerFixture fixture;
  std::filesystem::create_directories(fixture.Scratch("h1/webroot"));
  std::ofstream(fixture.Scratch("h1/webroot/main.html")) << "host one";
  fixture.Server().SetRoot(fixture.Scratch("h1").c_str(), "h1");
  fixture.Server().SetNormalAction("main.html", "h1");
  ASSERT_TRUE(StartEcho(fixture));
  const std::string close = "Connection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    const char* expected;
  } rows[] = {
      {"empty line first", "\r\nGET /echo?a=1 HTTP/1.1\r\n" + close, "url=echo\nparm:a=1\n"},
      {"bare line feed first", "\nGET /echo?a=1 HTTP/1.1\r\n" + close, "url=echo\nparm:a=1\n"},
      {"a body, an empty line, a request",
       "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi\r\nGET /echo?second=1 HTTP/1.1\r\n" + close,
       "url=echo\nparm:second=1\n"},
      {"absolute form", "GET http://127.0.0.1/echo?a=1 HTTP/1.1\r\n" + close, "url=echo\nparm:a=1\n"},
      {"absolute form names the host", "GET HTTP://h1/main.html HTTP/1.1\r\nHost: other\r\n" + close,
       "\r\n\r\nhost one"},
      {"absolute form without a path", "GET http://h1 HTTP/1.1\r\n" + close, "\r\n\r\nhost one"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + close, "HTTP/1.1 501 "},
  };
  for (const auto& row : rows) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (split ? " in two pieces" : ""));
      bool reset = false;
      const std::string out = Exchange(fixture.Port(), row.bytes, reset, split ? 1 : std::string::npos);
      EXPECT_FALSE(reset);
      EXPECT_NE(out.find(row.expected), std::string::npos) << out;
    }
  }
  // curl sends the absolute form as a client of a proxy does.
  EXPECT_EQ(Shell("curl -s --max-time " + CurlGuard() + " --request-target http://h1/main.html " + fixture.Url("/x")),
            "host one");
}

// A chunked body is served whatever the version, but after one sent with
// HTTP/1.0 the connection closes: a request written on it later (here once
// the answer has been read) is never answered.
TEST(ServerHostileTest, ChunkedRequestsOfHttp10EndTheirConnection) {
  ServerFixture fixture;
  ASSERT_TRUE(StartEcho(fixture));
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    bool kept;
  } rows[] = {
      {"HTTP/1.0", "POST /echo HTTP/1.0\r\n" + chunked, false},
      {"HTTP/1.0 asking for keep-alive", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked, false},
      {"HTTP/1.1", "POST /echo HTTP/1.1\r\n" + chunked, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client(fixture.Port());
    client.Send(row.request);
    ASSERT_TRUE(client.ReadAnswer("\n\r\n0\r\n\r\n"));
    client.Send("GET /echo?second=1 HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool reset = false;
    const std::string rest = ReadAll(client, reset);
    EXPECT_EQ(rest.find("parm:second=1\n") != std::string::npos, row.kept) << rest;
    if (!row.kept) {
      EXPECT_EQ(rest, "");
    }
  }
}

// Returns without writing anything.
class SilentAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest&, IHttpServerResponse&) override {}
};

// Ends its answer, then writes and ends it again.
class OverrunAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  void DoAction(IHttpServerRequest&, IHttpServerResponse& response) override {
    response.Write("a", 1);
    response.Flush();
    response.Write("late", 4);
    response.Flush();
  }
};

// Declines every connection.
class ClosedDoor final : public IWebSocketDoor {
 public:
  bool OnHttpAccept(HttpServerRequest&) override { return false; }
};

// An answer left open ends its connection: the request pipelined behind it
// is not answered there, where its answer would be read as the rest of the
// first. A request nothing was written for gets 500 first; bytes written
// after an answer has ended do not go out.
TEST(ServerHostileTest, AnAnswerLeftOpenEndsItsConnection) {
  ServerFixture fixture;
  ClosedDoor door;
  HttpServer& server = fixture.Server();
  ASSERT_TRUE(server.AddAction("noflush", new UnflushedAction()));
  ASSERT_TRUE(server.AddAction("silent", new SilentAction()));
  ASSERT_TRUE(server.AddAction("overrun", new OverrunAction()));
  ASSERT_TRUE(server.SetWebSocketModule("ws", &door));
  server.Set404Action("silent", nullptr);
  ASSERT_TRUE(StartEcho(fixture));
  const std::string second = "GET /echo?second=1 HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string page = RefusalPage(500, "qmtest");
  const struct {
    const char* name;
    const char* request;
    const char* status;
    // What follows the first head: all of it, or where the second request
    // is served, how it begins.
    std::string body;
    bool secondServed;
  } rows[] = {
      {"written, not ended", "GET /noflush HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "9\r\nunflushed\r\n", false},
      {"nothing written", "GET /silent HTTP/1.1\r\n\r\n", "HTTP/1.1 500 ", page, false},
      {"nothing written for HEAD", "HEAD /silent HTTP/1.1\r\n\r\n", "HTTP/1.1 500 ", "", false},
      {"nothing written by the 404 target", "GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 500 ", page, false},
      {"the door, no upgrade", "GET /ws HTTP/1.1\r\n\r\n", "HTTP/1.1 500 ", page, false},
      {"HEAD, its head written", "HEAD /noflush HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"written after its end", "GET /overrun HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool reset = false;
    const std::string out = Exchange(fixture.Port(), row.request + second, reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(out.find(row.status), 0u) << out;
    const size_t head = out.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << out;
    const std::string rest = out.substr(head + 4);
    EXPECT_EQ(out.find("late"), std::string::npos) << out;
    if (row.secondServed) {
      EXPECT_EQ(rest.find(row.body), 0u) << out;
      EXPECT_NE(out.find("parm:second=1\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(rest, row.body) << out;
      if (std::string(row.status) == "HTTP/1.1 500 ") {
        EXPECT_NE(out.find("connection:Close\r\n"), std::string::npos) << out;
      }
    }
  }
}

TEST(ServerHostileTest, ChunkedBodiesReachTheActionWithinTheLimit) {
  ServerFixture fixture;
  fixture.Server().SetMaxReqDataLen(20000);
  ASSERT_TRUE(StartEcho(fixture));
  {
    bool reset = false;
    const std::string out = Exchange(
        fixture.Port(),
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nT: x\r\n\r\n"
        "GET /echo?next=1 HTTP/1.1\r\nConnection: close\r\n\r\n",
        reset);
    EXPECT_NE(out.find("method=POST\nurl=echo\nbody=11\n"), std::string::npos) << out;
    EXPECT_NE(out.find("parm:next=1\n"), std::string::npos) << out;
  }
  // A real client's chunked upload: the decoded body, and past the limit a
  // 413 that arrives whole although the body was not read to its end.
  const std::string script = fixture.Scratch("chunked.py");
  std::ofstream(script) << R"(import requests, sys
url = "http://127.0.0.1:%s/echo" % sys.argv[1]
def parts(count):
    for i in range(count):
        yield bytes([97 + i % 26]) * 1000
r = requests.post(url, data=parts(7), timeout=30)
print(r.status_code, r.text.replace("\n", " "))
r = requests.post(url, data=parts(500), timeout=30)
print(r.status_code, r.headers.get("connection"))
)";
  const std::string out = Shell("/usr/bin/python3 " + script + " " + std::to_string(fixture.Port()) + " 2>&1");
  EXPECT_EQ(out, "200 method=POST url=echo body=7000 \n413 Close\n");
}

TEST(ServerHostileTest, RefusedAndHeadRequestsAreAnsweredNotReset) {
  ServerFixture fixture;
  fixture.WriteFile("index.html", "home");
  ASSERT_TRUE(StartEcho(fixture));
  {
    // The 413 goes out while most of the body is still unread.
    bool reset = false;
    const std::string out = Exchange(
        fixture.Port(), "POST /echo HTTP/1.1\r\nContent-Length: 900000\r\n\r\n" + std::string(200000, 'x'), reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(out.find("HTTP/1.1 413 Request Entity Too Large\r\n"), 0u) << out;
    EXPECT_NE(out.find("connection:Close\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("413 Entity too large"), std::string::npos) << out;
  }
  {
    // HEAD as GET without the body, on a kept connection.
    bool reset = false;
    const std::string out = Exchange(
        fixture.Port(),
        "HEAD /index.html HTTP/1.1\r\n\r\nHEAD /echo HTTP/1.1\r\n\r\n"
        "GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n",
        reset);
    EXPECT_FALSE(reset);
    const size_t second = out.find("HTTP/1.1", 1);
    const size_t third = out.find("HTTP/1.1", second + 1);
    ASSERT_NE(third, std::string::npos) << out;
    const std::string file = out.substr(0, second);
    EXPECT_EQ(file.find("HTTP/1.1 200 OK\r\n"), 0u) << out;
    EXPECT_NE(file.find("Content-Length:4\r\n"), std::string::npos) << out;
    EXPECT_EQ(file.substr(file.size() - 4), "\r\n\r\n") << out;
    const std::string action = out.substr(second, third - second);
    EXPECT_NE(action.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    EXPECT_EQ(action.substr(action.size() - 4), "\r\n\r\n") << out;
    EXPECT_EQ(out.substr(out.size() - 8), "\r\n\r\nhome") << out;
  }
  for (const char* method : {"OPTIONS", "DELETE", "TRACE"}) {
    SCOPED_TRACE(method);
    bool reset = false;
    const std::string out =
        Exchange(fixture.Port(), std::string(method) + " /index.html HTTP/1.1\r\nConnection: close\r\n\r\n", reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(out.find("HTTP/1.1 501 Not Implemented\r\n"), 0u) << out;
  }
  // curl sees the HEAD answer as it would a GET's head.
  EXPECT_EQ(Shell("curl -s --max-time " + CurlGuard() + " -I -o /dev/null -w '%{http_code} %header{content-length}' " +
                  fixture.Url("/index.html")),
            "200 4");
}

// A request dripped one byte at a time, never a silence as long as the
// out-time, is cut at the out-time counted from its start: in its body, and
// in its head, which waits parked between its bytes.
TEST(ServerHostileTest, ADrippedRequestIsCutAtTheOutTime) {
  const struct {
    const char* part;
    const char* prelude;
  } cases[] = {
      {"body", "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"},
      {"head", "GET /echo HTTP/1.1\r\nX-Pad: "},
  };
  for (const auto& drip : cases) {
    SCOPED_TRACE(drip.part);
    ServerFixture fixture;
    fixture.Server().SetOutTime(1);
    ASSERT_TRUE(StartEcho(fixture));
    RawClient client(fixture.Port());
    client.Send(drip.prelude);
    // Until the server gives up on the request; the guard only ends a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool ended = false;
    int sent = 0;
    while (!ended && std::chrono::steady_clock::now() < guard) {
      if (send(client.fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      pollfd ready{client.fd, POLLIN, 0};
      if (poll(&ready, 1, 20) > 0) {
        char byte = 0;
        ended = recv(client.fd, &byte, 1, MSG_PEEK) <= 0;
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now(), guard) << "the server never gave up; bytes sent: " << sent;
  }
}

// A body that stops coming waits parked, holding no thread, and is still
// cut at the out-time from its request's start: the connection is closed
// unanswered, and the action never sees a part of the body.
TEST(ServerHostileTest, ABodyThatStopsComingIsClosedAtTheOutTime) {
  ServerFixture fixture;
  fixture.Server().SetOutTime(1);
  ASSERT_TRUE(StartEcho(fixture));
  RawClient client(fixture.Port());
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  std::string answer;
  EXPECT_TRUE(client.ReadToEnd(answer));  // false only when the hang guard ends the wait
  EXPECT_EQ(answer, "");
}

// Five times as many clients as pool threads dribble their heads, a byte
// every 200 ms until a client whose request is whole has its answer: each
// waits parked between its bytes, so the pool is free for that client; the
// heads, kept in pieces, are then ended and answered.
TEST(ServerHostileTest, DribbledHeadsLeaveThePoolToWholeRequests) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(2);
  fixture.Server().SetOutTime(600);
  ASSERT_TRUE(fixture.Start());
  std::vector<std::unique_ptr<RawClient>> dribblers;
  for (int i = 0; i < 10; ++i) {
    dribblers.push_back(std::make_unique<RawClient>(fixture.Port()));
    dribblers.back()->Send("G");
  }
  std::atomic<bool> answered{false};
  const std::string head = "GET /a.txt HTTP/1.1\r\nX-Pad: ";
  size_t dripped = 1;  // read only after the join
  std::thread drip([&dribblers, &answered, &head, &dripped] {
    for (; !answered; ++dripped) {
      // The line grows by a byte a time; it reaches no limit within minutes.
      const char byte = dripped < head.size() ? head[dripped] : 'a';
      for (auto& client : dribblers) send(client->fd, &byte, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_TRUE(WholeRequestAnswered(fixture.Port()));
  answered = true;
  drip.join();
  // The heads kept in pieces are read whole once they end.
  const std::string rest = (dripped < head.size() ? head.substr(dripped) : std::string()) + "a\r\n\r\n";
  for (auto& client : dribblers) client->Send(rest);
  for (size_t i = 0; i < dribblers.size(); ++i) EXPECT_TRUE(dribblers[i]->ReadAnswer("\r\n\r\nA")) << i;
}

// The same with bodies: five times as many clients as pool threads send a
// whole head and then dribble a long body, a byte every 200 ms, until a
// client whose request is whole has its answer; each waits parked between
// its bytes, and its body, kept as it arrives, reaches the action whole once
// the rest comes.
TEST(ServerHostileTest, DribbledBodiesLeaveThePoolToWholeRequests) {
  ServerFixture fixture;
  fixture.WriteFile("a.txt", "A");
  fixture.Server().SetThreadCount(2);
  fixture.Server().SetOutTime(600);
  ASSERT_TRUE(StartEcho(fixture));
  constexpr size_t kBody = 100000;
  std::vector<std::unique_ptr<RawClient>> dribblers;
  for (int i = 0; i < 10; ++i) {
    dribblers.push_back(std::make_unique<RawClient>(fixture.Port()));
    dribblers.back()->Send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\nx");
  }
  std::atomic<bool> answered{false};
  size_t dripped = 1;  // read only after the join
  std::thread drip([&dribblers, &answered, &dripped] {
    // The body reaches its length only after many minutes.
    for (; !answered; ++dripped) {
      for (auto& client : dribblers) send(client->fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_TRUE(WholeRequestAnswered(fixture.Port()));
  answered = true;
  drip.join();
  const std::string rest(kBody - dripped, 'x');
  for (auto& client : dribblers) client->Send(rest);
  for (size_t i = 0; i < dribblers.size(); ++i) {
    EXPECT_TRUE(dribblers[i]->ReadAnswer("url=echo\nbody=" + std::to_string(kBody) + "\n\r\n0\r\n\r\n")) << i;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
