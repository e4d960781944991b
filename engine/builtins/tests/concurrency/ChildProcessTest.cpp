// Children started by os::createProcess with Pipe ends as their streams:
// a child holds only the descriptors chosen for it (no pipe, File or zip
// archive the engine has open), so each pipe reaches its end when its own
// child is done; a program that cannot run reports on its standard error;
// and every ended child is reaped.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
    out1 = os::pipe();
    var pid = os::createProcess("/qm/no/such/program", new os::StartupInfo(null, null, out1[1]));
    out1[1].close();
    return pid;
}
function missingReport() { return drain(out1[0]); }
var held;
var archive;
function startHolding(filePath, zipPath) {
    held = new File(filePath, "w");
    held.write("kept");
    archive = new zip::ZipFile();
    archive.open(zipPath, "w");
    in1 = os::pipe();
    var pid = os::createProcess("/bin/cat", new os::StartupInfo(in1[0], null, null));
    in1[0].close();
    return pid;
}
function endHolding() {
    in1[1].close();
    archive.close();
    held.close();
    return 0;
}
function startMany(n) {
    var pids = "";
    for (var i = 0; i < n; i++) pids = pids + os::createProcess("/bin/true") + " ";
    return pids;
}
)";

class ChildProcessTest : public ScriptThreads {
 protected:
  void SetUp() override {
    ScriptThreads::SetUp();
    ASSERT_EQ(Start(kChildren), "");
  }

  // Whether pid is gone for good: ended and reaped (a zombie still
  // answers signal 0).
  static bool Gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

  // Calls a global script function with string arguments; its result's text.
  std::string CallWith(const char* function, std::initializer_list<std::string> texts) {
    std::vector<IQMObject*> args;
    for (const std::string& text : texts) args.push_back(engine->CreateQMObject(text.c_str()));
    IQMObject* result = engine->CallQMFunc(function, args.data(), static_cast<int32_t>(args.size()));
    for (IQMObject* arg : args) engine->ReleaseQMObject(arg);
    std::string out = TextOf(result);
    engine->ReleaseQMObject(result);
    return out;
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
  EXPECT_TRUE(Eventually([&]() { return Gone(first); })) << "the first child was not reaped";
  EXPECT_EQ(kill(second, 0), 0) << "the second child still runs";

  EXPECT_EQ(Call("finishSecond"), "second child");
  EXPECT_TRUE(Eventually([&]() { return Gone(second); })) << "the second child was not reaped";
}

// The engine reaps its children, so their exit status is not the host's to
// read: the failure shows on the child's standard error.
TEST_F(ChildProcessTest, AProgramThatCannotRunReportsItAndIsReaped) {
  const pid_t pid = std::stoi(Call("missing"));
  ASSERT_GT(pid, 0);
  EXPECT_NE(Call("missingReport").find("/qm/no/such/program"), std::string::npos);
  EXPECT_TRUE(Eventually([&]() { return Gone(pid); }));
}

// A File open for writing and a zip archive being written stay the
// engine's: a child started meanwhile holds neither.
TEST_F(ChildProcessTest, AChildHoldsNoFileOrArchiveTheEngineHasOpen) {
  const std::string filePath = root + "held.txt";
  const std::string zipPath = root + "held.zip";
  const pid_t pid = std::stoi(CallWith("startHolding", {filePath, zipPath}));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&]() { return Runs(pid, "/cat"); }));
  for (const auto& [fd, target] : Descriptors(std::to_string(pid))) {
    EXPECT_NE(target, filePath) << fd;
    EXPECT_NE(target, zipPath) << fd;
  }
  EXPECT_EQ(Call("endHolding"), "0");
  EXPECT_TRUE(Eventually([&]() { return Gone(pid); }));
}

// Fifty short-lived children leave no zombie behind.
TEST_F(ChildProcessTest, EveryEndedChildIsReaped) {
  constexpr int32_t kChildren = 50;
  std::istringstream listed(Call("startMany", {kChildren}));
  std::vector<pid_t> pids;
  for (pid_t pid = 0; listed >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), static_cast<size_t>(kChildren));
  for (const pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Eventually([&]() { return Gone(pid); })) << pid << " was not reaped";
  }
}

}  // namespace QM_FILE_ID
}  // namespace
