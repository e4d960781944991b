// Print and capture: the line printed for every value kind and from every
// source, and the place a capture leaves on the CatchInfo stack for the
// nodes after it, from every operand kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProgramFixture.h"
#include "RefLedger.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;

// Fixture whose constructor turns on print capture before any test body runs, so every line
// printed by the interpreter lands in `printed`; the helpers append print nodes to a function
// under construction.
class PrintCaptureTest : public ProgramFixture {
 protected:
  PrintCaptureTest() { CapturePrint(); }

  static void PrintConstant(FunctionBuilder& f, const QMObject& value) {
    f.Add<CodePrint3>().value.constant = value;
  }
  // The print reads its value from the operand kind given; consume is stored as 1 or 0, and the
  // bracket print in the second test sets it so the print takes the entry it reads.
  static void PrintFrom(FunctionBuilder& f, int32_t kind, bool consume = false) {
    BePushValue& source = f.Add<CodePrint3>().value;
    source.kind = kind;
    source.consume = consume ? 1 : 0;
  }
  // Only the text of each captured line, in print order, so a test can compare against a plain
  // vector while priority and tag are checked separately.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Line& line : printed) texts.push_back(line.text);
    return texts;
  }
};

// Constants are printed one by one, then three parameters: a string, a function bound to an
// object, and a global function.
TEST_F(PrintCaptureTest, EveryValueKindPrintsItsLine) {
  FunctionBuilder m("show", "Item");
  ClassCode* item = DefineClass(ClassBuilder("Item").Method("show", std::move(m)));
  ClassObject* object = NewObject(item);
  // The helper is recorded in lib.qm, so its printed line names that file rather than test.qm.
  FunctionBuilder g("helper", nullptr, "lib.qm");
  FunctionCode* helper = Define(g);

  FunctionBuilder f("f");
  f.Parms(3);
  for (const QMObject& value : {qmtest::NullValue(), IntValue(-12), qmtest::FloatValue(1.5f), qmtest::FloatValue(1e20f),
                                qmtest::BoolValue(true), qmtest::BoolValue(false), qmtest::UIntValue(4000000000u),
                                qmtest::LongValue(4294967296LL)}) {
    PrintConstant(f, value);
  }
  // Each parameter slot is pushed and then printed from the operand stack, which leaves the stack
  // empty for ExpectAtRest.
  for (int32_t slot = 0; slot < 3; ++slot) {
    f.PushLocal(slot);
    PrintFrom(f, OPERAND_STACK);
  }
  // Each callback takes one reference before it is set into a cell; the cells are passed to Run as
  // the three arguments.
  auto* bound = new FuncCallBack(object, item->FindFunc("show"));
  bound->AddRef();
  QMObject boundCell;
  boundCell.SetFunction(bound);
  auto* global = new FuncCallBack(nullptr, helper->index);
  global->AddRef();
  QMObject globalCell;
  globalCell.SetFunction(global);
  ASSERT_TRUE(Run(Define(f), {StringCell("text"), boundCell, globalCell}));
  ExpectAtRest();

  // The address is formatted with %p to build the expected line for the bound function, which
  // embeds the object's own text.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(object));
  // A float of 1e20 prints as "1e+20", an unsigned 4000000000 keeps its unsigned value, and a long
  // of 4294967296 prints past the int range.
  const std::vector<std::string> want = {
      "null", "-12", "1.5", "1e+20", "true", "false", "4000000000", "4294967296", "text",
      std::string("[Item]Object ") + address + " [function] test.qm Item.show", "[function] lib.qm helper"};
  EXPECT_EQ(Texts(), want);
  // Every captured line is logged at debug priority under the tag "quillmar".
  for (const Line& line : printed) {
    EXPECT_EQ(line.priority, CONSOLE_LOG_DEBUG);
    EXPECT_EQ(line.tag, "quillmar");
  }

  // An object prints its class and its address.
  printed.clear();
  // Because the address changes between runs, the check below only fixes the "[Item]Object 0x"
  // prefix and requires the remainder to be lowercase hex digits.
  vm->RunPrint(Holding(object));
  object->Release();
  ASSERT_EQ(printed.size(), 1u);
  const std::string prefix = "[Item]Object 0x";
  const std::string& text = printed[0].text;
  EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
  EXPECT_GT(text.size(), prefix.size()) << text;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << text;
}

