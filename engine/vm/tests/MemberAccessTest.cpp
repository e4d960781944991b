// Member access through property paths: reads, stores, method values and
// increments through paths from every root form, the not-found and sync
// texts, the lock words left behind (none), and reference balance.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FusedSteps.h"
#include "ProgramFixture.h"
#include "RefLedger.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;

// Node: members a, b, v, me; method f() answers 7. Holder: member node.
// n1.a = n2, n2.v = 42, n1.me = n1; the global g and holder.node hold n1.
class MemberAccessTest : public ProgramFixture {
 protected:
  MemberAccessTest() {
    FunctionBuilder f("f", "Node");
    f.Returns().PushConst(IntValue(7)).ReturnValue();
    node = DefineClass(ClassBuilder("Node").Members({"a", "b", "v", "me"}).Method("f", std::move(f)));
    holderClass = DefineClass(ClassBuilder("Holder").Members({"node"}));
    n1 = NewObject(node);
    n2 = NewObject(node);
    holder = NewObject(holderClass);
    Set(n1, "a", Holding(n2));
    Set(n2, "v", IntValue(42));
    Set(n1, "me", Holding(n1));
    Set(holder, "node", Holding(n1));
    g = AddGlobal("g", Holding(n1));
  }

  static void Set(ClassObject* object, const char* name, const QMObject& value) {
    QMObjectHandle* handle = Member(object, name);
    ValueRelease(handle->value);
    handle->value = value;
  }
  // A function of class Holder (so member names resolve in Holder), run
  // with holder as this and n1 as its argument 0.
  FunctionCode* HolderFunction(FunctionBuilder& builder) { return RegisterIn(holderClass, builder); }
  bool RunOnHolder(FunctionCode* fn) { return Run(fn, {Holding(n1)}, holder); }

  // Every lock word of the objects is back at 0.
  void ExpectNoLocks() {
    for (ClassObject* object : {n1, n2, holder}) {
      EXPECT_EQ(object->lockWord.Load(), 0u);
      for (int32_t i = 0; i < object->PropertyCount(); ++i) {
        EXPECT_EQ(object->GetProperty(i)->lockWord.Load(), 0u) << object->GetQMClassName() << " member " << i;
      }
    }
    EXPECT_EQ(Global(g)->lockWord.Load(), 0u);
  }

  ClassCode* node = nullptr;
  ClassCode* holderClass = nullptr;
  ClassObject* n1 = nullptr;
  ClassObject* n2 = nullptr;
  ClassObject* holder = nullptr;
  int32_t g = -1;
};

TEST_F(MemberAccessTest, ReadsThroughAPathFromEveryRootForm) {
  struct Row {
    const char* label;
    std::function<void(FunctionBuilder&)> emit;
    int32_t resolved;  // the code of the reading node after the run
  } rows[] = {
      {"local", [](FunctionBuilder& f) { AtSlot(Push(f, CODE_PUSH_L_P, "n", {"a", "v"}).operand, 0); }, CODE_PUSH_L_P},
      {"global", [](FunctionBuilder& f) { Push(f, CODE_PUSH_GN_P, "g", {"a", "v"}); }, CODE_PUSH_GI_P},
      {"member of this", [](FunctionBuilder& f) { Push(f, CODE_PUSH_TN_P, "node", {"a", "v"}); }, CODE_PUSH_TI_P},
      {"popped value",
       [](FunctionBuilder& f) {
         f.PushLocal(0);
         Push(f, CODE_PUSH_S1_P, "", {"a", "v"});
       },
       CODE_PUSH_S1_P},
  };
  RefLedger ledger;
  ledger.Track(n1, "n1");
  ledger.Track(n2, "n2");
  for (const Row& row : rows) {
    FunctionBuilder f(row.label);
    f.Parms(1).Returns();
    row.emit(f);
    f.ReturnValue();
    FunctionCode* fn = HolderFunction(f);
    for (int run = 0; run < 2; ++run) {
      ledger.Snapshot();
      ASSERT_TRUE(RunOnHolder(fn)) << row.label << ": " << TakeException();
      EXPECT_EQ(PopInt(), 42) << row.label;
      ledger.Expect();  // the argument's reference went with the frame
    }
    EXPECT_EQ(fn->codes[fn->codes.size() - 2]->LoadType(), row.resolved) << row.label;
    ExpectAtRest();
    ExpectNoLocks();
  }
}

