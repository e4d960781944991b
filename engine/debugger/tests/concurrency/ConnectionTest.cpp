// The debugger's TCP connection against a real engine: the handshake, one
// client at a time, framing, ignored kinds, and what a client that
// misbehaves or goes away leaves behind (nothing stopped, nothing held, the
// slot free for the next client).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleLog.h"
#include "DebugNet.h"
#include "Eventually.h"
#include "GatedStarts.h"
#include "ProcessBooks.h"
#include "TcpSession.h"

namespace {
namespace QM_FILE_ID {

constexpr char kLoop[] =
    "function spin(n) {\n"                 // 1
    "    var t = 0;\n"                     // 2
    "    for (var i = 0; i < n; i++) {\n"  // 3
    "        t += i;\n"                    // 4
    "    }\n"                              // 5
    "    return t;\n"                      // 6
    "}\n"                                  // 7
    "function spin3() { return spin(3); }\n"        // 8
    "function spin200() { return spin(200); }\n"    // 9
    "function big() {\n"                   // 10
    "    var b = new ByteArray(1048576);\n"  // 11
    "    var t = 0;\n"                     // 12
    "    for (var i = 0; i < 100; i++) {\n"  // 13
    "        t += i;\n"                    // 14
    "    }\n"                              // 15
    "    return t;\n"                      // 16
    "}\n";                                 // 17

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
    text += ' ';
  }
  return text;
}

// A frame header announcing length payload bytes of kind.
std::string Header(int32_t length, int32_t kind) {
  SendMsg header;
  header.AddInt(length);
  header.AddInt(kind);
  return std::string(header.GetData(), header.GetSize());
}

TEST(DebugConnectionTest, HandshakeBytesAndRoot) {
  DebugEngine t(false);
  DebugClient client(t.port());
  ASSERT_TRUE(client.Connected());
  std::optional<ClientFrame> hello = client.Recv();
  ASSERT_TRUE(hello);
  EXPECT_EQ(Hex(DebugFrame(hello->kind, hello->payload.data(), hello->payload.size())),
            "08 00 00 00 01 00 00 00 04 00 00 00 30 2E 33 00 ");
  ASSERT_TRUE(client.Send(DEBUG_MSG_HELLO));
  std::optional<ClientFrame> root = client.Recv();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, DEBUG_MSG_ROOT);
  RecvMsg reader = root->Reader();
  EXPECT_EQ(std::string(reader.GetString()), t.root);
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_TRUE(t.debug->Paused()) << "the initial stop waits for a run command";
}

TEST(DebugConnectionTest, ListensOnLoopbackUnlessTheHostOptsIn) {
  struct Case {
    const char* setting;  // null: unset
    const char* bound;
  };
  for (const Case& c : {Case{nullptr, "127.0.0.1"}, Case{"", "127.0.0.1"}, Case{"0.0.0.0", "0.0.0.0"},
                        Case{"127.0.0.2", "127.0.0.2"}}) {
    if (c.setting != nullptr) {
      setenv(debugnet::kAddressVariable, c.setting, 1);
    } else {
      unsetenv(debugnet::kAddressVariable);
    }
    DebugEngine t(false);
    EXPECT_GT(t.port(), 0) << (c.setting ? c.setting : "unset");
    EXPECT_EQ(t.debug->Connection().BoundAddress(), c.bound);
    unsetenv(debugnet::kAddressVariable);
  }
}

TEST(DebugConnectionTest, SecondClientIsClosedAndTheFirstGoesOn) {
  TcpSession s;
  s.Start({{"t.qm", kLoop}});
  DebugClient second(s.t.port());
  ASSERT_TRUE(second.Connected());
  EXPECT_TRUE(second.ClosedByPeer());
  ASSERT_TRUE(s.AddBreakPoint(*s.client, s.t.Path("t.qm"), 4));
  s.Run("spin3");
  EXPECT_EQ(s.NextBreak(*s.client), std::make_pair(std::string("spin"), 4));
  std::optional<ClientFrame> stack = s.client->Stack();
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->kind, DEBUG_MSG_STACK);
  ASSERT_TRUE(s.client->ReleaseAll());
  EXPECT_TRUE(s.WaitDone());
  EXPECT_EQ(s.result, 3);
}

TEST(DebugConnectionTest, AFirstFrameOfAnotherKindGetsTheHelloAlone) {
  DebugEngine t(false);
  for (int32_t kind : {int32_t{DEBUG_MSG_STACK_REQUEST}, int32_t{DEBUG_MSG_GO}, int32_t{0}}) {
    DebugClient client(t.port());
    std::optional<ClientFrame> hello = client.Recv();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kind, DEBUG_MSG_HELLO);
    ASSERT_TRUE(client.Send(kind));
    EXPECT_FALSE(client.Recv()) << "kind " << kind << ": nothing follows the hello";
    EXPECT_TRUE(client.ClosedByPeer());
  }
  EXPECT_TRUE(t.debug->Paused()) << "a client that never finished the handshake never released the initial stop";
}

