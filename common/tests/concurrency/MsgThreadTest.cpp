#include "MsgThread.h"

#include "Platform.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace QM_FILE_ID {

Platform* P() { return PlatformLiunx::GetPlatform(); }

uint32_t Tick() { return static_cast<uint32_t>(P()->GetTickCount()); }

void* AsMsg(intptr_t value) { return reinterpret_cast<void*>(value); }

// A message thread that records what its thread does; hooks let a test act
// on the thread itself.
class Worker : public MsgThread {
 public:
  struct Firing {
    int id;
    int count;
    uint32_t tick;
  };

  std::function<void(Worker&)> onInit;
  std::function<void(Worker&, intptr_t)> onRun;
  std::function<void(Worker&, int id, int count)> onTimer;

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(mutex_);
    return log_;
  }
  std::vector<Firing> Firings(int id) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Firing> out;
    for (const Firing& f : firings_) {
      if (f.id == id) out.push_back(f);
    }
    return out;
  }
  size_t MessagesRun() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }

  std::atomic<int> inits{0};
  std::atomic<int> ends{0};

 protected:
  void ThreadInit() override {
    ++inits;
    Record("init");
    if (onInit) onInit(*this);
  }
  void ThreadEnd() override {
    ++ends;
    Record("end");
  }
  void Run(void* msg) override {
    const intptr_t value = reinterpret_cast<intptr_t>(msg);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      log_.push_back(std::to_string(value));
      ++messages_;
    }
    if (onRun) onRun(*this, value);
  }
  void OnTimer(int id, int count) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      firings_.push_back({id, count, Tick()});
    }
    if (onTimer) onTimer(*this, id, count);
  }

 private:
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex_);
    log_.push_back(what);
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<Firing> firings_;
  size_t messages_ = 0;
};

// Starts w and waits until its loop runs (the running flag is then up).
void StartAndWaitForLoop(Worker& w) {
  ASSERT_TRUE(w.Start());
  const size_t before = w.MessagesRun();
  w.AddMsg(AsMsg(-1));
  ASSERT_TRUE(Eventually([&] { return w.MessagesRun() > before; }));
}

TEST(MsgThread, RunsEveryMessageInOrderBeforeThreadEnd) {
  P();
  Worker w;
  w.AddMsg(AsMsg(1));  // queued before Start
  w.AddMsg(AsMsg(2));
  ASSERT_TRUE(w.Start());
  constexpr int kProducers = 3, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&w, p] {
      for (int i = 0; i < kEach; ++i) w.AddMsg(AsMsg(1000000 * (p + 1) + i));
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(w.Stop());

  const std::vector<std::string> log = w.Log();
  ASSERT_EQ(log.size(), 2u + 2u + kProducers * kEach);
  EXPECT_EQ(log.front(), "init");
  EXPECT_EQ(log[1], "1");
  EXPECT_EQ(log[2], "2");
  EXPECT_EQ(log.back(), "end");
  std::map<int, int> next;  // each producer's messages arrive in its order
  for (size_t i = 3; i + 1 < log.size(); ++i) {
    const int value = std::stoi(log[i]);
    const int producer = value / 1000000;
    ASSERT_EQ(value % 1000000, next[producer]) << "producer " << producer;
    ++next[producer];
  }
  EXPECT_EQ(w.ends, 1);
}

TEST(MsgThread, MessagesAfterStopAreDroppedNotDeferred) {
  P();
  Worker w;
  ASSERT_TRUE(w.Start());
  w.AddMsg(AsMsg(1));
  ASSERT_TRUE(w.Stop());
  w.AddMsg(AsMsg(2));  // the thread is stopping: dropped
  // A restart runs only what is queued from then on.
  ASSERT_TRUE(w.Start());
  w.AddMsg(AsMsg(3));
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"init", "1", "end", "init", "3", "end"}));
}

TEST(MsgThread, MessagesQueuedByRunDuringTheFinalDrainAreDropped) {
  P();
  Worker w;
  w.onRun = [](Worker& self, intptr_t value) {
    if (value == 1) self.AddMsg(AsMsg(2));
  };
  ASSERT_TRUE(w.Start());
  w.AddMsg(AsMsg(1));
  ASSERT_TRUE(Eventually([&] { return w.MessagesRun() >= 2; }));  // a running thread runs the follow-up
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"init", "1", "2", "end"}));
}

