// HTTPS on loopback: certificates made with the openssl command for each
// run (a test CA, a server certificate and one for host1), peers curl,
// openssl s_client and Debian's Python.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ServerActions.h"
#include "ServerFixture.h"

namespace {
namespace QM_FILE_ID {

std::string CurlTls(ServerFixture& fixture, const std::string& host, const std::string& path) {
  const std::string port = std::to_string(fixture.Port());
  return Shell("curl -s --max-time " + CurlGuard() + " -o /dev/null -w '%{http_code}' --cacert " + fixture.Scratch("ca.pem") +
               " --resolve " + host + ":" + port + ":127.0.0.1 https://" + host + ":" + port + path + " 2>&1");
}

TEST(ServerTlsTest, ServerCertificateAndSniHosts) {
  {
    ServerFixture fixture;
    fixture.ServeLocalhostTls();
    ASSERT_TRUE(fixture.Start());
    EXPECT_EQ(CurlTls(fixture, "localhost", "/a.txt"), "200");
    // Fifty handshakes at once.
    const std::string one = "curl -s --max-time " + CurlGuard() + " -o /dev/null -w '%{http_code}\\n' --cacert " +
                            fixture.Scratch("ca.pem") + " --resolve localhost:" + std::to_string(fixture.Port()) +
                            ":127.0.0.1 https://localhost:" + std::to_string(fixture.Port()) + "/a.txt";
    std::string all;
    for (int i = 0; i < 50; ++i) all += one + " & ";
    const std::string codes = Shell("(" + all + "wait) 2>&1 | sort | uniq -c | tr -s ' '");
    EXPECT_EQ(codes, " 50 200\n");
  }
  {
    ServerFixture fixture;
    fixture.MakeCertificates();
    fixture.WriteFile("a.txt", "A");
    fixture.Server().SetHttpsCertFile(fixture.Scratch("host1.pem").c_str(), fixture.Scratch("host1.key").c_str(),
                                      "host1:8443");
    ASSERT_TRUE(fixture.Start());
    EXPECT_EQ(CurlTls(fixture, "host1", "/a.txt"), "200");
    // No name sent (an address): the default context has no certificate.
    const std::string port = std::to_string(fixture.Port());
    EXPECT_EQ(Shell("curl -s -k --max-time " + CurlGuard() + " -o /dev/null -w '%{http_code}' https://127.0.0.1:" + port + "/a.txt"),
              "000");
  }
}

TEST(ServerTlsTest, RefusedStartsAndWeakClients) {
  ServerFixture fixture;
  fixture.MakeCertificates();
  // A key that does not belong to the certificate; the host's good context
  // is built first and must be freed by the failed start, every time.
  HttpServer& server = fixture.Server();
  server.SetHttpsCertFile(fixture.Scratch("host1.pem").c_str(), fixture.Scratch("host1.key").c_str(), "host1");
  server.SetHttpsCertFile(fixture.Scratch("localhost.pem").c_str(), fixture.Scratch("host1.key").c_str(), "zz");
  for (int i = 0; i < 3; ++i) {
    server.StartServer(FreePort(), "127.0.0.1");
    EXPECT_FALSE(server.IsListening());
    server.StopServer();
  }
  EXPECT_EQ(fixture.Log().Count("SSL init err!!!"), 3);

  ServerFixture good;
  good.MakeCertificates();
  good.Server().SetHttpsCertFile(good.Scratch("localhost.pem").c_str(), good.Scratch("localhost.key").c_str(),
                                 nullptr);
  ASSERT_TRUE(good.Start());
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(good.Port());
  for (const char* options : {"-cipher 'aNULL:@SECLEVEL=0' -tls1_2", "-cipher 'ALL:@SECLEVEL=0' -tls1_1"}) {
    const std::string out = Shell("echo | timeout 10 " + connect + " " + options + " 2>&1");
    EXPECT_EQ(out.find("BEGIN CERTIFICATE"), std::string::npos) << options;
    EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << options << out;
  }
}

TEST(ServerTlsTest, IdleTlsConnectionsAndSilentHandshakes) {
  // The kept-alive connection idles 1 s between its requests: well inside
  // the out-time however slowly a loaded machine runs the peer. The silent
  // connection waits for the close a hang guard long; with no out-time it
  // must still be open after 6 s.
  for (int outTime : {10, 0}) {
    SCOPED_TRACE(outTime);
    ServerFixture fixture;
    fixture.ServeLocalhostTls();
    fixture.Server().SetOutTime(outTime);
    ASSERT_TRUE(fixture.Start());
    const std::string script = fixture.Scratch("tls.py");
    std::ofstream(script) << R"(import socket, ssl, sys, time
port = int(sys.argv[1])
context = ssl.create_default_context(cafile=sys.argv[2])
raw = socket.create_connection(("127.0.0.1", port), timeout=120)
s = context.wrap_socket(raw, server_hostname="localhost")
answers = []
for i in range(2):
    s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while not data.endswith(b"\r\n\r\nA"):
        part = s.recv(4096)
        if not part:
            break
        data += part
    answers.append(data.split(b" ")[1].decode() if data else "none")
    time.sleep(1)
silent = socket.create_connection(("127.0.0.1", port), timeout=float(sys.argv[3]))
t = time.time()
try:
    closed = silent.recv(1) == b""
except socket.timeout:
    closed = False
print(" ".join(answers), "closed" if closed else "open")
)";
    const std::string out = Shell("/usr/bin/python3 " + script + " " + std::to_string(fixture.Port()) + " " +
                                  fixture.Scratch("ca.pem") + " " +
                                  (outTime == 0 ? std::string("6") : std::to_string(kHangGuard.count())) + " 2>&1");
    EXPECT_EQ(out, outTime == 0 ? "200 200 open\n" : "200 200 closed\n");
  }
}

TEST(ServerTlsTest, ResetsMidTransferLeaveTheServerServing) {
  ServerFixture fixture;
  fixture.MakeCertificates();
  std::ofstream(fixture.Root("big.zip"), std::ios::binary) << std::string(5 * 1024 * 1024, 'z');
  fixture.WriteFile("a.txt", "A");
  const std::string script = fixture.Scratch("reset.py");
  std::ofstream(script) << R"(import socket, ssl, struct, sys
port, mode = int(sys.argv[1]), sys.argv[2]
raw = socket.create_connection(("127.0.0.1", port), timeout=10)
s = raw
if mode == "tls":
    s = ssl.create_default_context(cafile=sys.argv[3]).wrap_socket(raw, server_hostname="localhost")
s.sendall(b"GET /big.zip HTTP/1.1\r\n\r\n")
s.recv(1000)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
print("reset")
)";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    ServerFixture* use = &fixture;
    ServerFixture tlsFixture;
    if (tls) {
      tlsFixture.MakeCertificates();
      std::ofstream(tlsFixture.Root("big.zip"), std::ios::binary) << std::string(5 * 1024 * 1024, 'z');
      tlsFixture.WriteFile("a.txt", "A");
      tlsFixture.Server().SetHttpsCertFile(tlsFixture.Scratch("localhost.pem").c_str(),
                                           tlsFixture.Scratch("localhost.key").c_str(), nullptr);
      use = &tlsFixture;
    }
    ASSERT_TRUE(use->Start());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Shell("/usr/bin/python3 " + script + " " + std::to_string(use->Port()) + (tls ? " tls " : " plain ") +
                      use->Scratch("ca.pem") + " 2>&1"),
                "reset\n");
    }
    if (tls) {
      EXPECT_EQ(CurlTls(*use, "localhost", "/a.txt"), "200");
    } else {
      EXPECT_EQ(Shell("curl -s --max-time " + CurlGuard() + " -o /dev/null -w '%{http_code}' " + use->Url("/a.txt")), "200");
    }
    use->Stop();
  }
}

