#include "StringUtil.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// ASCII-only case folding: the letters A-Z become a-z, every other byte stays.
inline unsigned char FoldAscii(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

// Whether the n bytes of pattern (which holds no NUL among them) occur at at.
// A shorter at fails on its terminator, so at is never read past its end.
bool MatchesAt(const char* at, const char* pattern, size_t n, bool ignoreCase) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(at[i]);
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    if (ignoreCase ? FoldAscii(a) != FoldAscii(p) : a != p) return false;
  }
  return true;
}

// The last start of sub at or before len(text) - len(sub) - skip.
const char* FindLast(const char* text, const char* sub, int skip, bool ignoreCase) {
  if (text == nullptr || sub == nullptr) return nullptr;
  const int64_t textLen = static_cast<int64_t>(std::strlen(text));
  const int64_t subLen = static_cast<int64_t>(std::strlen(sub));
  for (int64_t i = textLen - subLen - (skip > 0 ? skip : 0); i >= 0; --i) {
    if (MatchesAt(text + i, sub, static_cast<size_t>(subLen), ignoreCase)) return text + i;
  }
  return nullptr;
}

// The last byte b at or before len(text) - 1 - skip with (b & mask) == (c & mask).
const char* FindLastByte(const char* text, int c, int skip, unsigned char mask) {
  if (text == nullptr) return nullptr;
  const unsigned char want = static_cast<unsigned char>(c) & mask;
  const int64_t textLen = static_cast<int64_t>(std::strlen(text));
  for (int64_t i = textLen - 1 - (skip > 0 ? skip : 0); i >= 0; --i) {
    if ((static_cast<unsigned char>(text[i]) & mask) == want) return text + i;
  }
  return nullptr;
}

constexpr unsigned char kIgnoreBit0x20 = 0xDF;

