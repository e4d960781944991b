#include "Charset.h"

#include <iconv.h>
#include <locale.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <utility>
#include <vector>

static_assert(sizeof(wchar_t) == 4, "wide strings hold UTF-32 on this platform");

namespace {

constexpr uint32_t kReplacementChar = 0xFFFD;
constexpr uint32_t kMaxBmp = 0xFFFF;
constexpr uint32_t kMaxLegalUtf32 = 0x10FFFF;
constexpr uint32_t kHighSurrogateStart = 0xD800;
constexpr uint32_t kHighSurrogateEnd = 0xDBFF;
constexpr uint32_t kLowSurrogateStart = 0xDC00;
constexpr uint32_t kLowSurrogateEnd = 0xDFFF;
constexpr uint32_t kHalfBase = 0x10000;
constexpr uint32_t kHalfMask = 0x3FF;
constexpr int kHalfShift = 10;

bool IsSurrogate(uint32_t ch) { return ch >= kHighSurrogateStart && ch <= kLowSurrogateEnd; }
bool IsHighSurrogate(uint32_t ch) { return ch >= kHighSurrogateStart && ch <= kHighSurrogateEnd; }
bool IsLowSurrogate(uint32_t ch) { return ch >= kLowSurrogateStart && ch <= kLowSurrogateEnd; }

// Units are read and written through memcpy: caller buffers are char arrays
// with no alignment promise.
template <typename Unit>
Unit LoadUnit(const char* base, size_t index) {
  Unit u;
  std::memcpy(&u, base + index * sizeof(Unit), sizeof(Unit));
  return u;
}

template <typename Unit>
void StoreUnit(char* base, size_t index, uint32_t value) {
  Unit u = static_cast<Unit>(value);
  std::memcpy(base + index * sizeof(Unit), &u, sizeof(Unit));
}

// Number of bytes that follow a UTF-8 lead byte, as the lead byte claims.
size_t TrailingBytes(unsigned char lead) {
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// Bytes needed for ch (which must be at most 0x10FFFF; surrogates included).
size_t Utf8Length(uint32_t ch) {
  if (ch < 0x80) return 1;
  if (ch < 0x800) return 2;
  if (ch < 0x10000) return 3;
  return 4;
}

// Encodes ch (at most 0x10FFFF, surrogates allowed) in len bytes.
void EncodeUtf8Raw(uint32_t ch, size_t len, unsigned char* out) {
  static const unsigned char kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  for (size_t i = len - 1; i > 0; --i) {
    out[i] = static_cast<unsigned char>((ch & 0x3F) | 0x80);
    ch >>= 6;
  }
  out[0] = static_cast<unsigned char>(ch | kFirstByteMark[len]);
}

// Decodes the legal sequence of 1 to 4 bytes at p.
uint32_t DecodeUtf8(const unsigned char* p, size_t len) {
  static const unsigned char kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t ch = p[0] & kLeadMask[len];
  for (size_t i = 1; i < len; ++i) ch = (ch << 6) | (p[i] & 0x3F);
  return ch;
}

// Reads one code point of UTF-8 at src[i..n). On conversionOK, ch holds it
// and i has moved past it; otherwise i is unchanged.
int ReadUtf8(const unsigned char* src, size_t n, size_t& i, uint32_t& ch) {
  size_t extra = TrailingBytes(src[i]);
  if (extra >= n - i) return sourceExhausted;
  if (!isLegalUTF8(src + i, static_cast<int>(extra + 1))) return sourceIllegal;
  ch = DecodeUtf8(src + i, extra + 1);
  i += extra + 1;
  return conversionOK;
}

// Reads one code point of UTF-16 at units [i..n). A high surrogate followed by
// a low one is combined; lone surrogates stop a strict conversion and pass
// through a lenient one unchanged; a high surrogate as the last unit always
// stops. On conversionOK i has moved past what was read.
int ReadUtf16(const char* src, size_t n, size_t& i, uint32_t& ch, ConversionFlags flags) {
  ch = LoadUnit<uint16_t>(src, i);
  if (IsHighSurrogate(ch)) {
    if (i + 1 >= n) return sourceExhausted;
    uint32_t ch2 = LoadUnit<uint16_t>(src, i + 1);
    if (IsLowSurrogate(ch2)) {
      ch = ((ch - kHighSurrogateStart) << kHalfShift) + (ch2 - kLowSurrogateStart) + kHalfBase;
      i += 2;
      return conversionOK;
    }
    if (flags == strictConversion) return sourceIllegal;
  } else if (flags == strictConversion && IsLowSurrogate(ch)) {
    return sourceIllegal;
  }
  ++i;
  return conversionOK;
}

// Writes ch as UTF-8 at dst[j..cap) when it fits; false when it does not.
bool WriteUtf8(uint32_t ch, char* dst, size_t cap, size_t& j) {
  size_t len = Utf8Length(ch);
  if (len > cap - j) return false;
  EncodeUtf8Raw(ch, len, reinterpret_cast<unsigned char*>(dst + j));
  j += len;
  return true;
}

// Writes one code point as UTF-16 at dst[j..cap): a value above U+FFFF as a
// surrogate pair (which needs room for both units). A surrogate value or a
// value above 0x10FFFF is sourceIllegal in strict mode (nothing written) and
// U+FFFD in lenient mode. targetExhausted writes nothing.
int WriteUtf16(uint32_t ch, char* dst, size_t cap, size_t& j, ConversionFlags flags) {
  if (j >= cap) return targetExhausted;
  if (IsSurrogate(ch) || ch > kMaxLegalUtf32) {
    if (flags == strictConversion) return sourceIllegal;
    ch = kReplacementChar;
  }
  if (ch <= kMaxBmp) {
    StoreUnit<uint16_t>(dst, j++, ch);
    return conversionOK;
  }
  if (j + 1 >= cap) return targetExhausted;
  ch -= kHalfBase;
  StoreUnit<uint16_t>(dst, j++, (ch >> kHalfShift) + kHighSurrogateStart);
  StoreUnit<uint16_t>(dst, j++, (ch & kHalfMask) + kLowSurrogateStart);
  return conversionOK;
}

// The converters proper: unit counts in size_t, `written` receives the number
// of target units written.
int Utf32To16(const char* src, size_t n, char* dst, size_t cap, ConversionFlags flags, size_t& written) {
  int result = conversionOK;
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t ch = LoadUnit<uint32_t>(src, i);
    int step = WriteUtf16(ch, dst, cap, j, flags);
    if (step == conversionOK) continue;
    result = step;
    // A strict value above 0x10FFFF is left out and the conversion goes on;
    // everything else stops it.
    if (step != sourceIllegal || ch <= kMaxBmp) break;
  }
  written = j;
  return result;
}

// Reads UTF-16 code points and hands each to write, which answers
// conversionOK to go on or the result that stops the conversion.
template <typename Write>
int FromUtf16(const char* src, size_t n, ConversionFlags flags, Write write) {
  size_t i = 0;
  while (i < n) {
    uint32_t ch;
    int result = ReadUtf16(src, n, i, ch, flags);
    if (result == conversionOK) result = write(ch);
    if (result != conversionOK) return result;
  }
  return conversionOK;
}

// The same for UTF-8. The legality test refuses encoded surrogates and values
// above 0x10FFFF, so write only ever sees Unicode scalar values.
template <typename Write>
int FromUtf8(const char* src, size_t n, Write write) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0;
  while (i < n) {
    uint32_t ch;
    int result = ReadUtf8(bytes, n, i, ch);
    if (result == conversionOK) result = write(ch);
    if (result != conversionOK) return result;
  }
  return conversionOK;
}

