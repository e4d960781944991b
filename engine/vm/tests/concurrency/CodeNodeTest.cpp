// Instruction nodes: the fixed type codes, the node class that carries each
// code, the operand blocks, the self-rewrite and the switch's case table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CRC.h"
#include "CodeNodes.h"
#include "CodeType.h"
#include "ProgramBuilder.h"

using namespace qmtest;

namespace {
namespace QM_FILE_ID {

// Every named code with the number compiler and interpreter agree on.
struct NamedCode {
  // The value the CODE_ constant actually compiles to; EveryCodeIsPinned compares it against
  // pinned one entry at a time.
  int32_t code;
  // The number the code must equal; a renumbered constant fails the EXPECT_EQ for its own entry
  // only, so the failing pair shows which name moved.
  int32_t pinned;
};
// Gaps in the numbering, such as 36..40, 64 and 66..69, are codes with no entry here;
// EveryCodeIsPinned requires exactly those gaps to be absent from HasNodeClass's ranges as well.
const NamedCode kNamedCodes[] = {
    {CODE_MOV, 1}, {CODE_MOVE_L, 2}, {CODE_MOVE_CONST_L, 3},
    {CODE_MOVE_GN, 4}, {CODE_MOVE_GI, 5}, {CODE_MOVE_CONST_GN, 6},
    {CODE_MOVE_CONST_GI, 7}, {CODE_MOVE_MQ, 8}, {CODE_MOVE_MC, 9},
    {CODE_MOVE_CONST_MQ, 10}, {CODE_MOVE_CONST_MC, 11}, {CODE_MOVE_TN, 12},
    {CODE_MOVE_TI, 13}, {CODE_MOVE_CONST_TN, 14}, {CODE_MOVE_CONST_TI, 15},
    {CODE_MOVE_L_P, 16}, {CODE_MOVE_L_P_SUPER, 17}, {CODE_MOVE_CONST_L_P, 18},
    {CODE_MOVE_CONST_L_P_SUPER, 19}, {CODE_MOVE_GN_P, 20}, {CODE_MOVE_GI_P, 21},
    {CODE_MOVE_CONST_GN_P, 22}, {CODE_MOVE_CONST_GI_P, 23}, {CODE_MOVE_MQ_P, 24},
    {CODE_MOVE_MC_P, 25}, {CODE_MOVE_CONST_MQ_P, 26}, {CODE_MOVE_CONST_MC_P, 27},
    {CODE_MOVE_TN_P, 28}, {CODE_MOVE_TI_P, 29}, {CODE_MOVE_CONST_TN_P, 30},
    {CODE_MOVE_CONST_TI_P, 31}, {CODE_MOVE_S1_P, 32}, {CODE_MOVE_S1_P_SUPER, 33},
    {CODE_MOVE_CONST_S1_P, 34}, {CODE_MOVE_CONST_S1_P_SUPER, 35}, {CODE_PUSH_CONST, 41},
    {CODE_PUSH_THIS, 42}, {CODE_PUSH_L, 43}, {CODE_PUSH_GN, 44},
    {CODE_PUSH_GI, 45}, {CODE_PUSH_FUNC, 46}, {CODE_PUSH_MQ, 47},
    {CODE_PUSH_MC, 48}, {CODE_PUSH_TN, 49}, {CODE_PUSH_TI, 50},
    {CODE_PUSH_METHOD, 51}, {CODE_PUSH_L_P, 52}, {CODE_PUSH_L_P_SUPER, 53},
    {CODE_PUSH_GN_P, 54}, {CODE_PUSH_GI_P, 55}, {CODE_PUSH_GI_P_SUPER, 56},
    {CODE_PUSH_MQ_P, 57}, {CODE_PUSH_MC_P, 58}, {CODE_PUSH_TN_P, 59},
    {CODE_PUSH_TI_P, 60}, {CODE_PUSH_TI_P_SUPER, 61}, {CODE_PUSH_S1_P, 62},
    {CODE_PUSH_S1_P_SUPER, 63}, {CODE_CATCH, 65}, {CODE_PRINT, 70},
    {CODE_CALL_GN, 81}, {CODE_CALL_FUNC, 82}, {CODE_CALL_MQ, 83},
    {CODE_CALL_MC, 84}, {CODE_CALL_TN, 85}, {CODE_CALL_METHOD, 86},
    {CODE_CALL_VIRTUAL, 87}, {CODE_CALL_L_P, 88}, {CODE_CALL_L_P_SUPER, 89},
    {CODE_CALL_GN_P, 90}, {CODE_CALL_GI_P, 91}, {CODE_CALL_GI_P_SUPER, 92},
    {CODE_CALL_MQ_P, 93}, {CODE_CALL_MC_P, 94}, {CODE_CALL_TN_P, 95},
    {CODE_CALL_TI_P, 96}, {CODE_CALL_TI_P_SUPER, 97}, {CODE_CALL_S2_P, 98},
    {CODE_CALL_S2_P_SUPER, 99}, {CODE_BRACKET_L, 111}, {CODE_BRACKET_GN, 112},
    {CODE_BRACKET_GI, 113}, {CODE_BRACKET_MQ, 114}, {CODE_BRACKET_MC, 115},
    {CODE_BRACKET_TN, 116}, {CODE_BRACKET_TI, 117}, {CODE_BRACKET_S2, 118},
    {CODE_BRACKET_L_P, 119}, {CODE_BRACKET_L_P_SUPER, 120}, {CODE_BRACKET_GN_P, 121},
    {CODE_BRACKET_GI_P, 122}, {CODE_BRACKET_GI_P_SUPER, 123}, {CODE_BRACKET_MQ_P, 124},
    {CODE_BRACKET_MC_P, 125}, {CODE_BRACKET_TN_P, 126}, {CODE_BRACKET_TI_P, 127},
    {CODE_BRACKET_TI_P_SUPER, 128}, {CODE_BRACKET_S2_P, 129}, {CODE_BRACKET_S2_P_SUPER, 130},
    {CODE_BRACKET_SET_CATCH, 141}, {CODE_BRACKET_SET_L, 142}, {CODE_BRACKET_SET_GN, 143},
    {CODE_BRACKET_SET_GI, 144}, {CODE_BRACKET_SET_MQ, 145}, {CODE_BRACKET_SET_MC, 146},
    {CODE_BRACKET_SET_TN, 147}, {CODE_BRACKET_SET_TI, 148}, {CODE_BRACKET_SET_S2, 149},
    {CODE_BRACKET_SET_L_P, 150}, {CODE_BRACKET_SET_L_P_SUPER, 151},
    {CODE_BRACKET_SET_GN_P, 152}, {CODE_BRACKET_SET_GI_P, 153},
    {CODE_BRACKET_SET_GI_P_SUPER, 154}, {CODE_BRACKET_SET_MQ_P, 155},
    {CODE_BRACKET_SET_MC_P, 156}, {CODE_BRACKET_SET_TN_P, 157}, {CODE_BRACKET_SET_TI_P, 158},
    {CODE_BRACKET_SET_TI_P_SUPER, 159}, {CODE_BRACKET_SET_S2_P, 160},
    {CODE_BRACKET_SET_S2_P_SUPER, 161}, {CODE_INVOKE_L, 166}, {CODE_INVOKE_GN, 167},
    {CODE_INVOKE_GI, 168}, {CODE_INVOKE_MQ, 169}, {CODE_INVOKE_MC, 170},
    {CODE_INVOKE_TN, 171}, {CODE_INVOKE_TI, 172}, {CODE_INVOKE_S2, 173},
    {CODE_INVOKE_L_P, 174}, {CODE_INVOKE_GN_P, 175}, {CODE_INVOKE_GI_P, 176},
    {CODE_INVOKE_MQ_P, 177}, {CODE_INVOKE_MC_P, 178}, {CODE_INVOKE_TN_P, 179},
    {CODE_INVOKE_TI_P, 180}, {CODE_INVOKE_S2_P, 181}, {CODE_JUMP_FALSE, 190},
    {CODE_JUMP_TRUE, 191}, {CODE_GOTO, 192}, {CODE_SWITCH, 193},
    {CODE_RETURN, 194}, {CODE_FOREACH, 195}, {CODE_FOREACH_DEL, 196},
    {CODE_FOREACH_NEXT, 197}, {CODE_FOREACH_END, 198}, {CODE_BNOT, 200},
    {CODE_NOT, 201}, {CODE_MUL, 205}, {CODE_DIV, 206},
    {CODE_MOD, 207}, {CODE_ADD, 208}, {CODE_SUB, 209},
    {CODE_SHL, 210}, {CODE_SHR, 211}, {CODE_GT, 212},
    {CODE_GE, 213}, {CODE_LT, 214}, {CODE_LE, 215},
    {CODE_EQ, 216}, {CODE_NE, 217}, {CODE_BIT_OR, 218},
    {CODE_BIT_AND, 219}, {CODE_BIT_XOR, 220}, {CODE_AND, 221},
    {CODE_OR, 222}, {CODE_INC, 230}, {CODE_INC_LOCAL, 231},
    {CODE_DEC, 232}, {CODE_DEC_LOCAL, 233}, {CODE_MUL_ASSIGN, 240},
    {CODE_DIV_ASSIGN, 241}, {CODE_MOD_ASSIGN, 242}, {CODE_ADD_ASSIGN, 243},
    {CODE_SUB_ASSIGN, 244}, {CODE_SHL_ASSIGN, 245}, {CODE_SHR_ASSIGN, 246},
    {CODE_BIT_OR_ASSIGN, 247}, {CODE_BIT_AND_ASSIGN, 248}, {CODE_BIT_XOR_ASSIGN, 249},
    {CODE_NEW, 250}, {CODE_SUPER_INIT, 252}, {CODE_TRY, 260},
    {CODE_TRY_END, 261},
};

// The codes that have a step (or, for 1, a node class): everything else in
// 1..261 is a no-op.
bool HasNodeClass(int32_t code) {
  // Inclusive bounds, checked in order; for example 64 lies between {41, 63} and {65, 65}, so it
  // gets false, while 65 matches its single-code range.
  static const std::pair<int32_t, int32_t> kRanges[] = {
      {1, 35},    {41, 63},   {65, 65},   {70, 70},   {81, 99},   {111, 130},
      {141, 161}, {166, 181}, {190, 198}, {200, 201}, {205, 222}, {230, 233},
      {240, 250}, {252, 252}, {260, 261},
  };
  // The first range that holds the code answers true; the ranges do not overlap, so their order
  // does not change the result.
  for (const auto& range : kRanges) {
    if (code >= range.first && code <= range.second) return true;
  }
  // Codes outside every range fall through to here, including 0, 36..40 and every value above 261.
  return false;
}

TEST(CodeTypeTest, EveryCodeIsPinned) {
  // Collects each named code; a second insert of the same value reports false through .second and
  // marks that code as named twice.
  std::set<int32_t> seen;
  for (const NamedCode& named : kNamedCodes) {
    EXPECT_EQ(named.code, named.pinned);
    EXPECT_TRUE(seen.insert(named.code).second) << "code " << named.code << " named twice";
  }
  // The names cover exactly the codes that have a node class.
  for (int32_t code = 0; code <= 300; ++code) {
    // The check runs in both directions and up to 300, past CODE_LAST_STEP: a named code with no
    // range fails, and so does a ranged code with no name.
    EXPECT_EQ(seen.count(code) != 0, HasNodeClass(code)) << "code " << code;
  }
  // Code 1 (CODE_MOV) is named and has a node class, but it lies below CODE_FIRST_STEP, which
  // matches the "for 1, a node class" note above HasNodeClass.
  EXPECT_EQ(CODE_FIRST_STEP, 2);
  EXPECT_EQ(CODE_LAST_STEP, 261);
}

// Each bracket-set code sits 31 above the bracket-read code of the same form: 111..130 map to
// 142..161.
TEST(CodeTypeTest, BracketWritesMirrorBracketReads) {
  for (int32_t read = CODE_BRACKET_L; read <= CODE_BRACKET_S2_P_SUPER; ++read) {
    // Both sides share read - CODE_BRACKET_L, so the equation holds exactly when
    // CODE_BRACKET_SET_L - CODE_BRACKET_L is 31 (142 - 111); for read 123 both sides give 154.
    EXPECT_EQ(read + 31, read - CODE_BRACKET_L + CODE_BRACKET_SET_L);
  }
  // A spot check of one pair by name: GI_P_SUPER is 123 and its set form is 154.
  EXPECT_EQ(CODE_BRACKET_SET_GI_P_SUPER, CODE_BRACKET_GI_P_SUPER + 31);
}

// Builds the node class that carries code, the way the compiler would.
std::unique_ptr<CodeBase> MakeNode(int32_t code, int32_t line) {
  // The one constant passed to every *Const form; its value does not matter to the tests that use
  // MakeNode.
  const QMObject k = IntValue(1);
  // Codes whose class is chosen here are either alone in their class or grouped in a case list;
  // the rest break out to the span checks below.
  switch (code) {
    case CODE_MOV: return std::make_unique<CodeMov3>(line);
    case CODE_MOVE_L: return std::make_unique<CodeMoveIndex>(0, line);
    case CODE_MOVE_CONST_L: return std::make_unique<CodeMoveIndexConst>(0, k, line);
    // Three codes share one class, so the code is passed through, and the constructed node reports
    // whichever of the three it was given.
    case CODE_MOVE_GN: case CODE_MOVE_GI: case CODE_MOVE_MC:
      return std::make_unique<CodeMoveName>(code, "v", line);
    case CODE_MOVE_CONST_GN: case CODE_MOVE_CONST_GI: case CODE_MOVE_CONST_MC:
      return std::make_unique<CodeMoveNameConst>(code, "v", k, line);
    // The module-qualified forms take a variable name and a module name but no code, so the class
    // fixes the code itself.
    case CODE_MOVE_MQ: return std::make_unique<CodeMoveModule>("v", "m", line);
    case CODE_MOVE_CONST_MQ: return std::make_unique<CodeMoveModuleConst>("v", "m", k, line);
    case CODE_MOVE_TN: case CODE_MOVE_TI: return std::make_unique<CodeMoveThis>(code, "v", line);
    case CODE_MOVE_CONST_TN: case CODE_MOVE_CONST_TI:
      return std::make_unique<CodeMoveThisConst>(code, "v", k, line);
    case CODE_MOVE_L_P: case CODE_MOVE_L_P_SUPER:
      return std::make_unique<CodeMoveIndexObj>(code, 0, line);
    case CODE_MOVE_CONST_L_P: case CODE_MOVE_CONST_L_P_SUPER:
      return std::make_unique<CodeMoveIndexObjConst>(code, 0, k, line);
    case CODE_MOVE_GN_P: case CODE_MOVE_GI_P: case CODE_MOVE_MC_P:
      return std::make_unique<CodeMoveNameObj>(code, "v", line);
    case CODE_MOVE_CONST_GN_P: case CODE_MOVE_CONST_GI_P: case CODE_MOVE_CONST_MC_P:
      return std::make_unique<CodeMoveNameObjConst>(code, "v", k, line);
    case CODE_MOVE_MQ_P: return std::make_unique<CodeMoveModuleObj>("v", "m", line);
    case CODE_MOVE_CONST_MQ_P: return std::make_unique<CodeMoveModuleObjConst>("v", "m", k, line);
    case CODE_MOVE_TN_P: case CODE_MOVE_TI_P:
      return std::make_unique<CodeMoveThisObj>(code, "v", line);
    case CODE_MOVE_CONST_TN_P: case CODE_MOVE_CONST_TI_P:
      return std::make_unique<CodeMoveThisObjConst>(code, "v", k, line);
    case CODE_MOVE_S1_P: case CODE_MOVE_S1_P_SUPER:
      return std::make_unique<CodeMoveStackObj>(code, line);
    case CODE_MOVE_CONST_S1_P: case CODE_MOVE_CONST_S1_P_SUPER:
      return std::make_unique<CodeMoveStackObjConst>(code, k, line);
    case CODE_CATCH: return std::make_unique<CodeCatch3>(line);
    case CODE_PRINT: return std::make_unique<CodePrint3>(line);
    case CODE_GOTO: return std::make_unique<CodeGoto3>(line);
    case CODE_SWITCH: return std::make_unique<CodeSwitch3>(line);
    case CODE_RETURN: return std::make_unique<CodeReturn3>(line);
    case CODE_FOREACH: return std::make_unique<CodeForEach3>(line);
    case CODE_FOREACH_DEL: return std::make_unique<CodeForEachDel3>(line);
    case CODE_FOREACH_NEXT: return std::make_unique<CodeForEachNext3>(line);
    case CODE_FOREACH_END: return std::make_unique<CodeForEachEnd3>(line);
    case CODE_BNOT: return std::make_unique<CodeBNot>(line);
    case CODE_NOT: return std::make_unique<CodeNotIs3>(line);
    case CODE_INC: case CODE_DEC: return std::make_unique<CodeSelfAddDec3>(code, line);
    case CODE_INC_LOCAL: case CODE_DEC_LOCAL:
      return std::make_unique<CodeSelfAddDecLocal>(code, 0, line);
    // Builds an unqualified new of class "C": the module name is empty.
    case CODE_NEW: return std::make_unique<CodeNew3>("", "C", line);
    case CODE_SUPER_INIT: return std::make_unique<CodeSuperInit3>(line);
    case CODE_TRY: return std::make_unique<CodeTryCatch3>(line);
    case CODE_TRY_END: return std::make_unique<CodeTryCatchEnd3>(line);
    default: break;
  }
  // Codes reach this point only if no case above took them; each span runs between two named codes
  // that are contiguous in kNamedCodes, for example push 41..63.
  if (CodeIn(code, CODE_PUSH_CONST, CODE_PUSH_S1_P_SUPER)) return std::make_unique<CodePush3>(code, line);
  // Calls (81..99) and invokes (166..181) share CodeCall3, which is given the code it carries.
  if (CodeIn(code, CODE_CALL_GN, CODE_CALL_S2_P_SUPER) || CodeIn(code, CODE_INVOKE_L, CODE_INVOKE_S2_P)) {
    return std::make_unique<CodeCall3>(code, line);
  }
  if (CodeIn(code, CODE_BRACKET_L, CODE_BRACKET_S2_P_SUPER)) {
    return std::make_unique<CodeCallBracket3>(code, line);
  }
  if (CodeIn(code, CODE_BRACKET_SET_CATCH, CODE_BRACKET_SET_S2_P_SUPER)) {
    return std::make_unique<CodeCallBracketSet3>(code, line);
  }
  if (CodeIn(code, CODE_JUMP_FALSE, CODE_JUMP_TRUE)) return std::make_unique<CodeJump3>(code, line);
  // 205..220 covers arithmetic, shifts, comparisons and bit operators; AND and OR (221, 222) go to
  // CodeEAndEOr3 on the next line.
  if (CodeIn(code, CODE_MUL, CODE_BIT_XOR)) return std::make_unique<CodeMath3>(code, line);
  if (CodeIn(code, CODE_AND, CODE_OR)) return std::make_unique<CodeEAndEOr3>(code, line);
  if (CodeIn(code, CODE_MUL_ASSIGN, CODE_BIT_XOR_ASSIGN)) return std::make_unique<CodeMathAssign>(code, line);
  // Any code that no case or span claims, such as 36..40 or 64, becomes a bare CodeBase that
  // carries only its code and line.
  return std::make_unique<CodeBase>(code, line);  // a no-op code
}

TEST(CodeNodeTest, EveryCodeHasANodeClassThatAcceptsIt) {
  // Each family constructor asserts its codes, so a code given to the wrong
  // class would abort here; ASan checks every node is freed through CodeBase.
  for (int32_t code = 1; code <= CODE_LAST_STEP; ++code) {
    // A line of 1000 + code gives every node a different line, so a constructor that swapped or
    // dropped its line argument would show up.
    std::unique_ptr<CodeBase> node = MakeNode(code, 1000 + code);
    EXPECT_EQ(node->LoadType(), code);
    EXPECT_EQ(node->line, 1000 + code);
  }
}

TEST(CodeNodeTest, NamedConstructorsSetTheirForm) {
  // Arguments are module, class and line; the fields below that the constructor does not take must
  // start at their unresolved or zero values.
  CodeNew3 created("m", "Foo", 7);
  EXPECT_EQ(created.LoadType(), CODE_NEW);
  EXPECT_EQ(created.moduleName, "m");
  EXPECT_EQ(created.className, "Foo");
  // -1 marks a class that has not been looked up yet.
  EXPECT_EQ(created.classIndex.load(), -1);
  EXPECT_EQ(created.argCount, 0);
  EXPECT_EQ(created.discard, 0);
  EXPECT_EQ(created.lookInOwnModule, 0);

  // The two-argument form picks CODE_MOVE_GN_P itself rather than taking a code.
  CodeMoveNameObj store("g", 3);
  EXPECT_EQ(store.LoadType(), CODE_MOVE_GN_P);
  EXPECT_EQ(store.index.load(), -1);
  EXPECT_EQ(store.rootName, "g");

  // The constant form picks CODE_MOVE_CONST_GN_P in the same way and keeps the long constant's tag
  // and value.
  CodeMoveNameObjConst storeConst("g", LongValue(5), 3);
  EXPECT_EQ(storeConst.LoadType(), CODE_MOVE_CONST_GN_P);
  EXPECT_EQ(storeConst.index.load(), -1);
  EXPECT_EQ(storeConst.constant.type, QM_TYPE_LONG);
  EXPECT_EQ(storeConst.constant.value.longVal, 5);

  CodeMoveModule module("v", "m", 4);
  EXPECT_EQ(module.LoadType(), CODE_MOVE_MQ);
  EXPECT_EQ(module.index.load(), -1);
  EXPECT_EQ(module.rootName, "v");
  EXPECT_EQ(module.moduleName, "m");

  CodeMoveModuleConst moduleConst("v", "m", FloatValue(1.5f), 4);
  EXPECT_EQ(moduleConst.LoadType(), CODE_MOVE_CONST_MQ);
  EXPECT_EQ(moduleConst.moduleName, "m");
  EXPECT_EQ(moduleConst.constant.value.floatVal, 1.5f);

  // labelType stays null until the first AddCase fixes it, and -1 means no default target.
  CodeSwitch3 sw(1);
  EXPECT_EQ(sw.labelType, QM_TYPE_NULL);
  EXPECT_EQ(sw.defaultTarget, -1);
}

TEST(CodeNodeTest, OperandBlocksStartUnresolved) {
  CodeCall3 call(CODE_CALL_TN, 1);
  EXPECT_EQ(call.operand.LoadIndex(), -1);
  EXPECT_EQ(call.operand.LoadKind(), OPERAND_NONE);
  // valueFlag starts at 1, not 0, which is the value Clear restores below.
  EXPECT_EQ(call.operand.valueFlag, 1);
  EXPECT_FALSE(call.operand.HasPath());

  CodeMathAssign assign(CODE_ADD_ASSIGN, 1);
  // preStep starts at PRE_STEP_NONE, and the right operand holds neither a constant nor a resolved
  // kind.
  EXPECT_EQ(assign.preStep, CodeMathAssign::PRE_STEP_NONE);
  EXPECT_FALSE(assign.right.constant.has_value());
  EXPECT_EQ(assign.right.kind, OPERAND_NONE);

  CodeMath3 math(CODE_ADD, 1);
  // CodeMath3's left and right are optionals that stay empty until a constant operand is set.
  EXPECT_FALSE(math.left.has_value());
  EXPECT_FALSE(math.right.has_value());
}

TEST(CodeNodeTest, PropertyBaseClearResetsTheOperand) {
  CodeSelfAddDec3 node(CODE_INC, 1);
  PropertyBase& operand = node.operand;
  // Every field below is set away from its default so that the checks after Clear can tell a reset
  // from a field that was never touched.
  operand.path = {"a", "b"};
  operand.superCounts = {0, 1};
  operand.rootName = "o";
  operand.moduleName = "m";
  // StoreRoot sets the kind and the index in one call, here global and 9.
  operand.StoreRoot(OPERAND_GLOBAL, 9);
  operand.superDepth = 2;
  operand.thisOnly = 1;
  operand.valueFlag = 0;
  operand.Clear();
  EXPECT_FALSE(operand.HasPath());
  EXPECT_TRUE(operand.superCounts.empty());
  EXPECT_EQ(operand.LoadIndex(), -1);
  EXPECT_EQ(operand.LoadKind(), OPERAND_NONE);
  EXPECT_EQ(operand.superDepth, 0);
  EXPECT_EQ(operand.thisOnly, 0);
  // Clear puts valueFlag back to 1, its constructed value, rather than zeroing it.
  EXPECT_EQ(operand.valueFlag, 1);
  // The root name survives Clear, unlike the path, the super counts and the resolved kind and
  // index.
  EXPECT_EQ(operand.rootName, "o");
}

TEST(CodeNodeTest, ResolvedFormsStayReadableThroughTheBaseClass) {
  // A this-relative store that falls back to a module variable ends up at a
  // code of its base class; the base view must read the rewritten index.
  CodeMoveThis node(CODE_MOVE_TN, "count", 5);
  // Rewrite takes the field to update, the new index and the new code, and changes index and code
  // together.
  node.Rewrite(node.index, 12, CODE_MOVE_GI);
  CodeBase* base = &node;
  ASSERT_EQ(base->LoadType(), CODE_MOVE_GI);
  // The static_cast is valid only because CodeMoveName is a base of CodeMoveThis; the rewritten
  // code now names that base's form.
  auto* asName = static_cast<CodeMoveName*>(base);
  EXPECT_EQ(asName->index.load(), 12);
  EXPECT_EQ(asName->rootName, "count");
}

TEST(CodeNodeTest, RacingRewritesNeverPairTheNewCodeWithTheOldIndex) {
  // Interpreters resolve the same node at once; a reader that sees the
  // resolved code must see the resolved index. (Meaningful under TSan.)
  for (int round = 0; round < 200; ++round) {
    // The node starts at the unresolved PUSH_GN form, with index -1.
    CodePush3 node(CODE_PUSH_GN, 1);
    node.operand.rootName = "g";
    // capture starts at kind OPERAND_MODULE, so the first thread to see that kind stores global
    // kind with index 7.
    CodeCatch3 capture(1);
    capture.operand.StoreKind(OPERAND_MODULE);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Four threads, 50 steps each; several may rewrite the same node, which is harmless because
      // they all write 42 and PUSH_GI.
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          // A thread that still sees the old code rewrites; one that sees PUSH_GI must read 42,
          // and a -1 there means the new code was paired with the old index.
          if (node.LoadType() == CODE_PUSH_GN) {
            node.Rewrite(node.operand, 42, CODE_PUSH_GI);
          } else if (node.operand.LoadIndex() != 42) {
            failures.fetch_add(1);
          }
          // The same pairing rule holds for kind and index when StoreRoot is the only writer: a
          // global kind must come with index 7.
          if (capture.operand.LoadKind() == OPERAND_MODULE) {
            capture.operand.StoreRoot(OPERAND_GLOBAL, 7);
          } else if (capture.operand.LoadIndex() != 7) {
            failures.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // ASSERT ends the test on the first round with a failure, so one bad round is reported once.
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(node.LoadType(), CODE_PUSH_GI);
    EXPECT_EQ(capture.operand.LoadKind(), OPERAND_GLOBAL);
  }
}

// ---- switch cases --------------------------------------------------------------

TEST(CodeSwitchTest, KeysOfLabels) {
  EXPECT_EQ(CodeSwitch3::WordKey(IntValue(1)), 1);
  EXPECT_EQ(CodeSwitch3::WordKey(IntValue(-5)), -5);
  // 1065353216 is the key WordKey gives 1.0f; it differs from IntValue(1)'s key, which
  // DefaultAndRemovedCases relies on.
  EXPECT_EQ(CodeSwitch3::WordKey(FloatValue(1.0f)), 1065353216);
  // 4294967297 is 2^32 + 1; the key keeps only the low 32-bit word, which is 1.
  EXPECT_EQ(CodeSwitch3::WordKey(LongValue(4294967297LL)), 1);
  // The unsigned all-ones value reads back as the int32 -1.
  EXPECT_EQ(CodeSwitch3::WordKey(UIntValue(0xFFFFFFFFu)), -1);
  EXPECT_EQ(CodeSwitch3::WordKey(BoolValue(true)), 1);
  // Strings key by the CRC-32 of their text up to the first NUL.
  EXPECT_EQ(CodeSwitch3::TextKey("abc"), static_cast<int32_t>(0x352441C2u));
  // TextKey gives the same value as CCRC::GetStrCrc over the three characters.
  EXPECT_EQ(CodeSwitch3::TextKey("abc"), CCRC::GetStrCrc("abc", 3));
  const char withNul[] = "abc\0def";
  // withNul holds "abc\0def"; the key stops at the NUL, so the text after it does not count.
  EXPECT_EQ(CodeSwitch3::TextKey(withNul), CodeSwitch3::TextKey("abc"));
  // An empty text keys to 0.
  EXPECT_EQ(CodeSwitch3::TextKey(""), 0);
}

// Adds the label (a cell, or a string text) the way the compiler does.
int32_t AddLabel(CodeSwitch3& sw, const QMObject& label, int32_t target) {
  // Uses the cell's own tag as the label type, with WordKey as the key, and returns the CASE_
  // result of AddCase.
  return sw.AddCase(label.type, CodeSwitch3::WordKey(label), target);
}
int32_t AddText(CodeSwitch3& sw, const char* text, int32_t target) {
  // Always uses the string tag and TextKey, so a string switch never stores the text itself this
  // way.
  return sw.AddCase(QM_TYPE_STRING, CodeSwitch3::TextKey(text), target);
}

TEST(CodeSwitchTest, FirstLabelFixesTheLabelType) {
  CodeSwitch3 sw(1);
  // The first case fixes labelType to string; the steps below depend on that.
  EXPECT_EQ(AddText(sw, "abc", 3), CodeSwitch3::CASE_ADDED);
  EXPECT_EQ(sw.labelType, QM_TYPE_STRING);
  // An int label on a string switch is rejected and adds no case.
  EXPECT_EQ(AddLabel(sw, IntValue(1), 5), CodeSwitch3::CASE_TYPE_ERROR);
  // Same key as "abc": reported as a duplicate, and the first target, 3, is kept, as TargetOf
  // shows below.
  EXPECT_EQ(AddText(sw, "abc", 9), CodeSwitch3::CASE_DUPLICATE);
  EXPECT_EQ(AddText(sw, "abd", 7), CodeSwitch3::CASE_ADDED);
  EXPECT_EQ(sw.TargetOf(CodeSwitch3::TextKey("abc")), 3);
  EXPECT_EQ(sw.TargetOf(CodeSwitch3::TextKey("abd")), 7);
  // Two cases remain, because the type error and the duplicate added nothing.
  EXPECT_EQ(sw.cases.size(), 2u);
}

TEST(CodeSwitchTest, StringLabelsAreMatchedByTheirWholeText) {
  // "ecylwtxz" and "epdnndzu" share their CRC-32.
  ASSERT_EQ(CodeSwitch3::TextKey("ecylwtxz"), CodeSwitch3::TextKey("epdnndzu"));
  CodeSwitch3 sw(1);
  sw.defaultTarget = 9;
  // AddTextCase keeps the text, so two texts that share a key are still distinct cases.
  EXPECT_EQ(sw.AddTextCase("ecylwtxz", 3), CodeSwitch3::CASE_ADDED);
  EXPECT_EQ(sw.AddTextCase("epdnndzu", 5), CodeSwitch3::CASE_ADDED);  // another text: another case
  // Only the identical text counts as a duplicate, and it keeps target 3.
  EXPECT_EQ(sw.AddTextCase("ecylwtxz", 7), CodeSwitch3::CASE_DUPLICATE);
  EXPECT_EQ(sw.labelType, QM_TYPE_STRING);
  EXPECT_EQ(sw.TargetOfText("ecylwtxz"), 3);
  EXPECT_EQ(sw.TargetOfText("epdnndzu"), 5);
  // A text with no case goes to defaultTarget, 9.
  EXPECT_EQ(sw.TargetOfText("abc"), 9);
  // A text up to a NUL keys like the label but is not the label's text.
  EXPECT_EQ(sw.TargetOfText(std::string_view("ecylwtxz\0x", 10)), 9);
  // A raw int key on a string switch is a type error.
  EXPECT_EQ(sw.AddCase(QM_TYPE_INT, 1, 4), CodeSwitch3::CASE_TYPE_ERROR);
  CodeSwitch3 numbers(1);
  EXPECT_EQ(AddLabel(numbers, IntValue(1), 2), CodeSwitch3::CASE_ADDED);
  // On an int switch, adding a text case is a type error.
  EXPECT_EQ(numbers.AddTextCase("a", 4), CodeSwitch3::CASE_TYPE_ERROR);
}

TEST(CodeSwitchTest, UnusableLabelTags) {
  // Null, class object and function tags are rejected, and so are 9 and -1.
  for (int32_t tag : std::initializer_list<int32_t>{QM_TYPE_NULL, QM_TYPE_CLASS_OBJECT, QM_TYPE_FUNCTION, 9, -1}) {
    CodeSwitch3 sw(1);
    EXPECT_EQ(sw.AddCase(tag, 0, 1), CodeSwitch3::CASE_TYPE_ERROR) << "tag " << tag;
    // A rejected label never leaves a case behind.
    EXPECT_TRUE(sw.cases.empty());
  }
  // An unusable first label still fixes the label type.
  CodeSwitch3 sw(1);
  // The class-object tag is rejected, but it still becomes labelType, so the int label next is
  // rejected as well.
  EXPECT_EQ(sw.AddCase(QM_TYPE_CLASS_OBJECT, 0, 1), CodeSwitch3::CASE_TYPE_ERROR);
  EXPECT_EQ(AddLabel(sw, IntValue(1), 2), CodeSwitch3::CASE_TYPE_ERROR);
}

TEST(CodeSwitchTest, LongLabelsCollideByTheirLowWord) {
  CodeSwitch3 sw(1);
  // LongValue(1) keys to 1.
  EXPECT_EQ(AddLabel(sw, LongValue(1), 4), CodeSwitch3::CASE_ADDED);
  // 2^32 + 1 keeps the low word 1, which is the key already added, so it counts as a duplicate.
  EXPECT_EQ(AddLabel(sw, LongValue(4294967297LL), 6), CodeSwitch3::CASE_DUPLICATE);
  // A switched value of another tag matches a label with the same key.
  EXPECT_EQ(sw.TargetOf(CodeSwitch3::WordKey(IntValue(1))), 4);
  EXPECT_EQ(sw.TargetOf(CodeSwitch3::WordKey(BoolValue(true))), 4);
}

TEST(CodeSwitchTest, DefaultAndRemovedCases) {
  CodeSwitch3 sw(1);
  sw.defaultTarget = 20;
  EXPECT_EQ(AddLabel(sw, FloatValue(1.0f), 4), CodeSwitch3::CASE_ADDED);
  EXPECT_EQ(AddLabel(sw, FloatValue(2.0f), 8), CodeSwitch3::CASE_ADDED);
  // IntValue(1)'s key is 1, not the key of 1.0f, so the lookup takes the default, 20.
  EXPECT_EQ(sw.TargetOf(CodeSwitch3::WordKey(IntValue(1))), 20);  // 1 is not 1.0's key
  // The raw key of 1.0f finds the case added with target 4.
  EXPECT_EQ(sw.TargetOf(1065353216), 4);

  // A case whose body starts with break is taken out again: its key then
  // behaves like a key without a case.
  sw.RemoveCase(QM_TYPE_FLOAT, CodeSwitch3::WordKey(FloatValue(1.0f)));
  // After removal the key finds no case and goes to the default.
  EXPECT_EQ(sw.TargetOf(1065353216), 20);
  EXPECT_EQ(sw.TargetOf(CodeSwitch3::WordKey(FloatValue(2.0f))), 8);
  // Removing an absent key, or with an unusable tag, changes no case.
  sw.RemoveCase(QM_TYPE_FLOAT, 12345);
  // After these two calls one case remains, the 2.0f one, and labelType reads
  // QM_TYPE_CLASS_OBJECT.
  sw.RemoveCase(QM_TYPE_CLASS_OBJECT, CodeSwitch3::WordKey(FloatValue(2.0f)));
  EXPECT_EQ(sw.cases.size(), 1u);
  EXPECT_EQ(sw.labelType, QM_TYPE_CLASS_OBJECT);
  // The removed key can be added again.
  sw.labelType = QM_TYPE_FLOAT;
  // The removed key is accepted again, now with target 5.
  EXPECT_EQ(AddLabel(sw, FloatValue(1.0f), 5), CodeSwitch3::CASE_ADDED);
}

}  // namespace QM_FILE_ID
}  // namespace
