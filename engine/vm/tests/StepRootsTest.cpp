// Values a running step holds while a full pass runs. Each case makes one
// step work on an old object that nothing but the step holds any more (its
// global was cleared by the call that produced it, or the hook clears the
// member it came from), and runs a full pass from inside the step: from a
// script method or function value the step calls, or from the native hook
// it calls. The pass must find the object through the interpreter's stacks;
// freeing it would leave the step to touch freed memory when it ends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CollectorFixture.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;
using qmtest::NullValue;

// Where a case's full pass runs.
enum class PassIn { kScript, kBracketRead, kBracketWrite, kForEach };

class StepRootsTest : public CollectorFixture {
 public:
  StepRootsTest() {
    s_self = this;
    collect = AddNativeFunction("collect", [](IQuillmar*, IQMObjectList&, IQMException*&) -> IQMObject* {
      s_self->CollectNow();
      return nullptr;
    });
    // take(): return g after clearing g, so the caller holds the only reference.
    FunctionBuilder take("take");
    take.PushGlobal("g").StoreGlobalConst("g", NullValue()).ReturnValue();
    takeFn = AddFunction(take.Build());
    gc().program.globalIndexes["g"] = static_cast<int32_t>(gc().program.globals.size());
    AddGlobal(NullValue());

    // Inner.work(): collect(); return this.  Inner.rest(): return 0.
    FunctionBuilder work("work", "Inner");
    work.CallIndex(collect->index, 0, true).PushThis().ReturnValue();
    FunctionBuilder rest("rest", "Inner");
    rest.PushConst(IntValue(0)).ReturnValue();
    inner = AddScript(ClassBuilder("Inner").Method("work", std::move(work)).Method("rest", std::move(rest)));
    outer = AddScript(ClassBuilder("Outer").Members({"a", "f"}));
    box = AddNative("Box");
    box->bracketGetFunc = [](IQuillmar*, IQMObjectList&, IClassObject*, IQMException*&) -> IQMObject* {
      s_self->Hook(PassIn::kBracketRead);
      return nullptr;
    };
    box->bracketSetFunc = [](IQuillmar*, IQMObjectList&, IClassObject*, IQMException*&) -> IQMObject* {
      s_self->Hook(PassIn::kBracketWrite);
      return nullptr;
    };
    box->forEachFunc = [](IQuillmar*, IClassObject*, bool, bool, IQMException*&) -> IForEach* {
      s_self->Hook(PassIn::kForEach);
      return nullptr;  // an empty container
    };
    vm = Attach(1, THREAD_MODE_KERNEL);
  }
  ~StepRootsTest() override { s_self = nullptr; }

  // A full pass with this thread standing at its safe point, as when the
  // collection thread runs one while the step waits in a nested safe point.
  void CollectNow() {
    const int32_t before = Deleted();
    vm->safePoint.store(1);
    EXPECT_TRUE(RunFullPass());
    vm->safePoint.store(0);
    freedInStep += Deleted() - before;
    ++passes;
  }
  void Hook(PassIn where) {
    if (where != passIn) return;
    if (beforePass) beforePass();
    CollectNow();
  }

  // g := object (one reference of its own); the creation reference goes.
  void HoldInG(ClassObject* object) {
    ValueRelease(gc().program.globals[static_cast<size_t>(gc().program.FindGlobal("g"))]->value);
    gc().program.globals[static_cast<size_t>(gc().program.FindGlobal("g"))]->value = Cell(object);
    object->Release();
  }
  // take() with its result parked on the result stack, or pushed.
  void TakeG(FunctionBuilder& f, bool park = true) { f.CallIndex(takeFn->index, 0, false, park); }
  CodeCall3& CallNode(FunctionBuilder& f, int32_t code, std::vector<std::string> path) {
    CodeCall3& call = f.Add<CodeCall3>(code);
    call.operand.path = std::move(path);
    call.discard = 1;
    return call;
  }

  static inline StepRootsTest* s_self = nullptr;
  QuillmarVM3* vm = nullptr;
  FunctionCode* collect = nullptr;
  FunctionCode* takeFn = nullptr;
  ClassCode* inner = nullptr;
  ClassCode* outer = nullptr;
  CustomClassCode* box = nullptr;
  PassIn passIn = PassIn::kScript;
  std::function<void()> beforePass;  // runs in the hook, before its pass
  int32_t freedInStep = 0;
  int32_t passes = 0;
};

// One step that holds an object across a pass. build makes the objects
// (old, held as the step expects), sets where the pass runs and appends the
// step to main (which returns null or the step's value); it answers the
// object only the step holds while the pass runs.
struct StepCase {
  const char* name;
  ClassObject* (*build)(StepRootsTest& t, FunctionBuilder& main);
};

