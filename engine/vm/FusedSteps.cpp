// FusedSteps: recognising the runs that become fused operator steps.
#include "FusedSteps.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "CodeNodes.h"
#include "ElementSteps.h"
#include "FunctionCode.h"

namespace {

using Nodes = std::vector<std::unique_ptr<CodeBase>>;

// An operand a push node provides: a local (no path) or a constant.
struct Operand {
  CodeFusedMath::Source source = CodeFusedMath::kFromStack;
  int32_t slot = 0;
  QMObject constant;
};

bool PushedOperand(const CodeBase& node, Operand& operand) {
  const int32_t code = node.LoadType();
  if (code == CODE_PUSH_L) {
    operand.source = CodeFusedMath::kFromLocal;
    operand.slot = static_cast<const CodePush3&>(node).operand.LoadIndex();
    return operand.slot >= 0;
  }
  if (code == CODE_PUSH_CONST) {
    operand.source = CodeFusedMath::kFromConstant;
    operand.constant = static_cast<const CodePush3&>(node).constant.value_or(QMObject{});
    return true;
  }
  return false;
}

const CodeMath3* MathAt(const Nodes& codes, size_t at) {
  if (at >= codes.size()) return nullptr;
  const int32_t code = codes[at]->LoadType();
  return code >= CODE_MUL && code <= CODE_BIT_XOR ? static_cast<const CodeMath3*>(codes[at].get()) : nullptr;
}

// An operand the math node holds itself (a constant), else the stack.
Operand NodeOperand(const std::optional<QMObject>& constant) {
  Operand operand;
  if (constant.has_value()) {
    operand.source = CodeFusedMath::kFromConstant;
    operand.constant = *constant;
  }
  return operand;
}

// The fused step for the run that starts at `at`, or null when no run of
// two or more nodes starts there.
std::unique_ptr<CodeFusedMath> FuseAt(Nodes& codes, size_t at) {
  Operand left;
  Operand right;
  size_t math = at;
  Operand first;
  Operand second;
  if (PushedOperand(*codes[at], first)) {
    if (at + 1 < codes.size() && PushedOperand(*codes[at + 1], second)) {
      // push, push, operator on the two.
      const CodeMath3* node = MathAt(codes, at + 2);
      if (node == nullptr || node->left.has_value() || node->right.has_value()) return nullptr;
      left = first;
      right = second;
      math = at + 2;
    } else {
      // push, operator: the pushed value is the operand the node does not
      // hold (the right one when it holds neither).
      const CodeMath3* node = MathAt(codes, at + 1);
      if (node == nullptr || (node->left.has_value() && node->right.has_value())) return nullptr;
      if (node->left.has_value()) {
        left = NodeOperand(node->left);
        right = first;
      } else if (node->right.has_value()) {
        left = first;
        right = NodeOperand(node->right);
      } else {
        right = first;  // the left operand is on the stack
      }
      math = at + 1;
    }
  } else {
    const CodeMath3* node = MathAt(codes, at);
    if (node == nullptr) return nullptr;
    left = NodeOperand(node->left);
    right = NodeOperand(node->right);
  }

  // What takes the result: a store into a local or a conditional jump.
  size_t last = math;
  CodeFusedMath::Sink sink = CodeFusedMath::kPushResult;
  int32_t storeSlot = 0;
  int32_t jumpTarget = 0;
  if (math + 1 < codes.size()) {
    const CodeBase& next = *codes[math + 1];
    const int32_t code = next.LoadType();
    if (code == CODE_MOVE_L) {
      sink = CodeFusedMath::kStoreLocal;
      storeSlot = static_cast<const CodeMoveIndex&>(next).slot;
      last = math + 1;
    } else if (code == CODE_JUMP_FALSE || code == CODE_JUMP_TRUE) {
      sink = code == CODE_JUMP_FALSE ? CodeFusedMath::kJumpIfFalse : CodeFusedMath::kJumpIfTrue;
      jumpTarget = static_cast<const CodeJump3&>(next).target;
      last = math + 1;
    }
  }
  if (last == at) return nullptr;  // a lone operator gains nothing
  for (size_t k = at + 1; k <= last; ++k) {
    if (codes[k]->line != codes[at]->line) return nullptr;
  }
  if (storeSlot < 0) return nullptr;

  const int32_t mathCode = codes[math]->LoadType();
  auto fused = std::make_unique<CodeFusedMath>(mathCode, std::move(codes[at]));
  fused->leftSource = left.source;
  fused->rightSource = right.source;
  fused->leftSlot = left.slot;
  fused->rightSlot = right.slot;
  fused->leftConstant = left.constant;
  fused->rightConstant = right.constant;
  fused->stackOperands = static_cast<uint8_t>((left.source == CodeFusedMath::kFromStack ? 1 : 0) +
                                              (right.source == CodeFusedMath::kFromStack ? 1 : 0));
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
  Operand plain;
  if (!PushedOperand(node, plain)) return false;
  operand.source = plain.source == CodeFusedMath::kFromLocal ? CodeFusedMember::kFromLocal
                                                              : CodeFusedMember::kFromConstant;
  operand.slot = plain.slot;
  operand.constant = plain.constant;
  return true;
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

}  // namespace

void FuseSteps(FunctionCode& fn) {
  if (fn.stepsFused != 0 || fn.kind != FUNCTION_SCRIPT) return;
  fn.stepsFused = 1;
  Nodes& codes = fn.codes;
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
