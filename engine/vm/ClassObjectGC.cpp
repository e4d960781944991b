/*
 * Reclaims objects for one interpreter's pool: both release phases and then the free list, young
 * and old deferred passes with thresholds read from the shared parameters, free-list trimming, and
 * the final handover of live lists and totals to the collection thread.
 */
#include "ClassObjectGC.h"

#include <cassert>

#include "GCShared.h"
#include "QuillmarVM3.h"

void ReleaseAndDeleteAll(ClassObjectList& list, QuillmarVM3* vm, GCShared& gc) {
  // Every object gets phase 0 before any gets phase 1, and none is freed
  // before all are cleared: members of one may still refer to another.
  for (ClassObject* object = list.Head(); object != nullptr; object = ClassObjectList::Next(object)) {
    object->WillBeClear(gc);
  }
  for (ClassObject* object = list.Head(); object != nullptr; object = ClassObjectList::Next(object)) {
    object->Clear(vm, gc);
  }
  // Each object is unlinked before it is deleted, since the list's links live inside the object
  // being freed.
  while (ClassObject* object = list.Head()) {
    list.Remove(object);
    delete object;
  }
}

// ---------------------------------------------------------------------------
// ClassObjectGC

ClassObjectGC::ClassObjectGC(QuillmarVM3& vm, AllocationPacer& pacer) : m_vm(vm), m_pacer(pacer) {}

ClassObjectGC::~ClassObjectGC() {
  assert(m_young.Empty() && m_old.Empty() && "an object pool ended without handing its objects over");
}

// The passes unlink the object before calling this, and it runs on the interpreter's thread, so
// phase 1 gets this interpreter rather than null.
void ClassObjectGC::Reclaim(ClassObject* object) {
  object->WillBeClear(m_vm.gc);
  object->Clear(&m_vm, m_vm.gc);
  FreeClassObject(object);
}

void ClassObjectGC::YoungGC(bool ages) {
  const int32_t promoteAfter = m_vm.gc.parm.YTO.load(std::memory_order_relaxed);
  m_young.RunYoungPass(promoteAfter, m_old, [this](ClassObject* object) { Reclaim(object); }, ages);
}

void ClassObjectGC::SmailGC() {
  m_old.RunOldPass([this](ClassObject* object) { Reclaim(object); });
}

void ClassObjectGC::RunClassObjectGC() { m_free.Trim(m_vm.gc.parm.TO.load(std::memory_order_relaxed)); }

void ClassObjectGC::Clear() {
  GCShared& gc = m_vm.gc;
  // The lists move whole, leaving the pool's lists empty as the destructor's assertion requires.
  gc.youngObjects.TakeAll(m_young);
  gc.oldObjects.TakeAll(m_old);
  m_free.DeleteAll();
  int32_t made = 0;
  int32_t deleted = 0;
  m_free.TakeTotals(made, deleted);
  gc.objectsMade.fetch_add(made, std::memory_order_relaxed);
  gc.objectsDeleted.fetch_add(deleted, std::memory_order_relaxed);
}
