// Pipes and sockets as the host process sees them: a write to a pipe whose
// reader has gone leaves the process's signal state as it was, and a socket
// accepted for an address object that cannot take the peer's address is
// closed, not leaked.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../../host/tests/EngineFixture.h"

namespace {
namespace QM_FILE_ID {

// The number of descriptors the process has open.
int32_t OpenDescriptors() {
  int32_t count = 0;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(listing);
  return count;
}

using PipeSocketTest = EngineFixture;

// The failed write answers -1; the broken-pipe signal it raised is neither
// delivered nor left pending, and the disposition stays the default one.
TEST_F(PipeSocketTest, AWriteToAPipeWithoutReaderLeavesTheSignalStateAlone) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  EXPECT_EQ(RunMainBody("var p = os::pipe();\n"
                        "p[0].close();\n"
                        "print p[1].write(\"lost\") + \" \" + p[1].writeBytes(\"lost\", 2);\n"
                        "var b = new ByteArray(8);\n"
                        "b.writeBytes(\"lost\");\n"
                        "print p[1].writeBytes(b) + \" \" + b.getReadPos() + \" \" + b.getWritePos();"),
            "-1 -1\n-1 0 4\n");
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A socket_addr class without "port": accept answers null without raising,
// and the accepted socket is closed, a hundred times over.
TEST_F(PipeSocketTest, AnAcceptedSocketThatCannotBeReportedIsClosed) {
  ASSERT_EQ(LoadAndLink({{"t.qm", R"(
module net {
    class socket_addr {
        var ip;
        var family;
    }
}
function run(listening, port) {
    var nulls = 0;
    var first = "";
    for (var i = 0; i < 100; i++) {
        var c = net::socket();
        net::connect(c, "127.0.0.1", port);
        var peer = new net::socket_addr();
        if (net::accept(listening, peer) == null) nulls++;
        net::closesocket(c);
        if (i == 0) first = peer.ip + " " + peer.family;
    }
    print first;
    print nulls;
}
)"}}),
            "");
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const int32_t before = OpenDescriptors();
  IQMObject* args[] = {engine->CreateQMObject(int32_t{listening}),
                       engine->CreateQMObject(int32_t{ntohs(address.sin_port)})};
  EXPECT_EQ(CallCapturingPrint(engine, engine->Program().FindFunction("run"), args, 2), "127.0.0.1 null\n100\n");
  for (IQMObject* arg : args) engine->ReleaseQMObject(arg);
  EXPECT_EQ(OpenDescriptors(), before);
  ::close(listening);
}

}  // namespace QM_FILE_ID
}  // namespace