int WriteUtf32(uint32_t ch, char* dst, size_t cap, size_t& j) {
  if (j >= cap) return targetExhausted;
  StoreUnit<uint32_t>(dst, j++, ch);
  return conversionOK;
}

int Utf16To32(const char* src, size_t n, char* dst, size_t cap, ConversionFlags flags, size_t& written) {
  size_t j = 0;
  int result = FromUtf16(src, n, flags, [&](uint32_t ch) { return WriteUtf32(ch, dst, cap, j); });
  written = j;
  return result;
}

int Utf16To8(const char* src, size_t n, char* dst, size_t cap, ConversionFlags flags, size_t& written) {
  size_t j = 0;
  int result = FromUtf16(src, n, flags, [&](uint32_t ch) {
    return WriteUtf8(ch, dst, cap, j) ? conversionOK : targetExhausted;
  });
  written = j;
  return result;
}

int Utf8To16(const char* src, size_t n, char* dst, size_t cap, ConversionFlags flags, size_t& written) {
  size_t j = 0;
  int result = FromUtf8(src, n, [&](uint32_t ch) { return WriteUtf16(ch, dst, cap, j, flags); });
  written = j;
  return result;
}

int Utf8To32(const char* src, size_t n, char* dst, size_t cap, ConversionFlags, size_t& written) {
  size_t j = 0;
  int result = FromUtf8(src, n, [&](uint32_t ch) { return WriteUtf32(ch, dst, cap, j); });
  written = j;
  return result;
}

