/*
 * Checks of the file and console log outputs against a real temporary directory: where the file
 * goes and how it is named, when it rolls over by size or by the clock, what happens to finished
 * files, how open, rename and write failures are reported, and whether lines from many threads all
 * arrive. The fixture gives each test a fresh directory, a log clock fixed by ScopedLogClock and a
 * console capture. Each test builds a PeekOutputFile or a factory output, writes lines and then
 * reads the files back. An output given a directory D writes into D/log/, which is why the tests
 * read logDir and not dir.
 */
#include "LoggerOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleLog.h"
#include "Eventually.h"
#include "LogTestClock.h"
#include "Logger.h"
#include "Platform.h"
#include "ScratchDir.h"

namespace fs = std::filesystem;

namespace {
namespace QM_FILE_ID {

using Lines = std::vector<std::string>;

// The lines of a file, without their line ends; empty when it is missing.
Lines ReadLines(const std::string& path) {
  // An unopenable path leaves the stream failed, so getline stops at once; a missing file and an
  // empty one give the same empty result.
  Lines lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Binary mode writes the text byte for byte, so a test controls the exact size of a planted file.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The names of the entries of a directory, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  // This form of directory_iterator throws if the directory is missing, so it is called only after
  // an output has created log/.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives access to the stored settings.
class PeekOutputFile : public LoggerOutputFile {
 public:
  using LoggerOutputFile::LoggerOutputFile;
  // These read the settings as stored after the setters have capped them, and Size, the byte count
  // of the current file.
  uint32_t MaxBackup() const { return m_maxBackup; }
  uint32_t MaxFileSize() const { return m_maxFileSize; }
  int32_t CheckValue() const { return m_checkValue; }
  uint64_t Size() const { return m_size; }
};

struct ConsoleLine {
  int priority;
  std::string tag;
  std::string text;
};

// A temporary directory, a fixed clock (Tuesday 2024-03-05 07:08:09 local)
// and a captured console, for one test.
class LoggerOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformLiunx::GetPlatform();
    // mkdtemp fills in the six X characters in place, so the pattern has to be a writable array;
    // it returns null if no directory could be made.
    char pattern[] = "/tmp/qm_logger_output_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    logDir = dir + "/log/";
    // Every console report of the outputs lands in console instead of the real console, so a test
    // can count the reports.
    ConsoleLogSetCapture([this](int priority, const std::string& tag, const std::string& text) {
      console.push_back({priority, tag, text});
    });
  }
  void TearDown() override {
    // The capture is cleared before the fixture and the vector its lambda writes to go away.
    ConsoleLogSetCapture(nullptr);
    std::error_code ignored;
    // The error_code form of remove_all does not throw, so a failed cleanup cannot fail the test.
    fs::remove_all(dir, ignored);
  }

  std::unique_ptr<PeekOutputFile> MakeOutput(const char* name = "app", const char* datePattern = nullptr) {
    // The trailing slash makes dir the base directory, and the output adds log/ beneath it.
    return std::make_unique<PeekOutputFile>((dir + "/").c_str(), name, datePattern);
  }