TEST_F(MemberAccessTest, SuperCountsStepUpTheParentChain) {
  // Child redeclares v; a super count of 1 reads the parent's v.
  ClassCode* child = DefineClass(ClassBuilder("Child", "Node").Members({"v"}));
  ClassObject* c = NewObject(child);
  Set(c, "v", IntValue(1));
  c->GetProperty(node->FindProperty("v"))->value = IntValue(2);
  Set(n1, "b", Holding(c));
  FunctionBuilder f("f");
  f.Parms(1).Returns();
  CodePush3& plain = Push(f, CODE_PUSH_L_P, "n", {"b", "v"});
  AtSlot(plain.operand, 0);
  CodePush3& super = Push(f, CODE_PUSH_L_P_SUPER, "n", {"b", "v"});
  AtSlot(super.operand, 0);
  super.operand.superCounts = {0, 1};
  f.MathConst(CODE_MUL, IntValue(10)).Math(CODE_ADD).ReturnValue();
  ASSERT_TRUE(Run(Register(f), {Holding(n1)})) << TakeException();
  EXPECT_EQ(PopInt(), 21);
  // Beyond the chain counts as not found.
  FunctionBuilder beyond("beyond");
  beyond.Parms(1).Returns();
  CodePush3& far = Push(beyond, CODE_PUSH_L_P_SUPER, "n", {"b", "v"});
  AtSlot(far.operand, 0);
  far.operand.superCounts = {0, 2};
  beyond.ReturnValue();
  EXPECT_FALSE(Run(Register(beyond), {Holding(n1)}));
  EXPECT_EQ(TakeException(), "NotFindException:can't find '.v' in class 'Child'\nat beyond [test.qm:1]");
  ExpectAtRest();
  ExpectNoLocks();
}

TEST_F(MemberAccessTest, MissingMembersAndNonObjectsRaiseTheNotFoundTexts) {
  struct Row {
    std::vector<std::string> path;
    QMObject root;
    const char* text;
  } rows[] = {
      {{"b", "v"}, {}, "NotFindException:can't find '.v' in 'null'"},  // n1.b is null
      {{"a", "zz"}, {}, "NotFindException:can't find '.zz' in class 'Node'"},
      {{"a", "v", "x"}, {}, "NotFindException:can't find '.x' in a number '42'"},
      {{"a"}, IntValue(5), "NotFindException:can't find '.a' in a number '5'"},
      {{"zz"}, {}, "NotFindException:can't find '.zz' in class 'Node'"},
  };
  for (Row& row : rows) {
    FunctionBuilder f("f");
    f.Parms(1).Returns();
    AtSlot(Push(f, CODE_PUSH_L_P, "n", row.path).operand, 0);
    f.ReturnValue();
    const QMObject root = row.root.type == QM_TYPE_NULL ? Holding(n1) : row.root;
    EXPECT_FALSE(Run(Register(f), {root}));
    EXPECT_EQ(TakeException(), std::string(row.text) + "\nat f [test.qm:1]");
    ExpectAtRest();
    ExpectNoLocks();
  }
}

