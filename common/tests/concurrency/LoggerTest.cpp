/*
 * These tests cover the logger manager: how a name splits into dotted prefixes, per-logger
 * thresholds and outputs, how a merging fetch fills a logger from its nearest configured
 * ancestors, why configuration is refused once a logger has been handed out, pattern layout and
 * truncation, the virtual slot of WriteLog, and races between writers and configuration.
 * CaptureOutput keeps every line and level under a mutex, so a test can read them after or during
 * writes from several threads. Each fixture test gets a fresh LoggerManager and three capture
 * outputs. GetLogger(name, false) gives a bare logger, while GetLogger(name, true) merges the
 * threshold and outputs from ancestors.
 */
#include "Logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform.h"

namespace {
namespace QM_FILE_ID {

// An output that keeps every line it receives.
class CaptureOutput : public ILoggerOutput {
 public:
  // Writer threads may call this at once; holding one lock for both pushes keeps a line and its
  // level at the same index.
  void OutputLog(LOGGER_LEVEL level, const char* line) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.emplace_back(line);
    m_levels.push_back(level);
  }
  // Returns a copy, so a test can compare it while writers keep appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
  }
  std::vector<LOGGER_LEVEL> Levels() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_levels;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::vector<LOGGER_LEVEL> m_levels;
};

using Lines = std::vector<std::string>;

// Writes one message at every level, DEBUG first.
void WriteAllLevels(ILogger* logger) {
  logger->Debug("d");
  logger->Info("i");
  logger->Warn("w");
  logger->Error("e");
  logger->Fatal("f");
}

class LoggerTest : public ::testing::Test {
 protected:
  // Installed first: the manager's lock comes from it.
  Platform* platform = PlatformLiunx::GetPlatform();
  // Members are initialised in declaration order, so the platform getter above has already run
  // when this constructor runs.
  LoggerManager manager;
  CaptureOutput out1, out2, out3;
};

// The expected lists put the whole name first, then cut it at each dot from the right. A leading
// dot leaves an empty prefix, and a run of dots leaves a prefix that ends in a dot: "a..b" cuts to
// "a." and then to "a".
TEST(SplicLoggerNameTest, NameThenEachDottedPrefixNearestFirst) {
  const struct {
    const char* name;
    Lines expected;
  } cases[] = {
      {"a.b.c", {"a.b.c", "a.b", "a"}},
      {"quillmar.kernel", {"quillmar.kernel", "quillmar"}},
      {"plain", {"plain"}},
      {".a", {".a", ""}},
      {"a..b", {"a..b", "a.", "a"}},
      {"a.", {"a.", "a"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    Lines out;
    SplicLoggerName(c.name, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
  Lines kept = {"x"};
  SplicLoggerName("p.q", kept);
  EXPECT_EQ(kept, (Lines{"x", "p.q", "p"})) << "out is appended to, not cleared";
  // A null name appends nothing, so the three entries from the previous call remain.
  SplicLoggerName(nullptr, kept);
  EXPECT_EQ(kept.size(), 3u);
}

TEST_F(LoggerTest, RootWithoutThresholdWritesEveryLevel) {
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out1, nullptr));
  WriteAllLevels(manager.GetRootLogger());
  EXPECT_EQ(out1.Lines(), (Lines{"d", "i", "w", "e", "f"}));
  EXPECT_EQ(out1.Levels(), (std::vector<LOGGER_LEVEL>{LOGGER_DEBUG, LOGGER_INFO, LOGGER_WARN, LOGGER_ERROR,
                                                       LOGGER_FATAL}));
}

// Levels at or more severe than the threshold pass: with WARN, the DEBUG and INFO messages are
// dropped and "w", "e" and "f" are written.
TEST_F(LoggerTest, ThresholdLetsThroughLevelsAtOrBelowIt) {
  ASSERT_TRUE(manager.AddLoggerOutput("t", &out1, nullptr));
  ASSERT_TRUE(manager.SetLoggerLevel("t", LOGGER_WARN));
  ILogger* logger = manager.GetLogger("t", false);
  WriteAllLevels(logger);
  EXPECT_EQ(out1.Lines(), (Lines{"w", "e", "f"}));
  // Also after the logger is handed out; effective for the next message.
  EXPECT_TRUE(manager.SetLoggerLevel("t", LOGGER_FATAL));
  WriteAllLevels(logger);
  EXPECT_EQ(out1.Lines(), (Lines{"w", "e", "f", "f"}));
  // Zero lets no level through, so the count stays at the four lines already captured.
  EXPECT_TRUE(manager.SetLoggerLevel("t", static_cast<LOGGER_LEVEL>(0)));
  WriteAllLevels(logger);
  EXPECT_EQ(out1.Count(), 4u) << "threshold 0 writes nothing";
}

TEST_F(LoggerTest, NonMergingFetchIsBareMergingTakesTheRoot) {
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out1, nullptr));
  // The root output is set, but a non-merging fetch takes nothing from the root.
  WriteAllLevels(manager.GetLogger("a.b", false));
  EXPECT_EQ(out1.Count(), 0u) << "a bare logger has threshold 0 and no outputs";
  WriteAllLevels(manager.GetLogger("c.d", true));
  EXPECT_EQ(out1.Lines(), (Lines{"d", "i", "w", "e", "f"}));
  // Fetching the bare one again, with or without merging, finds the same
  // logger and leaves it silent: it exists, has threshold 0 and is complete.
  EXPECT_EQ(manager.GetLogger("a.b", true), manager.GetLogger("a.b", false));
}

