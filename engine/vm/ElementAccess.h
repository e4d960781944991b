// ElementAccess.h: the inline half of subscripts on containers whose
// elements the interpreter reads and writes in place, for the dispatch loop
// and Brackets.cpp.
//
// For an int key naming an element, a[k], a[k] = v and the write-back of a
// kept read work on the element's value cell (InPlaceElements, ClassCode.h)
// under the object's lock word, shared to read and exclusive to write, as
// the hooks are called: no argument list, pool handles or native call. The
// object's class tells with one compare whether its elements are in place
// (ClassCode::inPlaceRead, inPlaceWrite). Anything else (another key, a
// missing element, no native state, a refused hold, replaced hooks) changes
// nothing and raises nothing here; the hooks' way (Brackets.cpp) then runs
// the access from the start and reports what it must.
//
// Lone mode (QuillmarVM3::Lone): the word is checked with a plain load, and
// an exclusive hold is written with a plain store, as for member words
// (MemberAccess.h). The same reasoning holds for a container's word: only
// interpreters change it (bracket and native method calls, foreach), the
// engine's object-lock operations too run for an attached thread only and
// wait for a lone interpreter to leave lone mode first (WaitOutLoneHolder),
// the debugger takes its holds only while the one interpreter stands paused
// between nodes, and the collector never touches the word.
#ifndef QM_ENGINE_VM_ELEMENTACCESS_H
#define QM_ENGINE_VM_ELEMENTACCESS_H

#include <cstdint>
#include <optional>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "ElementSteps.h"
#include "LockWord.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

// The key of an in-place access: an int, else nothing (the hook decides what
// other keys mean).
[[gnu::always_inline]] inline bool InPlaceKey(const QMObject* key, int32_t& out) {
  if (key == nullptr || key->type != QM_TYPE_INT) return false;
  out = key->value.intVal;
  return true;
}

// Element at of object, handed to deliver under a reader's hold (counted on
// the shared road; in lone mode only checked: nobody could see a count
// before it went back). False, nothing delivered, when the hold is refused
// (the caller's own exclusive hold included: the hooks' way passes it) or
// the element is missing.
template <typename Deliver>
[[gnu::always_inline]] inline bool ReadElementHeld(ClassObject* object, ElementCellFunc element, int32_t at,
                                                   bool alone, Deliver&& deliver) {
  LockWord& word = object->lockWord;
  if (!(alone ? word.ReaderFitsAlone() : word.TryCountReader())) return false;
  const QMObject* cell = element(object, at);
  if (cell != nullptr) deliver(*cell);
  if (!alone) word.ReleaseShared(SharedHold::kCounted);
  return cell != nullptr;
}

[[gnu::always_inline]] inline bool QuillmarVM3::WriteInPlace(ClassObject* object, const ClassCode* cls,
                                                             const QMObject* keyCell, const QMObject& value,
                                                             bool move) {
  int32_t at = 0;
  if (!InPlaceKey(keyCell, at)) return false;
  LockWord& word = object->lockWord;
  if (!(lone ? word.TryExclusiveAlone(index) : word.TryExclusive(index))) return false;
  QMObject* cell = cls->inPlaceWrite(object, at);
  if (cell != nullptr) {
    QMObject replaced = *cell;
    if (move) {
      *cell = value;
    } else {
      ValueCopy(*cell, value);
    }
    // Dropped under the hold, as the write hook drops the handle it replaces.
    ValueRelease(replaced);
  }
  word.ReleaseExclusive();
  return cell != nullptr;
}

[[gnu::always_inline]] inline bool QuillmarVM3::WriteNodeInPlace(const CodeCallBracketSet3* node,
                                                                 ClassObject* object, const ClassCode* cls) {
  // The key is popped first, so it lies above the value.
  const std::optional<QMObject>& keyConstant = node->key.constant;
  const std::optional<QMObject>& valueConstant = node->value.constant;
  const int32_t popped = (keyConstant.has_value() ? 0 : 1) + (valueConstant.has_value() ? 0 : 1);
  if (!operandStack.HasAtLeast(popped)) return false;
  QMObject* top = operandStack.TopEnd();
  const QMObject* keyCell = keyConstant.has_value() ? &*keyConstant : top - 1;
  const bool fromStack = !valueConstant.has_value();
  const QMObject& value = fromStack ? top[-popped] : *valueConstant;
  if (!WriteInPlace(object, cls, keyCell, value, fromStack)) return false;
  // The value's reference moved into the element and the key is an int:
  // the entries hold nothing any more.
  operandStack.DropTop(popped);
  return true;
}

