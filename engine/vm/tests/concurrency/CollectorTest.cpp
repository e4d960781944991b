// The collector driven by hand: its timers, the full pass with every kind of
// root, the sweep's release phases, retries, the debugger stop, ending
// interpreters, the statistics and the end of the collector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CollectorFixture.h"
#include "Eventually.h"
#include "QMObjectList.h"
#include "VMStack.h"

namespace {
namespace QM_FILE_ID {

using Cleanup = std::function<void()>;

class CollectorTest : public CollectorFixture {};

// ---- cycles, release phases and the sweep -----------------------------------------

TEST_F(CollectorTest, UnreachableOldCycleIsReleasedInTwoPhasesAndFreed) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
  vm->safePoint.store(1);
  ClassObject* a = NewOld(vm, node);
  ClassObject* b = NewOld(vm, node);
  Link(a, 0, b);
  Link(b, 0, a);
  a->Release();
  b->Release();  // each is still referenced by the other: counts stay 1
  ASSERT_EQ(a->GetRefCount(), 1);

  ASSERT_TRUE(RunFullPass());
  EXPECT_FALSE(manager->StopRaised());
  // Phase 0 for both before phase 1 for either.
  const std::vector<ReleaseRecord> want = {{a, 0}, {b, 0}, {a, 1}, {b, 1}};
  EXPECT_EQ(Releases(), want);
  EXPECT_EQ(Deleted(), 2);
  EXPECT_EQ(gc().oldObjects.Count(), 0);
  EXPECT_EQ(vm->objectPool.OldList().Count(), 0);  // the old list moved to the collector
}

TEST_F(CollectorTest, ReachableOldObjectsSurviveAndKeepNoColour) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
  vm->safePoint.store(1);
  ClassObject* a = NewOld(vm, node);
  ClassObject* b = NewOld(vm, node);
  Link(a, 0, b);
  AddGlobal(Cell(a));
  a->Release();
  b->Release();
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(RunFullPass());
    EXPECT_EQ(Deleted(), 0);
    EXPECT_EQ(gc().oldObjects.Count(), 2);
    EXPECT_EQ(a->markColour, 0);
    EXPECT_EQ(b->markColour, 0);
  }
  EXPECT_TRUE(Releases().empty());
}

TEST_F(CollectorTest, MarkColourAlternatesBetweenPasses) {
  EXPECT_EQ(manager->MarkColour(), 2);
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(manager->MarkColour(), 1);
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(manager->MarkColour(), 2);
}

TEST_F(CollectorTest, LongOldListIsMarkedWithoutDeepRecursion) {
  // Each object leads to the next: marking recursively would need one native
  // frame per object.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int32_t kLength = 200000;
#else
  constexpr int32_t kLength = 1000000;
#endif
  QuillmarVM3* vm = Attach(1, THREAD_MODE_OUTSIDE);
  ClassObject* head = NewOld(vm, plain);
  AddGlobal(Cell(head));
  head->Release();
  ClassObject* tail = head;
  for (int32_t i = 1; i < kLength; ++i) {
    ClassObject* next = NewOld(vm, plain);
    Link(tail, 0, next);
    next->Release();
    tail = next;
  }
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), 0);
  EXPECT_EQ(gc().oldObjects.Count(), kLength);

  // Cut the list in the middle: the second half goes in one pass.
  ClassObject* middle = head;
  for (int32_t i = 0; i < kLength / 2 - 1; ++i) middle = middle->GetProperty(0)->value.value.objectVal;
  Unlink(middle, 0);
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), kLength / 2);
}

// The release callbacks of a sweep run without the lists lock: a callback
// whose own lock another thread holds while that thread needs the collector
// must not deadlock. Here a callback waits for another thread that reads the
// collector's totals (which takes the lists lock).
TEST_F(CollectorTest, ReleaseCallbacksRunWithoutTheListsLock) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_OUTSIDE);
  ClassObject* a = NewOld(vm, node);
  a->Release();
  static QMObjectManager* s_manager = nullptr;
  static bool s_otherThreadFinished = false;
  s_manager = manager.get();
  s_otherThreadFinished = false;
  keeper->releaseFunc = [](IQuillmar*, IClassObject*, int32_t phase) {
    if (phase != 0) return;
    auto other = std::async(std::launch::async, [] { return s_manager->Totals().old; });
    s_otherThreadFinished = other.wait_for(kHangGuard) == std::future_status::ready;
  };
  ASSERT_TRUE(RunFullPass());
  EXPECT_TRUE(s_otherThreadFinished);
  EXPECT_EQ(Deleted(), 1);
  keeper->releaseFunc = &RecordKeeperRelease;
}

