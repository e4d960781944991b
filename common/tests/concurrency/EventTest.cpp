#include "Event.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {
namespace QM_FILE_ID {

using Clock = std::chrono::steady_clock;

// Exposes how many threads wait, so a test knows when every waiter is in.
class ProbeEvent : public Event {
 public:
  using Event::WaiterCount;
};

// Runs n threads that each call Wait(ms) and record its answer.
class Waiters {
 public:
  Waiters(ProbeEvent& event, int n, int ms) : results_(n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &event, ms, i] {
        results_[i] = event.Wait(ms) ? 1 : 0;
        ++done_;
      });
    }
  }
  ~Waiters() { Join(); }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int Done() const { return done_; }
  int Answered(bool timedOut) const {
    int count = 0;
    for (int r : results_) count += (r == (timedOut ? 1 : 0));
    return count;
  }

 private:
  std::vector<int> results_;  // -1 not returned, 1 timed out, 0 woken
  std::vector<std::thread> threads_;
  std::atomic<int> done_{0};
};

// The waiters wait without a time limit, so however slowly they come in,
// all of them are waiting before the wakes go out; the ones not woken are
// still waiting afterwards, until a wake for all ends them too.
TEST(Event, EachEndWaitOneWakesExactlyOneWaiter) {
  constexpr int kWaiters = 6;
  for (int woken : {1, 5}) {
    SCOPED_TRACE(woken);
    ProbeEvent event;
    Waiters waiters(event, kWaiters, 0);
    ASSERT_TRUE(Eventually([&] { return event.WaiterCount() == kWaiters; }));
    for (int i = 0; i < woken; ++i) event.EndWaitOne();
    ASSERT_TRUE(Eventually([&] { return waiters.Done() >= woken; }));
    EXPECT_EQ(event.WaiterCount(), kWaiters - woken);
    EXPECT_EQ(waiters.Done(), woken);
    event.EndWaitAll();
    waiters.Join();
    EXPECT_EQ(waiters.Answered(false), kWaiters);
    EXPECT_EQ(event.WaiterCount(), 0);
  }
}

TEST(Event, EndWaitAllWakesEveryCurrentWaiterOnly) {
  constexpr int kWaiters = 8;
  ProbeEvent event;
  Waiters waiters(event, kWaiters, 0);  // no time limit
  ASSERT_TRUE(Eventually([&] { return event.WaiterCount() == kWaiters; }));
  event.EndWaitAll();
  waiters.Join();
  EXPECT_EQ(waiters.Answered(false), kWaiters);
  EXPECT_EQ(event.WaiterCount(), 0);

  // The wake-up is not stored for a later waiter.
  EXPECT_TRUE(event.Wait(60));
}

TEST(Event, WakeUpGivenBeforeWaitIsLost) {
  ProbeEvent event;
  event.EndWaitOne();
  event.EndWaitAll();
  EXPECT_TRUE(event.ReSet());
  const auto start = Clock::now();
  EXPECT_TRUE(event.Wait(100));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Event, TimedWaitsRunTheirFullTimeAndNegativeTimeDoesNotWait) {
  ProbeEvent event;
  for (int ms : {1, 50, 1200}) {
    const auto start = Clock::now();
    EXPECT_TRUE(event.Wait(ms)) << ms;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms)) << ms;
  }
  // Nobody wakes these: they return only because they do not wait.
  EXPECT_TRUE(event.Wait(-1));
  EXPECT_TRUE(event.Wait(-100000));
  EXPECT_EQ(event.WaiterCount(), 0);
}

TEST(Event, UnlimitedWaitEndsWithFalseWhenWoken) {
  ProbeEvent event;
  Waiters waiters(event, 1, 0);
  ASSERT_TRUE(Eventually([&] { return event.WaiterCount() == 1; }));
  event.EndWaitOne();
  waiters.Join();
  EXPECT_EQ(waiters.Answered(false), 1);
}

// Wakes sent while waiters come and go never wake more waits than were
// given; every wait either got one of them or ran out of time.
TEST(Event, WakeUpsAreNeverCountedTwice) {
  ProbeEvent event;
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> woken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!event.Wait(5)) ++woken;
      }
    });
  }
  int given = 0;
  std::thread waker([&] {
    while (!stop) {
      if (event.WaiterCount() > 0) {
        event.EndWaitOne();
        ++given;
      }
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  waker.join();
  EXPECT_LE(woken, given);
  EXPECT_GT(woken, 0);
}

TEST(Event, DestructionWakesWaitersAndWaitsForThemToLeave) {
  auto event = std::make_unique<ProbeEvent>();
  ProbeEvent* const shared = event.get();
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&answers, shared] {
      if (!shared->Wait(0)) ++answers;
    });
  }
  ASSERT_TRUE(Eventually([&] { return event->WaiterCount() == 4; }));
  event.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers, 4);
}

}  // namespace QM_FILE_ID
}  // namespace
