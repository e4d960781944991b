// The interpreter's state: a fresh interpreter, stack capacities and checked
// overflow, GetReturn, the pending exception's lifetime, thread modes and the
// safe point, the epoch-driven pool passes and the local store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMObjectList.h"
#include "RefLedger.h"
#include "TestClassObject.h"
#include "VMFixture.h"

namespace {
namespace QM_FILE_ID {

class InterpreterTest : public VMFixture {
 protected:
  TestClassObject m_object{"Point"};
};

TEST_F(InterpreterTest, AFreshInterpreterIsEmptyAndOutside) {
  EXPECT_EQ(vm->callDepth, 0);
  EXPECT_EQ(vm->index, 0);
  EXPECT_EQ(vm->threadId, 0);
  EXPECT_EQ(vm->Mode(), THREAD_MODE_OUTSIDE);
  EXPECT_FALSE(vm->AtSafePoint());
  EXPECT_EQ(vm->exception, nullptr);
  EXPECT_EQ(vm->debugger, nullptr);
  EXPECT_EQ(vm->localStore, nullptr);
  EXPECT_EQ(vm->heldLocks.Count(), 0);
  EXPECT_EQ(vm->stopFlag, &gc.stopFlag);
  EXPECT_TRUE(vm->operandStack.Empty());
  EXPECT_TRUE(vm->tryCatchStack.Empty());
  EXPECT_EQ(vm->youngEpochCopy, 0);
  EXPECT_EQ(vm->smallEpochCopy, 0);
}

// Fills one stack to its capacity through CheckedPush, then pushes once
// more: refused, nothing written, QMStackFullException pending.
template <typename T>
void ExpectCapacity(QuillmarVM3& vm, VMStack<T>& stack, int32_t capacity, const T& entry) {
  ASSERT_EQ(stack.Capacity(), capacity);
  ASSERT_TRUE(stack.Empty());
  for (int32_t i = 0; i < capacity; ++i) ASSERT_TRUE(vm.CheckedPush(stack, entry)) << i;
  EXPECT_EQ(vm.exception, nullptr);
  EXPECT_FALSE(vm.CheckedPush(stack, entry));
  EXPECT_EQ(stack.Depth(), capacity);
  ASSERT_NE(vm.exception, nullptr);
  EXPECT_STREQ(vm.exception->GetException(), "StackFullException: Stack is full!");
  delete vm.exception;
  vm.exception = nullptr;
  stack.CutTo(0, [](T&) {});
  EXPECT_TRUE(stack.Empty());
}

TEST_F(InterpreterTest, EveryStackHasItsCapacityAndRefusesOneMore) {
  ExpectCapacity(*vm, vm->operandStack, 2048, qmtest::IntValue(1));
  ExpectCapacity(*vm, vm->resultStack, 1024, qmtest::IntValue(1));
  ExpectCapacity(*vm, vm->catchInfoStack, 1024, CatchInfo{});
  ExpectCapacity(*vm, vm->bracketStack, 1024, BracketCatch{});
  ExpectCapacity(*vm, vm->forEachStack, 1024, ForEachCatch{});
  ExpectCapacity(*vm, vm->tryCatchStack, 2048, TryCatchCatch{});
  ExpectCapacity(*vm, vm->argumentStack, 1024, static_cast<QMObjectList*>(nullptr));
  ExpectCapacity(*vm, vm->thisStack, 1024, static_cast<ClassObject*>(nullptr));
  ExpectCapacity(*vm, vm->frameCellStack, 1024, FrameCells{});
}

// Deep recursion of an expression such as `a + b + c + f(n - 1)` keeps four
// cells per frame: within the call depth limit the operand stack fills, and
// the push that finds it full fails the step instead of writing past it. The
// value that could not be pushed stays with the caller, who releases it.
TEST_F(InterpreterTest, AFullOperandStackFailsTheStepAndKeepsTheValue) {
  ASSERT_GT(QuillmarVM3::kMaxCallDepth * 4, QuillmarVM3::kOperandStackSize);
  for (int32_t i = 0; i < QuillmarVM3::kOperandStackSize; ++i) {
    ASSERT_TRUE(vm->CheckedPush(vm->operandStack, qmtest::IntValue(i)));
  }
  QMObject value = ObjectCell(&m_object);
  RefLedger ledger;
  ledger.Track(&m_object, "object");
  ASSERT_FALSE(vm->CheckedPush(vm->operandStack, value));
  EXPECT_EQ(vm->operandStack.Top().value.intVal, QuillmarVM3::kOperandStackSize - 1);
  ValueRelease(value);
  ledger.Expect({{&m_object, -1}});
  ASSERT_NE(vm->exception, nullptr);

  // A second failure while one exception is pending keeps the first.
  IQMException* first = vm->exception;
  EXPECT_FALSE(vm->RaiseStackFull());
  EXPECT_EQ(vm->exception, first);
  vm->operandStack.CutTo(0, [](QMObject& cell) { ValueRelease(cell); });
}

TEST_F(InterpreterTest, APathNeedingMoreThan128HoldsKeepsThemAll) {
  std::vector<QMObjectHandle> members(HeldLockList::kReserved + 2);
  {
    HeldLockGuard guard(vm->heldLocks);
    for (QMObjectHandle& member : members) ASSERT_EQ(vm->heldLocks.HoldShared(member.lockWord, 1), HeldLock::kHeld);
    for (const QMObjectHandle& member : members) EXPECT_EQ(member.lockWord.Readers(), 1);
  }
  EXPECT_EQ(vm->exception, nullptr);
  for (const QMObjectHandle& member : members) EXPECT_EQ(member.lockWord.Load(), 0u);
}

TEST_F(InterpreterTest, PopsAreCheckedAndCutsReleaseEveryEntry) {
  QMObject out = qmtest::IntValue(9);
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(vm->operandStack.Pop(out)), "empty stack");
  EXPECT_EQ(out.value.intVal, 9);