TEST_F(MemberAccessTest, AMethodNameReadAsAValueIsBoundToItsObject) {
  struct Row {
    std::vector<std::string> path;
    ClassObject* bound;
  } rows[] = {{{"a", "f"}, n2}, {{"f"}, n1}};
  for (const Row& row : rows) {
    FunctionBuilder f("f");
    f.Parms(1).Returns();
    AtSlot(Push(f, CODE_PUSH_L_P, "n", row.path).operand, 0);
    f.ReturnValue();
    RefLedger ledger;
    ledger.Track(row.bound, "bound");
    ASSERT_TRUE(Run(Register(f), {Holding(n1)})) << TakeException();
    QMObject value = PopResult();
    ASSERT_EQ(value.type, QM_TYPE_FUNCTION);
    EXPECT_EQ(value.value.funcVal->boundObject, row.bound);
    EXPECT_EQ(value.value.funcVal->functionIndex, node->FindFunc("f"));
    EXPECT_EQ(value.value.funcVal->GetRefCount(), 1);
    ledger.Expect({{row.bound, +1}});
    ValueRelease(value);  // the last count frees it with its object reference
    ledger.Expect();
    ExpectAtRest();
  }
}

TEST_F(MemberAccessTest, StoresThroughAPathFromEveryRootForm) {
  const int32_t mv = DefineModuleVariable(DefineModule("m"), "mv", Holding(n1));
  QMObject text = StringCell("old");
  Set(n2, "b", text);
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "old text");
  struct Row {
    const char* label;
    std::function<void(FunctionBuilder&)> emit;
    int32_t want;
  } rows[] = {
      {"local", [](FunctionBuilder& f) { f.PushConst(IntValue(1)).Add<CodeMoveIndexObj>(CODE_MOVE_L_P, 0).path = {"a", "b"}; }, 1},
      {"local constant",
       [](FunctionBuilder& f) { f.Add<CodeMoveIndexObjConst>(CODE_MOVE_CONST_L_P, 0, IntValue(2)).path = {"a", "b"}; }, 2},
      {"global", [](FunctionBuilder& f) { f.PushConst(IntValue(3)).Add<CodeMoveNameObj>("g").path = {"a", "b"}; }, 3},
      {"global constant", [](FunctionBuilder& f) { f.Add<CodeMoveNameObjConst>("g", IntValue(4)).path = {"a", "b"}; }, 4},
      {"module variable",
       [](FunctionBuilder& f) { f.PushConst(IntValue(5)).Add<CodeMoveModuleObj>("mv", "m").path = {"a", "b"}; }, 5},
      {"member of this",
       [](FunctionBuilder& f) { f.PushConst(IntValue(6)).Add<CodeMoveThisObj>(CODE_MOVE_TN_P, "node").path = {"a", "b"}; }, 6},
      {"member of this constant",
       [](FunctionBuilder& f) {
         f.Add<CodeMoveThisObjConst>(CODE_MOVE_CONST_TN_P, "node", IntValue(7)).path = {"a", "b"};
       },
       7},
      {"popped root",
       [](FunctionBuilder& f) { f.PushConst(IntValue(8)).PushLocal(0).Add<CodeMoveStackObj>(CODE_MOVE_S1_P).path = {"a", "b"}; }, 8},
      {"popped root constant",
       [](FunctionBuilder& f) {
         f.PushLocal(0).Add<CodeMoveStackObjConst>(CODE_MOVE_CONST_S1_P, IntValue(9)).path = {"a", "b"};
       },
       9},
  };
  bool first = true;
  for (const Row& row : rows) {
    FunctionBuilder f(row.label);
    f.Parms(1);
    row.emit(f);
    FunctionCode* fn = HolderFunction(f);
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(RunOnHolder(fn)) << row.label << ": " << TakeException();
      EXPECT_EQ(Member(n2, "b")->value.type, QM_TYPE_INT) << row.label;
      EXPECT_EQ(Member(n2, "b")->value.value.intVal, row.want) << row.label;
      if (first) ledger.Expect({{text.value.stringVal, -1}});  // the old value's reference went
      first = false;
      ExpectAtRest();
      ExpectNoLocks();
    }
  }
  EXPECT_EQ(Global(mv)->lockWord.Load(), 0u);
}

