// Loggers written by several threads while the manager is asked for them
// again. Built into the concurrency executable, which the thread sanitizer
// runs: a write to a logger's output list under its writers is a reported
// race even when no line goes astray.
#include "Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "Platform.h"

namespace {
namespace QM_FILE_ID {

// Counts lines; safe from any number of threads.
class CountingOutput : public ILoggerOutput {
 public:
  void OutputLog(LOGGER_LEVEL, const char*) override { m_count.fetch_add(1, std::memory_order_relaxed); }
  int Count() const { return m_count.load(); }

 private:
  std::atomic<int> m_count{0};
};

// Writers keep writing through loggers that were handed out while other
// threads fetch the same names with merging: the fetches answer the loggers
// as they are, so the writers' output lists never change under them.
TEST(LoggerConcurrencyTest, MergingFetchesNeverChangeALoggerInUse) {
  PlatformLiunx::GetPlatform();
  constexpr int kWriters = 4;
  constexpr int kFetchers = 2;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    LoggerManager manager;
    CountingOutput rootOutput;
    ASSERT_TRUE(manager.AddRootLoggerOutput(&rootOutput, "%m"));
    // One logger handed out bare, one merged before the root had a
    // threshold; both are then given a threshold that lets lines through.
    Logger* bare = manager.GetLogger("a.b", false);
    ASSERT_TRUE(manager.SetLoggerLevel("a.b", LOGGER_DEBUG));
    Logger* parent = manager.GetLogger("a", false);
    ASSERT_TRUE(manager.SetLoggerLevel("a", LOGGER_DEBUG));

    std::atomic<bool> fetched{false};
    std::latch start(kWriters + kFetchers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      Logger* logger = w % 2 ? bare : parent;
      threads.emplace_back([&, logger] {
        start.arrive_and_wait();
        // At least a few lines, and on until every fetch is done.
        for (int i = 0; i < 50 || !fetched.load(); ++i) logger->Info("line %d", i);
      });
    }
    std::atomic<int> fetchersDone{0};
    for (int f = 0; f < kFetchers; ++f) {
      threads.emplace_back([&, f] {
        start.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          Logger* again = manager.GetLogger(f ? "a.b" : "a", true);
          EXPECT_EQ(again, f ? bare : parent);
        }
        if (fetchersDone.fetch_add(1) + 1 == kFetchers) fetched.store(true);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(rootOutput.Count(), 0) << "a logger in use took the root's output, round " << round;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
