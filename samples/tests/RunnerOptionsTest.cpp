// The runner's command line: options, values, the root and the script path
// under it, and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunnerOptions.h"

namespace fs = std::filesystem;

namespace {
namespace QM_FILE_ID {

// Each test gets a temporary tree holding app/main.qm and app/lib/util.qm, removed again in
// TearDown.
class RunnerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes running at the same time from
    // sharing one tree.
    dir = fs::temp_directory_path() / ("quillmar-options-" + std::to_string(getpid()));
    fs::create_directories(dir / "app" / "lib");
    std::ofstream(dir / "app" / "main.qm") << "function main() {}\n";
    std::ofstream(dir / "app" / "lib" / "util.qm") << "\n";
    // canonical resolves symbolic links in the temporary path, so an expected root can be written
    // as root + "app/".
    root = fs::canonical(dir).generic_string() + "/";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Parses the arguments (the program name is added); "" on success, else
  // the message.
  std::string Parse(std::vector<std::string> arguments) {
    // The program name takes argv[0], and the count excludes the trailing nullptr. options is
    // reset first so that no value carries over from an earlier parse.
    arguments.insert(arguments.begin(), "quillmar");
    std::vector<char*> argv;
    // The pointers point into the copied arguments vector, which outlives the parse.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    options = RunnerOptions();
    std::string error;
    return ParseRunnerOptions(static_cast<int>(argv.size()) - 1, argv.data(), options, error) ? "" : error;
  }

