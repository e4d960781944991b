#include "HttpDefine.h"

#include <time.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>

#include "Base64.h"
#include "Platform.h"
#include "StringUtil.h"

namespace {

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::atomic<bool> g_IsInitMulThread{false};

// A cursor over a date text; each step answers false when the text does not
// follow the form.
struct DateReader {
  const char* at;

  void SkipBlanks() {
    while (*at == ' ' || *at == '\t') ++at;
  }
  // One of the three-letter names of the table, in either case: its index.
  bool Name(const char* const* names, int count, int& index) {
    SkipBlanks();
    for (int i = 0; i < count; ++i) {
      if (strncasecmp(at, names[i], 3) == 0) {
        index = i;
        at += 3;
        return true;
      }
    }
    return false;
  }
  // A decimal number of 1 to maxDigits digits, within [low, high].
  bool Number(int maxDigits, int low, int high, int& value) {
    SkipBlanks();
    value = 0;
    int digits = 0;
    while (digits < maxDigits && std::isdigit(static_cast<unsigned char>(*at))) {
      value = value * 10 + (*at++ - '0');
      ++digits;
    }
    return digits > 0 && value >= low && value <= high;
  }
  bool Char(char c) {
    SkipBlanks();
    if (*at != c) return false;
    ++at;
    return true;
  }
};

}  // namespace

char* GetHttpTimeStr(unsigned t, char* out) {
  // Every answer's head carries the date: a thread formats it (which takes
  // the C library's time-zone lock) once per second, not once per answer.
  thread_local unsigned cachedTime = 0;
  thread_local char cached[kHttpTimeStrSize] = {};
  if (cached[0] == '\0' || cachedTime != t) {
    const time_t seconds = static_cast<time_t>(t);
    struct tm calendar {};
    gmtime_r(&seconds, &calendar);
    std::snprintf(cached, kHttpTimeStrSize, "%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[calendar.tm_wday],
                  calendar.tm_mday, kMonthNames[calendar.tm_mon], calendar.tm_year + 1900, calendar.tm_hour,
                  calendar.tm_min, calendar.tm_sec);
    cachedTime = t;
  }
  std::memcpy(out, cached, std::strlen(cached) + 1);
  return out;
}

int HttpTimeStrToTime(const char* text) {
  if (text == nullptr) return 0;
  DateReader reader{text};
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, weekday = 0;
  if (!reader.Name(kDayNames, 7, weekday) || !reader.Char(',') || !reader.Number(2, 1, 31, day) ||
      !reader.Name(kMonthNames, 12, month) || !reader.Number(4, 0, 9999, year) || !reader.Number(2, 0, 23, hour) ||
      !reader.Char(':') || !reader.Number(2, 0, 59, minute) || !reader.Char(':') ||
      !reader.Number(2, 0, 61, second)) {
    return 0;
  }
  struct tm calendar {};
  calendar.tm_mday = day;
  calendar.tm_mon = month;
  calendar.tm_year = year - 1900;
  calendar.tm_hour = hour;
  calendar.tm_min = minute;
  calendar.tm_sec = second;
  const int64_t seconds = static_cast<int64_t>(timegm(&calendar));
  if (seconds > INT_MAX) return INT_MAX;
  if (seconds < INT_MIN) return INT_MIN;
  return static_cast<int>(seconds);
}

namespace {

// Takes count bytes that a look-ahead has shown.
bool TakeBytes(ByteSource& source, char* buffer, int count) {
  while (count > 0) {
    const int got = source.Recv(buffer, count);
    if (got <= 0) return false;
    buffer += got;
    count -= got;
  }
  return true;
}

}  // namespace