  // Console lines are written under the sink's mutex from the logging thread.
  std::vector<ConsoleLine> console;
  std::string dir;
  std::string logDir;
  ScopedLogClock clock{ScopedLogClock::Local(2024, 3, 5, 7, 8, 9)};
};

TEST_F(LoggerOutputTest, FileNames) {
  const std::string name129(129, 'n');
  const std::string name128(128, 'n');
  // Thirteen %Y make 26 pattern characters, each expanding to four digits, so the file name
  // carries 52 digits.
  const std::string date26 = "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y";  // 26 characters
  std::string years26;
  for (int i = 0; i < 13; ++i) years26 += "2024";
  const struct {
    std::string path;
    const char* name;
    const char* datePattern;
    std::string file;
  } cases[] = {
      {"/", "app", nullptr, "app+.log"},
      {"/run.txt", "app", nullptr, "app+.log"},
      {"/", "app", "%Y%m%d", "app20240305+.log"},
      {"/", "app", "", "app+.log"},
      {"/", "app", "%Y%m%d%H%M%S%Y%m%d%H%M%S%Yx", "app+.log"},  // 27 characters: no date
      {"/", "app", date26.c_str(), "app" + years26 + "+.log"},
      {"/", name128.c_str(), nullptr, name128 + "+.log"},
      {"/", name129.c_str(), nullptr, "null+.log"},
      {"/", "", nullptr, "null+.log"},
      {"/", nullptr, nullptr, "null+.log"},
  };
  // The table's limits: a date pattern of 26 characters is expanded and one of 27 is dropped; a
  // name of 128 characters is kept, while one of 129, an empty name or null all give the name
  // null. The part of the path after the last slash is ignored, so /run.txt still logs into
  // dir/log/.
  for (const auto& c : cases) {
    std::error_code ignored;
    // Clearing log/ between cases lets Entries see only this case's file; the output creates the
    // directory again on its first line.
    fs::remove_all(logDir, ignored);
    LoggerOutputFile output((dir + c.path).c_str(), c.name, c.datePattern);
    output.OutputLog(LOGGER_INFO, "line");
    EXPECT_EQ(Entries(logDir), std::vector<std::string>{c.file}) << c.path << " " << (c.name ? c.name : "(null)");
    EXPECT_EQ(ReadLines(logDir + c.file), Lines{"line"});
  }
  // None of these names causes a report.
  EXPECT_TRUE(console.empty());
}

TEST_F(LoggerOutputTest, SizeRolloverKeepsNumberedBackups) {
  auto output = MakeOutput();
  output->SetMaxFileSize(1000);
  output->SetMaxBackupFileCnt(2);
  // Lines of 100 bytes with their line end: ten fill a file.
  auto line = [](int i) {
    std::string text = "line " + std::to_string(i) + " ";
    return text + std::string(99 - text.size(), '.');
  };
  Lines expected[4];
  for (int i = 0; i < 40; ++i) {
    output->OutputLog(LOGGER_DEBUG, line(i).c_str());
    expected[i / 10].push_back(line(i));
    // After ten lines the file holds exactly 1000 bytes, yet it is finished only when the eleventh
    // line arrives, and that line goes into the new file.
    if (i == 9) {
      EXPECT_EQ(Entries(logDir), std::vector<std::string>{"app+.log"}) << "1000 bytes, not yet finished";
    }
    if (i == 10) {
      EXPECT_EQ(Entries(logDir), (std::vector<std::string>{"app+.log", "app_1.log"}));
    }
  }
  EXPECT_EQ(Entries(logDir), (std::vector<std::string>{"app+.log", "app_1.log", "app_2.log"}));
  EXPECT_EQ(ReadLines(logDir + "app+.log"), expected[3]);
  EXPECT_EQ(ReadLines(logDir + "app_1.log"), expected[2]);
  EXPECT_EQ(ReadLines(logDir + "app_2.log"), expected[1]);
}

TEST_F(LoggerOutputTest, AFileLeftByAnEarlierRunIsFinishedUnlessAppending) {
  std::error_code ignored;
  fs::create_directory(logDir, ignored);
  const struct {
    bool append;
    unsigned maxSize;
    Lines current;
    Lines backup;
  } cases[] = {
      {false, 1000, {"new"}, {"old"}},
      {true, 1000, {"old", "new"}, {}},
      {true, 3, {"new"}, {"old"}},  // appending, but already past the maximum
  };
  // A file from an earlier run is moved to backup 1 unless appending; when appending it is still
  // finished if its four bytes, "old" and the line end, already reach a maximum of 3.
  for (const auto& c : cases) {
    // Only backup 1 is removed between cases, because the current file is rewritten just below.
    fs::remove(logDir + "app_1.log", ignored);
    WriteFile(logDir + "app+.log", "old\n");
    auto output = MakeOutput();
    output->SetFileAppend(c.append);
    output->SetMaxFileSize(c.maxSize);
    output->OutputLog(LOGGER_INFO, "new");
    EXPECT_EQ(ReadLines(logDir + "app+.log"), c.current) << c.append << " " << c.maxSize;
    EXPECT_EQ(ReadLines(logDir + "app_1.log"), c.backup) << c.append << " " << c.maxSize;
  }
}

TEST_F(LoggerOutputTest, CalendarRolloverAtMidnightStartsTheFileOfTheNewDate) {
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 3, 5, 23, 59, 59));
  auto output = MakeOutput("app", "%Y%m%d");
  output->SetCheckFileNameType(FILELOG_CHECK_MDAY);
  output->OutputLog(LOGGER_INFO, "before");
  // Still the same date, so "still" joins "before" in the same file.
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 3, 5, 23, 59, 59), 999);
  output->OutputLog(LOGGER_INFO, "still");
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 3, 6, 0, 0, 1));
  output->OutputLog(LOGGER_INFO, "after");
  // The finished file keeps its dated name and takes the backup number, and the new file is named
  // with the new date.
  EXPECT_EQ(Entries(logDir), (std::vector<std::string>{"app20240305_1.log", "app20240306+.log"}));
  EXPECT_EQ(ReadLines(logDir + "app20240305_1.log"), (Lines{"before", "still"}));
  EXPECT_EQ(ReadLines(logDir + "app20240306+.log"), Lines{"after"});
}

