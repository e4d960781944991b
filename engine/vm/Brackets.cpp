// obj[key] and obj[key] = value on objects of native classes: the read and
// write hooks called with the key (and the value) in pool handles, under the
// object's lock word, and the write-back of a kept read (compound assignments
// and increments through a subscript).
//
// Reads and writes share the way to their object: a local's value (inline in
// the dispatch loop), a variable's value held shared for the whole step, the
// value a property path reaches (the walk's holds given back before the hook
// runs, the object kept alive by a reference of the step's own), or a value
// parked on the result stack. Only the hook call at the end differs.
//
// Invariants:
//  - the hook's argument list is on the argument stack and its object on the
//    this stack (both roots) while the hook runs: the object may be held by
//    nothing else then (a parked value, a kept read, a member the hook
//    overwrote). The list owns the key and value handles: their references
//    are dropped once, when the list goes, on every path;
//  - the object is held shared for a read and exclusively for a write, only
//    for the hook call; between a kept read and its write-back it is not held;
//  - a kept read's entry holds one reference each to the object, the key and
//    the value, dropped by the write-back or by the cut of a failed statement.
#include <optional>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "ElementAccess.h"
#include "LockWord.h"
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

[[gnu::always_inline]] inline CustomClassCode* QuillmarVM3::GetCustomClass(const QMObject& value) {
  ClassObject* object = value.type == QM_TYPE_CLASS_OBJECT ? value.value.objectVal : nullptr;
  CustomClassCode* cls = object != nullptr ? CustomClassCode::FromClass(object->GetClass()) : nullptr;
  if (cls == nullptr || cls->bracketGetFunc == nullptr) {
    (void)Raise(new QMClassFuncNotFindException(value, "[]"));
    return nullptr;
  }
  return cls;
}

// The small steps of every subscript are forced inline: out of line, their
// calls cost as much as their bodies.
[[gnu::always_inline]] inline void QuillmarVM3::TakeBracketOperand(const std::optional<QMObject>& constant,
                                                                  QMObject& out) {
  // A constant gets a reference of its own: the argument list drops one.
  if (constant.has_value()) {
    ValueCopy(out, *constant);
  } else if (!operandStack.Pop(out)) {
    out.SetNull();
  }
}

[[gnu::always_inline]] inline bool QuillmarVM3::PushHookFrame(QMObjectList& list, ClassObject* object) {
  if (!CheckedPush(argumentStack, &list)) return false;
  if (CheckedPush(thisStack, object)) return true;
  argumentStack.DropTop();
  return false;
}

[[gnu::always_inline]] inline void QuillmarVM3::PopHookFrame() {
  // Both entries are plain pointers that own nothing.
  thisStack.DropTop();
  argumentStack.DropTop();
}

namespace {

// Calls a native bracket hook; a C++ exception it throws becomes the pending
// exception (the hook then returned nothing).
[[gnu::always_inline]] inline QMObjectHandle* CallBracketHook(NativeClassFunc hook, IQuillmar* engine,
                                                              QMObjectList& list, ClassObject* object,
                                                              IQMException*& exception, const char* form) {
  try {
    return static_cast<QMObjectHandle*>(hook(engine, list, object, exception));
  } catch (...) {
    delete exception;
    exception = ExceptionOfNativeThrow(ObjectClassName(object) + form);
    return nullptr;
  }
}

}  // namespace

// ---- elements in place (ElementAccess.h) -----------------------------------------

[[gnu::always_inline]] inline void QuillmarVM3::DeliverBracketRead(const CodeCallBracket3* node,
                                                                  ClassObject* object, const QMObject& key,
                                                                  const QMObject& value) {
  if (node->keepForWrite != 0 && CheckedPush(bracketStack, BracketCatch{object, {}, {}})) {
    BracketCatch& kept = bracketStack.Top();
    object->AddRef();
    ValueCopy(kept.key, key);
    ValueCopy(kept.value, value);
  }
  if (node->keepForWrite == 0 || node->pushResultToo != 0) {
    if (CheckedPush(node->toResultStack != 0 ? resultStack : operandStack, value)) ValueAddRef(value);
  }
}

[[gnu::always_inline]] inline bool QuillmarVM3::ReadInPlace(const CodeCallBracket3* node, ClassObject* object,
                                                           const ClassCode* cls) {
  const bool keyOnStack = !node->key.has_value();
  const QMObject* keyCell = !keyOnStack ? &*node->key
                            : operandStack.HasAtLeast(1) ? &operandStack.Top()
                                                         : nullptr;
  int32_t at = 0;
  if (!InPlaceKey(keyCell, at)) return false;
  return ReadElementHeld(object, cls->inPlaceRead, at, lone, [&](const QMObject& cell) {
    const QMObject key = *keyCell;  // an int: no reference to carry
    if (keyOnStack) operandStack.DropTop();
    DeliverBracketRead(node, object, key, cell);
  });
}

