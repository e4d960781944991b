// Logger: named loggers in a dotted hierarchy and the manager that owns them.
//
// Every logger has a name ("quillmar.kernel", "quillmar.gc", module and
// script names; the root's is empty), a threshold and a list of outputs, each
// with an optional compiled layout. A message of level v is written when
// v <= threshold (signed): 1000 means "not set" and lets every level through,
// 0 writes nothing. A logger fetched with merging takes what it lacks (its
// outputs, a threshold that is still 1000) from its nearest configured
// ancestors along the dotted name, and finally from the root; the copy is
// taken once, at that moment.
//
// Invariants:
//  - loggers are created on first mention and live as long as the manager;
//    they are held by value in the manager's map (the root beside it), so a
//    Logger* stays valid until the manager is destroyed;
//  - a logger's used flag is raised, under the manager lock, when GetLogger
//    or GetRootLogger hands it out; outputs are attached only under the same
//    lock and only while the flag is down. So once anyone holds a logger its
//    output list never changes again, and WriteLog reads it without a lock;
//  - the threshold is the one thing that may change after a logger is handed
//    out (SetLoggerLevel); it is an atomic, read relaxed by WriteLog;
//  - the manager owns the layouts it compiled; it never owns outputs (their
//    creator deletes them after the manager is gone).
//
// The manager lock is a recursive platform lock: AddLoggerOutput creates a
// missing logger through MergeLogger, which takes it again.
#ifndef QM_COMMON_LOGGER_H
#define QM_COMMON_LOGGER_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ILogger.h"
#include "LoggerFormat.h"
#include "PlatformLock.h"

// Threshold of a logger whose level was never set: every level is written.
constexpr int32_t kLoggerLevelNotSet = 1000;

// Size of the buffer one line is formed in, terminator included.
constexpr int kLogLineSize = 4096;

class Logger final : public ILogger {
 public:
  // An output and the layout it gets its lines in (null: the bare message).
  using OutputPair = std::pair<ILoggerOutput*, LoggerFormat*>;

  Logger(std::string name, int32_t threshold) : m_level(threshold), m_name(std::move(name)) {}
  // Loggers live in place inside the manager; the one copy that merging
  // makes (of an ancestor's output list) is explicit.
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger() = default;

  void Debug(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  void Info(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  void Warn(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  void Error(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  void Fatal(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));

  // slot 5: formats the message once per output, each from its own copy of
  // args (args itself is left unconsumed), and hands every output its line
  // (at most 4095 characters). Nothing happens when level is above the
  // threshold or there is no output. Takes no lock, allocates nothing.
  virtual void WriteLog(LOGGER_LEVEL level, const char* fmt, va_list args);

 private:
  friend class LoggerManager;

  int32_t Level() const { return m_level.load(std::memory_order_relaxed); }
  void SetLevel(int32_t level) { m_level.store(level, std::memory_order_relaxed); }

  // The outputs in the order they were attached. Written only under the
  // manager lock while m_used is down; read-only afterwards.
  std::vector<OutputPair> m_outputs;
  std::atomic<int32_t> m_level;
  const std::string m_name;
  // Raised when handed out; read and written only under the manager lock.
  bool m_used = false;
};

// The operations of a logger manager, called by slot within a deliverable.
class ILoggerManager {
 public:
  // slot 0: the root logger, marked used.
  virtual Logger* GetRootLogger() = 0;
  // slot 1: the named logger, marked used; null or "" is the root. With merge
  // the logger is made when missing and fills in outputs and threshold from
  // its ancestors; without, it is found or made bare (threshold 0, silent).
  virtual Logger* GetLogger(const char* name, bool merge) = 0;
  // slot 2: sets the threshold, making a missing logger with it; null or ""
  // is the root. Also on loggers already in use. Always true.
  virtual bool SetLoggerLevel(const char* name, LOGGER_LEVEL level) = 0;
  // slot 3: attaches output with pattern compiled into a layout (null: the
  // bare message); null or "" is the root. A missing logger is made taking
  // its threshold (not its outputs) from its ancestors. False for a null
  // output, a logger already handed out, or an output already attached.
  virtual bool AddLoggerOutput(const char* name, ILoggerOutput* output, const char* pattern) = 0;
  // slot 4: sets the root's threshold; true.
  virtual bool SetRootLoggerLevel(LOGGER_LEVEL level) = 0;
  // slot 5: AddLoggerOutput for the root.
  virtual bool AddRootLoggerOutput(ILoggerOutput* output, const char* pattern) = 0;

 protected:
  ~ILoggerManager() = default;  // not deleted through this interface
};

class LoggerManager : public ILoggerManager {
 public:
  LoggerManager();
  LoggerManager(const LoggerManager&) = delete;
  LoggerManager& operator=(const LoggerManager&) = delete;
  // Frees the layouts and the loggers; outputs are left to their owners.
  ~LoggerManager() = default;

  Logger* GetRootLogger() override;
  Logger* GetLogger(const char* name, bool merge) override;
  bool SetLoggerLevel(const char* name, LOGGER_LEVEL level) override;
  bool AddLoggerOutput(const char* name, ILoggerOutput* output, const char* pattern) override;
  bool SetRootLoggerLevel(LOGGER_LEVEL level) override;
  bool AddRootLoggerOutput(ILoggerOutput* output, const char* pattern) override;

  // The named logger (non-empty name), made with threshold 1000 when missing,
  // after filling in what it lacks from its ancestors and the root: outputs
  // (unless noOutputs, and only when it has none) and a threshold still at
  // 1000. A logger already handed out is answered unchanged. Does not mark
  // it used.
  Logger* MergeLogger(const char* name, bool noOutputs);

 private:
  // Appends (output, compiled pattern) to logger unless it is in use or has
  // the output already. Caller holds the lock.
  bool AttachOutput(Logger& logger, ILoggerOutput* output, const char* pattern);

  PlatformLock m_lock;  // guards the map, the formats and every logger's outputs and used flag
  Logger m_root;
  std::map<std::string, Logger> m_loggers;  // the root is not in it
  std::vector<std::unique_ptr<LoggerFormat>> m_formats;  // every layout compiled here
};

// Appends name and then each dotted prefix of it, nearest first: "a.b.c"
// appends "a.b.c", "a.b", "a"; "a..b" appends "a..b", "a.", "a"; ".a" ends
// with "". out is not cleared; a null name appends nothing.
void SplicLoggerName(const char* name, std::vector<std::string>& out);

#endif  // QM_COMMON_LOGGER_H
