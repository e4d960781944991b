// HandleGC and SharedHandleList: where value handles come from and go back to.
//
// Every interpreter owns one HandleGC: a lock-free free list that its own
// thread draws from for locals, members, argument lists and handed-out
// values, trimmed by the handle pass (threshold TH). The collection thread
// owns one SharedHandleList: the free handles of threads that have no
// interpreter and of objects cleared on the collection thread; any thread
// may use it, so a lock of its own guards the list and its totals.
//
// An interpreter whose list runs dry moves a batch from the shared list
// (one lock for the batch) before it makes new handles: a container that
// dies on the collection thread gives its element handles to the shared
// list, and a program that keeps building such containers would otherwise
// make every element's handle anew while the shared list trims the old ones.
//
// A handle goes back to a pool only after its value's reference was dropped
// (QMObjectHandle::DropValue). A handle taken from a pool is reset: state 0,
// null value, lock word 0.
#ifndef QM_ENGINE_VM_HANDLEGC_H
#define QM_ENGINE_VM_HANDLEGC_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "AllocationPacer.h"
#include "FreeList.h"
#include "QMObjectHandle.h"

class GCShared;

// The handle pool of one interpreter. No lock: used only by its thread,
// except Clear, which the collection thread runs after the interpreter ended.
class HandleGC {
 public:
  // pacer (null: one of the pool's own, which nothing reads) hears of every
  // handle handed out, reused ones included: the handles a dropped container
  // keeps come back only when the passes reclaim the container.
  explicit HandleGC(GCShared& gc, AllocationPacer* pacer = nullptr)
      : m_gc(gc), m_pacer(pacer != nullptr ? pacer : &m_ownPacer) {}
  ~HandleGC() = default;  // deletes the free handles

  HandleGC(const HandleGC&) = delete;
  HandleGC& operator=(const HandleGC&) = delete;

  // A reset handle from the free list, or a new one.
  QMObjectHandle* GetFreeHandle() {
    m_pacer->Spend(static_cast<int64_t>(sizeof(QMObjectHandle)) + AllocationPacer::kHandleOverhead);
    QMObjectHandle* handle = TakeOrMake();
    handle->Reset();
    return handle;
  }
  // Fills the first n entries of handles with handles as GetFreeHandle makes them.
  void NewObjectHandle(int32_t n, QMObjectHandle** handles) {
    for (int32_t i = 0; i < n; ++i) handles[i] = GetFreeHandle();
  }
  // The same for the argument list of one native call or hook, without
  // telling the pacer: nearly all of them come back when the list ends, and
  // counting them would run the passes for every few thousand calls. The
  // list reports the ones native code keeps (CountKept), which are what a
  // dropped container holds until the passes reclaim it.
  void NewArgumentHandles(int32_t n, QMObjectHandle** handles) {
    for (int32_t i = 0; i < n; ++i) {
      handles[i] = TakeOrMake();
      handles[i]->Reset();
    }
  }
  // An argument handle native code kept beyond its call.
  void CountKept() { m_pacer->Spend(static_cast<int64_t>(sizeof(QMObjectHandle)) + AllocationPacer::kHandleOverhead); }
  // Takes back a handle whose value was dropped; it is marked HANDLE_FREE.
  void FreeObjectHandle(QMObjectHandle* handle) {
    handle->state = HANDLE_FREE;
    m_free.Push(handle);
  }

  // The handle pass: trims the free list with threshold TH.
  void RunHandleGC();
  // The interpreter ended: deletes the free handles and adds the made and
  // deleted totals to the collection thread's (then both are 0).
  void Clear();

  const FreeList<QMObjectHandle>& Free() const { return m_free; }

  // Handles moved from the shared list per refill.
  static constexpr int32_t kRefillBatch = 128;

 private:
  QMObjectHandle* TakeOrMake() {
    QMObjectHandle* handle = m_free.Take();
    if (handle == nullptr) [[unlikely]] handle = RefillOrMake();
    return handle;
  }
  // The list is empty: a batch from the shared list, else a new handle.
  QMObjectHandle* RefillOrMake();

  GCShared& m_gc;
  AllocationPacer m_ownPacer;
  AllocationPacer* const m_pacer;
  FreeList<QMObjectHandle> m_free;
};

// The collection thread's free handles, shared by every thread.
class SharedHandleList {
 public:
  // A snapshot of the counters, taken under the lock.
  struct Counters {
    int32_t free = 0;
    int32_t madeTotal = 0;
    int32_t deletedTotal = 0;
  };

  SharedHandleList() = default;
  ~SharedHandleList() = default;  // deletes the free handles
  SharedHandleList(const SharedHandleList&) = delete;
  SharedHandleList& operator=(const SharedHandleList&) = delete;

  QMObjectHandle* GetFreeHandle();
  void NewObjectHandle(int32_t n, QMObjectHandle** handles);
  void FreeObjectHandle(QMObjectHandle* handle);
  // Moves up to n free handles to an interpreter's list; answers how many.
  // An empty list answers 0 without taking the lock (or a call: an
  // interpreter that makes handles in a run asks for every one).
  int32_t GiveTo(FreeList<QMObjectHandle>& target, int32_t n) {
    return m_available.load(std::memory_order_relaxed) > 0 ? MoveTo(target, n) : 0;
  }
  // Adds an ended interpreter's handle totals.
  void AddTotals(int32_t made, int32_t deleted);
  // The collector's handle pass: trims the list with the given threshold (GH).
  void RunHandleGC(int32_t threshold);
  // Deletes every free handle (counted as deleted): the collector's end.
  void DeleteAll();
  Counters Snapshot() const;

 private:
  int32_t MoveTo(FreeList<QMObjectHandle>& target, int32_t n);
  // Copies the free count for readers that do not take the lock (under it).
  void Published() { m_available.store(m_free.FreeCount(), std::memory_order_relaxed); }

  mutable std::mutex m_lock;  // guards m_free and its counters
  FreeList<QMObjectHandle> m_free;
  // The free count as of the last change: a hint that spares a refill the
  // lock while the list is empty (a stale hint costs a lock or a refill).
  std::atomic<int32_t> m_available{0};
};

#endif  // QM_ENGINE_VM_HANDLEGC_H
