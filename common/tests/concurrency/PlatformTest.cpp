#include "Platform.h"

#include "Eventually.h"
#include "UsedUpLocalKeys.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace QM_FILE_ID {

Platform* P() { return PlatformLiunx::GetPlatform(); }

// Lets the tests reach the protected parts of the platform classes and use
// the Android path rules without installing that platform.
class TestPlatformLiunx : public PlatformLiunx {
 public:
  using PlatformLiunx::ReadDirEntry;
};
class TestPlatformAndroid : public PlatformAndroid {};

// A fresh directory under the temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qmplatformXXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

// Reads fd to its end and closes it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Waits for a child and answers its raw wait status.
int Reap(int pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(PlatformFactory, InstallsOneObjectAndAnswersItAgain) {
  PlatformLiunx* first = PlatformLiunx::GetPlatform();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Platform::m_pThis, first);
  EXPECT_EQ(PlatformLiunx::GetPlatform(), first);
  // The installed object is not an Android platform: that factory answers null
  // rather than a pointer of the wrong type.
  EXPECT_EQ(PlatformAndroid::GetPlatform(), nullptr);
  EXPECT_EQ(Platform::m_pThis, first);
}

TEST(PlatformSleep, SpanConvertsEveryIntWithoutOverflow) {
  struct Case {
    int ms;
    time_t sec;
    long nsec;
  };
  const Case cases[] = {
      {INT_MIN, 0, 0},           {-1, 0, 0},
      {0, 0, 0},                 {1, 0, 1000000},
      {999, 0, 999000000},       {1000, 1, 0},
      {2147484, 2147, 484000000}, {INT_MAX, 2147483, 647000000},
  };
  for (const Case& c : cases) {
    const timespec span = PlatformLiunx::SleepSpan(c.ms);
    EXPECT_EQ(span.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(span.tv_nsec, c.nsec) << c.ms;
  }
}

TEST(PlatformSleep, NonPositiveReturnsAtOnceAndPositiveIsNeverShort) {
  // Returning at all is the proof: a non-positive time taken for a long one
  // would hang here.
  P()->Sleep(-1);
  P()->Sleep(INT_MIN);
  P()->Sleep(0);

  const int tick0 = P()->GetTickCount();
  const auto before = std::chrono::steady_clock::now();
  P()->Sleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
  // The tick follows the monotonic clock in milliseconds.
  const uint32_t ticked = static_cast<uint32_t>(P()->GetTickCount()) - static_cast<uint32_t>(tick0);
  EXPECT_GE(ticked, 29u);
  EXPECT_LT(ticked, 10000u);
}

// A signal in the middle of a sleep does not cut it short.
TEST(PlatformSleep, ResumesAfterASignal) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) {};
  sigaction(SIGUSR1, &action, &previous);
  const pthread_t sleeper = pthread_self();
  std::thread poker([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(sleeper, SIGUSR1);
  });
  const auto before = std::chrono::steady_clock::now();
  P()->Sleep(150);
  const auto slept = std::chrono::steady_clock::now() - before;
  poker.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(150));
}

TEST(PlatformThreadLocal, SlotsAreSeparatePerThread) {
  const unsigned key = P()->NewLocalFlag();
  int mine = 7;
  EXPECT_FALSE(P()->SetLocalValue(key, &mine));  // false means success
  EXPECT_EQ(P()->GetLocalValue(key), &mine);

  void* seenElsewhere = &mine;
  bool setElsewhere = true;
  int theirs = 8;
  void* readBackElsewhere = nullptr;
  std::thread other([&] {
    seenElsewhere = P()->GetLocalValue(key);
    setElsewhere = P()->SetLocalValue(key, &theirs);
    readBackElsewhere = P()->GetLocalValue(key);
  });
  other.join();
  EXPECT_EQ(seenElsewhere, nullptr);
  EXPECT_FALSE(setElsewhere);
  EXPECT_EQ(readBackElsewhere, &theirs);
  EXPECT_EQ(P()->GetLocalValue(key), &mine);
  EXPECT_FALSE(P()->FreeLocalFlag(key));
}

