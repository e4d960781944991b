// Name resolution: globals, module variables and functions, members and
// methods of this; the rewrite to index forms (each resolving node run
// twice), the fallback chain, the not-found texts, stores under the lock
// word, virtual dispatch across a hierarchy with sibling classes, and the
// first run of the same nodes on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramFixture.h"
#include "RefLedger.h"

namespace {
namespace QM_FILE_ID {

using qmtest::ClassBuilder;
using qmtest::FunctionBuilder;
using qmtest::IntValue;

// The fixture adds nothing of its own; every test builds its program through the ProgramFixture
// helpers and runs it with Run, reading results with PopInt and TakeException.
class NameResolveTest : public ProgramFixture {};

TEST_F(NameResolveTest, GlobalNamesResolveOnceToIndexForms) {
  const int32_t g = AddGlobal("g", IntValue(1));
  FunctionBuilder twice("twice");
  twice.Parms(1).Returns().PushLocal(0).MathConst(CODE_MUL, IntValue(2)).ReturnValue();
  Define(twice);

  // g = 7; g = g + 1 (through a constant store first); return twice(g)
  FunctionBuilder f("f");
  // Trace: g starts at 1, the constant store sets it to 6, then 7 is pushed and stored over it, so
  // the constant store's value is never seen.
  f.Returns().StoreGlobalConst("g", IntValue(6)).PushConst(IntValue(7)).StoreGlobal("g");
  // g becomes 7 + 1 = 8, and twice(8) returns 16. Each run stores 6, then 7, then 8 again, so both
  // runs return 16.
  f.PushGlobal("g").MathConst(CODE_ADD, IntValue(1)).StoreGlobal("g").PushGlobal("g").Call("twice", 1).ReturnValue();
  FunctionCode* fn = Define(f);
  // The first run resolves the name nodes in place and the second runs the rewritten index forms;
  // both must produce the same value.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(Run(fn)) << TakeException();
    EXPECT_EQ(PopInt(), 16) << "run " << run;
    ExpectAtRest();
  }
  // Nine nodes: every global name form has become its GI form, the name call has become CALL_FUNC,
  // and the constant-operand add stays CODE_ADD.
  const std::vector<int32_t> want = {CODE_MOVE_CONST_GI, CODE_PUSH_CONST, CODE_MOVE_GI, CODE_PUSH_GI, CODE_ADD,
                                     CODE_MOVE_GI,       CODE_PUSH_GI,    CODE_CALL_FUNC, CODE_RETURN};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(fn->codes[i]->LoadType(), want[i]) << "node " << i;
  // Node 2 is the first store of g; its index must be the slot AddGlobal returned.
  EXPECT_EQ(static_cast<CodeMoveName*>(fn->codes[2].get())->index.load(), g);
  // Node 7 is the call; its operand now carries twice's position in the program's function table.
  EXPECT_EQ(static_cast<CodeCall3*>(fn->codes[7].get())->operand.LoadIndex(), gc.program.FindFunction("twice")->index);
  // After the second run, g holds the last value stored, 7 + 1 = 8.
  EXPECT_EQ(Global(g)->value.value.intVal, 8);
}

// A name that is both a global variable and a function is read as the variable. A name that is
// only a function is pushed as a function value.
TEST_F(NameResolveTest, APushPrefersTheVariableAndMakesFunctionValuesOfFunctions) {
  AddGlobal("both", IntValue(3));
  FunctionBuilder both("both");
  both.Returns().PushConst(IntValue(-1)).ReturnValue();
  FunctionCode* bothFn = Define(both);
  FunctionBuilder only("only");
  FunctionCode* onlyFn = Define(only);

  FunctionBuilder f("f");
  // The function value for "only" is moved into local 0, so the value returned is what the push of
  // "both" left.
  f.Returns().Locals(1).PushGlobal("only").StoreLocal(0).PushGlobal("both").ReturnValue();
  FunctionCode* fn = Define(f);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(Run(fn)) << TakeException();
    // 3 is the global's value; -1 would mean the function named both had been chosen.
    EXPECT_EQ(PopInt(), 3);
  }
  // Node 0 became a function-value push whose operand is onlyFn's index.
  EXPECT_EQ(fn->codes[0]->LoadType(), CODE_PUSH_FUNC);
  EXPECT_EQ(static_cast<CodePush3*>(fn->codes[0].get())->operand.LoadIndex(), onlyFn->index);
  // Node 2, the push of "both", became a plain global index push.
  EXPECT_EQ(fn->codes[2]->LoadType(), CODE_PUSH_GI);
  (void)bothFn;
  ExpectAtRest();
}

