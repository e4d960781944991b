// The process and file-system functions on a real engine: which pids may
// reach a kill, finding and killing a child of the test by its program's
// name, and what a recursive rmdir leaves of a tree with a symbolic link.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../host/tests/EngineFixture.h"
#include "QMSystem.h"
#include "ScratchDir.h"

extern char** environ;

namespace {
namespace QM_FILE_ID {

namespace fs = std::filesystem;

class SystemTest : public EngineFixture {
 protected:
  void TearDown() override { SetProcessKillForTests(nullptr); }

  // Starts program (a path) with one argument as a child of the test.
  static pid_t Spawn(const std::string& program, const char* argument) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
  }
  // Whether the child ended by SIGKILL (waits for it).
  static bool KilledBySignal(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  static inline std::vector<uint32_t> killed;
  ScratchDir scratch{"qm-system"};
};

TEST_F(SystemTest, OnlyAPidAboveZeroReachesTheKill) {
  killed.clear();
  SetProcessKillForTests([](uint32_t pid) {
    killed.push_back(pid);
    return true;
  });
  EXPECT_EQ(RunMainBody("print os::killProcessByID(-1);\n"
                    "print os::killProcessByID(0);\n"
                    "print os::killProcessByID(UINT(-1));\n"
                    "print KillProcessByID(LONG(\"4294967295\"));\n"
                    "print os::killProcessByID(\"123\");\n"
                    "print os::killProcessByID(123.0);\n"
                    "print os::killProcessByID(LONG(\"4294967296\") + 77);\n"
                    "print os::killProcessByID(UINT(77));\n"),
            "false\nfalse\nfalse\nfalse\nfalse\nfalse\ntrue\ntrue\n");
  EXPECT_EQ(killed, (std::vector<uint32_t>{77, 77}));
}

TEST_F(SystemTest, AChildIsSignalledByItsPid) {
  const pid_t child = Spawn("/bin/sleep", "30");
  ASSERT_GT(child, 0);
  EXPECT_EQ(RunMainBody("print os::killProcessByID(" + std::to_string(child) + ");"), "true\n");
  EXPECT_TRUE(KilledBySignal(child));
}

TEST_F(SystemTest, AChildIsFoundAndKilledByItsProgramName) {
  ASSERT_TRUE(scratch.Made());
  const std::string name = "qmsleep" + std::to_string(::getpid());
  const std::string program = scratch.Path(name.c_str());
  fs::copy_file("/bin/sleep", program);
  const pid_t child = Spawn(program, "30");
  ASSERT_GT(child, 0);
  // The process table shows the program once it runs.
  std::string found;
  for (int attempt = 0; attempt < 100; ++attempt) {
    found = RunMainBody("var pids = os::getProcessByName(\"" + name + "\");\n"
                    "if (pids != null) { print pids.size(); print QMType(pids.get(0)); print pids.get(0); }");
    if (!found.empty()) break;
    MakeEngine();
    ::usleep(20000);
  }
  EXPECT_EQ(found, "1\nuint\n" + std::to_string(child) + "\n");
  MakeEngine();
  EXPECT_EQ(RunMainBody("print os::killProcessByName(\"" + name + "\");\n"
                    "print os::getProcessByName(\"" + name + "-absent\");"),
            "1\nnull\n");
  EXPECT_TRUE(KilledBySignal(child));
}

TEST_F(SystemTest, RecursiveRmdirNeverFollowsALinkOutOfTheTree) {
  ASSERT_TRUE(scratch.Made());
  fs::create_directories(scratch.Dir() / "outside");
  scratch.Write("outside/keep.txt", "kept");
  fs::create_directories(scratch.Dir() / "tree/sub");
  scratch.Write("tree/sub/file.txt", "x");
  fs::create_directory_symlink(scratch.Dir() / "outside", scratch.Dir() / "tree/link");
  EXPECT_EQ(RunMainBody("print os::rmdir(\"" + scratch.Path("tree") + "\", true);"), "false\n");
  EXPECT_EQ(ScratchDir::Read(scratch.Path("outside/keep.txt")), "kept");
  EXPECT_FALSE(fs::exists(scratch.Dir() / "tree/sub"));
  EXPECT_TRUE(fs::is_symlink(scratch.Dir() / "tree/link"));
}

}  // namespace QM_FILE_ID
}  // namespace
