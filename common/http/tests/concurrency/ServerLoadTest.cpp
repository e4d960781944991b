// A bounded loopback load (each run stops by itself) and the books after
// it: every descriptor and thread the server took is given back at stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Eventually.h"
#include "ServerActions.h"
#include "ServerFixture.h"

namespace {
namespace QM_FILE_ID {

TEST(ServerLoadTest, LoadLeavesNothingBehind) {
  if (Shell("command -v wrk").empty()) GTEST_SKIP() << "wrk is not installed";
  // A sanitizer's runtime starts a thread of its own when the process makes
  // its first thread; make one first so the count below holds it already.
  std::thread([] {}).join();
  const int descriptorsBefore = OpenDescriptors();
  const int threadsBefore = Threads();
  {
    ServerFixture fixture;
    fixture.WriteFile("a.txt", std::string(1000, 'a'));
    std::filesystem::resize_file(fixture.Root("a.txt"), 1000);
    std::ofstream(fixture.Root("big.zip")).close();
    std::filesystem::resize_file(fixture.Root("big.zip"), 50 * 1024 * 1024);
    ASSERT_TRUE(fixture.Server().AddAction("hello", new HelloAction()));
    fixture.Server().SetOutTime(2);
    ASSERT_TRUE(fixture.Start());
    // A request still unanswered after 10 s counts as a stall; a shorter
    // wait would count a loaded test machine's scheduling delays.
    for (const char* path : {"/a.txt", "/hello"}) {
      const std::string out = Shell("wrk -t2 -c16 -d3s --timeout 10s " + fixture.Url(path) + " 2>&1");
      EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
      EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
      EXPECT_NE(out.find("requests in"), std::string::npos) << out;
    }
    // Beyond the task budget: the server keeps answering.
    Shell("wrk -t2 -c400 -d3s " + fixture.Url("/hello") + " >/dev/null 2>&1");
    EXPECT_EQ(Shell("curl -s --max-time 10 " + fixture.Url("/hello")), "hello");

    const std::string script = fixture.Scratch("load.py");
    std::ofstream(script) << R"(import socket, sys, threading, time
port = int(sys.argv[1])
def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=15)
# A hundred oversize bodies: each gets the 413 page and is closed.
results = []
def oversize():
    s = connect()
    s.sendall(b"POST /hello HTTP/1.1\r\nContent-Length: 512001\r\n\r\n")
    data = b""
    while True:
        part = s.recv(4096)
        if not part:
            break
        data += part
    results.append(data.startswith(b"HTTP/1.1 413 ") and b"413 Entity too large" in data)
threads = [threading.Thread(target=oversize) for _ in range(100)]
[t.start() for t in threads]
[t.join() for t in threads]
print("413", results.count(True))
# A reader that stops reading a large file is dropped after the out-time
# while another client is answered.
stalled = socket.socket()
stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
stalled.connect(("127.0.0.1", port))
stalled.sendall(b"GET /big.zip HTTP/1.1\r\n\r\n")
time.sleep(0.5)
def answered():
    other = connect()
    other.sendall(b"GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        part = other.recv(4096)
        if not part:
            return b"hello" in data
        data += part
print("other", answered())
time.sleep(5)
got = 0
stalled.settimeout(15)
while True:
    part = stalled.recv(1 << 20)
    if not part:
        break
    got += len(part)
print("stalled", got < 50 * 1024 * 1024)
# Slow clients sending one header byte per second are dropped after the
# out-time, while a normal client is answered. The loop ends when the last
# is dropped; its deadline only guards against a hang.
slow = [connect() for _ in range(20)]
for s in slow:
    s.sendall(b"GET /hello HTTP/1.1\r\n")
normal = answered()
dropped = 0
start = time.time()
while time.time() - start < int(sys.argv[2]) and dropped < 20:
    for s in list(slow):
        try:
            s.sendall(b"X")
        except OSError:
            slow.remove(s)
            dropped += 1
    time.sleep(1)
print("slow", dropped, normal)
)";
    const std::string out = Shell("/usr/bin/python3 " + script + " " + std::to_string(fixture.Port()) + " " +
                                  std::to_string(kHangGuard.count()) + " 2>&1");
    EXPECT_EQ(out, "413 100\nother True\nstalled True\nslow 20 True\n");
  }
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
  EXPECT_EQ(Threads(), threadsBefore);
}

}  // namespace QM_FILE_ID
}  // namespace
