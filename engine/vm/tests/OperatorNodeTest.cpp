// The operator nodes on the interpreter: math nodes with constant and
// stack operands, ~ and ! on the stack top, the short-circuit nodes, and
// increments and compound assignments on every operand kind, with their lock
// conflicts, name resolution, errors and reference balance.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "DispatchFixture.h"
#include "ModuleCode.h"
#include "RefLedger.h"
#include "TestClassObject.h"

namespace {
namespace QM_FILE_ID {

using qmtest::BoolValue;
using qmtest::FloatValue;
using qmtest::FunctionBuilder;
using qmtest::IntValue;
using qmtest::LongValue;
using qmtest::NullValue;
using qmtest::UIntValue;

class OperatorNodeTest : public DispatchFixture {
 protected:
  // A compound assignment node of code on an operand of kind.
  static CodeMathAssign& Assign(FunctionBuilder& b, int32_t code, int32_t kind, int32_t index = -1,
                                const char* name = "") {
    CodeMathAssign& node = b.Add<CodeMathAssign>(code);
    node.operand.StoreRoot(kind, index);
    node.operand.rootName = name;
    return node;
  }
  // An increment (delta 1) or decrement node on an operand of kind.
  static CodeSelfAddDec3& Step(FunctionBuilder& b, int32_t delta, int32_t kind, int32_t index = -1,
                               const char* name = "", bool push = false) {
    CodeSelfAddDec3& node = b.Add<CodeSelfAddDec3>(delta > 0 ? CODE_INC : CODE_DEC);
    node.operand.StoreRoot(kind, index);
    node.operand.rootName = name;
    node.push = push ? 1 : 0;
    return node;
  }
  std::string Describe(const QMObject& cell) {
    switch (cell.type) {
      case QM_TYPE_INT: return "i" + std::to_string(cell.value.intVal);
      case QM_TYPE_UINT: return "u" + std::to_string(cell.value.uintVal);
      case QM_TYPE_LONG: return "l" + std::to_string(cell.value.longVal);
      case QM_TYPE_FLOAT: return "f" + std::to_string(cell.value.floatVal);
      case QM_TYPE_BOOL: return cell.value.longVal != 0 ? "true" : "false";
      case QM_TYPE_STRING: return std::string("s") + cell.value.stringVal->GetText();
      case QM_TYPE_NULL: return "null";
      default: return "tag" + std::to_string(cell.type);
    }
  }
};

// ---- math nodes ------------------------------------------------------------------

TEST_F(OperatorNodeTest, MathNodesTakeConstantsAndPoppedOperandsInOrder) {
  // 10 - 3 with each operand a constant or popped, and "a" + x releasing its operands.
  FunctionBuilder f("f");
  f.Returns();
  f.PushConst(IntValue(10)).PushConst(IntValue(3)).Math(CODE_SUB);      // 7
  f.PushConst(IntValue(3)).Add<CodeMath3>(CODE_SUB).left = IntValue(10);  // 7
  f.Math(CODE_ADD);
  f.PushConst(IntValue(10)).MathConst(CODE_SUB, IntValue(3)).Math(CODE_ADD);  // 21
  CodeMath3& both = f.Add<CodeMath3>(CODE_SUB);                              // 10 - 3 from the node alone
  both.left = IntValue(10);
  both.right = IntValue(3);
  f.Math(CODE_ADD).ReturnValue();  // 28
  ASSERT_TRUE(Run(Register(f)));
  EXPECT_EQ(PopInt(), 28);
  ExpectAtRest();

  QMObject left = StringCell("a");
  TestClassObject object("P");
  QMObject right = ObjectCell(&object);
  RefLedger ledger;
  ledger.Track(left.value.stringVal, "left");
  ledger.Track(&object, "right");
  FunctionBuilder join("join");
  join.Parms(2).Returns().PushLocal(0).PushLocal(1).Math(CODE_ADD).ReturnValue();
  ASSERT_TRUE(Run(Register(join), {left, right}));
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(&object));
  EXPECT_EQ(PopText(), std::string("a[P]Object ") + address);
  ledger.Expect({{left.value.stringVal, -1}, {&object, -1}});  // the arguments' references only
  ExpectAtRest();
}

TEST_F(OperatorNodeTest, UnaryNodesChangeTheTopInPlace) {
  TestClassObject object("P");
  QMObject objectCell = ObjectCell(&object);
  RefLedger ledger;
  ledger.Track(&object, "object");
  struct Row {
    QMObject in;
    std::string bitNot;
    std::string logicalNot;
  } rows[] = {
      {IntValue(5), "i-6", "false"},          {UIntValue(0), "u4294967295", "true"},
      {FloatValue(2.7f), "f-3.000000", "false"}, {BoolValue(false), "true", "true"},
      {LongValue(0), "l-1", "true"},          {NullValue(), "null", "true"},
      {objectCell, "null", "false"},
  };
  FunctionBuilder bnot("bnot");
  bnot.Parms(1).Returns().PushLocal(0).Add<CodeBNot>();
  bnot.ReturnValue();
  FunctionBuilder lnot("lnot");
  lnot.Parms(1).Returns().PushLocal(0).Not().ReturnValue();
  FunctionCode* bitNot = Register(bnot);
  FunctionCode* logicalNot = Register(lnot);
  for (Row& row : rows) {
    ValueAddRef(row.in);
    ASSERT_TRUE(Run(bitNot, {row.in}));
    EXPECT_EQ(Describe(PopResult()), row.bitNot);
    ValueAddRef(row.in);
    ASSERT_TRUE(Run(logicalNot, {row.in}));
    EXPECT_EQ(Describe(PopResult()), row.logicalNot);
  }
  ledger.Expect();  // the object operand was released by both
  ValueRelease(objectCell);
  ExpectAtRest();
}

TEST_F(OperatorNodeTest, ShortCircuitsLeaveTheDecidingOperand) {
  // a && fail   and   a || fail: the right side runs only when needed.
  for (int32_t code : {CODE_AND, CODE_OR}) {
    struct Row {
      QMObject left;
      bool rightRuns;
    } rows[] = {{IntValue(0), code == CODE_OR}, {StringCell("a"), code == CODE_AND},
                {LongValue(4294967296LL), code == CODE_AND}, {NullValue(), code == CODE_OR}};
    for (Row& row : rows) {
      FunctionBuilder f("f");
      f.Parms(1).Returns().PushLocal(0);
      CodeEAndEOr3& node = f.Add<CodeEAndEOr3>(code);
      f.PushConst(IntValue(99));
      node.target = f.Next() - 1;
      f.ReturnValue();
      ValueAddRef(row.left);
      ASSERT_TRUE(Run(Register(f), {row.left}));
      QMObject result = PopResult();
      if (row.rightRuns) {
        EXPECT_EQ(Describe(result), "i99");
      } else {
        EXPECT_EQ(Describe(result), Describe(row.left));  // the operand itself, not a bool
      }
      ValueRelease(result);
      ValueRelease(row.left);
      ExpectAtRest();
    }
  }
}

// ---- increments -------------------------------------------------------------------

TEST_F(OperatorNodeTest, LocalIncrementsWrapAndPushTheNewValue) {
  struct Row {
    QMObject start;
    int32_t delta;
    std::string after;
  } rows[] = {
      {IntValue(INT32_MAX), 1, "i-2147483648"}, {UIntValue(4294967295u), 1, "u0"},
      {LongValue(-1), 1, "l0"},                 {FloatValue(1.5f), -1, "f0.500000"},
      {UIntValue(0), -1, "u4294967295"},        {BoolValue(true), 1, "true"},
      {NullValue(), -1, "null"},
  };
  for (const Row& row : rows) {
    // local0 = start; local0 op with push; return the pushed value
    FunctionBuilder f("f");
    f.Locals(1).Returns().StoreLocalConst(0, row.start).StepLocal(0, row.delta, true).ReturnValue();
    ASSERT_TRUE(Run(Register(f)));
    EXPECT_EQ(Describe(PopResult()), row.after);
    ExpectAtRest();
  }

  // A string is left as it is; the pushed copy holds one more reference.
  QMObject text = StringCell("s");
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "string");
  FunctionBuilder f("f");
  f.Parms(1).Returns().StepLocal(0, 1, true).ReturnValue();
  ValueAddRef(text);
  ASSERT_TRUE(Run(Register(f), {text}));
  QMObject result = PopResult();
  EXPECT_EQ(result.value.stringVal, text.value.stringVal);
  ledger.Expect({{text.value.stringVal, 1}});  // the argument's reference back, the pushed copy's taken
  ValueRelease(result);
  ValueRelease(text);
}

