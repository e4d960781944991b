#include "StringUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {
namespace QM_FILE_ID {

using Tokens = std::vector<std::string>;

// ---- SplitString ------------------------------------------------------------

struct SplitCase {
  const char* text;
  const char* sep;
  Tokens expected;
};

TEST(SplitString, CutsAtWholeSeparatorsAndFoldsRuns) {
  const SplitCase cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "b"}},
      {",a", ",", {"", "a"}},
      {",,a", ",", {"", "a"}},
      {"a,", ",", {"a", ""}},
      {"a,,,", ",", {"a", ""}},
      {",", ",", {"", ""}},
      {"a.b.c", ".", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},
      {"xabay", "ab", {"x", "y"}},   // the 'a' after the separator is one of sep's bytes
      {"xaby", "ab", {"x", "y"}},
      {"xa,b", "ab", {"xa,b"}},      // sep bytes alone never cut: only the whole sep does
      {"abc", "", {"", "", "", ""}}, // an empty sep gives len + 1 empty tokens
      {"", ",", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    Tokens out;
    SplitString(c.text, c.sep, out);
    EXPECT_EQ(out, c.expected) << "text \"" << c.text << "\" sep \"" << c.sep << "\"";
  }
}

// Long texts: a one-byte separator is searched for many bytes at a step, so
// cuts, runs and the ends must come out the same at every offset of a step.
TEST(SplitString, OneByteSeparatorsAtEveryOffsetOfLongTexts) {
  for (int lead = 0; lead <= 2; ++lead) {
    for (int trail = 0; trail <= 2; ++trail) {
      std::string text(lead, ',');
      Tokens expected;
      if (lead > 0) expected.push_back("");
      // Tokens of 1 to 37 bytes between runs of 1 to 3 separators.
      for (int i = 0; i < 70; ++i) {
        if (i > 0) text.append(i % 3 + 1, ',');
        expected.emplace_back(i % 37 + 1, static_cast<char>('a' + i % 26));
        text += expected.back();
      }
      text.append(trail, ',');
      if (trail > 0) expected.push_back("");
      Tokens out;
      SplitString(text, ",", out);
      EXPECT_EQ(out, expected) << "text \"" << text << "\"";
    }
  }
  const SplitCase longCases[] = {
      {",,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,", ",", {"", ""}},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", ",", {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"}},
      {"abcdefghijklmnopqrstuvwxyzabcdef,", ",", {"abcdefghijklmnopqrstuvwxyzabcdef", ""}},
      {"abcdefghijklmnopqrstuvwxyzabcde,f", ",", {"abcdefghijklmnopqrstuvwxyzabcde", "f"}},
  };
  for (const auto& c : longCases) {
    Tokens out;
    SplitString(c.text, c.sep, out);
    EXPECT_EQ(out, c.expected) << "text \"" << c.text << "\"";
  }
}

TEST(SplitString, AppendsWithoutClearing) {
  Tokens out = {"kept"};
  SplitString("a;b", ";", out);
  EXPECT_EQ(out, (Tokens{"kept", "a", "b"}));
}

// ---- ReplaceChar / ReplaceString -----------------------------------------------

TEST(ReplaceChar, TouchesOnlyTheFirstLenBytes) {
  char buf[] = "a\\b\\c";
  ReplaceChar(buf, 3, '\\', '/');
  EXPECT_STREQ(buf, "a/b\\c");
  ReplaceChar(buf, 0, '\\', '/');
  ReplaceChar(buf, -4, '\\', '/');
  ReplaceChar(nullptr, 5, 'a', 'b');
  EXPECT_STREQ(buf, "a/b\\c");
}

struct ReplaceCase {
  const char* src;
  const char* find;
  const char* repl;
  int max;
  bool ignoreCase;
  const char* expected;
};

TEST(ReplaceString, ReplacesLeftToRightUpToMax) {
  const ReplaceCase cases[] = {
      {"aXYbXYc", "XY", "-", 1, false, "a-bXYc"},
      {"aXYbXYc", "XY", "-", 0, false, "a-b-c"},
      {"aXYbXYc", "XY", "-", -1, false, "a-b-c"},
      {"aXYbXYc", "xy", "-", 1, true, "a-bXYc"},
      {"aXYbXYc", "xy", "-", 0, true, "a-b-c"},
      {"aXYbXYc", "xy", "-", 0, false, "aXYbXYc"},  // case matters without ignoreCase
      {"aaa", "a", "aa", 0, false, "aaaaaa"},       // replacement text is not searched again
      {"aaaa", "aa", "b", 0, false, "bb"},          // occurrences do not overlap
      {"abc", "abc", "", 0, false, ""},
      {"abc", "abcd", "x", 0, false, "abc"},
      {"", "a", "x", 0, false, ""},
      {"a.b", ".", nullptr, 0, false, "ab"},        // null repl counts as ""
      {";a;;b;", ";", ", ", 0, false, ", a, , b, "},  // one-byte finds at both ends and side by side
      {";a;;b;", ";", "", 3, false, "ab;"},
      {"x;y", ";", "[;]", 0, false, "x[;]y"},
      {nullptr, "a", "x", 0, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceString(c.src, c.find, c.repl, c.max, c.ignoreCase), c.expected)
        << "src \"" << (c.src ? c.src : "(null)") << "\" find \"" << c.find << "\"";
  }
}

