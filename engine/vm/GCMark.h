// GCMarker: the marking of a full pass: everything reachable from the roots
// gets the pass's colour.
//
// A pass has one colour, 1 or 2, the other one than the previous pass's. An
// object is marked by giving it that colour; an object that has it already is
// not visited again, so every reachable object is visited exactly once and
// cycles end by themselves. Visits use an explicit work list instead of
// recursion: the depth of an object graph (a linked list of a million
// objects) costs heap, never the collector thread's stack.
//
// A value leads to an object when it is a class object (tag 5) or a function
// value (tag 6) bound to an object. Visiting an object marks what its member
// handles lead to and what the GC hook of the nearest native class of its
// chain (own class first) reports.
//
// Invariant the caller keeps: while the roots of an interpreter are read, that
// interpreter stands still (at its safe point, in outside or blocking mode,
// or ended); everything else a marker reads (globals, the collector's lists)
// is read while every kernel-mode interpreter stands still. The marker itself
// has no lock and runs on the collection thread only.
#ifndef QM_ENGINE_VM_GCMARK_H
#define QM_ENGINE_VM_GCMARK_H

#include <cstdint>
#include <vector>

#include "QMObjectList.h"

class ClassObject;
class IQMObject;
class QMObjectHandle;
class QuillmarVM3;
struct QMObject;

class GCMarker {
 public:
  GCMarker() = default;
  GCMarker(const GCMarker&) = delete;
  GCMarker& operator=(const GCMarker&) = delete;

  // Starts a pass with colour (1 or 2); the work list is empty.
  void Begin(uint8_t colour) {
    m_colour = colour;
    m_work.clear();
  }
  uint8_t Colour() const { return m_colour; }

  // Marks what a root leads to and everything reachable from there. Each
  // call drains the work list before it returns.
  void MarkValue(const QMObject& value);
  void MarkHandle(const QMObjectHandle* handle);  // null is skipped
  void MarkReported(const IQMObject* reported);    // a handle a GC hook reported; null skipped
  void MarkObject(ClassObject* object);            // null is skipped

  // Every root of one interpreter: the local handles of its active frames,
  // its native calls' argument lists (taken black values included), the
  // receivers of its active calls, its operand and result stacks, the
  // owners and handles of held properties, pending bracket operations, the
  // iterated objects of running foreach loops, its thread-local store and
  // every object of its young list.
  void MarkInterpreterRoots(QuillmarVM3& vm);

 private:
  // Colours object and queues it for a visit unless it has the colour.
  void Push(ClassObject* object);
  void PushValue(const QMObject& value);
  void Drain();
  void Visit(ClassObject* object);

  uint8_t m_colour = 2;
  std::vector<ClassObject*> m_work;  // marked, not yet visited
  GCList m_reported;                 // what one GC hook reported
};

#endif  // QM_ENGINE_VM_GCMARK_H