[[gnu::always_inline]] inline bool QuillmarVM3::RunBracketCall(const CodeCallBracket3* node, ClassObject* object,
                                                               CustomClassCode* cls) {
  if (cls->inPlaceRead != nullptr && ReadInPlace(node, object, cls)) return exception == nullptr;
  return CallReadHook(node, object, cls);
}

// Out of line: the in-place read above stays small.
[[gnu::noinline]] bool QuillmarVM3::CallReadHook(const CodeCallBracket3* node, ClassObject* object,
                                                 CustomClassCode* cls) {
  QMObjectHandle* key = nullptr;
  handlePool.NewArgumentHandles(1, &key);
  TakeBracketOperand(node->key, key->value);
  QMObjectList list(&key, 1, handlePool);
  if (!PushHookFrame(list, object)) return false;

  SafePoint();
  const SharedHold hold = object->lockWord.TryShared(index);
  if (hold == SharedHold::kRefused) {
    PopHookFrame();
    return Raise(new QMSyncException(ObjectClassName(object), QMSyncException::kObjectBracket));
  }
  QMObjectHandle* result = CallBracketHook(cls->bracketGetFunc, gc.engine, list, object, exception, "[]");
  PopHookFrame();

  QMObject value;
  if (result != nullptr) value = result->value;
  DeliverBracketRead(node, object, key->value, value);
  if (result != nullptr && result->state == HANDLE_HANDED_OUT) ReleaseHandle(result);
  list.End();  // under the hold (see QMObjectList::End)
  object->lockWord.ReleaseShared(hold);
  return exception == nullptr;
}

[[gnu::always_inline]] inline bool QuillmarVM3::RunBracketCallSet(const CodeCallBracketSet3* node, ClassObject* object,
                                                                  CustomClassCode* cls) {
  if (cls != nullptr && cls->inPlaceWrite != nullptr && WriteNodeInPlace(node, object, cls)) return true;
  return CallWriteHook(node, object, cls);
}

// Out of line: the in-place write above stays small.
[[gnu::noinline]] bool QuillmarVM3::CallWriteHook(const CodeCallBracketSet3* node, ClassObject* object,
                                                  CustomClassCode* cls) {
  QMObjectHandle* handles[2] = {nullptr, nullptr};
  handlePool.NewArgumentHandles(2, handles);
  TakeBracketOperand(node->key.constant, handles[0]->value);
  TakeBracketOperand(node->value.constant, handles[1]->value);
  return WriteBracket(handles, object, cls);
}

bool QuillmarVM3::RunBracketCallSetBCatch() {
  BracketCatch kept;
  if (!bracketStack.Pop(kept)) return Raise(new QMClassFuncNotFindException(QMObject{}, "[]"));
  const CustomClassCode* cls = CustomClassCode::FromClass(kept.object->GetClass());
  if (cls != nullptr && cls->inPlaceWrite != nullptr && WriteInPlace(kept.object, cls, &kept.key, kept.value, true)) {
    kept.object->Release();  // the key is an int and the value moved: nothing else is held
    return true;
  }
  QMObjectHandle* handles[2] = {nullptr, nullptr};
  handlePool.NewArgumentHandles(2, handles);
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
  if (!PushHookFrame(list, object)) return false;
  SafePoint();
  if (!object->lockWord.TryExclusive(index)) {
    PopHookFrame();
    return Raise(new QMSyncException(ObjectClassName(object), QMSyncException::kObjectBracket));
  }
  QMObjectHandle* result = CallBracketHook(cls->bracketSetFunc, gc.engine, list, object, exception, "[]=");
  PopHookFrame();
  if (result != nullptr && result->state == HANDLE_HANDED_OUT) ReleaseHandle(result);
  list.End();  // under the hold: the write hook may have kept the value's handle
  object->lockWord.ReleaseExclusive();
  return exception == nullptr;
}

// ---- roots other than a local ------------------------------------------------------

ClassObject* QuillmarVM3::GetObjCustomClassSuper(const QMObject& root, const MemberPath& path,
                                                 const std::vector<int32_t>& superCounts) {
  QMObjectHandle* member = GetClassProObjSuper(root, path, superCounts, false, nullptr);
  if (member == nullptr || GetCustomClass(member->value) == nullptr) return nullptr;
  // The member is held shared: its object cannot lose the reference the
  // member holds before the step's own is taken.
  ClassObject* object = member->value.value.objectVal;
  object->AddRef();
  heldLocks.ReleaseAll();
  return object;
}