TEST_F(LoggerOutputTest, CalendarRolloverByHourAndByWeekday) {
  const struct {
    FILELOG_CHECK_FILENAME_TYPE type;
    time_t first, same, next;
  } cases[] = {
      {FILELOG_CHECK_HOUR, ScopedLogClock::Local(2024, 3, 5, 7, 0, 0), ScopedLogClock::Local(2024, 3, 5, 7, 59, 59),
       ScopedLogClock::Local(2024, 3, 5, 8, 0, 0)},
      {FILELOG_CHECK_WDAY, ScopedLogClock::Local(2024, 3, 5, 1, 0, 0), ScopedLogClock::Local(2024, 3, 5, 23, 0, 0),
       ScopedLogClock::Local(2024, 3, 6, 0, 30, 0)},
      // The day of the month comes back a month later: no rollover by size
      // or day in between means the same file.
      {FILELOG_CHECK_MDAY, ScopedLogClock::Local(2024, 3, 5, 1, 0, 0), ScopedLogClock::Local(2024, 4, 5, 1, 0, 0),
       ScopedLogClock::Local(2024, 4, 6, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // A fresh directory per case, so backup numbering starts again at 1.
    fs::remove_all(logDir, ignored);
    ScopedLogClock::Set(c.first);
    auto output = MakeOutput();
    output->SetCheckFileNameType(c.type);
    output->OutputLog(LOGGER_INFO, "first");
    ScopedLogClock::Set(c.same);
    output->OutputLog(LOGGER_INFO, "same");
    ScopedLogClock::Set(c.next);
    output->OutputLog(LOGGER_INFO, "next");
    // In every case the change of hour, weekday or day of month finished the first file with both
    // earlier lines in it.
    EXPECT_EQ(ReadLines(logDir + "app_1.log"), (Lines{"first", "same"})) << "type " << c.type;
    EXPECT_EQ(ReadLines(logDir + "app+.log"), Lines{"next"}) << "type " << c.type;
  }
}

TEST_F(LoggerOutputTest, RenameTypeDeleteDropsFinishedFiles) {
  auto output = MakeOutput();
  // With a maximum of 10, "one 567890" and its line end make 11 bytes, so the next line finishes
  // that file and deletes it; "two" and "three 7890" then make 15 bytes, so "four" finishes and
  // deletes that file too and is all that is left.
  output->SetMaxFileSize(10);
  output->SetRenameType(FILELOG_RENAME_DELETE);
  for (const char* line : {"one 567890", "two", "three 7890", "four"}) output->OutputLog(LOGGER_INFO, line);
  EXPECT_EQ(Entries(logDir), std::vector<std::string>{"app+.log"});
  EXPECT_EQ(ReadLines(logDir + "app+.log"), Lines{"four"});
}

TEST_F(LoggerOutputTest, UnknownRenameTypeLeavesTheFileToBeTruncated) {
  auto output = MakeOutput();
  output->SetMaxFileSize(3);
  // 7 is no known rename type: the file is neither moved nor deleted but starts over empty, so
  // "one" is lost.
  output->SetRenameType(static_cast<FILELOG_RENAME_TYPE>(7));
  output->OutputLog(LOGGER_INFO, "one");
  output->OutputLog(LOGGER_INFO, "two");
  EXPECT_EQ(Entries(logDir), std::vector<std::string>{"app+.log"});
  EXPECT_EQ(ReadLines(logDir + "app+.log"), Lines{"two"});
}

// Records what the rename callback saw, and takes the finished file away.
struct RenameRecord {
  std::string path;
  Lines contents;
  std::string movedTo;
};

void MoveAway(const char* path, void* user) {
  // Reads the finished file before moving it, so the record shows what the file held when the
  // callback ran.
  auto* record = static_cast<RenameRecord*>(user);
  record->path = path;
  record->contents = ReadLines(path);
  std::rename(path, record->movedTo.c_str());
}

TEST_F(LoggerOutputTest, RenameCallbackGetsTheFullPathAndNothingRemainsThere) {
  RenameRecord record{"", {}, dir + "/moved.log"};
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 3, 5, 23, 0, 0));
  auto output = MakeOutput("app", "%Y%m%d");
  output->SetRenameType(FILELOG_RENAME_CALLBACK);
  output->SetRenameFunc(&MoveAway, &record);
  output->SetCheckFileNameType(FILELOG_CHECK_MDAY);
  output->OutputLog(LOGGER_INFO, "old day");
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 3, 6, 1, 0, 0));
  output->OutputLog(LOGGER_INFO, "new day");
  // The callback gets the full path of the file under its dated name, with no backup number.
  EXPECT_EQ(record.path, logDir + "app20240305+.log");
  EXPECT_EQ(record.contents, Lines{"old day"});
  EXPECT_EQ(ReadLines(record.movedTo), Lines{"old day"});
  // The callback moved the file away, so only the new date's file is left.
  EXPECT_EQ(Entries(logDir), std::vector<std::string>{"app20240306+.log"});

  // Whatever the callback leaves at the path is deleted.
  auto keeper = MakeOutput("keep");
  keeper->SetRenameType(FILELOG_RENAME_CALLBACK);
  // This callback leaves the file where it is; a maximum of 1 finishes the file at the second
  // line, the output deletes what is left at the path, and only "second" remains.
  keeper->SetRenameFunc([](const char*, void*) {}, nullptr);
  keeper->SetMaxFileSize(1);
  keeper->OutputLog(LOGGER_INFO, "first");
  keeper->OutputLog(LOGGER_INFO, "second");
  EXPECT_EQ(ReadLines(logDir + "keep+.log"), Lines{"second"});
}