// A failing lookup raises its text and leaves the node as it was, so a
// later run tries again.
TEST_F(NameResolveTest, MissingNamesRaiseTheirTextsAndStayUnresolved) {
  // Rows that name module m need it to exist; the "ghost" row relies on no module of that name
  // being defined.
  DefineModule("m");
  // label also names the built function, so it appears in the "at ..." part of the expected text;
  // code is the node type expected to remain after the failure.
  struct Row {
    const char* label;
    std::function<void(FunctionBuilder&)> emit;
    int32_t code;
    const char* text;
  } rows[] = {
      {"store", [](FunctionBuilder& f) { f.PushConst(IntValue(1)).StoreGlobal("nope"); }, CODE_MOVE_GN,
       "NotFindException:can't find 'nope'"},
      {"store constant", [](FunctionBuilder& f) { f.StoreGlobalConst("nope", IntValue(1)); }, CODE_MOVE_CONST_GN,
       "NotFindException:can't find 'nope'"},
      {"push", [](FunctionBuilder& f) { f.PushGlobal("nope"); }, CODE_PUSH_GN, "NotFindException:can't find 'nope'"},
      {"call", [](FunctionBuilder& f) { f.Call("nope", 0); }, CODE_CALL_GN, "NotFindException:can't find 'nope'"},
      {"path read", [](FunctionBuilder& f) { Push(f, CODE_PUSH_GN_P, "nope", {"a"}); }, CODE_PUSH_GN_P,
       "NotFindException:can't find 'nope'"},
      {"path call", [](FunctionBuilder& f) { Call(f, CODE_CALL_GN_P, "nope", {"f"}, 0); }, CODE_CALL_GN_P,
       "NotFindException:can't find 'nope'"},
      {"invoke", [](FunctionBuilder& f) { Call(f, CODE_INVOKE_GN, "nope", {}, 0); }, CODE_INVOKE_GN,
       "NotFindException:can't find 'nope'"},
      {"module store",
       [](FunctionBuilder& f) { f.PushConst(IntValue(1)).Add<CodeMoveModule>("nope", "m"); }, CODE_MOVE_MQ,
       "NotFindException:can't find 'm::nope'"},
      {"store into a module that does not exist",
       [](FunctionBuilder& f) { f.Add<CodeMoveModuleConst>("v", "ghost", IntValue(1)); }, CODE_MOVE_CONST_MQ,
       "NotFindException:can't find 'ghost::v'"},
      {"module push", [](FunctionBuilder& f) { Push(f, CODE_PUSH_MQ, "nope").operand.moduleName = "m"; },
       CODE_PUSH_MQ, "NotFindException:can't find 'm::nope'"},
      {"module call", [](FunctionBuilder& f) { Call(f, CODE_CALL_MQ, "nope", {}, 0).operand.moduleName = "m"; },
       CODE_CALL_MQ, "NotFindException:can't find 'm::nope'"},
      {"own module falls back to globals", [](FunctionBuilder& f) { f.Add<CodeMoveName>(CODE_MOVE_MC, "nope"); },
       CODE_MOVE_MC, "NotFindException:can't find 'nope'"},
  };
  // Each row gets its own function, so one row's failure cannot leave state behind for the next.
  for (const Row& row : rows) {
    FunctionBuilder f(row.label);
    f.Line(4);
    row.emit(f);
    FunctionCode* fn = Define(f);
    // Each emit lambda adds the failing node last, and no return is appended, so the last node is
    // the one under test.
    const size_t last = fn->codes.size() - 1;
    for (int run = 0; run < 2; ++run) {
      EXPECT_FALSE(Run(fn)) << row.label;
      // The text is the row's message, a newline, then "at", the function name and its source
      // position.
      EXPECT_EQ(TakeException(), std::string(row.text) + "\nat " + row.label + " [test.qm:4]") << row.label;
      // The node keeps its unresolved type after the failure; that is why the second run raises
      // the same text again instead of running an index form.
      EXPECT_EQ(fn->codes[last]->LoadType(), row.code) << row.label;
      ExpectAtRest();
    }
  }
}