TEST_F(OperatorNodeTest, IncrementsReachEveryOperandKind) {
  // A class with one member, a module with one variable, a capture and a
  // bracket entry pushed beforehand.
  ClassCode* cls = ScriptClass("Counter", {"count"});
  ClassObject* self = NewObject(cls);
  self->GetProperty(0)->value = IntValue(10);
  ModuleCode* module = m_program.AddModule("mod");
  const int32_t moduleVar = AddGlobal("mod::v", IntValue(20));
  module->variables["v"] = moduleVar;
  gc.program.modules["mod"] = module;
  const int32_t global = AddGlobal("g", IntValue(30));
  QMObjectHandle captured;
  captured.value = IntValue(40);
  BracketCatch pending;
  pending.value = IntValue(50);

  // Line 5 stands in for a capture and a bracket read, line 6 for the
  // bracket write that takes the kept value.
  OnLine(5, [&] {
    ASSERT_TRUE(vm->catchInfoStack.Push(CatchInfo{&captured, nullptr}));
    ASSERT_TRUE(vm->bracketStack.Push(pending));
  });
  std::string written;
  OnLine(6, [&] {
    BracketCatch used;
    ASSERT_TRUE(vm->bracketStack.Pop(used));
    written = Describe(used.value);
  });

  FunctionBuilder f("Counter.f");
  f.Locals(1).Returns().StoreLocalConst(0, IntValue(60));
  Step(f, 1, OPERAND_LOCAL, 0);
  Step(f, 1, OPERAND_GLOBAL, global);
  Step(f, 1, OPERAND_GLOBAL, -1, "g");             // by name
  Step(f, -1, OPERAND_MEMBER, -1, "count");        // by name in the class
  Step(f, 1, OPERAND_MEMBER, 0);                   // by index
  CodeSelfAddDec3& qualified = Step(f, 1, OPERAND_MODULE, -1, "v");
  qualified.operand.moduleName = "mod";
  Step(f.Line(5), 1, OPERAND_CATCH);
  Step(f, 1, OPERAND_BRACKET);
  f.Line(6).PushConst(IntValue(70));
  Step(f, -1, OPERAND_STACK, -1, "", true);        // the top in place, then a copy pushed
  f.Math(CODE_ADD).ReturnValue();                  // 69 + 69
  FunctionCode* fn = Register(f);
  fn->ownerClass = cls;

  ASSERT_TRUE(Run(fn, {}, self));
  EXPECT_EQ(PopInt(), 138);
  EXPECT_EQ(Describe(Global(global)->value), "i32");
  EXPECT_EQ(Describe(self->GetProperty(0)->value), "i10");
  EXPECT_EQ(Describe(Global(moduleVar)->value), "i21");
  EXPECT_EQ(Describe(captured.value), "i41");
  EXPECT_EQ(written, "i51");  // the kept value was stepped in place

  // The names were resolved once: the operands now carry kind 2 or the index.
  auto* byName = static_cast<CodeSelfAddDec3*>(fn->codes[3].get());
  EXPECT_EQ(byName->operand.LoadKind(), OPERAND_GLOBAL);
  EXPECT_EQ(byName->operand.LoadIndex(), global);
  auto* member = static_cast<CodeSelfAddDec3*>(fn->codes[4].get());
  EXPECT_EQ(member->operand.LoadKind(), OPERAND_MEMBER);
  EXPECT_EQ(member->operand.LoadIndex(), 0);
  EXPECT_EQ(qualified.operand.LoadKind(), OPERAND_GLOBAL);
  EXPECT_EQ(qualified.operand.LoadIndex(), moduleVar);
  // Every lock word is free again.
  for (QMObjectHandle* handle : {Global(global), Global(moduleVar), self->GetProperty(0), &captured}) {
    EXPECT_EQ(handle->lockWord.Load(), 0u);
  }
  ExpectAtRest();
}