TEST(PlatformThreadLocal, NoKeyLeftIsReportedNotHandedOutAsKeyZero) {
  unsigned key = 0;
  {
    UsedUpLocalKeys usedUp;
    key = P()->NewLocalFlag();
    EXPECT_EQ(key, Platform::kNoLocalFlag);
  }
  if (key != Platform::kNoLocalFlag) P()->FreeLocalFlag(key);
  // Once keys are free again a real one comes back.
  key = P()->NewLocalFlag();
  ASSERT_NE(key, Platform::kNoLocalFlag);
  EXPECT_FALSE(P()->FreeLocalFlag(key));
}

TEST(PlatformLock, IsRecursiveAndFreeOnlyAfterAsManyUnlocks) {
  void* lock = P()->NewLock();
  ASSERT_NE(lock, nullptr);
  P()->Lock(lock);
  P()->Lock(lock);  // the holder enters again without blocking

  std::atomic<bool> got{false};
  std::thread other([&] {
    P()->Lock(lock);
    got = true;
    P()->UnLock(lock);
  });
  P()->Sleep(50);
  EXPECT_FALSE(got);
  P()->UnLock(lock);
  P()->Sleep(50);
  EXPECT_FALSE(got) << "one UnLock must not release a lock taken twice";
  P()->UnLock(lock);
  other.join();
  EXPECT_TRUE(got);
  P()->FreeLock(lock);
}

TEST(PlatformThread, StartedThreadSeesItsOwnIdAndIsJoined) {
  struct Probe {
    int64_t idInside = 0;
    std::atomic<bool> done{false};
  } probe;
  const Platform::ThreadProc body = [](void* arg) -> void* {
    auto* p = static_cast<Probe*>(arg);
    p->idInside = Platform::m_pThis->GetThreadID();
    p->done = true;
    return nullptr;
  };
  long handle = P()->StartThread(body, &probe);
  ASSERT_NE(handle, 0);
  const int64_t id = P()->GetThreadID(handle);
  P()->WaitThreadEnd(handle);
  EXPECT_TRUE(probe.done);
  EXPECT_EQ(probe.idInside, id);  // the whole 64 bits agree
  EXPECT_NE(id, P()->GetThreadID());

  Probe detached;
  handle = P()->StartThread(body, &detached);
  ASSERT_NE(handle, 0);
  P()->DetachThread(handle);
  EXPECT_TRUE(Eventually([&] { return detached.done.load(); }));
  EXPECT_EQ(P()->StartThread(nullptr, nullptr), 0);
}

TEST(PlatformFiles, AccessMkdirRmdir) {
  TempDir tmp;
  const std::string sub = tmp / "sub";
  EXPECT_EQ(P()->access(sub.c_str()), -1);
  EXPECT_EQ(P()->mkdir(sub.c_str()), 0);
  EXPECT_EQ(P()->access(sub.c_str()), 0);
  EXPECT_EQ(P()->mkdir(sub.c_str()), -1);  // exists already
  EXPECT_EQ(P()->mkdir((tmp / "no/parents").c_str()), -1);
  struct stat status {};
  ASSERT_EQ(stat(sub.c_str(), &status), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0755u & ~mask);
  WriteFile(sub + "/f", "x");
  EXPECT_FALSE(P()->rmdir(sub.c_str()));  // not empty
  unlink((sub + "/f").c_str());
  EXPECT_TRUE(P()->rmdir(sub.c_str()));
  EXPECT_EQ(P()->access(sub.c_str()), -1);
}

class PlatformDirList : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp / "file10", "0123456789");
    ASSERT_EQ(::mkdir((tmp / "subdir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file10", (tmp / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
    struct stat status {};
    ASSERT_EQ(stat((tmp / "file10").c_str(), &status), 0);
    fileTime = static_cast<int32_t>(status.st_mtim.tv_sec);
  }
  static std::vector<Platform::DirFile> Sorted(std::vector<Platform::DirFile> v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return v;
  }
  void ExpectFileAndSubdir(const std::vector<Platform::DirFile>& list) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "file10");
    EXPECT_EQ(list[0].size, 10);
    EXPECT_EQ(list[0].time, fileTime);
    EXPECT_FALSE(list[0].isDir);
    EXPECT_EQ(list[1].name, "subdir");
    EXPECT_EQ(list[1].size, 0);
    EXPECT_TRUE(list[1].isDir);
  }
  TempDir tmp;
  int32_t fileTime = 0;
};