TEST_F(NameResolveTest, ModuleNamesResolveThroughTheirModule) {
  ModuleCode* m = DefineModule("m");
  // DefineModuleVariable's result is later read through Global, so module variables share the
  // global table's indexes.
  const int32_t mv = DefineModuleVariable(m, "v", IntValue(10));
  const int32_t gv = AddGlobal("w", IntValue(20));
  FunctionBuilder inc("inc");
  inc.Parms(1).Returns().PushLocal(0).MathConst(CODE_ADD, IntValue(1)).ReturnValue();
  // inc exists only as a function of module m, so a call by name reaches it only through the
  // function's module.
  DefineModuleFunction(m, "inc", inc);

  // In a function of module m: v = inc(v) through the module, w = w + 1
  // falling back to the global, and m::v read qualified.
  FunctionBuilder f("f");
  // Trace of the first run: v = inc(10) = 11, w = 20 + 1 = 21, and the qualified m::v read returns
  // 11. The second run gives v = 12 and w = 22, and returns 12.
  f.Returns();
  Push(f, CODE_PUSH_MC, "v");
  Call(f, CODE_CALL_MC, "inc", {}, 1);
  f.Add<CodeMoveName>(CODE_MOVE_MC, "v");
  Push(f, CODE_PUSH_MC, "w");
  f.MathConst(CODE_ADD, IntValue(1)).Add<CodeMoveName>(CODE_MOVE_MC, "w");
  Push(f, CODE_PUSH_MQ, "v").operand.moduleName = "m";
  f.ReturnValue();
  // Register rather than Define, so that ownerModule can be set before the first run; the MC names
  // resolve through that module.
  FunctionCode* fn = Register(f);
  fn->ownerModule = m;
  ASSERT_TRUE(Run(fn)) << TakeException();
  EXPECT_EQ(PopInt(), 11);
  ASSERT_TRUE(Run(fn)) << TakeException();
  EXPECT_EQ(PopInt(), 12);
  EXPECT_EQ(Global(gv)->value.value.intVal, 22);
  EXPECT_EQ(Global(mv)->value.value.intVal, 12);
  // Every MC and MQ node resolved to a GI form, and the module call to CALL_FUNC, whether the name
  // came from m or from the globals.
  const std::vector<int32_t> want = {CODE_PUSH_GI, CODE_CALL_FUNC, CODE_MOVE_GI, CODE_PUSH_GI, CODE_ADD,
                                     CODE_MOVE_GI, CODE_PUSH_GI,   CODE_RETURN};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(fn->codes[i]->LoadType(), want[i]) << "node " << i;
  // Node 2 stores v and points at the module variable's slot; node 5 stores w and points at the
  // global's slot, the fallback.
  EXPECT_EQ(static_cast<CodeMoveName*>(fn->codes[2].get())->index.load(), mv);
  EXPECT_EQ(static_cast<CodeMoveName*>(fn->codes[5].get())->index.load(), gv);
  ExpectAtRest();
}

// Inside a method of class A (module m): a member becomes 13; a name the
// class lacks goes to the module's variables, then to the globals.
TEST_F(NameResolveTest, ClassScopeNamesTryMembersThenTheModuleThenGlobals) {
  ModuleCode* m = DefineModule("m");
  const int32_t mv = DefineModuleVariable(m, "y", IntValue(0));
  const int32_t gz = AddGlobal("z", IntValue(0));
  FunctionBuilder body("set", "A");
  body.Returns().Parms(1);
  // x is a member of A, so this store targets the object.
  body.PushLocal(0).StoreMember("x");
  // A declares only w and x, so y goes to module m's variable y and receives the argument + 1.
  body.PushLocal(0).MathConst(CODE_ADD, IntValue(1)).StoreMember("y");
  // z is neither a member nor a variable of m, so this constant store falls back to the global z.
  body.Add<CodeMoveThisConst>(CODE_MOVE_CONST_TN, "z", IntValue(5));
  // get is a method, so its push becomes a method value; storing it into local 0 leaves x on the
  // stack as the return value.
  body.PushMember("x").PushMember("get").StoreLocal(0).ReturnValue();
  ClassCode* a = DefineClass(ClassBuilder("A").Members({"w", "x"}).Method("get").Method("set", std::move(body)));
  FunctionCode* set = a->GetFuncName("set");
  // The module must be attached before the first run so that y can resolve through m.
  set->ownerModule = m;
  ClassObject* object = NewObject(a);

  for (int32_t run = 0; run < 2; ++run) {
    // Arguments 40 and then 41; each run returns its own argument, read back from member x.
    ASSERT_TRUE(Run(set, {IntValue(40 + run)}, object)) << TakeException();
    EXPECT_EQ(PopInt(), 40 + run);
    ExpectAtRest();
  }
  // The values left after the second run: x = 41, m's y = 41 + 1 = 42, and z = 5.
  EXPECT_EQ(Member(object, "x")->value.value.intVal, 41);
  EXPECT_EQ(Global(mv)->value.value.intVal, 42);
  EXPECT_EQ(Global(gz)->value.value.intVal, 5);
  // The member nodes became TI forms and the non-member stores became GI forms; the argument
  // pushes were already local pushes.
  const std::vector<int32_t> want = {CODE_PUSH_L,   CODE_MOVE_TI, CODE_PUSH_L,       CODE_ADD,
                                     CODE_MOVE_GI, CODE_MOVE_CONST_GI, CODE_PUSH_TI, CODE_PUSH_METHOD};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(set->codes[i]->LoadType(), want[i]) << "node " << i;
  // The rewritten member store points at the property index of x in A.
  EXPECT_EQ(static_cast<CodeMoveName*>(set->codes[1].get())->index.load(), a->FindProperty("x"));
}

