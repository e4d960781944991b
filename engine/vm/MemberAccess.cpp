// Member access through property paths: the walks from a root value over
// member names to a final member (or method), the stores and pushes through
// a path, and the reads of a variable under its lock word.
//
// Lock rules of a walk (LockWord.h), with V this interpreter's index:
//  - every member handle the walk passes, and the final one of a read, is
//    held shared and recorded in heldLocks; a handle V holds exclusively
//    passes uncounted;
//  - the final handle of a write is held exclusively; when the first attempt
//    fails, the walk first gives back its own shares of that very handle (a
//    path that passes the same member twice) and tries once more;
//  - a variable's handle at the root of a path is held shared too and
//    recorded in the same list, so the root hold goes back with the others
//    and a write that ends on the root's own handle can still take it;
//  - a refused hold is a QMSyncException at once: nothing ever waits.
// The operation that started a walk gives every hold back before it
// returns (HeldLockGuard), so no hold outlives its node. While a member
// handle is held shared no other interpreter can replace its value, so the
// object it holds stays referenced while the walk reads on from it.
#include <cassert>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "MemberAccess.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

// cls stepped up the super count of path element `element` (none when the
// counts are absent); null when the chain runs out.
const ClassCode* StepUp(const ClassCode* cls, const std::vector<int32_t>& superCounts, size_t element) {
  if (element >= superCounts.size()) return cls;
  for (int32_t step = superCounts[element]; step > 0 && cls != nullptr; --step) cls = cls->parent;
  return cls;
}

// A cell naming object, for exception texts only (no reference is taken).
QMObject ObjectCell(ClassObject* object) {
  QMObject cell;
  cell.SetClassObject(object);
  return cell;
}

// The super counts a path store node honours.
template <typename Node>
const std::vector<int32_t>& StoreSuperCounts(const Node* node) {
  return node->pathHasSuper != 0 ? node->superCounts : PropertyBase::NoSuperCounts();
}

}  // namespace

// ---- holds -------------------------------------------------------------------------

bool QuillmarVM3::HoldRoot(QMObjectHandle* handle, const std::string& name) {
  if (heldLocks.HoldShared(handle->lockWord, index) == HeldLock::kHeld) return true;
  return Raise(new QMSyncException(name));
}

bool QuillmarVM3::HoldPathElement(LockWord& word, const MemberPath& path, int32_t count) {
  if (heldLocks.HoldShared(word, index) == HeldLock::kHeld) return true;
  return Raise(new QMSyncException(path, count));
}

// ---- walks ---------------------------------------------------------------------------

// The walks run on every member access: inline in this file's steps.
inline QMObjectHandle* QuillmarVM3::MemberOf(ClassObject* object, const MemberPath& path,
                                      const std::vector<int32_t>& superCounts, size_t element) {
  const ClassCode* cls = StepUp(object->GetClass(), superCounts, element);
  const int32_t member = cls != nullptr ? path.FindMember(*cls, element) : -1;
  QMObjectHandle* handle = object->GetProperty(member);
  if (handle == nullptr) {
    (void)Raise(new QMClassProNotFindException(ObjectCell(object), path, static_cast<int32_t>(element)));
  }
  return handle;
}

inline ClassObject* QuillmarVM3::WalkPath(const QMObject& root, const MemberPath& path,
                                   const std::vector<int32_t>& superCounts, size_t last) {
  if (root.type != QM_TYPE_CLASS_OBJECT || path.empty()) {
    (void)Raise(new QMClassProNotFindException(root, path, 0));
    return nullptr;
  }
  ClassObject* current = root.value.objectVal;
  for (size_t i = 0; i < last; ++i) {
    QMObjectHandle* handle = MemberOf(current, path, superCounts, i);
    if (handle == nullptr) return nullptr;
    const auto reached = static_cast<int32_t>(i + 1);
    if (!HoldPathElement(handle->lockWord, path, reached)) return nullptr;
    const QMObject& value = handle->value;
    if (value.type != QM_TYPE_CLASS_OBJECT) {
      (void)Raise(new QMClassProNotFindException(value, path, reached));
      return nullptr;
    }
    current = value.value.objectVal;
  }
  return current;
}