// printf into a std::string of whatever length the text needs.
__attribute__((format(printf, 1, 2))) std::string FormatText(const char* format, ...) {
  char small[64];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int wanted = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  if (wanted >= 0 && static_cast<size_t>(wanted) < sizeof small) {
    text.assign(small, static_cast<size_t>(wanted));
  } else if (wanted > 0) {
    text.resize(static_cast<size_t>(wanted));
    // The string's own terminator slot takes the NUL that vsnprintf writes.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

enum class TimeFields { kDay, kMinute, kSecond };

// Writes t's local time with the given fields into buf, never more than size
// bytes (NUL included); an unconvertible t writes the empty text.
void FormatLocalTime(time_t t, TimeFields fields, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  struct tm lt;
  if (localtime_r(&t, &lt) == nullptr) {
    buf[0] = '\0';
    return;
  }
  // tm_year + 1900 can pass INT_MAX for absurd times: widen before adding.
  const long long year = static_cast<long long>(lt.tm_year) + 1900;
  const int month = lt.tm_mon + 1;
  // snprintf never writes past size: a year too wide for the caller's buffer
  // is cut short, still NUL-terminated.
  int written = -1;
  switch (fields) {
    case TimeFields::kDay:
      written = std::snprintf(buf, size, "%lld-%02d-%02d", year, month, lt.tm_mday);
      break;
    case TimeFields::kMinute:
      written = std::snprintf(buf, size, "%lld-%02d-%02d %02d:%02d", year, month, lt.tm_mday,
                              lt.tm_hour, lt.tm_min);
      break;
    case TimeFields::kSecond:
      written = std::snprintf(buf, size, "%lld-%02d-%02d %02d:%02d:%02d", year, month,
                              lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
      break;
  }
  if (written < 0) buf[0] = '\0';
}

// Room for any year a time_t can reach; the std::string forms never truncate.
constexpr size_t kWideTimeSize = 64;

std::string LocalTimeText(time_t t, TimeFields fields) {
  char buf[kWideTimeSize];
  FormatLocalTime(t, fields, buf, sizeof buf);
  return buf;
}

}  // namespace

void SplitString(const std::string& text, const std::string& sep, std::vector<std::string>& out) {
  SplitStringEach(text, sep, [&out](std::string_view token) { out.emplace_back(token); });
}

void ReplaceChar(char* buf, int len, char from, char to) {
  if (buf == nullptr) return;
  for (int i = 0; i < len; ++i) {
    if (buf[i] == from) buf[i] = to;
  }
}

std::string ReplaceString(const char* src, const char* find, const char* repl, int max,
                          bool ignoreCase) {
  if (src == nullptr) return std::string();
  if (find == nullptr || *find == '\0') return std::string(src);
  if (repl == nullptr) repl = "";
  const size_t findLen = std::strlen(find);
  const size_t replLen = std::strlen(repl);
  const size_t srcLen = std::strlen(src);
  std::string result;
  // Room for the text as it is: a replacement no longer than what it
  // replaces never grows the result again.
  result.reserve(srcLen);
  const char* rest = src;
  int replaced = 0;
  while (max <= 0 || replaced < max) {
    const char* hit = ignoreCase ? stristr(rest, find)
                      : findLen == 1 ? std::strchr(rest, *find)  // the common one-byte separator: no search set-up
                                     : std::strstr(rest, find);
    if (hit == nullptr) break;
    result.append(rest, static_cast<size_t>(hit - rest));
    result.append(repl, replLen);
    rest = hit + findLen;
    ++replaced;
  }
  result.append(rest, srcLen - static_cast<size_t>(rest - src));
  return result;
}

const char* stristr(const char* text, const char* sub) {
  if (text == nullptr || sub == nullptr || *text == '\0') return nullptr;
  const size_t subLen = std::strlen(sub);
  for (const char* p = text; *p != '\0'; ++p) {
    if (MatchesAt(p, sub, subLen, true)) return p;
  }
  return nullptr;
}

const char* strichr(const char* text, int c) {
  if (text == nullptr) return nullptr;
  const unsigned char want = static_cast<unsigned char>(c) & kIgnoreBit0x20;
  for (const char* p = text;; ++p) {
    if ((static_cast<unsigned char>(*p) & kIgnoreBit0x20) == want) return p;
    if (*p == '\0') return nullptr;
  }
}

const char* strrstr(const char* text, const char* sub, int skip) {
  return FindLast(text, sub, skip, false);
}

const char* strirstr(const char* text, const char* sub, int skip) {
  return FindLast(text, sub, skip, true);
}

const char* strrchr(const char* text, int c, int skip) {
  return FindLastByte(text, c, skip, 0xFF);
}

const char* strirchr(const char* text, int c, int skip) {
  return FindLastByte(text, c, skip, kIgnoreBit0x20);
}

std::string IntToString(int32_t value) { return FormatText("%d", value); }

std::string UIntToString(uint32_t value) { return FormatText("%u", value); }

std::string LongToString(int64_t value) {
  return FormatText("%lld", static_cast<long long>(value));
}

std::string FloatToString(float value) { return FormatText("%g", static_cast<double>(value)); }

std::string DoubleToString(double value) { return FormatText("%f", value); }

std::string FilePathToDirPath(std::string path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return std::string();
  path.resize(cut);
  return path;
}

std::string FilePathToFileName(std::string path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return std::string();
  return path.substr(cut + 1);
}

std::string GetNowTimeStr() { return LocalTimeText(std::time(nullptr), TimeFields::kSecond); }

char* GetTimeStr(uint32_t t, char* buf) {
  FormatLocalTime(static_cast<time_t>(t), TimeFields::kSecond, buf, kTimeStrSize);
  return buf;
}

std::string GetTimeStrM(uint32_t t) {
  return LocalTimeText(static_cast<time_t>(t), TimeFields::kMinute);
}

char* GetDayStr(uint32_t t, char* buf) {
  FormatLocalTime(static_cast<time_t>(t), TimeFields::kDay, buf, kDayStrSize);
  return buf;
}

int32_t GetToday(uint32_t t) {
  const time_t when = static_cast<time_t>(t);
  struct tm lt;
  if (localtime_r(&when, &lt) == nullptr) return 0;
  lt.tm_hour = 0;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  // Midnight's own daylight-saving state is not t's on the day a switch
  // happens: let mktime find it, else every moment after a spring-forward
  // switch would map to 23:00 of the day before.
  lt.tm_isdst = -1;
  return static_cast<int32_t>(std::mktime(&lt));
}

int32_t GetWeek(uint32_t t) {
  const time_t when = static_cast<time_t>(t);
  struct tm lt;
  if (localtime_r(&when, &lt) == nullptr) return 0;
  return lt.tm_wday;
}