// The rename callback's view of a line written from another thread while it
// runs, and of its own line.
struct CallbackRace {
  LoggerOutputFile* output = nullptr;
  bool otherReturned = false;  // the other thread's OutputLog came back during the callback
  Lines finished;
};

void LogDuringRename(const char* path, void* user) {
  auto* race = static_cast<CallbackRace*>(user);
  race->finished = ReadLines(path);
  std::atomic<bool> done{false};
  // The other thread's OutputLog runs while this callback is still running inside the output.
  std::thread other([race, &done] {
    race->output->OutputLog(LOGGER_INFO, "other thread");
    done = true;
  });
  // Waiting here for a thread that waited for the output lock would never
  // end; a queued line returns at once.
  race->otherReturned = Eventually([&done] { return done.load(); });
  other.join();
  // The callback also logs from its own thread, which is the one finishing the file.
  race->output->OutputLog(LOGGER_INFO, "callback's own");
}

TEST_F(LoggerOutputTest, LinesOfOtherThreadsDuringTheCallbackAreWrittenAfterIt) {
  auto output = MakeOutput();
  CallbackRace race;
  race.output = output.get();
  output->SetRenameType(FILELOG_RENAME_CALLBACK);
  output->SetRenameFunc(&LogDuringRename, &race);
  // A maximum of 1 byte makes the second line finish the first file and call the callback.
  output->SetMaxFileSize(1);
  output->OutputLog(LOGGER_INFO, "first");
  output->OutputLog(LOGGER_INFO, "second");
  EXPECT_TRUE(race.otherReturned);
  EXPECT_EQ(race.finished, Lines{"first"});
  // The line that set off the rollover comes first, then the other thread's queued line.
  EXPECT_EQ(ReadLines(logDir + "app+.log"), (Lines{"second", "other thread"}));
}

