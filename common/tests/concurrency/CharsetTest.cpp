/*
 * Tests the conversion routines of Charset.h. The six UTF converters are run from a table against
 * expected result codes and written prefixes. The cases pair 0 with success, 1 with a source that
 * ends partway through a character, 2 with a target that is too small, and 3 with illegal input.
 * Further tests cover the UTF-8 legality checks, wide and GBK string conversions, code_convert,
 * single code point encoding, and the locale-based conversions. For the locale conversions the
 * tests check that the process and thread locales come out unchanged, and that they work from
 * several threads at once.
 */
#include "Charset.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace QM_FILE_ID {

using Converter = int (*)(const char*, int, char*, int, ConversionFlags);

// Units of any width as the raw byte buffer the converters take.
template <typename Unit>
std::string Bytes(std::initializer_list<uint32_t> units) {
  // Appends each unit's in-memory bytes, so the buffer is in host byte order, the same order the
  // converters read.
  std::string out;
  for (uint32_t u : units) {
    // The cast keeps only the low bits of a value wider than Unit, so u16 entries must fit in 16
    // bits.
    Unit v = static_cast<Unit>(u);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return out;
}

// targetBytes is the target size in bytes, not units. written is checked only as a prefix, since
// bytes after it stay as filler.
struct UtfCase {
  const char* name;
  Converter convert;
  std::string source;
  ConversionFlags flags;
  int targetBytes;
  int result;
  std::string written;  // the expected start of the target buffer
};

std::vector<UtfCase> UtfCases() {
  const auto u8 = [](const char* s) { return std::string(s); };
  const auto u16 = Bytes<uint16_t>;
  const auto u32 = Bytes<uint32_t>;
  // The strict cases below stop at the first illegal unit and keep what was already written (for
  // example 0x41 before 0xD800). The lenient UTF-32 to UTF-16 cases write U+FFFD in place of a
  // lone surrogate or a value above U+10FFFF and go on.
  const ConversionFlags S = strictConversion, L = lenientConversion;
  return {
      // UTF-32 to UTF-16
      {"32to16 pair", ConvertUTF32toUTF16, u32({0x41, 0x1F600}), S, 16, 0, u16({0x41, 0xD83D, 0xDE00})},
      {"32to16 surrogate strict", ConvertUTF32toUTF16, u32({0x41, 0xD800, 0x42}), S, 16, 3, u16({0x41})},
      {"32to16 surrogate lenient", ConvertUTF32toUTF16, u32({0xD800, 0x41}), L, 16, 0, u16({0xFFFD, 0x41})},
      {"32to16 too big strict goes on", ConvertUTF32toUTF16, u32({0x110000, 0x41}), S, 16, 3, u16({0x41})},
      {"32to16 too big lenient", ConvertUTF32toUTF16, u32({0x110000}), L, 16, 0, u16({0xFFFD})},
      {"32to16 pair needs two units", ConvertUTF32toUTF16, u32({0x41, 0x1F600}), S, 4, 2, u16({0x41})},
      // UTF-16 to UTF-32
      {"16to32 pair", ConvertUTF16toUTF32, u16({0xD83D, 0xDE00, 0x41}), S, 16, 0, u32({0x1F600, 0x41})},
      {"16to32 high last", ConvertUTF16toUTF32, u16({0x41, 0xD83D}), L, 16, 1, u32({0x41})},
      {"16to32 lone low strict", ConvertUTF16toUTF32, u16({0xDE00}), S, 16, 3, ""},
      {"16to32 high then plain strict", ConvertUTF16toUTF32, u16({0xD83D, 0x41}), S, 16, 3, ""},
      {"16to32 high then plain lenient", ConvertUTF16toUTF32, u16({0xD83D, 0x41}), L, 16, 0, u32({0xD83D, 0x41})},
      {"16to32 target full", ConvertUTF16toUTF32, u16({0x41, 0x42}), S, 4, 2, u32({0x41})},
      // UTF-16 to UTF-8
      {"16to8 cjk", ConvertUTF16toUTF8, u16({0x4E2D}), S, 8, 0, u8("\xE4\xB8\xAD")},
      {"16to8 pair", ConvertUTF16toUTF8, u16({0xD83D, 0xDE00}), S, 8, 0, u8("\xF0\x9F\x98\x80")},
      {"16to8 lone low lenient", ConvertUTF16toUTF8, u16({0xDE00}), L, 8, 0, u8("\xED\xB8\x80")},
      {"16to8 target full", ConvertUTF16toUTF8, u16({0x41, 0x4E2D}), S, 3, 2, u8("A")},
      // UTF-8 to UTF-16
      {"8to16 pair", ConvertUTF8toUTF16, u8("\xF0\x9F\x98\x80"), S, 8, 0, u16({0xD83D, 0xDE00})},
      {"8to16 cut short", ConvertUTF8toUTF16, u8("A\xE4\xB8"), S, 8, 1, u16({0x41})},
      {"8to16 overlong", ConvertUTF8toUTF16, u8("\xC0\x80"), L, 8, 3, ""},
      {"8to16 encoded surrogate lenient", ConvertUTF8toUTF16, u8("\xED\xA0\x80"), L, 8, 3, ""},
      {"8to16 above max", ConvertUTF8toUTF16, u8("\xF4\x90\x80\x80"), L, 8, 3, ""},
      {"8to16 pair needs two units", ConvertUTF8toUTF16, u8("\xF0\x9F\x98\x80"), S, 2, 2, ""},
      // UTF-32 to UTF-8
      {"32to8 too big writes FFFD", ConvertUTF32toUTF8, u32({0x110000, 0x41}), S, 8, 3, u8("\xEF\xBF\xBD" "A")},
      {"32to8 surrogate strict", ConvertUTF32toUTF8, u32({0x41, 0xD800}), S, 8, 3, u8("A")},
      {"32to8 surrogate lenient", ConvertUTF32toUTF8, u32({0xD800}), L, 8, 0, u8("\xED\xA0\x80")},
      {"32to8 target full", ConvertUTF32toUTF8, u32({0x41, 0x1F600}), S, 4, 2, u8("A")},
      // UTF-8 to UTF-32
      {"8to32 cjk", ConvertUTF8toUTF32, u8("\xE4\xB8\xAD"), S, 8, 0, u32({0x4E2D})},
      {"8to32 lone lead", ConvertUTF8toUTF32, u8("\xC3"), S, 8, 1, ""},
      {"8to32 stray continuation", ConvertUTF8toUTF32, u8("A\x80"), S, 8, 3, u32({0x41})},
      {"8to32 bad continuation", ConvertUTF8toUTF32, u8("\xED\x41\x80"), L, 8, 3, ""},
      {"8to32 five-byte form", ConvertUTF8toUTF32, u8("\xF8\x88\x80\x80\x80"), L, 8, 3, ""},
      {"8to32 target full", ConvertUTF8toUTF32, u8("AB"), S, 4, 2, u32({0x41})},
  };
}

TEST(CharsetTest, UtfConvertersFollowTheReferenceDecisions) {
  for (const UtfCase& c : UtfCases()) {
    SCOPED_TRACE(c.name);
    // Fills the target with 'Z' so that bytes the converter never wrote cannot pass for expected
    // output.
    std::string target(static_cast<size_t>(c.targetBytes), '\x5A');
    // Both lengths are byte counts. For example, "32to16 pair needs two units" gives 4 target
    // bytes, which is room for 0x41 and only one half of the surrogate pair, so the result is 2
    // with only 0x41 written.
    int r = c.convert(c.source.data(), static_cast<int>(c.source.size()), target.data(), c.targetBytes, c.flags);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(target.substr(0, c.written.size()), c.written);
  }
}

TEST(CharsetTest, UtfConvertersAcceptEmptyAndUnalignedBuffers) {
  char out[16] = {};
  EXPECT_EQ(ConvertUTF8toUTF32("abc", 0, out, sizeof out, strictConversion), 0);
  // A negative length with a null source is treated as nothing to convert and returns success.
  EXPECT_EQ(ConvertUTF16toUTF8(nullptr, -5, out, sizeof out, strictConversion), 0);
  // Odd addresses for 16- and 32-bit data.
  std::string src = "x" + Bytes<uint32_t>({0x4E2D, 0x41});
  char dst[1 + 8] = {};
  // Both the source and the target start one byte past an aligned address, so the converters must
  // read and write units that are not aligned.
  ASSERT_EQ(ConvertUTF32toUTF16(src.data() + 1, 8, dst + 1, 8, strictConversion), 0);
  EXPECT_EQ(std::string(dst + 1, 4), Bytes<uint16_t>({0x4E2D, 0x41}));
}

TEST(CharsetTest, Utf8LegalityTests) {
  struct Case {
    const char* text;
    bool legal;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xE4\xB8\xAD\xC3\xA9", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // encoded surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE4\xB8", false},          // cut short
      {"\x80", false},
      {"\xED\x41\x80", false},      // a continuation byte below 0x80
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A length of 0 makes the check cover the whole NUL-terminated text.
    EXPECT_EQ(isLegalUTF8String(c.text, 0), c.legal);
  }
  // An explicit length stops before the rest of the text.
  EXPECT_TRUE(isLegalUTF8String("ab\xC3", 2));
  const unsigned char seq[] = {0xE4, 0xB8, 0xAD};
  EXPECT_TRUE(isLegalUTF8Sequence(seq, seq + 3));
  // The end pointer cuts the three-byte character after two bytes, which is rejected as
  // incomplete.
  EXPECT_FALSE(isLegalUTF8Sequence(seq, seq + 2));
  EXPECT_TRUE(isLegalUTF8(seq, 3));
  EXPECT_FALSE(isLegalUTF8(seq, 5));
}

