// The HTTP client against real peers on loopback: the module's own server
// (in-process), Python's http.server, a recording peer that answers scripted
// bytes, and scripted CONNECT and SOCKS5 proxies (tests/peers/peer.py).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "Cookie.h"
#include "FormData.h"
#include "HttpClient.h"
#include "PeerProcess.h"
#include "Proxy.h"
#include "ServerFixture.h"

namespace {
namespace QM_FILE_ID {

// Counts overlapping matches, because each search resumes one byte past the last hit: "aaa" holds
// "aa" twice. An empty piece matches at every offset, so it returns text.size() + 1.
int Occurrences(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// A null response becomes "<null>" so that a failed Flush shows up as a mismatch in the assertion
// instead of a crash. The length comes from GetDataLen, so embedded NUL bytes are kept.
std::string Body(IHttpClientResponse* response) {
  return response == nullptr ? "<null>" : std::string(response->GetData(), static_cast<size_t>(response->GetDataLen()));
}

// Answers its name and counts its requests.
class NameAction final : public IServerAction {
 public:
  // count_ is held by reference, so the caller's counter must outlive the action. Being atomic, it
  // can be incremented from whatever thread the server runs the action on.
  NameAction(const char* name, std::atomic<int>& count) : name_(name), count_(count) {}
  void Init(IHttpServer*) override {}
  // Each request bumps the shared counter before answering. Tests compare the counter with the
  // number of requests they sent, which shows which server got which request.
  void DoAction(IHttpServerRequest&, IHttpServerResponse& response) override {
    ++count_;
    response.Write(name_.c_str(), static_cast<int>(name_.size()));
    response.Flush();
  }

 private:
  std::string name_;
  std::atomic<int>& count_;
};

// Answers the text fields and the file parts of the request's form.
class FormEchoAction final : public IServerAction {
 public:
  void Init(IHttpServer*) override {}
  // Replies with "form\n", then one "text:name=value" line per text field, then one
  // "file:name:filename:bytes" line per multipart file part. Non-file parts are skipped because
  // the text fields are already listed. With no form, the reply is just "form\n".
  void DoAction(IHttpServerRequest& request, IHttpServerResponse& response) override {
    std::string out = "form\n";
    if (IFormData* form = request.GetFormData(true)) {
      for (int i = 0; i < form->GetTextCnt(); ++i) {
        out += std::string("text:") + form->GetTextName(i) + "=" + form->GetTextValue(i) + "\n";
      }
      for (int i = 0; i < form->GetMultiPartCnt(); ++i) {
        IMultipartData* part = form->GetMultiPart(static_cast<unsigned>(i));
        if (!part->IsFile()) continue;
        out += std::string("file:") + part->GetParm("name") + ":" + part->GetParm("filename") + ":" +
               std::string(part->GetData(), static_cast<size_t>(part->GetDataLen())) + "\n";
      }
    }
    response.Write(out.data(), static_cast<int>(out.size()));
    response.Flush();
  }
};

// ReSet comes first on every call because a second Flush without ReSet sends nothing and returns
// null, as OnlyAKeptConnectionIsRetried checks.
IHttpClientResponse* Get(HttpClientRequest& request, const std::string& url, bool keepAlive,
                         IProxy* proxy = nullptr) {
  request.ReSet(false);
  request.SetUrl(url.c_str());
  request.SetKeepAlive(keepAlive);
  return request.Flush(proxy);
}

// The first request opens the connection and anything else set up on first use, so the descriptor
// baseline is taken after it. The log must then hold 1003 lines: 1 + 1000 + the chunked request +
// the cookie request. Connections() == 1 shows all of them shared one kept connection.
TEST(ClientTest, KeepAliveChunksAndCookiesAgainstPythonHttpServer) {
  PeerProcess peer("http");
  HttpClientRequest request("qmtest");
  ASSERT_EQ(Body(Get(request, peer.Url("/"), true)), "ok");
  const int descriptors = OpenDescriptors();
  for (int i = 0; i < 1000; ++i) {
    IHttpClientResponse* response = Get(request, peer.Url("/"), true);
    ASSERT_EQ(Body(response), "ok") << i;
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Body(Get(request, peer.Url("/chunked"), true)), "abcde");
  IHttpClientResponse* cookies = Get(request, peer.Url("/cookies"), true);
  ASSERT_EQ(cookies->GetCookieCount(), 2);
  EXPECT_STREQ(cookies->GetCookie(0)->GetName(), "a");
  EXPECT_STREQ(cookies->GetCookie(1)->GetValue(), "2");
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(Occurrences(peer.Log(), "\n"), 1003);
}

// Three cases. A kept connection the server dropped is retried once on a new connection. A fresh
// connection closed at once fails with status 0 and no retry, so the script's second connection is
// never used. A second Flush before ReSet returns null.
TEST(ClientTest, OnlyAKeptConnectionIsRetried) {
  {
    // The server closes the kept connection without a word: the next
    // request goes out again on a fresh one, once.
    PeerProcess peer("http");
    HttpClientRequest request("qmtest");
    EXPECT_EQ(Body(Get(request, peer.Url("/drop"), true)), "ok");
    EXPECT_EQ(Body(Get(request, peer.Url("/"), true)), "ok");
    EXPECT_EQ(peer.Log(), "0 /drop\n1 /\n");
    EXPECT_EQ(peer.Connections(), 2);
  }
  {
    // The second Steps entry is the bait: if the client retried a fresh connection, it would get
    // "late" and Connections() would be 2.
    PeerProcess peer("record", Script({Steps({kClose}), Steps({kHead, Send(Ok("late"))})}));
    HttpClientRequest request("qmtest");
    IHttpClientResponse* response = Get(request, peer.Url("/"), true);
    EXPECT_EQ(response->GetStatus(), 0);
    EXPECT_EQ(peer.Connections(), 1);
  }
  {
    // A second Flush before ReSet sends nothing.
    PeerProcess peer("record", Script({Steps({kHead, Send(Ok("one"))})}));
    HttpClientRequest request("qmtest");
    EXPECT_EQ(Body(Get(request, peer.Url("/"), true)), "one");
    EXPECT_EQ(request.Flush(nullptr), nullptr);
    EXPECT_EQ(Occurrences(peer.Received(0), "GET / HTTP/1.1"), 1);
    EXPECT_EQ(peer.Connections(), 1);
  }
}

// The expected head shows the query sorted ("b=2&a=1&c" goes out as "a=1&b=2", and "c" is
// dropped). Header names are lowercase apart from Content-Length. Because SetKeepAlive was never
// called, the request carries connection:close.
TEST(ClientTest, RequestBytesOnTheWire) {
  PeerProcess peer("record", Script({Steps({kHead, Send(Ok("x"))})}));
  HttpClientRequest request("qmtest");
  request.SetUrl(peer.Url("/p/q?b=2&a=1&c").c_str());
  request.SetMethod("PUT");
  request.AddData("hello", 5);
  EXPECT_EQ(Body(request.Flush(nullptr)), "x");
  EXPECT_EQ(peer.Received(0), "PUT /p/q?a=1&b=2 HTTP/1.1\r\nconnection:close\r\nhost:127.0.0.1:" +
                                  std::to_string(peer.Port()) + "\r\nuser-agent:qmtest\r\nContent-Length:5\r\n\r\nhello");

  // A line break anywhere in the head: nothing reaches the peer.
  PeerProcess silent("record", Script({}));
  HttpClientRequest split("qmtest");
  // The CR LF inside the value would start a new header line. The whole request is refused before
  // connecting, so the silent peer counts zero connections.
  split.AddProperty("x-a", "1\r\nx-b: 2");
  EXPECT_EQ(Get(split, silent.Url("/"), false)->GetStatus(), 0);
  EXPECT_EQ(silent.Connections(), 0);
}

// Both servers answer the same path on different ports. Each counter ending at 1 shows the
// connection kept to A was not reused for B.
TEST(ClientTest, KeptConnectionServesOnlyItsOwnServer) {
  std::atomic<int> countA{0}, countB{0};
  ServerFixture a, b;
  ASSERT_TRUE(a.Server().AddAction("who", new NameAction("A", countA)));
  ASSERT_TRUE(b.Server().AddAction("who", new NameAction("B", countB)));
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  HttpClientRequest request("qmtest");
  EXPECT_EQ(Body(Get(request, a.Url("/who"), true)), "A");
  EXPECT_EQ(Body(Get(request, b.Url("/who"), true)), "B");
  EXPECT_EQ(countA.load(), 1);
  EXPECT_EQ(countB.load(), 1);
}

// Runs both release orders. After SetAutoRelease(false) the caller owns the response: it can be
// released before the request, or read after the request is gone.
TEST(ClientTest, ResponseHandedToTheCaller) {
  PeerProcess peer("http");
  for (bool responseFirst : {true, false}) {
    SCOPED_TRACE(responseFirst);
    IHttpClientRequest* request = IHttpClientRequest::CreateClientRequest("qmtest");
    request->SetUrl(peer.Url("/").c_str());
    IHttpClientResponse* response = request->Flush(nullptr);
    ASSERT_NE(response, nullptr);
    // Taking the response out of the request's hands is what lets the next Flush run without a
    // ReSet.
    response->SetAutoRelease(false);
    // No longer outstanding: the next Flush proceeds without ReSet.
    IHttpClientResponse* next = request->Flush(nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Body(next), "ok");
    if (responseFirst) {
      response->Release();
      request->ReSet(true);
      request->SetUrl(peer.Url("/").c_str());
      EXPECT_EQ(Body(request->Flush(nullptr)), "ok");
      request->Release();
    } else {
      request->Release();
      EXPECT_EQ(Body(response), "ok");
      response->Release();
    }
  }
}

// 100 bytes at one byte per 300 ms takes about 30 s, far past the 2 s out-time. The failure puts
// its text in GetData while GetDataLen stays 0, so Body() would read it as empty.
TEST(ClientTest, TheOutTimeBoundsTheWholeExchange) {
  // The head at once, then a byte every 300 ms: no single read waits long,
  // but the answer would take 30 s. Cut by the out-time, it fails.
  const std::string body(100, 'b');
  PeerProcess peer("record", Script({Steps({kHead, Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
                                            "[\"drip\", \"" + Hex(body) + "\", 300]"})}));
  HttpClientRequest* request = new HttpClientRequest("qmtest");
  request->SetOutTime(2);
  IHttpClientResponse* response = Get(*request, peer.Url("/"), true);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->GetStatus(), 0);
  EXPECT_EQ(response->GetDataLen(), 0);
  EXPECT_STREQ(response->GetData(), "answer timed out");
  request->Release();
}

// The peer sends a 100 and a 103 head ahead of the real answer in one write. The follow-up request
// getting "next" shows no leftover interim bytes were taken as the second answer.
TEST(ClientTest, InterimAnswersAreSkipped) {
  PeerProcess peer("record", Script({Steps({kHead, Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                                                        "Link: </s.css>\r\n\r\n" + Ok("final")),
                                            kHead, Send(Ok("next"))})}));
  HttpClientRequest* request = new HttpClientRequest("qmtest");
  IHttpClientResponse* response = Get(*request, peer.Url("/"), true);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->GetStatus(), 200);
  EXPECT_EQ(Body(response), "final");
  // The connection stays in step: the next answer is the next request's.
  EXPECT_EQ(Body(Get(*request, peer.Url("/"), true)), "next");
  request->Release();
}

