// Increments and compound assignments on the operand forms: local, global
// (by name, by index, through a module), member of this, operand-stack top,
// held property (a capture's handle) and pending bracket value.
//
// Lock rules: a variable that other interpreters can reach (a global, a
// member, a captured handle) changes only while this interpreter holds its
// handle's lock word exclusively; a refused hold raises QMSyncException at
// once and changes nothing. Every target records what it took in an
// AssignTarget, and ReleaseTarget gives all of it back on every exit, so a
// failing step leaves no lock held and no reference taken.
//
// Names resolved here follow the chain of every name form (member, then the
// running function's module, then global; NameResolve.cpp) and rewrite the
// node's operand to a global index (kind 2) or store the member index found.
// Every interpreter that resolves the same name finds the same pair, and the
// pair is one word that readers load at once, so the rewrite needs no lock
// (CodeBase.h).
#include <cassert>
#include <string>

#include "ClassObject.h"
#include "CodeNodes.h"
#include "MemberAccess.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

// The names a refused hold reports.
constexpr char kThisName[] = "this";
constexpr char kThisPropertyName[] = "this.property";
constexpr char kHeldPropertyName[] = "++";

}  // namespace

// ---- targets --------------------------------------------------------------------

void QuillmarVM3::ReleaseTarget(AssignTarget& target) {
  if (target.exclusive != nullptr) target.exclusive->ReleaseExclusive();
  heldLocks.ReleaseAll();
  if (target.owner != nullptr) target.owner->Release();
  ValueRelease(target.popped);
  target = AssignTarget{};
}

QMObjectHandle* QuillmarVM3::VariableOperand(PropertyBase& operand, OperandRoot root, const CallFrame& frame,
                                             bool& member) {
  if (root.index < 0 && !LookupVariable(operand, root.kind, frame, root)) {
    member = false;
    return nullptr;
  }
  member = root.kind == OPERAND_MEMBER || root.kind == OPERAND_MEMBER_ASSIGN;
  // Only a function run without its receiver finds no member handle.
  return member ? MemberHandle(frame.self, root.index, operand.rootName) : GlobalHandle(root.index, operand.rootName);
}

bool QuillmarVM3::ResolvePathTarget(PropertyBase& operand, OperandRoot root, CallFrame& frame, TargetUse use,
                                    AssignTarget& target) {
  switch (root.kind) {
    case OPERAND_LOCAL: {
      const int32_t slot = root.index;
      assert(slot >= 0 && slot < frame.localCount && "local slot outside the frame");
      if (slot < 0 || slot >= frame.localCount) return true;
      return WritePathTarget(operand, use, &frame.locals[slot], nullptr, nullptr, target);
    }
    case OPERAND_STACK:
      (void)operandStack.Pop(target.popped);  // released after the step
      return WritePathTarget(operand, use, &target.popped, nullptr, nullptr, target);
    case OPERAND_GLOBAL:
    case OPERAND_MEMBER:
    case OPERAND_MEMBER_ASSIGN:
    case OPERAND_MODULE:
    case OPERAND_OWN_MODULE: {
      bool member = false;
      QMObjectHandle* variable = VariableOperand(operand, root, frame, member);
      return variable != nullptr && WritePathTarget(operand, use, nullptr, variable, nullptr, target);
    }
    default: return true;  // other kinds change nothing
  }
}

bool QuillmarVM3::WritePathTarget(const PropertyBase& operand, TargetUse use, const QMObject* root,
                                  QMObjectHandle* rootHandle, const char* heldName, AssignTarget& target) {
  // A variable's handle at the root is held shared while the path is
  // walked; the final member is held exclusively. Every hold goes back in
  // ReleaseTarget.
  if (rootHandle != nullptr) {
    if (heldLocks.HoldShared(rootHandle->lockWord, index) != HeldLock::kHeld) {
      // An increment names the whole operand, a compound assignment its root.
      const std::string name =
          heldName != nullptr ? heldName : use == TargetUse::kIncrement ? operand.GetProName() : operand.rootName;
      ReleaseTarget(target);
      return Raise(new QMSyncException(name));
    }
    root = &rootHandle->value;
  }
  QMObjectHandle* handle = HoldMemberForWrite(*root, operand.path, operand.WalkSuperCounts());
  if (handle == nullptr) {
    ReleaseTarget(target);
    return false;
  }
  target.exclusive = &handle->lockWord;
  target.cell = &handle->value;
  return true;
}

bool QuillmarVM3::ResolveHeldTarget(const PropertyBase& operand, TargetUse use, AssignTarget& target) {
  if (use != TargetUse::kIncrement) return true;  // compound assignments leave it unchanged
  CatchInfo held;
  if (!catchInfoStack.Pop(held)) return true;
  target.owner = held.owner;  // dropped in every outcome
  if (held.local != nullptr) {
    if (operand.HasPath()) return WritePathTarget(operand, use, held.local, nullptr, kHeldPropertyName, target);
    target.cell = held.local;
    return true;
  }
  if (held.handle == nullptr) return true;
  if (operand.HasPath()) return WritePathTarget(operand, use, nullptr, held.handle, kHeldPropertyName, target);
  if (!held.handle->lockWord.TryExclusive(index)) {
    ReleaseTarget(target);
    return Raise(new QMSyncException(kHeldPropertyName));
  }
  target.exclusive = &held.handle->lockWord;
  target.cell = &held.handle->value;
  return true;
}