int Utf32To8(const char* src, size_t n, char* dst, size_t cap, ConversionFlags flags, size_t& written) {
  int result = conversionOK;
  size_t i = 0, j = 0;
  while (i < n) {
    uint32_t ch = LoadUnit<uint32_t>(src, i);
    if (flags == strictConversion && IsSurrogate(ch)) {
      result = sourceIllegal;
      break;
    }
    int step = conversionOK;
    if (ch > kMaxLegalUtf32) {
      // Both modes write the replacement and carry on.
      ch = kReplacementChar;
      step = sourceIllegal;
    }
    if (!WriteUtf8(ch, dst, cap, j)) {
      result = targetExhausted;
      break;
    }
    if (step != conversionOK) result = step;
    ++i;
  }
  written = j;
  return result;
}

using CoreConverter = int (*)(const char*, size_t, char*, size_t, ConversionFlags, size_t&);

// Adapts the public (pointer, byte count) form to a core converter.
int RunConverter(CoreConverter convert, size_t srcUnit, size_t dstUnit, const char* src, int srcBytes,
                 char* dst, int dstBytes, ConversionFlags flags) {
  if (srcBytes <= 0 || src == nullptr) return conversionOK;
  size_t cap = (dstBytes > 0 && dst != nullptr) ? static_cast<size_t>(dstBytes) / dstUnit : 0;
  size_t written = 0;
  return convert(src, static_cast<size_t>(srcBytes) / srcUnit, dst, cap, flags, written);
}

// The locale that LANG names, made once per distinct LANG value and kept for
// the life of the process: freeing a locale while another thread converts
// in one of the same name races inside the C library's conversion cache.
// Null when LANG is unset or names no usable locale. Each thread remembers
// its last answer, so the shared table is locked only when LANG changes.
locale_t LangLocale() {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr) return static_cast<locale_t>(0);
  thread_local std::string lastLang;
  thread_local locale_t lastLocale = static_cast<locale_t>(0);
  if (lastLocale != static_cast<locale_t>(0) && lastLang == lang) return lastLocale;

  static std::mutex mutex;
  // Never destroyed: the locales outlive every thread that may use them.
  static auto* made = new std::vector<std::pair<std::string, locale_t>>();
  std::lock_guard<std::mutex> hold(mutex);
  locale_t found = static_cast<locale_t>(0);
  for (const auto& entry : *made) {
    if (entry.first == lang) found = entry.second;
  }
  if (found == static_cast<locale_t>(0)) {
    found = newlocale(LC_CTYPE_MASK, lang, static_cast<locale_t>(0));
    if (found == static_cast<locale_t>(0)) return found;
    made->emplace_back(lang, found);
  }
  lastLang = lang;
  lastLocale = found;
  return found;
}