  ASSERT_TRUE(vm->operandStack.Push(qmtest::IntValue(1)));
  ASSERT_TRUE(vm->operandStack.Push(ObjectCell(&m_object)));
  ASSERT_TRUE(vm->operandStack.Push(ObjectCell(&m_object)));
  EXPECT_EQ(m_object.GetRefCount(), 3);
  std::vector<int32_t> released;
  vm->operandStack.CutTo(1, [&](QMObject& cell) {
    released.push_back(cell.type);
    ValueRelease(cell);
  });
  EXPECT_EQ(released, (std::vector<int32_t>{QM_TYPE_CLASS_OBJECT, QM_TYPE_CLASS_OBJECT}));
  EXPECT_EQ(m_object.GetRefCount(), 1);
  EXPECT_EQ(vm->operandStack.Depth(), 1);
  vm->operandStack.CutTo(5, [](QMObject&) { ADD_FAILURE() << "nothing above depth 5"; });
  ASSERT_TRUE(vm->operandStack.Pop(out));
  EXPECT_EQ(out.value.intVal, 1);
}

TEST_F(InterpreterTest, GetReturnHandsTheTopValueOutPinned) {
  ASSERT_TRUE(vm->operandStack.Push(qmtest::IntValue(4)));
  ASSERT_TRUE(vm->operandStack.Push(ObjectCell(&m_object)));
  RefLedger ledger;
  ledger.Track(&m_object, "object");

  QMObjectHandle* result = vm->GetReturn();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->state, HANDLE_HANDED_OUT);
  EXPECT_EQ(result->ClassObjValue(), static_cast<IClassObject*>(&m_object));
  EXPECT_EQ(m_object.PinCount(), 1);
  ledger.Expect();  // the stack's reference moved into the handle
  EXPECT_EQ(vm->operandStack.Depth(), 1);

  ASSERT_TRUE(vm->operandStack.Push(FunctionCell(&m_object)));
  QMObjectHandle* function = vm->GetReturn();
  EXPECT_EQ(m_object.PinCount(), 2);  // a bound function value pins its object

  QMObjectHandle* number = vm->GetReturn();
  EXPECT_EQ(number->IntVal(), 4);
  EXPECT_EQ(number->state, HANDLE_HANDED_OUT);
  EXPECT_TRUE(vm->operandStack.Empty());

  for (QMObjectHandle* handle : {result, function, number}) {
    handle->DropValue();
    vm->handlePool.FreeObjectHandle(handle);
  }
  EXPECT_EQ(m_object.PinCount(), 0);
  ledger.Expect({{&m_object, -1}});
}

// An exception that counts its deletions.
class CountedException : public QMException {
 public:
  explicit CountedException(int32_t& deletions) : m_deletions(deletions) {}
  ~CountedException() override { ++m_deletions; }

 private:
  int32_t& m_deletions;
};

