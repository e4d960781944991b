// The dispatch loop: frames and argument binding, the call depth limit on a
// small native stack, the per-node polls (epochs, stop flag, debugger), stack
// lines of failing frames, local stores and pushes, and the codes without a
// step.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DispatchFixture.h"
#include "Eventually.h"
#include "RefLedger.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

using qmtest::FunctionBuilder;
using qmtest::IntValue;
using qmtest::NullValue;

class DispatchTest : public DispatchFixture {};

// f(a, b = 7, c) answers (c == null) * 1000 + a * 10 + b.
FunctionBuilder BindingProbe() {
  FunctionBuilder f("probe");
  f.Parms(3).Default(1, IntValue(7)).Returns();
  f.PushLocal(2).PushConst(NullValue()).Math(CODE_EQ).MathConst(CODE_MUL, IntValue(1000));
  f.PushLocal(0).MathConst(CODE_MUL, IntValue(10)).Math(CODE_ADD);
  f.PushLocal(1).Math(CODE_ADD).ReturnValue();
  return f;
}

TEST_F(DispatchTest, ArgumentsBindWithDefaultsAndSurplusIsReleased) {
  FunctionBuilder builder = BindingProbe();
  FunctionCode* probe = Register(builder);
  struct Row {
    std::vector<int32_t> args;
    int32_t want;
  } rows[] = {
      {{1}, 1017},        // b from its default, c without a default is null
      {{1, 2}, 1012},     // c still null
      {{1, 2, 3}, 12},
      {{1, 2, 3, 4}, 12}, // the surplus argument is dropped
  };
  for (const Row& row : rows) {
    for (int32_t arg : row.args) ASSERT_TRUE(vm->operandStack.Push(IntValue(arg)));
    ASSERT_TRUE(vm->CallFunc(probe, static_cast<int32_t>(row.args.size()), nullptr));
    EXPECT_EQ(PopInt(), row.want) << row.args.size() << " arguments";
    ExpectAtRest();
  }

  // -1 takes exactly the parameter count from the stack.
  for (int32_t arg : {9, 1, 2, 3}) ASSERT_TRUE(vm->operandStack.Push(IntValue(arg)));
  ASSERT_TRUE(vm->CallFunc(probe, -1, nullptr));
  EXPECT_EQ(PopInt(), 12);
  EXPECT_EQ(PopInt(), 9);
  ExpectAtRest();

  // Surplus values holding references give them back.
  TestClassObject object("Extra");
  QMObject text = StringCell("surplus");
  QMObject extra = ObjectCell(&object);
  RefLedger ledger;
  ledger.Track(&object, "object");
  ledger.Track(text.value.stringVal, "string");
  ASSERT_TRUE(Run(probe, {IntValue(1), IntValue(2), IntValue(3), text, extra}));
  EXPECT_EQ(PopInt(), 12);
  ledger.Expect({{&object, -1}, {text.value.stringVal, -1}});
  ExpectAtRest();
}

TEST_F(DispatchTest, ResultsOfTheReturnForms) {
  FunctionBuilder fallsOff("fallsOff");
  fallsOff.Returns().Locals(1).PushConst(IntValue(1)).StoreLocal(0);
  FunctionBuilder noReturn("noReturn");
  noReturn.PushConst(IntValue(1)).StoreLocal(0).Locals(1);
  FunctionBuilder bare("bare");
  bare.Return().PushConst(IntValue(5)).ReturnValue();
  FunctionBuilder empty("empty");

  // A function with a return statement that ends without reaching one
  // yields null; one without a return statement yields nothing.
  ASSERT_TRUE(Run(Register(fallsOff)));
  EXPECT_EQ(PopResult().type, QM_TYPE_NULL);
  ExpectAtRest();
  ASSERT_TRUE(Run(Register(noReturn)));
  ExpectAtRest();
  ASSERT_TRUE(Run(Register(bare)));
  EXPECT_EQ(PopResult().type, QM_TYPE_NULL);
  ExpectAtRest();
  ASSERT_TRUE(Run(Register(empty)));
  ExpectAtRest();
}

