// VMStack: the interpreter's fixed-capacity stacks, and the records they hold.
//
// A stack's storage is allocated once, with its capacity, and never grows:
// the dispatch loop's pushes and pops are pointer moves with one bound check.
// A push onto a full stack writes nothing and answers false, which the
// interpreter turns into a QMStackFullException of the failing step (so a
// program that nests too deep fails like any other failing statement instead
// of writing past the storage). A pop from an empty stack is a bug of the
// code that emitted the nodes: it stops the assertion-keeping builds and
// answers false in builds without assertions.
//
// A frame records the depths of the stacks when it opens, and every try block
// when it opens, as one StackDepths; a failing frame, a catch and a return
// cut the stacks back to such a record, releasing what each entry holds.
// Depths are int32 counts of entries.
#ifndef QM_ENGINE_VM_VMSTACK_H
#define QM_ENGINE_VM_VMSTACK_H

#include <cassert>
#include <cstdint>
#include <memory>

#include "QMObject.h"

class ClassObject;
class CodeTryCatch3;
class IForEach;
class IQMException;
class QMObjectHandle;

template <typename T>
class VMStack {
 public:
  explicit VMStack(int32_t capacity)
      : m_first(std::make_unique<T[]>(static_cast<size_t>(capacity))),
        m_top(m_first.get()),
        m_end(m_first.get() + capacity) {}

  VMStack(const VMStack&) = delete;
  VMStack& operator=(const VMStack&) = delete;

  // Pushes entry; false, with nothing written, when the stack is full.
  [[nodiscard]] bool Push(const T& entry) {
    if (m_top == m_end) [[unlikely]] return false;
    *m_top++ = entry;
    return true;
  }

  // Pops the top entry into out (an entry holding a reference hands it to
  // out); false, with out untouched, when the stack is empty.
  [[nodiscard]] bool Pop(T& out) {
    assert(m_top != m_first.get() && "pop from an empty stack");
    if (m_top == m_first.get()) [[unlikely]] return false;
    out = *--m_top;
    return true;
  }

  // The top entry of a non-empty stack.
  T& Top() {
    assert(m_top != m_first.get() && "top of an empty stack");
    return m_top[-1];
  }

  // Entry i counted from the bottom (0); i below Depth().
  T& At(int32_t i) {
    assert(i >= 0 && i < Depth());
    return m_first[static_cast<size_t>(i)];
  }
  const T& At(int32_t i) const {
    assert(i >= 0 && i < Depth());
    return m_first[static_cast<size_t>(i)];
  }

  // Whether at least n entries are on the stack (a pointer compare, for the
  // loop's inline steps that read the top entries in place). These three
  // are forced inline: the dispatch loop is too large for the compiler to
  // inline them on its own everywhere.
  [[gnu::always_inline]] bool HasAtLeast(int32_t n) const { return m_top - m_first.get() >= n; }
  // One past the top entry: the loop's inline steps read and write the top
  // entries in place through it.
  [[gnu::always_inline]] T* TopEnd() { return m_top; }
  // Forgets the top entry of a non-empty stack; what it held is the
  // caller's to release (or it held nothing).
  [[gnu::always_inline]] void DropTop() {
    assert(m_top != m_first.get() && "drop from an empty stack");
    --m_top;
  }
  // The same for the top n entries (at least n on the stack).
  [[gnu::always_inline]] void DropTop(int32_t n) {
    assert(n >= 0 && m_top - m_first.get() >= n && "drop below the bottom of the stack");
    m_top -= n;
  }
  int32_t Depth() const { return static_cast<int32_t>(m_top - m_first.get()); }
  // The top as a mark of the current depth (the storage never moves, so a
  // mark stays valid for the stack's life), and the depth a mark stands for.
  [[gnu::always_inline]] const T* Mark() const { return m_top; }
  int32_t DepthAt(const T* mark) const { return static_cast<int32_t>(mark - m_first.get()); }
  int32_t Capacity() const { return static_cast<int32_t>(m_end - m_first.get()); }
  bool Empty() const { return m_top == m_first.get(); }

  // Pops every entry above depth, top first, handing each to release (which
  // drops what the entry holds). A depth at or above the current one pops
  // nothing.
  template <typename Release>
  void CutTo(int32_t depth, Release&& release) {
    assert(depth >= 0);
    T* floor = m_first.get() + (depth < 0 ? 0 : depth);
    while (m_top > floor) release(*--m_top);
  }

 private:
  std::unique_ptr<T[]> m_first;  // owned storage of Capacity() entries
  T* m_top;                      // one past the top entry
  T* m_end;                      // one past the last entry of the storage
};

// A member or variable handle, or a local's cell, kept between a left-value
// access and the node that completes it.
struct CatchInfo {
  QMObjectHandle* handle = nullptr;
  ClassObject* owner = nullptr;  // the object owning the handle: one reference, or null
  // A local of the running frame (handle is then null): its frame keeps it
  // a root, and no other thread reaches it, so it has no lock word.
  QMObject* local = nullptr;
};

// A bracket read kept for the write-back of a compound assignment or
// increment through a subscript.
struct BracketCatch {
  ClassObject* object = nullptr;  // whose bracket hook was called: one reference
  QMObject key;                   // owns one reference
  QMObject value;                 // owns one reference
};

// One running foreach.
struct ForEachCatch {
  IForEach* iterator = nullptr;   // owned; End is called once before it is deleted
  ClassObject* object = nullptr;  // the iterated object: one reference
  uint8_t endFlag = 0;            // passed to IForEach::End
};

// One active frame's local cells, for the marker.
struct FrameCells {
  const QMObject* cells = nullptr;
  int32_t count = 0;
};

// The depths of the stacks that a frame or a try block cuts back to: taken
// when it opens, restored when it fails or catches. Every stack a step may
// leave entries on is here, so no failure can strand one.
struct StackDepths {
  int32_t operand = 0;
  int32_t result = 0;
  int32_t catchInfo = 0;
  int32_t bracket = 0;
  int32_t forEach = 0;
  int32_t tryCatch = 0;  // the entries below this one (a try block) or below the frame's first
  bool operator==(const StackDepths&) const = default;
};

// One open try block.
//
// The block's region is its try node up to its closing node: node indexes
// from tryIndex + 1 to node->afterPosition + 1. A block whose region no longer
// contains the node being run was left without its closing node (a break or
// continue): it is discarded before the stack is used (QuillmarVM3).
struct TryCatchCatch {
  const CodeTryCatch3* node = nullptr;  // the try node
  int32_t tryIndex = 0;                 // the try node's index in its function
  StackDepths depths;                   // the stacks when the block opened
  // An exception raised in the block's catch part, owned; raised again when
  // the block closes after its finally part, deleted when it is replaced or
  // the block is discarded. Null otherwise.
  IQMException* kept = nullptr;
};

// The same depths as marks, for the frames: taken at every call and
// compared when the frame closes, so they cost no division.
struct StackMarks {
  const QMObject* operand = nullptr;
  const QMObject* result = nullptr;
  const CatchInfo* catchInfo = nullptr;
  const BracketCatch* bracket = nullptr;
  const ForEachCatch* forEach = nullptr;
  const TryCatchCatch* tryCatch = nullptr;
  bool operator==(const StackMarks&) const = default;
};

#endif  // QM_ENGINE_VM_VMSTACK_H
