// The client's request bytes (URL parts, request line, headers, forms,
// cookies, refused line breaks), the SOCKS5 negotiation and the CONNECT text
// over scripted bytes, and the connect loop over a list of addresses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "ByteSource.h"
#include "Cookie.h"
#include "HttpClient.h"
#include "Platform.h"
#include "Proxy.h"
#include "ServerFixture.h"

namespace {
namespace QM_FILE_ID {

// Composes the head with ComposeHead and returns whatever text it produced, reporting a refused
// head as a test failure. The default proxyType of -1 gives the direct form used by most tests.
// PROXY_FORWARD gives the forward-proxy form.
std::string Head(HttpClientRequest& request, int proxyType = -1) {
  std::string head;
  EXPECT_TRUE(request.ComposeHead(proxyType, head));
  return head;
}

TEST(ClientRequestTest, UrlParts) {
  const struct {
    const char* url;
    const char* host;
    int port;
    bool tls;
    const char* path;
  } rows[] = {
      {"http://h", "h", 80, false, ""},
      {"http://h:8080", "h", 8080, false, ""},
      {"HTTPS://h/", "h", 443, true, ""},
      {"wss://h:9/a/b?x", "h", 9, true, "a/b"},
      {"ws:///h/p", "h", 80, false, "p"},
      {"ftp://h/p", "h", 0, false, "p"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const ClientUrl url = ParseClientUrl(row.url);
    EXPECT_EQ(url.host, row.host);
    EXPECT_EQ(url.port, row.port);
    EXPECT_EQ(url.tls, row.tls);
    EXPECT_EQ(url.path, row.path);
  }
  // A long URL is read whole.
  const std::string longPath(3000, 'p');
  // Even behind a 3000-byte path, the parser must still reach the single pair k=v and keep the
  // whole path.
  EXPECT_EQ(ParseClientUrl("http://h/" + longPath + "?k=v").query.size(), 1u);
  EXPECT_EQ(ParseClientUrl("http://h/" + longPath).path, longPath);
}

TEST(ClientRequestTest, RequestLineAndHeaders) {
  HttpClientRequest request("agent/1");
  request.SetUrl("http://h");
  // A bare host gives path "/". Without keep-alive the connection header says close. Headers come
  // in lowercase in the order connection, host, user-agent, and an empty line ends the head.
  EXPECT_EQ(Head(request), "GET / HTTP/1.1\r\nconnection:close\r\nhost:h\r\nuser-agent:agent/1\r\n\r\n");

  request.ReSet(true);
  request.SetUrl("http://h:8080/dir/x?b=2&a=1&c&d=x=y");
  request.SetKeepAlive(true);
  request.SetMethod("POST");
  request.AddData("body", 4);
  // Parameters come out sorted by name. "c" has no '=' and is left out, and "d=x=y" ends as "d=y".
  // The non-default port stays in the host header. AddData adds a Content-Length of 4 after
  // user-agent.
  EXPECT_EQ(Head(request),
            "POST /dir/x?a=1&b=2&d=y HTTP/1.1\r\nconnection:keep-alive\r\nhost:h:8080\r\nuser-agent:agent/1\r\n"
            "Content-Length:4\r\n\r\n");
  // The same URL again (the request not cleared): each parameter once.
  request.ReSet(false);
  // After ReSet(false) the method is back to GET while the URL and parameters stay. Composing
  // again does not append the query a second time.
  EXPECT_NE(Head(request).find("GET /dir/x?a=1&b=2&d=y HTTP/1.1\r\n"), std::string::npos);

  // Through a plain forward proxy: the absolute URL without its query.
  const struct {
    const char* url;
    const char* line;
  } proxied[] = {
      {"http://h/p?x=1", "GET http://h/p?x=1 HTTP/1.1\r\n"},
      {"http://h", "GET http://h/ HTTP/1.1\r\n"},
  };
  // For each row, the forward-proxy head starts with the absolute URL, and the bare host gains
  // "/". The connection header is replaced by proxy-connection.
  for (const auto& row : proxied) {
    HttpClientRequest viaProxy("a");
    viaProxy.SetUrl(row.url);
    const std::string head = Head(viaProxy, PROXY_FORWARD);
    EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), row.line);
    EXPECT_NE(head.find("\r\nproxy-connection:close\r\n"), std::string::npos);
    EXPECT_EQ(head.find("\r\nconnection:"), std::string::npos);
  }

