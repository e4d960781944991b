#include "LoggerFormat.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "Platform.h"

namespace {

// Longest strftime pattern a time node accepts; a longer one falls back to
// the default layout.
constexpr size_t kMaxTimePattern = 128;
// Buffer of the sample text that places the millisecond field.
constexpr size_t kTimeSampleSize = 256;

// The conversions whose node carries nothing but its type.
struct PlainConversion {
  char letter;
  FORMAT_NODE_TYPE type;
};
constexpr PlainConversion kPlainConversions[] = {{'c', FORMAT_NODE_NAME},
                                                 {'m', FORMAT_NODE_MESSAGE},
                                                 {'p', FORMAT_NODE_LEVEL},
                                                 {'t', FORMAT_NODE_THREAD},
                                                 {'s', FORMAT_NODE_SECONDS}};

std::atomic<LogClockFunc> g_logClock{nullptr};

int PrintCut(char* dst, int room, const char* format, ...) __attribute__((format(printf, 3, 4)));
int PrintCut(char* dst, int room, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int placed = PrintToRoom(dst, room, format, args);
  va_end(args);
  return placed;
}

// Copies text into dst, cut to room; answers the characters copied.
int CopyToRoom(char* dst, int room, std::string_view text) {
  const size_t n = text.size() < static_cast<size_t>(room) ? text.size() : static_cast<size_t>(room);
  std::memcpy(dst, text.data(), n);
  return static_cast<int>(n);
}

bool LocalNow(struct timeval* now, struct tm* local) {
  LogClockNow(now);
  const time_t seconds = now->tv_sec;
  return localtime_r(&seconds, local) != nullptr;
}

// Writes the time node's text for the current moment into dst (room > 0).
int FormatTime(const FormatNodeTime& node, char* dst, int room) {
  struct timeval now;
  struct tm local;
  if (!LocalNow(&now, &local)) return 0;
  if (node.m_pattern.empty()) {
    // The year is widened: tm_year + 1900 overflows an int for absurd times.
    return PrintCut(dst, room, "%lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(local.tm_year) + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  // strftime places nothing (answers 0) unless the whole text and its
  // terminator fit, so the answer never exceeds room - 1.
  const size_t written = std::strftime(dst, static_cast<size_t>(room), node.m_pattern.c_str(), &local);
  if (node.m_msOffset >= 0 && static_cast<size_t>(node.m_msOffset) < written) {
    const std::string_view text(dst, written);
    const size_t field = text.find("sss", static_cast<size_t>(node.m_msOffset));
    if (field != std::string_view::npos) {
      const int ms = static_cast<int>(now.tv_usec / 1000) % 1000;
      dst[field] = static_cast<char>('0' + ms / 100);
      dst[field + 1] = static_cast<char>('0' + ms / 10 % 10);
      dst[field + 2] = static_cast<char>('0' + ms % 10);
    }
  }
  return static_cast<int>(written);
}

}  // namespace

void LogClockNow(struct timeval* now) {
  const LogClockFunc clock = g_logClock.load(std::memory_order_acquire);
  if (clock != nullptr) {
    clock(now);
  } else {
    gettimeofday(now, nullptr);
  }
}

void SetLogClock(LogClockFunc clock) { g_logClock.store(clock, std::memory_order_release); }

int PrintToRoom(char* dst, int room, const char* format, va_list args) {
  if (room <= 0 || dst == nullptr || format == nullptr) return 0;
  const int wanted = std::vsnprintf(dst, static_cast<size_t>(room), format, args);
  if (wanted < 0) {
    dst[0] = '\0';
    return 0;
  }
  return wanted < room ? wanted : room - 1;
}

const char* LoggerLevelName(int32_t level) {
  static const char* const kNames[] = {"UNKNOWN", "FATAL", "ERROR", "WARN", "INFO", "DEBUG"};
  if (level < 0 || level > LOGGER_DEBUG) return kNames[0];
  return kNames[level];
}

void FormatNodeTime::SetPattern(const std::string& pattern) {
  if (pattern.size() > kMaxTimePattern) return;
  m_pattern = pattern;
  const size_t marker = m_pattern.find("%ss");
  if (marker == std::string::npos) return;
  // "sss" is no conversion: strftime copies it, and formatting overwrites it.
  m_pattern[marker] = 's';

  // Where the field lands depends on the widths of the conversions before
  // it; take them from a sample of the current moment.
  struct timeval now;
  struct tm local;
  if (!LocalNow(&now, &local)) return;
  char sample[kTimeSampleSize];
  const size_t length = std::strftime(sample, sizeof sample, m_pattern.c_str(), &local);
  const size_t found = std::string_view(sample, length).find("sss", marker);
  if (found == std::string_view::npos) return;
  // Day and month names vary in length: start the search at format time
  // early enough for the shortest name ("May" against "September": 6).
  struct Correction {
    const char* conversion;
    int32_t shift;
  };
  static const Correction kCorrections[] = {{"%a", 1}, {"%A", 4}, {"%b", 2}, {"%B", 6}};
  int32_t offset = static_cast<int32_t>(found);
  for (const Correction& c : kCorrections) {
    if (m_pattern.find(c.conversion) != std::string::npos) offset -= c.shift;
  }
  m_msOffset = offset < 0 ? 0 : offset;
}

LoggerFormat::LoggerFormat(const char* pattern) {
  if (pattern == nullptr) return;
  const char* p = pattern;
  const char* run = p;  // start of the literal text not yet made a node
  while (*p != '\0') {
    if (*p != '%') {
      ++p;
      continue;
    }
    AddText(run, p);
    const char* q = p + 1;
    if (*q == '%') {  // the second '%' opens the next text run
      run = q;
      p = q + 1;
      continue;
    }
    // Flags and widths: accepted, without effect.
    if (*q == '-') ++q;
    while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
    if (*q == '.') {
      ++q;
      while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
    }
    if (*q == '\0') return;  // a conversion cut off by the end
    const char conversion = *q++;
    if (conversion == 'd') {
      auto node = std::make_unique<FormatNodeTime>();
      if (*q == '{') {
        const char* close = std::strchr(q + 1, '}');
        if (close == nullptr) {  // the rest of the pattern is the time pattern
          node->SetPattern(q + 1);
          m_nodes.push_back(std::move(node));
          return;
        }
        node->SetPattern(std::string(q + 1, close));
        q = close + 1;
      }
      m_nodes.push_back(std::move(node));
    } else {
      // Any other letter is no conversion: it vanishes with its flags.
      for (const PlainConversion& plain : kPlainConversions) {
        if (plain.letter == conversion) m_nodes.push_back(std::make_unique<FormatNodeBase>(plain.type));
      }
    }
    p = q;
    run = q;
  }
  AddText(run, p);
}

void LoggerFormat::AddText(const char* begin, const char* end) {
  if (end > begin) m_nodes.push_back(std::make_unique<FormatNodeString>(std::string(begin, end)));
}

int LoggerFormat::FormatLog(char* dst, int size, const char* loggerName, LOGGER_LEVEL level, const char* fmt,
                            va_list args) const {
  if (dst == nullptr || size <= 0) return 0;
  int used = 0;
  for (const std::unique_ptr<FormatNodeBase>& node : m_nodes) {
    const int room = size - used;
    if (room <= 0) break;
    char* at = dst + used;
    switch (node->m_type) {
      case FORMAT_NODE_TEXT:
        used += CopyToRoom(at, room, static_cast<const FormatNodeString&>(*node).m_text);
        break;
      case FORMAT_NODE_NAME:
        used += CopyToRoom(at, room, loggerName != nullptr ? loggerName : "");
        break;
      case FORMAT_NODE_MESSAGE: {
        // Every %m (and every output) reads the arguments from the start.
        va_list copy;
        va_copy(copy, args);
        used += PrintToRoom(at, room, fmt, copy);
        va_end(copy);
        break;
      }
      case FORMAT_NODE_LEVEL:
        used += CopyToRoom(at, room, LoggerLevelName(level));
        break;
      case FORMAT_NODE_THREAD:
        used += PrintCut(at, room, "%x", static_cast<uint32_t>(Platform::m_pThis->GetThreadID()));
        break;
      case FORMAT_NODE_TIME:
        used += FormatTime(static_cast<const FormatNodeTime&>(*node), at, room);
        break;
      case FORMAT_NODE_SECONDS: {
        struct timeval now;
        LogClockNow(&now);
        used += PrintCut(at, room, "%u", static_cast<uint32_t>(now.tv_sec));
        break;
      }
      default:
        break;
    }
  }
  return used;
}
