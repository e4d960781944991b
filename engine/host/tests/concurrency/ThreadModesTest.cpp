// Thread attachment and the three modes: indexes, the mode brackets, ending
// by index, the safe-point wait and concurrent attachment.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "HostFixture.h"
#include "QuillmarVM3.h"
#include "StressRounds.h"

namespace {
namespace QM_FILE_ID {

using qmhost::HostTest;

// Runs fn on a thread of its own and waits for it.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  // std::launch::async forces a new thread instead of a deferred run on the caller, so fn meets
  // the engine as an unattached thread unless it attaches itself. get() blocks until fn returns,
  // then hands back its result or rethrows its exception.
  return std::async(std::launch::async, fn).get();
}

class ThreadModesTest : public HostTest {};

TEST_F(ThreadModesTest, FirstAttachmentIsIndexOneAndAttachingTwiceAttachesNothing) {
  // The kernel log is null until the first attachment and set from then on, so it is checked on
  // both sides of ThreadBegin.
  EXPECT_EQ(engine->KernelLog(), nullptr);
  EXPECT_EQ(engine->ThreadBegin(), 1);
  EXPECT_NE(engine->KernelLog(), nullptr);
  QuillmarVM3* vm = engine->GetVM();
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->index, 1);
  EXPECT_EQ(vm->Mode(), THREAD_MODE_OUTSIDE);
  // A second ThreadBegin on a thread that is already attached answers 0, keeps the same
  // interpreter and adds no thread to the count.
  EXPECT_EQ(engine->ThreadBegin(), 0);
  EXPECT_EQ(engine->GetVM(), vm);
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 1);
}

TEST_F(ThreadModesTest, ModeBracketsReturnTheModeTheyReplace) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  QuillmarVM3* vm = engine->GetVM();
  struct Step {
    int32_t (Quillmar::*begin)();  // null: ThreadModeEnd(restore)
    int32_t restore;
    int32_t wantResult;
    int32_t wantMode;
  };
  // Each begin answers the mode it replaces, and that answer is what the matching ThreadModeEnd
  // takes, so the steps nest like brackets. Outside to blocking answers OUTSIDE, blocking to
  // kernel answers BLOCKING, and kernel to kernel answers KERNEL and stays there. The three ends
  // then unwind in reverse order. wantResult is unused on end steps.
  const Step steps[] = {
      {&Quillmar::ThreadBlockingModeBegin, 0, THREAD_MODE_OUTSIDE, THREAD_MODE_BLOCKING},
      {&Quillmar::ThreadKernelModeBegin, 0, THREAD_MODE_BLOCKING, THREAD_MODE_KERNEL},
      {&Quillmar::ThreadKernelModeBegin, 0, THREAD_MODE_KERNEL, THREAD_MODE_KERNEL},
      {nullptr, THREAD_MODE_KERNEL, 0, THREAD_MODE_KERNEL},
      {nullptr, THREAD_MODE_BLOCKING, 0, THREAD_MODE_BLOCKING},
      {nullptr, THREAD_MODE_OUTSIDE, 0, THREAD_MODE_OUTSIDE},
  };
  int n = 0;
  for (const Step& step : steps) {
    if (step.begin != nullptr) {
      // Runs the chosen begin through the member pointer; n only labels the step in a failure
      // message.
      EXPECT_EQ((engine->*step.begin)(), step.wantResult) << "step " << n;
    } else {
      engine->ThreadModeEnd(step.restore);
    }
    EXPECT_EQ(vm->Mode(), step.wantMode) << "step " << n;
    ++n;
  }
}

TEST_F(ThreadModesTest, ModeOperationsOnAnUnattachedThreadChangeNothing) {
  // On a thread that never attached, both begins answer -1, and the end calls that follow must
  // neither fail nor attach it.
  EXPECT_EQ(engine->ThreadKernelModeBegin(), -1);
  EXPECT_EQ(engine->ThreadBlockingModeBegin(), -1);
  engine->ThreadModeEnd(THREAD_MODE_KERNEL);
  engine->ThreadEnd(0);
  // Still 1: none of the calls above attached this thread or used up an index.
  ASSERT_EQ(engine->ThreadBegin(), 1);
  // Another thread of the same engine is still unattached.
  EXPECT_EQ(OnOtherThread([&] { return engine->ThreadKernelModeBegin(); }), -1);
  EXPECT_EQ(engine->GetVM()->Mode(), THREAD_MODE_OUTSIDE);
}

TEST_F(ThreadModesTest, EndedThreadIsUnattachedAndAttachesAgainWithAFreshIndex) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  engine->ThreadEnd(0);
  EXPECT_EQ(engine->GetVM(), nullptr);
  EXPECT_EQ(engine->ThreadKernelModeBegin(), -1);
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 0);
  EXPECT_EQ(engine->ThreadBegin(), 2) << "a freed index goes to the back of the list";
}

