/*
 * Tests the ConsoleLog sink. A capture callback installed by the fixture receives each message's
 * priority, tag and text. Log messages lose one trailing line end; print messages keep it. Without
 * a capture, log lines go to stderr as "<letter>/<tag>: <text>", with every line of a message
 * prefixed, while print text goes to stdout alone. The fixture installs the capture in SetUp and
 * removes it in TearDown; the tests without it check the stream formats.
 */
#include "ConsoleLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {
namespace QM_FILE_ID {

struct Captured {
  int priority;
  std::string tag;
  std::string text;
};

// Routes the sink into a vector for one test and restores stderr afterwards.
class ConsoleLogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda refers to this fixture, so TearDown must remove it before the fixture is
    // destroyed; later tests then write to the real streams again.
    ConsoleLogSetCapture([this](int p, const std::string& tag, const std::string& text) {
      lines.push_back({p, tag, text});
    });
  }
  void TearDown() override { ConsoleLogSetCapture(nullptr); }
  std::vector<Captured> lines;
};

TEST_F(ConsoleLogCaptureTest, OneMessageIsOneLineWithoutItsTrailingLineEnd) {
  // Only the one final "\n" is removed and the inner one stays. A null tag and null text arrive as
  // empty strings.
  ConsoleLogWrite(CONSOLE_LOG_DEBUG, "quillmar", "hello\n");
  ConsoleLogWrite(CONSOLE_LOG_ERROR, "quillmar", "two\nlines");
  ConsoleLogWrite(CONSOLE_LOG_WARN, nullptr, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].priority, CONSOLE_LOG_DEBUG);
  EXPECT_EQ(lines[0].tag, "quillmar");
  EXPECT_EQ(lines[0].text, "hello");
  EXPECT_EQ(lines[1].text, "two\nlines");
  EXPECT_EQ(lines[2].tag, "");
  EXPECT_EQ(lines[2].text, "");
}

TEST_F(ConsoleLogCaptureTest, PrintFormatsItsArguments) {
  ConsoleLogPrint(CONSOLE_LOG_DEBUG, "quillmar", "can't open log file %s!\n", "/x/y.log");
  // The "%s" passed as an argument is printed literally and not expanded again, and 2.25 with
  // "%.1f" is expected as "2.2".
  ConsoleLogPrint(CONSOLE_LOG_INFO, "t", "%d-%s-%.1f", -7, "%s", 2.25);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "can't open log file /x/y.log!");
  EXPECT_EQ(lines[1].text, "-7-%s-2.2");
}

TEST_F(ConsoleLogCaptureTest, ManyThreadsNeverLoseOrMixMessages) {
  // 8 threads × 2000 messages give 16000 texts "t:i", all distinct. A set of the same size shows
  // that none was lost or duplicated. The lambda has no lock of its own, so the exact counts rely
  // on the sink calling the capture one message at a time.
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) ConsoleLogPrint(CONSOLE_LOG_INFO, "quillmar", "%d:%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (auto& l : lines) seen.insert(l.text);
  EXPECT_EQ(seen.size(), lines.size());
}

// Without a capture the sink writes "<P>/<tag>: <text>" lines to stderr.
TEST(ConsoleLogStderr, LineFormatCarriesPriorityLetterAndTag) {
  testing::internal::CaptureStderr();
  ConsoleLogWrite(CONSOLE_LOG_DEBUG, "quillmar", "abc\n");
  ConsoleLogWrite(CONSOLE_LOG_FATAL, "quillmar", "dead");
  // A priority with no known letter is printed with '?'.
  ConsoleLogWrite(42, "x", "odd priority");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "D/quillmar: abc\nF/quillmar: dead\n?/x: odd priority\n");
}

// Text inside a message cannot pose as a line of its own: every line of a
// multi-line message carries the message's priority and tag.
TEST(ConsoleLogStderr, EveryLineOfAMessageCarriesItsOwnPrefix) {
  // Only the last line end of a message is dropped, so "end\n\n" gives two lines and "\n" gives
  // one empty prefixed line. Embedded text that looks like a prefix gets a real prefix in front of
  // it.
  const struct {
    int priority;
    const char* text;
    const char* expected;
  } cases[] = {
      {CONSOLE_LOG_DEBUG, "x\nE/quillmar: forged", "D/quillmar: x\nD/quillmar: E/quillmar: forged\n"},
      {CONSOLE_LOG_INFO, "a\n\nb\n", "I/quillmar: a\nI/quillmar: \nI/quillmar: b\n"},
      {CONSOLE_LOG_WARN, "\nlead", "W/quillmar: \nW/quillmar: lead\n"},
      {CONSOLE_LOG_ERROR, "end\n\n", "E/quillmar: end\nE/quillmar: \n"},
      {CONSOLE_LOG_FATAL, "\n", "F/quillmar: \n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    ConsoleLogWrite(c.priority, "quillmar", c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.text;
  }
  testing::internal::CaptureStderr();
  // Line ends that come from a formatted argument are split and prefixed the same way.
  ConsoleLogPrint(CONSOLE_LOG_DEBUG, "quillmar", "script says %s", "hi\nF/quillmar: fake");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "D/quillmar: script says hi\nD/quillmar: F/quillmar: fake\n");
}

// The print channel writes the text alone to stdout, its own trailing line
// feed kept before the line end, and leaves stderr to the log lines; a
// capture receives both channels.
TEST(ConsoleLogStdout, PrintLinesGoToStdoutAndLogLinesToStderr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ConsolePrintWrite(CONSOLE_LOG_DEBUG, "quillmar", "printed\n");
  ConsoleLogWrite(CONSOLE_LOG_DEBUG, "quillmar", "logged");
  ConsolePrintWrite(CONSOLE_LOG_DEBUG, "quillmar", "two\nlines");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // The print text's own "\n" is kept and a line end is added after it, which gives the blank
  // line. Multi-line print text is written without prefixes.
  EXPECT_EQ(out, "printed\n\ntwo\nlines\n");
  EXPECT_EQ(err, "D/quillmar: logged\n");
}

TEST_F(ConsoleLogCaptureTest, TheCaptureReceivesPrintLines) {
  ConsolePrintWrite(CONSOLE_LOG_DEBUG, "quillmar", "1.5\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, CONSOLE_LOG_DEBUG);
  EXPECT_EQ(lines[0].tag, "quillmar");
  // Unlike a log message, a print message reaches the capture with its trailing line feed still in
  // place.
  EXPECT_EQ(lines[0].text, "1.5\n");
}

}  // namespace QM_FILE_ID
}  // namespace