  fs::path dir;
  std::string root;  // canonical dir with a trailing '/'
  RunnerOptions options;
};

TEST_F(RunnerOptionsTest, TheScriptsDirectoryIsTheRoot) {
  ASSERT_EQ(Parse({(dir / "app" / "main.qm").string()}), "");
  // Defaults: entry "main", memory level 7, no wait.
  EXPECT_EQ(options.root, root + "app/");
  EXPECT_EQ(options.script, "main.qm");
  EXPECT_EQ(options.entry, "main");
  EXPECT_EQ(options.memoryLevel, 7u);
  EXPECT_FALSE(options.wait);

  // A relative path is taken from the current directory; "." and ".." fold.
  const fs::path previous = fs::current_path();
  // The working directory is changed only for this one parse and restored before TearDown removes
  // the tree.
  fs::current_path(dir);
  // "app/lib/../main.qm" folds to app/main.qm, so the root is still app/.
  EXPECT_EQ(Parse({"app/lib/../main.qm"}), "");
  fs::current_path(previous);
  EXPECT_EQ(options.root, root + "app/");
  EXPECT_EQ(options.script, "main.qm");

  // A missing script still names its root: the engine reports the file.
  ASSERT_EQ(Parse({(dir / "app" / "gone.qm").string()}), "");
  EXPECT_EQ(options.script, "gone.qm");
}

TEST_F(RunnerOptionsTest, ARootOptionKeepsThePathUnderIt) {
  // An absolute script path under the root is kept relative to it: lib/util.qm.
  ASSERT_EQ(Parse({"--root", (dir / "app").string(), (dir / "app" / "lib" / "util.qm").string()}), "");
  EXPECT_EQ(options.root, root + "app/");
  EXPECT_EQ(options.script, "lib/util.qm");
  // A relative script that the current directory does not have is under the root.
  ASSERT_EQ(Parse({"-r", (dir / "app").string(), "lib/util.qm"}), "");
  EXPECT_EQ(options.script, "lib/util.qm");
  // The "=" form with a trailing '/' gives the same root; a script name without an extension is
  // taken as it stands.
  ASSERT_EQ(Parse({"--root=" + (dir / "app/").string(), "main"}), "");
  EXPECT_EQ(options.root, root + "app/");
  EXPECT_EQ(options.script, "main");

  // The message quotes both paths exactly as given, not in their canonical form.
  EXPECT_EQ(Parse({"--root", (dir / "app" / "lib").string(), (dir / "app" / "main.qm").string()}),
            "the script '" + (dir / "app" / "main.qm").string() + "' is not under the root '" +
                (dir / "app" / "lib").string() + "'");
  EXPECT_EQ(Parse({"--root", (dir / "none").string(), "main.qm"}),
            "the root '" + (dir / "none").string() + "' is not a directory");
  // "../x.qm" leads out of the root and is refused; only the fact that some message comes back is
  // checked.
  EXPECT_NE(Parse({"--root", (dir / "app").string(), "../x.qm"}), "");
}

TEST_F(RunnerOptionsTest, ValuesAndRanges) {
  const std::string script = (dir / "app" / "main.qm").string();
  // Options are given both as "--opt value" and as "--opt=value", each at its upper bound: young
  // 1, small 90, full 86400, memory 10, port 65535.
  ASSERT_EQ(Parse({"-e", "start", "--young-gc", "1", "--small-gc=90", "--full-gc", "86400", "--memory-level", "10",
                   "--log-dir", "/tmp/logs", "--wait", "--debug-port", "65535", "--debug-addr=0.0.0.0", script}),
            "");
  EXPECT_EQ(options.entry, "start");
  EXPECT_EQ(options.youngGcSeconds, 1u);
  EXPECT_EQ(options.smallGcSeconds, 90u);
  EXPECT_EQ(options.fullGcSeconds, 86400u);
  EXPECT_EQ(options.memoryLevel, 10u);
  EXPECT_EQ(options.logDir, "/tmp/logs");
  EXPECT_TRUE(options.wait);
  EXPECT_EQ(options.debugPort, 65535u);
  EXPECT_EQ(options.debugAddress, "0.0.0.0");

  struct Row {
    std::vector<std::string> arguments;
    std::string error;
  };
  // Each range is tried just outside its bounds: young 1–6, small 10–90, full 120–86400, memory
  // 1–10, port 1–65535. An overflowing value and "2x" get the same range message, which quotes the
  // raw text.
  const Row rows[] = {
      {{"--young-gc", "7", script}, "--young-gc takes a number from 1 to 6, not '7'"},
      {{"--small-gc", "9", script}, "--small-gc takes a number from 10 to 90, not '9'"},
      {{"--full-gc", "119", script}, "--full-gc takes a number from 120 to 86400, not '119'"},
      {{"--memory-level", "0", script}, "--memory-level takes a number from 1 to 10, not '0'"},
      {{"--memory-level", "-3", script}, "--memory-level takes a number from 1 to 10, not '-3'"},
      {{"--memory-level", "99999999999", script}, "--memory-level takes a number from 1 to 10, not '99999999999'"},
      {{"--debug-port", "0", script}, "--debug-port takes a number from 1 to 65535, not '0'"},
      {{"--debug-port", "65536", script}, "--debug-port takes a number from 1 to 65535, not '65536'"},
      {{"--debug-addr"}, "--debug-addr needs a value"},
      {{"--young-gc=2x", script}, "--young-gc takes a number from 1 to 6, not '2x'"},
      {{"--entry"}, "--entry needs a value"},
      {{"--entry=", script}, "--entry needs a value"},
      {{"--bogus", script}, "unknown option '--bogus'"},
      {{"--wait=1", script}, "--wait takes no value"},
      {{}, "no script given"},
      {{script, script}, "one script only: '" + script + "' and '" + script + "'"},
  };
  for (const Row& row : rows) {
    // The argument count is streamed with a failure so the failing row can be told apart.
    EXPECT_EQ(Parse(row.arguments), row.error) << row.arguments.size();
  }
}

TEST_F(RunnerOptionsTest, HelpVersionAndTheEndOfOptions) {
  // --help and --version succeed with no script given.
  EXPECT_EQ(Parse({"--help"}), "");
  EXPECT_TRUE(options.help);
  EXPECT_EQ(Parse({"--version"}), "");
  EXPECT_TRUE(options.version);
  // After "--" a name that starts with '-' is the script.
  std::ofstream(dir / "app" / "-odd.qm") << "\n";
  ASSERT_EQ(Parse({"--root", (dir / "app").string(), "--", "-odd.qm"}), "");
  EXPECT_EQ(options.script, "-odd.qm");
}

}  // namespace QM_FILE_ID
}  // namespace