// The failures of increments and compound assignments: exact texts, nothing
// changed, nothing held, the references of consumed entries dropped.
TEST_F(OperatorNodeTest, FailuresNameTheirTargetAndChangeNothing) {
  ClassCode* cls = ScriptClass("Counter", {"count"});
  ClassObject* self = NewObject(cls);
  self->GetProperty(0)->value = IntValue(1);
  const int32_t held = AddGlobal("held", IntValue(5));
  ASSERT_TRUE(Global(held)->lockWord.TryExclusive(kOtherInterpreter));
  ASSERT_TRUE(self->GetProperty(0)->lockWord.TryExclusive(kOtherInterpreter));
  QMObjectHandle captured;
  captured.value = IntValue(7);
  ASSERT_TRUE(captured.lockWord.TryExclusive(kOtherInterpreter));
  TestClassObject owner("Owner");
  RefLedger ledger;
  ledger.Track(&owner, "capture owner");

  struct Row {
    const char* what;
    std::function<void(FunctionBuilder&)> build;
    bool withCapture;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"++ global held elsewhere", [&](FunctionBuilder& b) { Step(b, 1, OPERAND_GLOBAL, held, "held"); }, false,
       "SyncException: multi thread access at the same time! 'held'!"},
      {"+= global held elsewhere",
       [&](FunctionBuilder& b) { Assign(b, CODE_ADD_ASSIGN, OPERAND_GLOBAL, held, "held").right.constant = IntValue(1); },
       false, "SyncException: multi thread access at the same time! 'held'!"},
      {"++ member held elsewhere", [&](FunctionBuilder& b) { Step(b, 1, OPERAND_MEMBER, 0, "count"); }, false,
       "SyncException: multi thread access at the same time! 'this'!"},
      {"+= member held elsewhere",
       [&](FunctionBuilder& b) { Assign(b, CODE_ADD_ASSIGN, OPERAND_MEMBER_ASSIGN, 0, "count").right.constant = IntValue(1); },
       false, "SyncException: multi thread access at the same time! 'this.property'!"},
      {"++ captured handle held elsewhere", [&](FunctionBuilder& b) { Step(b, 1, OPERAND_CATCH); }, true,
       "SyncException: multi thread access at the same time! '++'!"},
      {"++ unknown global", [&](FunctionBuilder& b) { Step(b, 1, OPERAND_GLOBAL, -1, "nowhere"); }, false,
       "NotFindException:can't find 'nowhere'"},
      {"++ unknown module variable",
       [&](FunctionBuilder& b) { Step(b, 1, OPERAND_MODULE, -1, "v").operand.moduleName = "nomod"; }, false,
       "NotFindException:can't find 'nomod::v'"},
      {"++ this.missing",
       [&](FunctionBuilder& b) { Step(b, 1, OPERAND_MEMBER, -1, "missing").operand.thisOnly = 1; }, false,
       "NotFindException:can't find 'missing' in class 'Counter'"},
  };
  bool withCapture = false;
  OnLine(3, [&] {
    if (!withCapture) return;
    owner.AddRef();
    ASSERT_TRUE(vm->catchInfoStack.Push(CatchInfo{&captured, &owner}));
  });
  for (const Row& row : rows) {
    FunctionBuilder f("Counter.f");
    f.Line(3);
    row.build(f);
    FunctionCode* fn = Register(f);
    fn->ownerClass = cls;
    withCapture = row.withCapture;
    ledger.Snapshot();
    ASSERT_FALSE(Run(fn, {}, self)) << row.what;
    EXPECT_EQ(TakeException(), row.text + "\nat Counter.f [test.qm:3]") << row.what;
    ledger.Expect();  // a capture's owner reference was dropped by the failing step
    EXPECT_EQ(Describe(Global(held)->value), "i5") << row.what;
    EXPECT_EQ(Describe(self->GetProperty(0)->value), "i1") << row.what;
    EXPECT_EQ(Describe(captured.value), "i7") << row.what;
    EXPECT_EQ(Global(held)->lockWord.Owner(), kOtherInterpreter);
    EXPECT_EQ(self->GetProperty(0)->lockWord.Owner(), kOtherInterpreter);
    ExpectAtRest();
  }
  Global(held)->lockWord.ReleaseExclusive();
  self->GetProperty(0)->lockWord.ReleaseExclusive();
  captured.lockWord.ReleaseExclusive();
}

