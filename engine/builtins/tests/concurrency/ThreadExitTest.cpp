// A Thread body that ends while exit() runs the static destructors: what
// the body touches at its end (the list of running bodies, the collector's
// view of it, the engine's shared tables) must outlive them.
//
// The test forks; the child drops a running Thread whose onEnd waits on a
// FIFO and calls exit(). A function of the executable's fini array, which
// runs after every static destructor, opens the FIFO and waits until the
// body's thread is gone. The child must end with status 0 and, in the
// sanitizer builds, no report.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../../../host/tests/EngineFixture.h"
#include "Eventually.h"

namespace {
namespace QM_FILE_ID {

// Set only in the child, before it calls exit().
const char* g_gate = nullptr;
int g_threadsBefore = 0;  // the child's threads before the Thread started

int CountThreads() {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// Runs after the static destructors: lets the body's onEnd go on, then waits
// for its thread to end, so the body's end meets what exit() destroyed.
__attribute__((destructor)) void ReleaseBodyAfterStaticDestructors() {
  if (g_gate == nullptr) return;
  const int gate = ::open(g_gate, O_WRONLY);
  if (gate < 0) ::_exit(5);
  ::close(gate);
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (CountThreads() > g_threadsBefore) {
    if (std::chrono::steady_clock::now() > deadline) ::_exit(6);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The engine is made in the child: a forked child has none of the parent's
// threads, so it could not run an engine made before the fork.
class ThreadExitTest : public EngineFixture {
 protected:
  void SetUp() override {}
};

TEST_F(ThreadExitTest, ABodyEndingWhileExitRunsTheStaticDestructorsTouchesNothingFreed) {
  const std::string gate = root + "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string script =
      "var g_started = new Event();\n"
      "class Ender {\n"
      "  var t; var list = [1, 2];\n"
      "  function onEnd() {\n"
      "    g_started.endWait(true);\n"
      "    var f = new File(\"" + gate + "\", \"r\");\n"
      "    f.read(); f.close();\n"
      "    var g = [this, list]; g.add(g); list = [g];\n"
      "  }\n"
      "}\n"
      "function drop() { var a = new Ender(); var t = new Thread(); a.t = t; t.setThreadAction(a); t.start(); }\n"
      "function started() { print g_started.wait(" +
      std::to_string(std::chrono::milliseconds(kHangGuard).count()) + "); }\n";
  std::fflush(nullptr);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MakeEngine();
    if (LoadAndLink({{"t.qm", script}}) != "") ::_exit(3);
    g_threadsBefore = CountThreads();
    Run("drop");
    // The Thread object is dropped: full passes from here on tell the body
    // to stop, and the body runs onEnd, which waits on the gate.
    engine->ObjectManager().SetTorture(true);
    engine->ObjectManager().RequestGC();
    if (Run("started") != "true\n") ::_exit(4);
    g_gate = gate.c_str();
    std::exit(0);  // the engine stays in use; its body ends after the static destructors
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
