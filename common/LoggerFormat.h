// LoggerFormat: a compiled log layout pattern.
//
// A pattern such as "[%p] %c: %m" is compiled once, when an output is attached
// to a logger, into a list of nodes: literal text, the logger name (%c), the
// message (%m), the level name (%p), the thread id (%t), the local date and
// time (%d or %d{strftime pattern}, where "%ss" marks a millisecond field) and
// the epoch seconds (%s). Flags and widths after a '%' ("-", digits, ".",
// digits) are accepted and ignored; "%%" is a literal '%'; any other
// conversion letter vanishes together with what stood between it and its
// '%'. Compilation never fails.
//
// Formatting writes one line into a caller buffer of a given size and never
// past it: every node writes at most the room left and the line is cut where
// the room ends. Nodes printed through printf-style functions place at most
// room - 1 characters (their terminator needs the last byte), copied nodes
// fill the room. The caller terminates the line after the count returned.
//
// A compiled format is read-only: any number of threads may format with it at
// once. Formatting allocates nothing.
//
// The logging code reads the wall clock through LogClockNow, so that tests can
// replace it with SetLogClock; nothing else should.
#ifndef QM_COMMON_LOGGER_FORMAT_H
#define QM_COMMON_LOGGER_FORMAT_H

#include <sys/time.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "ILogger.h"

// ---- Wall clock of the logging code -----------------------------------------

using LogClockFunc = void (*)(struct timeval* now);

// The current wall-clock time (seconds and microseconds since the epoch).
void LogClockNow(struct timeval* now);

// Test seam: makes LogClockNow answer clock's time; null restores the system
// clock. Safe to call while other threads log.
void SetLogClock(LogClockFunc clock);

// ---- Printing cut to the room -----------------------------------------------

// vsnprintf into dst with room bytes and the count of characters actually
// placed (at most room - 1; the C function answers what it wanted). 0 for a
// room of 0 or less, a null format or an encoding error. args is consumed.
int PrintToRoom(char* dst, int room, const char* format, va_list args);

// The name of a level as %p prints it: "FATAL", "ERROR", "WARN", "INFO",
// "DEBUG"; "UNKNOWN" for 0 and for every value outside 1 to 5.
const char* LoggerLevelName(int32_t level);

// ---- Compiled pattern --------------------------------------------------------

// Node types.
enum FORMAT_NODE_TYPE : int32_t {
  FORMAT_NODE_TEXT = 0,     // literal text
  FORMAT_NODE_NAME = 1,     // %c: the logger's name
  FORMAT_NODE_MESSAGE = 2,  // %m: the message
  FORMAT_NODE_LEVEL = 3,    // %p: the level name
  FORMAT_NODE_THREAD = 5,   // %t: low 32 bits of the thread id, "%x"
  FORMAT_NODE_TIME = 6,     // %d: local date and time
  FORMAT_NODE_SECONDS = 7,  // %s: epoch seconds, "%u"
};

// One node of a compiled pattern. Types 1, 2, 3, 5 and 7 carry nothing else.
class FormatNodeBase {
 public:
  explicit FormatNodeBase(int32_t type) : m_type(type) {}
  virtual ~FormatNodeBase() = default;

  int32_t m_type;
};

class FormatNodeString : public FormatNodeBase {
 public:
  explicit FormatNodeString(std::string text) : FormatNodeBase(FORMAT_NODE_TEXT), m_text(std::move(text)) {}

  std::string m_text;
};

class FormatNodeTime : public FormatNodeBase {
 public:
  FormatNodeTime() : FormatNodeBase(FORMAT_NODE_TIME) {}

  // Sets the strftime pattern (at most 128 characters, else ignored) and
  // finds the millisecond field: the first "%ss" becomes "sss", and
  // m_msOffset its expected place in formatted text (-1 when the sample
  // formatted now shows none).
  void SetPattern(const std::string& pattern);

  std::string m_pattern;  // strftime pattern; empty: "YYYY-MM-DD hh:mm:ss"
  int32_t m_msOffset = -1;
};

class LoggerFormat {
 public:
  // Compiles pattern; null counts as the empty pattern (no nodes).
  explicit LoggerFormat(const char* pattern);
  LoggerFormat(const LoggerFormat&) = delete;
  LoggerFormat& operator=(const LoggerFormat&) = delete;

  // Writes the line for one message into dst, at most size bytes, without a
  // terminator of its own, and answers the characters placed (0 for size 0
  // or less). Each %m formats a copy of args, so args is left unconsumed.
  int FormatLog(char* dst, int size, const char* loggerName, LOGGER_LEVEL level, const char* fmt,
                va_list args) const;

  // The nodes in pattern order; owned.
  std::vector<std::unique_ptr<FormatNodeBase>> m_nodes;

 private:
  // Adds a text node for [begin, end) unless the run is empty.
  void AddText(const char* begin, const char* end);
};

#endif  // QM_COMMON_LOGGER_FORMAT_H