// ---- compound assignments ----------------------------------------------------------

TEST_F(OperatorNodeTest, CompoundAssignmentsApplyTheirOperator) {
  struct Row {
    int32_t code;
    QMObject start;
    QMObject right;
    int32_t preStep;
    std::string after;
  } rows[] = {
      {CODE_MUL_ASSIGN, IntValue(6), IntValue(7), 0, "i42"},
      {CODE_DIV_ASSIGN, IntValue(7), IntValue(2), 0, "i3"},
      {CODE_DIV_ASSIGN, IntValue(7), IntValue(0), 0, "null"},
      {CODE_MOD_ASSIGN, IntValue(7), FloatValue(2.5f), 0, "i1"},
      {CODE_ADD_ASSIGN, UIntValue(3), IntValue(5), 0, "i8"},
      {CODE_SUB_ASSIGN, UIntValue(3), IntValue(5), 0, "u4294967294"},
      {CODE_SHL_ASSIGN, IntValue(1), IntValue(33), 0, "i2"},
      {CODE_SHR_ASSIGN, LongValue(-16), IntValue(2), 0, "l-4"},
      {CODE_BIT_OR_ASSIGN, IntValue(-1), LongValue(4294967296LL), 0, "l-1"},
      {CODE_BIT_AND_ASSIGN, IntValue(-1), LongValue(4294967296LL), 0, "i0"},
      {CODE_BIT_XOR_ASSIGN, IntValue(6), IntValue(3), 0, "i5"},
      {CODE_ADD_ASSIGN, IntValue(1), IntValue(10), CodeMathAssign::PRE_STEP_INCREMENT, "i12"},
      {CODE_MUL_ASSIGN, IntValue(3), IntValue(10), CodeMathAssign::PRE_STEP_DECREMENT, "i20"},
  };
  for (const Row& row : rows) {
    FunctionBuilder f("f");
    f.Locals(1).Returns().StoreLocalConst(0, row.start);
    CodeMathAssign& node = Assign(f, row.code, OPERAND_LOCAL, 0);
    node.right.constant = row.right;
    node.preStep = row.preStep;
    f.PushLocal(0).ReturnValue();
    ASSERT_TRUE(Run(Register(f)));
    EXPECT_EQ(Describe(PopResult()), row.after) << "code " << row.code;
    ExpectAtRest();
  }
}

