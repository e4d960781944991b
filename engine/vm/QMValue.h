// QMValue: the reference rules of value cells, the truth value, and the
// function-value record.
//
// Every component that stores, copies or drops a QMObject follows these
// rules, so a reference is never gained or lost by accident:
//  - copy: the source keeps its value; the target gains one reference;
//  - move: the reference travels with the value; no count changes, and the
//    source is left null so it cannot drop the reference a second time;
//  - release: a string or object only loses one count (its pool frees it
//    later); a function value that loses its last count drops its bound
//    object's reference and is freed at once.
// Copy and move write into a target that holds no reference (a fresh or dead
// slot); ValueAssign is the form for a target that still holds a value.
//
// These run on the interpreter's hottest paths: they are inline, take no
// lock and allocate nothing; counts change by atomic increments only.
#ifndef QM_ENGINE_VM_QMVALUE_H
#define QM_ENGINE_VM_QMVALUE_H

#include <cstdint>

#include "ClassObject.h"
#include "QMObject.h"
#include "QMString.h"
#include "RefObj.h"

// A function value (tag 6): a global function, or a method bound to an
// object. Never pooled: it is freed when its count drops to 0 or below.
struct FuncCallBack : RefObj {
  // Count 0; a non-null bound object gains one reference, held until the
  // function value is freed.
  FuncCallBack(ClassObject* boundObject, int32_t functionIndex);
  ~FuncCallBack() = default;

  // The object a method is bound to; null for a global function.
  ClassObject* const boundObject;
  // A global function's index in the engine's function vector, or a method's
  // index in the bound object's class chain.
  const int32_t functionIndex;
};

// Frees a function value whose count reached 0 or below, after dropping its
// bound object's reference.
void FreeFuncCallBack(FuncCallBack* function);

// Drops one reference of a function value; the last one frees it.
inline void ReleaseFuncCallBack(FuncCallBack* function) {
  if (function->Release() <= 0) FreeFuncCallBack(function);
}

// True for the tags whose cells hold a reference: string, class object and
// function value (4, 5, 6). One comparison, so the number paths stay short.
inline bool HoldsReference(int32_t tag) {
  static_assert(QM_TYPE_CLASS_OBJECT == QM_TYPE_STRING + 1 && QM_TYPE_FUNCTION == QM_TYPE_STRING + 2,
                "the reference tags are consecutive");
  return static_cast<uint32_t>(tag - QM_TYPE_STRING) <= 2u;
}

// ValueAddRef for a cell that holds a reference.
inline void ValueAddRefHeld(const QMObject& cell) {
  switch (cell.type) {
    case QM_TYPE_STRING: cell.value.stringVal->AddRef(); break;
    case QM_TYPE_CLASS_OBJECT: cell.value.objectVal->AddRef(); break;
    default: cell.value.funcVal->AddRef(); break;
  }
}

// Adds one reference to what a cell points to (nothing for other tags).
// The test is always inlined: copying a number must not cost a call.
[[gnu::always_inline]] inline void ValueAddRef(const QMObject& cell) {
  if (HoldsReference(cell.type)) ValueAddRefHeld(cell);
}

// Drops one reference of what the cell points to and leaves the cell as it
// is: for a holder of two references (a black handle still in its argument
// list) giving one of them up. Anyone else uses ValueRelease.
inline void ValueDropRef(const QMObject& cell) {
  if (!HoldsReference(cell.type)) return;
  switch (cell.type) {
    case QM_TYPE_STRING: cell.value.stringVal->Release(); break;
    case QM_TYPE_CLASS_OBJECT: cell.value.objectVal->Release(); break;
    default: ReleaseFuncCallBack(cell.value.funcVal); break;
  }
}

// Drops the cell's reference and leaves the cell null.
inline void ValueRelease(QMObject& cell) {
  ValueDropRef(cell);
  cell.SetNull();
}

// target (holding no reference) becomes a copy of source: one reference more.
inline void ValueCopy(QMObject& target, const QMObject& source) {
  target = source;
  ValueAddRef(target);
}

// target (holding no reference) takes source's value and reference; source
// becomes null.
inline void ValueMove(QMObject& target, QMObject& source) {
  target = source;
  source.SetNull();
}

// Overwrites a target that may hold a value with a copy of source. The new
// reference is taken before the old one is dropped, so assigning a cell's
// own value, or a function value that alone keeps the other alive, is safe.
inline void ValueAssign(QMObject& target, const QMObject& source) {
  ValueAddRef(source);
  QMObject old = target;
  target = source;
  ValueRelease(old);
}

// The truth value: null false; int, uint and bool when non-zero; a long
// unless all 64 bits are 0; a float unless it equals 0.0 (so -0.0 is false
// and NaN true); strings, objects and function values always true.
inline bool ValueIsTrue(const QMObject& cell) {
  switch (cell.type) {
    case QM_TYPE_INT: return cell.value.intVal != 0;
    case QM_TYPE_UINT: return cell.value.uintVal != 0;
    case QM_TYPE_BOOL:
    case QM_TYPE_LONG: return cell.value.longVal != 0;
    case QM_TYPE_FLOAT: return cell.value.floatVal != 0.0f;
    case QM_TYPE_STRING:
    case QM_TYPE_CLASS_OBJECT:
    case QM_TYPE_FUNCTION: return true;
    default: return false;  // null
  }
}

#endif  // QM_ENGINE_VM_QMVALUE_H
