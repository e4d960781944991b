// The client over TLS against the module's server: certificates made for
// the run by the openssl command, the test CA trusted through SSL_CERT_FILE
// (the client context reads the default verify paths once per process, so
// every test of this file shares one CA).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "PeerProcess.h"
#include "Proxy.h"
#include "ServerFixture.h"

namespace {
namespace QM_FILE_ID {

const std::string& Certificates() { return TrustedCertificates(); }

// A TLS server whose certificate is DIR/NAME.pem, for domain (null: the
// default certificate).
void ServeTls(ServerFixture& fixture, const std::string& name, const char* domain) {
  const std::string& dir = Certificates();
  fixture.WriteFile("a.txt", "A");
  fixture.WriteFile("big.txt", std::string(500, 'b'));
  fixture.Server().SetHttpsCertFile((dir + name + ".pem").c_str(), (dir + name + ".key").c_str(), domain);
  ASSERT_TRUE(fixture.Start());
}

std::string Url(ServerFixture& fixture, const std::string& path) {
  return "https://localhost:" + std::to_string(fixture.Port()) + path;
}

IHttpClientResponse* Fetch(HttpClientRequest& request, const std::string& url, const char* method = "GET",
                           IProxy* proxy = nullptr) {
  request.ReSet(false);
  request.SetUrl(url.c_str());
  request.SetMethod(method);
  request.SetKeepAlive(true);
  return request.Flush(proxy);
}

std::string Body(IHttpClientResponse* response) {
  return std::string(response->GetData(), static_cast<size_t>(response->GetDataLen()));
}

TEST(ClientTlsTest, VerifiedSessions) {
  {
    ServerFixture fixture;
    ServeTls(fixture, "localhost", nullptr);
    HttpClientRequest request("qmtest");
    EXPECT_EQ(Body(Fetch(request, Url(fixture, "/a.txt"))), "A");
    EXPECT_EQ(Body(Fetch(request, Url(fixture, "/big.txt"))), std::string(500, 'b'));

    // HEAD over TLS (Python's server, which answers it) returns at once and
    // leaves the kept session usable.
    PeerProcess python("https", "", {Certificates() + "localhost.pem", Certificates() + "localhost.key"});
    HttpClientRequest toPython("qmtest");
    IHttpClientResponse* head = Fetch(toPython, python.Url("/", "https://localhost:"), "HEAD");
    EXPECT_EQ(head->GetStatus(), 200);
    EXPECT_STREQ(head->GetProperty("content-length"), "500");
    EXPECT_EQ(head->GetDataLen(), 0);
    EXPECT_NE(toPython.Ssl(), nullptr);
    EXPECT_EQ(Body(Fetch(toPython, python.Url("/", "https://localhost:"))), "ok");
    EXPECT_EQ(python.Connections(), 1);

    // The same server through a CONNECT tunnel: the handshake runs end to end.
    PeerProcess connect("connect");
    IProxy* proxy = IProxy::CreateProxy(PROXY_HTTP_CONNECT);
    proxy->SetProxyServer("127.0.0.1", connect.Port());
    HttpClientRequest tunnelled("qmtest");
    EXPECT_EQ(Body(Fetch(tunnelled, Url(fixture, "/a.txt"), "GET", proxy)), "A");
    proxy->Release();
  }
  const struct {
    const char* name;
    const char* certificate;
    const char* domain;
    int status;
  } rows[] = {
      {"another name", "host1", nullptr, 0},
      {"untrusted", "rogue-localhost", nullptr, 0},
      {"chosen by the name sent", "localhost", "localhost", 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServerFixture fixture;
    ServeTls(fixture, row.certificate, row.domain);
    HttpClientRequest request("qmtest");
    EXPECT_EQ(Fetch(request, Url(fixture, "/a.txt"))->GetStatus(), row.status);
  }
}

TEST(ClientTlsTest, EightFirstRequestsBuildOneContext) {
  // Python's server (its handshakes out of this process) as the peer, so the
  // threads meet only in the client.
  PeerProcess python("https", "", {Certificates() + "localhost.pem", Certificates() + "localhost.key"});
  const std::string url = python.Url("/", "https://localhost:");
  std::atomic<bool> go{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      HttpClientRequest request("qmtest");
      while (!go.load()) std::this_thread::yield();
      if (Body(Fetch(request, url)) == "ok") ++answered;
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(ClientTlsContextBuilds(), 1);
}

}  // namespace QM_FILE_ID
}  // namespace