// Although a global q exists, a node marked thisOnly raises instead of falling back to it.
TEST_F(NameResolveTest, ThisOnlyNamesNeverFallBack) {
  AddGlobal("q", IntValue(0));
  ClassCode* base = DefineClass(ClassBuilder("Base").Members({"p"}));
  FunctionBuilder store("store", "Derived");
  store.Line(9);
  // superDepth 1 on this store is why its expected text names 'super.q' rather than 'q'.
  CodeMoveThisConst& node = store.Add<CodeMoveThisConst>(CODE_MOVE_CONST_TN, "q", IntValue(1));
  node.thisOnly = 1;
  node.superDepth = 1;
  FunctionBuilder push("push", "Derived");
  push.Line(3);
  Push(push, CODE_PUSH_TN, "q").operand.thisOnly = 1;
  FunctionBuilder call("call", "Derived");
  call.Line(5);
  Call(call, CODE_CALL_TN, "q", {}, 0).operand.thisOnly = 1;
  ClassCode* derived = DefineClass(ClassBuilder("Derived", "Base")
                                       .Method("store", std::move(store))
                                       .Method("push", std::move(push))
                                       .Method("call", std::move(call)));
  ClassObject* object = NewObject(derived);
  (void)base;
  // Each row pairs a method of Derived with the exact text it must raise, including the line set
  // on its builder.
  struct Row {
    const char* method;
    const char* text;
  } rows[] = {
      // A store names the super depth; the class is the function's own.
      {"store", "NotFindException:can't find 'super.q' in class 'Derived'\nat Derived.store [test.qm:9]"},
      {"push", "NotFindException:can't find 'q' in class 'Derived'\nat Derived.push [test.qm:3]"},
      {"call", "NotFindException:can't find 'q' in class 'Derived'\nat Derived.call [test.qm:5]"},
  };
  for (const Row& row : rows) {
    // Each method runs on a Derived object, whose Base parent declares only p, so q is found
    // nowhere in the class.
    EXPECT_FALSE(Run(derived->GetFuncName(row.method), {}, object));
    EXPECT_EQ(TakeException(), row.text);
    ExpectAtRest();
  }
}

