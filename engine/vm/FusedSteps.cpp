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

}  // namespace

void FuseSteps(FunctionCode& fn) {
  if (fn.stepsFused != 0 || fn.kind != FUNCTION_SCRIPT) return;
  fn.stepsFused = 1;
  Nodes& codes = fn.codes;
  for (size_t at = 0; at < codes.size(); ++at) {
    std::unique_ptr<CodeFusedMath> fused = FuseAt(codes, at);
    if (fused != nullptr) codes[at] = std::move(fused);
  }
  FuseElementSteps(fn);
}