// ---- roots ------------------------------------------------------------------------

// One kind of root that keeps an old object alive. keep makes the root hold
// victim (in the kernel-mode interpreter vm standing at its safe point) and
// answers what removes it again.
struct RootCase {
  const char* name;
  Cleanup (*keep)(CollectorFixture& f, QuillmarVM3* vm, ClassObject* victim);
};

// A pool handle of vm holding a new reference of object.
QMObjectHandle* HandleHolding(QuillmarVM3* vm, ClassObject* object) {
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  handle->value = CollectorFixture::Cell(object);
  return handle;
}
void FreeHandle(QuillmarVM3* vm, QMObjectHandle* handle) {
  handle->DropValue();
  vm->handlePool.FreeObjectHandle(handle);
}
template <typename T>
void PopTop(VMStack<T>& stack) {
  stack.CutTo(stack.Depth() - 1, [](T&) {});
}

QMObjectHandle* g_reportedByCallback = nullptr;

const RootCase kRootCases[] = {
    {"LocalOfActiveFrame",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       auto locals = std::make_shared<std::vector<QMObject>>(2);  // a null local first
       (*locals)[1] = CollectorFixture::Cell(victim);
       EXPECT_TRUE(vm->frameCellStack.Push(FrameCells{locals->data(), 2}));
       return [vm, locals] {
         PopTop(vm->frameCellStack);
         for (QMObject& local : *locals) ValueRelease(local);
       };
     }},
    {"ArgumentOfNativeCall",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       auto handles = std::make_shared<std::vector<QMObjectHandle*>>(1, HandleHolding(vm, victim));
       auto list = std::make_shared<QMObjectList>(handles->data(), 1, vm->handlePool);
       EXPECT_TRUE(vm->argumentStack.Push(list.get()));
       return [vm, handles, list]() mutable {
         PopTop(vm->argumentStack);
         list.reset();
       };
     }},
    {"ArgumentTakenBlackAndReleasedDuringTheCall",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       auto handles = std::make_shared<std::vector<QMObjectHandle*>>(1, HandleHolding(vm, victim));
       auto list = std::make_shared<QMObjectList>(handles->data(), 1, vm->handlePool);
       EXPECT_TRUE(vm->argumentStack.Push(list.get()));
       // Native code takes the argument and lets it go before the call ends.
       auto* black = static_cast<QMObjectHandle*>(list->GetBlackQMObject(0));
       FreeHandle(vm, black);
       return [vm, handles, list]() mutable {
         PopTop(vm->argumentStack);
         list.reset();
       };
     }},
    {"ReceiverOfActiveCall",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       EXPECT_TRUE(vm->thisStack.Push(victim));
       return [vm] { PopTop(vm->thisStack); };
     }},
    {"OperandStack",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       EXPECT_TRUE(vm->operandStack.Push(CollectorFixture::Cell(victim)));
       return [vm] {
         QMObject cell;
         EXPECT_TRUE(vm->operandStack.Pop(cell));
         ValueRelease(cell);
       };
     }},
    {"ResultStack",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       EXPECT_TRUE(vm->resultStack.Push(CollectorFixture::Cell(victim)));
       return [vm] {
         QMObject cell;
         EXPECT_TRUE(vm->resultStack.Pop(cell));
         ValueRelease(cell);
       };
     }},
    {"FunctionValueBoundToTheObject",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       auto* function = new FuncCallBack(victim, 0);
       function->AddRef();
       QMObject cell;
       cell.SetFunction(function);
       EXPECT_TRUE(vm->operandStack.Push(cell));
       return [vm] {
         QMObject popped;
         EXPECT_TRUE(vm->operandStack.Pop(popped));
         ValueRelease(popped);
       };
     }},
    {"OwnerOfHeldProperty",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       victim->AddRef();
       EXPECT_TRUE(vm->catchInfoStack.Push(CatchInfo{victim->GetProperty(1), victim}));
       return [vm, victim] {
         PopTop(vm->catchInfoStack);
         victim->Release();
       };
     }},
    {"ObjectOfPendingBracket",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       victim->AddRef();
       EXPECT_TRUE(vm->bracketStack.Push(BracketCatch{victim, {}, {}}));
       return [vm, victim] {
         PopTop(vm->bracketStack);
         victim->Release();
       };
     }},
    {"KeyOfPendingBracket",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       EXPECT_TRUE(vm->bracketStack.Push(BracketCatch{nullptr, CollectorFixture::Cell(victim), {}}));
       return [vm] {
         ValueRelease(vm->bracketStack.Top().key);
         PopTop(vm->bracketStack);
       };
     }},
    {"ValueOfPendingBracket",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       EXPECT_TRUE(vm->bracketStack.Push(BracketCatch{nullptr, {}, CollectorFixture::Cell(victim)}));
       return [vm] {
         ValueRelease(vm->bracketStack.Top().value);
         PopTop(vm->bracketStack);
       };
     }},
    {"IteratedObjectOfForEach",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       victim->AddRef();
       EXPECT_TRUE(vm->forEachStack.Push(ForEachCatch{nullptr, victim, 0}));
       return [vm, victim] {
         PopTop(vm->forEachStack);
         victim->Release();
       };
     }},
    {"ThreadLocalStore",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       vm->localStore = HandleHolding(vm, victim);  // state 0: no pin helps it
       return [vm] {
         FreeHandle(vm, vm->localStore);
         vm->localStore = nullptr;
       };
     }},
    {"MemberOfYoungObject",
     [](CollectorFixture& f, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       ClassObject* young = CollectorFixture::NewObject(vm, f.plain);
       CollectorFixture::Link(young, 0, victim);
       return [young] {
         CollectorFixture::Unlink(young, 0);
         young->Release();
       };
     }},
    {"MemberOfObjectAnEndedInterpreterLeft",
     [](CollectorFixture& f, QuillmarVM3*, ClassObject* victim) -> Cleanup {
       QuillmarVM3* ended = f.Attach(9, THREAD_MODE_OUTSIDE);
       ClassObject* young = CollectorFixture::NewObject(ended, f.plain);
       CollectorFixture::Link(young, 0, victim);
       f.End(ended);  // its young list joins the collector's
       return [young] {
         CollectorFixture::Unlink(young, 0);
         young->Release();
       };
     }},
    {"GlobalVariable",
     [](CollectorFixture& f, QuillmarVM3*, ClassObject* victim) -> Cleanup {
       QMObjectHandle* global = f.AddGlobal(CollectorFixture::Cell(victim));
       victim->Release();  // AddGlobal added one of its own
       return [global] { global->DropValue(); };
     }},
    {"RegisteredGCCallback",
     [](CollectorFixture& f, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       g_reportedByCallback = HandleHolding(vm, victim);
       g_reportedByCallback->state = HANDLE_BLACK;  // holds its reference, no root by itself
       static const std::vector<GCCallback> callbacks = {
           [](IQuillmar*, IGCList& out) { out.AddQMObject(nullptr); },  // null is skipped
           [](IQuillmar*, IGCList& out) { out.AddQMObject(g_reportedByCallback); },
       };
       f.manager->SetGCCallbacks(&callbacks);
       return [&f, vm] {
         f.manager->SetGCCallbacks(nullptr);
         FreeHandle(vm, g_reportedByCallback);
       };
     }},
    {"HandleHandedOutToHost",
     [](CollectorFixture&, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       QMObjectHandle* handle = HandleHolding(vm, victim);
       handle->HandOut();  // pins the object
       return [vm, handle] { FreeHandle(vm, handle); };
     }},
    {"BlackHandleReportedByNativeObject",
     [](CollectorFixture& f, QuillmarVM3* vm, ClassObject* victim) -> Cleanup {
       ClassObject* holder = CollectorFixture::NewOld(vm, f.keeper);
       f.AddGlobal(CollectorFixture::Cell(holder));
       holder->Release();  // the global holds it
       QMObjectHandle* black = HandleHolding(vm, victim);
       black->state = HANDLE_BLACK;  // as native code keeps a value
       Kept()[holder] = {black};
       return [vm, holder, black] {
         Kept().erase(holder);
         FreeHandle(vm, black);
       };
     }},
    {"StackOfBlockingInterpreter",
     [](CollectorFixture& f, QuillmarVM3*, ClassObject* victim) -> Cleanup {
       QuillmarVM3* blocking = f.Attach(7, THREAD_MODE_BLOCKING);  // not at its safe point
       EXPECT_TRUE(blocking->operandStack.Push(CollectorFixture::Cell(victim)));
       return [blocking] {
         QMObject cell;
         EXPECT_TRUE(blocking->operandStack.Pop(cell));
         ValueRelease(cell);
       };
     }},
};