// The class of root's object when root holds one; null otherwise.
[[gnu::always_inline]] inline const ClassCode* ObjectClassOf(const QMObject& root) {
  return root.type == QM_TYPE_CLASS_OBJECT ? root.value.objectVal->GetClass() : nullptr;
}

[[gnu::always_inline]] inline bool QuillmarVM3::ReadElementOf(const CodeCallBracket3* node, const QMObject& root) {
  const ClassCode* cls = ObjectClassOf(root);
  if (cls == nullptr || cls->inPlaceRead == nullptr) return false;
  // The plain read: value pushed, nothing kept.
  if ((node->keepForWrite | node->toResultStack) != 0) return false;
  int32_t at = 0;
  if (node->key.has_value()) {
    // A constant key (a[0]): nothing to pop. Room first, so that nothing
    // needs undoing once the element is read.
    if (!InPlaceKey(&*node->key, at) || !operandStack.Push(QMObject{})) return false;
    QMObject& pushed = operandStack.Top();
    if (ReadElementHeld(root.value.objectVal, cls->inPlaceRead, at, lone,
                        [&pushed](const QMObject& cell) { ValueCopy(pushed, cell); })) {
      return true;
    }
    operandStack.DropTop();
    return false;
  }
  // The key popped.
  if (!operandStack.HasAtLeast(1)) return false;
  QMObject& top = operandStack.Top();
  if (!InPlaceKey(&top, at)) return false;
  // The value takes the key's place (an int: no reference to drop).
  return ReadElementHeld(root.value.objectVal, cls->inPlaceRead, at, lone,
                         [&top](const QMObject& cell) { ValueCopy(top, cell); });
}

[[gnu::always_inline]] inline bool QuillmarVM3::WriteElementOf(const CodeCallBracketSet3* node, const QMObject& root) {
  const ClassCode* cls = ObjectClassOf(root);
  return cls != nullptr && cls->inPlaceWrite != nullptr && WriteNodeInPlace(node, root.value.objectVal, cls);
}

[[gnu::always_inline]] inline bool QuillmarVM3::RunFusedElement(const CodeFusedElement* node, QMObject* locals,
                                                                int32_t& index) {
  const QMObject& root = locals[node->containerSlot];
  const ClassCode* cls = ObjectClassOf(root);
  const QMObject& key = locals[node->keySlot];
  if (cls == nullptr || key.type != QM_TYPE_INT) return false;
  ClassObject* object = root.value.objectVal;
  switch (node->sink) {
    case CodeFusedElement::kPushValue: {
      // Room first, so that nothing needs undoing once the element is read.
      if (cls->inPlaceRead == nullptr || !operandStack.Push(QMObject{})) return false;
      QMObject& top = operandStack.Top();
      if (!ReadElementHeld(object, cls->inPlaceRead, key.value.intVal, lone,
                           [&top](const QMObject& cell) { ValueCopy(top, cell); })) {
        operandStack.DropTop();
        return false;
      }
      break;
    }
    case CodeFusedElement::kStoreLocal: {
      // Stored once the hold is given back: the local may hold the container
      // or the key.
      QMObject value;
      if (cls->inPlaceRead == nullptr ||
          !ReadElementHeld(object, cls->inPlaceRead, key.value.intVal, lone,
                           [&value](const QMObject& cell) { ValueCopy(value, cell); })) {
        return false;
      }
      QMObject& slot = locals[node->storeSlot];
      ValueRelease(slot);
      slot = value;
      break;
    }
    default: {
      if (cls->inPlaceWrite == nullptr) return false;
      const bool fromStack = node->writesConstant == 0;
      if (fromStack && !operandStack.HasAtLeast(1)) return false;
      const QMObject& value = fromStack ? operandStack.Top() : node->writeConstant;
      if (!WriteInPlace(object, cls, &key, value, fromStack)) return false;
      if (fromStack) operandStack.DropTop();  // its reference moved into the element
      break;
    }
  }
  index += node->span - 1;
  return true;
}

#endif  // QM_ENGINE_VM_ELEMENTACCESS_H
