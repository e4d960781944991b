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
// A bool is stored as the whole word 0 or 1. A pointer is stored after the
// word is cleared, so a pointer narrower than the word still leaves the high
// bytes 0; code never assumes the pointer width or the cell size.
//
// Ownership: a cell tagged string, class object or function owns exactly one
// reference of its target and never holds a null pointer. The pointer setters
// adopt a reference the caller already holds; they change no count. The
// reference helpers (copy adds one, move transfers, release drops one) and the
// truth value live in QMValue.h, with the types that define a reference.
#ifndef QM_ENGINE_VM_QMOBJECT_H
#define QM_ENGINE_VM_QMOBJECT_H

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

  // Setters write the whole word so no stale high bits survive. A narrow
  // value is written as its zero-extended word in one store (the low 32 bits
  // are the narrow members on the little-endian targets), so a later read of
  // the whole word is served from that one store.
  void SetNull() { type = QM_TYPE_NULL; value.longVal = 0; }
  void SetInt(int32_t v) { SetNarrow(QM_TYPE_INT, static_cast<uint32_t>(v)); }
  void SetUInt(uint32_t v) { SetNarrow(QM_TYPE_UINT, v); }
  void SetFloat(float v) { SetNarrow(QM_TYPE_FLOAT, std::bit_cast<uint32_t>(v)); }
  void SetBool(bool v) { type = QM_TYPE_BOOL; value.longVal = v ? 1 : 0; }
  void SetLong(int64_t v) { type = QM_TYPE_LONG; value.longVal = v; }

  // Pointer setters: adopt one reference of a non-null target.
  void SetString(QMString* s) {
    assert(s != nullptr);
    type = QM_TYPE_STRING;
    value.longVal = 0;
    value.stringVal = s;
  }
  void SetClassObject(ClassObject* o) {
    assert(o != nullptr);
    type = QM_TYPE_CLASS_OBJECT;
    value.longVal = 0;
    value.objectVal = o;
  }
  void SetFunction(FuncCallBack* f) {
    assert(f != nullptr);
    type = QM_TYPE_FUNCTION;
    value.longVal = 0;
    value.funcVal = f;
  }

 private:
  void SetNarrow(int32_t tag, uint32_t bits) {
    type = tag;
    value.longVal = static_cast<int64_t>(static_cast<uint64_t>(bits));
  }
};

static_assert(std::endian::native == std::endian::little,
              "narrow values are written as the low half of the value word");

static_assert(sizeof(QMObject::Value) == 8, "a value cell holds exactly one 8-byte word");
static_assert(sizeof(void*) <= sizeof(int64_t), "pointers must fit the value word");
static_assert(sizeof(QMObject::type) == 4, "the type tag is a 32-bit word");
static_assert(std::is_standard_layout_v<QMObject>, "a cell is a plain tag followed by its value");
static_assert(offsetof(QMObject, value) == alignof(QMObject::Value), "the value follows the tag at its own alignment");
static_assert(sizeof(QMObject) == offsetof(QMObject, value) + sizeof(QMObject::Value), "nothing follows the value");

#endif  // QM_ENGINE_VM_QMOBJECT_H
