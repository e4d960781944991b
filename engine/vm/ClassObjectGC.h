// ClassObjectList and ClassObjectGC: the lists that hold live objects and the
// object pool of one interpreter with its young and small passes.
//
// Deferred reference counting. Dropping a reference only decrements a count;
// a pass walks a list later and reclaims an object that two consecutive
// passes found unreferenced (count 0 or below). An object referenced again
// in between starts counting from 0. A young object that stays referenced for
// more than YTO young passes is promoted to the old list, where the small
// pass reclaims what becomes unreferenced and only the collector's full pass
// can reclaim unreferenced cycles.
//
// Ownership: a pool owns every object it lists and every record on its free
// list; when its interpreter ends, Clear hands the live objects to the
// collection thread's lists (GCShared) and deletes the free records.
//
// Threads: the pool has no lock. Every operation runs on its interpreter's
// thread, except Clear, which the collection thread runs once the interpreter
// has ended, and the full pass's marking and taking of the old list, which
// it does only while the interpreter stands still (safe point, outside or
// blocking mode). Counts are read once per object per pass; other threads
// may change them at any time.
#ifndef QM_ENGINE_VM_CLASSOBJECTGC_H
#define QM_ENGINE_VM_CLASSOBJECTGC_H

#include <cstdint>

#include "AllocationPacer.h"
#include "ClassObject.h"
#include "FreeList.h"
#include "LinkedList.h"

// A doubly linked list of objects through the objects' own links, with its
// count. It does not free its objects: the pool or collector that owns it
// releases and deletes them.
class ClassObjectList : public LinkedList<ClassObject> {
 public:
  ClassObjectList() = default;
  ~ClassObjectList() = default;

  static ClassObject* Next(const ClassObject* object) { return object->m_next; }

  // One young pass (LinkedList::RunDeferredPass). A referenced object's
  // young-pass counter is taken and, when ages is set, incremented; when the
  // value taken was at least promoteAfter the object moves to promoteTo. An
  // object unreferenced for two passes is unlinked and handed to reclaim,
  // which must release and dispose of it.
  template <typename Reclaim>
  void RunYoungPass(int32_t promoteAfter, ClassObjectList& promoteTo, Reclaim&& reclaim, bool ages = true) {
    RunDeferredPass(
        [&](ClassObject* object) {
          if (!ages || object->m_youngPasses++ < promoteAfter) return;
          Remove(object);
          promoteTo.Append(object);
        },
        [&](ClassObject* object) {
          Remove(object);
          reclaim(object);
        });
  }

  // One old pass: as the young pass, without promotion.
  template <typename Reclaim>
  void RunOldPass(Reclaim&& reclaim) {
    RunDeferredPass([](ClassObject*) {},
                    [&](ClassObject* object) {
                      Remove(object);
                      reclaim(object);
                    });
  }
};

// Releases every object of list in two phases (phase 0 for all of them, then
// phase 1 for all, which releases the member values; vm is null on the
// collection thread) and deletes them; the list is left empty. What
// the collection thread does with whatever is left when the engine ends.
void ReleaseAndDeleteAll(ClassObjectList& list, QuillmarVM3* vm, GCShared& gc);

// The object pool of one interpreter.
class ClassObjectGC {
 public:
  // pacer hears of every object handed out, reused records included: a
  // record lies on the free list only after the passes reclaimed it.
  ClassObjectGC(QuillmarVM3& vm, AllocationPacer& pacer);
  // Deletes the free records. The young and old lists must be empty (Clear
  // has run).
  ~ClassObjectGC();

  ClassObjectGC(const ClassObjectGC&) = delete;
  ClassObjectGC& operator=(const ClassObjectGC&) = delete;

  // A record from the free list or a new one; the creator initialises it.
  ClassObject* NewClassObject() {
    m_pacer.Spend(static_cast<int64_t>(sizeof(ClassObject)) + AllocationPacer::kObjectOverhead);
    return m_free.TakeOrMake();
  }

  void AddYoungClsObjList(ClassObject* object) { m_young.Append(object); }
  void RemoveYoungClsObjList(ClassObject* object) { m_young.Remove(object); }
  void AddOldClsObjList(ClassObject* object) { m_old.Append(object); }
  void RemoveOldClsObjList(ClassObject* object) { m_old.Remove(object); }
  // Puts a cleared object on the free list.
  void FreeClassObject(ClassObject* object) { m_free.Push(object); }

  // The young pass (promotion after YTO referenced passes). A pass that does
  // not age (a paced one) reclaims as any other but leaves the young-pass
  // counters alone, so promotion keeps the pace of the young timer.
  void YoungGC(bool ages = true);
  // The small pass over the old list.
  void SmailGC();
  // Trims the free list with threshold TO.
  void RunClassObjectGC();
  // The interpreter ended (collection thread): the young and old lists go to
  // the tails of the collection thread's lists, the free records are deleted,
  // and the made and deleted totals are added to the collection thread's.
  void Clear();

  const ClassObjectList& YoungList() const { return m_young; }
  const ClassObjectList& OldList() const { return m_old; }
  ClassObjectList& OldListForMove() { return m_old; }  // the full pass takes it whole
  ClassObjectList& YoungListForSweep() { return m_young; }  // the full pass frees unreachable ones
  const FreeList<ClassObject>& Free() const { return m_free; }

 private:
  // Phase 0, phase 1 with this interpreter, then the free list.
  void Reclaim(ClassObject* object);

  QuillmarVM3& m_vm;
  AllocationPacer& m_pacer;
  ClassObjectList m_young;
  ClassObjectList m_old;
  FreeList<ClassObject> m_free;
};

#endif  // QM_ENGINE_VM_CLASSOBJECTGC_H
