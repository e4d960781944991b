// StringUtil: free functions on byte strings, number texts, file paths and
// local time, shared by the compiler, the debugger and the built-in library.
//
// Every text is a byte string (std::string or NUL-terminated). Case-blind
// comparisons know ASCII only; nothing here looks at a locale or an encoding.
// No function reports errors: each answers null, an empty text or a copy of
// its input when there is nothing to do. Every function is reentrant; the
// local-time ones use the reentrant C library conversion, so they may run on
// many threads at once.
//
// The search functions live in the global namespace beside the C library's.
// strrchr(text, c, skip) is an overload of the C function by arity: a call
// with two arguments still reaches the C library, and skip therefore has no
// default value.
#ifndef QM_COMMON_STRING_UTIL_H
#define QM_COMMON_STRING_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- Splitting and replacing ----------------------------------------------

// Appends the tokens of text, cut at whole occurrences of sep, to out (out is
// not cleared). After a separator every following byte that occurs anywhere
// in sep is skipped too, so runs of separators give no empty tokens in the
// middle. A leading separator gives one empty first token, a trailing one (or
// a trailing run) one empty last token, a text without sep gives itself, an
// empty text gives nothing and an empty sep gives len(text) + 1 empty tokens.
void SplitString(const std::string& text, const std::string& sep, std::vector<std::string>& out);

namespace string_util_detail {

// Calls at(i), in ascending order, for every index i at which text holds the
// byte c. Thirty-two bytes are compared per step: a text cut into many short
// pieces would otherwise pay a whole search call for every piece.
template <typename At>
void ForEachByteAt(std::string_view text, char c, At&& at) {
  const char* data = text.data();
  const size_t size = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  for (; size - i >= 32; i += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
    uint32_t found = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, wanted))) |
                     static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, wanted))) << 16;
    while (found != 0) {
      at(i + static_cast<size_t>(__builtin_ctz(found)));
      found &= found - 1;
    }
  }
#endif
  for (; i < size; ++i) {
    if (data[i] == c) at(i);
  }
}

}  // namespace string_util_detail

// The same cutting as SplitString, handing each token to take in order as a
// view into text, so a caller that keeps the tokens elsewhere copies each once.
template <typename Take>
void SplitStringEach(std::string_view text, std::string_view sep, Take&& take) {
  if (text.empty()) return;
  if (sep.size() == 1) {
    // A one-byte separator (the usual case): the tokens are the runs of the
    // other bytes, and a separator at either end adds one empty token there.
    const char* data = text.data();
    if (data[0] == sep[0]) take(std::string_view());
    size_t start = 0;  // where the token after the last separator starts
    string_util_detail::ForEachByteAt(text, sep[0], [&](size_t at) {
      if (at > start) take(std::string_view(data + start, at - start));
      start = at + 1;
    });
    take(std::string_view(data + start, text.size() - start));  // empty after a last separator
    return;
  }
  constexpr size_t kBeyond = std::string_view::npos;
  size_t p = 0;
  for (;;) {
    const bool beyond = p == kBeyond;
    const size_t found = beyond ? kBeyond : text.find(sep, p);
    if (beyond || found == p) {
      take(std::string_view());
    } else if (found == kBeyond) {
      take(text.substr(p));
      return;
    } else {
      take(text.substr(p, found - p));
      p = found;
    }
    if (beyond) return;
    // Past the separator that starts at p, skip every byte that belongs to
    // sep's set of bytes; this is what folds runs of separators into one.
    if (p + 1 >= text.size()) {
      p = kBeyond;
    } else if (sep.empty()) {
      p = p + 1;
    } else {
      p = text.find_first_not_of(sep, p + 1);  // npos when only sep bytes remain
    }
  }
}

// Replaces, in place, every byte equal to from among the first len bytes of
// buf by to. Nothing happens for len 0 or less or a null buf.
void ReplaceChar(char* buf, int len, char from, char to);