TEST_F(InterpreterTest, EndingDeletesThePendingException) {
  int32_t deletions = 0;
  vm->exception = new CountedException(deletions);
  EndInterpreter();
  EXPECT_EQ(deletions, 1);
}

TEST_F(InterpreterTest, ModeChangesAnswerTheModeReplaced) {
  struct Step {
    int32_t newMode;
    int32_t previous;
  };
  const std::vector<Step> steps = {
      {THREAD_MODE_BLOCKING, THREAD_MODE_OUTSIDE},  // blocking begin on a fresh thread
      {THREAD_MODE_KERNEL, THREAD_MODE_BLOCKING},   // nested kernel begin
      {THREAD_MODE_BLOCKING, THREAD_MODE_KERNEL},   // mode end restores blocking
      {THREAD_MODE_OUTSIDE, THREAD_MODE_BLOCKING},  // and then outside
      {THREAD_MODE_KERNEL, THREAD_MODE_OUTSIDE},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(vm->ChangeMode(step.newMode), step.previous);
    EXPECT_EQ(vm->Mode(), step.newMode);
  }
}

// With the stop flag raised a mode change stands at the safe point (marked)
// and returns only after the flag dropped, with the new mode already written.
TEST_F(InterpreterTest, AModeChangeWaitsAtTheSafePointWhileTheStopFlagIsUp) {
  gc.stopFlag = 1;
  std::atomic<bool> returned{false};
  std::atomic<int32_t> previous{-1};
  std::thread thread([&] {
    previous = vm->ChangeMode(THREAD_MODE_KERNEL);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return vm->AtSafePoint(); }));
  EXPECT_EQ(vm->Mode(), THREAD_MODE_KERNEL);  // written before the wait
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load());  // never early
  EXPECT_TRUE(vm->AtSafePoint());
  gc.stopFlag = 0;
  thread.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(previous.load(), THREAD_MODE_OUTSIDE);
  EXPECT_FALSE(vm->AtSafePoint());

  // Without a raised flag the safe point costs nothing and sets no mark.
  vm->SafePoint();
  EXPECT_FALSE(vm->AtSafePoint());
}

TEST_F(InterpreterTest, EpochsTriggerThePoolPasses) {
  parm.YTO = 0;  // a referenced object goes old on its first young pass
  ClassCode* cls = ScriptClass("Item", {});
  ClassObject* dropped = NewObject(cls);
  ClassObject* kept = NewObject(cls);
  dropped->Release();
  QMString* text = vm->stringPool.NewQMString("transient", 0);
  text->Release();

  vm->RunDuePasses();  // no epoch moved: nothing runs
  EXPECT_EQ(dropped->UnreferencedPasses(), 0);

  gc.youngEpoch = 1;
  vm->RunDuePasses();
  EXPECT_EQ(vm->youngEpochCopy, 1);
  EXPECT_EQ(dropped->UnreferencedPasses(), 1);
  EXPECT_EQ(vm->objectPool.OldList().Head(), kept);
  vm->RunDuePasses();  // acted on already
  EXPECT_EQ(dropped->UnreferencedPasses(), 1);
  gc.youngEpoch = 2;
  vm->RunDuePasses();
  EXPECT_EQ(vm->objectPool.Free().FreeCount(), 1);
  EXPECT_EQ(vm->stringPool.Count(), 1);  // the young epoch runs no string pass

  // The small epoch runs the string, handle, object free-list and small passes.
  kept->Release();
  gc.smallEpoch = 1;
  vm->RunDuePasses();
  EXPECT_EQ(vm->stringPool.Count(), 1);
  EXPECT_EQ(vm->objectPool.OldList().Count(), 1);
  gc.smallEpoch = 2;
  vm->RunDuePasses();
  EXPECT_EQ(vm->smallEpochCopy, 2);
  EXPECT_EQ(vm->stringPool.Count(), 0);
  EXPECT_EQ(vm->objectPool.OldList().Count(), 0);
  EXPECT_EQ(vm->objectPool.Free().FreeCount(), 2);
}

TEST_F(InterpreterTest, TheLocalStoreIsReleasedWhenTheInterpreterEnds) {
  QMObjectHandle* store = vm->handlePool.GetFreeHandle();
  store->value = ObjectCell(&m_object);
  store->HandOut();
  vm->localStore = store;
  RefLedger ledger;
  ledger.Track(&m_object, "object");
  EndInterpreter();
  ledger.Expect({{&m_object, -1}});
  EXPECT_EQ(m_object.PinCount(), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