// The first header line is 8 + 2039 + 14 = 2061 bytes and is accepted whole. The 9000-byte one
// fails with "answer line too long". In neither case does its "Evil: injected" tail show up as a
// header.
TEST(ClientTest, AnAnswerLineIsNeverSplitIntoHeaders) {
  // A value the peer partly controls: it may be long, but its tail never
  // becomes a header; past the line buffer the answer fails and the
  // connection is not used again.
  const std::string value = std::string(2039, 'a') + "Evil: injected";
  const std::string past = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(9000, 'a') + "Evil: injected\r\n"
                           "Content-Length: 2\r\n\r\nno";
  PeerProcess peer("record", Script({Steps({kHead, Send("HTTP/1.1 200 OK\r\nX-Long: " + value +
                                                        "\r\nContent-Length: 2\r\n\r\nok"),
                                            kHead, Send(past)}),
                                     Steps({kHead, Send(Ok("fresh"))})}));
  HttpClientRequest* request = new HttpClientRequest("qmtest");
  IHttpClientResponse* response = Get(*request, peer.Url("/"), true);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->GetStatus(), 200);
  EXPECT_EQ(std::string(response->GetProperty("X-Long")), value);
  EXPECT_STREQ(response->GetProperty("Evil"), "");
  EXPECT_EQ(Body(response), "ok");
  response = Get(*request, peer.Url("/"), true);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->GetStatus(), 0);
  EXPECT_STREQ(response->GetData(), "answer line too long");
  EXPECT_STREQ(response->GetProperty("Evil"), "");
  // The failed answer discards its connection, so this request opens the second scripted
  // connection, which is why Connections() is 2.
  EXPECT_EQ(Body(Get(*request, peer.Url("/"), true)), "fresh");
  EXPECT_EQ(peer.Connections(), 2);
  request->Release();
}