TEST(CharsetTest, WideAndUtf8StringConversions) {
  EXPECT_EQ(Utf8ToWStr("\xE4\xB8\xAD"), std::wstring(1, static_cast<wchar_t>(0x4E2D)));
  EXPECT_EQ(Utf8ToWStr("a\xF0\x9F\x98\x80"), std::wstring({L'a', static_cast<wchar_t>(0x1F600)}));
  // A lone lead byte gives an empty result and not a partial one.
  EXPECT_EQ(Utf8ToWStr("\xC3"), L"");
  EXPECT_EQ(Utf8ToWStr(""), L"");
  EXPECT_EQ(Utf8ToWStr(nullptr), L"");

  std::wstring tenEmoji(10, static_cast<wchar_t>(0x1F600));
  std::string utf8 = WStrToUtf8(tenEmoji.c_str());
  // Ten characters above U+FFFF at four UTF-8 bytes each come to 40 bytes.
  ASSERT_EQ(utf8.size(), 40u);
  EXPECT_EQ(utf8.substr(36), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToWStr(utf8.c_str()), tenEmoji);
  const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  // A single illegal wide character makes the whole result empty, including the valid 'a' before
  // it.
  EXPECT_EQ(WStrToUtf8(surrogate), "");
  const wchar_t tooBig[] = {L'a', static_cast<wchar_t>(0x110000), 0};
  EXPECT_EQ(WStrToUtf8(tooBig), "");
}