class CollectorRootTest : public CollectorFixture, public ::testing::WithParamInterface<RootCase> {};

TEST_P(CollectorRootTest, RootKeepsOldObjectAndWhatItLeadsTo) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
  vm->safePoint.store(1);
  ClassObject* victim = NewOld(vm, node);
  ClassObject* child = NewOld(vm, node);
  Link(victim, 0, child);
  child->Release();
  const int32_t deletedBefore = Deleted();

  Cleanup cleanup = GetParam().keep(*this, vm, victim);
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), deletedBefore) << "the root did not keep the object";
  EXPECT_TRUE(Releases().empty());
  cleanup();

  // Without the root the same pass frees both.
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), deletedBefore + 2);
}

INSTANTIATE_TEST_SUITE_P(Roots, CollectorRootTest, ::testing::ValuesIn(kRootCases),
                         [](const ::testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

TEST_F(CollectorTest, BlackHandleWithoutReportIsNoRoot) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
  vm->safePoint.store(1);
  ClassObject* victim = NewOld(vm, node);
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  handle->value = Cell(victim);
  handle->HandOut();
  victim->Release();
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), 0);  // pinned while handed out
  handle->PaintBlack();
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), 1);  // black and not reported: freed although referenced
  handle->value.SetNull();  // its object is gone; the reference went with it
  vm->handlePool.FreeObjectHandle(handle);
}

