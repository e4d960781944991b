// Function values and invoke: unbound and bound values from every root
// form, the texts for values that name nothing, the value's life while the
// callee overwrites the variable that held it, and lock conflicts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ProgramFixture.h"
#include "RefLedger.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;

// twice(x) = 2x is a global function; Base.scale(x) = 3x, Child.scale(x) =
// 5x (an override with its own index). The global f holds twice as a
// value, holder.h a value bound to a Child, and c is that Child.
class InvokeTest : public ProgramFixture {
 protected:
  InvokeTest() {
    FunctionBuilder twice("twice");
    twice.Parms(1).Returns().PushLocal(0).MathConst(CODE_MUL, IntValue(2)).ReturnValue();
    twiceFn = Define(twice);
    base = DefineClass(ClassBuilder("Base").Method("scale", Multiply("Base", 3)));
    child = DefineClass(ClassBuilder("Child", "Base").Method("scale", Multiply("Child", 5)));
    holderClass = DefineClass(ClassBuilder("Holder").Members({"h", "next"}));
    c = NewObject(child);
    holder = NewObject(holderClass);
    f = AddGlobal("f", FunctionValue(nullptr, twiceFn->index));
    Member(holder, "h")->value = FunctionValue(c, child->FindFunc("scale"));
    Member(holder, "next")->value = Holding(holder);
  }
  ~InvokeTest() override { Member(holder, "next")->DropValue(); }

  static FunctionBuilder Multiply(const char* cls, int32_t factor) {
    FunctionBuilder m("scale", cls);
    m.Parms(1).Returns().Virtual().PushLocal(0).MathConst(CODE_MUL, IntValue(factor)).ReturnValue();
    return m;
  }
  static QMObject FunctionValue(ClassObject* bound, int32_t index) {
    auto* function = new FuncCallBack(bound, index);
    function->AddRef();
    QMObject cell;
    cell.SetFunction(function);
    return cell;
  }
  FunctionCode* HolderFunction(FunctionBuilder& builder) { return RegisterIn(holderClass, builder); }

  FunctionCode* twiceFn = nullptr;
  ClassCode* base = nullptr;
  ClassCode* child = nullptr;
  ClassCode* holderClass = nullptr;
  ClassObject* c = nullptr;
  ClassObject* holder = nullptr;
  int32_t f = -1;
};

TEST_F(InvokeTest, InvokeFromEveryRootForm) {
  struct Row {
    const char* label;
    std::function<void(FunctionBuilder&)> emit;  // leaves the invoke with argument 7
    int32_t want;
  } rows[] = {
      {"local", [](FunctionBuilder& b) { b.PushGlobal("f").StoreLocal(0).PushConst(IntValue(7));
                                         AtSlot(Call(b, CODE_INVOKE_L, "v", {}, 1).operand, 0); }, 14},
      {"global", [](FunctionBuilder& b) { b.PushConst(IntValue(7)); Call(b, CODE_INVOKE_GN, "f", {}, 1); }, 14},
      {"member of this", [](FunctionBuilder& b) { b.PushConst(IntValue(7)); Call(b, CODE_INVOKE_TN, "h", {}, 1); },
       35},
      {"local path", [](FunctionBuilder& b) { b.PushThis().StoreLocal(0).PushConst(IntValue(7));
                                              AtSlot(Call(b, CODE_INVOKE_L_P, "o", {"h"}, 1).operand, 0); }, 35},
      {"member path", [](FunctionBuilder& b) { b.PushConst(IntValue(7)); Call(b, CODE_INVOKE_TN_P, "next", {"h"}, 1); },
       35},
  };
  for (const Row& row : rows) {
    FunctionBuilder fn(row.label);
    fn.Locals(1).Returns();
    row.emit(fn);
    fn.ReturnValue();
    FunctionCode* code = HolderFunction(fn);
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(Run(code, {}, holder)) << row.label << ": " << TakeException();
      EXPECT_EQ(PopInt(), row.want) << row.label;
      ExpectAtRest();
    }
  }
  // Values parked on the result stack by calls: pick().invoke(7) and
  // pickHolder().h.invoke(7).
  AddGlobal("hold", Holding(holder));
  FunctionBuilder pick("pick");
  pick.Returns().PushGlobal("f").ReturnValue();
  Define(pick);
  FunctionBuilder pickHolder("pickHolder");
  pickHolder.Returns().PushGlobal("hold").ReturnValue();
  Define(pickHolder);
  FunctionBuilder parked("parked");
  parked.Returns().PushConst(IntValue(7));
  Call(parked, CODE_CALL_GN, "pick", {}, 0).toResultStack = 1;
  Call(parked, CODE_INVOKE_S2, "", {}, 1);
  parked.PushConst(IntValue(7));
  Call(parked, CODE_CALL_GN, "pickHolder", {}, 0).toResultStack = 1;
  Call(parked, CODE_INVOKE_S2_P, "", {"h"}, 1);
  parked.Math(CODE_ADD).ReturnValue();
  ASSERT_TRUE(Run(Define(parked))) << TakeException();
  EXPECT_EQ(PopInt(), 14 + 35);
  ExpectAtRest();
}

