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
  const time_t seconds = static_cast<time_t>(t);
  struct tm calendar {};
  gmtime_r(&seconds, &calendar);
  std::snprintf(out, kHttpTimeStrSize, "%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[calendar.tm_wday],
                calendar.tm_mday, kMonthNames[calendar.tm_mon], calendar.tm_year + 1900, calendar.tm_hour,
                calendar.tm_min, calendar.tm_sec);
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

int GetLine(ByteSource& source, char* buffer, int size, bool& closed) {
  closed = false;
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  int stored = 0;
  while (stored < size - 1) {
    char byte = 0;
    if (source.Recv(&byte, 1) <= 0) {
      closed = true;
      break;
    }
    if (byte == '\r') {
      char next = 0;
      if (source.PeekByte(next) <= 0) {
        closed = true;
      } else if (next == '\n') {
        closed = source.Recv(&next, 1) <= 0;
      }
      buffer[stored++] = '\n';
      break;
    }
    buffer[stored++] = byte;
    if (byte == '\n') break;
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
    std::vector<std::string> sides;
    SplitString(spec, "-", sides);
    if (sides.size() < 2) continue;
    const int64_t first = std::strtoll(sides[0].c_str(), nullptr, 10);
    const int64_t second = std::strtoll(sides[1].c_str(), nullptr, 10);
    if (IsBlankPiece(sides[0])) {
      // "-n": the last n bytes.
      if (second > 0) m_ranges.push_back({-second, -1});
      continue;
    }
    const int64_t end = IsBlankPiece(sides[1]) ? -1 : second;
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
