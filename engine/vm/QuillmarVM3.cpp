#include "QuillmarVM3.h"

#include <cassert>
#include <thread>

#include "ClassCode.h"
#include "InterpreterPools.h"
#include "Platform.h"
#include "QMException.h"
#include "QMObjectHandle.h"

namespace {

// The operators' view of FunctionOfValue.
const FunctionCode* FunctionOfValueForOperators(const FuncCallBack* function, void* program) {
  return FunctionOfValue(function, *static_cast<const ProgramTables*>(program));
}

}  // namespace

QuillmarVM3::QuillmarVM3(GCShared& shared)
    : gc(shared), handlePool(shared, &pacer), stringPool(&pacer), objectPool(*this, pacer), stopFlag(&shared.stopFlag) {
  pacer.Restart(gc.parm.MOL.load(std::memory_order_relaxed), 0);
  operators.strings = &stringPool;
  operators.findFunction = &FunctionOfValueForOperators;
  operators.user = &gc.program;
  gc.attention.Join(attention);
}

QuillmarVM3::~QuillmarVM3() {
  gc.attention.Leave(attention);
  HandOver();
}

void QuillmarVM3::HandOver() {
  delete exception;
  exception = nullptr;
  ReleaseLocalStore();
  objectPool.Clear();
  // Its objects are the collector's now, which publishes its own count.
  gc.listedInPools.fetch_sub(toldListed, std::memory_order_relaxed);
  toldListed = 0;
  handlePool.Clear();
  stringPool.Clear(gc.strings);
}

QMObjectHandle* QuillmarVM3::GetReturn() {
  QMObject top;
  if (!operandStack.Pop(top)) return nullptr;
  QMObjectHandle* handle = handlePool.GetFreeHandle();
  handle->value = top;  // the stack's reference moves into the handle
  handle->HandOut();
  return handle;
}

bool QuillmarVM3::RaiseStackFull() {
  if (exception == nullptr) exception = new QMStackFullException();
  return false;
}

int32_t QuillmarVM3::ChangeMode(int32_t newMode) {
  // Lone mode ends before the mode does: an interpreter outside kernel mode
  // is never waited for.
  if (lone && newMode != THREAD_MODE_KERNEL) LeaveLone();
  // A swap that never overwrites the ended mark: once another thread ended
  // this interpreter its pools belong to the collection thread.
  int32_t previous = mode.load(std::memory_order_seq_cst);
  do {
    if (previous == THREAD_MODE_ENDED) return THREAD_MODE_ENDED;
  } while (!mode.compare_exchange_weak(previous, newMode, std::memory_order_seq_cst));
  if (newMode == THREAD_MODE_KERNEL) {
    if (previous != THREAD_MODE_KERNEL) {
      SettleLone();
      // Back from blocking work nothing of a program stopped at a break is
      // touched until the break ends. A host's entry waits only for the
      // debugger's reads: it goes on to its first node, where a break point
      // may stop it too.
      const DebugHold hold = previous == THREAD_MODE_BLOCKING ? DebugHold::kBreak : DebugHold::kReads;
      if (HeldByDebugger(hold)) [[unlikely]] {
        Stand(hold);
        return previous;
      }
    } else if (lone) {
      ReviewLone();  // a native's nested entry: a newcomer need not wait for its end
    }
  }
  SafePoint();
  return previous;
}

// ---- lone mode ----------------------------------------------------------------------

void QuillmarVM3::JoinEngine() {
  gc.interpreters.fetch_add(1, std::memory_order_seq_cst);
  registered.store(true, std::memory_order_release);  // after the count: a lone check sees it
}

void QuillmarVM3::LeaveEngine() {
  if (lone) LeaveLone();
  registered.store(false, std::memory_order_relaxed);
  gc.interpreters.fetch_add(-1, std::memory_order_seq_cst);
}