TEST_F(InvokeTest, ABoundValueRunsTheMethodAtItsIndexInTheObjectsChain) {
  // A value made from the base's index on a Child runs the base's method:
  // indexes name methods, not names.
  ClassObject* other = NewObject(child);
  QMObject baseScale = FunctionValue(other, base->FindFunc("scale"));
  QMObject childScale = FunctionValue(other, child->FindFunc("scale"));
  FunctionBuilder call("call");
  call.Parms(1).Returns().PushConst(IntValue(2));
  AtSlot(Call(call, CODE_INVOKE_L, "v", {}, 1).operand, 0);
  call.ReturnValue();
  FunctionCode* fn = Define(call);
  ASSERT_TRUE(Run(fn, {baseScale})) << TakeException();
  EXPECT_EQ(PopInt(), 6);
  ASSERT_TRUE(Run(fn, {childScale})) << TakeException();
  EXPECT_EQ(PopInt(), 10);
  ExpectAtRest();
}

TEST_F(InvokeTest, ValuesThatNameNoFunctionRaise) {
  TestClassObject object("Thing");
  struct Row {
    QMObject value;
    const char* text;
  } rows[] = {
      {qmtest::NullValue(), "NotFindException:can't find function 'invoke' in 'null'"},
      {IntValue(4), "NotFindException:can't find function 'invoke' in a number '4'"},
      {ObjectCell(&object), "NotFindException:can't find function 'invoke' in class 'Thing'"},
      // A method index beyond the bound object's chain, a function index
      // outside the program's vector: the target is missing.
      {FunctionValue(c, 40), "NotFindException:can't find function 'invoke' in 'null'"},
      {FunctionValue(nullptr, 4000), "NotFindException:can't find function 'invoke' in 'null'"},
  };
  FunctionBuilder call("call");
  call.Parms(1).Line(6);
  AtSlot(Call(call, CODE_INVOKE_L, "v", {}, 0, true).operand, 0);
  FunctionCode* fn = Define(call);
  for (Row& row : rows) {
    EXPECT_FALSE(Run(fn, {row.value}));
    EXPECT_EQ(TakeException(), std::string(row.text) + "\nat call [test.qm:6]");
    ExpectAtRest();
  }
}

TEST_F(InvokeTest, AVariableHeldByAnotherInterpreterCannotBeInvoked) {
  ASSERT_TRUE(Global(f)->lockWord.TryExclusive(kOtherInterpreter));
  FunctionBuilder call("call");
  call.PushConst(IntValue(1));
  Call(call, CODE_INVOKE_GN, "f", {}, 1, true);
  EXPECT_FALSE(Run(Define(call)));
  EXPECT_EQ(TakeException(), "SyncException: multi thread access at the same time! 'f'!\nat call [test.qm:1]");
  Global(f)->lockWord.ReleaseExclusive();
  ExpectAtRest();
}

// The invoked method clears the global that held its own function value
// (the only reference of the value, whose binding is the only reference of
// the object) and lets three young passes run: the value and its object
// stay alive until the call returns.
TEST_F(InvokeTest, ClearingTheInvokedVariableDuringTheCallKeepsTheValue) {
  FunctionBuilder drop("drop", "Keeper");
  drop.Returns().Line(20).StoreGlobalConst("h", qmtest::NullValue());
  drop.Line(21).Nop(36).Line(22).Nop(36).Line(23).Nop(36);
  drop.Line(24).PushConst(IntValue(9)).StoreMember("x").PushMember("x").ReturnValue();
  ClassCode* keeper = DefineClass(ClassBuilder("Keeper").Members({"x"}).Method("drop", std::move(drop)));
  for (int32_t line : {21, 22, 23}) OnLine(line, [this] { gc.youngEpoch.fetch_add(1); });
  ClassObject* k = NewObject(keeper);
  AddGlobal("h", FunctionValue(k, keeper->FindFunc("drop")));
  k->Release();  // only the binding holds k now
  ASSERT_EQ(k->GetRefCount(), 1);

  FunctionBuilder main("main");
  main.Returns().Line(1);
  Call(main, CODE_INVOKE_GN, "h", {}, 0);
  main.ReturnValue();
  ASSERT_TRUE(Run(Define(main))) << TakeException();
  EXPECT_EQ(PopInt(), 9);
  ExpectAtRest();
}

}  // namespace QM_FILE_ID
}  // namespace