// Timers added before Start, with their expected remaining counts per firing.
TEST(MsgThreadTimer, FireNeverEarlyWithTheirCounts) {
  P();
  Worker w;
  struct Plan {
    unsigned interval;
    int count;
    int deleteAtFiring;  // DelTime of itself inside this firing (1-based); 0 never
    std::vector<int> counts;
    int id = -1;
    uint32_t added = 0;
  };
  std::vector<Plan> plans = {
      {60, 3, 0, {3, 2, 1}},
      {50, 0, 0, {0}},
      {50, 1, 0, {1}},
      {40, -1, 4, {-1, -1, -1, -1}},
      {45, 5, 2, {5, 4}},
  };
  for (Plan& plan : plans) {
    plan.added = Tick();
    plan.id = w.AddTime(plan.interval, plan.count);
  }
  std::map<int, int> seen;
  w.onTimer = [&](Worker& self, int id, int) {
    for (const Plan& plan : plans) {
      if (plan.id == id && ++seen[id] == plan.deleteAtFiring) self.DelTime(id);
    }
  };
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(Eventually([&] {
    for (const Plan& plan : plans) {
      if (w.Firings(plan.id).size() < plan.counts.size()) return false;
    }
    return true;
  }));
  P()->Sleep(400);  // time for any firing too many
  ASSERT_TRUE(w.Stop());

  for (const Plan& plan : plans) {
    SCOPED_TRACE("timer " + std::to_string(plan.id));
    const std::vector<Worker::Firing> firings = w.Firings(plan.id);
    ASSERT_EQ(firings.size(), plan.counts.size());
    for (size_t k = 0; k < firings.size(); ++k) {
      EXPECT_EQ(firings[k].count, plan.counts[k]);
      // The k-th firing comes at least k intervals after the timer was added.
      EXPECT_GE(firings[k].tick - plan.added, (k + 1) * plan.interval) << "firing " << k;
    }
  }
}

// A timer added one millisecond after construction sits exactly at time 0
// since the object's base tick; it must still wait for its interval.
TEST(MsgThreadTimer, TimerAddedRightAfterConstructionWaitsItsInterval) {
  P();
  std::unique_ptr<Worker> w;
  uint32_t base = 0;
  for (int attempt = 0; attempt < 100 && !w; ++attempt) {
    const uint32_t before = Tick();
    auto candidate = std::make_unique<Worker>();
    if (Tick() == before) {
      base = before;  // the constructor read this tick
      w = std::move(candidate);
    }
  }
  ASSERT_TRUE(w) << "the tick never held still across a construction";
  while (Tick() == base) {
  }
  const uint32_t added = Tick();
  const int id = w->AddTime(300, 1);
  ASSERT_TRUE(w->Start());
  ASSERT_TRUE(Eventually([&] { return w->Firings(id).size() == 1; }));
  ASSERT_TRUE(w->Stop());
  EXPECT_GE(w->Firings(id)[0].tick - added, 300u);
}

TEST(MsgThreadTimer, DeletingAnotherTimerInsideOnTimerSkipsIt) {
  P();
  Worker w;
  const int first = w.AddTime(50, -1);
  const int second = w.AddTime(50, -1);  // due no earlier than the first
  w.onTimer = [&](Worker& self, int id, int) {
    if (id == first) {
      self.DelTime(second);
      self.DelTime(first);
    }
  };
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(Eventually([&] { return w.Firings(first).size() == 1; }));
  P()->Sleep(300);
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(w.Firings(first).size(), 1u);
  EXPECT_EQ(w.Firings(second).size(), 0u);
}

TEST(MsgThreadTimer, IdsAreNeverReusedAndUnknownIdsAreIgnored) {
  P();
  Worker w;
  EXPECT_EQ(w.AddTime(1000, 1), 0);
  EXPECT_EQ(w.AddTime(1000, 1), 1);
  EXPECT_EQ(w.AddTime(1000, 1), 2);
  w.DelTime(1);
  w.DelTime(1);
  w.DelTime(77);
  w.DelTime(-1);
  EXPECT_EQ(w.AddTime(1000, 1), 3);
}