// A container whose GC hook reports many objects is marked without a list of
// its elements: neither its report nor the work list grows with its size,
// and every object it leads to, through members and through further hooks,
// is still marked. Once it is unreachable (it sits in a cycle, so counting
// cannot free it) one pass frees all of it. Young and old objects alike:
// young ones are traced when the pass finds which of them are roots.
class CollectorWideTest : public CollectorFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(CollectorWideTest, WideContainerIsMarkedWithoutListingItsElements) {
  constexpr int32_t kElements = 20000;
  const bool old = GetParam();
  QuillmarVM3* vm = Attach(1, THREAD_MODE_OUTSIDE);
  int32_t objects = 0;
  auto make = [&](ClassCode* cls) {
    ++objects;
    return old ? NewOld(vm, cls) : NewObject(vm, cls);
  };
  auto blackHandle = [&](ClassObject* object) {
    QMObjectHandle* handle = HandleHolding(vm, object);
    handle->state = HANDLE_BLACK;  // as native code keeps a value
    object->Release();             // the handle holds it
    return handle;
  };
  ClassObject* container = make(keeper);
  QMObject cell;
  cell.SetClassObject(container);  // holds no reference: only the global's copy counts
  QMObjectHandle* global = AddGlobal(cell);
  container->Release();
  // An object with a hook of its own, which reports one more object.
  ClassObject* hooked = make(node);
  Kept()[hooked] = {blackHandle(make(plain))};
  std::vector<IQMObject*>& elements = Kept()[container];
  for (int32_t i = 0; i < kElements; ++i) {
    ClassObject* element = make(plain);
    // Every other element leads to a child of its own, the second one to the
    // hooked object, the last one back to the container.
    ClassObject* child = i == 1 ? hooked : i == kElements - 1 ? container : i % 2 == 0 ? make(plain) : nullptr;
    if (child != nullptr) Link(element, 0, child);
    if (child != nullptr && child != container) child->Release();
    elements.push_back(blackHandle(element));
  }

  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), 0);
  EXPECT_LT(manager->MarkWorkPeak(), 16u) << "the marker listed the container's elements";

  ValueRelease(global->value);
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), objects);
  // The reported handles held references of objects that are gone now.
  for (auto& [holder, handles] : Kept()) {
    for (IQMObject* handle : handles) {
      static_cast<QMObjectHandle*>(handle)->value.SetNull();
      vm->handlePool.FreeObjectHandle(static_cast<QMObjectHandle*>(handle));
    }
  }
  Kept().clear();
}

