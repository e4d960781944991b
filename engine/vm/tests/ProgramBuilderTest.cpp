// The hand-built program fixture itself: what it emits must match what the
// compiler and linking would produce, or the tests built on it mislead.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>

#include "CodeNodes.h"
#include "ProgramBuilder.h"

using namespace qmtest;

namespace {
namespace QM_FILE_ID {

TEST(ProgramBuilderTest, EmitsNodesWithTheLoopsTargetConvention) {
  // while (i < 3) i++;  as nodes: 0 push i, 1 push 3, 2 <, 3 jump-false to 6,
  // 4 ++i, 5 goto 0, 6 return.
  FunctionBuilder loop("loop");
  loop.Locals(1).Line(10).PushLocal(0).PushConst(IntValue(3)).Math(CODE_LT);
  // Next() answers the index the next node will take, here 3, so the jump-false node can be
  // patched once the loop's exit is known.
  const int32_t exitJump = loop.Next();
  loop.JumpIfFalse(0).Line(11);
  loop.Add<CodeSelfAddDecLocal>(CODE_INC_LOCAL, 0);
  loop.Goto(0).Line(12);
  // Next() is 6 here. Patch stores one below the destination, giving 5, the same rule by which
  // Goto(0) stores -1.
  loop.Patch(exitJump, loop.Next()).Return();
  std::unique_ptr<FunctionCode> fn = loop.Build();

  ASSERT_EQ(fn->codes.size(), 7u);
  const int32_t expectTypes[] = {CODE_PUSH_L, CODE_PUSH_CONST, CODE_LT, CODE_JUMP_FALSE,
                                 CODE_INC_LOCAL, CODE_GOTO, CODE_RETURN};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(fn->codes[i]->LoadType(), expectTypes[i]) << i;
  // Targets hold the node before the one to run next.
  EXPECT_EQ(static_cast<CodeJump3*>(fn->codes[3].get())->target, 5);
  // Destination 0 minus one gives -1, pointing before the first node.
  EXPECT_EQ(static_cast<CodeGoto3*>(fn->codes[5].get())->target, -1);
  EXPECT_EQ(fn->codes[0]->line, 10);
  EXPECT_EQ(fn->codes[4]->line, 11);
  EXPECT_EQ(fn->codes[6]->line, 12);
  auto* push = static_cast<CodePush3*>(fn->codes[0].get());
  EXPECT_EQ(push->operand.LoadKind(), OPERAND_LOCAL);
  EXPECT_EQ(push->operand.LoadIndex(), 0);
  auto* constant = static_cast<CodePush3*>(fn->codes[1].get());
  ASSERT_TRUE(constant->constant.has_value());
  EXPECT_EQ(constant->constant->value.intVal, 3);
  EXPECT_EQ(fn->localCount, 1);
  EXPECT_EQ(fn->returnsValue, 1);  // a bare return still makes the function yield
}

// Each helper leaves its name unresolved: the root name is set and the index stays -1 for linking
// to fill.
TEST(ProgramBuilderTest, FluentHelpersEmitTheUnresolvedNameForms) {
  FunctionBuilder fn("m", "A");
  fn.PushGlobal("g").StoreMember("x").PushMember("y").StoreGlobal("h");
  fn.StoreGlobalConst("k", IntValue(1)).StoreLocalConst(0, IntValue(2)).StoreLocal(0);
  // Call's third argument true sets discard to 1, while CallMethod leaves it 0. Nop emits a node
  // whose type is the number given, so the expected list holds that number as is.
  fn.Call("f", 2, true).CallMethod("n", 1).New("B", 3).PushThis().Not().Nop(36);
  std::unique_ptr<FunctionCode> code = fn.Build();
  const int32_t expectTypes[] = {CODE_PUSH_GN,     CODE_MOVE_TN,      CODE_PUSH_TN,
                                 CODE_MOVE_GN,     CODE_MOVE_CONST_GN, CODE_MOVE_CONST_L,
                                 CODE_MOVE_L,      CODE_CALL_GN,      CODE_CALL_TN,
                                 CODE_NEW,         CODE_PUSH_THIS,    CODE_NOT,
                                 36};
  ASSERT_EQ(code->codes.size(), std::size(expectTypes));
  for (size_t i = 0; i < std::size(expectTypes); ++i) {
    EXPECT_EQ(code->codes[i]->LoadType(), expectTypes[i]) << i;
  }
  auto* push = static_cast<CodePush3*>(code->codes[0].get());
  EXPECT_EQ(push->operand.rootName, "g");
  EXPECT_EQ(push->operand.LoadIndex(), -1);
  auto* member = static_cast<CodeMoveThis*>(code->codes[1].get());
  EXPECT_EQ(member->rootName, "x");
  EXPECT_EQ(member->index.load(), -1);
  auto* call = static_cast<CodeCall3*>(code->codes[7].get());
  EXPECT_EQ(call->operand.rootName, "f");
  EXPECT_EQ(call->argCount, 2);
  EXPECT_EQ(call->discard, 1);
  auto* method = static_cast<CodeCall3*>(code->codes[8].get());
  EXPECT_EQ(method->operand.rootName, "n");
  EXPECT_EQ(method->discard, 0);
  // New keeps the class by name, and its class index stays -1 until linking.
  auto* created = static_cast<CodeNew3*>(code->codes[9].get());
  EXPECT_EQ(created->className, "B");
  EXPECT_EQ(created->argCount, 3);
  EXPECT_EQ(created->classIndex.load(), -1);
}

TEST(ProgramBuilderTest, ParametersSizeLocalsAndDefaults) {
  FunctionBuilder fn("f", "A");
  // Parms(3) raises the local count from 1 to 3 and sizes the default table to three entries.
  // Default then fills only slot 2.
  fn.Locals(1).Parms(3).Default(2, BoolValue(true));
  // A function built with an owner class is named class-dot-function.
  EXPECT_EQ(fn.Code().name, "A.f");
  EXPECT_EQ(fn.Code().parmCount, 3);
  EXPECT_EQ(fn.Code().localCount, 3);
  EXPECT_EQ(fn.Code().defaultValues.size(), 3u);
  EXPECT_EQ(fn.Code().DefaultValue(2).type, QM_TYPE_BOOL);
  // A later Locals can still grow the count past the parameters.
  fn.Locals(5);
  EXPECT_EQ(fn.Code().localCount, 5);
}

TEST(ProgramBuilderTest, RegistersFunctionsAndGlobalsByIndex) {
  ProgramBuilder program;
  // Functions take indexes in the order they are added, counting from 0.
  FunctionCode* main = program.AddFunction(FunctionBuilder("main").Build());
  FunctionCode* helper = program.AddFunction(FunctionBuilder("helper").Build());
  EXPECT_EQ(main->index, 0);
  EXPECT_EQ(helper->index, 1);
  EXPECT_EQ(program.Function("helper"), helper);
  EXPECT_EQ(program.Function("none"), nullptr);
  // Globals have their own index space, also counting from 0, apart from the functions.
  EXPECT_EQ(program.AddGlobal("g"), 0);
  EXPECT_EQ(program.AddGlobal("h"), 1);
  EXPECT_EQ(program.globalsByName.at("h"), 1);
}

TEST(ProgramBuilderTest, ClassChainLinksParentsFirst) {
  ProgramBuilder program;
  // Registered child before parent: linking still joins the parent first.
  program.AddClass(ClassBuilder("C", "B").Members({"c"}).Method("f", FUNCTION_VIRTUAL).Build());
  program.AddClass(ClassBuilder("B", "A").Members({"b"}).Build());
  program.AddClass(ClassBuilder("A")
                       .Members({"a0", "a1", "a2"})
                       .Method("f", FUNCTION_VIRTUAL)
                       .Init(FunctionBuilder("_g_init", "A"))
                       .Constructor(FunctionBuilder("A", "A"))
                       .Build());
  ASSERT_TRUE(program.Link());
  ClassCode* a = program.Class("A");
  ClassCode* c = program.Class("C");
  // Link works from the parent names, so the order of AddClass calls does not matter.
  EXPECT_EQ(program.Class("B")->parent, a);
  EXPECT_EQ(c->parent, program.Class("B"));
  // Members are numbered down the chain: A's three take 0-2, B's b takes 3, so C's c is 4.
  EXPECT_EQ(c->FindProperty("c"), 4);
  // Only A's f holds a method index ahead of C, since the init and constructor records take none.
  // So C's own f gets 1.
  EXPECT_EQ(c->FindFunc("f"), 1);
  EXPECT_EQ(a->initFunc->ownerClass, a);
  EXPECT_EQ(a->constructor->ownerClass, a);
  EXPECT_EQ(a->GetFuncName("f")->virtualFlag, FUNCTION_VIRTUAL);
  // Every linked class has its parent resolved and a virtual cache with one entry per method index
  // of its chain.
  for (const auto& cls : program.classes) {
    EXPECT_EQ(cls->parentResolved, 1) << cls->name;
    EXPECT_EQ(cls->virtualCacheSize, cls->funcCount) << cls->name;
  }
}

TEST(ProgramBuilderTest, LinkRefusesMissingAndCyclicParents) {
  ProgramBuilder missing;
  missing.AddClass(ClassBuilder("B", "Nowhere").Build());
  // An unknown parent name makes Link fail and leaves the parent pointer null.
  EXPECT_FALSE(missing.Link());
  EXPECT_EQ(missing.Class("B")->parent, nullptr);

  ProgramBuilder cyclic;
  cyclic.AddClass(ClassBuilder("A", "B").Build());
  cyclic.AddClass(ClassBuilder("B", "A").Build());
  // A parent cycle (A to B to A) makes Link answer false.
  EXPECT_FALSE(cyclic.Link());
}

}  // namespace QM_FILE_ID
}  // namespace