TEST_F(LoggerOutputTest, SettersCapTheirValues) {
  auto output = MakeOutput();
  const struct {
    unsigned given, stored;
  } backups[] = {{0, 0}, {3, 3}, {10000, 10000}, {10001, 10000}, {20000, 10000}};
  for (const auto& b : backups) {
    output->SetMaxBackupFileCnt(b.given);
    EXPECT_EQ(output->MaxBackup(), b.stored) << b.given;
  }
  const struct {
    unsigned given, stored;
  } sizes[] = {{0, 0}, {2147483647u, 2147483647u}, {2147483648u, 2147483648u}, {3000000000u, 2147483648u}};
  for (const auto& s : sizes) {
    output->SetMaxFileSize(s.given);
    EXPECT_EQ(output->MaxFileSize(), s.stored) << s.given;
  }
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 3, 5, 7, 8, 9));  // a Tuesday
  output->SetCheckFileNameType(FILELOG_CHECK_HOUR);
  // Choosing a check type stores the current value of that clock field: hour 7, day of month 5,
  // and weekday 2 for Tuesday, counting Sunday as 0.
  EXPECT_EQ(output->CheckValue(), 7);
  output->SetCheckFileNameType(FILELOG_CHECK_MDAY);
  EXPECT_EQ(output->CheckValue(), 5);
  output->SetCheckFileNameType(FILELOG_CHECK_WDAY);
  EXPECT_EQ(output->CheckValue(), 2);
  output->SetCheckFileNameType(FILELOG_CHECK_NONE);
  // FILELOG_CHECK_NONE leaves the last stored value in place.
  EXPECT_EQ(output->CheckValue(), 2);
}

TEST_F(LoggerOutputTest, AFileThatCannotBeOpenedIsReportedOnceAndRetried) {
  // A directory where the file should be: no open succeeds, not even as root.
  fs::create_directories(logDir + "app+.log");
  auto output = MakeOutput();
  // Each line tries the open again, yet only the first failure is reported.
  for (int i = 0; i < 3; ++i) output->OutputLog(LOGGER_INFO, "lost");
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].priority, CONSOLE_LOG_DEBUG);
  EXPECT_EQ(console[0].tag, "quillmar");
  // The report uses debug priority and the fixed tag, and it names the full path.
  EXPECT_EQ(console[0].text, "can't open log file " + logDir + "app+.log!");
  fs::remove(logDir + "app+.log");
  // Once the path is free the next line opens the file, and no new report is made.
  output->OutputLog(LOGGER_INFO, "back");
  EXPECT_EQ(ReadLines(logDir + "app+.log"), Lines{"back"});
  EXPECT_EQ(console.size(), 1u);
}

TEST_F(LoggerOutputTest, AFailedBackupRenameKeepsEveryLine) {
  // A non-empty directory under the name of backup 1: the rename fails.
  fs::create_directories(logDir + "app_1.log");
  WriteFile(logDir + "app_1.log/keep", "x");
  auto output = MakeOutput();
  output->SetMaxBackupFileCnt(1);
  output->SetMaxFileSize(50);
  Lines written;
  for (int i = 0; i < 20; ++i) {  // 8 bytes a line: tries to finish the file twice
    written.push_back("line " + std::to_string(10 + i));
    output->OutputLog(LOGGER_INFO, written.back().c_str());
  }
  // With the rename failing, the output keeps writing to the current file, so all 20 lines are
  // there in order, with one report for both failed attempts.
  EXPECT_EQ(ReadLines(logDir + "app+.log"), written);
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].text, "can't rename log file " + logDir + "app+.log!");

  // Once the way is free the next try moves everything to the backup.
  fs::remove_all(logDir + "app_1.log");
  Lines later;
  for (int i = 0; i < 8; ++i) {
    later.push_back("next " + std::to_string(10 + i));
    output->OutputLog(LOGGER_INFO, later.back().c_str());
  }
  // Later lines may be in either file, so the check joins backup and current: together they must
  // hold every line in writing order, none lost or doubled.
  Lines backup = ReadLines(logDir + "app_1.log");
  Lines current = ReadLines(logDir + "app+.log");
  ASSERT_FALSE(current.empty());
  Lines all = backup;
  all.insert(all.end(), current.begin(), current.end());
  written.insert(written.end(), later.begin(), later.end());
  EXPECT_EQ(all, written);
  EXPECT_EQ(console.size(), 1u);
}

