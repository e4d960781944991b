// ClassObject: a script or native class instance, shared by reference between
// interpreters.
//
// An object holds one value handle per member variable of its class chain
// (inherited members first, in member index order), in the record itself for
// a small class and in one heap array of handles otherwise: member handles
// belong to the object, never to a handle pool. It further holds the class
// record, the native state of a native class (its user parameter), and what the pools and
// the collector keep on it: the mark colour of the last full pass, the pass
// counters of the deferred reference counting, the pin count of handed-out
// handles, the lock word, and its links in one pool list.
//
// The user parameter shares the record's member room with the heap array's
// pointer: an object whose class chain has a native class keeps its members
// on the heap (or has none), so the room is free for it. Only an object of a
// pure script class keeps its members in the room; native code seldom gives
// such an object a user parameter, which then waits in a side table. So the
// objects that are most numerous, those of small script classes, carry no
// word for a parameter they never have.
//
// Lifecycle: a pool makes or reuses the record (ClassObjectGC);
// the creator calls InitClassObject, sets the count to 1 and, once the object
// is complete, enters it in the pool's young list. Dropping the last
// reference frees nothing; a pass that finds the object unreferenced twice
// releases it in two phases (WillBeClear: phase 0, "stop your activity";
// Clear: phase 1, "free your native state", then the member values are
// released) and recycles the record. A cleared object has no class and no
// members; its member array (up to CCP entries) stays allocated for the next
// use.
//
// Invariants:
//  - the object is on exactly one pool list (young, old or free) once its
//    creator entered it, and on no list before;
//  - the reference count, pin count and lock word change only atomically:
//    other interpreters hold the object through shared variables and
//    containers; everything else belongs to the thread that runs the object's
//    pool passes (its interpreter, or the collection thread);
//  - a member handle in the array is valid exactly while the object is
//    initialised (member count above 0).
#ifndef QM_ENGINE_VM_CLASSOBJECT_H
#define QM_ENGINE_VM_CLASSOBJECT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "IQMObject.h"
#include "LockWord.h"
#include "QMObjectHandle.h"
#include "RefObj.h"

class ClassCode;
class CustomClassCode;
class GCShared;
class QuillmarVM3;
class ClassObjectList;
template <typename Node>
class LinkedList;
template <typename Record>
class FreeList;
template <typename Record>
void PoisonPooledRecord(Record* record);

class ClassObject : public IClassObject, public RefObj {
 public:
  // Every field zero or null.
  ClassObject() = default;
  // Frees the member array. Member values still in it are not released
  // (pools clear an object before they delete it). Virtual only so that test
  // objects derived from this class are deleted correctly; no other member
  // outside the IClassObject slots is virtual.
  virtual ~ClassObject();

  ClassObject(const ClassObject&) = delete;
  ClassObject& operator=(const ClassObject&) = delete;

  // Pools make objects from the record arena: no heap header per object
  // (records of derived test classes come from the heap).
  static void* operator new(size_t size);
  static void operator delete(void* object, size_t size);

  // ---- IClassObject slots ----
  void SetUserParm(void* parm) override {
    if (__builtin_expect(MembersInRecord(), 0)) {
      SetAsideUserParm(parm);
    } else {
      m_members.aside.userParm = parm;
    }
  }
  void* GetUserParm() override {
    if (__builtin_expect(!MembersInRecord(), 1)) return m_members.aside.userParm;
    return AsideUserParm();
  }
  // The user parameter of an object whose class chain has a native class
  // (whose members therefore never fill the record): no layout check, for
  // the hot paths of native classes.
  void* NativeState() const { return m_members.aside.userParm; }
  // The class name; "" for a cleared object.
  const char* GetQMClassName() override;
  // The class index; -1 for a cleared object.
  int32_t GetQMClassIndex() override;
  // Whether the class or a parent has a method of that name; false for a
  // null name and for a cleared object.
  bool FindFunc(const char* name) override;

  // Prepares the object for cls: member count = the chain's member count; the
  // member array grows to exactly that length when its capacity is smaller
  // (a class of up to kInlineMembers members, without a native class in its
  // chain, uses the record's own room),
  // and every member handle is fresh: state 0, null value, lock word 0. vm
  // is the creating interpreter. Class set, user parameter null,
  // mark colour, pass counters, pin count and lock word 0, links null. The
  // reference count is the creator's to set.
  void InitClassObject(ClassCode* cls, QuillmarVM3* vm);

  // Release phase 0: the release callback of the nearest native class of the
  // chain, own class first, with (engine, object, 0), when it has one.
  void WillBeClear(GCShared& gc);

  // Release phase 1 and emptying: the release callback of the nearest native
  // class of the chain with (engine, object, 1), when it has one; then every
  // member value is released (vm, the clearing interpreter, is null on the
  // collection thread); a member array longer than CCP is freed. Afterwards
  // no class, no members, no user parameter.
  void Clear(QuillmarVM3* vm, GCShared& gc);