INSTANTIATE_TEST_SUITE_P(YoungAndOld, CollectorWideTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Old" : "Young"; });

// An ended thread's interpreter is unregistered before the collection thread
// takes its pools over; a pass in between must still see its young objects,
// or the old objects only they hold are freed under them.
TEST_F(CollectorTest, InterpreterBetweenUnregisterAndHandOverIsStillARoot) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_OUTSIDE);
  ClassObject* old = NewOld(vm, node);
  ClassObject* young = NewObject(vm, plain);
  Link(young, 0, old);
  old->Release();
  ASSERT_TRUE(RunFullPass());  // the old object moves to the collector's list
  ASSERT_EQ(gc().oldObjects.Head(), old);
  Detached(vm);
  vm->mode.store(THREAD_MODE_KERNEL);  // as ThreadEnd leaves it, not at its safe point
  manager->DelThreadVM(vm);
  EXPECT_EQ(manager->ThreadCount(), 0);
  ASSERT_TRUE(RunFullPass());  // not waited for, but marked
  EXPECT_EQ(Deleted(), 0);

  manager->Run(vm);  // the hand-over
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), 0);
  Unlink(young, 0);
  young->Release();
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), 1);
}

// ---- the handshake, retries and timers ---------------------------------------------

TEST_F(CollectorTest, RunningKernelInterpreterDelaysThePassWithRetries) {
  QuillmarVM3* vm = Attach(3, THREAD_MODE_KERNEL);  // not at its safe point
  manager->Run(nullptr);
  ASSERT_TRUE(manager->StopRaised());
  EXPECT_EQ(clock.OneShots(), std::vector<unsigned>({200}));

  for (int retry = 0; retry < 12; ++retry) EXPECT_FALSE(FireOneShot());
  EXPECT_TRUE(manager->StopRaised());  // the flag stays up meanwhile
  // 500 ms apart, 1000 ms once the same thread failed more than three
  // retries in a row.
  const std::vector<unsigned> want = {200, 500, 500, 500, 500, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
  EXPECT_EQ(clock.OneShots(), want);
  // Lines of a pass stop after the tenth consecutive retry.
  // The first failure and ten consecutive retries are logged; the eleventh
  // retry is not.
  EXPECT_EQ(log.Count("Thread 1003 Not in SafePoint"), 11);
  EXPECT_EQ(log.Count("FullGC Begin"), 11);
  EXPECT_EQ(log.Count("Thread Count:1"), 11);

  // Young and small ticks do nothing while the pass is pending.
  const int32_t young = gc().youngEpoch.load();
  const int32_t small = gc().smallEpoch.load();
  manager->OnTimer(manager->Timers().young, -1);
  manager->OnTimer(manager->Timers().small, -1);
  EXPECT_EQ(gc().youngEpoch.load(), young);
  EXPECT_EQ(gc().smallEpoch.load(), small);

  vm->safePoint.store(1);
  EXPECT_TRUE(FireOneShot());
  EXPECT_FALSE(manager->StopRaised());
  EXPECT_EQ(manager->RetryCount(), 0);
  EXPECT_EQ(log.Count("SafePoint Thread Count:1"), 1);
  EXPECT_EQ(log.Count("FullGC End StopWorldMs:"), 1);
  // Lines come back with the next pass.
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(log.Count("FullGC Begin"), 12);
}

TEST_F(CollectorTest, RetryCountStartsOverForAnotherThread) {
  QuillmarVM3* first = Attach(1, THREAD_MODE_KERNEL);
  QuillmarVM3* second = Attach(2, THREAD_MODE_KERNEL);
  manager->Run(nullptr);
  for (int retry = 0; retry < 5; ++retry) EXPECT_FALSE(FireOneShot());
  EXPECT_EQ(manager->RetryCount(), 4);
  first->safePoint.store(1);
  EXPECT_FALSE(FireOneShot());  // now the second thread fails
  EXPECT_EQ(manager->RetryCount(), 0);
  EXPECT_EQ(clock.OneShots().back(), 500u);
  second->safePoint.store(1);
  EXPECT_TRUE(FireOneShot());
}

TEST_F(CollectorTest, OutsideAndBlockingInterpretersAreNotWaitedFor) {
  Attach(1, THREAD_MODE_OUTSIDE);
  Attach(2, THREAD_MODE_BLOCKING);
  QuillmarVM3* standing = Attach(3, THREAD_MODE_KERNEL);
  standing->safePoint.store(1);
  EXPECT_TRUE(RunFullPass());
  EXPECT_EQ(log.Count("SafePoint Thread Count:1"), 1);
  EXPECT_EQ(log.Count("Thread Count:3"), 1);
}

TEST_F(CollectorTest, RequestWhilePendingDoesNothing) {
  Attach(1, THREAD_MODE_KERNEL);
  manager->Run(nullptr);
  manager->Run(nullptr);
  EXPECT_EQ(clock.OneShots().size(), 1u);
  EXPECT_EQ(log.Count("FullGC Request Ready"), 1);
}

// Under torture a request runs its pass as soon as the collection thread
// reads it, instead of arming the one-shot: otherwise every interpreter stays
// parked until the next timer check, and back-to-back passes leave script
// almost no time to run. The pass it completes asks for the next one.
TEST_F(CollectorTest, UnderTortureARequestRunsItsPassAtOnce) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
  vm->safePoint.store(1);
  manager->SetTorture(true);
  manager->Run(nullptr);
  manager->SetTorture(false);
  EXPECT_EQ(manager->CompletedPasses(), 1);
  EXPECT_FALSE(manager->StopRaised());
  EXPECT_TRUE(clock.OneShots().empty());
  EXPECT_EQ(log.Count("FullGC Request Ready"), 1);
}

