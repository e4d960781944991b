// QMObject: the one fixed-size cell that holds every script value, on the
// interpreter's stacks, in value handles, in default parameter values and in
// node constants.
//
// The cell is a 32-bit type tag (QMOBJECT_TYPE) and an 8-byte value. Narrow
// values (int, uint, float bits, bool 0/1) sit in the low 32 bits; a long and
// a pointer fill all 64 bits. Every store writes the whole 8-byte word (the
// high half of a narrow value is 0), so code that reads the word as a key
// (switch keys, truth tests of longs, hashing) sees a deterministic value.
//
// Ownership: a cell tagged string, class object or function owns exactly one
// reference of its target and never holds a null pointer. The reference
// helpers (copy adds one, move transfers, release drops one) live with the
// value types that define what a reference is.
#ifndef QM_ENGINE_VM_QMOBJECT_H
#define QM_ENGINE_VM_QMOBJECT_H

#include <cstdint>

#include "QMDefine.h"

class QMString;
class ClassObject;
struct FuncCallBack;

struct QMObject {
  int32_t type = QM_TYPE_NULL;  // QMOBJECT_TYPE
  union Value {
    int64_t longVal;  // the whole word: long values and whole-word reads
    int32_t intVal;
    uint32_t uintVal;
    float floatVal;
    QMString* stringVal;
    ClassObject* objectVal;
    FuncCallBack* funcVal;
  } value{.longVal = 0};

  // Setters write the whole word first so no stale high bits survive.
  void SetNull() { type = QM_TYPE_NULL; value.longVal = 0; }
  void SetInt(int32_t v) { type = QM_TYPE_INT; value.longVal = 0; value.intVal = v; }
  void SetUInt(uint32_t v) { type = QM_TYPE_UINT; value.longVal = 0; value.uintVal = v; }
  void SetFloat(float v) { type = QM_TYPE_FLOAT; value.longVal = 0; value.floatVal = v; }
  void SetBool(bool v) { type = QM_TYPE_BOOL; value.longVal = v ? 1 : 0; }
  void SetLong(int64_t v) { type = QM_TYPE_LONG; value.longVal = v; }
};

static_assert(sizeof(QMObject::Value) == 8, "a value cell holds exactly one 8-byte word");
static_assert(sizeof(void*) <= sizeof(int64_t), "pointers must fit the value word");

#endif  // QM_ENGINE_VM_QMOBJECT_H