bool QuillmarVM3::TryEnterLone() {
  assert(!lone && "entering lone mode twice");
  if (mode.load(std::memory_order_relaxed) != THREAD_MODE_KERNEL || !registered.load(std::memory_order_acquire) ||
      gc.interpreters.load(std::memory_order_seq_cst) != 1) {
    return false;
  }
  // Counted first, checked after: a newcomer counted meanwhile either shows
  // in this load or finds this hold and waits for it.
  gc.loneHolders.fetch_add(1, std::memory_order_seq_cst);
  if (gc.interpreters.load(std::memory_order_seq_cst) == 1) {
    lone = true;
    return true;
  }
  gc.loneHolders.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void QuillmarVM3::SettleLone() {
  if (callDepth > 0 && TryEnterLone()) return;  // back from blocking work under a call
  if (gc.loneHolders.load(std::memory_order_seq_cst) != 0) [[unlikely]] AwaitNoLoneHolder();
}

void QuillmarVM3::ReviewLone() {
  if (lone) {
    if (gc.interpreters.load(std::memory_order_seq_cst) != 1) LeaveLone();
  } else if (callDepth > 0) {
    (void)TryEnterLone();  // the others may have gone
  }
}

void QuillmarVM3::EnterLoneAtTop() {
  if (!lone) (void)TryEnterLone();
}

void QuillmarVM3::LeaveLone() {
  lone = false;
  gc.loneHolders.fetch_sub(1, std::memory_order_release);  // publishes what was done alone
}

void QuillmarVM3::AwaitNoLoneHolder() {
  // Touches nothing meanwhile, so it stands at its safe point: the lone
  // interpreter may be parked for a full pass, which must not wait for this
  // one. The caller's SafePoint follows (mark down, then the flag).
  safePoint.store(1, std::memory_order_seq_cst);
  for (int32_t round = 0; gc.loneHolders.load(std::memory_order_seq_cst) != 0; ++round) {
    if (round < kLoneYields) {
      std::this_thread::yield();
    } else {
      Platform::m_pThis->Sleep(1);
    }
  }
  safePoint.store(0, std::memory_order_seq_cst);
}

void QuillmarVM3::Stand(DebugHold hold) {
  // After the mark goes down the flag and the pause are read once more: a
  // pass or a break raised between the last look and that store finds the
  // mark down (and waits), and this thread stands again. A running thread
  // never shows a stale mark. A pass's wait ends when the flag drops, not at
  // a polling step: passes that come back to back leave a parked thread only
  // the gap between them. The debugger's pause is polled.
  do {
    safePoint.store(1, std::memory_order_seq_cst);
    for (;;) {
      if (HeldByDebugger(hold)) {
        if (lone) ReviewLone();  // an interpreter attaching meanwhile need not wait for the end of the pause
        Platform::m_pThis->Sleep(DebugHooks::kPauseSleepMs);
        continue;
      }
      const uint8_t raised = stopFlag->load(std::memory_order_seq_cst);
      if (raised == 0) break;
      stopFlag->wait(raised);
    }
    safePoint.store(0, std::memory_order_seq_cst);
  } while (stopFlag->load(std::memory_order_seq_cst) != 0 || HeldByDebugger(hold));
}

void QuillmarVM3::RunSmallPasses() {
  stringPool.RunStringGC();
  handlePool.RunHandleGC();
  objectPool.RunClassObjectGC();
  objectPool.SmailGC();
}

void QuillmarVM3::RunYoungPass() {
  objectPool.YoungGC();
  TellListed();
}

void QuillmarVM3::TellListed() {
  gc.TellListed(toldListed, objectPool.YoungList().Count() + objectPool.OldList().Count());
}

void QuillmarVM3::RunPacedPasses() {
  objectPool.YoungGC(false);
  RunSmallPasses();
  const int64_t listed = static_cast<int64_t>(objectPool.YoungList().Count()) + objectPool.OldList().Count() +
                         stringPool.Count();
  pacer.Restart(gc.parm.MOL.load(std::memory_order_relaxed), listed);
  TellListed();
}

void QuillmarVM3::ReleaseLocalStore() {
  if (localStore == nullptr) return;
  ReleaseHandle(localStore);
  localStore = nullptr;
}

// ---- what the built-ins that fill the pools reach (InterpreterPools.h) ----

InterpreterPools PoolsOf(QuillmarVM3& vm) { return {vm.handlePool, vm.stringPool, vm.objectPool}; }

bool InKernelMode(const QuillmarVM3& vm) { return vm.Mode() == THREAD_MODE_KERNEL; }

void StandAtSafePoint(QuillmarVM3& vm) { vm.SafePoint(); }

int32_t LockOwnerOf(const QuillmarVM3& vm) { return vm.index; }

QMObjectHandle*& LocalStoreOf(QuillmarVM3& vm) { return vm.localStore; }

// ---- what the debugger reads of an interpreter (DebugHooks.h) ----

int32_t ThreadIdOf(const QuillmarVM3& vm) { return vm.threadId; }