TEST(DebugConnectionTest, KindMinusOneEndsTheConnection) {
  DebugEngine t(false);
  DebugClient client(t.port());
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send(DEBUG_MSG_END));
  EXPECT_TRUE(client.ClosedByPeer());
  DebugClient next(t.port());
  EXPECT_TRUE(next.Handshake()) << "the slot is free again";
}

TEST(DebugConnectionTest, FramesAreReassembledAndKeptInOrder) {
  TcpSession s;
  s.Start({{"t.qm", kLoop}});
  ASSERT_TRUE(s.RunToBreak("t.qm", 4, "spin3"));
  // stack, evaluate t (a value), evaluate a name that does not exist (an error).
  const std::string batch = DebugFrame(DEBUG_MSG_STACK_REQUEST, nullptr, 0) + DebugClient::EvaluateFrame("t") +
                            DebugClient::EvaluateFrame("nope");
  for (bool byteByByte : {true, false}) {
    if (byteByByte) {
      for (char c : batch) ASSERT_TRUE(s.client->SendRaw(std::string(1, c)));
    } else {
      ASSERT_TRUE(s.client->SendRaw(batch));
    }
    std::vector<int32_t> kinds;
    for (int i = 0; i < 3; ++i) {
      std::optional<ClientFrame> frame = s.client->Recv();
      ASSERT_TRUE(frame);
      kinds.push_back(frame->kind);
    }
    EXPECT_EQ(kinds, (std::vector<int32_t>{DEBUG_MSG_STACK, DEBUG_MSG_VALUE, DEBUG_MSG_ERROR}))
        << (byteByByte ? "one byte per write" : "one write");
  }
  ASSERT_TRUE(s.client->ReleaseAll());
  EXPECT_TRUE(s.WaitDone());
}

TEST(DebugConnectionTest, IgnoredKindsGetNoReply) {
  DebugEngine t(false);
  DebugClient client(t.port());
  ASSERT_TRUE(client.Handshake());
  for (int32_t kind : {0, 1, 2, 11, 99, -5}) {
    SendMsg payload;
    payload.AddString("ignored");
    ASSERT_TRUE(client.Send(kind, payload));
  }
  std::optional<ClientFrame> answer = client.Stack();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, DEBUG_MSG_ERROR) << "the first frame back answers the stack request";
  EXPECT_TRUE(client.Quiet(100));
}

// A frame whose announced payload does not fit the receive buffer ends the
// connection; the stopped program runs on and the next client works.
TEST(DebugConnectionTest, OversizedOrNegativeLengthEndsTheConnection) {
  for (int32_t length : {2000, 1025, -3, INT32_MIN}) {
    TcpSession s;
    s.Start({{"t.qm", kLoop}});
    ASSERT_TRUE(s.RunToBreak("t.qm", 4, "spin3"));
    std::string frame = Header(length, DEBUG_MSG_ADD_BREAK_POINT) + std::string(2000, 'x');
    (void)s.client->SendRaw(frame);
    EXPECT_TRUE(s.client->ClosedByPeer()) << length;
    EXPECT_TRUE(s.WaitDone()) << length << ": the program is not left stopped";
    EXPECT_FALSE(s.t.debug->Paused());
    EXPECT_TRUE(s.t.debug->BreakPoints().empty());
    std::unique_ptr<DebugClient> next = s.Connect();
    EXPECT_TRUE(next->Sync()) << length;
  }
}

// A payload of exactly the buffer's size is still a frame.
TEST(DebugConnectionTest, A1024BytePayloadIsAccepted) {
  DebugEngine t(false);
  DebugClient client(t.port());
  ASSERT_TRUE(client.Handshake());
  SendMsg payload;
  payload.AddString(std::string(1024 - 4 - 1 - 4, 'p').c_str());
  payload.AddInt(3);
  ASSERT_EQ(payload.GetSize(), 1024u);
  ASSERT_TRUE(client.Send(DEBUG_MSG_ADD_BREAK_POINT, payload));
  ASSERT_TRUE(client.Sync());
  EXPECT_EQ(t.debug->BreakPoints().size(), 1u);
}