// An empty text is found at every position: a loop that looks for it never
// advances. Such a find answers the text unchanged.
TEST(ReplaceString, EmptyOrNullFindGivesACopyInsteadOfHanging) {
  EXPECT_EQ(ReplaceString("abc", "", "x", 0, false), "abc");
  EXPECT_EQ(ReplaceString("abc", "", "x", 0, true), "abc");
  EXPECT_EQ(ReplaceString("abc", nullptr, "x", 2, false), "abc");
}

// ---- Searching ----------------------------------------------------------------

// Index of a search result in text, or -1 for null.
long IndexIn(const char* text, const char* found) { return found ? found - text : -1; }

TEST(Stristr, MatchesAsciiLettersRegardlessOfCase) {
  struct Case {
    const char* text;
    const char* sub;
    long expected;
  } const cases[] = {
      {"say hello", "HeLLo", 4},
      {"ABCabc", "cA", 2},
      {"abc", "", 0},       // an empty sub answers the text itself
      {"", "", -1},         // ... but an empty text answers null
      {"", "a", -1},
      {"ab", "abc", -1},    // text shorter than sub
      {"[", "{", -1},       // only letters fold
      {"@", "`", -1},
      {"x\xC4y", "\xE4", -1},  // bytes from 0x80 up are not letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexIn(c.text, stristr(c.text, c.sub)), c.expected) << c.text << " / " << c.sub;
  }
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(stristr("a", nullptr), nullptr);
}

TEST(Strichr, ComparesWithBit0x20Cleared) {
  struct Case {
    const char* text;
    int c;
    long expected;
  } const cases[] = {
      {"a@b", 0x60, 1},    // 0x40 and 0x60 differ only in bit 0x20
      {"Hello", 'L', 2},
      {"[x", '{', 0},
      {"ab cd", 0, 2},     // c 0 finds the first blank ...
      {"ab cd", ' ', 2},
      {"abcd", ' ', 4},    // ... or else the terminator
      {"abcd", 0, 4},
      {"abc", 'z', -1},
      {"", 'a', -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexIn(c.text, strichr(c.text, c.c)), c.expected) << c.text << " / " << c.c;
  }
  EXPECT_EQ(strichr(nullptr, 'a'), nullptr);
}

// A backward search case: what is the byte (int) or the sub text sought.
template <typename What>
struct ReverseCase {
  const char* text;
  What what;
  int skip;
  long expected;
};

template <typename What, size_t N, typename Search>
void ExpectReverseSearch(const ReverseCase<What> (&cases)[N], Search search) {
  for (const auto& c : cases) {
    EXPECT_EQ(IndexIn(c.text, search(c.text, c.what, c.skip)), c.expected)
        << c.text << " / " << c.what << " skip " << c.skip;
  }
}

TEST(Strrchr, FindsTheLastByteAtOrBeforeTheSkippedEnd) {
  const ReverseCase<int> cases[] = {
      {"abcab", 'b', 0, 4},
      {"abcab", 'b', 1, 1},
      {"abcab", 'b', 3, 1},
      {"abcab", 'b', 4, -1},
      {"abcab", 'b', 5, -1},
      {"abcab", 'b', INT_MAX, -1},
      {"abcab", 'b', -3, 4},  // a negative skip counts as 0
      {"abcab", 'B', 0, -1},
      {"abc", 0, 0, -1},      // a c of 0 never matches
      {"", 'a', 0, -1},
  };
  ExpectReverseSearch(cases, [](const char* text, int what, int skip) {
    return strrchr(text, what, skip);
  });
  EXPECT_EQ(strrchr(nullptr, 'a', 0), nullptr);
}

TEST(Strirchr, ComparesWithBit0x20Cleared) {
  const ReverseCase<int> cases[] = {
      {"aBcAb", 'B', 0, 4},
      {"aBcAb", 'b', 1, 1},
      {"a@b", 0x60, 0, 1},
      {"a b", 0, 0, 1},  // as strichr: 0 and the blank agree once bit 0x20 is cleared
      {"abc", 'z', 0, -1},
      {"abc", 'a', 3, -1},
  };
  ExpectReverseSearch(cases, [](const char* text, int what, int skip) {
    return strirchr(text, what, skip);
  });
}