QMObjectHandle* QuillmarVM3::GetClassProObjSuper(const QMObject& root, const MemberPath& path,
                                                 const std::vector<int32_t>& superCounts, bool forWrite,
                                                 ClassObject** ownerOut) {
  const size_t last = path.empty() ? 0 : path.size() - 1;
  ClassObject* owner = WalkPath(root, path, superCounts, last);
  if (owner == nullptr) return nullptr;
  QMObjectHandle* handle = MemberOf(owner, path, superCounts, last);
  if (handle == nullptr) return nullptr;
  const auto whole = static_cast<int32_t>(path.size());
  if (forWrite) {
    LockWord& word = handle->lockWord;
    if (!word.TryExclusive(index)) {
      heldLocks.GiveBack(word);
      if (!word.TryExclusive(index)) {
        (void)Raise(new QMSyncException(path, whole));
        return nullptr;
      }
    }
  } else if (!HoldPathElement(handle->lockWord, path, whole)) {
    return nullptr;
  }
  if (ownerOut != nullptr) *ownerOut = owner;
  return handle;
}

QMObjectHandle* QuillmarVM3::GetClassProObj(const QMObject& root, const MemberPath& path,
                                            bool forWrite, ClassObject** ownerOut) {
  return GetClassProObjSuper(root, path, PropertyBase::NoSuperCounts(), forWrite, ownerOut);
}

QMObjectHandle* QuillmarVM3::GetClassProObjOrFuncSuper(const QMObject& root, const MemberPath& path,
                                                       const std::vector<int32_t>& superCounts,
                                                       FuncCallBack** funcOut) {
  *funcOut = nullptr;
  const size_t last = path.empty() ? 0 : path.size() - 1;
  ClassObject* owner = WalkPath(root, path, superCounts, last);
  if (owner == nullptr) return nullptr;
  const ClassCode* cls = StepUp(owner->GetClass(), superCounts, last);
  QMObjectHandle* handle = owner->GetProperty(cls != nullptr ? path.FindMember(*cls, last) : -1);
  if (handle != nullptr) {
    return HoldPathElement(handle->lockWord, path, static_cast<int32_t>(path.size())) ? handle : nullptr;
  }
  const int32_t method = cls != nullptr ? path.FindMethod(*cls, last) : -1;
  if (method >= 0) {
    *funcOut = new FuncCallBack(owner, method);
  } else {
    (void)Raise(new QMClassProNotFindException(ObjectCell(owner), path, static_cast<int32_t>(last)));
  }
  return nullptr;
}

QMObjectHandle* QuillmarVM3::GetClassProObjOrFunc(const QMObject& root, const MemberPath& path,
                                                  FuncCallBack** funcOut) {
  return GetClassProObjOrFuncSuper(root, path, PropertyBase::NoSuperCounts(), funcOut);
}

FunctionCode* QuillmarVM3::GetClassFuncSuper(const QMObject& root, const MemberPath& path,
                                             const std::vector<int32_t>& superCounts, ClassObject** receiverOut) {
  const size_t last = path.empty() ? 0 : path.size() - 1;
  ClassObject* receiver = WalkPath(root, path, superCounts, last);
  if (receiver == nullptr) return nullptr;
  const ClassCode* cls = StepUp(receiver->GetClass(), superCounts, last);
  FunctionCode* method = cls != nullptr ? cls->GetFuncByIndex(path.FindMethod(*cls, last)) : nullptr;
  if (method == nullptr) {
    (void)Raise(new QMClassProNotFindException(ObjectCell(receiver), path, static_cast<int32_t>(last)));
    return nullptr;
  }
  // The call's own reference: whatever the callee does to the variable or
  // member the receiver came from, the receiver outlives the call.
  receiver->AddRef();
  heldLocks.ReleaseAll();
  *receiverOut = receiver;
  return method;
}

