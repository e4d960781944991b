// RefObj: the atomic reference count shared by every value that a cell can
// point to: strings, class objects and function values.
//
// A cell (or handle) that holds a pointer owns exactly one reference. Cells
// holding the same target live on several threads (shared objects, global
// variables, handles kept by native code), so the count changes only through
// atomic read-modify-write operations and is never guarded by a lock.
//
// Dropping a reference never frees anything here. Strings and class objects
// are reclaimed later by the pool that owns them, which treats any count at
// or below 0 as unreferenced; a function value frees itself when its own
// release brings the count to 0 or below. A count below 0 is a caller's
// bookkeeping error; it is neither reported nor repaired.
#ifndef QM_ENGINE_VM_REFOBJ_H
#define QM_ENGINE_VM_REFOBJ_H

#include <atomic>
#include <cstdint>

class RefObj {
 public:
  RefObj(const RefObj&) = delete;
  RefObj& operator=(const RefObj&) = delete;

  // Adds one reference; returns the count after the increment.
  int32_t AddRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Drops one reference; returns the count after the decrement. The
  // release-acquire ordering makes every write of a thread that dropped its
  // reference visible to the thread that later frees the target.
  int32_t Release() { return m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  // The current count, as a pass reads it once per record.
  int32_t GetRefCount() const { return m_refCount.load(std::memory_order_acquire); }

  // Sets the count of a record its creator has not yet published (a new
  // object starts at 1, a program constant at 0).
  void SetRefCount(int32_t count) { m_refCount.store(count, std::memory_order_relaxed); }

 protected:
  RefObj() = default;
  ~RefObj() = default;

 private:
  std::atomic<int32_t> m_refCount{0};
};

static_assert(std::atomic<int32_t>::is_always_lock_free, "reference counts must never take a lock");
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "a reference count is one 32-bit word");

#endif  // QM_ENGINE_VM_REFOBJ_H