TEST_F(DispatchTest, LocalStoresAndPushesKeepReferencesBalanced) {
  TestClassObject object("Held");
  QMObject argument = ObjectCell(&object);
  RefLedger ledger;
  ledger.Track(&object, "object");

  // local1 = local0; local0 = 5; if (local1 == this) return local1; return null
  FunctionBuilder f("stores");
  f.Parms(1).Locals(2).Returns();
  f.PushLocal(0).StoreLocal(1).StoreLocalConst(0, IntValue(5));
  f.PushLocal(1).PushThis().Math(CODE_EQ).JumpIfFalse(9);
  f.PushLocal(1).ReturnValue();
  f.PushConst(NullValue()).ReturnValue();
  ASSERT_TRUE(Run(Register(f), {argument}, &object));
  QMObject result = PopResult();
  ASSERT_EQ(result.type, QM_TYPE_CLASS_OBJECT);
  EXPECT_EQ(result.value.objectVal, &object);
  // The argument's reference became the result's; every copy made on the
  // way (the second local, the pushes, this) was dropped again.
  ledger.Expect();
  ValueRelease(result);
  ledger.Expect({{&object, -1}});
  ExpectAtRest();
}

// rec(n): if (n) rec(n - 1); nothing returned.
FunctionBuilder Recursion(int32_t selfIndex, int32_t cells = 1) {
  FunctionBuilder f("rec");
  f.Parms(1).Locals(cells);
  f.PushLocal(0).JumpIfFalse(5).PushLocal(0).MathConst(CODE_SUB, IntValue(1));
  f.CallIndex(selfIndex, 1, /*discard=*/true);
  return f;
}

// Runs body on a thread whose native stack is stackBytes large.
void RunOnSmallStack(size_t stackBytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
}

// The native stack the recursion test gets: 1 MB, more where a sanitizer
// widens every native frame.
constexpr size_t kSmallStack =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    8u << 20;
#else
    1u << 20;
#endif

TEST_F(DispatchTest, RecursionReachesTheDepthLimitOnASmallNativeStack) {
  // Small frames all open in the frame arena; frames of 20 cells fill it
  // about a third of the way down, and the deeper ones open on the native
  // stack, one loop activation each.
  for (const int32_t cells : {1, 20}) {
    SCOPED_TRACE(cells);
    FunctionBuilder builder = Recursion(NextFunctionIndex(), cells);
    FunctionCode* rec = Register(builder);
    bool deepest = false;
    bool beyond = true;
    bool again = false;
    std::string text;
    RunOnSmallStack(kSmallStack, [&] {
      deepest = Run(rec, {IntValue(QuillmarVM3::kMaxCallDepth - 1)});  // 666 frames
      beyond = Run(rec, {IntValue(QuillmarVM3::kMaxCallDepth)});       // the 667th fails
      text = TakeException();
      again = Run(rec, {IntValue(QuillmarVM3::kMaxCallDepth - 1)});
    });
    EXPECT_TRUE(deepest);
    EXPECT_FALSE(beyond);
    EXPECT_TRUE(again);
    // One line per frame that failed, cut after 21.
    std::string want = "StackFullException: Stack is full!";
    for (int32_t i = 0; i < 21; ++i) want += "\nat rec [test.qm:1]";
    want += "\nat ............... [test.qm:1]";
    EXPECT_EQ(text, want);
    ExpectAtRest();
  }
}