  // Cookies joined by "; ".
  HttpClientRequest withCookies("a");
  withCookies.SetUrl("http://h/");
  // From "a=1", the name is the first byte "a" and the value starts at pair + 2, which skips the
  // '='.
  for (const char* pair : {"a=1", "b=2"}) {
    ICookie* cookie = ICookie::CreateCookie();
    cookie->SetName(std::string(pair, 1).c_str());
    cookie->SetValue(pair + 2);
    withCookies.AddCookie(cookie);
  }
  // Both cookies land in one cookie header, in the order they were added.
  EXPECT_NE(Head(withCookies).find("\r\ncookie:a=1; b=2\r\n"), std::string::npos);
}

TEST(ClientRequestTest, FormsGoIntoTheBodyOrTheQuery) {
  ASSERT_NE(PlatformLiunx::GetPlatform(), nullptr);  // the boundary reads its clock
  HttpClientRequest post("a");
  post.SetUrl("http://h/up");
  post.SetMethod("POST");
  // Raw data added before the form is dropped once the form is added, as the null GetData below
  // shows.
  post.AddData("dropped", 7);
  IFormData* form = post.AddFormData(FORM_MULTI_PART, true);
  EXPECT_EQ(post.GetData(), nullptr);
  // Asking for a form again returns the first one, even with a different type, so the form stays
  // multipart.
  EXPECT_EQ(post.AddFormData(FORM_WWW_URLENCODED, true), form);
  form->AddText("k", "v", 0);
  // The file content holds a NUL byte, so its length 3 is given explicitly rather than taken from
  // the string.
  form->AddFile("f", "f.bin", "a\0b", 3, "application/octet-stream");
  post.AddData("ignored", 7);
  const std::string head = Head(post);
  const std::string marker = "\r\ncontent-type:multipart/form-data; boundary=";
  const size_t at = head.find(marker);
  ASSERT_NE(at, std::string::npos) << head;
  // The boundary is the 32 characters after the content-type prefix. Each must be a hex digit, and
  // the header line must end right after them.
  const std::string boundary = head.substr(at + marker.size(), 32);
  EXPECT_EQ(head.substr(at + marker.size() + 32, 2), "\r\n");
  for (char c : boundary) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << boundary;
  const std::string body(post.GetData(), static_cast<size_t>(post.GetDataLen()));
  // The body opens each part with "--" and the same boundary. Its byte count is the head's
  // Content-Length, so the AddData("ignored") after the form changed nothing.
  EXPECT_NE(body.find("--" + boundary + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);

  HttpClientRequest urlEncoded("a");
  urlEncoded.SetUrl("http://h/up");
  urlEncoded.SetMethod("POST");
  urlEncoded.AddFormData(FORM_WWW_URLENCODED, true)->AddText("k", "v", 0);
  // A url-encoded POST puts its fields in the body as "k=v" and sends the matching content type.
  EXPECT_NE(Head(urlEncoded).find("content-type:application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_STREQ(urlEncoded.GetData(), "k=v");

  for (const char* url : {"http://h/q", "http://h/q?p=1"}) {
    HttpClientRequest get("a");
    get.SetUrl(url);
    IFormData* fields = get.AddFormData(FORM_WWW_URLENCODED, true);
    fields->AddText("x", "1", 0);
    fields->AddText("y", "2", 0);
    const std::string line = Head(get).substr(0, Head(get).find("\r\n"));
    EXPECT_EQ(line, std::string(url[10] == '?' ? "GET /q?p=1&x=1&y=2" : "GET /q?x=1&y=2") + " HTTP/1.1") << url;
    EXPECT_EQ(get.GetData(), nullptr);
  }
}

// Each row puts a CR or LF into one part of the request; the form-field row uses a lone CR. The
// composer must refuse the whole head rather than write a line that splits into extra headers.
TEST(ClientRequestTest, LineBreaksInAnyPartRefuseTheRequest) {
  const struct {
    const char* where;
    void (*set)(HttpClientRequest&);
  } rows[] = {
      {"method", [](HttpClientRequest& r) { r.SetMethod("GET\r\nX: 1"); }},
      {"url", [](HttpClientRequest& r) { r.SetUrl("http://h/a\r\nX: 1"); }},
      {"query", [](HttpClientRequest& r) { r.SetUrl("http://h/a?k=\n"); }},
      {"header name", [](HttpClientRequest& r) { r.AddProperty("X\r\nY", "1"); }},
      {"header value", [](HttpClientRequest& r) { r.AddProperty("X", "1\r\nY: 2"); }},
      {"parameter name", [](HttpClientRequest& r) { r.AddParm("k\r\n", "1"); }},
      {"parameter value", [](HttpClientRequest& r) { r.AddParm("k", "\r\n"); }},
      {"cookie", [](HttpClientRequest& r) {
         ICookie* cookie = ICookie::CreateCookie();
         cookie->SetName("c");
         cookie->SetValue("1\r\nX: 2");
         r.AddCookie(cookie);
       }},
      {"form field of a GET", [](HttpClientRequest& r) { r.AddFormData(FORM_WWW_URLENCODED, true)->AddText("k", "a\rb", 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    HttpClientRequest request("a");
    request.SetUrl("http://h/a");
    row.set(request);
    std::string head;
    EXPECT_FALSE(request.ComposeHead(-1, head));
    // Flush answers status 0 without connecting (host h does not resolve
    // either way: the reason tells the refusal from a failed connect).
    IHttpClientResponse* response = request.Flush(nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetStatus(), 0);
    EXPECT_STREQ(response->GetData(), "request holds CR, LF or NUL");
    // Socket stays -1, so a refused request never opens a connection.
    EXPECT_EQ(request.Socket(), -1);
  }
}

// The CONNECT text names host:port in both the request line and the Host header. Once an account
// is set it adds Basic Proxy-Authorization, even with an empty password.
TEST(ClientRequestTest, ConnectTextIsNeverCut) {
  HttpProxy proxy;
  EXPECT_EQ(proxy.ConnectText("h", 443), "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  proxy.SetAccount("u", "");
  EXPECT_EQ(proxy.ConnectText("h", 1),
            "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic dTo=\r\n\r\n");
  const std::string host(2000, 'h');
  // A 2000-byte host written twice pushes the text past 4000 bytes. It must still end with its
  // blank line, so no length limit cuts it.
  const std::string text = proxy.ConnectText(host, 80);
  EXPECT_GT(text.size(), 4000u);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

// The bytes follow SOCKS5. The greeting offers methods 00 and 02 in every row, even without a
// user. The connect request names the host by domain with length byte 0x0b for the 11-byte host,
// and port 0x01bb is the 443 passed below (1*256+187). bound1 is a success reply carrying an IPv4
// address and port.
TEST(ClientRequestTest, Socks5Table) {
  const std::string greeting("\x05\x02\x00\x02", 4);
  const std::string connect11 = std::string("\x05\x01\x00\x03\x0b", 5) + "abcdefghijk" + std::string("\x01\xbb", 2);
  const std::string bound1("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  // answers is what the peer sends, sent is every byte the negotiator must write, and error is the
  // exact text it must report.
  const struct {
    const char* name;
    std::string user, password, host;
    std::string answers;
    bool ok;
    std::string error;
    std::string sent;
  } rows[] = {
      {"method 00", "", "", "abcdefghijk", std::string("\x05\x00", 2) + bound1, true, "", greeting + connect11},
      {"method 02", "ab", "xyz", "abcdefghijk", std::string("\x05\x02\x01\x00", 4) + bound1, true, "",
       greeting + std::string("\x01\x02" "ab" "\x03" "xyz", 8) + connect11},
      {"login refused", "ab", "xyz", "abcdefghijk", std::string("\x05\x02\x01\x01", 4), false, "proxy auth err",
       greeting + std::string("\x01\x02" "ab" "\x03" "xyz", 8)},
      {"bound name", "", "", "abcdefghijk", std::string("\x05\x00\x05\x00\x00\x03\x03" "abc" "\x00\x50", 12), true, "",
       greeting + connect11},
      {"bound IPv6", "", "", "abcdefghijk", std::string("\x05\x00\x05\x00\x00\x04", 6) + std::string(18, '\x01'), true,
       "", greeting + connect11},
      {"refused", "", "", "abcdefghijk", std::string("\x05\x00\x05\x05\x00\x01", 6), false, "proxy err Connection refused",
       greeting + connect11},
      {"code 10", "", "", "abcdefghijk", std::string("\x05\x00\x05\x0a\x00\x01", 6), false, "proxy err 10",
       greeting + connect11},
      {"code 200", "", "", "abcdefghijk", std::string("\x05\x00\x05\xc8\x00\x01", 6), false, "proxy err -56",
       greeting + connect11},
      {"answer cut", "", "", "abcdefghijk", std::string("\x05\x00\x05\x00\x00\x01\x7f", 7), false, "proxy err",
       greeting + connect11},
      {"no answer", "", "", "abcdefghijk", "", false, "proxy err", greeting},
      {"host of 300", "", "", std::string(300, 'h'), std::string("\x05\x00", 2) + bound1, false, "proxy err", ""},
      {"user of 256", std::string(256, 'u'), "p", "h", std::string("\x05\x02", 2), false, "proxy err", ""},
  };
  // "bound name" replies with address type 3 and a 3-byte name, and "bound IPv6" with 16 address
  // bytes plus 2 port bytes; all of these must be consumed. Reply code 200 (0xc8) is reported as
  // -56, that is 200 - 256, read as a signed byte. A 300-byte host or a 256-byte user cannot fit
  // SOCKS5's one-byte length, so nothing at all is sent.
  for (const auto& row : rows) {
    // Each row runs with chunk 0 and chunk 1, the latter traced as byte by byte. The result must
    // not depend on how the replies are split across reads.
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(row.name) + (chunk ? " byte by byte" : ""));
      MemoryByteSource peer(row.answers, chunk);
      std::string error;
      EXPECT_EQ(Socks5Negotiate(peer, row.host, 443, row.user, row.password, error), row.ok);
      EXPECT_EQ(error, row.error);
      EXPECT_EQ(peer.Sent(), row.sent);
      if (row.ok) {
        // On success every reply byte must be taken, bound address included, so that none is left
        // to be mistaken for tunnel data.
        EXPECT_EQ(peer.Left(), 0u);
      }
    }
  }
}

TEST(ClientRequestTest, ConnectTriesEveryAddress) {
  int port = 0;
  const int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  // [::1]:port (nothing listens there) before 127.0.0.1:port.
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  six.sin6_port = htons(static_cast<uint16_t>(port));
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  four.sin_port = htons(static_cast<uint16_t>(port));
  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_socktype = SOCK_STREAM;
  second.ai_addr = reinterpret_cast<sockaddr*>(&four);
  second.ai_addrlen = sizeof four;
  addrinfo first = second;
  first.ai_family = AF_INET6;
  first.ai_addr = reinterpret_cast<sockaddr*>(&six);
  first.ai_addrlen = sizeof six;
  first.ai_next = &second;
  const int connected = ConnectAddressList(&first, 0);
  ASSERT_GE(connected, 0);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &length);
  // AF_INET as the peer's family shows the loop moved past the failed IPv6 entry to the second
  // one.
  EXPECT_EQ(peer.ss_family, AF_INET);
  close(connected);
  second.ai_next = nullptr;
  first.ai_next = nullptr;
  // With the chain cut to the IPv6 entry alone, every address fails and the result is -1.
  EXPECT_EQ(ConnectAddressList(&first, 0), -1);

  // By name, for the client and for a proxy: where "localhost" also names
  // ::1 (first, on Debian), the IPv4 listener is still reached.
  const int byName = ConnectHost("localhost", port, 0);
  EXPECT_GE(byName, 0);
  if (byName >= 0) close(byName);
  IProxy* proxy = IProxy::CreateProxy(PROXY_SOCKS5);
  proxy->SetProxyServer("localhost", port);
  EXPECT_TRUE(proxy->Connect());
  EXPECT_GE(proxy->GetSocketID(), 0);
  close(proxy->GetSocketID());
  proxy->Release();
  // The factory refuses proxy type 3 with nullptr.
  EXPECT_EQ(IProxy::CreateProxy(3), nullptr);
  close(listener);
}

}  // namespace QM_FILE_ID
}  // namespace