// Makes the locale that LANG names the calling thread's locale for the
// object's lifetime. Only this thread is affected; the process-wide locale
// and every other thread keep theirs. When LANG is unset or names no usable
// locale, nothing changes and the thread's current locale applies.
class ScopedLangLocale {
 public:
  ScopedLangLocale() : locale_(LangLocale()) {
    if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
  }
  ~ScopedLangLocale() {
    if (locale_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  ScopedLangLocale(const ScopedLangLocale&) = delete;
  ScopedLangLocale& operator=(const ScopedLangLocale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// iconv of a whole zero-terminated text into a zeroed buffer of outLen bytes;
// the converted text, or the input unchanged on any failure.
std::string IconvText(const char* from, const char* to, const char* text, size_t outLen) {
  size_t inLen = std::strlen(text) + 1;  // the NUL goes along
  if (inLen > UINT32_MAX || outLen > UINT32_MAX) return text;
  std::string out(outLen, '\0');
  std::string fromName(from), toName(to);
  int r = code_convert(fromName.data(), toName.data(), const_cast<char*>(text), static_cast<unsigned>(inLen),
                       out.data(), static_cast<unsigned>(outLen));
  if (r == -1) return text;
  return std::string(out.c_str());
}

}  // namespace

bool isLegalUTF8(const unsigned char* seq, int length) {
  if (length < 1 || length > 4) return false;
  unsigned char lead = seq[0];
  if (lead >= 0x80 && lead < 0xC2) return false;
  if (lead > 0xF4) return false;
  for (int i = 1; i < length; ++i) {
    if (seq[i] < 0x80 || seq[i] > 0xBF) return false;
  }
  if (length >= 2) {
    unsigned char second = seq[1];
    switch (lead) {
      case 0xE0: if (second < 0xA0) return false; break;
      case 0xED: if (second > 0x9F) return false; break;
      case 0xF0: if (second < 0x90) return false; break;
      case 0xF4: if (second > 0x8F) return false; break;
      default: break;
    }
  }
  return true;
}

bool isLegalUTF8Sequence(const unsigned char* src, const unsigned char* srcEnd) {
  if (src == nullptr || src >= srcEnd) return false;
  size_t length = TrailingBytes(*src) + 1;
  if (length > static_cast<size_t>(srcEnd - src)) return false;
  return isLegalUTF8(src, static_cast<int>(length));
}

bool isLegalUTF8String(const char* text, int len) {
  if (text == nullptr) return false;
  size_t n = len > 0 ? static_cast<size_t>(len) : (len == 0 ? std::strlen(text) : 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + n;
  while (p < end) {
    if (!isLegalUTF8Sequence(p, end)) return false;
    p += TrailingBytes(*p) + 1;
  }
  return true;
}

int EncodeUTF8CodePoint(unsigned codePoint, char* out) {
  uint32_t ch = codePoint;
  if (ch > kMaxLegalUtf32 || IsSurrogate(ch)) ch = kReplacementChar;
  size_t len = Utf8Length(ch);
  EncodeUtf8Raw(ch, len, reinterpret_cast<unsigned char*>(out));
  return static_cast<int>(len);
}

int ConvertUTF32toUTF16(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags) {
  return RunConverter(Utf32To16, 4, 2, src, srcBytes, dst, dstBytes, flags);
}

int ConvertUTF16toUTF32(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags) {
  return RunConverter(Utf16To32, 2, 4, src, srcBytes, dst, dstBytes, flags);
}

int ConvertUTF16toUTF8(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags) {
  return RunConverter(Utf16To8, 2, 1, src, srcBytes, dst, dstBytes, flags);
}

int ConvertUTF8toUTF16(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags) {
  return RunConverter(Utf8To16, 1, 2, src, srcBytes, dst, dstBytes, flags);
}

int ConvertUTF32toUTF8(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags) {
  return RunConverter(Utf32To8, 4, 1, src, srcBytes, dst, dstBytes, flags);
}

int ConvertUTF8toUTF32(const char* src, int srcBytes, char* dst, int dstBytes, ConversionFlags flags) {
  return RunConverter(Utf8To32, 1, 4, src, srcBytes, dst, dstBytes, flags);
}

std::wstring Utf8ToWStr(const char* text) {
  if (text == nullptr) return std::wstring();
  size_t len = std::strlen(text);
  // Room for one wide character per byte, the NUL and a little slack.
  std::wstring out(len + 3, L'\0');
  size_t written = 0;
  int r = Utf8To32(text, len + 1, reinterpret_cast<char*>(out.data()), out.size(), strictConversion, written);
  if (r != conversionOK || written == 0) return std::wstring();
  out.resize(written - 1);
  return out;
}

std::string WStrToUtf8(const wchar_t* text) {
  if (text == nullptr) return std::string();
  size_t len = std::wcslen(text);
  std::string out(4 * len + 1, '\0');
  size_t written = 0;
  int r = Utf32To8(reinterpret_cast<const char*>(text), len + 1, out.data(), out.size(), strictConversion, written);
  if (r != conversionOK || written == 0) return std::string();
  out.resize(written - 1);
  return out;
}

std::wstring StrToWStr(const char* text) {
  if (text == nullptr) return std::wstring();
  ScopedLangLocale locale;
  size_t n = std::mbstowcs(nullptr, text, 0);
  if (n == static_cast<size_t>(-1) || n == 0) return std::wstring();
  std::wstring out(n, L'\0');
  if (std::mbstowcs(out.data(), text, n) != n) return std::wstring();
  return out;
}

std::string WStrToStr(const wchar_t* text) {
  if (text == nullptr) return std::string();
  ScopedLangLocale locale;
  size_t n = std::wcstombs(nullptr, text, 0);
  if (n == static_cast<size_t>(-1) || n == 0) return std::string();
  std::string out(n, '\0');
  if (std::wcstombs(out.data(), text, n) != n) return std::string();
  return out;
}

int code_convert(char* from, char* to, char* in, unsigned inLen, char* out, unsigned outLen) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  std::memset(out, 0, outLen);
  char* inPtr = in;
  size_t inLeft = inLen;
  char* outPtr = out;
  size_t outLeft = outLen;
  size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  return r == static_cast<size_t>(-1) ? -1 : static_cast<int>(r);
}

std::string Utf8ToGBK(const char* text) {
  if (text == nullptr) return std::string();
  // GBK never needs more bytes than UTF-8 for the same text: one byte for
  // one, two for two or three (the euro sign's three become one), and a
  // four-byte character has no GBK form.
  return IconvText("utf-8", "gbk", text, std::strlen(text) + 2);
}

std::string GBKToUtf8(const char* text) {
  if (text == nullptr) return std::string();
  // Sized for the worst case, three UTF-8 bytes per GBK byte: the single
  // byte 0x80 is the euro sign (a two-byte character needs at most three).
  return IconvText("gbk", "utf-8", text, 3 * std::strlen(text) + 4);
}

std::wstring GBKToWStr(const char* text) { return Utf8ToWStr(GBKToUtf8(text).c_str()); }

std::string WStrToGBK(const wchar_t* text) { return Utf8ToGBK(WStrToUtf8(text).c_str()); }