// The three-argument strrchr is an overload by arity: a two-argument call
// must still reach the C library's function, with its own meaning.
TEST(Strrchr, CLibraryFormStillResolves) {
  const char text[] = "abcab";
  const char* viaC = strrchr(text, 'b');
  const char* viaStd = std::strrchr(text, 'a');
  const char* ours = strrchr(text, 'b', 1);
  EXPECT_EQ(viaC, text + 4);
  EXPECT_EQ(viaStd, text + 3);
  EXPECT_EQ(ours, text + 1);
  EXPECT_EQ(strrchr(text, '\0'), text + 5);  // the C function finds the terminator
  EXPECT_EQ(strrchr(text, '\0', 0), nullptr);
}

TEST(Strrstr, FindsTheLastStartAtOrBeforeTheSkippedEnd) {
  const ReverseCase<const char*> cases[] = {
      {"abcabc", "abc", 0, 3},
      {"abcabc", "abc", 1, 0},
      {"abcabc", "abc", 3, 0},
      {"abcabc", "abc", 4, -1},
      {"abcabc", "abc", INT_MAX, -1},
      {"abcabc", "abc", -2, 3},
      {"abcABC", "abc", 0, 0},  // case matters
      {"abc", "abcd", 0, -1},
      {"abc", "", 0, 3},        // the empty sub occurs at every index up to len
      {"abc", "", 3, 0},
      {"abc", "", 4, -1},
  };
  ExpectReverseSearch(cases, [](const char* text, const char* what, int skip) {
    return strrstr(text, what, skip);
  });
  EXPECT_EQ(strrstr(nullptr, "a", 0), nullptr);
  EXPECT_EQ(strrstr("a", nullptr, 0), nullptr);
}

TEST(Strirstr, MatchesAsciiLettersRegardlessOfCase) {
  const ReverseCase<const char*> cases[] = {
      {"ABCabc", "abc", 0, 3},
      {"ABCabc", "abc", 1, 0},
      {"abcABC", "ABC", 0, 3},
      {"a[b", "A{B", 0, -1},
      {"ab", "abc", 0, -1},
  };
  ExpectReverseSearch(cases, [](const char* text, const char* what, int skip) {
    return strirstr(text, what, skip);
  });
  EXPECT_EQ(strirstr(nullptr, "a", 0), nullptr);
}

// ---- Numbers to text ----------------------------------------------------------