TEST(DebugConnectionTest, AClientThatDisconnectsWhileStoppedLetsTheProgramRunOn) {
  TcpSession s;
  s.Start({{"t.qm", kLoop}});
  ASSERT_TRUE(s.RunToBreak("t.qm", 4, "spin200"));
  EXPECT_TRUE(s.t.debug->Paused());
  s.client->Close();
  EXPECT_TRUE(s.WaitDone()) << "the break point went with the client: 200 iterations run undisturbed";
  EXPECT_EQ(s.result, 19900);
  EXPECT_FALSE(s.t.debug->Paused());
  std::unique_ptr<DebugClient> next = s.Connect();
  ASSERT_TRUE(s.AddBreakPoint(*next, s.t.Path("t.qm"), 4));
  s.Join();
  s.Run("spin3");
  EXPECT_EQ(s.NextBreak(*next).second, 4) << "a second client attaches and works";
  ASSERT_TRUE(next->ReleaseAll());
  EXPECT_TRUE(s.WaitDone());
}

// A client that keeps asking and never reads: the engine's sends time out,
// the connection ends, and the program runs to its end.
TEST(DebugConnectionTest, AClientThatStopsReadingIsDroppedWithinTheTimeOut) {
  TcpSession s;
  s.t.debug->Connection().SetSendTimeoutMs(300);
  s.Start({{"t.qm", kLoop}});
  const int small = 4096;
  ASSERT_EQ(setsockopt(s.client->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(s.AddBreakPoint(*s.client, s.t.Path("t.qm"), 14));
  s.Run("big");
  const std::string evaluate = DebugClient::EvaluateFrame("b");
  // Each round: a stack request, the 1 MiB ByteArray, continue; never read,
  // until the engine drops the connection (a send fails) or the program ends.
  const auto limit = std::chrono::steady_clock::now() + kHangGuard;
  while (!s.done && std::chrono::steady_clock::now() < limit) {
    if (!s.client->Send(DEBUG_MSG_STACK_REQUEST) || !s.client->SendRaw(evaluate) ||
        !s.client->Send(DEBUG_MSG_GO)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(s.WaitDone()) << "the program ran to its end";
  EXPECT_EQ(s.result, 4950);
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (s.t.debug->Connection().HasClient() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(s.t.debug->Connection().HasClient()) << "the connection ended";
  EXPECT_FALSE(s.t.debug->Paused());
}

// A port another socket holds: one error line naming the port, and the
// program runs undebugged (linking does not wait for a client).
TEST(DebugConnectionTest, APortInUseIsReportedAndReleasesTheInitialStop) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof where;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&where), &length), 0);
  const int32_t port = ntohs(where.sin_port);

  std::mutex linesLock;
  std::vector<std::string> lines;
  ConsoleLogSetCapture([&](int, const std::string&, const std::string& text) {
    std::lock_guard<std::mutex> hold(linesLock);
    lines.push_back(text);
  });
  {
    DebugEngine t(false, port);
    EXPECT_EQ(t.port(), 0) << "nothing listens";
    EXPECT_FALSE(t.debug->Paused());
    t.Attach();
    t.Write("t.qm", kLoop);
    ASSERT_TRUE(t.Load("t.qm"));
    ASSERT_TRUE(t.Link()) << "linking does not wait";
    EXPECT_EQ(t.Call("spin3"), 3);
  }
  ConsoleLogSetCapture({});
  close(holder);
  int matching = 0;
  for (const std::string& line : lines) {
    if (line.find("Debugger cannot listen on port " + std::to_string(port) + ": bind: ") != std::string::npos) {
      ++matching;
    }
  }
  EXPECT_EQ(matching, 1);
}

// A loopback port nothing listens on now, as an IDE picks one.
int32_t UnusedPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  const bool named = bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                     getsockname(probe, reinterpret_cast<sockaddr*>(&where), &length) == 0;
  close(probe);
  return named ? ntohs(where.sin_port) : 0;
}

// An IDE starts the program with a debug port and connects at once, while
// the listening thread has not run yet (a loaded machine may start it long
// after SetDebugPort returned): the port is open already, the connection
// waits in the backlog and is served once the thread runs. Also with the
// port the system picks, which is known as soon as SetDebugPort returns.
TEST(DebugConnectionTest, AClientThatConnectsBeforeTheListeningThreadRunsIsServed) {
  const int32_t chosen = UnusedPort();
  ASSERT_GT(chosen, 0);
  for (const int32_t asked : {chosen, 0}) {
    SCOPED_TRACE("port " + std::to_string(asked));
    GatedStartPlatform gate;  // first: the engine's threads end before it goes
    DebugEngine t(false, asked);
    EXPECT_EQ(gate.Made(), 1) << "the listening thread, held";
    const int32_t port = asked != 0 ? asked : t.debug->Connection().WaitListening(0);
    DebugClient client(port);
    const bool connected = client.Connected();
    gate.Open();  // before any assertion can end the test: the engine's end waits for the thread
    ASSERT_TRUE(connected) << "refused while the listening thread had not run";
    EXPECT_EQ(t.port(), port);
    EXPECT_EQ(client.Handshake(), t.root);
    ASSERT_TRUE(client.Send(DEBUG_MSG_GO));
    EXPECT_TRUE(Eventually([&] { return !t.debug->Paused(); })) << "the client's run command reached the debugger";
  }
}

