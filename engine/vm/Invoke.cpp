// Function values and invoke: f.invoke(...) calls the function a function
// value names, with its bound object as receiver.
//
// Lifetime: the invoked value is kept alive by a reference of the call's own
// (a variable's value and a value read through a path are copied first), so
// a callee that overwrites the variable cannot free the function value, or
// its bound object, while it runs. No lock is held during the call: a
// variable's shared hold is given back once its value is copied.
#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "FunctionCode.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

constexpr char kInvoke[] = "invoke";

}  // namespace

FunctionCode* FunctionOfValue(const FuncCallBack* function, const ProgramTables& program) {
  if (function->boundObject != nullptr) {
    // The method at the index in the bound object's chain: a class whose
    // chain is shorter, or a cleared object, has none.
    const ClassCode* cls = function->boundObject->GetClass();
    return cls != nullptr ? cls->GetFuncByIndex(function->functionIndex) : nullptr;
  }
  return program.FunctionAt(function->functionIndex);
}

FunctionCode* QuillmarVM3::FunctionOf(const FuncCallBack* function) const {
  return FunctionOfValue(function, gc.program);
}

bool QuillmarVM3::RunInvokeCall(const CodeCall3* node, const QMObject& value) {
  FunctionCode* fn = value.type == QM_TYPE_FUNCTION ? FunctionOf(value.value.funcVal) : nullptr;
  if (fn == nullptr) return Raise(new QMClassFuncNotFindException(value, kInvoke));
  return RunCall(node->argCount, node->line, node->discard != 0, fn, value.value.funcVal->boundObject,
                 node->toResultStack != 0);
}

bool QuillmarVM3::RunInvokeCallLock(const CodeCall3* node, QMObjectHandle* variable) {
  const SharedHold hold = variable->lockWord.TryShared(index);
  if (hold == SharedHold::kRefused) return Raise(new QMSyncException(node->operand.rootName));
  QMObject copy;
  ValueCopy(copy, variable->value);
  variable->lockWord.ReleaseShared(hold);
  const bool called = RunInvokeCall(node, copy);
  ValueRelease(copy);
  return called;
}

bool QuillmarVM3::InvokeThroughPath(const CodeCall3* node, const QMObject* root, QMObjectHandle* rootHandle) {
  const PropertyBase& operand = node->operand;
  QMObject copy;
  {
    HeldLockGuard holds(heldLocks);
    if (rootHandle != nullptr) {
      if (!HoldRoot(rootHandle, operand.rootName)) return false;
      root = &rootHandle->value;
    }
    QMObjectHandle* member = GetClassProObjSuper(*root, operand.path, operand.WalkSuperCounts(), false, nullptr);
    if (member == nullptr) return false;
    ValueCopy(copy, member->value);
  }
  const bool called = RunInvokeCall(node, copy);
  ValueRelease(copy);
  return called;
}

bool QuillmarVM3::RunInvokeCallObj(const CodeCall3* node, const QMObject& root) {
  return InvokeThroughPath(node, &root, nullptr);
}

bool QuillmarVM3::RunInvokeCallObjLock(const CodeCall3* node, QMObjectHandle* rootHandle) {
  return InvokeThroughPath(node, nullptr, rootHandle);
}