TEST_F(OperatorNodeTest, CompoundAssignmentRightOperandsAndReferences) {
  // s += <right> on a string local, with the right side popped, taken from
  // a kept bracket value (consumed or not) and from a captured handle.
  QMObject start = StringCell("s");
  QMObject popped = StringCell("p");
  QMObject kept = StringCell("k");
  QMObjectHandle captured;
  captured.value = StringCell("c");
  TestClassObject container("Box");
  TestClassObject owner("Owner");
  RefLedger ledger;
  for (const QMObject* cell : {&start, &popped, &kept, &captured.value}) {
    ledger.Track(cell->value.stringVal, Describe(*cell));
  }
  ledger.Track(&container, "container");
  ledger.Track(&owner, "owner");

  // Line 2 stands in for two bracket reads and a capture.
  OnLine(2, [&] {
    for (int32_t i = 0; i < 2; ++i) {
      BracketCatch pending;
      container.AddRef();
      pending.object = &container;
      pending.key = IntValue(i);
      ValueCopy(pending.value, kept);
      ASSERT_TRUE(vm->bracketStack.Push(pending));
    }
    owner.AddRef();
    ASSERT_TRUE(vm->catchInfoStack.Push(CatchInfo{&captured, &owner}));
  });

  FunctionBuilder f("f");
  f.Parms(2).Returns().Line(2);
  f.PushLocal(1);
  Assign(f, CODE_ADD_ASSIGN, OPERAND_LOCAL, 0).right.kind = OPERAND_STACK;  // s + "p"
  CodeMathAssign& fromCapture = Assign(f, CODE_ADD_ASSIGN, OPERAND_LOCAL, 0);
  fromCapture.right.kind = OPERAND_CATCH;  // + "c", capture stays
  CodeMathAssign& fromCaptureConsumed = Assign(f, CODE_ADD_ASSIGN, OPERAND_LOCAL, 0);
  fromCaptureConsumed.right.kind = OPERAND_CATCH;
  fromCaptureConsumed.right.consume = 1;  // + "c", capture popped
  Assign(f, CODE_ADD_ASSIGN, OPERAND_LOCAL, 0).right.kind = OPERAND_BRACKET;  // + "k", entry stays
  CodeMathAssign& consumed = Assign(f, CODE_ADD_ASSIGN, OPERAND_LOCAL, 0);
  consumed.right.kind = OPERAND_BRACKET;
  consumed.right.consume = 1;  // + "k", entry popped
  CodeMathAssign& consumed2 = Assign(f, CODE_ADD_ASSIGN, OPERAND_LOCAL, 0);
  consumed2.right.kind = OPERAND_BRACKET;
  consumed2.right.consume = 1;  // + "k", the other entry popped
  f.PushLocal(0).ReturnValue();
  ValueAddRef(start);
  ValueAddRef(popped);
  ASSERT_TRUE(Run(Register(f), {start, popped}));
  EXPECT_EQ(PopText(), "spcckkk");
  // Every operand gave back what it took: the consumed entries their
  // references, the arguments theirs.
  ledger.Expect();
  EXPECT_EQ(captured.lockWord.Load(), 0u);
  ExpectAtRest();
  ValueRelease(start);
  ValueRelease(popped);
  ValueRelease(kept);
  ValueRelease(captured.value);
}