// TakeConnection hands the socket to the caller; over plain http there is no TLS session. After
// Close and Release, fcntl still finds the descriptor open. The peer saw one GET on connection 0,
// so the client sent nothing more on it. The test closes the taken socket itself.
TEST(ClientTest, TakenConnectionIsNeverTouchedAgain) {
  PeerProcess peer("record", Script({Steps({kHead, Send(Ok("one"))}), Steps({kHead, Send(Ok("two"))})}));
  HttpClientRequest* request = new HttpClientRequest("qmtest");
  EXPECT_EQ(Body(Get(*request, peer.Url("/"), true)), "one");
  int taken = -1;
  SSL* session = nullptr;
  ASSERT_TRUE(request->TakeConnection(taken, session));
  EXPECT_EQ(session, nullptr);
  request->Close();
  EXPECT_EQ(Body(Get(*request, peer.Url("/"), true)), "two");
  request->Close();
  request->Release();
  EXPECT_NE(fcntl(taken, F_GETFD), -1);
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(Occurrences(peer.Received(0), "GET / HTTP/1.1"), 1);
  close(taken);
}

// For 304 and 204 the Content-Length is not read as a body. The next answer arrives on the same
// connection (Connections() == 1), so no bytes were waited for or swallowed.
TEST(ClientTest, AnswersWithoutBodyKeepTheConnection) {
  for (const char* head : {"HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n",
                           "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"}) {
    SCOPED_TRACE(head);
    PeerProcess peer("record", Script({Steps({kHead, Send(head), kHead, Send(Ok("next"))})}));
    HttpClientRequest request("qmtest");
    request.SetOutTime(20);
    IHttpClientResponse* first = Get(request, peer.Url("/"), true);
    EXPECT_EQ(Body(first), "");
    EXPECT_EQ(Body(Get(request, peer.Url("/"), true)), "next");
    EXPECT_EQ(peer.Connections(), 1);
  }
  // The module's own server answers 304 with the file's size as its length.
  ServerFixture fixture;
  fixture.WriteFile("f.txt", "file body");
  ASSERT_TRUE(fixture.Start());
  HttpClientRequest request("qmtest");
  request.SetOutTime(20);
  IHttpClientResponse* whole = Get(request, fixture.Url("/f.txt"), true);
  ASSERT_EQ(Body(whole), "file body");
  const std::string etag = whole->GetProperty("etag");
  ASSERT_FALSE(etag.empty());
  request.ReSet(false);
  request.AddProperty("If-None-Match", etag.c_str());
  request.SetKeepAlive(true);
  IHttpClientResponse* notModified = request.Flush(nullptr);
  EXPECT_EQ(notModified->GetStatus(), 304);
  EXPECT_STREQ(notModified->GetProperty("content-length"), "9");
  EXPECT_GE(request.Socket(), 0);
}