TEST_F(PlatformDirList, ListsFilesAndDirectoriesOnlyAndAppends) {
  std::vector<Platform::DirFile> list;
  ASSERT_TRUE(P()->GetDirList(tmp.path().c_str(), list));
  ExpectFileAndSubdir(Sorted(list));  // the link and the pipe are not listed

  ASSERT_TRUE(P()->GetDirList(tmp.path().c_str(), list));
  EXPECT_EQ(list.size(), 4u);  // appended, never cleared

  std::vector<Platform::DirFile> slashed;
  ASSERT_TRUE(P()->GetDirList((tmp.path() + "/").c_str(), slashed));
  ExpectFileAndSubdir(Sorted(slashed));
}

TEST_F(PlatformDirList, MissingDirectoryLeavesTheListUntouched) {
  std::vector<Platform::DirFile> list(1);
  list[0].name = "keep";
  EXPECT_FALSE(P()->GetDirList((tmp / "absent").c_str(), list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "keep");
}

// File systems that report no entry type still list their files and
// directories: the kind then comes from the entry's own status.
TEST_F(PlatformDirList, EntriesOfUnreportedTypeAreClassifiedByStatus) {
  const int dirFd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  struct Case {
    const char* name;
    bool listed;
    bool isDir;
    int64_t size;
  };
  const Case cases[] = {
      {"file10", true, false, 10},
      {"subdir", true, true, 0},
      {"link", false, false, 0},
      {"fifo", false, false, 0},
      {"absent", false, false, 0},
  };
  for (const Case& c : cases) {
    Platform::DirFile entry;
    EXPECT_EQ(TestPlatformLiunx::ReadDirEntry(dirFd, c.name, DT_UNKNOWN, entry), c.listed) << c.name;
    if (!c.listed) continue;
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.isDir, c.isDir) << c.name;
    EXPECT_EQ(entry.size, c.size) << c.name;
  }
  // A regular file whose status cannot be read is still listed.
  Platform::DirFile vanished;
  EXPECT_TRUE(TestPlatformLiunx::ReadDirEntry(dirFd, "absent", DT_REG, vanished));
  EXPECT_EQ(vanished.size, 0);
  EXPECT_FALSE(vanished.isDir);
  close(dirFd);
}

