// The collector against interpreters running on threads of their own: the
// stop-the-world handshake under torture, and churn of threads that make
// cyclic garbage, share objects through a global and end. Run under the
// thread sanitizer in CI (label "concurrency") and under the address
// sanitizer with pool poisoning, where a premature free stops the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "CollectorFixture.h"
#include "Eventually.h"
#include "QMObjectList.h"

namespace {
namespace QM_FILE_ID {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int32_t kRounds = 12;
#else
constexpr int32_t kRounds = 60;
#endif
constexpr int32_t kThreads = 8;
constexpr int32_t kPairsPerCall = 16;

// What the script's native functions reach: the calling thread's node
// counter and the shared global.
thread_local std::atomic<int64_t>* t_ticks = nullptr;
std::mutex g_shareLock;
QMObjectHandle* g_shared = nullptr;
std::atomic<bool> g_slowTicks{false};

ClassObject* ObjectArgument(IQMObjectList& args, uint32_t index) {
  auto* handle = static_cast<QMObjectHandle*>(args.GetQMObject(index));
  return handle != nullptr && handle->value.type == QM_TYPE_CLASS_OBJECT ? handle->value.value.objectVal : nullptr;
}

// tick(): counts steps of the calling thread (only ever in kernel mode),
// staying a while in native code, where the thread runs without looking at
// the stop flag: a pass that does not wait for it would see the count move.
IQMObject* Tick(IQuillmar*, IQMObjectList&, IQMException*&) {
  t_ticks->fetch_add(1, std::memory_order_relaxed);
  if (g_slowTicks.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    t_ticks->fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}
// link(a, b): a.next = b.
IQMObject* LinkNext(IQuillmar*, IQMObjectList& args, IQMException*&) {
  ClassObject* from = ObjectArgument(args, 0);
  auto* to = static_cast<QMObjectHandle*>(args.GetQMObject(1));
  if (from != nullptr && to != nullptr) ValueAssign(from->GetProperty(0)->value, to->value);
  return nullptr;
}
// share(a): the global holds a (another thread's object may be dropped).
IQMObject* Share(IQuillmar*, IQMObjectList& args, IQMException*&) {
  auto* value = static_cast<QMObjectHandle*>(args.GetQMObject(0));
  std::lock_guard<std::mutex> hold(g_shareLock);
  if (value != nullptr) ValueAssign(g_shared->value, value->value);
  return nullptr;
}

class CollectorThreadFixture : public CollectorFixture {
 public:
  CollectorThreadFixture() {
    AddNativeFunction("tick", &Tick);
    AddNativeFunction("link", &LinkNext);
    AddNativeFunction("share", &Share);
    // for (i = 0; i < kPairsPerCall; ++i) { a = new Plain; b = new Plain;
    //   link(a, b); link(b, a); share(a); tick(); }
    qmtest::FunctionBuilder f("work");
    f.Locals(3).StoreLocalConst(0, qmtest::IntValue(0));
    const int32_t head = f.Next();
    f.PushLocal(0).MathConst(CODE_LT, qmtest::IntValue(kPairsPerCall));
    const int32_t exit = f.Next();
    f.JumpIfFalse(exit);
    f.New("Plain", 0).StoreLocal(1).New("Plain", 0).StoreLocal(2);
    f.PushLocal(1).PushLocal(2).Call("link", 2, true);
    f.PushLocal(2).PushLocal(1).Call("link", 2, true);
    f.PushLocal(1).Call("share", 1, true);
    f.Call("tick", 0, true);
    f.StepLocal(0, 1).Goto(head);
    f.Patch(exit, f.Next());
    f.Return();
    work = AddFunction(f.Build());
    g_shared = AddGlobal(QMObject{});
    parm.YTO.store(1);  // objects turn old quickly: full passes have work
  }
  ~CollectorThreadFixture() override { g_shared = nullptr; }

  // An interpreter for the calling thread, registered.
  QuillmarVM3* AttachHere(int32_t index) {
    auto* vm = new QuillmarVM3(gc());
    vm->index = index;
    vm->threadId = index;
    manager->AddThreadVM(vm);
    return vm;
  }
  // One round of script in kernel mode.
  void RunWork(QuillmarVM3* vm) {
    EXPECT_EQ(vm->ChangeMode(THREAD_MODE_KERNEL), THREAD_MODE_OUTSIDE);
    EXPECT_TRUE(vm->CallFunc(work, 0, nullptr));
    EXPECT_EQ(vm->exception, nullptr);
    QMObject result;  // the function's (null) result
    EXPECT_TRUE(vm->operandStack.Pop(result));
    ValueRelease(result);
    EXPECT_EQ(vm->operandStack.Depth(), 0);
    vm->ChangeMode(THREAD_MODE_OUTSIDE);
  }
  // What ThreadEnd does for the calling thread, up to the hand-over.
  void Detach(QuillmarVM3* vm) {
    vm->ChangeMode(THREAD_MODE_KERNEL);  // waits while a pass is pending
    manager->DelThreadVM(vm);
  }

  FunctionCode* work = nullptr;
};

// Snapshots every thread's node counter when marking begins and compares
// when it ends: an interpreter that ran a node meanwhile was marked while
// running.
class StandStillWatch final : public GCPassObserver {
 public:
  explicit StandStillWatch(std::vector<std::atomic<int64_t>>& counters) : m_counters(counters), m_seen(counters.size()) {}
  void MarkBegin() override {
    for (size_t i = 0; i < m_counters.size(); ++i) m_seen[i] = m_counters[i].load(std::memory_order_relaxed);
    // A marking that takes a while: a running interpreter would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void MarkEnd() override {
    for (size_t i = 0; i < m_counters.size(); ++i) {
      if (m_counters[i].load(std::memory_order_relaxed) != m_seen[i]) ++moved;
    }
  }
  int32_t moved = 0;

 private:
  std::vector<std::atomic<int64_t>>& m_counters;
  std::vector<int64_t> m_seen;
};

// Threads switch modes and run script while the test thread, standing in for
// the collection thread, runs full passes every 1-5 ms (and young and small
// ticks): no interpreter may run a node while it is being marked.
TEST_F(CollectorThreadFixture, HandshakeTorture) {
  std::vector<std::atomic<int64_t>> counters(kThreads);
  StandStillWatch watch(counters);
  manager->SetPassObserver(&watch);
  g_slowTicks.store(true);

  std::mutex endedLock;
  std::vector<QuillmarVM3*> ended;
  std::atomic<int32_t> running{kThreads};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      t_ticks = &counters[static_cast<size_t>(t)];
      QuillmarVM3* vm = AttachHere(t + 1);
      for (int32_t round = 0; round < kRounds; ++round) {
        RunWork(vm);
        if (round % 3 == 1) {
          vm->ChangeMode(THREAD_MODE_BLOCKING);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          vm->ChangeMode(THREAD_MODE_OUTSIDE);
        }
      }
      Detach(vm);
      {
        std::lock_guard<std::mutex> hold(endedLock);
        ended.push_back(vm);
      }
      running.fetch_sub(1);
    });
  }

