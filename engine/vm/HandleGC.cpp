#include "HandleGC.h"

#include "GCShared.h"

// ---------------------------------------------------------------------------
// HandleGC

void HandleGC::RunHandleGC() { m_free.Trim(m_gc.parm.TH.load(std::memory_order_relaxed)); }

void HandleGC::Clear() {
  m_free.DeleteAll();
  int32_t made = 0;
  int32_t deleted = 0;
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
  }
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
}

void SharedHandleList::AddTotals(int32_t made, int32_t deleted) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_free.AddTotals(made, deleted);
}

void SharedHandleList::RunHandleGC(int32_t threshold) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_free.Trim(threshold);
}

void SharedHandleList::DeleteAll() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_free.DeleteAll();
}

SharedHandleList::Counters SharedHandleList::Snapshot() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return {m_free.FreeCount(), m_free.MadeTotal(), m_free.DeletedTotal()};
}
