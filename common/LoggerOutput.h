// LoggerOutput: the console output and the rotating file output.
//
// The console output hands every line to the system console log (priority
// debug, tag "quillmar"); it has no state.
//
// The file output writes one file at a time, "<dir>/log/<name><date>+.log"
// (the date part only with a date pattern), and finishes it when it reaches
// the maximum size or when the local hour, day of month or day of week
// changes (as the check type says). A finished file is deleted, kept as the
// newest of N numbered backups "<dir>/log/<name><date>_1.log" .. "_N.log",
// or handed to a rename callback, as the rename type says. Unless appending,
// a file left at the path by an earlier run is finished before the first line.
//
// Invariants of the file output:
//  - the output lock serialises opening, the rollover check, writing and
//    counting: each line and its "\n" go to the file in one unbuffered write
//    before the next line, so lines never interleave;
//  - the current size is the file's length when opened plus every byte
//    that reached it since (a failed write adds only what it wrote); a
//    rollover happens before the line that finds it at or above the maximum;
//  - lines are never lost silently: a file that cannot be opened is reported
//    once on the console ("can't open log file %s!") until an open succeeds
//    again, a line that cannot be written whole likewise ("can't write log
//    file %s!") until a write succeeds again, and a finished file that cannot be moved to its backup name is
//    reported once ("can't rename log file %s!") and then appended to, never
//    truncated (the size count restarts, so the next try, which shifts the
//    backups again, comes after another maximum size, not at every line);
//  - while the rename callback runs (on the writing thread, under the output
//    lock) lines from other threads are queued and written after it, in
//    arrival order; lines the callback itself logs through this output are
//    dropped (it holds the lock; waiting would deadlock);
//  - open files are close-on-exec.
//
// The setters may be called while other threads write lines: each takes
// the output lock, so a line is written wholly under the settings before or
// after the change. The lock is recursive, so a rename callback may call
// them on its own output.
#ifndef QM_COMMON_LOGGER_OUTPUT_H
#define QM_COMMON_LOGGER_OUTPUT_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ILogger.h"
#include "PlatformLock.h"

// Colours a console output accepts for a level; this platform ignores them.
enum CONSOLE_LOG_COLOR : int32_t {
  CONSOLE_LOG_COLOR_DEFAULT = 0,
  CONSOLE_LOG_COLOR_BLACK = 1,
  CONSOLE_LOG_COLOR_RED = 2,
  CONSOLE_LOG_COLOR_GREEN = 3,
  CONSOLE_LOG_COLOR_YELLOW = 4,
  CONSOLE_LOG_COLOR_BLUE = 5,
  CONSOLE_LOG_COLOR_MAGENTA = 6,
  CONSOLE_LOG_COLOR_CYAN = 7,
  CONSOLE_LOG_COLOR_WHITE = 8,
};

// What happens to a finished log file. Other values leave the file alone
// (without appending, the next open truncates it).
enum FILELOG_RENAME_TYPE : int32_t {
  FILELOG_RENAME_DELETE = 0,    // delete it
  FILELOG_RENAME_BACKUP = 1,    // keep numbered backups (default)
  FILELOG_RENAME_CALLBACK = 2,  // hand its path to the callback, then delete what is left
};

// When a new file starts besides reaching the maximum size.
enum FILELOG_CHECK_FILENAME_TYPE : int32_t {
  FILELOG_CHECK_NONE = 0,  // never (default)
  FILELOG_CHECK_HOUR = 1,  // the local hour changes
  FILELOG_CHECK_MDAY = 2,  // the local day of the month changes
  FILELOG_CHECK_WDAY = 3,  // the local day of the week changes
};

// Called with the full path of a finished file; the output deletes whatever
// is left at the path afterwards.
using LogFileRenameFunc = void (*)(const char* path, void* user);

class ILoggerOutputConsole : public ILoggerOutput {
 public:
  // slot 3: accepted and ignored.
  virtual void SetLogLevelColor(LOGGER_LEVEL level, CONSOLE_LOG_COLOR foreground,
                                CONSOLE_LOG_COLOR background) = 0;

  // A new console output; the caller owns it.
  static std::unique_ptr<ILoggerOutputConsole> CreateOutputConsole();
};

class ILoggerOutputFile : public ILoggerOutput {
 public:
  // slot 3: append to a file left at the path instead of finishing it.
  virtual void SetFileAppend(bool append) = 0;
  // slot 4: the number of numbered backups, at most 10000.
  virtual void SetMaxBackupFileCnt(unsigned count) = 0;
  // slot 5: the maximum size in bytes, at most 2^31.
  virtual void SetMaxFileSize(unsigned bytes) = 0;
  // slot 6: the callback of rename type 2 and its user pointer.
  virtual void SetRenameFunc(LogFileRenameFunc func, void* user) = 0;
  // slot 7
  virtual void SetRenameType(FILELOG_RENAME_TYPE type) = 0;
  // slot 8: for types 1 to 3 the current local hour, day of month or day of
  // week becomes the value the current file belongs to.
  virtual void SetCheckFileNameType(FILELOG_CHECK_FILENAME_TYPE type) = 0;

