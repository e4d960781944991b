// ConsoleLog: the system console log that the engine's console output, its
// print statement and its last-resort error lines write to.
//
// On the platform the engine was designed for this is the device log, which
// keeps a priority and a tag with every message. Here it is a sink on stderr:
// each line of a message becomes one line "<P>/<tag>: <text>", where <P> is
// the priority letter (V, D, I, W, E, F), so a message that holds line breaks
// (outside text may) cannot forge a line of another priority or tag. A
// process-wide mutex makes every message a single write, so lines from many
// threads never interleave.
//
// A second channel carries what scripts print: each message becomes one line
// on stdout holding the text alone, so a script's output stays apart from
// the log lines on stderr. Both channels share the mutex.
//
// A test can redirect the sink to a capture function; the capture receives
// each message of either channel whole (priority, tag, text without its
// trailing line end).
#ifndef QM_COMMON_CONSOLE_LOG_H
#define QM_COMMON_CONSOLE_LOG_H

#include <functional>
#include <string>

// Priorities, numbered as the device log numbers them.
enum ConsoleLogPriority {
  CONSOLE_LOG_VERBOSE = 2,
  CONSOLE_LOG_DEBUG = 3,
  CONSOLE_LOG_INFO = 4,
  CONSOLE_LOG_WARN = 5,
  CONSOLE_LOG_ERROR = 6,
  CONSOLE_LOG_FATAL = 7,
};

// Writes one message, each of its lines with the prefix. One trailing "\n"
// of text is dropped (the line end is the sink's own); a null tag or text is
// written as "".
void ConsoleLogWrite(int priority, const char* tag, const char* text);

// printf-style form of ConsoleLogWrite. The format must be the caller's own
// constant: outside text goes in as an argument of "%s".
void ConsoleLogPrint(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The print channel: writes text and one line end on stdout; the text's own
// trailing "\n" stays, so it ends in an empty line. Priority and tag go only
// to a capture.
void ConsolePrintWrite(int priority, const char* tag, const char* text);

using ConsoleLogCapture =
    std::function<void(int priority, const std::string& tag, const std::string& text)>;

// Test hook: routes every later message to capture instead of stderr; an empty
// function restores stderr. The capture runs under the sink's mutex.
void ConsoleLogSetCapture(ConsoleLogCapture capture);

#endif  // QM_COMMON_CONSOLE_LOG_H
