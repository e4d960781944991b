// MemberAccess.h: the inline half of member access through a path, for the
// dispatch loop and the store and push routines.
//
// Nearly every member access a script makes names one member of an object
// held in a local or on a stack (p.x, p.x = v). That shape is served here
// without the general walk (MemberAccess.cpp): the path's inline cache gives
// the member index for the object's class with one compare, and the single
// lock-word hold the access needs is taken and given back around one value
// copy, without the held-lock list (in lone mode, QuillmarVM3::Lone, with
// plain loads and stores of the word). Anything else (a longer path, super
// steps, a root that is no object, a name that is no member of the class, a
// refused hold) goes to the walk, which repeats the access from the start
// and raises what it must; nothing here raises or leaves a hold behind, so
// the walk meets the same state the fast path met.
#ifndef QM_ENGINE_VM_MEMBERACCESS_H
#define QM_ENGINE_VM_MEMBERACCESS_H

#include <cstdint>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeBase.h"
#include "LockWord.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

// The member handle that a one-name path names in root, when root is an
// object whose class (or a parent) has that member; null otherwise. The
// caller has checked that the path has no super steps (FirstMember: and
// that it has one name).
[[gnu::always_inline]] inline QMObjectHandle* FirstMember(const QMObject& root, const MemberPath& path) {
  if (root.type != QM_TYPE_CLASS_OBJECT) return nullptr;
  ClassObject* object = root.value.objectVal;
  const ClassCode* cls = object->GetClass();
  return cls != nullptr ? object->GetProperty(path.FindMember(*cls, 0)) : nullptr;
}
[[gnu::always_inline]] inline QMObjectHandle* DirectMember(const QMObject& root, const MemberPath& path) {
  return path.size() == 1 ? FirstMember(root, path) : nullptr;
}

inline void QuillmarVM3::StoreAndRelease(QMObjectHandle* handle, const QMObject* constant) {
  ValueRelease(handle->value);
  if (constant != nullptr) {
    handle->value = *constant;  // a program constant or a number: no reference
  } else if (!operandStack.Pop(handle->value)) {
    handle->value.SetNull();
  }
  handle->lockWord.ReleaseExclusive();
}

[[gnu::always_inline]] inline QMObjectHandle* QuillmarVM3::HoldDirectMember(const QMObject& root,
                                                                           const MemberPath& path) {
  QMObjectHandle* member = DirectMember(root, path);
  if (member == nullptr) return nullptr;
  LockWord& word = member->lockWord;
  return (lone ? word.TryExclusiveAlone(index) : word.TryExclusive(index)) ? member : nullptr;
}

[[gnu::always_inline]] inline bool QuillmarVM3::StoreDirectMember(const MemberPath& path, const QMObject* constant,
                                                                  const QMObject& root) {
  QMObjectHandle* member = HoldDirectMember(root, path);
  if (member == nullptr) return false;
  StoreAndRelease(member, constant);
  return true;
}

inline QMObjectHandle* QuillmarVM3::HoldMemberForWrite(const QMObject& root, const MemberPath& path,
                                                       const std::vector<int32_t>& superCounts) {
  if (superCounts.empty()) {
    if (QMObjectHandle* member = HoldDirectMember(root, path)) [[likely]] return member;
  }
  return GetClassProObjSuper(root, path, superCounts, true, nullptr);
}

[[gnu::always_inline]] inline bool QuillmarVM3::PushDirectMember(const QMObject& root, const MemberPath& path) {
  QMObjectHandle* member = DirectMember(root, path);
  if (member == nullptr) return false;
  LockWord& word = member->lockWord;
  const bool alone = lone;
  if (!(alone ? word.ReaderFitsAlone() : word.TryCountReader())) return false;
  const bool pushed = operandStack.Push(member->value);
  if (pushed) ValueAddRef(member->value);
  if (!alone) word.ReleaseShared(SharedHold::kCounted);
  return pushed;
}

[[gnu::always_inline]] inline bool QuillmarVM3::CopyDirectMember(const QMObject& root, const MemberPath& path,
                                                                 QMObject& out) {
  QMObjectHandle* member = FirstMember(root, path);
  if (member == nullptr) return false;
  LockWord& word = member->lockWord;
  if (lone) {
    if (!word.ReaderFitsAlone()) return false;
    out = member->value;
    return true;
  }
  if (!word.TryCountReader()) return false;
  out = member->value;
  word.ReleaseShared(SharedHold::kCounted);
  return true;
}

inline bool QuillmarVM3::StoreThroughPath(const MemberPath& path, const std::vector<int32_t>& superCounts,
                                          const QMObject* constant, const QMObject& root) {
  if (superCounts.empty() && StoreDirectMember(path, constant, root)) [[likely]] return true;
  return StoreThroughWalk(path, superCounts, constant, root);
}

inline bool QuillmarVM3::RunMovObj(const MemberPath& path, const QMObject& root) {
  return StoreDirectMember(path, nullptr, root) || StoreThroughWalk(path, PropertyBase::NoSuperCounts(), nullptr, root);
}

inline bool QuillmarVM3::RunMovObjConst(const MemberPath& path, const QMObject& constant, const QMObject& root) {
  return StoreDirectMember(path, &constant, root) ||
         StoreThroughWalk(path, PropertyBase::NoSuperCounts(), &constant, root);
}

inline bool QuillmarVM3::PushPathValue(const QMObject& root, const MemberPath& path,
                                       const std::vector<int32_t>& superCounts) {
  if (superCounts.empty() && PushDirectMember(root, path)) [[likely]] return true;
  return PushPathWalk(root, path, superCounts);
}

#endif  // QM_ENGINE_VM_MEMBERACCESS_H