// A timer with a count of -2 or less is freed unfired at the next check; a
// later DelTime of its id must not reach the freed record.
TEST(MsgThreadTimer, DeadOnArrivalTimerIsFreedWithoutFiring) {
  P();
  Worker w;
  const int dead = w.AddTime(10, -3);
  const int probe = w.AddTime(100, 1);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(Eventually([&] { return w.Firings(probe).size() == 1; }));  // checks have run
  ASSERT_TRUE(w.Stop());
  w.DelTime(dead);
  EXPECT_EQ(w.Firings(dead).size(), 0u);
}

TEST(MsgThreadTimer, ForeignThreadsCannotTouchTimersWhileRunning) {
  P();
  Worker w;
  int fromOtherBeforeStart = -5;
  std::thread([&] { fromOtherBeforeStart = w.AddTime(40, -1); }).join();
  EXPECT_EQ(fromOtherBeforeStart, 0);  // before Start any thread may add

  std::atomic<int> ownId{-5};
  w.onRun = [&](Worker& self, intptr_t value) {
    if (value == 7) ownId = self.AddTime(50, 1);
  };
  StartAndWaitForLoop(w);
  EXPECT_EQ(w.AddTime(50, 1), -1);
  const size_t firedBeforeDel = w.Firings(0).size();
  w.DelTime(0);  // ignored: the repeating timer keeps firing
  w.AddMsg(AsMsg(7));
  ASSERT_TRUE(Eventually([&] { return ownId >= 0; }));
  EXPECT_EQ(ownId, 1);  // the refused call took no id
  ASSERT_TRUE(Eventually(
      [&] { return w.Firings(ownId).size() == 1 && w.Firings(0).size() >= firedBeforeDel + 2; }));
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(w.Firings(ownId)[0].count, 1);
}

// A stop request given before the thread has finished ThreadInit still holds.
TEST(MsgThread, StopRightAfterStartAlwaysEnds) {
  P();
  Worker same;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(same.Start()) << i;
    ASSERT_TRUE(same.Stop()) << i;
  }
  EXPECT_EQ(same.inits, 1000);
  EXPECT_EQ(same.ends, 1000);

  for (int i = 0; i < 1000; ++i) {
    Worker fresh;
    ASSERT_TRUE(fresh.Start()) << i;
    ASSERT_TRUE(fresh.Stop()) << i;
    ASSERT_EQ(fresh.ends, 1) << i;
  }
}

TEST(MsgThread, KillRunsTheLeftoversAndWaitsForTheEnd) {
  P();
  Worker w;
  w.onRun = [](Worker&, intptr_t) { P()->Sleep(2); };
  StartAndWaitForLoop(w);
  for (int i = 0; i < 50; ++i) w.AddMsg(AsMsg(i));
  w.Kill();
  EXPECT_EQ(w.ends, 1);
  EXPECT_EQ(w.MessagesRun(), 51u);
  EXPECT_EQ(w.Log().back(), "end");

  // Also right after Start, and the object starts again afterwards.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.Start());
    w.Kill();
  }
  EXPECT_EQ(w.ends, 6);
  EXPECT_TRUE(w.Stop());  // nothing attached: returns at once
}

TEST(MsgThread, StartAnswersFalseWhenNoThreadCanBeStartedOrOneRuns) {
  P();
  class NoThreadPlatform : public PlatformLiunx {
   public:
    long StartThread(ThreadProc, void*) override { return 0; }
  };
  Worker w;
  {
    NoThreadPlatform failing;
    Platform* const installed = Platform::m_pThis;
    Platform::m_pThis = &failing;
    const bool started = w.Start();
    Platform::m_pThis = installed;
    EXPECT_FALSE(started);
  }
  EXPECT_TRUE(w.Stop());  // nothing to wait for
  EXPECT_EQ(w.inits, 0);

  ASSERT_TRUE(w.Start());
  EXPECT_FALSE(w.Start());  // one thread per object at a time
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(w.inits, 1);
}

}  // namespace QM_FILE_ID
}  // namespace