TEST_F(MemberAccessTest, APathThroughTheSameMemberTwiceCanStillWriteIt) {
  // n.me.me = n: the walk holds n.me shared and then wants it exclusively.
  FunctionBuilder f("f");
  f.Parms(1).PushLocal(0).Add<CodeMoveIndexObj>(CODE_MOVE_L_P, 0).path = {"me", "me"};
  RefLedger ledger;
  ledger.Track(n1, "n1");
  ASSERT_TRUE(Run(Register(f), {Holding(n1)})) << TakeException();
  EXPECT_EQ(Member(n1, "me")->value.value.objectVal, n1);
  ledger.Expect();  // the new member value replaced the old one, the argument went with the frame
  ExpectAtRest();
  ExpectNoLocks();
}

// Conflicts on the way: the text names the path up to the refused element,
// or the root variable; every hold taken before is given back, and the
// other interpreter's hold is untouched.
TEST_F(MemberAccessTest, LockConflictsNameThePathOrTheRoot) {
  struct Row {
    const char* label;
    std::function<LockWord&()> word;
    bool exclusive;  // the other interpreter's hold
    std::function<void(FunctionBuilder&)> emit;
    const char* name;
  } rows[] = {
      {"write under a reader", [&]() -> LockWord& { return Member(n2, "v")->lockWord; }, false,
       [](FunctionBuilder& f) { f.Add<CodeMoveIndexObjConst>(CODE_MOVE_CONST_L_P, 0, IntValue(1)).path = {"a", "v"}; },
       ".a.v"},
      {"write through a written element", [&]() -> LockWord& { return Member(n1, "a")->lockWord; }, true,
       [](FunctionBuilder& f) { f.Add<CodeMoveIndexObjConst>(CODE_MOVE_CONST_L_P, 0, IntValue(1)).path = {"a", "v"}; },
       ".a"},
      {"read of a written member", [&]() -> LockWord& { return Member(n2, "v")->lockWord; }, true,
       [](FunctionBuilder& f) { AtSlot(Push(f, CODE_PUSH_L_P, "n", {"a", "v"}).operand, 0); }, ".a.v"},
      {"read from a written global", [&]() -> LockWord& { return Global(g)->lockWord; }, true,
       [](FunctionBuilder& f) { Push(f, CODE_PUSH_GN_P, "g", {"a", "v"}); }, "g"},
      {"push of a written global", [&]() -> LockWord& { return Global(g)->lockWord; }, true,
       [](FunctionBuilder& f) { f.PushGlobal("g"); }, "g"},
      {"read from a written member of this", [&]() -> LockWord& { return Member(holder, "node")->lockWord; }, true,
       [](FunctionBuilder& f) { Push(f, CODE_PUSH_TN_P, "node", {"a", "v"}); }, "node"},
      {"call from a written member of this", [&]() -> LockWord& { return Member(holder, "node")->lockWord; }, true,
       [](FunctionBuilder& f) { Call(f, CODE_CALL_TN_P, "node", {"a", "f"}, 0); }, "node"},
      {"call from a written global", [&]() -> LockWord& { return Global(g)->lockWord; }, true,
       [](FunctionBuilder& f) { Call(f, CODE_CALL_GN_P, "g", {"f"}, 0); }, "g"},
      {"store from a written member of this", [&]() -> LockWord& { return Member(holder, "node")->lockWord; }, true,
       [](FunctionBuilder& f) { f.Add<CodeMoveThisObjConst>(CODE_MOVE_CONST_TN_P, "node", IntValue(1)).path = {"v"}; },
       "node"},
      {"push of a written member of this", [&]() -> LockWord& { return Member(holder, "node")->lockWord; }, true,
       [](FunctionBuilder& f) { f.PushMember("node"); }, "node"},
  };
  for (const Row& row : rows) {
    LockWord& word = row.word();
    if (row.exclusive) {
      ASSERT_TRUE(word.TryExclusive(kOtherInterpreter));
    } else {
      ASSERT_EQ(word.TryShared(kOtherInterpreter), SharedHold::kCounted);
    }
    const uint32_t held = word.Load();
    FunctionBuilder f(row.label);
    f.Parms(1).Line(3);
    row.emit(f);
    FunctionCode* fn = HolderFunction(f);
    EXPECT_FALSE(RunOnHolder(fn)) << row.label;
    EXPECT_EQ(TakeException(), std::string("SyncException: multi thread access at the same time! '") + row.name +
                                   "'!\nat " + row.label + " [test.qm:3]")
        << row.label;
    EXPECT_EQ(word.Load(), held) << row.label;
    if (row.exclusive) {
      word.ReleaseExclusive();
    } else {
      word.ReleaseShared(SharedHold::kCounted);
    }
    ExpectAtRest();
    ExpectNoLocks();
  }
}