TEST_F(ThreadModesTest, FreedIndexesAreReusedOnlyAfterEveryOtherFreeOne) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  // The other thread attaches, ends at once and reports the index it held.
  EXPECT_EQ(OnOtherThread([&] {
              const int32_t index = engine->ThreadBegin();
              engine->ThreadEnd(0);
              return index;
            }),
            2);
  engine->ThreadEnd(0);
  // The free list is first in, first out. The main thread holds 1 and the other thread takes 2,
  // then frees it to the back. The main thread then frees 1 behind it, so the next attachment gets
  // 3 from the front and neither freed index.
  EXPECT_EQ(OnOtherThread([&] {
              const int32_t index = engine->ThreadBegin();
              engine->ThreadEnd(0);
              return index;
            }),
            3);
}

TEST_F(ThreadModesTest, EndingAnIndexNobodyHoldsChangesNothing) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  // 7 was never handed out and -3 is no index at all. Both calls leave the main thread attached
  // and write nothing to the log.
  engine->ThreadEnd(7);
  engine->ThreadEnd(-3);
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 1);
  EXPECT_NE(engine->GetVM(), nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ThreadModesTest, EndingOwnIndexIsEndingTheCallingThread) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  // Passing the caller's own index acts like ThreadEnd(0): the thread is detached and index 1 goes
  // behind the unused ones, so the next attachment gets 2.
  engine->ThreadEnd(1);
  EXPECT_EQ(engine->GetVM(), nullptr);
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 0);
  EXPECT_EQ(engine->ThreadBegin(), 2);
}

// A thread that attaches, then waits for orders: each order is run on it.
class Worker {
 public:
  // m_thread is declared last, so it is constructed after the lock, task and flags that Loop
  // reads; starting the thread any earlier would run Loop over unbuilt members.
  explicit Worker(Quillmar* engine) : m_engine(engine), m_thread([this] { Loop(); }) {}
  ~Worker() {
    // The no-op order returns only once Loop has run it, so the thread is still in its loop when
    // m_stop is raised. join then waits at most about one more 1 ms sleep.
    Run([](Quillmar*) { return 0; });
    m_stop = true;
    m_thread.join();
  }
  template <typename Fn>
  int32_t Run(Fn fn) {
    // The future is taken before the task moves into m_task, where m_pending marks it as waiting.
    // result.get() blocks the caller until the worker thread has run the task, and returns fn's
    // value.
    std::packaged_task<int32_t(Quillmar*)> task(fn);
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_task = std::move(task);
      m_pending = true;
    }
    return result.get();
  }

 private:
  void Loop() {
    while (!m_stop) {
      std::packaged_task<int32_t(Quillmar*)> task;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_pending) {
          task = std::move(m_task);
          m_pending = false;
        }
      }
      if (task.valid()) {
        task(m_engine);
      } else {
        // With no order waiting, the loop polls every millisecond until m_stop is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  Quillmar* m_engine;
  std::mutex m_lock;
  std::packaged_task<int32_t(Quillmar*)> m_task;
  bool m_pending = false;
  // Atomic because the destructor sets it on another thread while Loop reads it.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST_F(ThreadModesTest, OnlyAnInterpreterOutsideTheEngineIsEndedFromAnotherThread) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  Worker worker(engine);
  ASSERT_EQ(worker.Run([](Quillmar* e) { return e->ThreadBegin(); }), 2);

  // In kernel mode it is running script: refused, still attached.
  ASSERT_EQ(worker.Run([](Quillmar* e) { return e->ThreadKernelModeBegin(); }), THREAD_MODE_OUTSIDE);
  engine->ThreadEnd(2);
  EXPECT_TRUE(log.Has("ThreadEnd err! interpreter 2 is not outside the engine."));
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 2);
  EXPECT_EQ(worker.Run([](Quillmar* e) { return e->GetVM()->Mode(); }), THREAD_MODE_KERNEL);

  // Back outside, it can be ended; its thread then finds itself unattached
  // instead of a freed interpreter, and may attach again.
  worker.Run([](Quillmar* e) {
    // Ends kernel mode with the mode its begin answered, which puts the worker back outside.
    e->ThreadModeEnd(THREAD_MODE_OUTSIDE);
    return 0;
  });
  engine->ThreadEnd(2);
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 1);
  // Answered as 1 or 0 because Run carries an int32_t.
  EXPECT_EQ(worker.Run([](Quillmar* e) { return e->GetVM() == nullptr ? 1 : 0; }), 1);
  EXPECT_EQ(worker.Run([](Quillmar* e) { return e->ThreadKernelModeBegin(); }), -1);
  worker.Run([](Quillmar* e) {
    e->ThreadEnd(0);  // nothing to end any more
    return 0;
  });
  // 3, not 2: index 2 went to the back of the list when it was ended, behind 3.
  EXPECT_EQ(worker.Run([](Quillmar* e) { return e->ThreadBegin(); }), 3);
  worker.Run([](Quillmar* e) {
    e->ThreadEnd(0);
    return 0;
  });
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 1);
}

