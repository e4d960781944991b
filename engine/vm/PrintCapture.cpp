// Print and capture: the print statement, which writes one value as one
// line to the console's print channel, and the capture node, which finds an
// assignable place once and leaves its handle (a local: its cell) on the
// CatchInfo stack for the nodes that follow in the same statement (postfix
// increments, print, foreach with source kind 7).
//
// A capture keeps no lock: the holds it takes to find the place are given
// back before the node ends. What it keeps is the owning object of a member
// reached through a path, by one reference in the CatchInfo entry, so the
// captured handle stays valid until the entry is consumed or cut.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "ConsoleLog.h"
#include "FunctionCode.h"
#include "ModuleCode.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

constexpr char kPrintTag[] = "quillmar";
constexpr char kPrintHeldName[] = "print obj";
constexpr char kThisName[] = "this";

void PrintLine(const char* text) { ConsolePrintWrite(CONSOLE_LOG_DEBUG, kPrintTag, text); }

}  // namespace

// ---- print ---------------------------------------------------------------------------

void QuillmarVM3::RunPrint(const QMObject& value) {
  char line[96];
  switch (value.type) {
    case QM_TYPE_NULL: PrintLine("null"); return;
    case QM_TYPE_INT: std::snprintf(line, sizeof line, "%d", value.value.intVal); break;
    case QM_TYPE_FLOAT: std::snprintf(line, sizeof line, "%g", static_cast<double>(value.value.floatVal)); break;
    case QM_TYPE_BOOL: PrintLine(value.value.longVal != 0 ? "true" : "false"); return;
    case QM_TYPE_STRING: PrintLine(value.value.stringVal->GetText()); return;
    case QM_TYPE_CLASS_OBJECT: {
      ClassObject* object = value.value.objectVal;
      std::snprintf(line, sizeof line, "]Object %p", static_cast<void*>(object));
      PrintLine(("[" + std::string(object->GetQMClassName()) + line).c_str());
      return;
    }
    case QM_TYPE_FUNCTION: {
      const FuncCallBack* function = value.value.funcVal;
      const FunctionCode* fn = FunctionOf(function);
      std::string text;
      if (function->boundObject != nullptr) {
        std::snprintf(line, sizeof line, "]Object %p ", static_cast<void*>(function->boundObject));
        text = "[" + std::string(function->boundObject->GetQMClassName()) + line;
      }
      text += "[function] ";
      if (fn != nullptr) text += fn->file + " " + fn->name;
      PrintLine(text.c_str());
      return;
    }
    case QM_TYPE_UINT: std::snprintf(line, sizeof line, "%u", value.value.uintVal); break;
    case QM_TYPE_LONG: std::snprintf(line, sizeof line, "%" PRId64, value.value.longVal); break;
    default: return;  // no value kind: nothing is written
  }
  PrintLine(line);
}

bool QuillmarVM3::RunPrint(const CodePrint3* node) {
  const BePushValue& source = node->value;
  if (source.constant.has_value()) {
    RunPrint(*source.constant);
    return true;
  }
  switch (source.kind) {
    case OPERAND_STACK: {
      QMObject value;
      if (!operandStack.Pop(value)) return true;
      RunPrint(value);
      ValueRelease(value);
      return true;
    }
    case OPERAND_CATCH: {
      if (catchInfoStack.Empty()) return true;
      if (const QMObject* local = catchInfoStack.Top().local) {
        RunPrint(*local);
        return true;
      }
      QMObjectHandle* held = catchInfoStack.Top().handle;
      if (held == nullptr) return true;
      const SharedHold hold = held->lockWord.TryShared(index);
      if (hold == SharedHold::kRefused) return Raise(new QMSyncException(kPrintHeldName));
      RunPrint(held->value);
      held->lockWord.ReleaseShared(hold);
      return true;
    }
    case OPERAND_BRACKET: {
      if (bracketStack.Empty()) return true;
      RunPrint(bracketStack.Top().value);
      if (source.consume != 0) {
        BracketCatch used;
        (void)bracketStack.Pop(used);
        if (used.object != nullptr) used.object->Release();
        ValueRelease(used.key);
        ValueRelease(used.value);
      }
      return true;
    }
    default: return true;
  }
}

// ---- capture ---------------------------------------------------------------------------

bool QuillmarVM3::CaptureThroughPath(const QMObject& root, const PropertyBase& operand, CatchInfo& entry) {
  ClassObject* owner = nullptr;
  QMObjectHandle* handle = GetClassProObjSuper(root, operand.path, operand.WalkSuperCounts(), false, &owner);
  if (handle == nullptr) return false;
  owner->AddRef();
  entry.handle = handle;
  entry.owner = owner;
  return true;
}

bool QuillmarVM3::CaptureVariable(QMObjectHandle* handle, const PropertyBase& operand, bool memberOfThis,
                                  CatchInfo& entry) {
  // The hold goes into heldLocks, so the caller's guard gives it back with
  // the path's.
  if (heldLocks.HoldShared(handle->lockWord, index) != HeldLock::kHeld) {
    if (!memberOfThis) return Raise(new QMSyncException(operand.rootName));
    return Raise(operand.HasPath() ? new QMSyncException(operand.path, 0) : new QMSyncException(kThisName));
  }
  if (!operand.HasPath()) {
    entry.handle = handle;
    return true;
  }
  return CaptureThroughPath(handle->value, operand, entry);
}

bool QuillmarVM3::RunCatch(CodeCatch3* node, const CallFrame& frame) {
  PropertyBase& operand = node->operand;
  HeldLockGuard holds(heldLocks);
  CatchInfo entry;
  QMObject popped;  // the root of kind 6, released when the node ends
  bool found = true;
  const OperandRoot root = operand.LoadRoot();  // kind and index as one pair
  switch (root.kind) {
    case OPERAND_LOCAL: {
      QMObject& local = frame.locals[root.index];
      if (operand.HasPath()) {
        found = CaptureThroughPath(local, operand, entry);
      } else {
        entry.local = &local;
      }
      break;
    }
    case OPERAND_GLOBAL:
    case OPERAND_MEMBER:
    case OPERAND_MODULE:
    case OPERAND_OWN_MODULE: {
      bool member = false;
      QMObjectHandle* variable = VariableOperand(operand, root, frame, member);
      found = variable != nullptr && CaptureVariable(variable, operand, member, entry);
      break;
    }
    case OPERAND_STACK:
      if (!operand.HasPath() || !operandStack.Pop(popped)) return true;
      found = CaptureThroughPath(popped, operand, entry);
      break;
    default: return true;  // other kinds capture nothing
  }

  bool pushed = found && CheckedPush(catchInfoStack, entry);
  if (pushed && node->pushValue != 0) {
    // Read while the place is still held.
    const QMObject& value = entry.local != nullptr ? *entry.local : entry.handle->value;
    pushed = CheckedPush(operandStack, value);
    if (pushed) ValueAddRef(value);
  } else if (found && !pushed && entry.owner != nullptr) {
    entry.owner->Release();
  }
  ValueRelease(popped);
  return pushed;
}
