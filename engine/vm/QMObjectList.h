// QMObjectList and GCList: the argument list of one native call, and the list
// through which native GC hooks report the values they keep.
//
// An argument list is built by the calling interpreter over handles in state
// 0 that own one reference each; it lives for one native call, on the
// caller's own stack frame, and its handle array is the caller's too. Native
// code reads the arguments in place, or keeps one:
//  - PaintBlack on an argument leaves it in the list; the list's end drops
//    the list's reference and the black handle keeps the one PaintBlack
//    added;
//  - GetBlackQMObject takes it out: the entry becomes null and the list's
//    reference passes to the black handle, which the native code now owns.
// Either way a kept handle holds exactly one reference, dropped by the owner's
// single release.
//
// Until the native code's object reports a handle it took (from its GC
// hook), nothing but the list knows of it: the list therefore keeps the
// object a taken value leads to as a collection root, with one reference of
// its own, until the list ends. So a full pass that runs during the call (the
// native code calls back into script, or enters blocking mode) cannot free
// it, even when native code releases the black handle before the call ends.
#ifndef QM_ENGINE_VM_QMOBJECTLIST_H
#define QM_ENGINE_VM_QMOBJECTLIST_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "HandleGC.h"
#include "IQMObject.h"
#include "QMObjectHandle.h"
#include "QMValue.h"

class ClassObject;

class QMObjectList final : public IQMObjectList {
 public:
  // A list over count handles of the caller's array (not copied, not owned);
  // the temporary handles go back to pool when the list ends.
  QMObjectList(QMObjectHandle** handles, int32_t count, HandleGC& pool)
      : m_count(count), m_handles(handles), m_pool(pool) {}
  // Nearly free once End ran (the count is then 0), as on every call road
  // that completes; a list left unended (an early failure) ends here. Only
  // a list with entries can have taken any.
  [[gnu::always_inline]] ~QMObjectList() {
    if (m_count > 0) [[unlikely]] EndLate();
  }

  QMObjectList(const QMObjectList&) = delete;
  QMObjectList& operator=(const QMObjectList&) = delete;

  // Ends the list (once: later calls and the destructor find it empty, its
  // count 0). Drops the reference of every entry still in the list;
  // temporary handles go back to the pool, black ones stay with their
  // owners. Every handle native code kept (painted or taken) is counted by
  // the pool's pacer.
  // A handle painted black belongs to the native state that keeps it, which
  // other threads reach under its object's lock word: a caller holding that
  // word ends the list before giving it back, since from then on another
  // thread may rewrite the kept handle's value or release the handle.
  // Forced inline: every native call and subscript ends a list.
  [[gnu::always_inline]] void End() {
    for (int32_t i = 0; i < m_count; ++i) {
      QMObjectHandle* handle = m_handles[i];
      if (handle == nullptr) continue;  // taken with GetBlackQMObject, or ended
      if (handle->state == HANDLE_TEMPORARY) {
        ValueRelease(handle->value);
        m_pool.FreeObjectHandle(handle);
      } else {
        // Painted black while in the list: it keeps the value with the
        // reference PaintBlack added; the list gives up its own.
        ValueDropRef(handle->value);
        m_pool.CountKept();
      }
      m_handles[i] = nullptr;
    }
    m_count = 0;
    if (m_takenCount > 0) [[unlikely]] ReleaseTaken();
  }

  // The argument at index, still owned by the list; null past the end and
  // for an argument already taken.
  IQMObject* GetQMObject(uint32_t index) override;
  // Takes the argument out of the list as a black handle with the list's
  // reference; null past the end and for an argument already taken.
  IQMObject* GetBlackQMObject(uint32_t index) override;
  // The argument count the call was made with (0 once the list ended).
  int32_t Size() override { return m_count; }

  // The entry at index (null once taken), for the collector's marking.
  QMObjectHandle* Entry(int32_t index) const { return m_handles[index]; }
  int32_t Count() const { return m_count; }
  // The objects of taken values, for the collector's marking.
  int32_t TakenCount() const { return m_takenCount; }
  ClassObject* Taken(int32_t i) const {
    return i < kInlineTaken ? m_takenInline[i] : (*m_takenMore)[static_cast<size_t>(i - kInlineTaken)];
  }

 private:
  static constexpr int32_t kInlineTaken = 4;

  QMObjectHandle* Lookup(uint32_t index) const;  // null past the end
  void EndLate();                                 // End, out of line
  // Drops the taken objects' references and forgets them (the overflow
  // vector goes too).
  void ReleaseTaken();
  // Roots the object a taken value leads to (none for other values).
  void KeepTaken(const QMObject& value);

  int32_t m_count;
  QMObjectHandle** m_handles;  // the caller's array; entries become null when taken
  HandleGC& m_pool;            // the calling interpreter's handle pool
  // Objects of taken values, one reference each; the first few inline (read
  // only below m_takenCount, so never cleared), the rest in a vector made
  // only when needed: a call which takes little allocates nothing, and a
  // list is built and ended without touching them.
  int32_t m_takenCount = 0;
  ClassObject* m_takenInline[kInlineTaken];
  std::vector<ClassObject*>* m_takenMore = nullptr;
};

// The handles a GC hook or GC callback reports during a full pass.
class GCList final : public IGCList {
 public:
  GCList() = default;
  GCList(const GCList&) = delete;
  GCList& operator=(const GCList&) = delete;
  ~GCList() = default;

  // Appends the handle; null is kept and skipped by whoever reads the list.
  void AddQMObject(IQMObject* object) override { m_objects.push_back(object); }

  const std::vector<IQMObject*>& Objects() const { return m_objects; }
  void Clear() { m_objects.clear(); }

 private:
  std::vector<IQMObject*> m_objects;
};

#endif  // QM_ENGINE_VM_QMOBJECTLIST_H