// A copy of src in which occurrences of find are replaced by repl, scanning
// left to right without overlap; the replacement text is never searched
// again. A positive max stops after that many replacements; 0 or less
// replaces all. ignoreCase compares ASCII letters regardless of case.
// A null src gives ""; a null or empty find gives a copy of src (an empty
// text matches everywhere, which would never advance); a null repl counts as
// the empty text.
std::string ReplaceString(const char* src, const char* find, const char* repl, int max,
                          bool ignoreCase);

// ---- Searching (each answers a pointer into text, or null) ------------------

// First occurrence of sub in text, ASCII letters matching regardless of case
// and every other byte exactly. Null when an argument is null, text is empty
// or text is shorter than sub; an empty sub answers text itself.
const char* stristr(const char* text, const char* sub);

// First byte b of text with (b & ~0x20) == (c & ~0x20): letters match in
// either case, and so do other pairs that differ only in bit 0x20 (0x40 and
// 0x60, '[' and '{'). The terminator takes part, so for c 0 or ' ' the answer
// is the first blank or else the terminator. Null when nothing matches or
// text is null. c is taken as a byte, as the C library takes it.
const char* strichr(const char* text, int c);

// Last occurrence of sub starting at or before index len(text) - len(sub) -
// skip; null when an argument is null or there is none (in particular when
// len(sub) + skip exceeds len(text)). A negative skip counts as 0.
const char* strrstr(const char* text, const char* sub, int skip);

// As strrstr, ASCII letters matching regardless of case.
const char* strirstr(const char* text, const char* sub, int skip);

// Last byte equal to c at or before index len(text) - 1 - skip; null when
// there is none (so always for an empty text or a skip of len(text) or more)
// and for a null text. A c of 0 never matches; a negative skip counts as 0.
const char* strrchr(const char* text, int c, int skip);

// As strrchr, comparing both bytes with bit 0x20 cleared, as strichr does.
const char* strirchr(const char* text, int c, int skip);

// ---- Digits --------------------------------------------------------------------

// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- Numbers to text (always the full text) ---------------------------------

std::string IntToString(int32_t value);      // "%d"
std::string UIntToString(uint32_t value);    // "%u"
std::string LongToString(int64_t value);     // "%lld"
std::string FloatToString(float value);      // "%g"
std::string DoubleToString(double value);    // "%f": every integer digit, six decimals

// ---- Paths (both '/' and '\' separate) --------------------------------------

// The text before the last separator (the separator excluded); "" when the
// path has none.
std::string FilePathToDirPath(std::string path);

// The text after the last separator; "" when the path has none (a bare file
// name included) or ends in one.
std::string FilePathToFileName(std::string path);

// ---- Local time (t: seconds since the epoch, unsigned 32-bit) ---------------

// Sizes of the caller buffers that GetTimeStr and GetDayStr fill, NUL
// included. The writers never go past them, whatever the year.
constexpr size_t kTimeStrSize = 20;  // "YYYY-MM-DD hh:mm:ss"
constexpr size_t kDayStrSize = 11;   // "YYYY-MM-DD"

// The current local time as "%d-%02d-%02d %02d:%02d:%02d".
std::string GetNowTimeStr();

// t in the layout of GetNowTimeStr, written to buf (kTimeStrSize bytes or
// more); answers buf.
char* GetTimeStr(uint32_t t, char* buf);

// t as "%d-%02d-%02d %02d:%02d" (down to the minute).
std::string GetTimeStrM(uint32_t t);

// t as "%d-%02d-%02d", written to buf (kDayStrSize bytes or more); answers buf.
char* GetDayStr(uint32_t t, char* buf);

// The epoch time of the local midnight that starts t's day.
int32_t GetToday(uint32_t t);

// t's local day of the week, 0 Sunday to 6 Saturday.
int32_t GetWeek(uint32_t t);

#endif  // QM_COMMON_STRING_UTIL_H