// The capture of g leaves an entry that the line-2 print reads without consuming it (8 is
// printed). The line-4 increment then consumes the entry, which takes g from 8 to 9.
TEST_F(PrintCaptureTest, PrintFromAHeldPlaceAndAKeptBracketValue) {
  const int32_t g = AddGlobal("g", IntValue(8));
  QMObject kept = StringCell("kept");
  RefLedger ledger;
  // The ledger watches the string's references, so Expect can confirm they balance after the
  // consuming bracket print.
  ledger.Track(kept.value.stringVal, "kept");
  // The capture's entry and a bracket read's entry, as their nodes leave them.
  FunctionBuilder f("f");
  f.Line(1);
  CodeCatch3& capture = f.Add<CodeCatch3>();
  capture.operand.StoreKind(OPERAND_GLOBAL);
  capture.operand.rootName = "g";
  f.Line(2);
  PrintFrom(f, OPERAND_CATCH);
  f.Line(3);
  PrintFrom(f, OPERAND_BRACKET, true);
  f.Line(4).Add<CodeSelfAddDec3>(CODE_INC).operand.StoreKind(OPERAND_CATCH);
  OnLine(3, [&] {
    BracketCatch entry;
    ValueCopy(entry.value, kept);
    ASSERT_TRUE(vm->bracketStack.Push(entry));
  });
  FunctionCode* fn = Define(f);
  ASSERT_TRUE(Run(fn)) << TakeException();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"8", "kept"}));
  EXPECT_EQ(Global(g)->value.value.intVal, 9);
  ledger.Expect();
  ExpectAtRest();

  // A held place another interpreter writes cannot be printed; the entry
  // stays for its consumer.
  vm->debugger = nullptr;
  FunctionBuilder p("p");
  p.Line(5);
  PrintFrom(p, OPERAND_CATCH);
  FunctionCode* pf = Define(p);
  CatchInfo entry;
  entry.handle = Global(g);
  ASSERT_TRUE(vm->catchInfoStack.Push(entry));
  ASSERT_TRUE(Global(g)->lockWord.TryExclusive(kOtherInterpreter));
  EXPECT_FALSE(Run(pf));
  EXPECT_EQ(TakeException(), "SyncException: multi thread access at the same time! 'print obj'!\nat p [test.qm:5]");
  Global(g)->lockWord.ReleaseExclusive();
  // The failed print left the entry on the stack, so it is popped here to confirm that and to
  // bring the stack back to rest.
  CatchInfo dropped;
  ASSERT_TRUE(vm->catchInfoStack.Pop(dropped));
  EXPECT_EQ(dropped.handle, Global(g));
  ValueRelease(kept);
  ExpectAtRest();
}

