// Pipe ends used by two attached threads: a reader waiting on an empty pipe
// while another thread runs through full collections, a pipe made blocking
// again, and ByteArray arguments whose lock another thread holds.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "AttachedThread.h"
#include "Eventually.h"
#include "QMObjectManager.h"
#include "ScriptThreads.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kPipes = R"(
var ends;
var bytes;
var udp;
var udpPort;
function make() { ends = os::pipe(); return 0; }
function reader() { return ends[0].read(); }
function writer(n) { return ends[1].write("wake" + n); }
function churn() {
    var a = new Array();
    for (var i = 0; i < 200; i++) a.add(new ByteArray(64));
    return a.size();
}
function writeLines(from, n) {
    var text = "";
    for (var i = from; i < from + n; i++) text = text + "line" + i + "\r\n";
    return ends[1].write(text);
}
function readLines(n) {
    var out = "";
    for (var i = 0; i < n; i++) out = out + ends[0].readLine() + ",";
    return out;
}
function blockingAgain() { return "" + ends[0].setBlocking(0) + " " + ends[0].setBlocking(1); }
function makeBytes() {
    ends = os::pipe();
    ends[0].setBlocking(false);
    bytes = new ByteArray(16);
    bytes.writeBytes("abcd");
    udp = net::socket(net::AF_INET, net::SOCK_DGRAM);
    net::bind(udp, 0, "127.0.0.1");
    net::setblocking(udp, false);
    udpPort = net::getsockname(udp).port;
    return bytes;
}
function attempt(which) {
    try {
        if (which == 0) return ends[0].readBytes(bytes);
        if (which == 1) return ends[1].writeBytes(bytes);
        if (which == 2) return ends[1].writeBytes(bytes, 2);
        if (which == 3) return net::recv(udp, bytes);
        if (which == 4) return net::send(udp, bytes);
        if (which == 5) return net::recvfrom(udp, bytes, new net::socket_addr());
        if (which == 6) return net::sendto(udp, "127.0.0.1", udpPort, bytes);
        if (which == 7) return net::sendto(udp, "no.such.host.invalid", udpPort, bytes);
    } catch (e) {
        return "" + e;
    }
    return "none";
}
)";

class PipeThreadsTest : public ScriptThreads {
 protected:
  void SetUp() override {
    ScriptThreads::SetUp();
    ASSERT_EQ(Start(kPipes), "");
  }
};

// A thread blocked reading an empty pipe must not hold up a full pass:
// another thread allocates through several back-to-back full passes and
// only then writes. Were the reader's wait not in blocking mode, the first
// pass would wait for it for ever while the writer stays parked; the test
// then unblocks the reader through the pipe itself and fails.
TEST_F(PipeThreadsTest, AReaderWaitingOnAnEmptyPipeDoesNotHoldUpFullCollections) {
  const auto before = PipeDescriptors();
  ASSERT_EQ(Call("make"), "0");
  std::set<int> made;
  for (const auto& [fd, pipe] : PipeDescriptors()) made.insert(fd);
  for (const auto& [fd, pipe] : before) made.erase(fd);
  ASSERT_EQ(made.size(), 2u);

  std::string read;
  std::string written;
  std::atomic<bool> readerStarted{false};
  bool passesRan = false;
  {
    AttachedThread reader(engine, [&]() {
      readerStarted.store(true);
      read = Call("reader");
    });
    ASSERT_TRUE(Eventually([&]() { return readerStarted.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its read

    passesRan = FullPassesBesideChurn(
        engine, [&]() { (void)Call("churn"); }, [&]() { written = Call("writer", {1}); },
        [&](bool ran) {
          // Stuck behind the reader: free it through the pipe.
          if (!ran) for (int fd : made) (void)!::write(fd, "x", 1);
        });
  }
  EXPECT_TRUE(passesRan);
  EXPECT_EQ(read, "wake1");
  EXPECT_EQ(written, "5");
}

// Two threads read lines of one Pipe while a third writes them in bursts:
// each line is answered whole and exactly once, whichever thread takes it
// and however the bursts cut the lines.
TEST_F(PipeThreadsTest, LinesReadByTwoThreadsComeOutWholeAndOnce) {
  ASSERT_EQ(Call("make"), "0");
  constexpr int32_t kLines = 3000;
  std::string first;
  std::string second;
  {
    AttachedThread one(engine, [&]() { first = Call("readLines", {kLines / 2}); });
    AttachedThread two(engine, [&]() { second = Call("readLines", {kLines / 2}); });
    for (int32_t from = 0; from < kLines; from += 100) EXPECT_NE(Call("writeLines", {from, 100}), "-1");
  }
  std::multiset<std::string> seen;
  for (const std::string* lines : {&first, &second}) {
    size_t at = 0;
    for (size_t comma; (comma = lines->find(',', at)) != std::string::npos; at = comma + 1) {
      seen.insert(lines->substr(at, comma - at));
    }
  }
  std::multiset<std::string> expected;
  for (int32_t i = 0; i < kLines; ++i) expected.insert("line" + std::to_string(i));
  EXPECT_EQ(seen, expected);
}

// setBlocking(1) after setBlocking(0) makes the descriptor blocking again:
// a read of the empty pipe waits for the data a writer sends later.
TEST_F(PipeThreadsTest, SetBlockingTrueMakesReadsWaitAgain) {
  ASSERT_EQ(Call("make"), "0");
  EXPECT_EQ(Call("blockingAgain"), "true true");
  std::string read;
  {
    AttachedThread reader(engine, [&]() { read = Call("reader"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Call("writer", {2}), "5");
  }
  EXPECT_EQ(read, "wake2");
}

// A ByteArray another thread holds is refused by every pipe and socket
// function that moves its bytes, and every path through them, refused or
// not, leaves it free for the next lock.
TEST_F(PipeThreadsTest, AByteArrayHeldElsewhereIsRefusedAndEveryPathReleasesIt) {
  IQMObject* bytes = engine->CallQMFunc("makeBytes", nullptr, 0);
  ASSERT_NE(bytes, nullptr);
  IClassObject* held = bytes->ClassObjValue();
  const std::string refused = "SyncException: multi thread access at object func! 'ByteArray' Object!";
  constexpr int32_t kPaths = 8;

  {
    LockHeldElsewhere holder(engine, held);
    EXPECT_TRUE(holder.Held());
    for (int32_t which = 0; which < kPaths - 1; ++which) {
      const std::string result = Call("attempt", {which});
      EXPECT_EQ(result.substr(0, result.find('\n')), refused) << which;  // the stack lines follow
    }
  }

  // Refused lookups, would-block reads, partial and whole writes: each is
  // followed by a lock taken on another thread.
  const std::string expected[kPaths] = {"-2", "4", "0", "-1", "-1", "-1", "0", "-1"};
  for (int32_t which = 0; which < kPaths; ++which) {
    EXPECT_EQ(Call("attempt", {which}), expected[which]) << which;
    EXPECT_TRUE(LockableElsewhere(engine, held)) << which;
  }
  engine->ReleaseQMObject(bytes);
}

}  // namespace QM_FILE_ID
}  // namespace