TEST_F(LoggerTest, MergedLoggerTakesNearestConfiguredAncestor) {
  ASSERT_TRUE(manager.AddLoggerOutput("a", &out1, nullptr));
  ASSERT_TRUE(manager.SetLoggerLevel("a", LOGGER_WARN));
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out2, nullptr));
  // The lookup for "a.b.c" tries "a.b" (nothing set), then "a", which has both out1 and WARN. The
  // search stops there, so the root's out2 is never used.
  ILogger* abc = manager.GetLogger("a.b.c", true);
  abc->Info("dropped");
  abc->Error("written");
  EXPECT_EQ(out1.Lines(), (Lines{"written"}));
  EXPECT_EQ(out2.Count(), 0u) << "the nearest ancestor's outputs, not the root's";
}

TEST_F(LoggerTest, ThresholdAndOutputsMayComeFromDifferentAncestors) {
  // The threshold and the outputs are searched for separately: ERROR comes from "a.b" and out1
  // from "a", so only "e" and "f" reach out1.
  ASSERT_TRUE(manager.SetLoggerLevel("a.b", LOGGER_ERROR));
  ASSERT_TRUE(manager.AddLoggerOutput("a", &out1, nullptr));
  ASSERT_TRUE(manager.SetLoggerLevel("a", LOGGER_DEBUG));
  WriteAllLevels(manager.GetLogger("a.b.c", true));
  EXPECT_EQ(out1.Lines(), (Lines{"e", "f"}));

  // Odd names are names too: "x..y" looks up "x." and then "x".
  ASSERT_TRUE(manager.AddLoggerOutput("x.", &out2, nullptr));
  ASSERT_TRUE(manager.SetLoggerLevel("x", LOGGER_FATAL));
  // out2 comes from "x.", which has no threshold, so the threshold comes from "x" (FATAL) and only
  // "f" is written.
  WriteAllLevels(manager.GetLogger("x..y", true));
  EXPECT_EQ(out2.Lines(), (Lines{"f"}));
}