TEST_F(NameResolveTest, AStoreIntoAHeldVariableFailsAndKeepsItsValue) {
  FunctionBuilder store("store", "A");
  store.PushConst(IntValue(9)).StoreMember("x");
  ClassCode* a = DefineClass(ClassBuilder("A").Members({"x"}).Method("store", std::move(store)));
  ClassObject* object = NewObject(a);
  Member(object, "x")->value = IntValue(4);
  const int32_t g = AddGlobal("g", IntValue(1));
  FunctionBuilder f("f");
  f.PushConst(IntValue(9)).StoreGlobal("g");
  FunctionCode* storeGlobal = Define(f);
  FunctionCode* storeMember = a->GetFuncName("store");

  // A reader on another interpreter is enough to refuse a writer.
  ASSERT_EQ(Global(g)->lockWord.TryShared(kOtherInterpreter), SharedHold::kCounted);
  // The shared hold taken by another interpreter is enough to refuse this store.
  EXPECT_FALSE(Run(storeGlobal));
  EXPECT_EQ(TakeException(), "SyncException: multi thread access at the same time! 'g'!\nat f [test.qm:1]");
  // The refused store leaves the old value 1 in place.
  EXPECT_EQ(Global(g)->value.value.intVal, 1);
  ExpectAtRest();
  // The hold is released with the same kind that TryShared returned.
  Global(g)->lockWord.ReleaseShared(SharedHold::kCounted);

  // An exclusive hold on the member refuses the method's store into x in the same way.
  ASSERT_TRUE(Member(object, "x")->lockWord.TryExclusive(kOtherInterpreter));
  EXPECT_FALSE(Run(storeMember, {}, object));
  EXPECT_EQ(TakeException(), "SyncException: multi thread access at the same time! 'x'!\nat A.store [test.qm:1]");
  EXPECT_EQ(Member(object, "x")->value.value.intVal, 4);
  ExpectAtRest();
  // The exclusive hold is released before the final runs.
  Member(object, "x")->lockWord.ReleaseExclusive();

  // With both holds released, the same two functions now store 9 without error.
  ASSERT_TRUE(Run(storeGlobal));
  ASSERT_TRUE(Run(storeMember, {}, object));
  EXPECT_EQ(Global(g)->value.value.intVal, 9);
  EXPECT_EQ(Member(object, "x")->value.value.intVal, 9);
  ExpectAtRest();
}

// ---- method calls by class-scope name ---------------------------------------------------

// A method answering a constant.
FunctionBuilder Answer(const char* cls, const char* name, int32_t value, uint8_t flag = FUNCTION_VIRTUAL) {
  FunctionBuilder f(name, cls);
  // flag defaults to FUNCTION_VIRTUAL; the tests pass FUNCTION_PLAIN for a method that should be
  // called directly.
  f.Returns().Virtual(flag).PushConst(IntValue(value)).ReturnValue();
  return f;
}

// A method that returns the result of calling name by class-scope name.
FunctionBuilder Caller(const char* cls, const char* method, const char* name, bool thisOnly = false,
                       uint8_t superDepth = 0) {
  FunctionBuilder f(method, cls);
  f.Returns().Line(7);
  // A zero-argument call by class-scope name; thisOnly and superDepth are written into its
  // operand.
  CodeCall3& call = Call(f, CODE_CALL_TN, name, {}, 0);
  call.operand.thisOnly = thisOnly ? 1 : 0;
  call.operand.superDepth = superDepth;
  f.ReturnValue();
  return f;
}

TEST_F(NameResolveTest, VirtualCallsDispatchOnTheReceiverAcrossThreeLevelsAndSiblings) {
  ClassCode* base = DefineClass(ClassBuilder("Base")
                                    .Method("kind", Answer("Base", "kind", 1))
                                    .Method("callKind", Caller("Base", "callKind", "kind"))
                                    .Method("callPlain", Caller("Base", "callPlain", "plain"))
                                    .Method("plain", Answer("Base", "plain", 5, FUNCTION_PLAIN)));
  ClassCode* mid = DefineClass(ClassBuilder("Mid", "Base")
                                   .Method("kind", Answer("Mid", "kind", 2))
                                   .Method("superKind", Caller("Mid", "superKind", "kind", true, 1)));
  ClassCode* leaf = DefineClass(ClassBuilder("Leaf", "Mid").Method("kind", Answer("Leaf", "kind", 3)));
  // Sibling derives directly from Base and declares x besides kind.
  ClassCode* sibling = DefineClass(ClassBuilder("Sibling", "Base").Method("x").Method("kind", Answer("Sibling", "kind", 4)));
  FunctionCode* callKind = base->GetFuncName("callKind");
  struct Row {
    ClassCode* cls;
    int32_t kind;
  } rows[] = {{leaf, 3}, {base, 1}, {mid, 2}, {sibling, 4}, {leaf, 3}, {base, 1}};
  for (const Row& row : rows) {
    ClassObject* object = NewObject(row.cls);
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(Run(callKind, {}, object)) << TakeException();
      EXPECT_EQ(PopInt(), row.kind) << row.cls->name;
    }
    // A plain method is called directly.
    ASSERT_TRUE(Run(base->GetFuncName("callPlain"), {}, object));
    EXPECT_EQ(PopInt(), 5);
  }
  // callKind was rewritten to a virtual call; the plain method's caller got a direct method call.
  EXPECT_EQ(callKind->codes[0]->LoadType(), CODE_CALL_VIRTUAL);
  EXPECT_EQ(base->GetFuncName("callPlain")->codes[0]->LoadType(), CODE_CALL_METHOD);
  // The caches of the classes hold what each receiver class runs.
  const int32_t m = base->FindFunc("kind");
  EXPECT_EQ(leaf->LoadVirtualCache(m), leaf->FindFunc("kind"));
  EXPECT_EQ(sibling->LoadVirtualCache(m), sibling->FindFunc("kind"));

  // super.kind() is direct: the parent's method whatever the receiver.
  ClassObject* deepest = NewObject(leaf);
  // Run from Mid on a Leaf object, super.kind answers Base's 1, not Leaf's 3 or Mid's 2.
  ASSERT_TRUE(Run(mid->GetFuncName("superKind"), {}, deepest)) << TakeException();
  EXPECT_EQ(PopInt(), 1);
  // With superDepth 1, the call resolves to a direct method call, not a virtual one.
  EXPECT_EQ(mid->GetFuncName("superKind")->codes[0]->LoadType(), CODE_CALL_METHOD);
  ExpectAtRest();
}

