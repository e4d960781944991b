// Per-thread pools: free-list trimming, the young and small passes of the
// object pool with two-pass freeing and promotion, the hand-over when an
// interpreter ends, the collector's shared handle list under concurrent use,
// string runs on several threads at once, and the poisoning of pooled
// records in the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AllocationPacer.h"
#include "ClassObjectGC.h"
#include "Eventually.h"
#include "FreeList.h"
#include "HandleGC.h"
#include "QMObjectHandle.h"
#include "QMString.h"
#include "VMFixture.h"

#if defined(QM_POOL_POISON) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QM_TEST_POISONING 1
#endif

namespace {
namespace QM_FILE_ID {

// ---- free-list trimming -----------------------------------------------------

// A free list brought to a state: `previousEnd` records at the end of the
// previous pass, then `freeNow` on the list with `madeSince` of them made
// since that pass. Records taken off to get there are held outside.
class TrimmingList {
 public:
  TrimmingList(int32_t previousEnd, int32_t freeNow, int32_t madeSince) {
    std::vector<QMObjectHandle*> all;
    for (int32_t i = 0; i < previousEnd; ++i) all.push_back(m_list.TakeOrMake());
    for (QMObjectHandle* record : all) m_list.Push(record);
    m_list.Trim(INT32_MAX);  // ends a pass with previousEnd free, forgets the makes
    while (m_list.FreeCount() > 0) m_held.push_back(m_list.Take());
    for (int32_t i = 0; i < madeSince; ++i) m_held.push_back(m_list.TakeOrMake());  // list empty: made
    for (int32_t i = 0; i < freeNow; ++i) {
      m_list.Push(m_held.back());
      m_held.pop_back();
    }
  }
  ~TrimmingList() {
    for (QMObjectHandle* record : m_held) delete record;
  }
  FreeList<QMObjectHandle>& List() { return m_list; }