// g = Outer whose a = Inner: the Outer is the step's root, the Inner the
// receiver reached through it.
ClassObject* OuterWithInner(StepRootsTest& t) {
  ClassObject* o = CollectorFixture::NewOld(t.vm, t.outer);
  ClassObject* i = CollectorFixture::NewOld(t.vm, t.inner);
  CollectorFixture::Link(o, 0, i);
  i->Release();
  t.HoldInG(o);
  return o;
}
// g = Box (a native object with bracket and foreach hooks).
ClassObject* BoxInG(StepRootsTest& t, PassIn where) {
  ClassObject* b = CollectorFixture::NewOld(t.vm, t.box);
  t.HoldInG(b);
  t.passIn = where;
  return b;
}

// main calls holder(): holder's last local takes take()'s object, then
// holder calls collect() (through relays() frames of relay() that call one
// another, when relays is not 0) and returns its local. A frame the loop
// opens for a call takes cells of the interpreter's frame arena, a larger
// one than the arena holds cells of its own; either way only holder's cells
// hold the object during the pass.
ClassObject* HeldInCalleeLocal(StepRootsTest& t, FunctionBuilder& main, int32_t cells, int32_t relays = 0) {
  ClassObject* o = CollectorFixture::NewOld(t.vm, t.outer);
  t.HoldInG(o);
  int32_t passing = t.collect->index;
  for (int32_t k = 0; k < relays; ++k) {
    FunctionBuilder relay("relay");
    relay.Locals(2).CallIndex(passing, 0, true);
    passing = t.AddFunction(relay.Build())->index;
  }
  FunctionBuilder holder(cells <= QuillmarVM3::kSpareCells ? "lent" : "own");
  holder.Returns().Locals(cells);
  t.TakeG(holder, false);
  holder.StoreLocal(cells - 1).CallIndex(passing, 0, true).PushLocal(cells - 1).ReturnValue();
  main.CallIndex(t.AddFunction(holder.Build())->index, 0).ReturnValue();
  return o;
}