  // A new file output for "<dir of path>/log/<name><date>+.log"; no file is
  // touched before the first line. The caller owns it. path: a directory
  // ending in '/' or '\', or a file in the directory; null or 4057
  // characters and more take the program's directory; a path without any
  // separator is the directory itself. name: 1 to 128 characters that fit
  // the path, else "null". datePattern: a strftime pattern of 1 to 26
  // characters, else none.
  static std::unique_ptr<ILoggerOutputFile> CreateOutputFile(const char* path, const char* name,
                                                             const char* datePattern);
};

class LoggerOutputConsole : public ILoggerOutputConsole {
 public:
  // One console line per call, at every level, with priority debug.
  void OutputLog(LOGGER_LEVEL level, const char* line) override;
  void SetLogLevelColor(LOGGER_LEVEL level, CONSOLE_LOG_COLOR foreground, CONSOLE_LOG_COLOR background) override;
};

class LoggerOutputFile : public ILoggerOutputFile {
 public:
  LoggerOutputFile(const char* path, const char* name, const char* datePattern);
  ~LoggerOutputFile() override;
  LoggerOutputFile(const LoggerOutputFile&) = delete;
  LoggerOutputFile& operator=(const LoggerOutputFile&) = delete;

  // Writes line and "\n" to the current file, opening and rolling over as
  // needed. A line that finds no file open (after a reported failure) is
  // dropped. Any thread.
  void OutputLog(LOGGER_LEVEL level, const char* line) override;

  void SetFileAppend(bool append) override;
  void SetMaxBackupFileCnt(unsigned count) override;
  void SetMaxFileSize(unsigned bytes) override;
  void SetRenameFunc(LogFileRenameFunc func, void* user) override;
  void SetRenameType(FILELOG_RENAME_TYPE type) override;
  void SetCheckFileNameType(FILELOG_CHECK_FILENAME_TYPE type) override;

 protected:
  // Opens the file of the current moment (creating "<dir>/log" when
  // missing). keptPath names a file whose lines could not be moved away just
  // now: when the new path is that one it is appended to, not finished again.
  // On failure no file is open and the failure is reported once.
  void OpenFile(std::string keptPath);
  // Closes the current file and disposes of it by the rename type. False
  // when its lines are still at the current path although they should have
  // moved (a failed backup rename; reported once).
  bool FinishFile();
  // Finishes the current file and opens the next one.
  void Rotate();
  // Renames backups k-1 to k and the current file to backup 1; false when
  // that last rename failed with the file still in place.
  bool ShiftBackups();
  // Runs the rename callback with the current path, queueing the lines of
  // other threads meanwhile.
  void RunRenameCallback();
  // Writes line and "\n" and counts the bytes that reached the file; a
  // failure is reported once until a write succeeds. The file is open.
  void WriteLine(const char* line);
  // Writes the lines queued during a rename callback; the file is open.
  void WriteQueuedLines();
  // Takes a line that arrives while the rename callback runs: true when it
  // was queued or dropped, false when the callback has ended meanwhile.
  bool DeferDuringRename(const char* line);
  // The local hour, day of month or day of week now, for the check type.
  int32_t CalendarValue() const;
  // Writes "can't <what> log file <path>!" on the console unless reported
  // is up already, and raises it.
  void ReportOnce(bool& reported, const char* what);

  // Lines queued during one rename callback at most; later ones are dropped.
  static constexpr size_t kMaxQueuedLines = 4096;

  std::string m_dir;         // where the "log" directory goes (no trailing separator)
  std::string m_name;        // base name of the files
  std::string m_datePattern; // strftime pattern of the date part; empty: none
  uint32_t m_maxFileSize = 52428800;
  bool m_append = false;
  uint32_t m_maxBackup = 5;
  int32_t m_renameType = FILELOG_RENAME_BACKUP;
  LogFileRenameFunc m_renameFunc = nullptr;
  void* m_renameUser = nullptr;
  // Up while the rename callback runs. Raised and lowered under
  // m_queueMutex; read without it only as a hint that the mutex is worth
  // taking.
  std::atomic<bool> m_renaming{false};
  int32_t m_checkType = FILELOG_CHECK_NONE;
  int32_t m_checkValue = 0;  // hour, day of month or day of week of the current file
  std::string m_path;        // path of the current (or last tried) file
  uint64_t m_size = 0;       // bytes in the current file
  FILE* m_file = nullptr;    // the open file; owned
  PlatformLock m_lock;       // the output lock

  // Everything below is guarded by the output lock, except the queue.
  bool m_openReported = false;    // an open failure has been reported
  bool m_renameReported = false;  // a failed backup rename has been reported
  bool m_writeReported = false;   // a failed write has been reported
  bool m_queuedPending = false;   // lines were queued during a callback and wait
  std::mutex m_queueMutex;        // guards the two below and the changes of m_renaming
  int64_t m_renameThread = 0;     // the thread that runs the callback
  std::vector<std::string> m_queued;
};

#endif  // QM_COMMON_LOGGER_OUTPUT_H
