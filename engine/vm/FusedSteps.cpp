// FusedSteps: recognising the runs that become fused operator steps.
#include "FusedSteps.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "CodeNodes.h"
#include "ElementSteps.h"
#include "FunctionCode.h"
#include "Operators.h"

namespace {

using Nodes = std::vector<std::unique_ptr<CodeBase>>;
using Operand = CodeFusedMath::Operand;

// Nodes one run may span: its operators, their pushes and the sink.
constexpr size_t kMaxRunNodes = 3 * CodeFusedMath::kMaxOperators + 2;

// Operators a run of several needs at least: a run of two costs more as
// one evaluation than as a fused first operator followed by the second
// operator's own step.
constexpr size_t kMinSeveral = 3;

bool IsMath(int32_t code) { return code >= CODE_MUL && code <= CODE_BIT_XOR; }

// A run in the making: the step and the values its nodes have pushed and
// not consumed yet (deepest first), as the compiler's stack discipline
// leaves them.
struct RunBuilder {
  CodeFusedMath::Operand Constant(const QMObject& value) {
    constants.push_back(value);
    return Operand{CodeFusedMath::kFromConstant, static_cast<int32_t>(constants.size() - 1)};
  }

  // The operand an operator pops: the run's own last push, else the next
  // cell of the stack below the run.
  Operand Take() {
    if (!pushed.empty()) {
      const Operand operand = pushed.back();
      pushed.pop_back();
      return operand;
    }
    return Operand{CodeFusedMath::kFromStack, -++taken};
  }