TEST_F(CollectorTest, FullTickRaisesTheFlagAndOnlyTheLatestOneShotCounts) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
  vm->safePoint.store(1);
  manager->Run(nullptr);
  const int stale = manager->Timers().oneShot;
  manager->OnTimer(manager->Timers().full, -1);
  EXPECT_EQ(log.Count("FullGC Ready"), 1);
  EXPECT_NE(manager->Timers().oneShot, stale);
  manager->OnTimer(stale, 1);  // fires without effect
  EXPECT_TRUE(manager->StopRaised());
  EXPECT_EQ(manager->CompletedPasses(), 0);
  EXPECT_TRUE(FireOneShot());
}

TEST_F(CollectorTest, TimersAreArmedFromTheSettings) {
  // The fixture armed the timers with the defaults: full 45 s, small 10 s,
  // young 2 s, all repeating.
  ASSERT_EQ(clock.timers.size(), 3u);
  EXPECT_EQ(clock.timers[0].intervalMs, 45000u);
  EXPECT_EQ(clock.timers[1].intervalMs, 10000u);
  EXPECT_EQ(clock.timers[2].intervalMs, 2000u);
  for (const FakeClock::Timer& timer : clock.timers) EXPECT_EQ(timer.count, -1);

  // No full timer when FGT is 0 or less.
  QMParm noFull;
  noFull.FGT.store(0);
  FakeClock other;
  QMObjectManager collector(engine, noFull);
  collector.SetClock(&other);
  collector.ArmTimers();
  EXPECT_EQ(other.timers.size(), 2u);
  EXPECT_EQ(collector.Timers().full, -1);
}

TEST_F(CollectorTest, YoungAndSmallTicksAdvanceEpochsAndRunTheCollectorsPasses) {
  QuillmarVM3* ended = Attach(4, THREAD_MODE_OUTSIDE);
  ClassObject* dropped = NewObject(ended, node);
  ClassObject* kept = NewObject(ended, node);
  dropped->Release();
  End(ended);  // both join the collector's young list
  ASSERT_EQ(gc().youngObjects.Count(), 2);

  parm.YTO.store(1);
  const int32_t young = gc().youngEpoch.load();
  manager->OnTimer(manager->Timers().young, -1);
  manager->OnTimer(manager->Timers().young, -1);
  EXPECT_EQ(gc().youngEpoch.load(), young + 2);
  // Unreferenced on two passes: released (both phases) and deleted; the
  // referenced one was promoted on its second referenced pass.
  EXPECT_EQ(Releases(), (std::vector<ReleaseRecord>{{dropped, 0}, {dropped, 1}}));
  EXPECT_EQ(Deleted(), 1);
  EXPECT_EQ(gc().oldObjects.Count(), 1);

  kept->Release();
  const int32_t small = gc().smallEpoch.load();
  manager->OnTimer(manager->Timers().small, -1);
  manager->OnTimer(manager->Timers().small, -1);
  EXPECT_EQ(gc().smallEpoch.load(), small + 2);
  EXPECT_EQ(Deleted(), 2);
}