// The socket exists before its thread runs: a Stop that comes first still
// closes it (the waiting client is reset, nothing new gets in, no
// descriptor stays open) and the thread, once it runs, ends.
TEST(DebugConnectionTest, AStopBeforeTheListeningThreadRunsClosesThePort) {
  const int before = OpenDescriptors();
  {
    GatedStartPlatform gate;
    DebugEngine t(false);
    const int32_t port = t.debug->Connection().WaitListening(0);
    DebugClient waiting(port);
    const bool connected = waiting.Connected();
    std::thread stopper([&] { t.debug->Connection().Stop(); });
    // The reset shows that Stop has shut the socket down; it then waits for
    // the thread, still held.
    const bool reset = connected && waiting.ClosedByPeer();
    gate.Open();
    stopper.join();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(reset) << "the client waiting in the backlog was let go";
    EXPECT_FALSE(DebugClient(port).Connected()) << "nothing listens";
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// A listening thread that cannot be started leaves no socket behind that
// nobody accepts on: it is reported like a port that cannot be opened, and
// the program runs undebugged.
TEST(DebugConnectionTest, WithoutAListeningThreadNoSocketStaysOpen) {
  class NoThreadPlatform : public PlatformLiunx {
   public:
    long StartThread(ThreadProc, void*) override { return 0; }
  };
  std::mutex linesLock;
  std::vector<std::string> lines;
  ConsoleLogSetCapture([&](int, const std::string&, const std::string& text) {
    std::lock_guard<std::mutex> hold(linesLock);
    lines.push_back(text);
  });
  const int before = OpenDescriptors();
  {
    NoThreadPlatform failing;
    Platform* const installed = (PlatformLiunx::GetPlatform(), Platform::m_pThis);
    Platform::m_pThis = &failing;
    DebugEngine t(false);
    Platform::m_pThis = installed;
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(t.port(), 0) << "nothing listens";
    EXPECT_EQ(t.debug->Connection().BoundAddress(), "");
    EXPECT_FALSE(t.debug->Paused()) << "nobody can attach: the initial stop is released";
  }
  ConsoleLogSetCapture({});
  EXPECT_EQ(lines, std::vector<std::string>{"Debugger cannot listen on port 0: no listening thread"});
}

// A peer that connects and never answers the hello: after the handshake
// time-out it is logged and closed, the slot is free, and a real debugger
// attaches and starts the program, which the initial stop held till then.
TEST(DebugConnectionTest, APeerThatNeverAnswersTheHelloGivesTheSlotUp) {
  std::mutex linesLock;
  std::vector<std::string> lines;
  ConsoleLogSetCapture([&](int, const std::string&, const std::string& text) {
    std::lock_guard<std::mutex> hold(linesLock);
    lines.push_back(text);
  });
  {
    DebugEngine t(false);
    t.debug->Connection().SetHelloTimeoutMs(200);
    DebugClient silent(t.port());
    ASSERT_TRUE(silent.Connected());
    std::optional<ClientFrame> hello = silent.Recv();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kind, DEBUG_MSG_HELLO);
    EXPECT_TRUE(silent.ClosedByPeer()) << "the silent peer is closed";
    EXPECT_TRUE(t.debug->Paused()) << "a peer that never greeted released nothing";
    DebugClient real(t.port());
    ASSERT_TRUE(real.Handshake()) << "the slot is free again";
    ASSERT_TRUE(real.Send(DEBUG_MSG_GO));
    t.Attach();
    t.Write("t.qm", kLoop);
    ASSERT_TRUE(t.Load("t.qm"));
    ASSERT_TRUE(t.Link()) << "the program starts";
    EXPECT_EQ(t.Call("spin3"), 3);
  }
  ConsoleLogSetCapture({});
  int matching = 0;
  for (const std::string& line : lines) {
    if (line.find("Debugger client sent no hello reply within 200 ms") != std::string::npos) ++matching;
  }
  EXPECT_EQ(matching, 1);
}

// A debugger that reconnects the moment it has closed its connection is let
// in every time: the slot of a client that hung up is waited for, not held
// against the next one.
TEST(DebugConnectionTest, AClientThatReconnectsAtOnceIsNeverRefused) {
  DebugEngine t(false);
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    DebugClient client(t.port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Handshake()) << "round " << round << ": refused";
    if (round % 2 == 1) {
      ASSERT_TRUE(client.Send(DEBUG_MSG_END));  // leaving with kind -1, or by closing alone
    }
  }
}

}  // namespace QM_FILE_ID
}  // namespace