// Each length is unusable: 4294967296 is 2^32 and does not fit 32 bits, -5 is negative, 12abc has
// trailing text, 0x10 is hex. Each yields an empty body, and the next request needs a second
// connection.
TEST(ClientTest, UnusableLengthsCloseTheConnection) {
  for (const char* length : {"4294967296", "-5", "12abc", "0x10"}) {
    SCOPED_TRACE(length);
    const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\nabcd";
    PeerProcess peer("record", Script({Steps({kHead, Send(answer)}), Steps({kHead, Send(Ok("fresh"))})}));
    HttpClientRequest request("qmtest");
    request.SetOutTime(20);
    EXPECT_EQ(Body(Get(request, peer.Url("/"), true)), "");
    EXPECT_EQ(Body(Get(request, peer.Url("/"), true)), "fresh");
    EXPECT_EQ(peer.Connections(), 2);
  }
}

TEST(ClientTest, FormsEndToEnd) {
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().AddAction("form", new FormEchoAction()));
  ASSERT_TRUE(fixture.Start());
  // The explicit length of 11 keeps the embedded NUL. The CR LF pairs and "--x" put line breaks
  // and dashes inside the file data, and the echo must return the bytes unchanged.
  const std::string file("a\0b\r\nc\r\n--x", 11);
  HttpClientRequest request("qmtest");
  request.SetUrl(fixture.Url("/form").c_str());
  request.SetMethod("POST");
  IFormData* form = request.AddFormData(FORM_MULTI_PART, true);
  form->AddText("k", "v", 0);
  form->AddText("n", "1 2", 0);
  form->AddFile("f", "f.bin", file.data(), static_cast<int>(file.size()), "application/octet-stream");
  EXPECT_EQ(Body(request.Flush(nullptr)), "form\ntext:k=v\ntext:n=1 2\nfile:f:f.bin:" + file + "\n");

  // ReSet(true) starts over for a second form sent url-encoded to the same action. Only text
  // fields can come back from it.
  request.ReSet(true);
  request.SetUrl(fixture.Url("/form").c_str());
  request.SetMethod("POST");
  request.AddFormData(FORM_WWW_URLENCODED, true)->AddText("k", "v", 0);
  EXPECT_EQ(Body(request.Flush(nullptr)), "form\ntext:k=v\n");
}