const StepCase kStepCases[] = {
    {"LocalOfACalleeFrameInItsCallersCells",
     [](StepRootsTest& t, FunctionBuilder& main) { return HeldInCalleeLocal(t, main, 1); }},
    {"LocalOfACalleeFrameThatTakesEveryCellItsCallerLends",
     [](StepRootsTest& t, FunctionBuilder& main) { return HeldInCalleeLocal(t, main, QuillmarVM3::kSpareCells); }},
    {"LocalOfACalleeFrameTooLargeToBorrow",
     [](StepRootsTest& t, FunctionBuilder& main) { return HeldInCalleeLocal(t, main, QuillmarVM3::kSpareCells + 1); }},
    {"LocalOfACalleeFrameThreeCallsAboveThePass",
     [](StepRootsTest& t, FunctionBuilder& main) { return HeldInCalleeLocal(t, main, 3, 3); }},
    {"LocalOfACalleeFrameTooLargeForTheFrameArena",
     [](StepRootsTest& t, FunctionBuilder& main) {
       return HeldInCalleeLocal(t, main, QuillmarVM3::kFrameArenaCells + 1, 2);
     }},
    {"CallOnParkedRoot",  // take().a.work()
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* o = OuterWithInner(t);
       t.TakeG(main);
       t.CallNode(main, CODE_CALL_S2_P, {"a", "work"});
       return o;
     }},
    {"CallOnParkedRootWithSuperCounts",
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* o = OuterWithInner(t);
       t.TakeG(main);
       t.CallNode(main, CODE_CALL_S2_P_SUPER, {"a", "work"}).operand.superCounts = {0, 0};
       return o;
     }},
    {"CallOnParkedRootThatParksItsResult",  // take().a.work().rest()
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* o = OuterWithInner(t);
       t.TakeG(main);
       CodeCall3& work = t.CallNode(main, CODE_CALL_S2_P, {"a", "work"});
       work.discard = 0;
       work.toResultStack = 1;  // parked above the root it was called on
       t.CallNode(main, CODE_CALL_S2_P, {"rest"});
       return o;
     }},
    {"InvokeOnParkedRoot",  // take().f.invoke() with f = collect
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* o = CollectorFixture::NewOld(t.vm, t.outer);
       auto* function = new FuncCallBack(nullptr, t.collect->index);
       function->AddRef();
       o->GetProperty(1)->value.SetFunction(function);
       t.HoldInG(o);
       t.TakeG(main);
       t.CallNode(main, CODE_INVOKE_S2_P, {"f"});
       return o;
     }},
    {"BracketReadOnParkedObject",  // return take()[1]
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* b = BoxInG(t, PassIn::kBracketRead);
       t.TakeG(main);
       main.Add<CodeCallBracket3>(CODE_BRACKET_S2).key = IntValue(1);
       main.ReturnValue();
       return b;
     }},
    {"BracketWriteOnParkedObject",  // take()[1] = 2
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* b = BoxInG(t, PassIn::kBracketWrite);
       t.TakeG(main);
       CodeCallBracketSet3& set = main.Add<CodeCallBracketSet3>(CODE_BRACKET_SET_S2);
       set.key.constant = IntValue(1);
       set.value.constant = IntValue(2);
       return b;
     }},
    {"BracketReadThroughParkedRoot",  // return take().a[1], a a Box
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* o = CollectorFixture::NewOld(t.vm, t.outer);
       ClassObject* b = CollectorFixture::NewOld(t.vm, t.box);
       CollectorFixture::Link(o, 0, b);
       b->Release();
       t.HoldInG(o);
       t.passIn = PassIn::kBracketRead;
       t.TakeG(main);
       CodeCallBracket3& read = main.Add<CodeCallBracket3>(CODE_BRACKET_S2_P);
       read.operand.path = {"a"};
       read.key = IntValue(1);
       main.ReturnValue();
       return o;
     }},
    {"BracketReadThroughPathWhoseMemberTheHookClears",  // o = g; return o.a[1]; the hook sets o.a = null
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* o = CollectorFixture::NewOld(t.vm, t.outer);
       ClassObject* b = CollectorFixture::NewOld(t.vm, t.box);
       CollectorFixture::Link(o, 0, b);
       b->Release();
       t.HoldInG(o);
       t.passIn = PassIn::kBracketRead;
       t.beforePass = [o] { CollectorFixture::Unlink(o, 0); };
       main.Locals(1);
       t.TakeG(main, false);
       main.StoreLocal(0);
       CodeCallBracket3& read = main.Add<CodeCallBracket3>(CODE_BRACKET_L_P);
       read.operand.StoreIndex(0);
       read.operand.path = {"a"};
       read.key = IntValue(1);
       main.ReturnValue();
       return b;
     }},
    {"WriteBackOfAKeptBracketRead",  // take()[1] += 1: the write hook runs the pass
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* b = BoxInG(t, PassIn::kBracketWrite);
       t.TakeG(main);
       CodeCallBracket3& read = main.Add<CodeCallBracket3>(CODE_BRACKET_S2);
       read.key = IntValue(1);
       read.keepForWrite = 1;
       CodeMathAssign& add = main.Add<CodeMathAssign>(CODE_ADD_ASSIGN);
       add.operand.StoreKind(OPERAND_BRACKET);
       add.right.constant = IntValue(1);
       main.Add<CodeCallBracketSet3>(CODE_BRACKET_SET_CATCH);
       return b;
     }},
    {"ForEachOverPoppedContainer",  // foreach (k, v in take()) {}
     [](StepRootsTest& t, FunctionBuilder& main) {
       ClassObject* b = BoxInG(t, PassIn::kForEach);
       main.Locals(2);
       t.TakeG(main, false);
       CodeForEach3& begin = main.Add<CodeForEach3>();
       begin.source.kind = OPERAND_STACK;
       begin.keySlot = 0;
       begin.valueSlot = 1;
       begin.bodyPosition = main.Next() - 1;
       begin.exitPosition = main.Next() - 1;
       return b;
     }},
};

class StepRootsCaseTest : public StepRootsTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepRootsCaseTest, ObjectHeldOnlyByTheStepSurvivesAPassInsideIt) {
  FunctionBuilder main("main");
  main.Returns();
  ClassObject* held = GetParam().build(*this, main);
  if (main.Code().codes.empty() || main.Code().codes.back()->LoadType() != CODE_RETURN) main.Return();
  FunctionCode* mainFn = AddFunction(main.Build());

  ASSERT_TRUE(vm->CallFunc(mainFn, 0, nullptr)) << vm->exception->GetAllException();
  EXPECT_EQ(passes, 1) << "the step did not reach the pass";
  EXPECT_EQ(freedInStep, 0) << "the pass freed an object the step still held";
  QMObject result;
  ASSERT_TRUE(vm->operandStack.Pop(result));
  ValueRelease(result);
  EXPECT_EQ(vm->Depths(), StackDepths{});
  EXPECT_EQ(vm->thisStack.Depth(), 0);
  EXPECT_EQ(vm->argumentStack.Depth(), 0);
  // The step gave its reference back: nothing refers to the object now, and
  // the next pass frees it with whatever it led to.
  EXPECT_EQ(held->GetRefCount(), 0);
  const int32_t made = gc().oldObjects.Count() + vm->objectPool.OldList().Count();
  vm->safePoint.store(1);
  ASSERT_TRUE(RunFullPass());
  EXPECT_EQ(Deleted(), made);
}

INSTANTIATE_TEST_SUITE_P(Steps, StepRootsCaseTest, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

}  // namespace QM_FILE_ID
}  // namespace