// A base-class method calling a name that only subclasses declare: each
// receiver runs its own class's method of that name, or the global function
// when its class has none; no receiver runs a stranger's method.
TEST_F(NameResolveTest, AMethodOnlySubclassesDeclareIsFoundPerReceiver) {
  FunctionBuilder global("extra");
  global.Returns().PushConst(IntValue(99)).ReturnValue();
  Define(global);
  ClassCode* base = DefineClass(ClassBuilder("Base").Method("run", Caller("Base", "run", "extra")));
  // Expected results: A answers 10, B answers 30 even though it also declares other, and C and
  // Base have no extra, so they reach the global function's 99.
  ClassCode* a = DefineClass(ClassBuilder("A", "Base").Method("extra", Answer("A", "extra", 10)));
  ClassCode* b = DefineClass(
      ClassBuilder("B", "Base").Method("other", Answer("B", "other", 20)).Method("extra", Answer("B", "extra", 30)));
  ClassCode* c = DefineClass(ClassBuilder("C", "Base"));
  FunctionCode* run = base->GetFuncName("run");
  struct Row {
    ClassCode* cls;
    int32_t want;
  } rows[] = {{a, 10}, {b, 30}, {c, 99}, {base, 99}, {a, 10}, {b, 30}};
  for (const Row& row : rows) {
    ClassObject* object = NewObject(row.cls);
    ASSERT_TRUE(Run(run, {}, object)) << TakeException();
    EXPECT_EQ(PopInt(), row.want) << row.cls->name;
  }
  // The node keeps its name form: no index is right for every receiver.
  EXPECT_EQ(run->codes[0]->LoadType(), CODE_CALL_TN);
  ExpectAtRest();
}

// Whether a subclass declares the name is answered per owner class: callers
// in the ancestors of the one class that declares it keep the name form,
// while a caller in another branch, none of whose classes declares it, is
// rewritten to the global function.
TEST_F(NameResolveTest, SubclassDeclarationsAreTrackedPerOwnerClass) {
  FunctionBuilder global("extra");
  global.Returns().PushConst(IntValue(99)).ReturnValue();
  Define(global);
  // Only Leaf declares extra. run and runMid sit in its ancestors, while runOther sits in the
  // Other branch, where no class declares it.
  ClassCode* base = DefineClass(ClassBuilder("Base").Method("run", Caller("Base", "run", "extra")));
  ClassCode* mid = DefineClass(ClassBuilder("Mid", "Base").Method("runMid", Caller("Mid", "runMid", "extra")));
  ClassCode* leaf = DefineClass(ClassBuilder("Leaf", "Mid").Method("extra", Answer("Leaf", "extra", 10)));
  ClassCode* other =
      DefineClass(ClassBuilder("Other", "Base").Method("runOther", Caller("Other", "runOther", "extra")));
  ClassCode* otherLeaf = DefineClass(ClassBuilder("OtherLeaf", "Other"));
  FunctionCode* run = base->GetFuncName("run");
  FunctionCode* runMid = mid->GetFuncName("runMid");
  FunctionCode* runOther = other->GetFuncName("runOther");
  struct Row {
    FunctionCode* fn;
    ClassCode* cls;
    int32_t want;
  } rows[] = {{run, leaf, 10},      {run, mid, 99},        {run, otherLeaf, 99}, {runMid, leaf, 10},
              {runMid, mid, 99},    {runOther, other, 99}, {runOther, otherLeaf, 99}};
  // Two rounds, so the second round runs whatever forms the first round left behind.
  for (int round = 0; round < 2; ++round) {
    for (const Row& row : rows) {
      ClassObject* object = NewObject(row.cls);
      ASSERT_TRUE(Run(row.fn, {}, object)) << TakeException();
      EXPECT_EQ(PopInt(), row.want) << row.fn->name << " on " << row.cls->name;
    }
  }
  EXPECT_EQ(run->codes[0]->LoadType(), CODE_CALL_TN);
  EXPECT_EQ(runMid->codes[0]->LoadType(), CODE_CALL_TN);
  // Only the caller in the Other branch was rewritten to a direct call of the global function.
  EXPECT_EQ(runOther->codes[0]->LoadType(), CODE_CALL_FUNC);
  ExpectAtRest();
}