// A log file on a full device: every failed line is counted as nothing and
// the failure is reported once, until a line reaches a file again. The
// output appends and leaves finished files alone, so each hourly rollover
// reopens whatever the test has put at the path.
TEST_F(LoggerOutputTest, AFailedWriteIsReportedOnceAndCountsNothing) {
  const std::string path = logDir + "app+.log";
  fs::create_directories(logDir);
  // Writes to /dev/full fail as if the device were full, while opening it succeeds.
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  auto output = MakeOutput();
  output->SetFileAppend(true);
  output->SetRenameType(static_cast<FILELOG_RENAME_TYPE>(7));
  // Were the failed lines counted, the 21-byte first line would pass this maximum of 16; Size
  // stays 0, so no size rollover happens.
  output->SetMaxFileSize(16);
  output->SetCheckFileNameType(FILELOG_CHECK_HOUR);
  const std::string report = "can't write log file " + path + "!";

  for (const char* line : {"a line of twenty one", "another line"}) output->OutputLog(LOGGER_INFO, line);
  EXPECT_EQ(output->Size(), 0u);
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].priority, CONSOLE_LOG_DEBUG);
  EXPECT_EQ(console[0].tag, "quillmar");
  EXPECT_EQ(console[0].text, report);

  // A plain file again: the next line arrives and ends the failure.
  fs::remove(path);
  // The next hour starts a rollover, which reopens the path, now free, as a new plain file.
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 3, 5, 8, 0, 0));
  output->OutputLog(LOGGER_INFO, "back");
  EXPECT_EQ(ReadLines(path), Lines{"back"});
  // "back" and its line end are 5 bytes.
  EXPECT_EQ(output->Size(), 5u);
  EXPECT_EQ(console.size(), 1u);

  // So a new failure is reported again, once.
  fs::remove(path);
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  ScopedLogClock::Set(ScopedLogClock::Local(2024, 3, 5, 9, 0, 0));
  for (const char* line : {"lost", "lost too"}) output->OutputLog(LOGGER_INFO, line);
  EXPECT_EQ(output->Size(), 0u);
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[1].text, report);
}