  int32_t passes = 0;
  int32_t turn = 0;
  while (running.load() > 0) {
    manager->Run(nullptr);
    while (manager->StopRaised()) {
      manager->OnTimer(manager->Timers().oneShot, 1);
      if (manager->StopRaised()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++passes;
    manager->OnTimer(manager->Timers().young, -1);
    if (++turn % 4 == 0) manager->OnTimer(manager->Timers().small, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + turn % 5));
  }
  for (std::thread& thread : threads) thread.join();
  for (QuillmarVM3* vm : ended) manager->Run(vm);
  EXPECT_EQ(watch.moved, 0);
  EXPECT_GT(passes, 0);
  EXPECT_EQ(manager->CompletedPasses(), passes);
  manager->SetPassObserver(nullptr);
  g_slowTicks.store(false);
}

// Threads attach, make cyclic garbage, share objects through a global and end,
// again and again, while the collection thread itself runs back-to-back full
// passes (GC torture). At the end the collector made and freed as many
// objects and handles as it counted.
TEST_F(CollectorThreadFixture, ChurnBalancesTheCollectorsStatistics) {
  std::vector<std::atomic<int64_t>> counters(kThreads);
  manager->SetClock(nullptr);
  parm.YGT.store(1);
  manager->SetTorture(true);
  ASSERT_TRUE(manager->StartCollecting());
  manager->RequestGC();

  std::atomic<int32_t> nextIndex{1};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      t_ticks = &counters[static_cast<size_t>(t)];
      for (int32_t life = 0; life < 3; ++life) {
        QuillmarVM3* vm = AttachHere(nextIndex.fetch_add(1));
        for (int32_t round = 0; round < kRounds / 3 + 1; ++round) RunWork(vm);
        Detach(vm);
        manager->AddMsg(vm);  // the collection thread hands it over and deletes it
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const int32_t passesBefore = manager->CompletedPasses();
  EXPECT_TRUE(Eventually([&] { return manager->CompletedPasses() >= passesBefore + 2; }));
  {
    // Script values change only in kernel mode of an attached thread.
    QuillmarVM3* vm = AttachHere(nextIndex.fetch_add(1));
    vm->ChangeMode(THREAD_MODE_KERNEL);
    {
      std::lock_guard<std::mutex> hold(g_shareLock);
      g_shared->DropValue();
    }
    Detach(vm);
    manager->AddMsg(vm);
  }
  manager->Stop();  // the end routine frees everything left

  // The global's handle goes back and the collector's end runs once more for it.
  gc().program.globals.clear();
  manager->FreeObjectHandle(g_shared);
  manager->ThreadEnd();
  const GCStatistics totals = manager->Totals();
  EXPECT_GT(totals.objectsMade, 0u);
  EXPECT_EQ(totals.objectsMade, totals.objectsDeleted);
  EXPECT_EQ(totals.handlesMade, totals.handlesDeleted);
  EXPECT_EQ(totals.young + totals.old + totals.strings + totals.handlesFree, 0u);
  EXPECT_GT(manager->CompletedPasses(), 2);
}

// Stopping the collection thread right after starting it ends it, also when
// the thread has not yet raised its running flag.
TEST(CollectorStartStopTest, StopRightAfterStartEnds) {
  PlatformLiunx::GetPlatform();
  QMParm parm;
  for (int round = 0; round < 20; ++round) {
    auto collector = std::make_unique<QMObjectManager>(nullptr, parm);
    ASSERT_TRUE(collector->Start());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] { stopped.store(collector->Stop()); });
    EXPECT_TRUE(Eventually([&] { return stopped.load(); })) << "round " << round;
    stopper.join();
  }
}

}  // namespace QM_FILE_ID
}  // namespace