TEST_F(LoggerTest, MergingCopiesOutputsOnceAndNeverOverAnOwnList) {
  ASSERT_TRUE(manager.AddLoggerOutput("a", &out1, nullptr));
  // Merging copies the ancestor's outputs at this moment, so out1 is copied and out2, added later,
  // is not.
  Logger* ab = manager.GetLogger("a.b", true);
  // Attached to the ancestor later: does not reach the logger merged before.
  ASSERT_TRUE(manager.AddLoggerOutput("a", &out2, nullptr));
  ab->Info("one");
  EXPECT_EQ(out1.Lines(), (Lines{"one"}));
  EXPECT_EQ(out2.Count(), 0u);

  // A logger made by AddLoggerOutput keeps only its own outputs.
  ASSERT_TRUE(manager.AddLoggerOutput("p.q", &out3, nullptr));
  ASSERT_TRUE(manager.AddLoggerOutput("p", &out1, nullptr));
  manager.GetLogger("p.q", true)->Info("two");
  EXPECT_EQ(out3.Lines(), (Lines{"two"}));
  EXPECT_EQ(out1.Lines(), (Lines{"one"}));
}

// A logger that was handed out is written through without a lock, so a
// later merging fetch answers it as it is: it gains no outputs (and no
// threshold) from its ancestors, also when it has none of its own.
TEST_F(LoggerTest, AMergingFetchLeavesALoggerInUseAsItIs) {
  // Handed out bare (threshold 0), then given a threshold, as allowed.
  Logger* bare = manager.GetLogger("a.b", false);
  // A threshold can still be set on a logger after it has been handed out.
  ASSERT_TRUE(manager.SetLoggerLevel("a.b", LOGGER_DEBUG));
  // Handed out merged while there was nothing to merge (threshold 1000).
  Logger* early = manager.GetLogger("c", true);
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out1, nullptr));
  ASSERT_TRUE(manager.AddLoggerOutput("a", &out2, nullptr));
  ASSERT_TRUE(manager.SetLoggerLevel("a", LOGGER_ERROR));

  for (Logger* logger : {bare, early}) {
    const char* name = logger == bare ? "a.b" : "c";
    // Both the merging fetch and MergeLogger return the same pointer and leave the logger
    // unchanged.
    EXPECT_EQ(manager.GetLogger(name, true), logger) << name;
    EXPECT_EQ(manager.MergeLogger(name, false), logger) << name;
    WriteAllLevels(logger);
    EXPECT_EQ(out1.Count() + out2.Count(), 0u) << name << " took outputs while in use";
  }
  // A merged logger fetched for the first time now still fills in.
  WriteAllLevels(manager.GetLogger("a.x", true));
  EXPECT_EQ(out2.Lines(), (Lines{"e", "f"}));
}

TEST_F(LoggerTest, LoggerMadeByAddingAnOutputTakesItsAncestorsThresholdOnly) {
  ASSERT_TRUE(manager.SetLoggerLevel("a", LOGGER_ERROR));
  ASSERT_TRUE(manager.AddLoggerOutput("a", &out1, nullptr));
  ASSERT_TRUE(manager.AddLoggerOutput("a.b", &out2, nullptr));
  // "a.b" keeps only its own out2 but takes the ERROR threshold from "a".
  WriteAllLevels(manager.GetLogger("a.b", false));
  EXPECT_EQ(out2.Lines(), (Lines{"e", "f"}));
  EXPECT_EQ(out1.Count(), 0u);
}

