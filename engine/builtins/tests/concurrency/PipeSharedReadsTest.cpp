// A Pipe whose read end another process reads too: the other reader may take
// bytes between readLine's peek and its read, which then takes bytes past a
// line end. Those bytes stay with the Pipe and come first in its next read
// of any kind (readLine, read, readBytes, readCheck, in either mode, on any
// thread), so every byte reaches exactly one reader.
//
// The race is made to happen every time: this program's tee(2) copies as the
// system's does and then, when armed, takes bytes from the pipe it peeked, as
// the other reader would. Unarmed it is the system's tee.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "AttachedThread.h"
#include "ScriptThreads.h"

namespace {
namespace QM_FILE_ID {

// The other reader: bytes it is to take after the next peek, and those it took.
std::atomic<size_t> g_toTake{0};
std::mutex g_takenLock;
std::string g_taken;

}  // namespace QM_FILE_ID
}  // namespace

extern "C" ssize_t tee(int in, int out, size_t length, unsigned int flags) noexcept {
  using namespace QM_FILE_ID;
  const auto copied = static_cast<ssize_t>(::syscall(SYS_tee, in, out, length, flags));
  const size_t take = g_toTake.exchange(0);
  if (copied > 0 && take > 0) {
    std::string bytes(take, '\0');
    const ssize_t got = ::read(in, bytes.data(), take);
    const std::lock_guard<std::mutex> hold(g_takenLock);
    if (got > 0) g_taken.append(bytes.data(), static_cast<size_t>(got));
  }
  return copied;
}

namespace {
namespace QM_FILE_ID {

constexpr const char* kLines = R"(
var ends;
var texts = ["one\ntwo\nthree\n", "abcdef\ng\nh\n"];
function make(which, open) {
    ends = os::pipe();
    ends[1].write(texts[which]);
    if (open == 0) ends[1].close();
    return 0;
}
function nonBlocking() { return ends[0].setBlocking(false); }
function line(count) {
    if (count > 0) return ends[0].readLine(count);
    return ends[0].readLine();
}
function read(count) { return ends[0].read(count); }
function bytes(count) {
    var into = new ByteArray(64);
    var got = ends[0].readBytes(into, count);
    return "" + got + ":" + into.readString(into.getWritePos());
}
function check() { return ends[0].readCheck(); }
)";

// One call on the read end: the bytes the other reader takes at its next
// peek, the call ("line", "read", "bytes", "check") with its count (0: none),
// and its answer as text.
struct Step {
  size_t take;
  const char* function;
  int32_t count;
  const char* answer;
};

struct Case {
  const char* name;
  int32_t text;      // of the script's texts
  bool writerOpen;   // the write end stays open, the read end is non-blocking
  std::vector<Step> steps;
  const char* taken;  // by the other reader
};

class PipeSharedReadsTest : public ScriptThreads {
 protected:
  void SetUp() override {
    ScriptThreads::SetUp();
    ASSERT_EQ(Start(kLines), "");
    const std::lock_guard<std::mutex> hold(g_takenLock);
    g_taken.clear();
  }
  void TearDown() override {
    g_toTake.store(0);
    ScriptThreads::TearDown();
  }

  std::string Taken() {
    const std::lock_guard<std::mutex> hold(g_takenLock);
    return g_taken;
  }

  std::string Run(const Step& step) {
    g_toTake.store(step.take);
    return step.count > 0 ? Call(step.function, {step.count}) : Call(step.function);
  }
};

// "one\ntwo\nthree\n": the peek sees "one\n", the other reader takes "on",
// and readLine's read of four bytes gets "e\ntw": it answers "e" and keeps
// "tw". "abcdef\ng\nh\n": the other reader takes "abcde", the read of seven
// bytes gets the rest, "f\ng\nh\n": "f" is answered, two lines are kept.
TEST_F(PipeSharedReadsTest, BytesTakenPastALineComeFirstInTheNextRead) {
  const Case cases[] = {
      {"the next line goes on from the kept bytes", 0, false,
       {{2, "line", 0, "e"}, {0, "line", 0, "two"}, {0, "line", 0, "three"}, {0, "line", 0, ""}}, "on"},
      {"read answers the kept bytes", 0, false,
       {{2, "line", 0, "e"}, {0, "read", 100, "tw"}, {0, "line", 0, "o"}, {0, "read", 100, "three\n"}}, "on"},
      {"readBytes answers the kept bytes, readCheck sees them", 0, false,
       {{2, "line", 0, "e"},
        {0, "check", 0, "true"},
        {0, "bytes", 1, "1:t"},
        {0, "bytes", 10, "1:w"},
        {0, "line", 0, "o"}},
       "on"},
      {"a count stops within the kept bytes", 0, false,
       {{2, "line", 0, "e"}, {0, "line", 1, "t"}, {0, "line", 0, "wo"}}, "on"},
      {"kept lines are answered without the pipe", 1, false,
       {{5, "line", 0, "f"}, {0, "line", 0, "g"}, {0, "line", 0, "h"}, {0, "line", 0, ""}, {0, "read", 10, ""}},
       "abcde"},
      {"non-blocking", 1, true,
       {{5, "line", 0, "f"},
        {0, "line", 0, "g"},
        {0, "check", 0, "true"},
        {0, "line", 0, "h"},
        {0, "check", 0, "false"},
        {0, "line", 0, ""},
        {0, "read", 10, "null"}},
       "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard<std::mutex> hold(g_takenLock);
      g_taken.clear();
    }
    ASSERT_EQ(Call("make", {c.text, c.writerOpen ? 1 : 0}), "0");
    if (c.writerOpen) {
      ASSERT_EQ(Call("nonBlocking"), "true");
    }
    for (const Step& step : c.steps) {
      EXPECT_EQ(Run(step), step.answer) << step.function;
    }
    EXPECT_EQ(Taken(), c.taken);
  }
}

// The bytes one thread's readLine kept are the next bytes for every thread.
TEST_F(PipeSharedReadsTest, KeptBytesComeFirstForAnotherThread) {
  ASSERT_EQ(Call("make", {0, 0}), "0");
  std::string first;
  {
    AttachedThread one(engine, [&]() { first = Run({2, "line", 0, ""}); });
  }
  std::string second;
  {
    AttachedThread two(engine, [&]() { second = Run({0, "read", 100, ""}); });
  }
  EXPECT_EQ(first, "e");
  EXPECT_EQ(second, "tw");
  EXPECT_EQ(Run({0, "line", 0, ""}), "o");
  EXPECT_EQ(Taken(), "on");
}

}  // namespace QM_FILE_ID
}  // namespace