  std::vector<CodeFusedMath::Operator> operators;
  std::vector<QMObject> constants;
  std::vector<Operand> pending;
  std::vector<Operand> pushed;
  int32_t taken = 0;
};

// A push the run can take: a local (no path) or a numeric constant (any
// other constant can never take part in a computed operator).
bool AddPush(const CodeBase& node, int32_t code, RunBuilder& run) {
  const auto& push = static_cast<const CodePush3&>(node);
  if (code == CODE_PUSH_L) {
    const int32_t slot = push.operand.LoadIndex();
    if (slot < 0) return false;
    run.pushed.push_back(Operand{CodeFusedMath::kFromLocal, slot});
    return true;
  }
  const QMObject value = push.constant.value_or(QMObject{});
  if (!IsNumericTag(value.type)) return false;
  run.pushed.push_back(run.Constant(value));
  return true;
}

bool NumericOrAbsent(const std::optional<QMObject>& constant) {
  return !constant.has_value() || IsNumericTag(constant->type);
}

// The int form of a run of several operators (FusedSteps.h), unless a
// constant is not an int.
void BuildIntForm(CodeFusedMath& fused) {
  std::vector<CodeFusedMath::Operand> leaves;
  std::vector<int32_t> constants;
  std::vector<std::pair<CodeFusedMath::Operand, size_t>> constantSlots;
  const auto leafSlot = [&](const CodeFusedMath::Operand& operand) {
    for (size_t k = 0; k < leaves.size(); ++k) {
      if (leaves[k].source == operand.source && leaves[k].index == operand.index) return k;
    }
    leaves.push_back(operand);
    return leaves.size() - 1;
  };
  for (const CodeFusedMath::Operator& op : fused.operators) {
    for (const CodeFusedMath::Operand* operand : {&op.left, &op.right}) {
      if (operand->source == CodeFusedMath::kFromLocal || operand->source == CodeFusedMath::kFromStack) {
        leafSlot(*operand);
      } else if (operand->source == CodeFusedMath::kFromConstant) {
        const QMObject& value = fused.constants[static_cast<size_t>(operand->index)];
        if (value.type != QM_TYPE_INT) return;
        constants.push_back(value.value.intVal);
        constantSlots.emplace_back(*operand, constants.size() - 1);
      }
    }
  }
  const size_t constantBase = leaves.size();
  const size_t resultBase = constantBase + constants.size();
  const auto slotOf = [&](const CodeFusedMath::Operand& operand) -> size_t {
    switch (operand.source) {
      case CodeFusedMath::kFromResult: return resultBase + static_cast<size_t>(operand.index);
      case CodeFusedMath::kFromConstant:
        for (const auto& [constant, slot] : constantSlots) {
          if (constant.index == operand.index) return constantBase + slot;
        }
        return 0;  // not reached: every constant operand has a slot
      default: return leafSlot(operand);
    }
  };
  std::vector<CodeFusedMath::IntStep> steps;
  for (const CodeFusedMath::Operator& op : fused.operators) {
    CodeFusedMath::IntStep step;
    step.code = static_cast<uint8_t>(op.code - CODE_MUL);
    step.left = static_cast<uint8_t>(slotOf(op.left));
    step.right = static_cast<uint8_t>(slotOf(op.right));
    steps.push_back(step);
  }
  fused.intLeaves = std::move(leaves);
  fused.intConstants = std::move(constants);
  fused.intSteps = std::move(steps);
}

// The fused step for the run that starts at `at`, or null when no run of
// two or more nodes starts there. The run is the longest stretch of pushes
// and operators on one line that ends with exactly one value left by the
// run, followed by a store into a local or a conditional jump when one
// comes next on the same line.
std::unique_ptr<CodeFusedMath> FuseAt(Nodes& codes, size_t at) {
  const int32_t line = codes[at]->line;
  RunBuilder run;
  size_t end = at;        // the last operator of the longest complete run so far
  size_t operators = 0;   // its operator count; 0: none yet
  int32_t taken = 0;      // its stack operands
  for (size_t k = at; k < codes.size() && k - at < kMaxRunNodes; ++k) {
    CodeBase& node = *codes[k];
    if (node.line != line) break;
    const int32_t code = node.LoadType();
    if (code == CODE_PUSH_L || code == CODE_PUSH_CONST) {
      if (!AddPush(node, code, run)) break;
      continue;
    }
    if (!IsMath(code) || run.operators.size() == CodeFusedMath::kMaxOperators) break;
    const auto& math = static_cast<const CodeMath3&>(node);
    if (!NumericOrAbsent(math.left) || !NumericOrAbsent(math.right)) break;
    CodeFusedMath::Operator op;
    op.code = code;
    op.node = &node;
    op.position = static_cast<int32_t>(k - at);
    op.taken = run.taken;
    op.pendingFirst = static_cast<int32_t>(run.pending.size());
    op.pendingCount = static_cast<int32_t>(run.pushed.size());
    run.pending.insert(run.pending.end(), run.pushed.begin(), run.pushed.end());
    // The right operand is on top when both come from the stack.
    op.right = math.right.has_value() ? run.Constant(*math.right) : run.Take();
    op.left = math.left.has_value() ? run.Constant(*math.left) : run.Take();
    run.operators.push_back(op);
    run.pushed.push_back(Operand{CodeFusedMath::kFromResult, static_cast<int32_t>(run.operators.size() - 1)});
    if (run.pushed.size() == 1 && (run.operators.size() == 1 || run.operators.size() >= kMinSeveral)) {
      end = k;
      operators = run.operators.size();
      taken = run.taken;
    }
  }
  if (operators == 0) return nullptr;

  // What takes the result: a store into a local or a conditional jump.
  size_t last = end;
  CodeFusedMath::Sink sink = CodeFusedMath::kPushResult;
  int32_t storeSlot = 0;
  int32_t jumpTarget = 0;
  if (end + 1 < codes.size() && codes[end + 1]->line == line) {
    const CodeBase& next = *codes[end + 1];
    const int32_t code = next.LoadType();
    if (code == CODE_MOVE_L && static_cast<const CodeMoveIndex&>(next).slot >= 0) {
      sink = CodeFusedMath::kStoreLocal;
      storeSlot = static_cast<const CodeMoveIndex&>(next).slot;
      last = end + 1;
    } else if (code == CODE_JUMP_FALSE || code == CODE_JUMP_TRUE) {
      sink = code == CODE_JUMP_FALSE ? CodeFusedMath::kJumpIfFalse : CodeFusedMath::kJumpIfTrue;
      jumpTarget = static_cast<const CodeJump3&>(next).target;
      last = end + 1;
    }
  }
  if (last == at) return nullptr;  // a lone operator gains nothing

  run.operators.resize(operators);
  const CodeFusedMath::Operator& final = run.operators.back();
  run.pending.resize(static_cast<size_t>(final.pendingFirst + final.pendingCount));
  auto fused = std::make_unique<CodeFusedMath>(run.operators.front().code, run.operators.size() > 1, std::move(codes[at]));
  fused->operators = std::move(run.operators);
  fused->constants = std::move(run.constants);
  fused->pending = std::move(run.pending);
  const CodeFusedMath::Operator& head = fused->operators.front();
  fused->leftSource = head.left.source;
  fused->rightSource = head.right.source;
  fused->leftSlot = head.left.index;
  fused->rightSlot = head.right.index;
  if (head.left.source == CodeFusedMath::kFromConstant) fused->leftConstant = fused->constants[static_cast<size_t>(head.left.index)];
  if (head.right.source == CodeFusedMath::kFromConstant) {
    fused->rightConstant = fused->constants[static_cast<size_t>(head.right.index)];
  }
  fused->operatorCount = static_cast<int32_t>(fused->operators.size());
  if (fused->operatorCount > 1) BuildIntForm(*fused);
  fused->stackOperands = static_cast<uint8_t>(taken);
  fused->sink = sink;
  fused->storeSlot = storeSlot;
  fused->jumpTarget = jumpTarget;
  fused->span = static_cast<int32_t>(last - at + 1);
  return fused;
}

// ---- operations on members of locals' objects

using MemberOperand = CodeFusedMember::Operand;

// An operand a push node provides to a member step: one member of the
// object in a local (a one-name path without super steps), a local or a
// constant.
bool MemberStepOperand(const CodeBase& node, MemberOperand& operand) {
  if (node.LoadType() == CODE_PUSH_L_P) {
    const PropertyBase& pushed = static_cast<const CodePush3&>(node).operand;
    operand.source = CodeFusedMember::kFromMember;
    operand.slot = pushed.LoadIndex();
    operand.path = &pushed.path;
    return pushed.path.size() == 1 && operand.slot >= 0;
  }
  if (node.LoadType() == CODE_PUSH_L) {
    operand.source = CodeFusedMember::kFromLocal;
    operand.slot = static_cast<const CodePush3&>(node).operand.LoadIndex();
    return operand.slot >= 0;
  }
  if (node.LoadType() == CODE_PUSH_CONST) {
    operand.source = CodeFusedMember::kFromConstant;
    operand.constant = static_cast<const CodePush3&>(node).constant.value_or(QMObject{});
    return true;
  }
  return false;
}

const CodeMath3* MathAt(const Nodes& codes, size_t at) {
  if (at >= codes.size() || !IsMath(codes[at]->LoadType())) return nullptr;
  return static_cast<const CodeMath3*>(codes[at].get());
}

MemberOperand ConstantOperand(const QMObject& constant) {
  MemberOperand operand;
  operand.source = CodeFusedMember::kFromConstant;
  operand.constant = constant;
  return operand;
}

MemberOperand StackOperand() {
  MemberOperand operand;
  operand.source = CodeFusedMember::kFromStack;
  return operand;
}

// The member step for the run that starts at `at`: pushes of both operands
// and the operator (`push a; push b; op`), one push and an operator that
// holds the other operand or takes it from the stack, or an operator on
// the stack top and a constant, then what takes the result (a store into a
// local or a member, a conditional jump, else the stack). Null unless a
// member is among the operands or takes the result: runs on locals,
// constants and the stack alone are FuseAt's.
std::unique_ptr<CodeFusedMember> FuseMemberAt(Nodes& codes, size_t at) {
  MemberOperand first;
  MemberOperand second;
  MemberOperand left;
  MemberOperand right;
  size_t math;
  if (MemberStepOperand(*codes[at], first)) {
    if (at + 1 < codes.size() && MemberStepOperand(*codes[at + 1], second)) {
      const CodeMath3* node = MathAt(codes, at + 2);
      if (node == nullptr || node->left.has_value() || node->right.has_value()) return nullptr;
      left = first;
      right = second;
      math = at + 2;
    } else {
      // The pushed value is the operand the operator does not hold (the
      // right one when it holds neither: the left one is on the stack).
      const CodeMath3* node = MathAt(codes, at + 1);
      if (node == nullptr || (node->left.has_value() && node->right.has_value())) return nullptr;
      left = node->left.has_value() ? ConstantOperand(*node->left) : node->right.has_value() ? first : StackOperand();
      right = node->right.has_value() ? ConstantOperand(*node->right) : first;
      math = at + 1;
    }
  } else {
    const CodeMath3* node = MathAt(codes, at);
    if (node == nullptr || node->left.has_value() == node->right.has_value()) return nullptr;
    left = node->left.has_value() ? ConstantOperand(*node->left) : StackOperand();
    right = node->right.has_value() ? ConstantOperand(*node->right) : StackOperand();
    math = at;
  }

  size_t last = math;
  CodeFusedMember::Sink sink = CodeFusedMember::kPushResult;
  int32_t storeSlot = 0;
  const MemberPath* storePath = nullptr;
  int32_t jumpTarget = 0;
  if (math + 1 < codes.size()) {
    const CodeBase& next = *codes[math + 1];
    const int32_t code = next.LoadType();
    if (code == CODE_MOVE_L) {
      sink = CodeFusedMember::kStoreLocal;
      storeSlot = static_cast<const CodeMoveIndex&>(next).slot;
      last = math + 1;
    } else if (code == CODE_MOVE_L_P && static_cast<const CodeMoveIndexObj&>(next).path.size() == 1) {
      sink = CodeFusedMember::kStoreMember;
      storeSlot = static_cast<const CodeMoveIndexObj&>(next).slot;
      storePath = &static_cast<const CodeMoveIndexObj&>(next).path;
      last = math + 1;
    } else if (code == CODE_JUMP_FALSE || code == CODE_JUMP_TRUE) {
      sink = code == CODE_JUMP_FALSE ? CodeFusedMember::kJumpIfFalse : CodeFusedMember::kJumpIfTrue;
      jumpTarget = static_cast<const CodeJump3&>(next).target;
      last = math + 1;
    }
  }
  if (left.source != CodeFusedMember::kFromMember && right.source != CodeFusedMember::kFromMember &&
      sink != CodeFusedMember::kStoreMember) {
    return nullptr;
  }
  if (last == at) return nullptr;  // a lone operator gains nothing
  for (size_t k = at + 1; k <= last; ++k) {
    if (codes[k]->line != codes[at]->line) return nullptr;
  }
  if (storeSlot < 0) return nullptr;

  auto fused = std::make_unique<CodeFusedMember>(codes[math]->LoadType(), std::move(codes[at]));
  fused->left = left;
  fused->right = right;
  fused->stackOperands = static_cast<uint8_t>((left.source == CodeFusedMember::kFromStack ? 1 : 0) +
                                              (right.source == CodeFusedMember::kFromStack ? 1 : 0));
  fused->sink = sink;
  fused->storeSlot = storeSlot;
  fused->storePath = storePath;
  fused->jumpTarget = jumpTarget;
  fused->span = static_cast<int32_t>(last - at + 1);
  return fused;
}

// ---- chains of + that join texts

bool IsStringConstant(const std::optional<QMObject>& constant) {
  return constant.has_value() && constant->type == QM_TYPE_STRING;
}

// The fused chain whose first + is the node at `at`, or null when fewer
// than two + follow one another there or no constant of the chain is a
// string.
std::unique_ptr<CodeFusedConcat> FuseConcatAt(Nodes& codes, size_t at) {
  if (codes[at]->LoadType() != CODE_ADD) return nullptr;
  const auto& first = static_cast<const CodeMath3&>(*codes[at]);
  const int32_t line = first.line;
  bool joins = IsStringConstant(first.left) || IsStringConstant(first.right);
  std::vector<CodeFusedConcat::Operand> operands;
  size_t last = at;
  for (size_t k = at + 1; k < codes.size() && operands.size() + 2 < operator_detail::kMaxChain; ++k) {
    CodeFusedConcat::Operand operand;
    size_t add = k;
    const int32_t code = codes[k]->LoadType();
    if (code == CODE_PUSH_L || code == CODE_PUSH_CONST) {
      // A push, then the + that takes it.
      const auto& push = static_cast<const CodePush3&>(*codes[k]);
      if (code == CODE_PUSH_L) {
        operand.fromLocal = true;
        operand.slot = push.operand.LoadIndex();
        if (operand.slot < 0) break;
      } else {
        if (!push.constant.has_value()) break;
        operand.constant = *push.constant;
      }
      add = k + 1;
      if (add >= codes.size() || codes[add]->LoadType() != CODE_ADD) break;
      const auto& math = static_cast<const CodeMath3&>(*codes[add]);
      if (math.left.has_value() || math.right.has_value()) break;
    } else if (code == CODE_ADD) {
      // A + with its right operand folded in.
      const auto& math = static_cast<const CodeMath3&>(*codes[k]);
      if (math.left.has_value() || !math.right.has_value()) break;
      operand.constant = *math.right;
    } else {
      break;
    }
    if (codes[k]->line != line || codes[add]->line != line) break;
    if (!operand.fromLocal && operand.constant.type == QM_TYPE_STRING) joins = true;
    operands.push_back(operand);
    last = add;
    k = add;
  }
  if (operands.empty() || !joins) return nullptr;
  auto fused = std::make_unique<CodeFusedConcat>(std::move(codes[at]));
  fused->operands = std::move(operands);
  fused->span = static_cast<int32_t>(last - at + 1);
  return fused;
}

}  // namespace

void FuseSteps(FunctionCode& fn) {
  if (fn.stepsFused != 0 || fn.kind != FUNCTION_SCRIPT) return;
  fn.stepsFused = 1;
  Nodes& codes = fn.codes;
  // Joins first: a numeric run that ends where a join begins (`i + 1 + "k"`)
  // would otherwise hand the chain to its single nodes.
  for (size_t at = 0; at < codes.size(); ++at) {
    if (std::unique_ptr<CodeFusedConcat> concat = FuseConcatAt(codes, at)) codes[at] = std::move(concat);
  }
  for (size_t at = 0; at < codes.size(); ++at) {
    if (std::unique_ptr<CodeFusedMember> member = FuseMemberAt(codes, at)) {
      codes[at] = std::move(member);
      continue;
    }
    std::unique_ptr<CodeFusedMath> fused = FuseAt(codes, at);
    if (fused != nullptr) codes[at] = std::move(fused);
  }
  FuseElementSteps(fn);
}