// ---- the debugger stop ---------------------------------------------------------------

TEST_F(CollectorTest, PendingPassSurvivesADebuggerStop) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
  vm->safePoint.store(1);
  PauseOnlyDebugger debugger;
  manager->SetDebug(&debugger);
  manager->Run(nullptr);
  debugger.pauseFlag.store(1);

  const int32_t young = gc().youngEpoch.load();
  for (int tick = 0; tick < 3; ++tick) {
    const int pending = manager->Timers().oneShot;
    manager->OnTimer(pending, 1);  // no pass starts while the engine is held
    EXPECT_NE(manager->Timers().oneShot, pending);
    EXPECT_EQ(clock.OneShots().back(), 500u);  // re-armed instead of dropped
    manager->OnTimer(manager->Timers().young, -1);
    manager->OnTimer(manager->Timers().full, -1);
  }
  EXPECT_EQ(gc().youngEpoch.load(), young);
  EXPECT_EQ(manager->CompletedPasses(), 0);
  EXPECT_EQ(log.Count("FullGC Begin"), 0);
  EXPECT_TRUE(manager->StopRaised());

  debugger.pauseFlag.store(0);
  EXPECT_TRUE(FireOneShot());  // the pending pass completes soon after
  EXPECT_FALSE(manager->StopRaised());
  manager->SetDebug(nullptr);
}

// ---- interpreters: registry, ending, hand-over --------------------------------------

TEST_F(CollectorTest, RegistryAndCheckStop) {
  CapturedLog kernel;
  EXPECT_TRUE(manager->CheckStop(&kernel));
  QuillmarVM3* one = Attach(1, THREAD_MODE_OUTSIDE);
  QuillmarVM3* two = Attach(2, THREAD_MODE_OUTSIDE);
  EXPECT_EQ(manager->ThreadCount(), 2);
  EXPECT_EQ(manager->GetThreadVM(2), two);
  EXPECT_EQ(manager->GetThreadVM(3), nullptr);
  EXPECT_FALSE(manager->CheckStop(&kernel));
  EXPECT_EQ(kernel.Lines(), std::vector<std::string>({"Quillmar thread is runing. 2"}));
  EXPECT_EQ(kernel.Levels(), std::vector<LOGGER_LEVEL>({LOGGER_ERROR}));
  End(one);
  End(two);
  EXPECT_TRUE(manager->CheckStop(&kernel));
  EXPECT_EQ(manager->GetThreadVM(2), nullptr);
}

TEST_F(CollectorTest, InitLogWritesTheSettingsOnce) {
  EXPECT_EQ(log.Lines(), std::vector<std::string>(
                             {"YGT:2 SGT:10 FGT:45 MOL:5 YTO:15 OTF:360 TS:4096 TO:32768 TH:8192 GH:4096 CCP:64 "}));
  CapturedLog second;
  manager->InitLog(&second);
  EXPECT_TRUE(second.Lines().empty());
}