// Fails only with the exception pending and nothing held.
bool QuillmarVM3::ResolveTarget(PropertyBase& operand, CallFrame& frame, TargetUse use,
                                AssignTarget& target) {
  // Kind and index in one read: a name another interpreter resolves
  // meanwhile is seen either unresolved or resolved, never half of each.
  const OperandRoot root = operand.LoadRoot();
  if (root.kind == OPERAND_CATCH) return ResolveHeldTarget(operand, use, target);
  if (operand.HasPath()) return ResolvePathTarget(operand, root, frame, use, target);
  const int32_t slot = root.index;
  switch (root.kind) {
    case OPERAND_LOCAL:
      assert(slot >= 0 && slot < frame.localCount && "local slot outside the frame");
      if (slot >= 0 && slot < frame.localCount) target.cell = &frame.locals[slot];
      return true;
    case OPERAND_GLOBAL:
    case OPERAND_MEMBER:
    case OPERAND_MEMBER_ASSIGN:
    case OPERAND_MODULE:
    case OPERAND_OWN_MODULE: {
      bool member = false;
      QMObjectHandle* handle = VariableOperand(operand, root, frame, member);
      if (handle == nullptr) return false;
      if (!handle->lockWord.TryExclusive(index)) {
        const char* name = !member                         ? operand.rootName.c_str()
                           : use == TargetUse::kIncrement ? kThisName
                                                          : kThisPropertyName;
        return Raise(new QMSyncException(name));
      }
      target.exclusive = &handle->lockWord;
      target.cell = &handle->value;
      return true;
    }
    case OPERAND_STACK:
      // The value in place; compound assignments use this kind with a path only.
      if (use == TargetUse::kIncrement && !operandStack.Empty()) target.cell = &operandStack.Top();
      return true;
    case OPERAND_BRACKET:
      // The kept value; the bracket write that follows stores it.
      if (!bracketStack.Empty()) target.cell = &bracketStack.Top().value;
      return true;
    default: return true;  // other kinds change nothing
  }
}

// ---- increments -----------------------------------------------------------------

bool QuillmarVM3::RunSelfStep(CodeSelfAddDec3* node, CallFrame& frame, int32_t delta) {
  AssignTarget target;
  if (!ResolveTarget(node->operand, frame, TargetUse::kIncrement, target)) return false;
  const bool done = target.cell == nullptr || StepCell(*target.cell, delta, node->push != 0);
  ReleaseTarget(target);
  return done;
}

bool QuillmarVM3::RunSelfAdd(CodeSelfAddDec3* node, CallFrame& frame) { return RunSelfStep(node, frame, 1); }

bool QuillmarVM3::RunSelfDec(CodeSelfAddDec3* node, CallFrame& frame) { return RunSelfStep(node, frame, -1); }

// ---- compound assignments ---------------------------------------------------------

bool QuillmarVM3::TakeRightOperand(const BePushValue& operand, QMObject& right, bool& owned) {
  owned = false;
  if (operand.constant.has_value()) {
    right = *operand.constant;  // program constant: no reference
    return true;
  }
  switch (operand.kind) {
    case OPERAND_STACK: owned = operandStack.Pop(right); return true;
    case OPERAND_BRACKET: {
      if (bracketStack.Empty()) return true;
      if (operand.consume != 0) {
        BracketCatch pending;
        (void)bracketStack.Pop(pending);
        if (pending.object != nullptr) pending.object->Release();
        ValueRelease(pending.key);
        right = pending.value;  // the entry's reference moves
      } else {
        ValueCopy(right, bracketStack.Top().value);
      }
      owned = true;
      return true;
    }
    case OPERAND_CATCH: {
      if (catchInfoStack.Empty()) return true;
      const CatchInfo& held = catchInfoStack.Top();
      if (held.local != nullptr) {
        ValueCopy(right, *held.local);
        owned = true;
      } else if (held.handle != nullptr) {
        // A held property that another interpreter holds exclusively (or
        // that has no room for another reader) cannot be read: the statement
        // fails instead of silently doing nothing.
        const SharedHold hold = held.handle->lockWord.TryShared(index);
        if (hold == SharedHold::kRefused) return Raise(new QMSyncException(kHeldPropertyName));
        ValueCopy(right, held.handle->value);
        owned = true;
        held.handle->lockWord.ReleaseShared(hold);
      }
      if (operand.consume != 0) {
        CatchInfo used;
        (void)catchInfoStack.Pop(used);
        if (used.owner != nullptr) used.owner->Release();
      }
      return true;
    }
    default: return true;  // no operand: null
  }
}

bool QuillmarVM3::RunMathAssign(const CodeMathAssign* node, QMObject& target) {
  QMObject right;
  bool owned = false;
  if (!TakeRightOperand(node->right, right, owned)) return false;
  if (node->preStep == CodeMathAssign::PRE_STEP_INCREMENT) ValueStep(target, 1);
  if (node->preStep == CodeMathAssign::PRE_STEP_DECREMENT) ValueStep(target, -1);
  QMObject result;
  RunBinaryOperator(MathAssignOperator(node->LoadType()), target, right, result, operators);
  ValueRelease(target);
  if (owned) ValueRelease(right);
  target = result;  // the result's reference moves into the target
  return true;
}

bool QuillmarVM3::RunMathAssign(CodeMathAssign* node, CallFrame& frame) {
  AssignTarget target;
  if (!ResolveTarget(node->operand, frame, TargetUse::kCompound, target)) return false;
  const bool done = target.cell == nullptr || RunMathAssign(node, *target.cell);
  ReleaseTarget(target);
  return done;
}
