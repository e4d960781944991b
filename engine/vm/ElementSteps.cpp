// ElementSteps: recognising the runs that become fused subscript steps.
#include "ElementSteps.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "CodeNodes.h"
#include "FunctionCode.h"

namespace {

using Nodes = std::vector<std::unique_ptr<CodeBase>>;

// The local a node addresses by its operand: a bare local slot, else -1.
int32_t BareLocalSlot(const PropertyBase& operand) {
  return operand.HasPath() ? -1 : operand.LoadIndex();
}

// The fused step for the run that starts with the key push at `at`, or null
// when none starts there.
std::unique_ptr<CodeFusedElement> FuseElementAt(Nodes& codes, size_t at) {
  if (at + 1 >= codes.size() || codes[at]->LoadType() != CODE_PUSH_L) return nullptr;
  const int32_t keySlot = BareLocalSlot(static_cast<const CodePush3&>(*codes[at]).operand);
  const CodeBase& subscript = *codes[at + 1];
  if (keySlot < 0 || subscript.line != codes[at]->line) return nullptr;

  int32_t containerSlot = -1;
  CodeFusedElement::Sink sink = CodeFusedElement::kPushValue;
  int32_t storeSlot = 0;
  const std::optional<QMObject>* writeConstant = nullptr;
  switch (subscript.LoadType()) {
    case CODE_BRACKET_L: {
      // Only the plain read: key popped, value wanted, nothing kept.
      const auto& read = static_cast<const CodeCallBracket3&>(subscript);
      if (read.key.has_value() || read.keepForWrite != 0 || read.toResultStack != 0) return nullptr;
      containerSlot = BareLocalSlot(read.operand);
      if (at + 2 < codes.size() && codes[at + 2]->LoadType() == CODE_MOVE_L && codes[at + 2]->line == subscript.line) {
        sink = CodeFusedElement::kStoreLocal;
        storeSlot = static_cast<const CodeMoveIndex&>(*codes[at + 2]).slot;
        if (storeSlot < 0) return nullptr;
      }
      break;
    }
    case CODE_BRACKET_SET_L: {
      // The key popped; the value the stack top or a constant.
      const auto& write = static_cast<const CodeCallBracketSet3&>(subscript);
      if (write.key.constant.has_value()) return nullptr;
      containerSlot = BareLocalSlot(write.operand);
      sink = CodeFusedElement::kWrite;
      writeConstant = &write.value.constant;
      break;
    }
    default:
      return nullptr;
  }
  if (containerSlot < 0) return nullptr;

  auto fused = std::make_unique<CodeFusedElement>(std::move(codes[at]));
  fused->containerSlot = containerSlot;
  fused->keySlot = keySlot;
  fused->sink = sink;
  fused->storeSlot = storeSlot;
  fused->span = sink == CodeFusedElement::kStoreLocal ? 3 : 2;
  if (writeConstant != nullptr && writeConstant->has_value()) {
    fused->writeConstant = **writeConstant;
    fused->writesConstant = 1;
  }
  return fused;
}

}  // namespace

void FuseElementSteps(FunctionCode& fn) {
  Nodes& codes = fn.codes;
  for (size_t at = 0; at < codes.size(); ++at) {
    std::unique_ptr<CodeFusedElement> fused = FuseElementAt(codes, at);
    if (fused != nullptr) codes[at] = std::move(fused);
  }
}