// The peer reads 1000 bytes of a 10 MiB body and closes. The client reports "send failed" and
// Socket() returns -1, so the broken connection is not kept.
TEST(ClientTest, PeerThatClosesDuringALargeBody) {
  PeerProcess peer("record", Script({Steps({"[\"read\", 1000]", kClose})}));
  HttpClientRequest request("qmtest");
  request.SetUrl(peer.Url("/up").c_str());
  request.SetMethod("POST");
  const std::string body(10 * 1024 * 1024, 'b');
  request.AddData(body.data(), static_cast<int>(body.size()));
  IHttpClientResponse* response = request.Flush(nullptr);
  EXPECT_EQ(response->GetStatus(), 0);
  EXPECT_STREQ(response->GetData(), "send failed");
  EXPECT_EQ(request.Socket(), -1);
}

// ---- proxies -------------------------------------------------------------------

struct ProxyHolder {
  // Points the new proxy at a loopback port. The destructor releases it, so each holder must stay
  // in scope for as long as requests use its proxy.
  explicit ProxyHolder(int type, int port) : proxy(IProxy::CreateProxy(type)) {
    proxy->SetProxyServer("127.0.0.1", port);
  }
  ~ProxyHolder() { proxy->Release(); }
  IProxy* proxy;
};

// A .invalid host cannot be resolved, so an answer arriving at all means the request went through
// the proxy. The request line carries the absolute URL, and the Host header keeps the target's
// port.
TEST(ClientProxyTest, ForwardProxyGetsTheAbsoluteUrl) {
  PeerProcess peer("record", Script({Steps({kHead, Send(Ok("via"))})}));
  ProxyHolder forward(PROXY_FORWARD, peer.Port());
  HttpClientRequest request("qmtest");
  EXPECT_EQ(Body(Get(request, "http://target.invalid:81/x?y=1", false, forward.proxy)), "via");
  const std::string got = peer.Received(0);
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "GET http://target.invalid:81/x?y=1 HTTP/1.1");
  EXPECT_NE(got.find("\r\nproxy-connection:close\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\nhost:target.invalid:81\r\n"), std::string::npos);
}