// A right operand read from a captured handle that another interpreter holds
// exclusively cannot be read: the statement fails, changes nothing and holds
// nothing; a try block takes the failure and the capture is cut away.
TEST_F(OperatorNodeTest, AHeldRightOperandFailsTheCompoundAssignment) {
  const int32_t target = AddGlobal("total", IntValue(1));
  QMObjectHandle captured;
  captured.value = IntValue(5);
  TestClassObject owner("Owner");
  RefLedger ledger;
  ledger.Track(&owner, "owner");

  for (bool full : {false, true}) {
    // Held exclusively by another interpreter, or with no room for a reader.
    if (full) {
      for (int32_t i = 0; i < 0xFFFF; ++i) ASSERT_EQ(captured.lockWord.TryShared(3), SharedHold::kCounted);
    } else {
      ASSERT_TRUE(captured.lockWord.TryExclusive(kOtherInterpreter));
    }
    owner.AddRef();
    ASSERT_TRUE(vm->catchInfoStack.Push(CatchInfo{&captured, &owner}));
    // try { total += <capture> } catch (e) { } return e
    FunctionBuilder f("f");
    f.Locals(1).Returns().Try(0, [&](FunctionBuilder& b) {
      CodeMathAssign& node = Assign(b.Line(4), CODE_ADD_ASSIGN, OPERAND_GLOBAL, target, "total");
      node.right.kind = OPERAND_CATCH;
      node.preStep = CodeMathAssign::PRE_STEP_INCREMENT;
    }, {});
    f.PushLocal(0).ReturnValue();
    // The capture was made by an earlier statement of the caller: the catch
    // inside f does not reach below f's frame, so it stays.
    ASSERT_TRUE(Run(Register(f)));
    EXPECT_EQ(PopText(), "SyncException: multi thread access at the same time! '++'!\nat f [test.qm:4]");
    EXPECT_EQ(Describe(Global(target)->value), "i1");  // no pre-step either
    EXPECT_EQ(Global(target)->lockWord.Load(), 0u);
    EXPECT_EQ(vm->catchInfoStack.Depth(), 1);
    vm->catchInfoStack.CutTo(0, [](CatchInfo& entry) { entry.owner->Release(); });
    ledger.Expect();
    ExpectAtRest();
    if (full) {
      for (int32_t i = 0; i < 0xFFFF; ++i) captured.lockWord.ReleaseShared(SharedHold::kCounted);
    } else {
      captured.lockWord.ReleaseExclusive();
    }
  }
}