// n.v++, n.v--, n.v += 10 or n.v -= 10 with n in local 0.
void OneMemberStep(FunctionBuilder& f, int32_t code) {
  PropertyBase* operand = nullptr;
  if (code == CODE_INC || code == CODE_DEC) {
    operand = &f.Add<CodeSelfAddDec3>(code).operand;
  } else {
    CodeMathAssign& assign = f.Add<CodeMathAssign>(code);
    assign.right.constant = IntValue(10);
    operand = &assign.operand;
  }
  operand->StoreRoot(OPERAND_LOCAL, 0);
  operand->rootName = "n";
  operand->path = {"v"};
}

// n.v + n.v (code ADD), or n.v <code> 5, with n in local 0: the pushes and
// the operator that linking fuses into one step with what takes the result.
void MemberOperation(FunctionBuilder& f, int32_t code, bool twoMembers) {
  AtSlot(Push(f, CODE_PUSH_L_P, "n", {"v"}).operand, 0);
  if (twoMembers) {
    AtSlot(Push(f, CODE_PUSH_L_P, "n", {"v"}).operand, 0);
    f.Math(code);
  } else {
    f.MathConst(code, IntValue(5));
  }
}

// if (n.v >= 5) 1 else 2, the value left on the stack.
void MemberCondition(FunctionBuilder& f) {
  MemberOperation(f, CODE_GE, false);
  const int32_t jump = f.Next();
  f.JumpIfFalse(0).PushConst(IntValue(1));
  const int32_t skip = f.Next();
  f.Goto(0);
  f.Patch(jump, f.Next()).PushConst(IntValue(2));
  f.Patch(skip, f.Next());
}

// n.v = n.v + 5.
void MemberIncrease(FunctionBuilder& f) {
  MemberOperation(f, CODE_ADD, false);
  f.Add<CodeMoveIndexObj>(CODE_MOVE_L_P, 0).path = {"v"};
}