TEST(CharsetTest, GbkConversions) {
  EXPECT_EQ(Utf8ToGBK("plain"), "plain");
  EXPECT_EQ(Utf8ToGBK("\xE4\xB8\xAD\xE6\x96\x87"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(GBKToUtf8("\xD6\xD0"), "\xE4\xB8\xAD");
  EXPECT_EQ(GBKToUtf8("x\xD6\xD0\xCE\xC4y"), "x\xE4\xB8\xAD\xE6\x96\x87y");
  // Failures give the input unchanged.
  EXPECT_EQ(Utf8ToGBK("bad \xC3("), "bad \xC3(");
  EXPECT_EQ(Utf8ToGBK("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");  // no GBK form
  EXPECT_EQ(GBKToUtf8("cut \x81"), "cut \x81");
  EXPECT_EQ(GBKToWStr("\xD6\xD0"), std::wstring(1, static_cast<wchar_t>(0x4E2D)));
  const wchar_t zhong[] = {static_cast<wchar_t>(0x4E2D), 0};
  EXPECT_EQ(WStrToGBK(zhong), "\xD6\xD0");

  char out[8];
  // Plain char arrays are used because code_convert takes non-const pointers.
  char from[] = "utf-8", to[] = "gbk", bogus[] = "no-such-charset", in[] = "\xE4\xB8\xAD";
  EXPECT_EQ(code_convert(from, to, in, 3, out, sizeof out), 0);
  // Reading out as a C string expects code_convert to have ended the two GBK bytes with a zero
  // byte.
  EXPECT_EQ(std::string(out), "\xD6\xD0");
  // An unknown charset name gives -1.
  EXPECT_EQ(code_convert(from, bogus, in, 3, out, sizeof out), -1);
}

// Texts whose converted form is longest for their length: each byte 0x80 is
// the euro sign, three UTF-8 bytes.
TEST(CharsetTest, GbkConversionsHaveRoomForTheLongestResult) {
  // The mixed case grows from 5 GBK bytes to 10 UTF-8 bytes (1 + 3 + 3 + 3). The 1000-byte case
  // grows to 3000 bytes.
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    std::string gbk;
    std::string utf8;
  } cases[] = {
      {"\x80", euro},
      {"\x80\x80\x80\x80", euro + euro + euro + euro},
      {"x\x80\xD6\xD0\x80", "x" + euro + "\xE4\xB8\xAD" + euro},
      {std::string(1000, '\x80'), [&] {
         std::string many;
         for (int i = 0; i < 1000; ++i) many += euro;
         return many;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GBKToUtf8(c.gbk.c_str()), c.utf8) << c.gbk.size() << " GBK bytes";
    EXPECT_EQ(Utf8ToGBK(c.utf8.c_str()), c.gbk) << c.utf8.size() << " UTF-8 bytes";
  }
  EXPECT_EQ(GBKToWStr("\x80\x80"), std::wstring(2, static_cast<wchar_t>(0x20AC)));
}

TEST(CharsetTest, EncodeUtf8CodePointReplacesWhatIsNoCharacter) {
  char out[4];
  // The return value is the number of bytes written, which becomes the string length.
  EXPECT_EQ(std::string(out, EncodeUTF8CodePoint(0x41, out)), "A");
  EXPECT_EQ(std::string(out, EncodeUTF8CodePoint(0xE9, out)), "\xC3\xA9");
  EXPECT_EQ(std::string(out, EncodeUTF8CodePoint(0x1F600, out)), "\xF0\x9F\x98\x80");
  // A lone low surrogate and a value past U+10FFFF both come out as the three bytes of U+FFFD.
  EXPECT_EQ(std::string(out, EncodeUTF8CodePoint(0xDC00, out)), "\xEF\xBF\xBD");
  EXPECT_EQ(std::string(out, EncodeUTF8CodePoint(0x110000, out)), "\xEF\xBF\xBD");
}

// Runs each test with LANG=C.UTF-8 and restores the variable afterwards.
class LocaleConversionTest : public ::testing::Test {
 protected:
  // Saves whether LANG was set and its value, so that TearDown can put back exactly that state,
  // including the variable being absent.
  void SetUp() override {
    const char* lang = std::getenv("LANG");
    hadLang_ = lang != nullptr;
    if (hadLang_) savedLang_ = lang;
    setenv("LANG", "C.UTF-8", 1);
  }
  void TearDown() override {
    if (hadLang_) {
      setenv("LANG", savedLang_.c_str(), 1);
    } else {
      unsetenv("LANG");
    }
  }

 private:
  bool hadLang_ = false;
  std::string savedLang_;
};

TEST_F(LocaleConversionTest, ConvertsInTheLangLocaleWithoutTouchingTheProcessLocale) {
  std::string before = setlocale(LC_CTYPE, nullptr);
  // uselocale with a zero argument only queries the thread's locale, so the call itself changes
  // nothing before the comparison below.
  locale_t threadBefore = uselocale(static_cast<locale_t>(0));

  EXPECT_EQ(StrToWStr("a\xE4\xB8\xAD"), std::wstring({L'a', static_cast<wchar_t>(0x4E2D)}));
  // One byte that is invalid in UTF-8 makes the whole result empty.
  EXPECT_EQ(StrToWStr("bad \xFF"), L"");
  EXPECT_EQ(StrToWStr(""), L"");
  const wchar_t zhong[] = {L'a', static_cast<wchar_t>(0x4E2D), 0};
  EXPECT_EQ(WStrToStr(zhong), "a\xE4\xB8\xAD");
  EXPECT_EQ(WStrToStr(L""), "");

  EXPECT_EQ(before, setlocale(LC_CTYPE, nullptr));
  EXPECT_EQ(threadBefore, uselocale(static_cast<locale_t>(0)));

  // Without LANG the thread's current locale applies and stays.
  unsetenv("LANG");
  // TearDown still restores LANG, because hadLang_ was recorded before this unsetenv.
  EXPECT_EQ(StrToWStr("plain"), L"plain");
  EXPECT_EQ(before, setlocale(LC_CTYPE, nullptr));
}

TEST_F(LocaleConversionTest, ManyThreadsConvertAtOnce) {
  std::string before = setlocale(LC_CTYPE, nullptr);
  // Each thread uses its own digit, so a result that took another thread's text, or the wrong
  // locale, fails the comparison. The count is atomic because all threads update it.
  constexpr int kThreads = 8, kRounds = 1500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      const wchar_t wide[] = {static_cast<wchar_t>(0x4E2D), static_cast<wchar_t>(L'0' + t), 0};
      std::string narrow = std::string("\xE4\xB8\xAD") + static_cast<char>('0' + t);
      for (int i = 0; i < kRounds; ++i) {
        if (StrToWStr(narrow.c_str()) != wide) ++failures;
        if (WStrToStr(wide) != narrow) ++failures;
        if (Utf8ToWStr(narrow.c_str()) != wide) ++failures;
        // Round-trips through GBK, which checks the iconv path alongside the locale-based ones.
        if (GBKToUtf8(Utf8ToGBK(narrow.c_str()).c_str()) != narrow) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(before, setlocale(LC_CTYPE, nullptr));
}

}  // namespace QM_FILE_ID
}  // namespace