// Five times as many TLS clients as pool threads send a whole head and then
// dribble a long body, a byte every 200 ms, until a client whose request is
// whole has its answer: each body waits parked between its records, so the
// pool is free for that client; the bodies then reach the action whole.
TEST(ServerTlsTest, DribbledBodiesLeaveThePoolToWholeRequests) {
  ServerFixture fixture;
  fixture.ServeLocalhostTls();
  fixture.Server().SetThreadCount(2);
  fixture.Server().SetOutTime(600);
  ASSERT_TRUE(fixture.Server().AddAction("echo", new EchoAction()));
  ASSERT_TRUE(fixture.Start());
  const std::string script = fixture.Scratch("dribble.py");
  std::ofstream(script) << kTlsPeer << R"(length = 100000
dribblers = [connect() for _ in range(10)]
for s in dribblers:
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\nx" % length)
sent = 1
answered = threading.Event()
def drip():
    global sent
    while not answered.is_set():
        for s in dribblers:
            s.sendall(b"x")
        sent += 1
        time.sleep(0.2)
dripper = threading.Thread(target=drip, daemon=True)
dripper.start()
try:
    whole = connect()
    whole.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
    first = answer(whole, b"\r\n\r\nA")
except OSError:
    first = b""
answered.set()
dripper.join()
if not first:
    print("none")
    sys.exit(0)
tail = b"body=%d\n\r\n0\r\n\r\n" % length
for s in dribblers:
    s.sendall(b"x" * (length - sent))
whole_bodies = sum(1 for s in dribblers if answer(s, tail).endswith(tail))
print(first.split(b" ")[1].decode() if first.endswith(b"A") else "none", whole_bodies)
)";
  const std::string out =
      Shell("/usr/bin/python3 " + script + " " + std::to_string(fixture.Port()) + " " + fixture.Scratch("ca.pem") + " 2>&1");
  EXPECT_EQ(out, "200 10\n");
}

}  // namespace QM_FILE_ID
}  // namespace