// One member of an object in a local or on the stack (p.v, p.v = x), the
// shape most accesses have: every hold another interpreter (or this one)
// may have on the member meets the same answer as on a longer path, and no
// hold or reference is left behind; in lone mode too, where the words are
// checked and taken with plain loads and stores.
TEST_F(MemberAccessTest, OneMemberOfAValueRootHonoursEveryHold) {
  struct Row {
    const char* label;
    std::function<void(FunctionBuilder&)> emit;  // leaves the value read, or nothing
    Hold hold;
    bool reads;
    int32_t want;  // the value read, or n1.v afterwards; 0: the step fails with the sync text
    bool fused = false;  // the first node becomes a fused step on members
  } rows[] = {
      {"read", [](FunctionBuilder& f) { AtSlot(Push(f, CODE_PUSH_L_P, "n", {"v"}).operand, 0); }, kNone, true, 5},
      {"read beside a reader", [](FunctionBuilder& f) { AtSlot(Push(f, CODE_PUSH_L_P, "n", {"v"}).operand, 0); },
       kOtherReader, true, 5},
      {"read under a writer", [](FunctionBuilder& f) { AtSlot(Push(f, CODE_PUSH_L_P, "n", {"v"}).operand, 0); },
       kOtherWriter, true, 0},
      {"read under its own write", [](FunctionBuilder& f) { AtSlot(Push(f, CODE_PUSH_L_P, "n", {"v"}).operand, 0); },
       kOwnWriter, true, 5},
      {"read from the stack",
       [](FunctionBuilder& f) {
         f.PushLocal(0);
         Push(f, CODE_PUSH_S1_P, "", {"v"});
       },
       kNone, true, 5},
      {"read from the stack under a writer",
       [](FunctionBuilder& f) {
         f.PushLocal(0);
         Push(f, CODE_PUSH_S1_P, "", {"v"});
       },
       kOtherWriter, true, 0},
      {"write", [](FunctionBuilder& f) { f.PushConst(IntValue(8)).Add<CodeMoveIndexObj>(CODE_MOVE_L_P, 0).path = {"v"}; },
       kNone, false, 8},
      {"write a constant",
       [](FunctionBuilder& f) { f.Add<CodeMoveIndexObjConst>(CODE_MOVE_CONST_L_P, 0, IntValue(9)).path = {"v"}; }, kNone,
       false, 9},
      {"write under a reader",
       [](FunctionBuilder& f) { f.PushConst(IntValue(8)).Add<CodeMoveIndexObj>(CODE_MOVE_L_P, 0).path = {"v"}; },
       kOtherReader, false, 0},
      {"write a constant under a writer",
       [](FunctionBuilder& f) { f.Add<CodeMoveIndexObjConst>(CODE_MOVE_CONST_L_P, 0, IntValue(9)).path = {"v"}; },
       kOtherWriter, false, 0},
      {"write under its own write",
       [](FunctionBuilder& f) { f.PushConst(IntValue(8)).Add<CodeMoveIndexObj>(CODE_MOVE_L_P, 0).path = {"v"}; },
       kOwnWriter, false, 0},
      {"write to the stack root",
       [](FunctionBuilder& f) { f.PushConst(IntValue(7)).PushLocal(0).Add<CodeMoveStackObj>(CODE_MOVE_S1_P).path = {"v"}; },
       kNone, false, 7},
      {"increment", [](FunctionBuilder& f) { OneMemberStep(f, CODE_INC); }, kNone, false, 6},
      {"decrement under a writer", [](FunctionBuilder& f) { OneMemberStep(f, CODE_DEC); }, kOtherWriter, false, 0},
      {"compound assignment", [](FunctionBuilder& f) { OneMemberStep(f, CODE_ADD_ASSIGN); }, kNone, false, 15},
      {"compound assignment under a reader", [](FunctionBuilder& f) { OneMemberStep(f, CODE_SUB_ASSIGN); },
       kOtherReader, false, 0},
      {"write to the stack root under a reader",
       [](FunctionBuilder& f) {
         f.PushLocal(0).Add<CodeMoveStackObjConst>(CODE_MOVE_CONST_S1_P, IntValue(7)).path = {"v"};
       },
       kOtherReader, false, 0},
      {"sum of two members", [](FunctionBuilder& f) { MemberOperation(f, CODE_ADD, true); }, kNone, true, 10, true},
      {"sum of two members under a writer", [](FunctionBuilder& f) { MemberOperation(f, CODE_ADD, true); },
       kOtherWriter, true, 0, true},
      {"sum of two members under its own write", [](FunctionBuilder& f) { MemberOperation(f, CODE_ADD, true); },
       kOwnWriter, true, 10, true},
      {"member increased", MemberIncrease, kNone, false, 10, true},
      {"member increased beside a reader", MemberIncrease, kOtherReader, false, 0, true},
      {"member increased under a writer", MemberIncrease, kOtherWriter, false, 0, true},
      {"member increased under its own write", MemberIncrease, kOwnWriter, false, 0, true},
      {"member as a condition", MemberCondition, kNone, true, 1, true},
      {"member as a condition beside a reader", MemberCondition, kOtherReader, true, 1, true},
      {"member as a condition under a writer", MemberCondition, kOtherWriter, true, 0, true},
  };
  RefLedger ledger;
  ledger.Track(n1, "n1");
  for (const Row& row : rows) {
    LockWord& word = Member(n1, "v")->lockWord;
    TakeHold(word, row.hold);
    const uint32_t held = word.Load();
    FunctionBuilder f(row.label);
    f.Parms(1).Line(3);
    if (row.reads) f.Returns();
    row.emit(f);
    if (row.reads) f.ReturnValue();
    FunctionCode* fn = Register(f);
    FuseSteps(*fn);
    const int32_t first = fn->codes.front()->LoadType();
    EXPECT_EQ(first >= CODE_FUSED_MEMBER_FIRST && first <= CODE_FUSED_MEMBER_LAST, row.fused) << row.label;
    for (int run = 0; run < 4; ++run) {  // runs 1 and 3 meet a filled cache
      const bool alone = run >= 2;
      SCOPED_TRACE(alone ? "lone" : "shared");
      LoneScope scope(*vm, alone);
      Set(n1, "v", IntValue(5));
      ledger.Snapshot();
      if (row.want == 0) {
        EXPECT_FALSE(Run(fn, {Holding(n1)})) << row.label;
        EXPECT_EQ(TakeException(), std::string("SyncException: multi thread access at the same time! '.v'!\nat ") +
                                       row.label + " [test.qm:3]")
            << row.label;
        EXPECT_EQ(Member(n1, "v")->value.value.intVal, 5) << row.label;
      } else {
        ASSERT_TRUE(Run(fn, {Holding(n1)})) << row.label << ": " << TakeException();
        EXPECT_EQ(row.reads ? PopInt() : Member(n1, "v")->value.value.intVal, row.want) << row.label;
      }
      ledger.Expect();
      EXPECT_EQ(word.Load(), held) << row.label;
      ExpectAtRest();
    }
    GiveBackHold(word, row.hold);
    ExpectNoLocks();
  }
}