TEST(ClientProxyTest, TunnelsToTheModulesServer) {
  std::atomic<int> count{0};
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Server().AddAction("who", new NameAction("S", count)));
  ASSERT_TRUE(fixture.Start());
  const std::string port = std::to_string(fixture.Port());
  {
    PeerProcess connect("connect");
    ProxyHolder tunnel(PROXY_HTTP_CONNECT, connect.Port());
    HttpClientRequest request("qmtest");
    EXPECT_EQ(Body(Get(request, fixture.Url("/who"), true, tunnel.proxy)), "S");
    EXPECT_EQ(Body(Get(request, fixture.Url("/who"), true, tunnel.proxy)), "S");
    EXPECT_EQ(connect.Connections(), 1);
    EXPECT_EQ(connect.Received(0).substr(0, 35 + port.size()), "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: ");
  }
  {
    PeerProcess socks("socks5");
    ProxyHolder tunnel(PROXY_SOCKS5, socks.Port());
    tunnel.proxy->SetAccount("user", "pw");  // offered, not chosen by this proxy
    HttpClientRequest request("qmtest");
    EXPECT_EQ(Body(Get(request, fixture.Url("/who"), false, tunnel.proxy)), "S");
    const int portNumber = fixture.Port();
    EXPECT_EQ(socks.Received(0), std::string("\x05\x02\x00\x02\x05\x01\x00\x03\x09", 9) + "127.0.0.1" +
                                     static_cast<char>(portNumber >> 8) + static_cast<char>(portNumber & 0xFF));
  }
  EXPECT_EQ(count.load(), 3);
}

