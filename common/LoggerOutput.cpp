/*
 * Writes finished log lines either to the console or to a file in a "log" directory beside a
 * chosen path. A file output opens its file on the first line, starts a new file when the size
 * reaches the maximum or the watched hour or day changes, and writes each line with its line end.
 * Starting a new file deletes the old one, shifts numbered backups or hands it to a callback, then
 * reopens, appending if the old file could not be moved. While the callback runs, lines from other
 * threads are queued under a separate mutex and written after the next line. Open, write and
 * rename failures are printed to the console once, until a success clears the flag.
 */
#include "LoggerOutput.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ConsoleLog.h"
#include "LoggerFormat.h"
#include "Platform.h"

namespace {

constexpr const char* kConsoleTag = "quillmar";

// Limits of the names a file output forms.
constexpr size_t kMaxTakenPath = 4056;    // a longer path means the program's directory
constexpr size_t kMaxBaseName = 128;
constexpr size_t kMaxPathAndName = 4060;  // taken path + base name
constexpr size_t kMaxDatePattern = 26;
constexpr size_t kDateTextSize = 128;     // the formatted date: 127 characters
constexpr size_t kMaxLogPath = 4095;
// SetMaxBackupFileCnt clamps to this, so a rotation renames at most this many backups.
constexpr uint32_t kMaxBackupCount = 10000;
constexpr uint32_t kMaxFileSizeCap = 0x80000000u;
// ShiftBackups strips this suffix to form backup names: "srv+.log" gives base "srv" and backups
// "srv_1.log", "srv_2.log" and so on.
constexpr size_t kSuffixLength = 5;  // "+.log"

// Reads the logging clock, so SetLogClock also drives file dates and calendar checks; false when
// localtime_r fails.
bool LocalNow(struct tm* local) {
  struct timeval now;
  LogClockNow(&now);
  const time_t seconds = now.tv_sec;
  return localtime_r(&seconds, local) != nullptr;
}

// The length of an open file; leaves the position at the start.
uint64_t FileLength(FILE* file) {
  // An ftell failure answers -1, which counts as length 0.
  std::fseek(file, 0, SEEK_END);
  const long length = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  return length > 0 ? static_cast<uint64_t>(length) : 0;
}

bool FileExists(const std::string& path) {
  // The file must open for reading and writing; "e" sets close-on-exec. A file that exists but
  // cannot be opened so counts as absent.
  FILE* existing = std::fopen(path.c_str(), "rb+e");
  if (existing == nullptr) return false;
  std::fclose(existing);
  return true;
}

}  // namespace

// ---- Console -----------------------------------------------------------------

std::unique_ptr<ILoggerOutputConsole> ILoggerOutputConsole::CreateOutputConsole() {
  return std::make_unique<LoggerOutputConsole>();
}

// The level is ignored: every line goes out at console debug level, with a newline added.
void LoggerOutputConsole::OutputLog(LOGGER_LEVEL, const char* line) {
  ConsoleLogPrint(CONSOLE_LOG_DEBUG, kConsoleTag, "%s\n", line != nullptr ? line : "");
}

void LoggerOutputConsole::SetLogLevelColor(LOGGER_LEVEL, CONSOLE_LOG_COLOR, CONSOLE_LOG_COLOR) {}

// ---- File ----------------------------------------------------------------------

std::unique_ptr<ILoggerOutputFile> ILoggerOutputFile::CreateOutputFile(const char* path, const char* name,
                                                                       const char* datePattern) {
  return std::make_unique<LoggerOutputFile>(path, name, datePattern);
}

// A null path or one longer than 4056 characters is replaced by the process path, or "./" if that
// fails. m_dir is what precedes the last separator: "/var/app/run" gives "/var/app", "./" gives
// ".". A bare "app" is kept whole. The name must have 1 to 128 characters and fit with the taken
// path in 4060, else "null" is used.
LoggerOutputFile::LoggerOutputFile(const char* path, const char* name, const char* datePattern) {
  std::string taken;
  if (path != nullptr && std::strlen(path) <= kMaxTakenPath) {
    taken = path;
  } else {
    char program[kMaxLogPath + 1];
    taken = Platform::m_pThis->GetProcessPath(program, sizeof program) ? program : "./";
  }
  const size_t separator = taken.find_last_of("/\\");
  if (separator != std::string::npos) {
    m_dir = taken.substr(0, separator);
  } else {
    m_dir = taken.empty() ? "." : taken;  // a bare name is the directory itself
  }
  const size_t nameLength = name != nullptr ? std::strlen(name) : 0;
  const bool nameFits = nameLength >= 1 && nameLength <= kMaxBaseName && nameLength + taken.size() <= kMaxPathAndName;
  m_name = nameFits ? name : "null";
  const size_t dateLength = datePattern != nullptr ? std::strlen(datePattern) : 0;
  if (dateLength >= 1 && dateLength <= kMaxDatePattern) m_datePattern = datePattern;
}

LoggerOutputFile::~LoggerOutputFile() {
  if (m_file != nullptr) std::fclose(m_file);
}