// The reference a one-member read adds and a one-member write drops, on
// objects of two classes at the same node (the second class misses the
// node's cache).
TEST_F(MemberAccessTest, OneMemberReadsAndWritesKeepReferencesOnEveryClass) {
  QMObject text = StringCell("kept");
  Set(n1, "b", text);
  ClassObject* other = NewObject(DefineClass(ClassBuilder("Other").Members({"pad", "b"})));
  text.value.stringVal->AddRef();
  Set(other, "b", text);
  FunctionBuilder f("f");
  f.Parms(1).Returns();
  AtSlot(Push(f, CODE_PUSH_L_P, "n", {"b"}).operand, 0);
  f.Add<CodeMoveIndexObjConst>(CODE_MOVE_CONST_L_P, 0, IntValue(1)).path = {"b"};
  f.ReturnValue();
  FunctionCode* fn = Register(f);
  RefLedger ledger;
  ledger.Track(text.value.stringVal, "text");
  for (ClassObject* object : {n1, other}) {
    ASSERT_TRUE(Run(fn, {Holding(object)})) << TakeException();
    EXPECT_EQ(PopText(), "kept");  // read before the write: the result kept the value alive
    EXPECT_EQ(Member(object, "b")->value.value.intVal, 1);
    ExpectAtRest();
  }
  ledger.Expect({{text.value.stringVal, -2}});  // each object's member reference went with its write
  EXPECT_EQ(Member(other, "b")->lockWord.Load(), 0u);
  ExpectNoLocks();
}