TEST_F(OperatorNodeTest, CompoundAssignmentsOnGlobalsResolveAndLock) {
  ModuleCode* module = m_program.AddModule("lib");
  const int32_t libVar = AddGlobal("lib::n", IntValue(1));
  module->variables["n"] = libVar;
  gc.program.modules["lib"] = module;
  const int32_t plain = AddGlobal("n", IntValue(100));
  QMObject text = StringCell("x");
  const int32_t joined = AddGlobal("joined", text);
  ValueAddRef(text);
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "old text");

  FunctionBuilder f("lib.f");
  CodeMathAssign& own = Assign(f, CODE_ADD_ASSIGN, OPERAND_OWN_MODULE, -1, "n");  // the module's n
  own.right.constant = IntValue(1);
  CodeMathAssign& fallback = Assign(f, CODE_ADD_ASSIGN, OPERAND_OWN_MODULE, -1, "joined");  // a global
  fallback.right.constant = IntValue(2);
  // No class: the module's n again, before the global of that name.
  CodeMathAssign& member = Assign(f, CODE_MUL_ASSIGN, OPERAND_MEMBER_ASSIGN, -1, "n");
  member.right.constant = IntValue(3);
  FunctionCode* fn = Register(f);
  fn->ownerModule = module;
  for (int32_t run = 0; run < 2; ++run) ASSERT_TRUE(Run(fn));
  EXPECT_EQ(Describe(Global(libVar)->value), "i21");  // (1 + 1) * 3, then (6 + 1) * 3
  EXPECT_EQ(Describe(Global(plain)->value), "i100");
  EXPECT_EQ(Describe(Global(joined)->value), "sx22");
  ledger.Expect({{text.value.stringVal, -1}});  // the replaced string was released
  EXPECT_EQ(own.operand.LoadKind(), OPERAND_GLOBAL);
  EXPECT_EQ(own.operand.LoadIndex(), libVar);
  EXPECT_EQ(member.operand.LoadKind(), OPERAND_GLOBAL);
  EXPECT_EQ(member.operand.LoadIndex(), libVar);
  ValueRelease(text);
  ExpectAtRest();
}

}  // namespace QM_FILE_ID
}  // namespace
