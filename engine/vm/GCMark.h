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
// Marking costs memory in proportion to the graph's width, never to the
// number of objects a container holds: what a GC hook reports is marked as it
// is reported (no list of the reports is kept), and an object without a GC
// hook is visited as soon as it is marked, with what it leads to, so only
// objects with a hook wait on the work list. The elements of a large
// container, objects of script classes, never enter it.
//
// Invariant the caller keeps: while the roots of an interpreter are read, that
// interpreter stands still (at its safe point, in outside or blocking mode,
// or ended); everything else a marker reads (globals, the collector's lists)
// is read while every kernel-mode interpreter stands still. The marker itself
// has no lock and runs on the collection thread only.
#ifndef QM_ENGINE_VM_GCMARK_H
#define QM_ENGINE_VM_GCMARK_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "QMObjectList.h"

class ClassObject;
class IQMObject;
class QMObjectHandle;
class QuillmarVM3;
struct FuncCallBack;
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
    m_plain.clear();
    m_workPeak = 0;
  }
  // Ends the marking of a pass: a work list that a wide graph grew is given
  // back rather than kept until the next pass.
  void Finish();
  uint8_t Colour() const { return m_colour; }
  // The most objects waiting for their visit at once during the current or
  // last pass.
  size_t WorkPeak() const { return m_workPeak; }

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
  // iterated objects of running foreach loops and its thread-local store.
  // Its young objects are roots only as HeldFromOutside tells.
  void MarkInterpreterRoots(QuillmarVM3& vm);

  // Which young objects are roots. Young objects are not traced by the
  // passes that count references, so a cycle among them would live forever
  // if every young object were a root. Instead, as in trial deletion: every
  // listed object's heldByListed is set to 0 (ClearHeld), then each listed
  // object adds one to every object it holds (CountHeld), then the function
  // values met are settled (SettleFunctions: a function value adds its one
  // reference of its bound object only when listed objects hold all of the
  // function value's references). A young object whose reference count is
  // above what listed objects hold is held by something no pass traces (a
  // stack, a handle native code keeps, a C++ local) and is a root; so is one
  // at count 0 or below, which the reference-counting passes free in their
  // own time. The result errs only towards keeping: a GC hook that reports
  // less than its object holds makes more roots, never fewer.
  static void ClearHeld(ClassObject* object);
  void CountHeld(ClassObject* object);
  void SettleFunctions();
  static bool HeldFromOutside(const ClassObject* object);

 private:
  // Calls visit(value) for every value object holds that may lead on: its
  // members and what the GC hook of its nearest native class reports.
  template <typename Visit>
  void ForEachHeld(ClassObject* object, Visit&& visit);

  // Colours object unless it has the colour already. An object with a GC
  // hook is queued for Drain; one without is visited at once, and so is
  // every object without a hook that it leads to (through m_plain, never by
  // nesting), while those with a hook are queued.
  void Push(ClassObject* object);
  void PushValue(const QMObject& value);
  // Gives object the colour; false when it is null or had the colour.
  bool Paint(ClassObject* object);
  void NotePeak();
  void Drain();
  void Visit(ClassObject* object);

  static constexpr size_t kKeptWork = 4096;  // a work list this long is kept between passes

  uint8_t m_colour = 2;
  std::vector<ClassObject*> m_work;   // marked objects with a GC hook, not yet visited
  std::vector<ClassObject*> m_plain;  // marked objects without one, within one Push
  size_t m_workPeak = 0;
  // Function values bound to an object, with how many listed values hold each.
  std::unordered_map<FuncCallBack*, int32_t> m_functions;
};

#endif  // QM_ENGINE_VM_GCMARK_H
