// obj[key] and obj[key] = value on objects of native classes: the read and
// write hooks called with the key (and the value) in pool handles, under the
// object's lock word, and the write-back of a kept read (compound assignments
// and increments through a subscript).
//
// Invariants:
//  - the hook's argument list is on the argument stack (a root) while the
//    hook runs and owns the key and value handles: their references are
//    dropped once, when the list goes, on every path;
//  - the object is held shared for a read and exclusively for a write, only
//    for the hook call; between a kept read and its write-back it is not held;
//  - a kept read's entry holds one reference each to the object, the key and
//    the value, dropped by the write-back or by the cut of a failed statement.
#include <optional>
#include <string>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMObjectList.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

// The object as a value cell, for messages (no reference taken).
QMObject ObjectCell(ClassObject* object) {
  QMObject cell;
  cell.SetClassObject(object);
  return cell;
}

}  // namespace

CustomClassCode* QuillmarVM3::GetCustomClass(const QMObject& value) {
  ClassObject* object = value.type == QM_TYPE_CLASS_OBJECT ? value.value.objectVal : nullptr;
  CustomClassCode* cls = object != nullptr ? CustomClassCode::FromClass(object->GetClass()) : nullptr;
  if (cls == nullptr || cls->bracketGetFunc == nullptr) {
    (void)Raise(new QMClassFuncNotFindException(value, "[]"));
    return nullptr;
  }
  return cls;
}

void QuillmarVM3::TakeBracketOperand(const std::optional<QMObject>& constant, QMObject& out) {
  // A constant gets a reference of its own: the argument list drops one.
  if (constant.has_value()) {
    ValueCopy(out, *constant);
  } else if (!operandStack.Pop(out)) {
    out.SetNull();
  }
}

bool QuillmarVM3::RunBracketCall(const CodeCallBracket3* node, ClassObject* object, CustomClassCode* cls) {
  QMObjectHandle* key = nullptr;
  handlePool.NewObjectHandle(1, &key);
  TakeBracketOperand(node->key, key->value);
  QMObjectList list(&key, 1, handlePool);
  if (!CheckedPush(argumentStack, &list)) return false;

  SafePoint();
  const SharedHold hold = object->lockWord.TryShared(index);
  if (hold == SharedHold::kRefused) {
    argumentStack.CutTo(argumentStack.Depth() - 1, [](QMObjectList*) {});
    return Raise(new QMSyncException(ObjectClassName(object), QMSyncException::kObjectBracket));
  }
  auto* result = static_cast<QMObjectHandle*>(cls->bracketGetFunc(gc.engine, list, object, exception));
  argumentStack.CutTo(argumentStack.Depth() - 1, [](QMObjectList*) {});

  QMObject value;
  if (result != nullptr) value = result->value;
  if (node->keepForWrite != 0 && CheckedPush(bracketStack, BracketCatch{object, {}, {}})) {
    BracketCatch& kept = bracketStack.Top();
    object->AddRef();
    ValueCopy(kept.key, key->value);
    ValueCopy(kept.value, value);
  }
  if (node->keepForWrite == 0 || node->pushResultToo != 0) {
    if (CheckedPush(node->toResultStack != 0 ? resultStack : operandStack, value)) ValueAddRef(value);
  }
  if (result != nullptr && result->state == HANDLE_HANDED_OUT) ReleaseHandle(result);
  object->lockWord.ReleaseShared(hold);
  return exception == nullptr;
}

bool QuillmarVM3::RunBracketCallSet(const CodeCallBracketSet3* node, ClassObject* object, CustomClassCode* cls) {
  QMObjectHandle* handles[2] = {nullptr, nullptr};
  handlePool.NewObjectHandle(2, handles);
  TakeBracketOperand(node->key.constant, handles[0]->value);
  TakeBracketOperand(node->value.constant, handles[1]->value);
  return WriteBracket(handles, object, cls);
}

bool QuillmarVM3::RunBracketCallSetBCatch() {
  BracketCatch kept;
  if (!bracketStack.Pop(kept)) return Raise(new QMClassFuncNotFindException(QMObject{}, "[]"));
  QMObjectHandle* handles[2] = {nullptr, nullptr};
  handlePool.NewObjectHandle(2, handles);
  ValueMove(handles[0]->value, kept.key);
  ValueMove(handles[1]->value, kept.value);
  const bool written = WriteBracket(handles, kept.object, CustomClassCode::FromClass(kept.object->GetClass()));
  kept.object->Release();
  return written;
}

bool QuillmarVM3::WriteBracket(QMObjectHandle** handles, ClassObject* object, CustomClassCode* cls) {
  QMObjectList list(handles, 2, handlePool);
  if (cls == nullptr || cls->bracketSetFunc == nullptr) {
    return Raise(new QMClassFuncNotFindException(ObjectCell(object), "[]"));
  }
  if (!CheckedPush(argumentStack, &list)) return false;
  SafePoint();
  if (!object->lockWord.TryExclusive(index)) {
    argumentStack.CutTo(argumentStack.Depth() - 1, [](QMObjectList*) {});
    return Raise(new QMSyncException(ObjectClassName(object), QMSyncException::kObjectBracket));
  }
  auto* result = static_cast<QMObjectHandle*>(cls->bracketSetFunc(gc.engine, list, object, exception));
  argumentStack.CutTo(argumentStack.Depth() - 1, [](QMObjectList*) {});
  if (result != nullptr && result->state == HANDLE_HANDED_OUT) ReleaseHandle(result);
  object->lockWord.ReleaseExclusive();
  return exception == nullptr;
}