void LoggerOutputFile::SetFileAppend(bool append) {
  PlatformLockGuard guard(m_lock);
  m_append = append;
}

void LoggerOutputFile::SetMaxBackupFileCnt(unsigned count) {
  PlatformLockGuard guard(m_lock);
  m_maxBackup = count < kMaxBackupCount ? count : kMaxBackupCount;
}

void LoggerOutputFile::SetMaxFileSize(unsigned bytes) {
  PlatformLockGuard guard(m_lock);
  m_maxFileSize = bytes < kMaxFileSizeCap ? bytes : kMaxFileSizeCap;
}

void LoggerOutputFile::SetRenameFunc(LogFileRenameFunc func, void* user) {
  PlatformLockGuard guard(m_lock);
  m_renameFunc = func;
  m_renameUser = user;
}

void LoggerOutputFile::SetRenameType(FILELOG_RENAME_TYPE type) {
  PlatformLockGuard guard(m_lock);
  m_renameType = type;
}

void LoggerOutputFile::SetCheckFileNameType(FILELOG_CHECK_FILENAME_TYPE type) {
  PlatformLockGuard guard(m_lock);
  m_checkType = type;
  // Records the current value, so the first line after the switch does not rotate at once.
  if (type >= FILELOG_CHECK_HOUR && type <= FILELOG_CHECK_WDAY) m_checkValue = CalendarValue();
}

void LoggerOutputFile::OutputLog(LOGGER_LEVEL, const char* line) {
  if (line == nullptr) line = "";
  // Checked before taking m_lock, which a running rename callback holds. Other threads queue their
  // line instead of blocking, and the callback's own thread drops it.
  if (m_renaming.load(std::memory_order_relaxed) && DeferDuringRename(line)) return;

  PlatformLockGuard guard(m_lock);
  if (m_file == nullptr) OpenFile(std::string());
  if (m_file == nullptr) return;

  if (m_size >= m_maxFileSize) {
    Rotate();
  } else if (m_checkType >= FILELOG_CHECK_HOUR && m_checkType <= FILELOG_CHECK_WDAY) {
    const int32_t value = CalendarValue();
    if (value != m_checkValue) {
      Rotate();
      m_checkValue = value;
    }
  }
  // Rotate leaves the file closed when reopening fails; the line is then lost.
  if (m_file == nullptr) return;

  WriteLine(line);
  // Lines queued during a rename callback land after the current line.
  if (m_queuedPending) WriteQueuedLines();
}