TEST_F(ThreadModesTest, ExhaustedIndexListRefusesInsteadOfReusingAnIndex) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  // A reference into the engine, so swapping it with an empty deque empties the engine's own free
  // list.
  std::deque<int32_t>& free = QuillmarTestAccess::FreeIndexes(*engine);
  std::deque<int32_t> saved;
  saved.swap(free);
  EXPECT_EQ(OnOtherThread([&] {
              const int32_t index = engine->ThreadBegin();
              const bool attached = engine->GetVM() != nullptr;
              // -100 flags a thread that ended up attached, so the expected -1 shows both the
              // refusal and that nothing was attached.
              return attached ? -100 : index;
            }),
            -1);
  EXPECT_TRUE(log.Has("ThreadBegin err! no free index."));
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 1);
  // Gives the engine its indexes back. This line still runs after a failed EXPECT; only an ASSERT
  // would leave the test early.
  free.swap(saved);
}

TEST_F(ThreadModesTest, ModeChangesWaitAtTheSafePointWhileTheStopFlagIsUp) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  Worker worker(engine);
  ASSERT_EQ(worker.Run([](Quillmar* e) { return e->ThreadBegin(); }), 2);
  // The worker's interpreter, looked up by index so that the main thread can watch its mode and
  // safe point while the worker is blocked.
  QuillmarVM3* other = engine->ObjectManager().GetThreadVM(2);
  ASSERT_NE(other, nullptr);

  auto& stop = engine->ObjectManager().Shared().stopFlag;
  stop.store(1);
  std::atomic<int32_t> returned{-100};
  // Run blocks until the worker's order ends, which cannot happen while the flag is up. The order
  // is therefore issued from a third thread, so the main thread stays free to watch and to lower
  // the flag. returned is atomic because changer writes it while the main thread reads it.
  std::thread changer([&] {
    returned = worker.Run([](Quillmar* e) { return e->ThreadKernelModeBegin(); });
  });
  // The mode is written before the wait, and the thread stands at its safe
  // point for as long as the flag is up.
  EXPECT_TRUE(Eventually([&] { return other->AtSafePoint(); }));
  EXPECT_EQ(other->Mode(), THREAD_MODE_KERNEL);
  // The wait cannot be proved endless, only shown to last past this 50 ms window.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(returned.load(), -100) << "returned while the stop flag was up";
  EXPECT_TRUE(other->AtSafePoint());

  // Lowering the flag ends the wait. The change then answers the mode it replaced, OUTSIDE, and
  // the thread leaves the safe point.
  stop.store(0);
  EXPECT_TRUE(Eventually([&] { return returned.load() != -100; }));
  changer.join();
  EXPECT_EQ(returned.load(), THREAD_MODE_OUTSIDE);
  EXPECT_FALSE(other->AtSafePoint());
  worker.Run([](Quillmar* e) {
    e->ThreadModeEnd(THREAD_MODE_OUTSIDE);  // a thread in kernel mode cannot end itself
    e->ThreadEnd(0);
    return 0;
  });
}

TEST_F(ThreadModesTest, ManyThreadsAttachAndDetachWithUniqueLiveIndexes) {
  ASSERT_EQ(engine->ThreadBegin(), 1);
  constexpr int kThreads = 16;
  constexpr int kRounds = StressRounds(1000);
  // live[i] is 1 while some thread holds index i.
  static std::array<std::atomic<uint8_t>, 65536> live{};
  // Static storage keeps the 64 KiB table off the stack but lets it outlive a run, so it is
  // cleared first.
  for (auto& entry : live) entry.store(0);
  std::atomic<int> duplicates{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        const int32_t index = engine->ThreadBegin();
        // An index outside 1 to 65535, or an interpreter that does not carry the answered index,
        // counts as a failure and ends that thread's rounds.
        if (index <= 0 || index > 65535 || engine->GetVM() == nullptr || engine->GetVM()->index != index) {
          ++failures;
          return;
        }
        uint8_t free = 0;
        // Setting 0 to 1 fails only if another thread still marks the index, that is, if the
        // engine handed one index to two live threads.
        if (!live[static_cast<size_t>(index)].compare_exchange_strong(free, 1)) ++duplicates;
        // Rounds 0, 7, 14 and so on enter kernel mode and end it at once with the answered mode,
        // which adds mode brackets to the churn.
        if (round % 7 == 0) engine->ThreadModeEnd(engine->ThreadKernelModeBegin());
        // Cleared before ThreadEnd: once the index is freed, another thread may get it at once,
        // and clearing afterwards would count a false duplicate.
        live[static_cast<size_t>(index)].store(0);
        engine->ThreadEnd(0);
        if (engine->GetVM() != nullptr) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(engine->ObjectManager().ThreadCount(), 1);
  // With index 1 held by the main thread, the test expects 65534 indexes back in the list; a lost
  // or doubled index would change the size.
  EXPECT_EQ(QuillmarTestAccess::FreeIndexes(*engine).size(), 65534u);
}

}  // namespace QM_FILE_ID
}  // namespace