TEST_F(DispatchTest, AFailingStepUnwindsEveryFrameWithOneLineEach) {
  TestClassObject object("Local");
  RefLedger ledger;
  ledger.Track(&object, "object");
  const int32_t h = NextFunctionIndex();
  FunctionBuilder inner("inner", nullptr, "inner.qm");
  inner.Line(30);
  FailHere(inner);
  Register(inner);
  // middle(o): keeps o in a local and a value on the operand stack, then calls inner.
  FunctionBuilder middle("middle", "Box", "middle.qm");
  middle.Parms(1).Locals(2).Line(20).PushLocal(0).StoreLocal(1).PushLocal(0).Line(21);
  middle.CallIndex(h, 0);
  Register(middle);
  FunctionBuilder outer("outer", nullptr, "outer.qm");
  outer.Line(10).PushConst(IntValue(1)).Line(11).PushThis().CallIndex(h + 1, 1);
  FunctionCode* top = Register(outer);

  ASSERT_FALSE(Run(top, {}, &object));
  EXPECT_EQ(TakeException(), std::string(kLockedText) +
                                 "\nat inner [inner.qm:30]"
                                 "\nat Box.middle [middle.qm:21]"
                                 "\nat outer [outer.qm:11]");
  ledger.Expect();
  ExpectAtRest();
}

// A debugger that records what the loop tells it.
class RecordingDebugger : public DebugHooks {
 public:
  void PushFuncLine(QuillmarVM3*, int32_t line) override { events.push_back("line " + std::to_string(line)); }
  void PushFunc(QuillmarVM3*, FunctionCode* function, ClassObject*, QMObject* locals) override {
    events.push_back("push " + function->name + (locals != nullptr ? "" : " without locals"));
  }
  void PopFuc(QuillmarVM3*) override { events.push_back("pop"); }
  void CheckBreakPoint(QuillmarVM3*, FunctionCode* function, int32_t line, ClassObject*) override {
    events.push_back(function->name + ":" + std::to_string(line));
    if (onLine) onLine(line);
  }

  std::vector<std::string> events;
  std::function<void(int32_t)> onLine;
};

TEST_F(DispatchTest, TheDebuggerSeesFramesAndLineChanges) {
  RecordingDebugger debugger;
  vm->debugger = &debugger;
  FunctionBuilder empty("empty");
  const int32_t emptyIndex = NextFunctionIndex();
  Register(empty);
  FunctionBuilder callee("callee");
  callee.Line(7).Nop(36).Nop(36);
  const int32_t calleeIndex = NextFunctionIndex();
  Register(callee);
  FunctionBuilder main("main");
  main.Line(1).Nop(36).Nop(36).Line(2).CallIndex(emptyIndex, 0, true).Line(3).CallIndex(calleeIndex, 0, true);
  ASSERT_TRUE(Run(Register(main)));
  // An empty function pushes no frame; a line is announced once per change.
  const std::vector<std::string> want = {"push main", "main:1", "main:2", "main:3", "line 3",
                                         "push callee", "callee:7", "pop", "pop"};
  EXPECT_EQ(debugger.events, want);
  vm->debugger = nullptr;
  ExpectAtRest();
}

TEST_F(DispatchTest, TheDebuggerHearsEveryFrameOfAFailingChainClose) {
  RecordingDebugger debugger;
  vm->debugger = &debugger;
  const int32_t first = NextFunctionIndex();
  FunctionBuilder inner("inner");
  inner.Line(9);
  FailHere(inner);
  Register(inner);
  FunctionBuilder middle("middle");
  middle.Line(5).CallIndex(first, 0, true);
  Register(middle);
  FunctionBuilder main("main");
  main.Line(1).CallIndex(first + 1, 0, true);
  EXPECT_FALSE(Run(Register(main)));
  EXPECT_EQ(TakeException(), std::string(kLockedText) +
                                 "\nat inner [test.qm:9]"
                                 "\nat middle [test.qm:5]"
                                 "\nat main [test.qm:1]");
  const std::vector<std::string> want = {"push main", "main:1",   "line 1", "push middle", "middle:5",
                                         "line 5",    "push inner", "inner:9", "pop",        "pop",
                                         "pop"};
  EXPECT_EQ(debugger.events, want);
  vm->debugger = nullptr;
  ExpectAtRest();
}