// A refused CONNECT fails with status 0 and the proxy's status and body in GetData while
// GetDataLen is 0. The proxy's socket is gone afterwards (GetSocketID() == -1).
TEST(ClientProxyTest, RefusedTunnels) {
  const std::string denied = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied";
  {
    PeerProcess peer("record", Script({Steps({kHead, Send(denied)})}));
    ProxyHolder tunnel(PROXY_HTTP_CONNECT, peer.Port());
    tunnel.proxy->SetAccount("u", "");
    HttpClientRequest request("qmtest");
    IHttpClientResponse* response = Get(request, "http://target.invalid/", false, tunnel.proxy);
    EXPECT_EQ(response->GetStatus(), 0);
    EXPECT_STREQ(response->GetData(), "status:407  denied");
    EXPECT_EQ(response->GetDataLen(), 0);
    EXPECT_NE(peer.Received(0).find("\r\nProxy-Authorization: Basic dTo=\r\n"), std::string::npos);
    EXPECT_EQ(tunnel.proxy->GetSocketID(), -1);
  }
  {
    // A failed tunnel leaves no descriptor behind.
    std::vector<std::string> connections(200, Steps({kHead, Send(denied)}));
    // The first refused request sets the baseline. 199 more refusals must leave the descriptor
    // count unchanged.
    PeerProcess peer("record", Script(connections));
    ProxyHolder tunnel(PROXY_HTTP_CONNECT, peer.Port());
    HttpClientRequest request("qmtest");
    EXPECT_EQ(Get(request, "http://target.invalid/", true, tunnel.proxy)->GetStatus(), 0);
    const int descriptors = OpenDescriptors();
    for (int i = 1; i < 200; ++i) {
      ASSERT_STREQ(Get(request, "http://target.invalid/", true, tunnel.proxy)->GetData(), "status:407  denied");
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  {
    // A long host reaches the proxy whole.
    PeerProcess peer("record", Script({Steps({kHead, Send(denied)})}));
    ProxyHolder tunnel(PROXY_HTTP_CONNECT, peer.Port());
    HttpClientRequest request("qmtest");
    // The 2000-byte host appears in both the CONNECT line and its Host header, so the request
    // passes 4000 bytes and still ends with the blank line.
    const std::string host(2000, 'h');
    EXPECT_EQ(Get(request, "http://" + host + ":80/", false, tunnel.proxy)->GetStatus(), 0);
    const std::string got = peer.Received(0);
    EXPECT_EQ(got.substr(0, 8), "CONNECT ");
    EXPECT_GT(got.size(), 4000u);
    EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
  }
  {
    // A proxy that closes at once: no second connection, to it or around it.
    int targetPort = 0;
    // A listener on the real target. If accept finds no pending connection, the client never went
    // around the proxy. The non-blocking flag makes that check return at once.
    const int target = ListenLoopback(targetPort, SOCK_NONBLOCK);
    ASSERT_GE(target, 0);
    PeerProcess peer("record", Script({Steps({kClose}), Steps({kClose})}));
    ProxyHolder tunnel(PROXY_HTTP_CONNECT, peer.Port());
    HttpClientRequest request("qmtest");
    request.SetOutTime(5);  // a request that went round the proxy would wait for ever
    IHttpClientResponse* response =
        Get(request, "http://127.0.0.1:" + std::to_string(targetPort) + "/", false, tunnel.proxy);
    EXPECT_EQ(response->GetStatus(), 0);
    EXPECT_STREQ(response->GetData(), "status:0  proxy error!");
    // One proxy connection only, even though the script allows a second.
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(accept(target, nullptr, nullptr), -1);
    close(target);
  }
  {
    // A SOCKS5 host that the one-byte length cannot carry: nothing is sent.
    PeerProcess peer("record", Script({}));
    ProxyHolder tunnel(PROXY_SOCKS5, peer.Port());
    HttpClientRequest request("qmtest");
    // 300 bytes is more than a one-byte length can hold. The client fails with "proxy err" after
    // connecting, and the peer receives no bytes within 500 ms.
    IHttpClientResponse* response = Get(request, "http://" + std::string(300, 'h') + "/", false, tunnel.proxy);
    EXPECT_STREQ(response->GetData(), "proxy err");
    EXPECT_EQ(peer.WaitConnections(1), 1);
    EXPECT_EQ(peer.WaitReceived(0, 1, 500), "");
  }
  {
    // No peer is started on this port, so connecting to the proxy fails with "proxy connect err!".
    ProxyHolder nowhere(PROXY_SOCKS5, FreePort());
    HttpClientRequest request("qmtest");
    EXPECT_STREQ(Get(request, "http://h/", false, nowhere.proxy)->GetData(), "proxy connect err!");
  }
}

}  // namespace QM_FILE_ID
}  // namespace