bool QuillmarVM3::RunBracketHook(CodeBase* node, bool write, ClassObject* object, CustomClassCode* cls) {
  return write ? RunBracketCallSet(static_cast<const CodeCallBracketSet3*>(node), object, cls)
               : RunBracketCall(static_cast<const CodeCallBracket3*>(node), object, cls);
}

bool QuillmarVM3::BracketOnValue(CodeBase* node, bool write, const QMObject& value) {
  CustomClassCode* cls = GetCustomClass(value);
  return cls != nullptr && RunBracketHook(node, write, value.value.objectVal, cls);
}

bool QuillmarVM3::BracketOnVariable(CodeBase* node, bool write, QMObjectHandle* variable, const std::string& name) {
  // Held for the whole step: nobody can replace the variable's object while
  // its hook runs, so the step needs no reference of its own.
  const SharedHold hold = variable->lockWord.TryShared(index);
  if (hold == SharedHold::kRefused) return Raise(new QMSyncException(name));
  const bool done = BracketOnValue(node, write, variable->value);
  variable->lockWord.ReleaseShared(hold);
  return done;
}

bool QuillmarVM3::BracketThroughPath(CodeBase* node, bool write, const PropertyBase& operand, const QMObject* root,
                                     QMObjectHandle* rootHandle, const std::vector<int32_t>& superCounts) {
  ClassObject* object;
  {
    HeldLockGuard holds(heldLocks);
    if (rootHandle != nullptr) {
      if (!HoldRoot(rootHandle, operand.rootName)) return false;
      root = &rootHandle->value;
    }
    object = GetObjCustomClassSuper(*root, operand.path, superCounts);
    if (object == nullptr) return false;
  }
  // No member is held while the hook runs; the object lives on through the
  // reference GetObjCustomClassSuper took, whatever the hook does.
  const bool done = RunBracketHook(node, write, object, CustomClassCode::FromClass(object->GetClass()));
  object->Release();
  return done;
}

bool QuillmarVM3::RunBracketRoot(CodeBase* node, int32_t code, const CallFrame& frame) {
  // A write's root forms are the read's, 31 codes further on.
  const bool write = code >= CODE_BRACKET_SET_CATCH;
  const int32_t form = write ? code - (CODE_BRACKET_SET_L - CODE_BRACKET_L) : code;
  const PropertyBase& operand = write ? static_cast<const CodeCallBracketSet3*>(node)->operand
                                      : static_cast<const CodeCallBracket3*>(node)->operand;
  const int32_t at = operand.LoadIndex();
  const bool super = form == CODE_BRACKET_L_P_SUPER || form == CODE_BRACKET_GI_P_SUPER ||
                     form == CODE_BRACKET_TI_P_SUPER || form == CODE_BRACKET_S2_P_SUPER;
  const std::vector<int32_t>& superCounts = super ? operand.superCounts : PropertyBase::NoSuperCounts();
  switch (form) {
    case CODE_BRACKET_GI:
    case CODE_BRACKET_TI: {
      QMObjectHandle* variable = RootHandle(form == CODE_BRACKET_GI, at, operand.rootName, frame);
      return variable != nullptr && BracketOnVariable(node, write, variable, operand.rootName);
    }
    case CODE_BRACKET_L_P:
    case CODE_BRACKET_L_P_SUPER:
      return BracketThroughPath(node, write, operand, &frame.locals[at], nullptr, superCounts);
    case CODE_BRACKET_GI_P:
    case CODE_BRACKET_GI_P_SUPER:
    case CODE_BRACKET_TI_P:
    case CODE_BRACKET_TI_P_SUPER: {
      const bool global = form == CODE_BRACKET_GI_P || form == CODE_BRACKET_GI_P_SUPER;
      QMObjectHandle* rootHandle = RootHandle(global, at, operand.rootName, frame);
      return rootHandle != nullptr && BracketThroughPath(node, write, operand, nullptr, rootHandle, superCounts);
    }
    case CODE_BRACKET_S2:
    case CODE_BRACKET_S2_P:
    case CODE_BRACKET_S2_P_SUPER: {
      // The root stays parked (a root) until the hook has returned; a failed
      // step leaves it to the unwinding.
      const int32_t parked = resultStack.Depth() - 1;
      const QMObject root = resultStack.Top();
      const bool done = form == CODE_BRACKET_S2
                            ? BracketOnValue(node, write, root)
                            : BracketThroughPath(node, write, operand, &root, nullptr, superCounts);
      if (done) DropParked(parked);
      return done;
    }
    default:
      // The name forms are rewritten before they get here.
      return RaiseNoStep(code);
  }
}
