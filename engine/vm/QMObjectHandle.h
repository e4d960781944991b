// QMObjectHandle: the engine's value handle, the one implementation of
// IQMObject. Native code (hosts, the built-in library, modules) sees script
// values only through handles; the interpreter also uses them as the slots of
// local, member and global variables.
//
// States and what a handle owns:
//   0 temporary  made by a pool for a local, a member, a global or an argument;
//                owns one reference of its value; reached through its holder.
//   1 handed out made by an engine operation for a host or native code; owns
//                one reference and one pin of its object (tag 5) or of its
//                function value's bound object (tag 6): a full pass keeps
//                every old object whose pin count is above 0.
//   2 black      made by PaintBlack; owns one reference and is no root: the
//                native code that keeps it reports it from a GC hook.
// Transitions: a pool hands out state 0; HandOut turns 0 into 1; PaintBlack
// turns 0 or 1 into 2. Every state holds exactly ONE reference of its value,
// so whoever owns a handle releases it exactly once, whatever its state:
//   0 -> 2  adds a reference (the handle's holder keeps its own: an argument
//           list drops its reference when it ends, the black handle keeps one);
//   1 -> 2  only removes the pin: the holder's single reference becomes the
//           black handle's reference;
//   2       stays as it is.
//
// Threads: a handle in state 0 belongs to one interpreter, in states 1 and 2
// to the native code that holds it; the slots read it without a lock. The
// lock word guards handles that are global or member variables (LockWord.h).
#ifndef QM_ENGINE_VM_QMOBJECTHANDLE_H
#define QM_ENGINE_VM_QMOBJECTHANDLE_H

#include <cstdint>

#include "FreeList.h"
#include "IQMObject.h"
#include "LockWord.h"
#include "QMObject.h"

// The handle states.
enum HANDLE_STATE : uint8_t {
  HANDLE_TEMPORARY = 0,
  HANDLE_HANDED_OUT = 1,
  HANDLE_BLACK = 2,
  // Lying in a pool: set when a pool takes the handle back, replaced when a
  // pool hands it out again. A release of a handle in this state is a
  // second release and is refused.
  HANDLE_FREE = 3,
};

class QMObjectHandle final : public IQMObject {
 public:
  // State 0, null value, lock word 0, no link.
  QMObjectHandle() = default;
  ~QMObjectHandle() = default;
  QMObjectHandle(const QMObjectHandle&) = delete;
  QMObjectHandle& operator=(const QMObjectHandle&) = delete;

  // Pools make handles from the record arena: no heap header per handle.
  static void* operator new(size_t size);
  static void operator delete(void* handle, size_t size);

  // ---- IQMObject slots (read the value by its type code) ----
  int32_t Type() const override;
  bool BoolVal() const override;
  int32_t IntVal() const override;
  int64_t LongVal() const override;
  float FloatVal() const override;
  const char* StringVal() const override;
  const char* BytesVal(int32_t& length) const override;
  IClassObject* ClassObjValue() const override;
  // Turns the handle black (see the transitions above).
  void PaintBlack() override;

  // ---- engine side ----
  // Turns a temporary handle into a handed-out one: state 1 and one pin of
  // the value's object. A pin count that is not positive afterwards (it
  // wrapped) is reported on the console log only. Other states: no change.
  void HandOut();
  // Drops what the handle owns before it goes back to a pool: in state 1 the
  // pin (a pin count below 0 afterwards is reported on the console log
  // only), then the value's reference. The value is null afterwards.
  void DropValue();
  // Readies a handle taken from a pool: state 0, null value, lock word 0.
  // The previous value must already be dropped.
  void Reset() {
    state = HANDLE_TEMPORARY;
    value.SetNull();
    lockWord.Reset();
  }

  // HANDLE_STATE. The first field after the vtable pointer: it stays
  // readable while the handle lies in a pool (kPoolReadableBytes below).
  uint8_t state = HANDLE_TEMPORARY;
  // In the word of the state byte, so a handle is four words: every element
  // of a container and every member variable is one handle.
  LockWord lockWord;  // for global and member variables
  union {
    QMObject value{};  // owns one reference (tags 4, 5, 6)
    // The link while the handle lies on a free list, where it has no value
    // (DropValue ran before it went back; Reset writes a null value when a
    // pool hands it out again). Only the pools' FreeList touches it.
    QMObjectHandle* m_next;
  };
};

// A pooled handle keeps its state readable, so a second release sees
// HANDLE_FREE even where pooled records are poisoned.
template <>
inline constexpr size_t kPoolReadableBytes<QMObjectHandle> = sizeof(uint8_t);

static_assert(sizeof(QMObjectHandle) <= 4 * sizeof(void*),
              "the lock word shares the state byte's word and the free-list link the value's");

// The object a value pins while a handle in state 1 holds it: the object of a
// class-object value, the bound object of a function value, else null.
ClassObject* PinTargetOf(const QMObject& value);

#endif  // QM_ENGINE_VM_QMOBJECTHANDLE_H