// o.a.b captured from a local, a global, a member of this and a popped
// value: the entry holds b's handle and a reference to o.a; the value is
// pushed only when asked. The increment after it consumes the entry.
TEST_F(PrintCaptureTest, CapturesLeaveThePlaceAndItsOwner) {
  // The chain is o.a = oa and oa.b = 1. Every row reaches o by a different root: parameter, global
  // g, module variable m::mv, or holder.node.
  ClassCode* node = DefineClass(ClassBuilder("Node").Members({"a", "b"}));
  ClassObject* o = NewObject(node);
  ClassObject* oa = NewObject(node);
  Member(o, "a")->value = Holding(oa);
  Member(oa, "b")->value = IntValue(1);
  AddGlobal("g", Holding(o));
  ModuleCode* m = DefineModule("m");
  DefineModuleVariable(m, "mv", Holding(o));
  ClassCode* holderClass = DefineClass(ClassBuilder("Holder").Members({"node"}));
  ClassObject* holder = NewObject(holderClass);
  Member(holder, "node")->value = Holding(o);

  struct Row {
    const char* label;
    int32_t kind;
    const char* root;
    const char* module;
    bool pushValue;
  } rows[] = {
      {"local", OPERAND_LOCAL, "o", "", true},        {"global", OPERAND_GLOBAL, "g", "", false},
      {"module", OPERAND_MODULE, "mv", "m", true},    {"own module", OPERAND_OWN_MODULE, "mv", "", false},
      {"member", OPERAND_MEMBER, "node", "", true},  {"popped", OPERAND_STACK, "", "", false},
  };
  // want tracks b's value: it starts at 1 and each row's increment adds one, so the rows see 1
  // through 6.
  int32_t want = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FunctionBuilder f(row.label);
    // Parameter 0 holds o; the popped row pushes it first so that the capture takes it from the
    // stack.
    f.Parms(1).Line(1);
    if (row.kind == OPERAND_STACK) f.PushLocal(0);
    CodeCatch3& capture = f.Add<CodeCatch3>();
    capture.operand.StoreKind(row.kind);
    capture.operand.rootName = row.root;
    capture.operand.moduleName = row.module;
    capture.operand.path = {"a", "b"};
    if (row.kind == OPERAND_LOCAL) capture.operand.StoreIndex(0);
    capture.pushValue = row.pushValue ? 1 : 0;
    f.Line(2).Nop(36);
    f.Line(3).Add<CodeSelfAddDec3>(CODE_INC).operand.StoreKind(OPERAND_CATCH);
    // When the capture pushed b's value, it is stored to the local so the operand stack ends
    // empty.
    if (row.pushValue) f.StoreLocal(0);
    // The value starts at -1 so that a hook which never ran fails the comparison below.
    int32_t owners = -1;
    OnLine(2, [&] {
      ASSERT_EQ(vm->catchInfoStack.Depth(), 1);
      EXPECT_EQ(vm->catchInfoStack.Top().handle, Member(oa, "b"));
      EXPECT_EQ(vm->catchInfoStack.Top().owner, oa);
      owners = oa->GetRefCount();
      EXPECT_EQ(vm->operandStack.Depth(), row.pushValue ? 1 : 0);
      if (row.pushValue) {
        EXPECT_EQ(vm->operandStack.Top().value.intVal, want);
      }
    });
    FunctionCode* fn = Register(f);
    // Owner class and module are set so the member and own-module rows resolve node against Holder
    // and mv against m.
    fn->ownerClass = holderClass;
    fn->ownerModule = m;
    const int32_t before = oa->GetRefCount();
    ASSERT_TRUE(Run(fn, {Holding(o)}, holder)) << TakeException();
    // While the entry lives, it holds one extra reference on oa; once the increment consumes the
    // entry, the count returns to its earlier value.
    EXPECT_EQ(owners, before + 1);
    EXPECT_EQ(oa->GetRefCount(), before);
    EXPECT_EQ(Member(oa, "b")->value.value.intVal, ++want);
    ExpectAtRest();
  }

  // A member of this without a path: the member's own handle, no owner.
  FunctionBuilder f("member");
  CodeCatch3& capture = f.Line(1).Add<CodeCatch3>();
  capture.operand.StoreKind(OPERAND_MEMBER);
  capture.operand.rootName = "node";
  f.Line(2).Nop(36).Line(3).Add<CodeSelfAddDec3>(CODE_INC).operand.StoreKind(OPERAND_CATCH);
  OnLine(2, [&] {
    ASSERT_EQ(vm->catchInfoStack.Depth(), 1);
    EXPECT_EQ(vm->catchInfoStack.Top().handle, Member(holder, "node"));
    EXPECT_EQ(vm->catchInfoStack.Top().owner, nullptr);
  });
  FunctionCode* fn = Register(f);
  fn->ownerClass = holderClass;
  ASSERT_TRUE(Run(fn, {}, holder)) << TakeException();
  // After the run the operand is still of member kind, but its index now holds Holder's property
  // index for node.
  EXPECT_EQ(capture.operand.LoadKind(), OPERAND_MEMBER);
  EXPECT_EQ(capture.operand.LoadIndex(), holderClass->FindProperty("node"));

  // Conflicts: a member of this names "this", or the path with no names;
  // a global names itself.
  ASSERT_TRUE(Member(holder, "node")->lockWord.TryExclusive(kOtherInterpreter));
  m_lines.actions.clear();
  EXPECT_FALSE(Run(fn, {}, holder));
  EXPECT_EQ(TakeException(), "SyncException: multi thread access at the same time! 'this'!\nat member [test.qm:1]");
  FunctionBuilder path("path");
  CodeCatch3& through = path.Line(1).Add<CodeCatch3>();
  through.operand.StoreKind(OPERAND_MEMBER);
  through.operand.rootName = "node";
  through.operand.path = {"a"};
  FunctionCode* pathFn = Register(path);
  pathFn->ownerClass = holderClass;
  EXPECT_FALSE(Run(pathFn, {}, holder));
  // Through a path, the same locked member is reported as 'right value' rather than 'this'.
  EXPECT_EQ(TakeException(), "SyncException: multi thread access at the same time! 'right value'!\nat path [test.qm:1]");
  Member(holder, "node")->lockWord.ReleaseExclusive();
  ExpectAtRest();
}

// Capturing a name that does not exist raises NotFindException. With thisOnly set, the message
// also names the class searched.
TEST_F(PrintCaptureTest, CapturesOfMissingNamesRaise) {
  DefineModule("m");
  ClassCode* a = DefineClass(ClassBuilder("A").Members({"x"}));
  struct Row {
    int32_t kind;
    const char* root;
    const char* module;
    bool thisOnly;
    const char* text;
  } rows[] = {
      {OPERAND_GLOBAL, "nope", "", false, "NotFindException:can't find 'nope'"},
      {OPERAND_MODULE, "nope", "m", false, "NotFindException:can't find 'm::nope'"},
      {OPERAND_MEMBER, "nope", "", false, "NotFindException:can't find 'nope'"},
      {OPERAND_MEMBER, "nope", "", true, "NotFindException:can't find 'nope' in class 'A'"},
  };
  // One A object serves as this for every row; A declares only x, so "nope" is missing in every
  // scope.
  ClassObject* object = NewObject(a);
  for (const Row& row : rows) {
    FunctionBuilder f("f");
    CodeCatch3& capture = f.Add<CodeCatch3>();
    capture.operand.StoreKind(row.kind);
    capture.operand.rootName = row.root;
    capture.operand.moduleName = row.module;
    capture.operand.thisOnly = row.thisOnly ? 1 : 0;
    FunctionCode* fn = Register(f);
    fn->ownerClass = a;
    EXPECT_FALSE(Run(fn, {}, object));
    EXPECT_EQ(TakeException(), std::string(row.text) + "\nat f [test.qm:1]");
    ExpectAtRest();
  }
}

}  // namespace QM_FILE_ID
}  // namespace