TEST_F(CollectorTest, EndingByIndexOnlyInOutsideMode) {
  QuillmarVM3* kernel = Attach(1, THREAD_MODE_KERNEL);
  QuillmarVM3* blocking = Attach(2, THREAD_MODE_BLOCKING);
  QuillmarVM3* outside = Attach(3, THREAD_MODE_OUTSIDE);
  ClassObject* left = NewObject(outside, node);

  EXPECT_FALSE(manager->EndOutsideVM(1));
  EXPECT_FALSE(manager->EndOutsideVM(2));
  EXPECT_FALSE(manager->EndOutsideVM(42));
  EXPECT_EQ(kernel->Mode(), THREAD_MODE_KERNEL);
  EXPECT_EQ(blocking->Mode(), THREAD_MODE_BLOCKING);

  ASSERT_TRUE(manager->EndOutsideVM(3));
  Detached(outside);
  EXPECT_TRUE(outside->Ended());
  EXPECT_EQ(manager->GetThreadVM(3), nullptr);
  EXPECT_EQ(manager->ThreadCount(), 2);
  EXPECT_FALSE(manager->EndOutsideVM(3));
  // Its thread's next mode change fails and leaves it ended.
  EXPECT_EQ(outside->ChangeMode(THREAD_MODE_KERNEL), THREAD_MODE_ENDED);
  EXPECT_TRUE(outside->Ended());

  // The collection thread takes its pools; the shell stays readable.
  manager->Run(outside);
  EXPECT_EQ(gc().youngObjects.Count(), 1);
  EXPECT_EQ(gc().youngObjects.Head(), left);
  EXPECT_EQ(outside->ChangeMode(THREAD_MODE_OUTSIDE), THREAD_MODE_ENDED);
  left->Release();
  kernel->mode.store(THREAD_MODE_OUTSIDE);
}

TEST_F(CollectorTest, ModeChangeAndEndingByIndexNeverBothSucceed) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 20;
#else
  constexpr int kRounds = 200;
#endif
  for (int round = 0; round < kRounds; ++round) {
    QuillmarVM3* vm = Attach(5, THREAD_MODE_OUTSIDE);
    std::atomic<int32_t> changed{-1};
    std::thread owner([&] { changed.store(vm->ChangeMode(THREAD_MODE_KERNEL)); });
    const bool ended = manager->EndOutsideVM(5);
    owner.join();
    EXPECT_NE(ended, changed.load() == THREAD_MODE_OUTSIDE) << "round " << round;
    if (ended) {
      Detached(vm);
      manager->Run(vm);
    } else {
      vm->mode.store(THREAD_MODE_OUTSIDE);
      End(vm);
    }
  }
}

// ---- statistics and the end ------------------------------------------------------------

TEST_F(CollectorTest, PassLogsCountersOfEveryInterpreter) {
  QuillmarVM3* vm = Attach(6, THREAD_MODE_OUTSIDE);
  NewObject(vm, node)->Release();
  NewOld(vm, node)->Release();
  // Member handles belong to their objects; four handles taken from the
  // pool show in the handle counters.
  std::vector<QMObjectHandle*> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(vm->handlePool.GetFreeHandle());
  ASSERT_TRUE(RunFullPass());
  for (QMObjectHandle* handle : taken) vm->handlePool.FreeObjectHandle(handle);
  const std::vector<std::string> lines = log.Lines();
  auto has = [&](const std::string& prefix) {
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::string();
  };
  EXPECT_EQ(has("VM6 -> "),
            "VM6 -> tid:1006 (Handle new:4 del:0 free:0) (String:0) (Object young:1 old:0 new:2 del:0 free:0)");
  EXPECT_EQ(has("GCThread "), "GCThread (Handle new:0 del:0 free:0) (String:0) (Object young:0 old:0 new:0 del:0 free:0)");
  EXPECT_EQ(has("GC Info ==> "),
            "GC Info ==> (Handle new:4 del:0 free:0) (String:0) (Object young:1 old:1 new:2 del:0 free:0)");
}

TEST_F(CollectorTest, EndOfCollectorFreesEverythingAndTotalsBalance) {
  QuillmarVM3* vm = Attach(1, THREAD_MODE_OUTSIDE);
  ClassObject* referenced = NewObject(vm, node);
  ClassObject* cycleA = NewOld(vm, node);
  ClassObject* cycleB = NewOld(vm, node);
  Link(cycleA, 0, cycleB);
  Link(cycleB, 0, cycleA);
  cycleA->Release();
  cycleB->Release();
  NewObject(vm, node)->Release();
  (void)referenced;
  End(vm);
  manager->ThreadEnd();
  const GCStatistics totals = manager->Totals();
  EXPECT_EQ(totals.objectsMade, 4u);
  EXPECT_EQ(totals.objectsDeleted, 4u);
  EXPECT_EQ(totals.handlesMade, totals.handlesDeleted);
  EXPECT_EQ(totals.young + totals.old, 0u);
  // Every object got both phases; the unreferenced one before the rest.
  EXPECT_EQ(Releases().size(), 8u);
}

}  // namespace QM_FILE_ID
}  // namespace
