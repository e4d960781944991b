// "Event", "Lock" and "Thread" driven from attached threads through the
// interpreter's native-call path: a signal racing the wait, a lock held
// across a full collection, and what a Thread keeps and gives back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../ContainerFixture.h"
#include "AttachedThread.h"
#include "Eventually.h"
#include "StressRounds.h"

namespace {
namespace QM_FILE_ID {

class ThreadObjectsTest : public ContainerFixture {
 protected:
  // The references an object has now.
  static int32_t CountOf(IQMObject* object) { return ObjectOf(object)->GetRefCount(); }
};

// Ends the process when progress stops: a lost wake-up shows as a hang,
// and a hang must fail the run rather than stall it. A slow machine only
// makes the rounds slower, so the limit is on one round, not on all.
class Watchdog {
 public:
  Watchdog(const std::atomic<int32_t>& progress, std::chrono::seconds limit)
      : m_thread([this, &progress, limit]() {
          int32_t seen = progress.load();
          auto deadline = std::chrono::steady_clock::now() + limit;
          while (!m_done.load()) {
            const int32_t now = progress.load();
            if (now != seen) {
              seen = now;
              deadline = std::chrono::steady_clock::now() + limit;
            } else if (std::chrono::steady_clock::now() > deadline) {
              std::fprintf(stderr, "watchdog: no progress after round %d\n", now);
              std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Watchdog() {
    m_done.store(true);
    m_thread.join();
  }

 private:
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// Waits until counter reaches round, asleep (no spin): the three threads of
// a round then do not compete for a loaded machine's cores while they wait.
void WaitForRound(const std::atomic<int32_t>& counter, int32_t round) {
  for (int32_t seen = counter.load(); seen < round; seen = counter.load()) counter.wait(seen);
}

void Publish(std::atomic<int32_t>& counter, int32_t round) {
  counter.store(round);
  counter.notify_all();
}

// Round after round one thread waits while another signals, in either
// order: each wait ends, reports no time-out and hands over the value,
// whether it waits without limit or with a long limit.
TEST_F(ThreadObjectsTest, ASignalRacingTheWaitIsNeverLost) {
  const int32_t rounds = StressRounds(10000);
  IQMObject* event = New("Event");
  IQMObject* value = Int(42);
  IQMObject* limit = Int(static_cast<int32_t>(std::chrono::milliseconds(kHangGuard).count()));
  std::atomic<int32_t> published{0};
  std::atomic<int32_t> waited{0};
  Watchdog watchdog(waited, kHangGuard);
  std::string failure;  // written by the waiter only, read after it ended
  {
    AttachedThread signaller(engine, [&]() {
      for (int32_t round = 1; round <= rounds; ++round) {
        WaitForRound(published, round);
        // A delay that differs from round to round moves the signal across
        // every step of the wait.
        std::atomic<int32_t> spin{(round * 7919) % 65536};
        while (spin.fetch_sub(1, std::memory_order_relaxed) > 0) {
        }
        CallHere(event, "endWait", {value});
      }
    });
    AttachedThread waiter(engine, [&]() {
      for (int32_t round = 1; round <= rounds; ++round) {
        WaitForRound(published, round);
        const std::string wait = round % 2 == 0 ? CallHere(event, "wait") : CallHere(event, "wait", {limit});
        const std::string timedOut = CallHere(event, "isTimeOut");
        const std::string data = CallHere(event, "getData");
        const std::string reset = CallHere(event, "reset");
        if (failure.empty() && (wait != "true" || timedOut != "false" || data != "42" || reset != "true")) {
          failure = "round " + std::to_string(round) + ": " + wait + " " + timedOut + " " + data + " " + reset;
        }
        Publish(waited, round);
      }
    });
    for (int32_t round = 1; round <= rounds; ++round) {
      Publish(published, round);
      WaitForRound(waited, round);
    }
  }
  EXPECT_EQ(failure, "");
}

// The holder locks again without blocking; another thread blocks until the
// last unlock, in blocking mode: a full collection requested meanwhile
// completes.
TEST_F(ThreadObjectsTest, ALockBlocksOthersUntilItsLastUnlockWithoutHoldingUpTheCollector) {
  IQMObject* lock = New("Lock");
  EXPECT_EQ(CallHere(lock, "lock"), "null");
  EXPECT_EQ(CallHere(lock, "lock"), "null");
  std::atomic<bool> trying{false};
  std::atomic<bool> acquired{false};
  QMObjectManager& collector = engine->ObjectManager();
  {
    AttachedThread other(engine, [&]() {
      trying.store(true);
      CallHere(lock, "lock");
      acquired.store(true);
      CallHere(lock, "unlock");
    });
    ASSERT_TRUE(Eventually([&] { return trying.load(); }));
    const int32_t before = collector.CompletedPasses();
    collector.RequestGC();
    EXPECT_TRUE(Eventually([&] { return collector.CompletedPasses() > before; }));
    EXPECT_FALSE(acquired.load());
    CallHere(lock, "unlock");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());
    CallHere(lock, "unlock");
    EXPECT_TRUE(Eventually([&] { return acquired.load(); }));
  }
  EXPECT_TRUE(acquired.load());
}

// The action a Thread keeps: a second setThreadAction gives the first one
// back; while the Thread runs another thread cannot change it; the body
// gives its action back when it ends.
TEST_F(ThreadObjectsTest, OnlyTheNewestActionIsKeptAndOnlyTheThreadChangesItWhileRunning) {
  IQMObject* thread = New("Thread");
  IQMObject* first = New("Map");
  IQMObject* second = New("Map");
  const int32_t firstBase = CountOf(first);
  const int32_t secondBase = CountOf(second);
  CallHere(thread, "setThreadAction", {first});
  EXPECT_EQ(CountOf(first), firstBase + 1);
  CallHere(thread, "setThreadAction", {second});
  EXPECT_EQ(CountOf(first), firstBase);
  EXPECT_EQ(CountOf(second), secondBase + 1);

  CallHere(thread, "start");
  CallHere(thread, "setThreadAction", {first});
  EXPECT_EQ(CountOf(first), firstBase);
  EXPECT_EQ(CountOf(second), secondBase + 1);
  CallHere(thread, "stop");
  EXPECT_EQ(CountOf(second), secondBase);
}

// Message copies are never kept past their use: after stop they are given
// back unseen, and a Thread that never ran gives its queue back when freed.
TEST_F(ThreadObjectsTest, MessagesAThreadWillNeverRunAreReleased) {
  IQMObject* message = New("Map");
  const int32_t base = CountOf(message);

  IQMObject* stopped = New("Thread");
  CallHere(stopped, "start");
  CallHere(stopped, "stop");
  CallHere(stopped, "addMsg", {message});
  EXPECT_EQ(CountOf(message), base);

  IQMObject* idle = engine->CreateQMClassObject("Thread", nullptr, 0);
  CallHere(idle, "addMsg", {message});
  CallHere(idle, "addMsg", {message});
  EXPECT_EQ(CountOf(message), base + 2);
  engine->ReleaseQMObject(idle);
  const int32_t mode = engine->ThreadKernelModeBegin();
  for (int pass = 0; pass < 2; ++pass) {
    vm->objectPool.YoungGC();
    vm->objectPool.SmailGC();
  }
  engine->ThreadModeEnd(mode);
  EXPECT_EQ(CountOf(message), base);
}

}  // namespace QM_FILE_ID
}  // namespace