FunctionCode* QuillmarVM3::GetClassFunc(const QMObject& root, const MemberPath& path,
                                        ClassObject** receiverOut) {
  return GetClassFuncSuper(root, path, PropertyBase::NoSuperCounts(), receiverOut);
}

// ---- stores ----------------------------------------------------------------------------

bool QuillmarVM3::StoreThroughWalk(const MemberPath& path, const std::vector<int32_t>& superCounts,
                                   const QMObject* constant, const QMObject& root) {
  HeldLockGuard holds(heldLocks);
  QMObjectHandle* handle = GetClassProObjSuper(root, path, superCounts, true, nullptr);
  if (handle == nullptr) return false;
  StoreAndRelease(handle, constant);
  return true;
}

bool QuillmarVM3::RunMovObjSuper(const MemberPath& path, const std::vector<int32_t>& superCounts,
                                 const QMObject& root) {
  return StoreThroughPath(path, superCounts, nullptr, root);
}

bool QuillmarVM3::RunMovObjConstSuper(const MemberPath& path,
                                      const std::vector<int32_t>& superCounts, const QMObject& constant,
                                      const QMObject& root) {
  return StoreThroughPath(path, superCounts, &constant, root);
}

bool QuillmarVM3::RunMovNameObj(const CodeMoveNameObj* node, QMObjectHandle* rootHandle) {
  HeldLockGuard holds(heldLocks);
  if (!HoldRoot(rootHandle, node->rootName)) return false;
  return StoreThroughPath(node->path, StoreSuperCounts(node), nullptr, rootHandle->value);
}

bool QuillmarVM3::RunMovNameObjConst(const CodeMoveNameObjConst* node, QMObjectHandle* rootHandle) {
  HeldLockGuard holds(heldLocks);
  if (!HoldRoot(rootHandle, node->rootName)) return false;
  return StoreThroughPath(node->path, StoreSuperCounts(node), &node->constant, rootHandle->value);
}

// ---- pushes ------------------------------------------------------------------------------

bool QuillmarVM3::RunPushObject(const std::string& name, QMObjectHandle* variable) {
  const SharedHold hold = variable->lockWord.TryShared(index);
  if (hold == SharedHold::kRefused) return Raise(new QMSyncException(name));
  const bool pushed = CheckedPush(operandStack, variable->value);
  if (pushed) ValueAddRef(variable->value);
  variable->lockWord.ReleaseShared(hold);
  return pushed;
}

bool QuillmarVM3::PushPathWalk(const QMObject& root, const MemberPath& path,
                               const std::vector<int32_t>& superCounts) {
  HeldLockGuard holds(heldLocks);
  FuncCallBack* method = nullptr;
  QMObjectHandle* handle = GetClassProObjOrFuncSuper(root, path, superCounts, &method);
  if (handle != nullptr) {
    if (!CheckedPush(operandStack, handle->value)) return false;
    ValueAddRef(handle->value);
    return true;
  }
  if (method == nullptr) return false;
  method->AddRef();
  QMObject value;
  value.SetFunction(method);
  return PushResult(value);
}

bool QuillmarVM3::RunPushObjLockSuper(const std::string& rootName, const MemberPath& path,
                                      const std::vector<int32_t>& superCounts, QMObjectHandle* rootHandle) {
  HeldLockGuard holds(heldLocks);
  if (!HoldRoot(rootHandle, rootName)) return false;
  return PushPathValue(rootHandle->value, path, superCounts);
}

bool QuillmarVM3::RunPushObjLock(const std::string& rootName, const MemberPath& path,
                                 QMObjectHandle* rootHandle) {
  return RunPushObjLockSuper(rootName, path, PropertyBase::NoSuperCounts(), rootHandle);
}