// A path's cache remembers two classes per element: whatever order the
// classes come in (two alternating, a third displacing one, a class without
// the member), every lookup answers that class's own index.
TEST_F(MemberAccessTest, APathCacheAnswersEachClassItsOwnIndex) {
  ClassCode* classes[] = {
      DefineClass(ClassBuilder("First").Members({"x", "y"})),
      DefineClass(ClassBuilder("Second").Members({"pad", "y", "x"})),
      DefineClass(ClassBuilder("Third").Members({"a", "b", "c", "x"})),
      DefineClass(ClassBuilder("None").Members({"y"})),
  };
  const int orders[][10] = {
      {0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
      {0, 1, 2, 0, 1, 2, 0, 2, 1, 0},
      {3, 0, 3, 1, 3, 0, 1, 3, 2, 2},
      {2, 2, 1, 1, 0, 0, 1, 2, 0, 3},
  };
  for (const auto& order : orders) {
    const MemberPath path = {"y", "x"};
    for (const int which : order) {
      const ClassCode& cls = *classes[which];
      EXPECT_EQ(path.FindMember(cls, 1), cls.FindProperty("x")) << cls.name;
      EXPECT_EQ(path.FindMember(cls, 0), cls.FindProperty("y")) << cls.name;
    }
  }
}

TEST_F(MemberAccessTest, TheOperandNameShowsSuperDepthRootAndPath) {
  PropertyBase operand;
  operand.rootName = "a";
  operand.superDepth = 1;
  operand.path = {"b", "c"};
  EXPECT_EQ(operand.GetProName(), "super.a.b.c");
  operand.superDepth = 0;
  operand.path.clear();
  EXPECT_EQ(operand.GetProName(), "a");
}

// ++ and compound assignments through a path: the final member is written
// under its exclusive hold, the root variable held shared meanwhile.
TEST_F(MemberAccessTest, IncrementsAndCompoundAssignmentsThroughAPath) {
  Set(n2, "b", IntValue(10));
  auto step = [](FunctionBuilder& f, int32_t kind, const char* root, std::vector<std::string> path) {
    CodeSelfAddDec3& node = f.Add<CodeSelfAddDec3>(CODE_INC);
    node.operand.StoreKind(kind);
    node.operand.rootName = root;
    node.operand.path = std::move(path);
    if (kind == OPERAND_LOCAL) node.operand.StoreIndex(0);
    return &node;
  };
  FunctionBuilder f("f");
  f.Parms(1);
  step(f, OPERAND_LOCAL, "n", {"a", "b"});
  step(f, OPERAND_GLOBAL, "g", {"a", "b"});
  step(f, OPERAND_MEMBER, "node", {"a", "b"});
  f.PushLocal(0);
  step(f, OPERAND_STACK, "", {"a", "b"});
  CodeMathAssign& add = f.Add<CodeMathAssign>(CODE_ADD_ASSIGN);
  add.operand.StoreKind(OPERAND_GLOBAL);
  add.operand.rootName = "g";
  add.operand.path = {"a", "b"};
  add.right.constant = IntValue(100);
  FunctionCode* fn = HolderFunction(f);
  ASSERT_TRUE(RunOnHolder(fn)) << TakeException();
  EXPECT_EQ(Member(n2, "b")->value.value.intVal, 114);
  ExpectAtRest();
  ExpectNoLocks();

  // A root held by another interpreter: an increment names the whole
  // operand, a compound assignment its root.
  ASSERT_TRUE(Global(g)->lockWord.TryExclusive(kOtherInterpreter));
  FunctionBuilder inc("inc");
  CodeSelfAddDec3* node = step(inc, OPERAND_GLOBAL, "g", {"a", "b"});
  node->operand.superDepth = 0;
  EXPECT_FALSE(Run(Register(inc)));
  EXPECT_EQ(TakeException(), "SyncException: multi thread access at the same time! 'g.a.b'!\nat inc [test.qm:1]");
  FunctionBuilder compound("compound");
  CodeMathAssign& sub = compound.Add<CodeMathAssign>(CODE_SUB_ASSIGN);
  sub.operand.StoreKind(OPERAND_GLOBAL);
  sub.operand.rootName = "g";
  sub.operand.path = {"a", "b"};
  sub.right.constant = IntValue(1);
  EXPECT_FALSE(Run(Register(compound)));
  EXPECT_EQ(TakeException(), "SyncException: multi thread access at the same time! 'g'!\nat compound [test.qm:1]");
  Global(g)->lockWord.ReleaseExclusive();
  EXPECT_EQ(Member(n2, "b")->value.value.intVal, 114);
  ExpectAtRest();
  ExpectNoLocks();
}

}  // namespace QM_FILE_ID
}  // namespace
