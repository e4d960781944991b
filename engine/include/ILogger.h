// ILogger: the logging interfaces shared by the support library, the engine
// and the extension modules.
//
// A logger is fetched by dotted name from the engine (IQuillmar::GetLogger)
// and called by slot from code compiled into other deliverables, so the slot
// order of ILogger is fixed and it has no destructor slot: loggers belong to
// the engine's logger manager and live as long as the engine; nobody outside
// deletes one. The support library's Logger implements ILogger and adds its
// own slots after these.
//
// ILoggerOutput is the sink a logger writes finished lines to. Outputs are
// owned by whoever created them (the engine for those made through its
// interface); the logger manager only points at them, and their owner deletes
// them through the virtual destructor.
//
// The header is self-contained (no engine internals, no C++ library types) so
// that the support library and every module can include it.
#ifndef QM_ENGINE_ILOGGER_H
#define QM_ENGINE_ILOGGER_H

#include <cstdint>

// Log level of the logging framework. A message of level v is written by a
// logger whose threshold t satisfies v <= t (signed comparison).
enum LOGGER_LEVEL : int32_t {
  LOGGER_FATAL = 1,
  LOGGER_ERROR = 2,
  LOGGER_WARN = 3,
  LOGGER_INFO = 4,
  LOGGER_DEBUG = 5,
};

// A named logger. Each operation formats printf-style and writes the line to
// every output of the logger when the operation's level passes the logger's
// threshold; a finished line holds at most 4095 bytes. Writing takes no lock:
// any number of threads may write through one logger at once.
class ILogger {
 public:
  virtual void Debug(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;  // level 5
  virtual void Info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;   // level 4
  virtual void Warn(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;   // level 3
  virtual void Error(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;  // level 2
  virtual void Fatal(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;  // level 1

 protected:
  // Not a slot: a logger is never deleted through this interface.
  ~ILogger() = default;
};

// The name under which extension modules know the logger interface.
using IQMLogger = ILogger;

// A destination for finished log lines.
class ILoggerOutput {
 public:
  // Two slots (complete and deleting destructor): the owner deletes an output
  // through this interface.
  virtual ~ILoggerOutput() = default;
  // Writes one finished line (NUL-terminated, without a line end). Called
  // from any thread that logs; each output protects itself.
  virtual void OutputLog(LOGGER_LEVEL level, const char* line) = 0;
};

#endif  // QM_ENGINE_ILOGGER_H
