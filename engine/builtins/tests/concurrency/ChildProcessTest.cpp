// Children started by os::createProcess with Pipe ends as their streams:
// a child holds only the descriptors chosen for it, so each pipe reaches its
// end when its own child is done, and a program that cannot run exits 255.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>

#include "AttachedThread.h"
#include "Eventually.h"
#include "ScriptThreads.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kChildren = R"(
var in1;
var out1;
var in2;
var out2;
function drain(r) {
    var all = "";
    var part = r.read();
    while (part != "") {
        all = all + part;
        part = r.read();
    }
    return all;
}
function startTwo() {
    in1 = os::pipe();
    out1 = os::pipe();
    in2 = os::pipe();
    out2 = os::pipe();
    var first = os::createProcess("/bin/cat", new os::StartupInfo(in1[0], out1[1], null));
    var second = os::createProcess("/bin/cat", new os::StartupInfo(in2[0], out2[1], null));
    in1[0].close();
    out1[1].close();
    in2[0].close();
    out2[1].close();
    return "" + first + " " + second;
}
function finishFirst() {
    in1[1].write("first child");
    in1[1].close();
    return drain(out1[0]);
}
function finishSecond() {
    in2[1].write("second child");
    in2[1].close();
    return drain(out2[0]);
}
function missing() {
    return os::createProcess("/qm/no/such/program");
}
)";

class ChildProcessTest : public ScriptThreads {
 protected:
  void SetUp() override {
    ScriptThreads::SetUp();
    ASSERT_EQ(Start(kChildren), "");
  }

  static int Reap(pid_t pid) {
    int status = -1;
    return waitpid(pid, &status, 0) == pid ? status : -1;
  }

  // Whether pid has executed program (its image is no longer this test's).
  static bool Runs(pid_t pid, const std::string& program) {
    char link[256];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof(link) - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    const std::string image = link;
    return image.size() >= program.size() && image.compare(image.size() - program.size(), program.size(), program) == 0;
  }
};

// Two cats, each with its own input and output pipe. The second must not
// hold the ends meant for the first (nor the parent's own ends of its own
// pipes): the first cat's input reaches its end, so its output does too,
// while the second still runs.
TEST_F(ChildProcessTest, AChildHoldsOnlyTheStreamsChosenForIt) {
  std::set<std::string> before;
  for (const auto& [fd, pipe] : PipeDescriptors()) before.insert(pipe);
  std::istringstream pids(Call("startTwo"));
  pid_t first = -1;
  pid_t second = -1;
  pids >> first >> second;
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::set<std::string> made;
  for (const auto& [fd, pipe] : PipeDescriptors()) {
    if (before.count(pipe) == 0) made.insert(pipe);
  }
  EXPECT_EQ(made.size(), 4u);  // the parent keeps one end of each of the four

  ASSERT_TRUE(Eventually([&]() { return Runs(second, "/cat"); }));
  std::set<std::string> streams;
  for (const auto& [fd, pipe] : PipeDescriptors(std::to_string(second))) {
    if (made.count(pipe) == 0) continue;
    EXPECT_LE(fd, 1) << pipe;  // only its standard input and output
    streams.insert(pipe);
  }
  EXPECT_EQ(streams.size(), 2u);

  std::string firstOut;
  std::atomic<bool> firstDone{false};
  {
    AttachedThread reader(engine, [&]() {
      firstOut = Call("finishFirst");
      firstDone.store(true);
    });
    const bool ended = Eventually([&]() { return firstDone.load(); });
    EXPECT_TRUE(ended) << "the first child's output never ended while the second lived";
    if (!ended) kill(second, SIGKILL);  // frees the first child's input
  }
  EXPECT_EQ(firstOut, "first child");
  const int firstStatus = Reap(first);
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
  EXPECT_EQ(kill(second, 0), 0) << "the second child still runs";

  EXPECT_EQ(Call("finishSecond"), "second child");
  Reap(second);
}

TEST_F(ChildProcessTest, AProgramThatCannotRunExitsWith255) {
  const pid_t pid = std::stoi(Call("missing"));
  ASSERT_GT(pid, 0);
  const int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
}

}  // namespace QM_FILE_ID
}  // namespace