TEST_F(NameResolveTest, ACallByIndexOnAReceiverWithoutThatMethodRaises) {
  ClassCode* base = DefineClass(ClassBuilder("Base").Method("a").Method("b").Method("c"));
  ClassCode* small = DefineClass(ClassBuilder("Small").Method("only"));
  FunctionBuilder f("f", "Base");
  f.Line(2);
  // The stored index is c's function index in Base, so these nodes start already in index form,
  // with no name to resolve.
  Call(f, CODE_CALL_METHOD, "c", {}, 0, true).operand.StoreIndex(base->FindFunc("c"));
  Call(f, CODE_CALL_VIRTUAL, "c", {}, 0, true).operand.StoreIndex(base->FindFunc("c"));
  FunctionCode* fn = Register(f);
  ClassObject* stranger = NewObject(small);
  for (int run = 0; run < 2; ++run) {
    // The receiver is a Small, which has no c; the direct call, which comes first, raises.
    EXPECT_FALSE(Run(fn, {}, stranger));
    EXPECT_EQ(TakeException(), "NotFindException:can't find 'c' in class 'Small'\nat Base.f [test.qm:2]");
    ExpectAtRest();
  }
  // Removing the first node makes the virtual call first, and it must raise the same text.
  fn->codes.erase(fn->codes.begin());
  EXPECT_FALSE(Run(fn, {}, stranger));
  EXPECT_EQ(TakeException(), "NotFindException:can't find 'c' in class 'Small'\nat Base.f [test.qm:2]");
  ExpectAtRest();
}

// An abstract base calls its own abstract method through this: the
// receiver's implementation runs. Through super it has none and raises.
TEST_F(NameResolveTest, ThisCallsOfAnAbstractMethodDispatchVirtually) {
  // area is pure virtual in Shape. describe calls it with thisOnly, and plainArea without it.
  ClassCode* shape = DefineClass(ClassBuilder("Shape")
                                     .PureVirtual("area")
                                     .Method("describe", Caller("Shape", "describe", "area", true))
                                     .Method("plainArea", Caller("Shape", "plainArea", "area")));
  ClassCode* square = DefineClass(ClassBuilder("Square", "Shape")
                                      .Method("area", Answer("Square", "area", 16))
                                      .Method("superArea", Caller("Square", "superArea", "area", true, 1)));
  ClassObject* object = NewObject(square);
  // Both callers run on a Square, reach its area of 16, and are rewritten to virtual calls.
  for (const char* method : {"describe", "plainArea"}) {
    ASSERT_TRUE(Run(shape->GetFuncName(method), {}, object)) << TakeException();
    EXPECT_EQ(PopInt(), 16) << method;
    EXPECT_EQ(shape->GetFuncName(method)->codes[0]->LoadType(), CODE_CALL_VIRTUAL) << method;
  }
  EXPECT_FALSE(Run(square->GetFuncName("superArea"), {}, object));
  EXPECT_EQ(TakeException(), "NotFindException:can't find 'super.area' in class 'Shape'\nat Square.superArea [test.qm:7]");
  ExpectAtRest();
}

// ---- several threads resolving the same nodes --------------------------------------------

