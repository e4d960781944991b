/*
 * The out-of-line halves of both handle pools: an interpreter's pool refills a batch from the
 * shared list before making new handles, trims itself with TH, and on its end hands its made and
 * deleted totals to the shared list. Every shared-list call takes the list's lock and, wherever
 * the free count may change, republishes it for GiveTo's lockless check.
 */
#include "HandleGC.h"

#include "GCShared.h"

// ---------------------------------------------------------------------------
// HandleGC

QMObjectHandle* HandleGC::RefillOrMake() {
  // GiveTo answers 0 on an empty or stale hint; only then is a new handle made.
  if (m_gc.handles.GiveTo(m_free, kRefillBatch) > 0) return m_free.Take();
  return m_free.TakeOrMake();
}

void HandleGC::RunHandleGC() { m_free.Trim(m_gc.parm.TH.load(std::memory_order_relaxed)); }

void HandleGC::Clear() {
  m_free.DeleteAll();
  int32_t made = 0;
  int32_t deleted = 0;
  // After TakeTotals both pool totals are 0, so a repeated Clear adds nothing twice.
  m_free.TakeTotals(made, deleted);
  m_gc.handles.AddTotals(made, deleted);
}

// ---------------------------------------------------------------------------
// SharedHandleList

QMObjectHandle* SharedHandleList::GetFreeHandle() {
  QMObjectHandle* handle = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    handle = m_free.TakeOrMake();
    Published();
  }
  // Reset runs outside the lock: the handle already belongs to this caller alone.
  handle->Reset();
  return handle;
}

void SharedHandleList::NewObjectHandle(int32_t n, QMObjectHandle** handles) {
  for (int32_t i = 0; i < n; ++i) handles[i] = GetFreeHandle();
}

void SharedHandleList::FreeObjectHandle(QMObjectHandle* handle) {
  handle->state = HANDLE_FREE;
  std::lock_guard<std::mutex> hold(m_lock);
  m_free.Push(handle);
  Published();
}

int32_t SharedHandleList::MoveTo(FreeList<QMObjectHandle>& target, int32_t n) {
  std::lock_guard<std::mutex> hold(m_lock);
  const int32_t moved = target.TakeFrom(m_free, n);
  Published();
  return moved;
}

void SharedHandleList::AddTotals(int32_t made, int32_t deleted) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_free.AddTotals(made, deleted);
}

void SharedHandleList::RunHandleGC(int32_t threshold) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_free.Trim(threshold);
  Published();
}

void SharedHandleList::DeleteAll() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_free.DeleteAll();
  Published();
}

SharedHandleList::Counters SharedHandleList::Snapshot() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return {m_free.FreeCount(), m_free.MadeTotal(), m_free.DeletedTotal()};
}