  // The handle of member index; null when index is negative or not below the
  // member count.
  QMObjectHandle* GetProperty(int32_t index) const {
    if (index < 0 || index >= m_propertyCount) return nullptr;
    return &Slots()[index];
  }

  // The class is read by any interpreter that holds the object, also while
  // its constructor (which may publish this) switches the view: acquire
  // pairs with the release of every store, so a reader sees the record the
  // writer stored complete.
  ClassCode* GetClass() const { return m_class.load(std::memory_order_acquire); }
  // Views the object as one level of its chain while that level is being
  // constructed (member initialisers, super constructors): names relative to
  // this then resolve in that level's scope. The constructing interpreter
  // always puts the previous class back before the construction step ends.
  void SetClass(ClassCode* cls) { m_class.store(cls, std::memory_order_release); }
  int32_t PropertyCount() const { return m_propertyCount; }
  // The length of the member array on the heap; 0 while the members (up to
  // kInlineMembers) sit in the record itself.
  int32_t PropertyCapacity() const { return m_propertyCapacity; }

  // The member handles of a small class are kept in the record, in room that
  // the heap array's pointer shares: no second allocation per object.
  static constexpr int32_t kInlineMembers = 2;

  // Pins of handed-out handles; each answers the count after the change.
  int32_t AddPin() { return m_pinCount.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int32_t RemovePin() { return m_pinCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t PinCount() const { return m_pinCount.load(std::memory_order_acquire); }

  // Consecutive passes that found the object unreferenced; referenced young
  // passes so far (read by tests and the collector's statistics).
  uint8_t UnreferencedPasses() const { return m_unreferencedPasses; }
  int32_t YoungPasses() const { return m_youngPasses; }

  // A full pass's scratch count: the references that listed objects hold to
  // this one. A young object whose reference count is more than that is held
  // from elsewhere and is a root. Collection thread only, while interpreters
  // stand still.
  int32_t heldByListed = 0;

  // Guards native method calls and bracket access on the object.
  LockWord lockWord;
  // The collector's colour of the last full pass that marked the object
  // (1 or 2), 0 otherwise. Written only while interpreters stand still or
  // by the collection thread on its own lists.
  uint8_t markColour = 0;

 private:
  friend class ClassObjectList;
  friend class LinkedList<ClassObject>;
  template <typename Record>
  friend class FreeList;
  template <typename Record>
  friend void PoisonPooledRecord(Record* record);

  // The member handles: the heap array while it has a length, else the
  // record's own room (whose handles InitClassObject constructs).
  QMObjectHandle* Slots() const {
    return m_propertyCapacity > 0 ? m_members.aside.heap
                                  : std::launder(reinterpret_cast<QMObjectHandle*>(m_members.inlined));
  }
  // Whether the members fill the record's own room (so the user parameter,
  // if any, waits in the side table).
  bool MembersInRecord() const { return m_membersInRecord != 0; }
  // The side table's entry of this object (out of line: it takes a lock;
  // null without an entry).
  void SetAsideUserParm(void* parm);
  void* AsideUserParm() const;
  void DropAsideUserParm();
  // Once the members do not fill the room: no user parameter, and no heap
  // array unless one is kept.
  void ClearAside();

  // Fields ordered so that the narrow ones share words.
  uint8_t m_unreferencedPasses = 0;
  // 1 while the side table holds a user parameter of this object.
  std::atomic<uint8_t> m_userParmAside{0};
  // 1 while the members fill the record's room: exactly while the member
  // count is above 0 and no heap array is kept.
  uint8_t m_membersInRecord = 0;
  int32_t m_propertyCount = 0;     // members of the class chain while initialised
  int32_t m_propertyCapacity = 0;  // length of the heap member array, kept across reuse
  std::atomic<int32_t> m_pinCount{0};
  int32_t m_youngPasses = 0;
  union Members {
    // Unless MembersInRecord():
    struct Aside {
      QMObjectHandle* heap;  // owned, m_propertyCapacity handles (unused while that is 0)
      void* userParm;        // native state, owned by the class's release callback
    } aside;
    // While MembersInRecord(): room for kInlineMembers handles.
    alignas(QMObjectHandle) mutable unsigned char inlined[kInlineMembers * sizeof(QMObjectHandle)];
  } m_members{.aside = {nullptr, nullptr}};
  std::atomic<ClassCode*> m_class{nullptr};  // null while cleared or free
  ClassObject* m_next = nullptr;   // pool list links (the free list uses m_next only)
  ClassObject* m_prev = nullptr;
};

// The name of object's class; empty for a null object or a cleared one.
const std::string& ObjectClassName(const ClassObject* object);

// The nearest native class of cls's chain, cls itself first; null when none.
CustomClassCode* NearestNativeClass(ClassCode* cls);

#endif  // QM_ENGINE_VM_CLASSOBJECT_H