// A first run of unresolved nodes on four interpreters at once: every one
// computes the same forms, and every result is right.
TEST_F(NameResolveTest, ThreadsRunningTheSameUnresolvedNodesAgree) {
  AddGlobal("g", IntValue(5));
  FunctionBuilder twice("twice");
  twice.Parms(1).Returns().PushLocal(0).MathConst(CODE_MUL, IntValue(2)).ReturnValue();
  Define(twice);
  ClassCode* p = DefineClass(ClassBuilder("P").Members({"m"}).Method("v", Answer("P", "v", 1)));
  // Every thread's receiver is a Q, so v() must answer Q's 100, not P's 1.
  ClassCode* q = DefineClass(ClassBuilder("Q", "P").Method("v", Answer("Q", "v", 100)));
  DefineClass(ClassBuilder("Box"));

  // twice(g) + m + v() + (new Box() != null)
  auto build = [&]() {
    FunctionBuilder f("main", "P");
    // Expected value per thread: twice(5) = 10, plus the receiver's m, which equals the thread
    // number t.
    f.Returns().PushGlobal("g").Call("twice", 1).PushMember("m").Math(CODE_ADD);
    Call(f, CODE_CALL_TN, "v", {}, 0);
    // 100 from v(), plus the result of the comparison of a new Box with null, which the check of
    // 10 + t + 100 + 1 expects to be 1.
    f.Math(CODE_ADD).New("Box", 0).PushConst(qmtest::NullValue()).Math(CODE_NE).Math(CODE_ADD).ReturnValue();
    auto fn = f.Build();
    // The owner class is P, so m and v resolve through P even though the receivers are Q objects.
    fn->ownerClass = p;
    return fn;
  };

  constexpr int32_t kThreads = 4;
  const int32_t rounds = StressRounds(300);
  std::vector<std::unique_ptr<QuillmarVM3>> vms;
  std::vector<ClassObject*> selves;
  // Each thread gets its own interpreter, numbered 10 to 13, and its own receiver, with one
  // reference held and placed on that interpreter's young list.
  for (int32_t t = 0; t < kThreads; ++t) {
    vms.push_back(std::make_unique<QuillmarVM3>(gc));
    vms.back()->index = 10 + t;
    ClassObject* self = vms.back()->objectPool.NewClassObject();
    self->InitClassObject(q, vms.back().get());
    self->SetRefCount(1);
    Member(self, "m")->value = IntValue(t);
    vms.back()->objectPool.AddYoungClsObjList(self);
    selves.push_back(self);
  }
  std::atomic<int32_t> wrong{0};
  for (int32_t round = 0; round < rounds; ++round) {
    // A fresh function each round, so every round starts from the unresolved name forms.
    std::unique_ptr<FunctionCode> fn = build();
    std::atomic<int32_t> ready{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
      // The ready counter is a spin barrier that makes the four first runs start together.
      threads.emplace_back([&, t] {
        QuillmarVM3& own = *vms[static_cast<size_t>(t)];
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        QMObject result;
        // A failed call, an empty stack or a wrong type or value each count as a wrong result.
        if (!own.CallFunc(fn.get(), 0, selves[static_cast<size_t>(t)]) || !own.operandStack.Pop(result) ||
            result.type != QM_TYPE_INT || result.value.intVal != 10 + t + 100 + 1) {
          wrong.fetch_add(1);
        }
        // Any exception is deleted and cleared so that the interpreter starts its next round
        // clean.
        delete own.exception;
        own.exception = nullptr;
      });
    }
    // All threads finish before the node types are read.
    for (std::thread& thread : threads) thread.join();
    // Whichever thread rewrote each node, the forms must be the ones a single run produces; node
    // 3, the add, is not checked.
    EXPECT_EQ(fn->codes[0]->LoadType(), CODE_PUSH_GI);
    EXPECT_EQ(fn->codes[1]->LoadType(), CODE_CALL_FUNC);
    EXPECT_EQ(fn->codes[2]->LoadType(), CODE_PUSH_TI);
    EXPECT_EQ(fn->codes[4]->LoadType(), CODE_CALL_VIRTUAL);
  }
  EXPECT_EQ(wrong.load(), 0);
  // The references taken when the receivers were made are dropped before the interpreters are
  // destroyed.
  for (ClassObject* self : selves) self->Release();
  vms.clear();
}

}  // namespace QM_FILE_ID
}  // namespace