TEST_F(LoggerTest, ConfigurationIsRefusedOnceALoggerIsHandedOut) {
  // A null output is refused, both by name and for the root.
  EXPECT_FALSE(manager.AddLoggerOutput("n", nullptr, nullptr));
  EXPECT_FALSE(manager.AddRootLoggerOutput(nullptr, nullptr));
  ASSERT_TRUE(manager.AddLoggerOutput("n", &out1, nullptr));
  // The same output object is refused a second time, even with a different pattern.
  EXPECT_FALSE(manager.AddLoggerOutput("n", &out1, "%m")) << "the same output twice";
  Logger* n = manager.GetLogger("n", false);
  // After the hand-out, new outputs are refused but threshold changes are still accepted.
  EXPECT_FALSE(manager.AddLoggerOutput("n", &out2, nullptr));
  EXPECT_TRUE(manager.SetLoggerLevel("n", LOGGER_WARN));
  WriteAllLevels(n);
  EXPECT_EQ(out1.Lines(), (Lines{"w", "e", "f"}));
  EXPECT_EQ(out2.Count(), 0u);

  // The root, by null or empty name as well.
  ASSERT_TRUE(manager.AddLoggerOutput("", &out2, nullptr));
  // An empty name adds to the root, but a null name is refused here, while GetLogger(nullptr, ...)
  // returns the root.
  EXPECT_FALSE(manager.AddLoggerOutput(nullptr, &out2, nullptr));
  EXPECT_EQ(manager.GetLogger(nullptr, true), manager.GetRootLogger());
  // The root was handed out by the fetch just above, so further outputs are refused by either
  // route.
  EXPECT_FALSE(manager.AddRootLoggerOutput(&out3, nullptr));
  EXPECT_FALSE(manager.AddLoggerOutput("", &out3, nullptr));
  EXPECT_TRUE(manager.SetLoggerLevel("", LOGGER_ERROR));
  WriteAllLevels(manager.GetRootLogger());
  EXPECT_EQ(out2.Lines(), (Lines{"e", "f"}));
  EXPECT_EQ(out3.Count(), 0u);
}

TEST_F(LoggerTest, PatternGivesTheLayoutNullTheBareMessage) {
  ASSERT_TRUE(manager.AddLoggerOutput("net", &out1, nullptr));
  // In the pattern, %p gives the level name, %c the logger name and %m the formatted message.
  ASSERT_TRUE(manager.AddLoggerOutput("net", &out2, "[%p] %c: %m"));
  ASSERT_TRUE(manager.AddLoggerOutput("net", &out3, ""));
  manager.GetLogger("net", true)->Info("hi %d", 5);
  EXPECT_EQ(out1.Lines(), (Lines{"hi 5"}));
  EXPECT_EQ(out2.Lines(), (Lines{"[INFO] net: hi 5"}));
  EXPECT_EQ(out3.Lines(), (Lines{""})) << "an empty pattern gives empty lines";
}

TEST_F(LoggerTest, EveryOutputFormatsFromTheStartOfTheArguments) {
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out1, nullptr));
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out2, "%m"));
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out3, "%m|%m"));
  // Each output formats the same arguments in full: "%m|%m" repeats the whole message, and no
  // output sees the arguments already used up by another.
  manager.GetRootLogger()->Info("%s %d %.1f", "abc", 42, 2.5);
  EXPECT_EQ(out1.Lines(), (Lines{"abc 42 2.5"}));
  EXPECT_EQ(out2.Lines(), (Lines{"abc 42 2.5"}));
  EXPECT_EQ(out3.Lines(), (Lines{"abc 42 2.5|abc 42 2.5"}));
}

TEST_F(LoggerTest, LinesAreCutToTheLineBuffer) {
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out1, nullptr));
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out2, "%m!"));
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out3, "%m"));
  // 5000 characters exceed the line buffer. A null pattern and "%m" both end at 4094 characters,
  // and "%m!" gives 4094 plus "!", which makes 4095.
  const std::string message(5000, 'x');
  manager.GetRootLogger()->Warn("%s", message.c_str());
  EXPECT_EQ(out1.Lines().at(0), std::string(4094, 'x'));
  EXPECT_EQ(out2.Lines().at(0), std::string(4094, 'x') + "!") << "4095 characters and the terminator";
  EXPECT_EQ(out3.Lines().at(0), std::string(4094, 'x'));
}

