// The worker pool: hand-outs, reuse order, stopping, hand-offs that race a
// worker's return, and workers whose threads cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Platform.h"
#include "ThreadPool.h"

namespace {
namespace QM_FILE_ID {

class ThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(PlatformLiunx::GetPlatform(), nullptr); }
};

// Waits (up to the hang guard) until the pool hands out a worker.
PoolThread* TakeWorker(ThreadPool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PoolThread* worker = pool.GetFreeThread()) return worker;
    std::this_thread::yield();
  }
  return nullptr;
}

void Count(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(ThreadPoolTest, HandsOutEachWorkerOnceAndReusesTheLastFreed) {
  ThreadPool pool(3);
  EXPECT_EQ(pool.GetThreadCount(), 3);
  std::vector<PoolThread*> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(TakeWorker(pool));
    ASSERT_NE(taken.back(), nullptr);
  }
  EXPECT_EQ(pool.GetFreeThread(), nullptr);
  EXPECT_NE(taken[0], taken[1]);
  EXPECT_NE(taken[1], taken[2]);
  // A worker that ran a job returns itself; the last one freed comes first.
  std::atomic<int> counter{0};
  taken[2]->RunThread(&Count, &counter);
  ASSERT_TRUE(WaitFor([&] { return counter.load() == 1; }));
  EXPECT_EQ(TakeWorker(pool), taken[2]);
  pool.SetFreeThread(taken[0]);
  pool.SetFreeThread(taken[1]);
  EXPECT_EQ(pool.GetFreeThread(), taken[1]);
  EXPECT_EQ(pool.GetFreeThread(), taken[0]);
  pool.SetFreeThread(taken[0]);
  pool.SetFreeThread(taken[1]);
  pool.SetFreeThread(taken[2]);
}

TEST_F(ThreadPoolTest, NoHandOffIsLost) {
  std::atomic<int> counter{0};
  constexpr int kHandOffs = 100000;
  {
    ThreadPool pool(2);
    for (int i = 0; i < kHandOffs; ++i) {
      PoolThread* worker = TakeWorker(pool);
      ASSERT_NE(worker, nullptr) << i;
      worker->RunThread(&Count, &counter);
    }
    ASSERT_TRUE(WaitFor([&] { return counter.load() == kHandOffs; })) << counter.load();
  }
  EXPECT_EQ(counter.load(), kHandOffs);
}

// Runs while the pool stops: asks for a worker once stopping has begun.
struct SlowJob {
  ThreadPool* pool = nullptr;
  std::atomic<bool> refused{false};
  std::atomic<bool> done{false};

  static void Run(void* argument) {
    SlowJob& job = *static_cast<SlowJob*>(argument);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    job.refused.store(job.pool->GetFreeThread() == nullptr);
    std::printf("job over\n");
    std::fflush(stdout);
    job.done.store(true);
  }
};

TEST_F(ThreadPoolTest, StopWaitsForRunningJobsAndRefusesHandOuts) {
  SlowJob job;
  testing::internal::CaptureStdout();
  {
    ThreadPool pool(3);
    job.pool = &pool;
    TakeWorker(pool)->RunThread(&SlowJob::Run, &job);
    ASSERT_NE(TakeWorker(pool), nullptr);  // taken and never given a job
    // One worker stays free, yet the job is refused it: the pool is stopping.
  }
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(job.done.load());
  EXPECT_TRUE(job.refused.load());
  EXPECT_EQ(output, "stop begin!\njob over\nstop over!\n");
}

// A platform whose n-th thread start fails.
class FailingStartPlatform : public PlatformLiunx {
 public:
  explicit FailingStartPlatform(int failing) : m_failing(failing) {}
  long StartThread(ThreadProc fn, void* arg) override {
    if (m_started++ == m_failing) return 0;
    return PlatformLiunx::StartThread(fn, arg);
  }

 private:
  int m_failing;
  int m_started = 0;
};

TEST_F(ThreadPoolTest, AWorkerWithoutAThreadIsNeitherCountedNorAwaited) {
  Platform* installed = Platform::m_pThis;
  FailingStartPlatform failing(1);
  Platform::m_pThis = &failing;
  testing::internal::CaptureStdout();
  {
    ThreadPool pool(3);
    Platform::m_pThis = installed;
    EXPECT_EQ(pool.GetThreadCount(), 2);
    EXPECT_NE(TakeWorker(pool), nullptr);
    EXPECT_NE(TakeWorker(pool), nullptr);
    EXPECT_EQ(pool.GetFreeThread(), nullptr);
  }
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, "stop begin!\nstop over!\n");
}

}  // namespace QM_FILE_ID
}  // namespace