// A write cut short (the file size limit, set in a child process so that it
// binds even root) counts the bytes that did reach the file, and is reported.
TEST_F(LoggerOutputTest, AShortWriteCountsWhatReachedTheFile) {
  auto output = MakeOutput();
  output->OutputLog(LOGGER_INFO, "1234");  // opens the file: 5 bytes
  ASSERT_EQ(output->Size(), 5u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignoring SIGXFSZ makes a write over the limit return short instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    // 12 bytes: the 5 already written plus 7 of the new 17-byte line.
    struct rlimit limit = {12, 12};
    setrlimit(RLIMIT_FSIZE, &limit);
    output->OutputLog(LOGGER_INFO, "abcdefghijklmnop");
    // After fork the child has its own copies of output and console, so it checks them itself and
    // reports through its exit status.
    const bool reported = console.size() == 1 && console[0].text == "can't write log file " + logDir + "app+.log!";
    // _exit ends the child without running destructors or the test framework's exit handling,
    // which belong to the parent.
    _exit(output->Size() == 12 && reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "size not 12 or no single report";
  // The file on disk is shared, so the parent sees the first 7 bytes of the cut line after the
  // earlier 5.
  EXPECT_EQ(ScratchDir::Read(logDir + "app+.log"), "1234\nabcdefg");
}

TEST_F(LoggerOutputTest, OpenFilesAreCloseOnExec) {
  auto output = MakeOutput();
  output->OutputLog(LOGGER_INFO, "x");
  const std::string path = logDir + "app+.log";
  int found = 0;
  // Each entry of /proc/self/fd links to what that descriptor has open; only the entry that points
  // at the log file is checked, and exactly one must exist.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || target.string() != path) continue;
    const int fd = std::atoi(entry.path().filename().c_str());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(LoggerOutputTest, ConsoleWritesEveryLineAtDebugPriority) {
  std::unique_ptr<ILoggerOutputConsole> output = ILoggerOutputConsole::CreateOutputConsole();
  output->SetLogLevelColor(LOGGER_ERROR, CONSOLE_LOG_COLOR_RED, CONSOLE_LOG_COLOR_DEFAULT);
  const LOGGER_LEVEL levels[] = {LOGGER_FATAL, LOGGER_ERROR, LOGGER_WARN, LOGGER_INFO, LOGGER_DEBUG};
  // The text holds a percent sign and %s and arrives unchanged, so the console output does not
  // format it; the color set for errors leaves the priority as it is.
  for (LOGGER_LEVEL level : levels) output->OutputLog(level, "100% %s");
  ASSERT_EQ(console.size(), 5u);
  for (const ConsoleLine& line : console) {
    EXPECT_EQ(line.priority, CONSOLE_LOG_DEBUG);
    EXPECT_EQ(line.tag, "quillmar");
    EXPECT_EQ(line.text, "100% %s");
  }
}

TEST_F(LoggerOutputTest, FactoryMakesAFileOutput) {
  std::unique_ptr<ILoggerOutputFile> output = ILoggerOutputFile::CreateOutputFile((dir + "/").c_str(), "f", nullptr);
  output->OutputLog(LOGGER_INFO, "made");
  EXPECT_EQ(ReadLines(logDir + "f+.log"), Lines{"made"});
}

// Many threads through one logger into one rotating file output: every line
// arrives exactly once, whole, and each thread's lines keep their order
// across the rotated files.
TEST_F(LoggerOutputTest, ManyThreadsLoseNoLineAndNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  auto output = MakeOutput();
  // Files of 256 KiB and room for 10000 backups, so no file is dropped and every line can be
  // found.
  output->SetMaxFileSize(256 * 1024);
  output->SetMaxBackupFileCnt(10000);
  LoggerManager manager;
  // The pattern gives lines such as "[INFO] stress 3 17 payload-payload-payload.", which the
  // reading loop parses back.
  ASSERT_TRUE(manager.AddLoggerOutput("stress", output.get(), "[%p] %c %m."));
  Logger* logger = manager.GetLogger("stress", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([logger, t] {
      for (int i = 0; i < kLines; ++i) logger->Info("%d %d %s", t, i, "payload-payload-payload");
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Oldest file first: the highest backup number, down to the current file.
  int backups = 0;
  while (fs::exists(logDir + "app_" + std::to_string(backups + 1) + ".log")) ++backups;
  // More than two backups shows that rotation happened while threads were writing.
  EXPECT_GT(backups, 2);
  std::vector<int> next(kThreads, 0);
  size_t total = 0;
  for (int k = backups; k >= 0; --k) {
    const std::string file = k == 0 ? "app+.log" : "app_" + std::to_string(k) + ".log";
    for (const std::string& line : ReadLines(logDir + file)) {
      int t = -1, i = -1;
      char tail[64] = "";
      // %63s leaves room for the terminator in the 64-byte tail, and the parse has to fill all
      // three fields.
      ASSERT_EQ(std::sscanf(line.c_str(), "[INFO] stress %d %d %63s", &t, &i, tail), 3) << line;
      ASSERT_EQ(std::string(tail), "payload-payload-payload.") << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      // Files are read oldest first, so each thread's numbers must rise by one across all of them;
      // a gap or repeat means a lost, doubled or reordered line.
      ASSERT_EQ(i, next[t]) << "thread " << t << " in " << file;
      ++next[t];
      ++total;
    }
  }
  // 8 threads × 10000 lines make 80000 lines in all.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

}  // namespace QM_FILE_ID
}  // namespace