TEST(PlatformDll, LoadsBySonameAndBySuffix) {
  void* z = P()->LoadDll("libz.so.1", false);
  ASSERT_NE(z, nullptr) << P()->GetDllErr();
  EXPECT_NE(P()->GetDllFunc(z, "zlibVersion"), nullptr);
  P()->FreeDll(z);

  void* plain = P()->LoadDll(QM_TEST_DLL_PATH, false);
  ASSERT_NE(plain, nullptr) << P()->GetDllErr();
  void* suffixed = P()->LoadDll(QM_TEST_DLL_DIR "/libqmtestdll", true);
  EXPECT_EQ(suffixed, plain);  // the same library, opened twice
  using Answer = int (*)();
  auto answer = reinterpret_cast<Answer>(P()->GetDllFunc(suffixed, "qm_test_dll_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  P()->FreeDll(suffixed);
  P()->FreeDll(plain);
}

TEST(PlatformDll, ErrorTextAfterAFailureAndEmptyWhenClean) {
  P()->GetDllErr();  // start from a clean state
  EXPECT_EQ(P()->GetDllErr(), "");
  EXPECT_EQ(P()->LoadDll("libqm_no_such_library", true), nullptr);
  const std::string err = P()->GetDllErr();
  EXPECT_NE(err.find("libqm_no_such_library.so"), std::string::npos) << err;
  EXPECT_EQ(P()->GetDllErr(), "");

  void* lib = P()->LoadDll(QM_TEST_DLL_PATH, false);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(P()->GetDllFunc(lib, "qm_no_such_symbol"), nullptr);
  EXPECT_NE(P()->GetDllErr(), "");
  P()->FreeDll(lib);
}

// Names with the suffix may have 1020 characters; a longer one is refused
// rather than cut to fit, even when the cut text would name a real library.
TEST(PlatformDll, OverLongSuffixedNameIsRefusedNotTruncated) {
  const std::string dir = QM_TEST_DLL_DIR;
  const std::string base = "libqmtestdll";
  // dir + padding + base is exactly 1020 characters; padding is "/" and "./".
  auto padded = [&](size_t total) {
    std::string name = dir + "/";
    while (name.size() + base.size() + 2 <= total) name += "./";
    while (name.size() + base.size() < total) name += "/";
    return name + base;
  };
  const std::string exact = padded(1020);
  ASSERT_EQ(exact.size(), 1020u);
  void* lib = P()->LoadDll(exact.c_str(), true);
  ASSERT_NE(lib, nullptr) << P()->GetDllErr();
  P()->FreeDll(lib);

  // Cut to the buffer's 1023 characters, this name with its suffix would read
  // exact + ".so": the real library.
  const std::string tooLong = exact + ".so.x";
  EXPECT_EQ(P()->LoadDll(tooLong.c_str(), true), nullptr);
  EXPECT_EQ(P()->LoadDll(std::string(5000, 'a').c_str(), true), nullptr);
}

TEST(PlatformPath, ProcessPathIsTheExecutablesDirectory) {
  char buf[4096];
  ASSERT_TRUE(P()->GetProcessPath(buf, sizeof(buf)));
  const std::string path = buf;
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back(), '/');
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string exePath = exe;
  EXPECT_EQ(path, exePath.substr(0, exePath.rfind('/') + 1));  // the folder, whatever the program's name

  // The text and its NUL must fit.
  char small[8];
  EXPECT_FALSE(P()->GetProcessPath(small, sizeof(small)));
  EXPECT_TRUE(P()->GetProcessPath(buf, static_cast<int>(n) + 1));
  EXPECT_FALSE(P()->GetProcessPath(buf, static_cast<int>(n)));
}

TEST(PlatformPath, AbsPathResolvesRealPaths) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (tmp / "ln").c_str()), 0);
  char expected[PATH_MAX];
  ASSERT_NE(realpath((tmp / "d").c_str(), expected), nullptr);

  char buf[4096];
  EXPECT_STREQ(P()->AbsPath((tmp / "ln/../d/.").c_str(), buf, sizeof(buf)), expected);
  EXPECT_EQ(P()->AbsPath((tmp / "absent").c_str(), buf, sizeof(buf)), nullptr);
  const int fits = static_cast<int>(std::strlen(expected)) + 1;
  EXPECT_NE(P()->AbsPath((tmp / "d").c_str(), buf, fits), nullptr);
  EXPECT_EQ(P()->AbsPath((tmp / "d").c_str(), buf, fits - 1), nullptr);
}

TEST(PlatformAndroidPath, FoldsDotPathsAsTextOnly) {
  TestPlatformAndroid android;
  char buf[256];
  ASSERT_TRUE(android.GetProcessPath(buf, sizeof(buf)));
  EXPECT_STREQ(buf, "./");
  EXPECT_FALSE(android.GetProcessPath(buf, 2));

  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"./a/./b", "./a/b"},
      {"./a//b", "./a/b"},
      {".//a", "./a"},
      {"./a/b/../c", "./a/c"},
      {"./a/b/../../c", "./c"},
      {"./../x", "./x"},
      {"./a/../../x", "./x"},
      {"./a./b", "./a./b"},       // a name ending in a dot is a name
      {"./a/..b/c", "./a/..b/c"},  // so is one starting with two dots
      {"./.hidden/x", "./.hidden/x"},
      {"./a/..", "./a/.."},  // a trailing ".." is kept as written
      {"./a/.", "./a/."},
      {"./a/b/", "./a/b/"},
      {"./", "./"},
      {"./no/such/dir/../file.qm", "./no/such/file.qm"},  // no file is looked at
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(android.AbsPath(c.in, buf, sizeof(buf)), c.out) << c.in;
  }

  // The result and its NUL must fit in len bytes.
  EXPECT_STREQ(android.AbsPath("./abc", buf, 6), "./abc");
  EXPECT_EQ(android.AbsPath("./abc", buf, 5), nullptr);
  EXPECT_STREQ(android.AbsPath("./abcdef/../x", buf, 4), "./x");

  // Other paths are real paths.
  char expected[PATH_MAX];
  ASSERT_NE(realpath("/tmp", expected), nullptr);
  EXPECT_STREQ(android.AbsPath("/tmp/", buf, sizeof(buf)), expected);
  EXPECT_EQ(android.AbsPath("/qm/no/such/path", buf, sizeof(buf)), nullptr);
}