 private:
  FreeList<QMObjectHandle> m_list;
  std::vector<QMObjectHandle*> m_held;
};

TEST(FreeListTest, TrimmingRuleTable) {
  struct Case {
    const char* name;
    int32_t previousEnd, freeNow, madeSince, threshold;
    int32_t freeAfter;
  };
  const std::vector<Case> cases = {
      {"idle pool shrinks to 70%", 10000, 10000, 0, 8192, 7000},
      {"below 70% of the previous pass: left alone", 20000, 9000, 0, 8192, 9000},
      {"below the threshold: left alone", 8000, 8000, 0, 8192, 8000},
      {"made one since the pass: kept", 10000, 10000, 1, 8192, 10000},
      {"made one, far above the threshold: kept", 1000, 1000, 1, 10, 1000},
      {"fraction truncated", 10001, 10001, 0, 8192, 7001},
      {"exactly at the threshold", 8192, 8192, 0, 8192, 5735},
      {"exactly 70% of the previous pass", 10000, 7000, 0, 10, 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrimmingList state(c.previousEnd, c.freeNow, c.madeSince);
    FreeList<QMObjectHandle>& list = state.List();
    ASSERT_EQ(list.FreeCount(), c.freeNow);
    ASSERT_EQ(list.MadeSincePass(), c.madeSince);
    const int32_t deletedBefore = list.DeletedTotal();
    const int32_t deleted = list.Trim(c.threshold);
    EXPECT_EQ(list.FreeCount(), c.freeAfter);
    EXPECT_EQ(deleted, c.freeNow - c.freeAfter);
    EXPECT_EQ(list.DeletedTotal(), deletedBefore + deleted);
    EXPECT_EQ(list.MadeSincePass(), 0);
    EXPECT_EQ(list.FreeAtLastPass(), c.freeAfter);
  }
}

TEST(FreeListTest, AnIdlePoolShrinksPassByPassDownToTheThreshold) {
  TrimmingList state(10000, 10000, 0);
  FreeList<QMObjectHandle>& list = state.List();
  std::vector<int32_t> counts;
  for (int32_t pass = 0; pass < 4; ++pass) {
    list.Trim(4000);
    counts.push_back(list.FreeCount());
  }
  EXPECT_EQ(counts, (std::vector<int32_t>{7000, 4900, 3430, 3430}));
}

class PoolTest : public VMFixture {};

TEST_F(PoolTest, HandlePoolCountsAndTrimsWithTH) {
  parm.TH = 10;
  HandleGC& pool = vm->handlePool;
  std::vector<QMObjectHandle*> handles(20);
  pool.NewObjectHandle(20, handles.data());
  EXPECT_EQ(pool.Free().MadeTotal(), 20);
  EXPECT_EQ(pool.Free().MadeSincePass(), 20);
  for (QMObjectHandle* handle : handles) pool.FreeObjectHandle(handle);
  EXPECT_EQ(pool.Free().FreeCount(), 20);

  pool.RunHandleGC();  // made since the pass: kept
  EXPECT_EQ(pool.Free().FreeCount(), 20);
  pool.RunHandleGC();  // idle: 20 - 14 = 6 deleted
  EXPECT_EQ(pool.Free().FreeCount(), 14);
  EXPECT_EQ(pool.Free().DeletedTotal(), 6);

  // Taking from the free list makes nothing.
  QMObjectHandle* reused = pool.GetFreeHandle();
  EXPECT_EQ(pool.Free().MadeTotal(), 20);
  EXPECT_EQ(pool.Free().FreeCount(), 13);
  pool.FreeObjectHandle(reused);
}

TEST_F(PoolTest, ObjectPoolTrimsItsFreeListWithTO) {
  parm.TO = 4;
  ClassCode* cls = ScriptClass("Item", {"v"});
  std::vector<ClassObject*> objects;
  for (int32_t i = 0; i < 10; ++i) objects.push_back(NewObject(cls));
  for (ClassObject* object : objects) object->Release();
  vm->objectPool.YoungGC();
  vm->objectPool.YoungGC();
  ASSERT_EQ(vm->objectPool.Free().FreeCount(), 10);
  vm->objectPool.RunClassObjectGC();  // made since the previous pass: kept
  EXPECT_EQ(vm->objectPool.Free().FreeCount(), 10);
  vm->objectPool.RunClassObjectGC();
  EXPECT_EQ(vm->objectPool.Free().FreeCount(), 7);
  EXPECT_EQ(vm->objectPool.Free().DeletedTotal(), 3);
}

// ---- young and small passes -------------------------------------------------

TEST_F(PoolTest, ADroppedObjectIsFreedOnTheSecondPassAndReused) {
  NativeClass("Native");
  ClassObject* object = NewObject(ScriptClass("Child", {"a"}, "Native"));
  object->GetProperty(0)->value = StringCell("member");
  object->Release();  // unreferenced from now on

  vm->objectPool.YoungGC();
  EXPECT_EQ(vm->objectPool.YoungList().Count(), 1);
  EXPECT_EQ(object->UnreferencedPasses(), 1);
  EXPECT_TRUE(Calls().empty());

  vm->objectPool.YoungGC();
  EXPECT_EQ(vm->objectPool.YoungList().Count(), 0);
  EXPECT_EQ(vm->objectPool.Free().FreeCount(), 1);
  EXPECT_EQ(Calls(), (std::vector<ReleaseCall>{{engine, object, 0}, {engine, object, 1}}));

  EXPECT_EQ(vm->objectPool.NewClassObject(), object);
  EXPECT_EQ(vm->objectPool.Free().MadeTotal(), 1);
  vm->objectPool.FreeClassObject(object);
}

TEST_F(PoolTest, AnObjectReferencedAgainStartsCountingFromZero) {
  ClassObject* object = NewObject(ScriptClass("Item", {}));
  object->Release();
  vm->objectPool.YoungGC();
  EXPECT_EQ(object->UnreferencedPasses(), 1);
  object->AddRef();  // stored somewhere again
  vm->objectPool.YoungGC();
  EXPECT_EQ(object->UnreferencedPasses(), 0);
  object->Release();
  vm->objectPool.YoungGC();
  EXPECT_EQ(vm->objectPool.YoungList().Count(), 1);  // one unreferenced pass only
  vm->objectPool.YoungGC();
  EXPECT_EQ(vm->objectPool.YoungList().Count(), 0);
  EXPECT_EQ(vm->objectPool.Free().FreeCount(), 1);
}

TEST_F(PoolTest, PromotionAfterYTOReferencedYoungPasses) {
  struct Case {
    int32_t yto;
    int32_t promotedOnPass;
  };
  for (const Case& c : {Case{15, 16}, Case{2, 3}, Case{0, 1}}) {
    SCOPED_TRACE(c.yto);
    parm.YTO = c.yto;
    ClassObject* object = NewObject(ScriptClass(("Kept" + std::to_string(c.yto)).c_str(), {}));
    for (int32_t pass = 1; pass < c.promotedOnPass; ++pass) vm->objectPool.YoungGC();
    EXPECT_EQ(vm->objectPool.YoungList().Count(), 1);
    EXPECT_EQ(vm->objectPool.OldList().Count(), 0);
    vm->objectPool.YoungGC();
    EXPECT_EQ(vm->objectPool.YoungList().Count(), 0);
    ASSERT_EQ(vm->objectPool.OldList().Count(), 1);
    EXPECT_EQ(vm->objectPool.OldList().Head(), object);
    // Old objects: only the small pass frees them, after two unreferenced passes.
    object->Release();
    vm->objectPool.YoungGC();
    vm->objectPool.YoungGC();
    EXPECT_EQ(vm->objectPool.OldList().Count(), 1);
    vm->objectPool.SmailGC();
    EXPECT_EQ(vm->objectPool.OldList().Count(), 1);
    vm->objectPool.SmailGC();
    EXPECT_EQ(vm->objectPool.OldList().Count(), 0);
    EXPECT_EQ(vm->objectPool.NewClassObject(), object);
    vm->objectPool.FreeClassObject(object);
  }
}

TEST_F(PoolTest, PacedPassesRunOnceThePoolsSpentTheirBudgetAndKeepTheTwoPassRule) {
  ClassObject* object = NewObject(ScriptClass("Dropped", {}));
  QMString* text = vm->stringPool.NewQMString("a dropped text", 0);
  object->Release();
  text->Release();
  parm.YTO = 0;  // a pass that aged would promote at once
  ClassObject* kept = NewObject(ScriptClass("Kept", {}));

  // Nothing is due before the pools hand out more than the budget.
  vm->RunDuePasses();
  EXPECT_EQ(vm->objectPool.YoungList().Count(), 2);
  EXPECT_EQ(object->UnreferencedPasses(), 0);

  // Strings made and dropped until the budget is spent: the next poll runs
  // the passes, which find everything dropped so far unreferenced once.
  auto spendBudget = [&] {
    const int64_t credit = vm->pacer.Credit();
    std::vector<char> large(static_cast<size_t>(credit) + 1, 'x');
    large.back() = '\0';
    vm->stringPool.NewQMString(large.data(), 0)->Release();
    EXPECT_TRUE(vm->pacer.Due());
    vm->RunDuePasses();
    EXPECT_FALSE(vm->pacer.Due());
  };
  spendBudget();
  EXPECT_EQ(object->UnreferencedPasses(), 1);
  EXPECT_EQ(vm->objectPool.YoungList().Count(), 2);
  EXPECT_EQ(vm->stringPool.Count(), 2);

  // The second paced pass frees them; the referenced object stays young (a
  // paced pass does not age).
  spendBudget();
  EXPECT_EQ(vm->objectPool.YoungList().Count(), 1);
  EXPECT_EQ(vm->objectPool.YoungList().Head(), kept);
  EXPECT_EQ(vm->objectPool.OldList().Count(), 0);
  EXPECT_EQ(vm->objectPool.Free().FreeCount(), 1);
  EXPECT_EQ(vm->stringPool.Count(), 1);  // only the second large text, dropped once
  EXPECT_NE(vm->stringPool.YoungList().Head(), text);

  // The timer's young pass still ages and promotes.
  vm->objectPool.YoungGC();
  EXPECT_EQ(vm->objectPool.OldList().Head(), kept);
}

TEST_F(PoolTest, ThePacedBudgetFollowsTheMemoryLevelAndWhatStaysListed) {
  struct Case {
    int32_t level;
    int64_t listed;
    int64_t budget;
  };
  const int64_t kib = 1024;
  for (const Case& c : {Case{1, 0, 256 * kib}, Case{2, 0, 256 * kib}, Case{5, 0, 1024 * kib},
                        Case{7, 0, 2048 * kib}, Case{10, 0, 4096 * kib}, Case{0, 0, 1024 * kib},
                        Case{11, 0, 1024 * kib}, Case{5, 1000, 1024 * kib},
                        Case{5, 1000000, 1000000 * AllocationPacer::kBudgetPerListed}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " listed " << c.listed);
    AllocationPacer pacer;
    pacer.Restart(c.level, c.listed);
    EXPECT_EQ(pacer.Credit(), c.budget);
    pacer.Spend(c.budget);
    EXPECT_FALSE(pacer.Due());
    pacer.Spend(1);
    EXPECT_TRUE(pacer.Due());
  }
}

TEST_F(PoolTest, TheSmallPassKeepsReferencedOldObjects) {
  parm.YTO = 0;
  ClassObject* kept = NewObject(ScriptClass("Kept", {}));
  ClassObject* dropped = NewObject(ScriptClass("Dropped", {}));
  vm->objectPool.YoungGC();
  ASSERT_EQ(vm->objectPool.OldList().Count(), 2);
  dropped->Release();
  vm->objectPool.SmailGC();
  kept->Release();  // kept was referenced at the first pass: starts from 0
  vm->objectPool.SmailGC();
  EXPECT_EQ(vm->objectPool.OldList().Count(), 1);
  EXPECT_EQ(vm->objectPool.OldList().Head(), kept);
  vm->objectPool.SmailGC();
  EXPECT_EQ(vm->objectPool.OldList().Count(), 0);
}

// ---- hand-over at the interpreter's end --------------------------------------

TEST_F(PoolTest, AnEndedInterpretersPoolsJoinTheCollectorsLists) {
  parm.YTO = 0;
  ClassCode* cls = ScriptClass("Item", {"v"});
  ClassObject* old = NewObject(cls);
  vm->objectPool.YoungGC();  // promoted
  parm.YTO = 15;
  ClassObject* young = NewObject(cls);
  ClassObject* freed = NewObject(cls);
  freed->Release();
  vm->objectPool.YoungGC();
  vm->objectPool.YoungGC();  // freed is on the free list now
  ASSERT_EQ(vm->objectPool.Free().FreeCount(), 1);
  young->GetProperty(0)->value = StringCell("still referenced");
  QMString* text = young->GetProperty(0)->value.value.stringVal;
  QMObjectHandle* spare = vm->handlePool.GetFreeHandle();
  vm->handlePool.FreeObjectHandle(spare);
  const int32_t handlesMade = vm->handlePool.Free().MadeTotal();

  EndInterpreter();

  EXPECT_EQ(gc.youngObjects.Count(), 1);
  EXPECT_EQ(gc.youngObjects.Head(), young);
  EXPECT_EQ(gc.oldObjects.Count(), 1);
  EXPECT_EQ(gc.oldObjects.Head(), old);
  EXPECT_EQ(gc.objectsMade.load(), 3);
  EXPECT_EQ(gc.objectsDeleted.load(), 1);  // the free record
  EXPECT_EQ(gc.strings.Count(), 1);
  EXPECT_EQ(gc.strings.Head(), text);
  const SharedHandleList::Counters handles = gc.handles.Snapshot();
  EXPECT_EQ(handles.madeTotal, handlesMade);
  EXPECT_EQ(handles.deletedTotal, 1);  // the spare free handle
  EXPECT_EQ(young->GetRefCount(), 1);
  EXPECT_EQ(young->YoungPasses(), 2);  // counters survive the move
}

// An object that a global variable still holds outlives its interpreter on
// the collector's lists and is freed there once it is unreferenced.
TEST_F(PoolTest, AnObjectHeldByAGlobalOutlivesItsInterpreter) {
  ClassObject* object = NewObject(ScriptClass("Shared", {}));
  QMObjectHandle global;  // the engine's global variable handle
  global.value.SetClassObject(object);  // takes the creator's reference
  EndInterpreter();
  ASSERT_EQ(gc.youngObjects.Head(), object);

  int32_t reclaimed = 0;
  const auto collectorPass = [&] {
    ClassObjectList promoted;
    gc.youngObjects.RunYoungPass(parm.YTO, promoted, [&](ClassObject* dead) {
      dead->WillBeClear(gc);
      dead->Clear(nullptr, gc);
      delete dead;
      ++reclaimed;
    });
  };
  collectorPass();
  collectorPass();
  EXPECT_EQ(reclaimed, 0);
  ValueRelease(global.value);
  collectorPass();
  EXPECT_EQ(reclaimed, 0);
  collectorPass();
  EXPECT_EQ(reclaimed, 1);
  EXPECT_TRUE(gc.youngObjects.Empty());
}

// Totals handed over on the collection thread and handles made and freed by
// other threads meet in the same counters; none of the updates may be lost.
// A lost update shows as a broken balance here, and reliably as a data race
// in the thread sanitizer build.
TEST_F(PoolTest, SharedHandleTotalsLoseNoUpdate) {
  constexpr int32_t kRounds = StressRounds(20000);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> workerRounds{0};
  std::vector<std::thread> workers;
  for (int32_t w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      QMObjectHandle* handles[8];
      while (!stop.load()) {
        gc.handles.NewObjectHandle(8, handles);
        for (QMObjectHandle* handle : handles) gc.handles.FreeObjectHandle(handle);
        workerRounds.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return workerRounds.load() > 100; }));
  int64_t handedOver = 0;
  for (int32_t round = 0; round < kRounds; ++round) {
    HandleGC ended(gc);  // an ended interpreter's pool, cleared on the collection thread
    QMObjectHandle* handles[5];
    ended.NewObjectHandle(5, handles);
    for (QMObjectHandle* handle : handles) ended.FreeObjectHandle(handle);
    ended.Clear();
    handedOver += 5;
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();

  const SharedHandleList::Counters counters = gc.handles.Snapshot();
  EXPECT_GE(counters.madeTotal, handedOver);
  EXPECT_EQ(counters.madeTotal - counters.deletedTotal, counters.free);
}

// ---- refilling an interpreter's pool from the shared list --------------------

// Takes every free handle of pool off its list (without refilling it).
std::vector<QMObjectHandle*> DrainPool(HandleGC& pool) {
  std::vector<QMObjectHandle*> taken;
  while (pool.Free().FreeCount() > 0) taken.push_back(pool.GetFreeHandle());
  return taken;
}

// An interpreter whose list is empty takes a batch from the shared list (as
// many as it holds, up to the batch) before it makes a handle of its own.
TEST_F(PoolTest, AnEmptyPoolRefillsFromTheSharedListBeforeMakingHandles) {
  constexpr int32_t kBatch = HandleGC::kRefillBatch;
  struct Case {
    int32_t sharedFree;
    int32_t moved;  // handles that leave the shared list at the refill
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{5, 5}, Case{kBatch, kBatch}, Case{kBatch + 7, kBatch}}) {
    SCOPED_TRACE(c.sharedFree);
    HandleGC& pool = vm->handlePool;
    std::vector<QMObjectHandle*> held = DrainPool(pool);
    std::vector<QMObjectHandle*> shared(static_cast<size_t>(c.sharedFree));
    gc.handles.NewObjectHandle(c.sharedFree, shared.data());
    for (QMObjectHandle* handle : shared) {
      handle->value.SetInt(7);  // a released value: the pool must hand the handle out reset
      handle->lockWord.TryExclusive(3);
      handle->value.SetNull();
      gc.handles.FreeObjectHandle(handle);
    }
    const int32_t madeBefore = pool.Free().MadeTotal();

    QMObjectHandle* first = pool.GetFreeHandle();
    EXPECT_EQ(first->state, HANDLE_TEMPORARY);
    EXPECT_EQ(first->value.type, QM_TYPE_NULL);
    EXPECT_EQ(first->lockWord.Load(), 0u);
    EXPECT_EQ(gc.handles.Snapshot().free, c.sharedFree - c.moved);
    EXPECT_EQ(pool.Free().MadeTotal(), madeBefore + (c.moved == 0 ? 1 : 0));
    EXPECT_EQ(pool.Free().FreeCount(), c.moved == 0 ? 0 : c.moved - 1);
    if (c.moved > 0) {
      EXPECT_NE(std::find(shared.begin(), shared.end(), first), shared.end());
    }

    held.push_back(first);
    for (QMObjectHandle* handle : held) pool.FreeObjectHandle(handle);
    gc.handles.DeleteAll();
  }
}

// Handles travel in a circle, as those of containers built by an interpreter
// and cleared on the collection thread do: the interpreter takes handles,
// uses them and gives them to a thread without an interpreter, which drops
// their values and returns them to the shared list, from which the
// interpreter refills. The only way back from that thread to the
// interpreter is the shared list (the interpreter waits on a relaxed
// counter, which orders nothing), so a refill that reads the list without
// its lock is a data race under the thread sanitizer. Every handle taken is
// reset and held by one owner at a time; once the circle is full the
// interpreter makes no handle of its own.
TEST_F(PoolTest, HandlesReleasedOnAnotherThreadComeBackThroughTheSharedList) {
  constexpr int32_t kRounds = StressRounds(1000);
  constexpr int32_t kPerRound = 300;
  HandleGC& pool = vm->handlePool;
  for (QMObjectHandle* handle : DrainPool(pool)) gc.handles.FreeObjectHandle(handle);

  // Every handle given away, in order; published counts the entries written.
  std::vector<QMObjectHandle*> given(static_cast<size_t>(kRounds) * kPerRound);
  std::atomic<size_t> published{0};
  std::atomic<size_t> returned{0};
  std::thread releaser([&] {
    size_t next = 0;
    while (next < given.size()) {
      const size_t end = published.load(std::memory_order_acquire);
      if (next == end) {
        std::this_thread::yield();
        continue;
      }
      for (; next < end; ++next) {
        QMObjectHandle* handle = given[next];
        handle->value.SetNull();  // its int value needs no release
        handle->lockWord.Reset();
        gc.handles.FreeObjectHandle(handle);
      }
      returned.store(next, std::memory_order_relaxed);
    }
  });

  std::set<QMObjectHandle*> held;
  size_t taken = 0;
  for (int32_t round = 0; round < kRounds; ++round) {
    QMObjectHandle** handles = &given[taken];
    if (round % 2 == 0) {
      pool.NewObjectHandle(kPerRound, handles);
    } else {
      pool.NewArgumentHandles(kPerRound, handles);
    }
    held.clear();
    for (int32_t i = 0; i < kPerRound; ++i) {
      QMObjectHandle* handle = handles[i];
      ASSERT_TRUE(held.insert(handle).second) << "a handle handed out twice";
      ASSERT_EQ(handle->state, HANDLE_TEMPORARY);
      ASSERT_EQ(handle->value.type, QM_TYPE_NULL);
      ASSERT_EQ(handle->lockWord.Load(), 0u);
      handle->value.SetInt(round);
      ASSERT_TRUE(handle->lockWord.TryExclusive(1));
    }
    taken += kPerRound;
    published.store(taken, std::memory_order_release);
    while (returned.load(std::memory_order_relaxed) < taken) std::this_thread::yield();
  }
  releaser.join();

  const SharedHandleList::Counters shared = gc.handles.Snapshot();
  const FreeList<QMObjectHandle>& own = pool.Free();
  EXPECT_EQ(int64_t{own.MadeTotal()} + shared.madeTotal - own.DeletedTotal() - shared.deletedTotal,
            int64_t{own.FreeCount()} + shared.free);
  EXPECT_LE(own.MadeTotal(), kPerRound) << "handles taken: " << taken;
}

// ---- poisoning ----------------------------------------------------------------

// String runs on four threads at once: each thread's pool carves its runs'
// strings from slabs and frees most of them with its own passes (emptied
// slabs are kept for the next runs of any thread), then hands the rest over
// as an ended interpreter does; the collector's list frees those once they
// are dropped. Every string reads its text until it is dropped.
TEST(StringRunThreadsTest, RunsOnSeveralThreadsKeepTheirStringsUntilTheyAreFreed) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 6;
  constexpr int kPieces = 20000;  // about 600 KB of strings a run
  StringList collector;
  std::mutex collectorLock;
  std::atomic<int> wrong{0};
  std::vector<std::vector<std::pair<QMString*, std::string>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      StringGC pool;
      for (int run = 0; run < kRuns; ++run) {
        std::vector<std::string> texts;
        std::vector<QMString*> made;
        {
          StringRun strings(pool);
          for (int i = 0; i < kPieces; ++i) {
            texts.emplace_back(static_cast<size_t>(1 + (i * 7 + t + run) % 40), static_cast<char>('a' + (i + t) % 26));
            made.push_back(strings.Make(texts.back()));
          }
        }
        for (int i = 0; i < kPieces; ++i) {
          if (made[i]->View() != texts[i]) ++wrong;
          if (i % 1000 == t) {
            kept[t].emplace_back(made[i], texts[i]);
          } else {
            made[i]->Release();
          }
        }
        pool.RunStringGC();
        pool.RunStringGC();
        for (const auto& [string, text] : kept[t]) {
          if (string->View() != text) ++wrong;
        }
      }
      std::lock_guard<std::mutex> hold(collectorLock);
      pool.Clear(collector);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  int32_t survivors = 0;
  for (const auto& list : kept) {
    for (const auto& [string, text] : list) {
      EXPECT_EQ(string->View(), text);
      string->Release();
      ++survivors;
    }
  }
  EXPECT_EQ(collector.Count(), survivors);
  collector.RunPass();
  collector.RunPass();
  EXPECT_EQ(collector.Count(), 0);
}

#if defined(QM_TEST_POISONING)
bool Poisoned(const void* address) { return __asan_address_is_poisoned(address) != 0; }

TEST_F(PoolTest, PooledRecordsArePoisonedExceptTheirLinkAndAHandlesState) {
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  EXPECT_FALSE(Poisoned(&handle->value));
  vm->handlePool.FreeObjectHandle(handle);
  // The link lies where the value's tag was; the value word stays poisoned.
  EXPECT_TRUE(Poisoned(&handle->value.value));
  EXPECT_TRUE(Poisoned(&handle->lockWord));
  // The state stays readable, so a second release can be recognised.
  EXPECT_FALSE(Poisoned(&handle->state));
  EXPECT_EQ(handle->state, HANDLE_FREE);
  EXPECT_EQ(vm->handlePool.GetFreeHandle(), handle);
  EXPECT_FALSE(Poisoned(&handle->value));
  vm->handlePool.FreeObjectHandle(handle);

  ClassObject* object = NewObject(ScriptClass("Item", {}));
  object->Release();
  vm->objectPool.YoungGC();
  vm->objectPool.YoungGC();
  EXPECT_TRUE(Poisoned(&object->markColour));
  EXPECT_TRUE(Poisoned(&object->lockWord));
  EXPECT_EQ(vm->objectPool.NewClassObject(), object);
  EXPECT_FALSE(Poisoned(&object->markColour));
  vm->objectPool.FreeClassObject(object);
}

TEST_F(PoolTest, UsingARecycledHandleStopsTheSanitizerBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  vm->handlePool.FreeObjectHandle(handle);  // a stale pointer stays behind
  EXPECT_DEATH(handle->value.SetInt(1), "use-after-poison");
}
#endif

}  // namespace QM_FILE_ID
}  // namespace

#undef QM_TEST_POISONING