TEST_F(DispatchTest, APausedDebuggerHoldsTheThreadBeforeTheNextNode) {
  RecordingDebugger debugger;
  std::atomic<int32_t> reached{0};
  debugger.onLine = [&](int32_t line) {
    reached = line;
    if (line == 1) debugger.pauseFlag = 1;  // a break point on line 1
  };
  vm->debugger = &debugger;
  FunctionBuilder f("f");
  f.Line(1).Nop(36).Line(2).Nop(36);
  FunctionCode* fn = Register(f);
  std::atomic<bool> done{false};
  std::thread runner([&] {
    EXPECT_TRUE(Run(fn));
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return reached.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(done.load());  // never early
  EXPECT_EQ(reached.load(), 1);
  debugger.pauseFlag = 0;
  runner.join();
  EXPECT_EQ(reached.load(), 2);
  vm->debugger = nullptr;
}

// while (i < limit) ++i; return i
FunctionBuilder CountTo(int32_t limit) {
  FunctionBuilder f("count");
  f.Locals(1).Returns().StoreLocalConst(0, IntValue(0));
  const int32_t head = f.Next();
  f.PushLocal(0).MathConst(CODE_LT, IntValue(limit)).JumpIfFalse(head + 5);
  f.StepLocal(0, 1).Goto(head);
  f.PushLocal(0).ReturnValue();
  return f;
}

TEST_F(DispatchTest, AThreadStopsAtItsSafePointBetweenNodesAndResumes) {
  constexpr int32_t kLimit = 3'000'000;
  FunctionBuilder builder = CountTo(kLimit);
  FunctionCode* count = Register(builder);
  std::atomic<bool> done{false};
  int32_t result = 0;
  std::thread runner([&] {
    EXPECT_TRUE(Run(count));
    result = PopInt();
    done = true;
  });
  gc.stopFlag = 1;
  // The loop may finish before it sees the flag on a fast machine; when it
  // does stop, it stands until the flag drops.
  const bool stood = Eventually([&] { return vm->AtSafePoint() || done.load(); }) && !done.load();
  if (stood) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(vm->AtSafePoint());
    EXPECT_FALSE(done.load());
  }
  gc.stopFlag = 0;
  runner.join();
  EXPECT_EQ(result, kLimit);  // resumed at the same node: no step lost or repeated
  EXPECT_FALSE(vm->AtSafePoint());
  ExpectAtRest();
}

TEST_F(DispatchTest, EpochsAreActedOnBetweenNodes) {
  RecordingDebugger debugger;
  std::vector<int32_t> seen;
  debugger.onLine = [&](int32_t line) {
    seen.push_back(vm->youngEpochCopy * 10 + vm->smallEpochCopy);
    if (line == 1) {
      gc.youngEpoch = 4;
      gc.smallEpoch = 2;
    }
  };
  vm->debugger = &debugger;
  FunctionBuilder f("f");
  f.Line(1).Nop(36).Line(2).Nop(36);
  ASSERT_TRUE(Run(Register(f)));
  vm->debugger = nullptr;
  // Raised during node 0's announcement, acted on before node 1.
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 42}));
}

TEST_F(DispatchTest, CodesWithoutAStepAreEmpty) {
  FunctionBuilder noOps("noOps");
  noOps.Returns();
  for (int32_t code : {0, 1, 36, 40, 64, 66, 71, 100, 110, 131, 162, 182, 199, 202, 223, 234, 251, 253, 259, 262,
                       1000, -5}) {
    noOps.Nop(code);
  }
  noOps.PushConst(IntValue(3)).ReturnValue();
  ASSERT_TRUE(Run(Register(noOps)));
  EXPECT_EQ(PopInt(), 3);
  ExpectAtRest();
}

}  // namespace QM_FILE_ID
}  // namespace