// Runs an executable script that prints its argument count and then each
// argument in brackets, one per line, into a pipe.
class PlatformProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    script = tmp / "argv.sh";
    WriteFile(script, "#!/bin/sh\necho $#\nfor a in \"$@\"; do echo \"[$a]\"; done\n", 0755);
  }
  std::string RunScript(const char* args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Platform::StartupInfo io;
    io.stdOut = fds[1];
    const int pid = P()->OpenProcess(script.c_str(), args, false, &io);
    close(fds[1]);
    if (pid <= 0) {
      close(fds[0]);
      return "<no process>";
    }
    std::string out = ReadAll(fds[0]);
    const int status = Reap(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
  }
  TempDir tmp;
  std::string script;
};

TEST_F(PlatformProcess, SplitsArgumentsAtBlanksWithQuotesGrouping) {
  std::string words25, first18;
  for (int i = 1; i <= 25; ++i) {
    words25 += (i > 1 ? " w" : "w") + std::to_string(i);
    if (i <= 18) first18 += "[w" + std::to_string(i) + "]\n";
  }
  const struct {
    const char* args;
    std::string out;
  } cases[] = {
      {nullptr, "0\n"},
      {"", "0\n"},
      {"a  b", "3\n[a]\n[]\n[b]\n"},
      {"\"x y\" z", "2\n[x y]\n[z]\n"},
      {"\"x\" ", "1\n[x]\n"},
      {" a", "2\n[]\n[a]\n"},
      {"a\"b c\"d e", "2\n[ab cd]\n[e]\n"},
      {"'single' quotes", "2\n['single']\n[quotes]\n"},
      {words25.c_str(), "18\n" + first18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunScript(c.args), c.out) << (c.args ? c.args : "(null)");
  }
}

TEST_F(PlatformProcess, RedirectsStandardInput) {
  WriteFile(tmp / "cat.sh", "#!/bin/sh\nread line\necho \"got $line\"\n", 0755);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  Platform::StartupInfo io;
  io.stdIn = in[0];
  io.stdOut = out[1];
  const int pid = P()->OpenProcess((tmp / "cat.sh").c_str(), nullptr, false, &io);
  ASSERT_GT(pid, 0);
  close(in[0]);
  close(out[1]);
  ASSERT_EQ(write(in[1], "hello\n", 6), 6);
  close(in[1]);
  EXPECT_EQ(ReadAll(out[0]), "got hello\n");
  Reap(pid);
}

TEST_F(PlatformProcess, ExecFailureWritesTheErrorAndExits255) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  Platform::StartupInfo io;
  io.stdErr = err[1];
  const std::string missing = tmp / "missing-program";
  const int pid = P()->OpenProcess(missing.c_str(), "a b", false, &io);
  ASSERT_GT(pid, 0);
  close(err[1]);
  EXPECT_EQ(ReadAll(err[0]), missing + ": No such file or directory\n");
  const int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);

  // A file that is not executable gives the loader's other error.
  WriteFile(tmp / "plain", "not a program", 0644);
  ASSERT_EQ(pipe(err), 0);
  io.stdErr = err[1];
  const int pid2 = P()->OpenProcess((tmp / "plain").c_str(), nullptr, false, &io);
  ASSERT_GT(pid2, 0);
  close(err[1]);
  EXPECT_EQ(ReadAll(err[0]), tmp / "plain" + ": Permission denied\n");
  Reap(pid2);
}

