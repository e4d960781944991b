#include "LoggerFormat.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "LogTestClock.h"
#include "Logger.h"
#include "Platform.h"

namespace {
namespace QM_FILE_ID {

// Formats one message with format into a buffer of size bytes and checks
// that nothing past size was touched.
std::string FormatWith(const LoggerFormat& format, int size, const char* name, int32_t level, const char* fmt,
                       ...) {
  char buffer[kLogLineSize + 64];
  std::memset(buffer, '#', sizeof buffer);
  va_list args;
  va_start(args, fmt);
  const int placed = format.FormatLog(buffer, size, name, static_cast<LOGGER_LEVEL>(level), fmt, args);
  va_end(args);
  const int limit = size > 0 ? size : 0;
  EXPECT_GE(placed, 0);
  EXPECT_LE(placed, limit);
  for (size_t i = static_cast<size_t>(limit); i < sizeof buffer; ++i) {
    if (buffer[i] != '#') {
      ADD_FAILURE() << "byte " << i << " written past size " << size;
      break;
    }
  }
  return std::string(buffer, static_cast<size_t>(placed < 0 ? 0 : placed));
}

std::string Format(const char* pattern, const char* name = "net", int32_t level = LOGGER_INFO) {
  LoggerFormat format(pattern);
  return FormatWith(format, kLogLineSize - 1, name, level, "hi");
}

class LoggerFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatformLiunx::GetPlatform(); }
  // Tuesday 2024-03-05 07:08:09.042 local time.
  ScopedLogClock clock{ScopedLogClock::Local(2024, 3, 5, 7, 8, 9), 42};
};

TEST_F(LoggerFormatTest, PatternTable) {
  const std::string longTime = "%H" + std::string(126, 'x');  // 128 characters: used
  const std::string tooLong = "%H" + std::string(127, 'x');   // 129: the default layout
  struct Case {
    std::string pattern;
    std::string expected;
  } cases[] = {
      {"[%p] %c: %m", "[INFO] net: hi"},
      {"plain text", "plain text"},
      {"", ""},
      {"100%%", "100%"},
      {"%%%m%%", "%hi%"},
      {"%%d", "%d"},
      {"%m%m", "hihi"},
      // Flags and widths are accepted and have no effect.
      {"%-20c|%.5m|%-10.3p|%12d", "net|hi|INFO|2024-03-05 07:08:09"},
      // Unknown conversions vanish with their flags.
      {"%x%m", "hi"},
      {"<%-7.2q>", "<>"},
      {"50% off", "50off"},
      // A conversion cut off by the end makes nothing and ends the pattern.
      {"abc%", "abc"},
      {"abc%-", "abc"},
      {"abc%12.", "abc"},
      // Date and time.
      {"%d", "2024-03-05 07:08:09"},
      {"%d{}", "2024-03-05 07:08:09"},
      {"<%d{%Y/%m/%d}>", "<2024/03/05>"},
      {"%d{%H}%d{%M}", "0708"},
      {"%d{%H:%M:%S.%ss}", "07:08:09.042"},
      {"%d{%ss %S}", "042 09"},
      // Without a closing brace the rest of the pattern is the time pattern.
      {"%d{%H %m", "07 03"},
      {"%d{" + longTime + "}", "07" + std::string(126, 'x')},
      {"%d{" + tooLong + "}|", "2024-03-05 07:08:09|"},
      // The sample places no "sss" at or after the marker: no milliseconds.
      {"%d{%u%u%u%ss}", "222sss"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.pattern.c_str()), c.expected) << "pattern " << c.pattern;
  }
}