TEST(NumberText, GivesTheFullText) {
  EXPECT_EQ(IntToString(INT_MIN), "-2147483648");
  EXPECT_EQ(IntToString(INT_MAX), "2147483647");
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(UIntToString(UINT_MAX), "4294967295");
  EXPECT_EQ(LongToString(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(LongToString(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(FloatToString(0.5f), "0.5");
  EXPECT_EQ(FloatToString(3.14159f), "3.14159");
  EXPECT_EQ(FloatToString(1e20f), "1e+20");
  EXPECT_EQ(DoubleToString(0.1), "0.100000");
  EXPECT_EQ(DoubleToString(-1.5), "-1.500000");
  EXPECT_EQ(DoubleToString(1e30), "1000000000000000019884624838656.000000");
}

// The "%f" text of the largest doubles runs to over 300 characters.
TEST(NumberText, HugeDoublesAreNotTruncated) {
  const std::string big = DoubleToString(1e308);
  ASSERT_EQ(big.size(), 316u);
  EXPECT_EQ(big.substr(0, 20), "10000000000000000109");
  EXPECT_EQ(big.substr(big.size() - 10), "336.000000");
  const std::string lowest = DoubleToString(-1.7976931348623157e308);
  EXPECT_EQ(lowest.size(), 317u);
  EXPECT_EQ(lowest.substr(0, 4), "-179");
}

// ---- Paths ----------------------------------------------------------------------

TEST(Paths, SplitAtTheLastSlashOrBackslash) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } const cases[] = {
      {"a/b/c.txt", "a/b", "c.txt"},
      {"a\\b\\c.txt", "a\\b", "c.txt"},
      {"a\\b/c", "a\\b", "c"},
      {"a/b\\c", "a/b", "c"},
      {"c.txt", "", ""},  // a bare name has neither
      {"dir/", "dir", ""},
      {"/x", "", "x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePathToDirPath(c.path), c.dir) << c.path;
    EXPECT_EQ(FilePathToFileName(c.path), c.name) << c.path;
  }
}

// ---- Local time -------------------------------------------------------------------

// Sets TZ for one test (POSIX zone strings, so no zone database is needed)
// and puts the process's zone back afterwards.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) oldZone_ = old;
    UseZone("UTC0");
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", oldZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

TEST_F(LocalTimeTest, FormatsInTheLocalZone) {
  char buf[kTimeStrSize];
  EXPECT_STREQ(GetTimeStr(1700000000u, buf), "2023-11-14 22:13:20");
  EXPECT_EQ(GetTimeStr(0u, buf), buf);
  EXPECT_STREQ(buf, "1970-01-01 00:00:00");
  EXPECT_STREQ(GetTimeStr(UINT32_MAX, buf), "2106-02-07 06:28:15");
  EXPECT_EQ(GetTimeStrM(1700000000u), "2023-11-14 22:13");
  char day[kDayStrSize];
  EXPECT_STREQ(GetDayStr(1700000000u, day), "2023-11-14");

  UseZone("JST-9");
  EXPECT_STREQ(GetTimeStr(1700000000u, buf), "2023-11-15 07:13:20");
  UseZone("EST5");
  EXPECT_STREQ(GetDayStr(0u, day), "1969-12-31");
}

// The caller's buffer is only as large as documented: nothing beyond it is written.
TEST_F(LocalTimeTest, WritesNoMoreThanTheDocumentedSize) {
  for (uint32_t t : {0u, 1700000000u, UINT32_MAX}) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    GetTimeStr(t, buf);
    EXPECT_EQ(std::strlen(buf), kTimeStrSize - 1);
    for (size_t i = kTimeStrSize; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << i;
    std::memset(buf, '#', sizeof buf);
    GetDayStr(t, buf);
    EXPECT_EQ(std::strlen(buf), kDayStrSize - 1);
    for (size_t i = kDayStrSize; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << i;
  }
}

// Whether text has the shape of layout, where '9' stands for any digit and
// every other character for itself.
bool HasLayout(const std::string& text, const std::string& layout) {
  if (text.size() != layout.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = layout[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == layout[i];
    if (!ok) return false;
  }
  return true;
}

TEST_F(LocalTimeTest, NowIsTheCurrentTimeInTheSameLayout) {
  const time_t before = std::time(nullptr);
  const std::string now = GetNowTimeStr();
  const time_t after = std::time(nullptr);
  EXPECT_TRUE(HasLayout(now, "9999-99-99 99:99:99")) << now;
  char first[kTimeStrSize], last[kTimeStrSize];
  GetTimeStr(static_cast<uint32_t>(before), first);
  GetTimeStr(static_cast<uint32_t>(after), last);
  EXPECT_TRUE(now == first || now == last) << now;
}

// Every moment of a local day maps to that day's own midnight, also on the
// days a daylight-saving switch makes 23 or 25 hours long.
TEST_F(LocalTimeTest, TodayIsTheMidnightThatStartsTheLocalDay) {
  UseZone("UTC0");
  EXPECT_EQ(GetToday(1700000000u), 1699920000);
  EXPECT_EQ(GetToday(1699920000u), 1699920000);

  struct Day {
    const char* zone;
    uint32_t aroundNoonUtc;  // some moment inside the day looked at
  } const days[] = {
      {"UTC0", 1700000000u},
      {"JST-9", 1700000000u},
      {"EST5", 1700000000u},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711886400u},  // 2024-03-31: 23 hours
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1730030400u},  // 2024-10-27: 25 hours
  };
  for (const auto& d : days) {
    UseZone(d.zone);
    const time_t probe = d.aroundNoonUtc;
    struct tm want;
    ASSERT_NE(localtime_r(&probe, &want), nullptr);
    int32_t midnight = 0;
    int moments = 0;
    // Walk from a little over a day before the probe to a day after it, in
    // 10-minute steps, and check every moment of the probe's local date.
    for (int64_t t = probe - 26 * 3600; t <= probe + 26 * 3600; t += 600) {
      const time_t now = static_cast<time_t>(t);
      struct tm lt;
      ASSERT_NE(localtime_r(&now, &lt), nullptr);
      if (lt.tm_yday != want.tm_yday) continue;
      const int32_t today = GetToday(static_cast<uint32_t>(t));
      if (moments++ == 0) midnight = today;
      ASSERT_EQ(today, midnight) << d.zone << " at " << t;
    }
    EXPECT_GE(moments, 23 * 6) << d.zone;
    const time_t start = midnight;
    struct tm lt;
    ASSERT_NE(localtime_r(&start, &lt), nullptr);
    EXPECT_EQ(lt.tm_yday, want.tm_yday) << d.zone;
    EXPECT_EQ(lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec, 0) << d.zone;
  }
}

TEST_F(LocalTimeTest, WeekDayFollowsTheLocalDate) {
  EXPECT_EQ(GetWeek(0u), 4);  // 1970-01-01 was a Thursday
  EXPECT_EQ(GetWeek(1700000000u), 2);
  UseZone("EST5");
  EXPECT_EQ(GetWeek(0u), 3);  // still Wednesday west of Greenwich
  UseZone("JST-9");
  EXPECT_EQ(GetWeek(1700000000u), 3);
}

}  // namespace QM_FILE_ID
}  // namespace