TEST_F(LoggerTest, OutsideTextWrittenThroughPercentSIsVerbatim) {
  ASSERT_TRUE(manager.AddRootLoggerOutput(&out1, "[%m]"));
  // Text that comes in through %s is neither parsed again as printf directives nor as pattern
  // directives.
  manager.GetRootLogger()->Info("%s", "100% %s %n %d");
  EXPECT_EQ(out1.Lines(), (Lines{"[100% %s %n %d]"}));
}

// The logger is reached by slot from other deliverables: WriteLog follows
// the five slots of ILogger.
TEST(LoggerSlotTest, WriteLogIsSlotFive) {
  // Under the Itanium C++ ABI, a pointer to a virtual member holds one plus the byte offset of its
  // vtable entry. So an odd value means virtual, and (ptr - 1) / sizeof(void*) is the slot index.
  auto member = &Logger::WriteLog;
  struct {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  } repr;
  static_assert(sizeof repr == sizeof member);
  std::memcpy(&repr, &member, sizeof repr);
  EXPECT_EQ(repr.ptr & 1, 1u) << "virtual";
  EXPECT_EQ((repr.ptr - 1) / sizeof(void*), 5u);
}

// ---- Threads -----------------------------------------------------------------

TEST_F(LoggerTest, WritersRaceThresholdChanges) {
  // The "%c %m" pattern makes every whole line start with "race ".
  ASSERT_TRUE(manager.AddLoggerOutput("race", &out1, "%c %m"));
  ASSERT_TRUE(manager.SetLoggerLevel("race", LOGGER_DEBUG));
  Logger* logger = manager.GetLogger("race", false);
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([logger, w] {
      for (int i = 0; i < kLines; ++i) logger->Info("%d %d", w, i);
    });
  }
  // Toggling between DEBUG and ERROR lets INFO lines through only some of the time. So the count
  // can only be at most the total, and each captured line must still carry its prefix.
  threads.emplace_back([this] {
    for (int i = 0; i < 2000; ++i) manager.SetLoggerLevel("race", i % 2 ? LOGGER_DEBUG : LOGGER_ERROR);
  });
  for (std::thread& t : threads) t.join();
  const Lines lines = out1.Lines();
  EXPECT_LE(lines.size(), static_cast<size_t>(kWriters * kLines));
  // rfind with position 0 matches only at the start, so this is a prefix test.
  for (const std::string& line : lines) ASSERT_EQ(line.rfind("race ", 0), 0u) << line;
}

// Each round releases four threads together through the latch. An output is either attached before
// the fetch, and so receives the one message, or refused.
TEST(LoggerRaceTest, AnOutputIsAttachedBeforeTheLoggerIsHandedOutOrNotAtAll) {
  PlatformLiunx::GetPlatform();
  for (int round = 0; round < 200; ++round) {
    LoggerManager manager;
    CaptureOutput named, root;
    // Creates "n" with DEBUG, so that a fetched logger which got the output writes the INFO line.
    ASSERT_TRUE(manager.SetLoggerLevel("n", LOGGER_DEBUG));
    bool namedAdded = false, rootAdded = false;
    std::latch start(4);
    std::thread fetchNamed([&] {
      start.arrive_and_wait();
      manager.GetLogger("n", false)->Info("x");
    });
    std::thread addNamed([&] {
      start.arrive_and_wait();
      namedAdded = manager.AddLoggerOutput("n", &named, nullptr);
    });
    std::thread fetchRoot([&] {
      start.arrive_and_wait();
      manager.GetRootLogger()->Info("x");
    });
    std::thread addRoot([&] {
      start.arrive_and_wait();
      rootAdded = manager.AddRootLoggerOutput(&root, "%m");
    });
    fetchNamed.join();
    addNamed.join();
    fetchRoot.join();
    addRoot.join();
    // Attached means attached before the fetch, so the message got there.
    ASSERT_EQ(named.Count(), namedAdded ? 1u : 0u) << "round " << round;
    ASSERT_EQ(root.Count(), rootAdded ? 1u : 0u) << "round " << round;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