int GetLine(ByteSource& source, char* buffer, int size, bool& closed) {
  closed = false;
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  // Looks ahead and then takes exactly the line's bytes: a few calls per
  // line rather than one per byte, and nothing past the line is taken (the
  // bytes after a head may belong to another protocol).
  int stored = 0;
  while (stored < size - 1) {
    char* at = buffer + stored;
    const int seen = source.Peek(at, size - 1 - stored);
    if (seen <= 0) {
      closed = true;
      break;
    }
    int end = 0;
    while (end < seen && at[end] != '\r' && at[end] != '\n') ++end;
    const bool pairKnown = end + 1 < seen && at[end] == '\r' && at[end + 1] == '\n';
    const int take = end == seen ? seen : end + (pairKnown ? 2 : 1);
    if (!TakeBytes(source, at, take)) {
      closed = true;
      break;
    }
    if (end == seen) {
      stored += seen;
      continue;
    }
    const bool carriage = at[end] == '\r';
    stored += end;
    buffer[stored++] = '\n';
    if (carriage && !pairKnown && end + 1 == seen) {
      // The look-ahead ended at the CR: an LF right after it is its pair.
      char next = 0;
      if (source.PeekByte(next) <= 0) {
        closed = true;
      } else if (next == '\n') {
        closed = source.Recv(&next, 1) <= 0;
      }
    }
    break;
  }
  buffer[stored] = '\0';
  return stored;
}

int GetLine(int socket, char* buffer, int size, bool& closed) {
  SocketByteSource source(socket);
  return GetLine(source, buffer, size, closed);
}

int GetLineSSL(SSL* ssl, char* buffer, int size, bool& closed) {
  SslByteSource source(ssl);
  return GetLine(source, buffer, size, closed);
}

namespace {

bool IsBlankPiece(const std::string& piece) {
  return piece.find_first_not_of(" \t") == std::string::npos;
}

// Blanks around at most one run of decimal digits.
bool IsNumberPiece(const std::string& piece) {
  const size_t first = piece.find_first_not_of(" \t");
  if (first == std::string::npos) return true;
  const size_t last = piece.find_last_not_of(" \t");
  for (size_t at = first; at <= last; ++at) {
    if (piece[at] < '0' || piece[at] > '9') return false;
  }
  return true;
}

}  // namespace

bool HttpRange::Init(const char* header) {
  if (header == nullptr) return false;
  std::vector<std::string> pieces;
  SplitString(header, "=", pieces);
  if (pieces.size() < 2 || strcasecmp(pieces[0].c_str(), "bytes") != 0) return false;
  m_unit = pieces[0];
  std::vector<std::string> specs;
  SplitString(pieces[1], ",", specs);
  for (const std::string& spec : specs) {
    // A spec is digits, one dash, digits (either side may be empty, not
    // both); anything else, such as "--5" or "0--5", names no range.
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || spec.find('-', dash + 1) != std::string::npos) continue;
    const std::string left = spec.substr(0, dash);
    const std::string right = spec.substr(dash + 1);
    if (!IsNumberPiece(left) || !IsNumberPiece(right)) continue;
    const int64_t first = std::strtoll(left.c_str(), nullptr, 10);
    const int64_t second = std::strtoll(right.c_str(), nullptr, 10);
    if (IsBlankPiece(left)) {
      // "-n": the last n bytes.
      if (second > 0) m_ranges.push_back({-second, -1});
      continue;
    }
    const int64_t end = IsBlankPiece(right) ? -1 : second;
    if ((first != 0 || end != 0) && (end <= 0 || first < end)) m_ranges.push_back({first, end});
  }
  return m_ranges.size() == 1;
}

void InitOpenSSLMulThread() {
  static std::once_flag once;
  std::call_once(once, [] { g_IsInitMulThread.store(true, std::memory_order_release); });
}

bool IsOpenSSLMulThreadReady() { return g_IsInitMulThread.load(std::memory_order_acquire); }

unsigned long pthreads_thread_id() {
  return static_cast<unsigned long>(Platform::m_pThis->GetThreadID());
}


std::string WebSocketAcceptValue(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return std::string();
  return Base64Encode(reinterpret_cast<const char*>(digest), static_cast<int>(length));
}
