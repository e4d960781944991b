#include "QuillmarVM3.h"

#include "ClassCode.h"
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
  // A swap that never overwrites the ended mark: once another thread ended
  // this interpreter its pools belong to the collection thread.
  int32_t previous = mode.load(std::memory_order_seq_cst);
  do {
    if (previous == THREAD_MODE_ENDED) return THREAD_MODE_ENDED;
  } while (!mode.compare_exchange_weak(previous, newMode, std::memory_order_seq_cst));
  SafePoint();
  return previous;
}

void QuillmarVM3::Park() {
  // After the mark goes down the flag is read once more: a pass raised
  // between the last load and that store finds the mark down (and waits),
  // and this thread parks again. A running thread never shows a stale mark.
  do {
    safePoint.store(1, std::memory_order_seq_cst);
    while (stopFlag->load(std::memory_order_seq_cst) != 0) Platform::m_pThis->Sleep(kSafePointSleepMs);
    safePoint.store(0, std::memory_order_seq_cst);
  } while (stopFlag->load(std::memory_order_seq_cst) != 0);
}

void QuillmarVM3::RunSmallPasses() {
  stringPool.RunStringGC();
  handlePool.RunHandleGC();
  objectPool.RunClassObjectGC();
  objectPool.SmailGC();
}

void QuillmarVM3::RunPacedPasses() {
  objectPool.YoungGC(false);
  RunSmallPasses();
  const int64_t listed = static_cast<int64_t>(objectPool.YoungList().Count()) + objectPool.OldList().Count() +
                         stringPool.Count();
  pacer.Restart(gc.parm.MOL.load(std::memory_order_relaxed), listed);
}

void QuillmarVM3::ReleaseLocalStore() {
  if (localStore == nullptr) return;
  ReleaseHandle(localStore);
  localStore = nullptr;
}