TEST_F(LoggerFormatTest, LoggerNameLevelNamesAndMessageArguments) {
  EXPECT_EQ(Format("[%c]", ""), "[]");
  EXPECT_EQ(Format("[%c]", "a.b.c"), "[a.b.c]");
  const struct {
    int32_t level;
    const char* name;
  } levels[] = {{0, "UNKNOWN"}, {1, "FATAL"}, {2, "ERROR"}, {3, "WARN"}, {4, "INFO"},
                {5, "DEBUG"},   {6, "UNKNOWN"}, {-1, "UNKNOWN"}, {1000, "UNKNOWN"}};
  for (const auto& l : levels) EXPECT_EQ(Format("%p", "x", l.level), l.name) << l.level;

  // Two %m nodes each read the arguments from the start.
  LoggerFormat format("%m|%m");
  EXPECT_EQ(FormatWith(format, 100, "x", LOGGER_INFO, "%s %d %.1f", "a", 7, 2.5), "a 7 2.5|a 7 2.5");
  // Outside text goes in through "%s" and stays verbatim.
  EXPECT_EQ(FormatWith(format, 100, "x", LOGGER_INFO, "%s", "%s%n%d"), "%s%n%d|%s%n%d");
  // A null message format gives an empty message.
  LoggerFormat bare("[%m]");
  EXPECT_EQ(FormatWith(bare, 100, "x", LOGGER_INFO, nullptr), "[]");
}

TEST_F(LoggerFormatTest, ThreadIdAndEpochSeconds) {
  char thread[16];
  std::snprintf(thread, sizeof thread, "%x", static_cast<uint32_t>(Platform::m_pThis->GetThreadID()));
  EXPECT_EQ(Format("%t"), thread);
  const time_t now = ScopedLogClock::Local(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(Format("%s"), std::to_string(static_cast<uint32_t>(now)));
}

TEST_F(LoggerFormatTest, MillisecondsAreThreeDigitsAtEveryMoment) {
  LoggerFormat format("%d{%H:%M:%S.%ss}");
  const time_t base = ScopedLogClock::Local(2024, 3, 5, 7, 8, 9);
  const struct {
    int32_t ms;
    const char* expected;
  } cases[] = {{0, "07:08:09.000"}, {7, "07:08:09.007"}, {42, "07:08:09.042"}, {999, "07:08:09.999"}};
  for (const auto& c : cases) {
    ScopedLogClock::Set(base, c.ms);
    EXPECT_EQ(FormatWith(format, 100, "x", LOGGER_INFO, "m"), c.expected);
  }
}

TEST_F(LoggerFormatTest, MillisecondFieldFollowsNamesShorterThanAtCompileTime) {
  // Compiled on a Wednesday in September, used on a Monday in May.
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 9, 4, 7, 8, 9), 42);
  LoggerFormat day("%d{%A %H:%M:%S.%ss}");
  LoggerFormat month("%d{%B %H:%M:%S.%ss}");
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 5, 6, 7, 8, 9), 42);
  EXPECT_EQ(FormatWith(day, 100, "x", LOGGER_INFO, "m"), "Monday 07:08:09.042");
  EXPECT_EQ(FormatWith(month, 100, "x", LOGGER_INFO, "m"), "May 07:08:09.042");
}

TEST_F(LoggerFormatTest, LinesAreCutToTheRoomAndNeverWrittenPastIt) {
  struct Case {
    const char* pattern;
    int size;
    std::string expected;
  } cases[] = {
      {"[%p] %c: %m", 5, "[INFO"},  // copied nodes fill the room, then formatting stops
      {"%m", 4, "hel"},             // printed nodes keep the last byte for printf's terminator
      {"%d", 5, "2024"},
      {"%d{%H:%M:%S}x", 5, "x"},    // strftime places nothing when its text does not fit
      {"%t", 1, ""},
      {"ab%m", 3, "ab"},
      {"%m", 0, ""},
      {"%m", -3, ""},
  };
  for (const Case& c : cases) {
    LoggerFormat format(c.pattern);
    EXPECT_EQ(FormatWith(format, c.size, "net", LOGGER_INFO, "%s", "hello"), c.expected)
        << c.pattern << " in " << c.size;
  }
}

TEST(PrintToRoomTest, AnswersWhatWasPlacedNotWhatWasWanted) {
  char buffer[8];
  auto print = [&buffer](int room, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = PrintToRoom(buffer, room, fmt, args);
    va_end(args);
    return n;
  };
  EXPECT_EQ(print(8, "%s", "abc"), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(print(8, "%s", "abcdefghijk"), 7);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(print(1, "%s", "abc"), 0);
  EXPECT_EQ(print(0, "%s", "abc"), 0);
  EXPECT_EQ(print(8, nullptr), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