void LoggerOutputFile::WriteLine(const char* line) {
  // Written straight to the descriptor (the stream is only the file's
  // holder), so the count of bytes that reached the file is known exactly;
  // line and line end go in one call, resumed after a short write.
  const int fd = ::fileno(m_file);
  struct iovec parts[2] = {{const_cast<char*>(line), std::strlen(line)}, {const_cast<char*>("\n"), 1}};
  struct iovec* part = parts;
  int left = 2;
  bool failed = false;
  while (left > 0) {
    const ssize_t n = ::writev(fd, part, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    m_size += static_cast<uint64_t>(n);
    size_t done = static_cast<size_t>(n);
    // Skips the parts the write fully covered. Example: a 10-byte line and an answer of 7 leave
    // part 0 with its last 3 bytes, while an answer of 11 finishes both. m_size has counted every
    // byte written, even when a later call fails.
    for (; left > 0 && done >= part->iov_len; ++part, --left) done -= part->iov_len;
    if (left > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
  if (failed) {
    ReportOnce(m_writeReported, "write");
  } else {
    m_writeReported = false;
  }
}

void LoggerOutputFile::OpenFile(std::string keptPath) {
  struct tm local;
  char date[kDateTextSize] = "";
  const bool haveTime = LocalNow(&local);
  // strftime answers 0, leaving the buffer undefined, when the text does not fit.
  if (!m_datePattern.empty() && (!haveTime || std::strftime(date, sizeof date, m_datePattern.c_str(), &local) == 0)) {
    // No usable time or a date text that does not fit leaves the name without a date.
    date[0] = '\0';
  }
  const std::string logDir = m_dir + "/log";
  // A failed mkdir shows up only as an open failure below.
  if (Platform::m_pThis->access(logDir.c_str()) != 0) Platform::m_pThis->mkdir(logDir.c_str());
  // Example: dir "/var/app", name "srv" and date pattern "%H" at hour 7 give
  // "/var/app/log/srv07+.log".
  m_path = logDir + "/" + m_name + date + "+.log";
  if (m_path.size() > kMaxLogPath) {  // a cut path would name another file
    ReportOnce(m_openReported, "open");
    return;
  }

  // A file whose lines could not be moved away is appended to, never
  // truncated, and its size counted afresh so that the next try to move it
  // comes after another maximum size instead of at every line.
  bool moveFailed = m_path == keptPath;
  // Without append, an existing file is first moved away by the rename type. If that fails it is
  // appended to instead of truncated.
  if (!moveFailed && !m_append && FileExists(m_path)) moveFailed = !FinishFile();
  m_file = std::fopen(m_path.c_str(), m_append || moveFailed ? "ab+e" : "wb+e");
  if (m_file == nullptr) {
    ReportOnce(m_openReported, "open");
    return;
  }
  m_size = moveFailed ? 0 : FileLength(m_file);
  // Only an appended file can exceed the maximum here. It is finished and reopened, and its size
  // restarts at 0.
  if (m_size > m_maxFileSize) {  // an appended file already past the maximum
    moveFailed = !FinishFile();
    m_file = std::fopen(m_path.c_str(), moveFailed ? "ab+e" : "wb+e");
    m_size = 0;
    if (m_file == nullptr) {
      ReportOnce(m_openReported, "open");
      return;
    }
  }
  m_openReported = false;
}

void LoggerOutputFile::Rotate() {
  const bool moved = FinishFile();
  // Passing the old path tells OpenFile that moving failed, so it appends.
  OpenFile(moved ? std::string() : m_path);
}

bool LoggerOutputFile::FinishFile() {
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  switch (m_renameType) {
    case FILELOG_RENAME_DELETE:
      ::unlink(m_path.c_str());
      return true;
    case FILELOG_RENAME_BACKUP:
      if (!ShiftBackups()) {
        ReportOnce(m_renameReported, "rename");
        return false;
      }
      m_renameReported = false;
      return true;
    case FILELOG_RENAME_CALLBACK:
      // The file is unlinked after the callback whatever it did. Other rename types leave it in
      // place, and the reopen truncates it unless appending.
      if (m_renameFunc != nullptr) RunRenameCallback();
      ::unlink(m_path.c_str());
      return true;
    default:
      return true;
  }
}

bool LoggerOutputFile::ShiftBackups() {
  // Every path this output forms ends in "+.log".
  const std::string base = m_path.substr(0, m_path.size() - kSuffixLength);
  auto backup = [&base](uint32_t number) { return base + "_" + std::to_string(number) + ".log"; };
  // Failures of single deletions and renames only mean a missing backup.
  ::unlink(backup(m_maxBackup).c_str());
  // Example with 3 backups: "_3" is deleted, "_2" becomes "_3", "_1" becomes "_2", and the current
  // file becomes "_1". For 0 or 1 the loop does nothing.
  for (uint32_t k = m_maxBackup; k >= 2; --k) ::rename(backup(k - 1).c_str(), backup(k).c_str());
  if (::rename(m_path.c_str(), backup(1).c_str()) == 0) return true;
  return errno == ENOENT;  // nothing was left to move
}

void LoggerOutputFile::RunRenameCallback() {
  {
    std::lock_guard<std::mutex> guard(m_queueMutex);
    // Thread and flag are set together under the queue mutex, so DeferDuringRename never sees one
    // without the other.
    m_renameThread = Platform::m_pThis->GetThreadID();
    m_renaming.store(true, std::memory_order_relaxed);
  }
  m_renameFunc(m_path.c_str(), m_renameUser);
  std::lock_guard<std::mutex> guard(m_queueMutex);
  m_renaming.store(false, std::memory_order_relaxed);
  // m_queuedPending is read and cleared only under m_lock, which this caller holds.
  if (!m_queued.empty()) m_queuedPending = true;
}

bool LoggerOutputFile::DeferDuringRename(const char* line) {
  std::lock_guard<std::mutex> guard(m_queueMutex);
  // Rechecked under the mutex: the flag was read without it, and a callback that ended meanwhile
  // sends the line the normal way.
  if (!m_renaming.load(std::memory_order_relaxed)) return false;
  // The callback's own thread holds the output lock: its line cannot wait.
  if (m_renameThread == Platform::m_pThis->GetThreadID()) return true;
  // Lines past the limit are dropped.
  if (m_queued.size() < kMaxQueuedLines) m_queued.emplace_back(line);
  return true;
}

void LoggerOutputFile::WriteQueuedLines() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> guard(m_queueMutex);
    // Takes the whole queue in one swap and writes it outside the queue mutex.
    lines.swap(m_queued);
  }
  m_queuedPending = false;
  for (const std::string& line : lines) WriteLine(line.c_str());
}

int32_t LoggerOutputFile::CalendarValue() const {
  struct tm local;
  // When the clock fails, the stored value is answered, so no rotation follows.
  if (!LocalNow(&local)) return m_checkValue;
  switch (m_checkType) {
    case FILELOG_CHECK_HOUR:
      return local.tm_hour;
    case FILELOG_CHECK_MDAY:
      return local.tm_mday;
    case FILELOG_CHECK_WDAY:
      return local.tm_wday;
    default:
      return m_checkValue;
  }
}

// Repeats are silenced until the caller clears the flag after a success.
void LoggerOutputFile::ReportOnce(bool& reported, const char* what) {
  if (reported) return;
  reported = true;
  ConsoleLogPrint(CONSOLE_LOG_DEBUG, kConsoleTag, "can't %s log file %s!\n", what, m_path.c_str());
}