// Each argument arrives whole, whatever it holds, and there is no limit on
// their number; the streams may be close-on-exec pipe ends.
TEST_F(PlatformProcess, ArgumentVectorArrivesExactlyAsGiven) {
  std::vector<std::string> many;
  std::string manyOut = "25\n";
  for (int i = 1; i <= 25; ++i) {
    many.push_back("w" + std::to_string(i));
    manyOut += "[w" + std::to_string(i) + "]\n";
  }
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, "0\n"},
      {{"a b", "\"q\"", "", "x"}, "4\n[a b]\n[\"q\"]\n[]\n[x]\n"},
      {{"  ", "it's", "$HOME", "*"}, "4\n[  ]\n[it's]\n[$HOME]\n[*]\n"},
      {many, manyOut},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Platform::StartupInfo io;
    io.stdOut = fds[1];
    const int pid = P()->OpenProcessArgs(script.c_str(), c.args, &io);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ReadAll(fds[0]), c.out);
    const int status = Reap(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(PlatformKill, KillProcessSendsSigkill) {
  const int pid = P()->OpenProcess("/bin/sleep", "30", false, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(P()->KillProcess(static_cast<unsigned>(pid), false));
  const int status = Reap(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(P()->KillProcess(static_cast<unsigned>(pid), false));  // gone
}

// Ids that the system reads as process groups are refused. The calls run in
// a child that leads a process group of its own, so a regression kills only
// that child. The widest target, -1 (every process the user may signal), is
// tried last and only after the narrower group ids were refused.
TEST(PlatformKill, GroupIdsAreRefused) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setpgid(0, 0) != 0) _exit(2);
    const unsigned ownGroup = static_cast<unsigned>(-getpgrp());
    const unsigned targets[] = {0u, ownGroup, static_cast<unsigned>(INT_MIN), UINT_MAX};
    for (size_t i = 0; i < std::size(targets); ++i) {
      if (P()->KillProcess(targets[i], false)) _exit(10 + static_cast<int>(i));
    }
    _exit(0);
  }
  const int status = Reap(child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "a group id signalled the child's own group";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "exit 10 + index of the target answered true";
}

// Two copies of sleep whose names differ only by a suffix tell the name rule
// apart: the base name must be the name itself, or the name and a blank.
TEST(PlatformProcessByName, MatchesWholeBaseNamesOnly) {
  TempDir tmp;
  const std::string name = "qmsleep" + std::to_string(getpid());
  const std::string exact = tmp / name;
  const std::string longer = tmp / (name + "x");
  {
    std::ifstream src("/bin/sleep", std::ios::binary);
    ASSERT_TRUE(src.good());
    const std::string bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
    WriteFile(exact, bytes, 0755);
    WriteFile(longer, bytes, 0755);
  }
  const int pidExact = P()->OpenProcess(exact.c_str(), "30", false, nullptr);
  const int pidLonger = P()->OpenProcess(longer.c_str(), "30", false, nullptr);
  ASSERT_GT(pidExact, 0);
  ASSERT_GT(pidLonger, 0);
  auto find = [](const std::string& n) {
    std::vector<unsigned> pids;
    const int answered = P()->GetProcessByName(n.c_str(), pids);
    EXPECT_EQ(answered, static_cast<int>(pids.size()));
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  // Both children have executed their programs.
  ASSERT_TRUE(Eventually([&] { return find(name + "x").size() == 1 && find(name).size() == 1; }));
  EXPECT_EQ(find(name), std::vector<unsigned>{static_cast<unsigned>(pidExact)});
  EXPECT_EQ(find(name + "x"), std::vector<unsigned>{static_cast<unsigned>(pidLonger)});
  EXPECT_TRUE(find(name.substr(0, name.size() - 1)).empty());  // a prefix is no match

  // The kernel marks a deleted executable with " (deleted)"; it still matches.
  ASSERT_EQ(unlink(exact.c_str()), 0);
  EXPECT_EQ(find(name), std::vector<unsigned>{static_cast<unsigned>(pidExact)});

  // The system's own sleep is found under its name too.
  const int pidSleep = P()->OpenProcess("/bin/sleep", "30", false, nullptr);
  ASSERT_GT(pidSleep, 0);
  EXPECT_TRUE(Eventually([&] {
    auto pids = find("sleep");
    return std::find(pids.begin(), pids.end(), static_cast<unsigned>(pidSleep)) != pids.end();
  }));
  P()->KillProcess(static_cast<unsigned>(pidSleep), false);
  Reap(pidSleep);

  // Killing by name kills what it finds and counts it.
  EXPECT_EQ(P()->KillProcessByName(name.c_str(), false), 1);
  int status = Reap(pidExact);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(pidLonger, &status, WNOHANG), 0);  // untouched
  P()->KillProcess(static_cast<unsigned>(pidLonger), false);
  Reap(pidLonger);
  EXPECT_EQ(P()->KillProcessByName(name.c_str(), false), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
