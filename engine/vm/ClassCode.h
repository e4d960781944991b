// ClassCode: one class, script or native, with its members, its methods and
// its link to a parent class.
//
// Index spaces. Methods and member variables are addressed by indexes that
// cover the whole parent chain: a class's own methods take the indexes from
// firstFuncIndex to funcCount - 1, everything below belongs to its ancestors;
// its own members take firstPropertyIndex onwards in the same way. While a
// class is compiled its own indexes are local (0-based); SetParentClass, run
// once while linking, shifts them behind the parent's. A root class never
// gets that call: its local indexes are already global. An overriding method
// is a new entry with a new index in the subclass; a virtual call finds it by
// name through the receiver class's virtual cache.
//
// Threads. The record is built by the compiler or a native registration,
// linked on one thread, and then read by every interpreter without a lock.
// The virtual cache is the one part written afterwards, by many interpreters
// at once: every writer stores the same resolved index, so relaxed atomic
// stores and loads suffice.
//
// Ownership: a class owns its initialiser, its constructor and its own
// methods. The parent is a plain link (the engine's class vector owns it).
#ifndef QM_ENGINE_VM_CLASSCODE_H
#define QM_ENGINE_VM_CLASSCODE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CodeBase.h"
#include "FunctionCode.h"
#include "IQuillmar.h"

class ClassObject;
struct QMObject;

// The value cell of the element at index on object's native state, or null
// when there is none (InPlaceElements).
using ElementCellFunc = QMObject* (*)(ClassObject* object, int32_t index);

// What kind of class a record describes.
enum CLASS_KIND : uint8_t {
  CLASS_SCRIPT = 0,              // script class without a parent
  CLASS_SCRIPT_WITH_PARENT = 1,  // script class naming a parent that linking resolves
  CLASS_NATIVE = 2,              // natively registered class (a CustomClassCode)
};

class ClassCode {
 public:
  // A class named name; a non-empty parent name makes it CLASS_SCRIPT_WITH_PARENT.
  explicit ClassCode(std::string className, std::string parent = {});
  // Virtual only so that a CustomClassCode is freed correctly through the
  // engine's class vector; no other member is virtual.
  virtual ~ClassCode();

  ClassCode(const ClassCode&) = delete;
  ClassCode& operator=(const ClassCode&) = delete;

  // Adds an own method: it takes the next method index and replaces any
  // earlier entry of the same name in the name maps. A pure virtual method
  // (virtual flag 2) makes the class abstract, is recorded by name and gets
  // kind FUNCTION_NO_BODY. The record's owner class becomes this class.
  // Never fails.
  void AddClassFunc(const std::string& funcName, std::unique_ptr<FunctionCode> fn);

  // Joins the class to its parent: shifts the own member and method indexes
  // behind the parent's, inherits the parent's still unimplemented pure
  // virtual methods, and sizes the virtual cache for the whole chain. Called
  // once per derived class, after the parent itself was linked.
  void SetParentClass(ClassCode* parentClass);

  // Allocates the virtual cache with one entry per method index, all -1
  // (replacing any earlier cache). Registration calls it for every script
  // class, so a root class has its cache too; SetParentClass calls it again
  // once the index space has grown. Not for use while interpreters run.
  void InitVirtualCache();

  // Method index of name, this class first, then up the parents; -1 when no
  // class of the chain declares it. The nearest declaration wins.
  int32_t FindFunc(const std::string& funcName) const;
  // Member index of name, searched the same way; -1 when none.
  int32_t FindProperty(const std::string& propertyName) const;
  // The method record of name, searched the same way; null when none.
  FunctionCode* GetFuncName(const char* funcName) const;
  // The method record at method index m in this class's chain: the class
  // whose first own method index is not above m answers its own method
  // m - firstFuncIndex. Null for a negative m or one beyond the chain.
  FunctionCode* GetFuncByIndex(int32_t m) const;

  // Entry m of the virtual cache: the method index a receiver of exactly this
  // class runs for a call site bound to m, or -1 when not resolved yet, when
  // m is outside the cache, or when the class has no cache.
  int32_t LoadVirtualCache(int32_t m) const {
    if (m < 0 || m >= virtualCacheSize) return -1;
    return virtualCache[static_cast<size_t>(m)].load(std::memory_order_relaxed);
  }
  // Stores a resolved entry; ignored without a cache or outside it.
  void StoreVirtualCache(int32_t m, int32_t resolved) {
    if (m < 0 || m >= virtualCacheSize) return;
    virtualCache[static_cast<size_t>(m)].store(resolved, std::memory_order_relaxed);
  }

  // Whether a class derived from this one (directly or further down) among
  // classes, the program's class vector, has a method named funcName (its
  // own or an inherited one, as its FindFunc would find it).
  // The answer for every name is gathered on the first question and kept:
  // classes do not change once linking has joined them to their parents, and
  // the question is asked only by running script. Safe from any thread.
  bool DescendantDeclares(const std::string& funcName, const std::vector<ClassCode*>& classes) const;

  int32_t OwnPropertyCount() const { return static_cast<int32_t>(propertyIndexes.size()); }
  // Member handles an object of this class holds: inherited plus own.
  int32_t PropertyCount() const { return firstPropertyIndex + OwnPropertyCount(); }
  int32_t OwnFuncCount() const { return static_cast<int32_t>(funcs.size()); }

  int32_t firstFuncIndex = 0;  // method index of the first own method
  int32_t funcCount = 0;       // methods in the index space: inherited plus own
  int32_t classIndex = -1;     // in the engine's class vector; -1 when not registered
  // Unique among every class record the process creates (never 0): the key
  // of the member and method caches of property paths (MemberPath).
  const uint32_t cacheId;
  std::string name;            // as scripts write it ("module::Class" inside a module)
  std::string parentName;      // as written after extends; empty for a root class
  ClassCode* parent = nullptr; // null for a root class
  int32_t firstPropertyIndex = 0;               // member index of the first own member
  std::unique_ptr<FunctionCode> initFunc;       // member initialiser "_g_init"; may be null
  std::unique_ptr<FunctionCode> constructor;    // for a native class its construction hook
  uint8_t kind = CLASS_SCRIPT;  // CLASS_KIND
  uint8_t isAbstract = 0;       // set while pure virtual methods lack a body
  uint8_t parentResolved = 0;   // set once linking has processed the class's parent
  std::vector<std::string> pureVirtualNames;   // own ones first, then inherited ones
  std::vector<std::unique_ptr<FunctionCode>> funcs;             // own methods in order
  std::unordered_map<std::string, int32_t> funcIndexes;         // own methods only
  std::unordered_map<std::string, FunctionCode*> funcRecords;   // own methods only
  std::unordered_map<std::string, int32_t> propertyIndexes;     // own members only
  // The virtual cache (see LoadVirtualCache), funcCount entries once
  // InitVirtualCache ran. It is null for a class that was never registered
  // and for native classes (whose methods are never virtual): the virtual
  // call step must then resolve by FindFunc on every call, without caching.
  std::unique_ptr<std::atomic<int32_t>[]> virtualCache;
  int32_t virtualCacheSize = 0;
  // The element cells subscripts read (write) in place: a native class's
  // registered element function while its read (write) hook is still the
  // one registered with it, else null (CustomClassCode::SettleInPlace). In
  // every class record, so that a subscript tells an in-place container from
  // any other object with one compare.
  ElementCellFunc inPlaceRead = nullptr;
  ElementCellFunc inPlaceWrite = nullptr;

 private:
  // The method names of every descendant's chain, gathered once.
  mutable std::once_flag m_descendantsGathered;
  mutable std::unordered_set<std::string> m_descendantMethods;
};

inline int32_t MemberPath::FindMember(const ClassCode& cls, size_t element) const {
  if (element < kCachedElements) {
    const int32_t cached = CachedIndex(m_members[element][0].load(std::memory_order_relaxed), cls.cacheId);
    if (cached >= 0) [[likely]] return cached;
  }
  return StoreMember(cls, element);
}

inline int32_t MemberPath::FindMethod(const ClassCode& cls, size_t element) const {
  if (element + 1 == size()) {
    const int32_t cached = CachedIndex(m_method.load(std::memory_order_relaxed), cls.cacheId);
    if (cached >= 0) [[likely]] return cached;
  }
  return StoreMethod(cls, element);
}

// A natively registered class: the construction hook is the constructor
// field; the hooks below are null until registered.

// The elements of a built-in container that the interpreter reads and writes
// in place for an int key, without the bracket hooks' argument list, pool
// handles and native call. element answers the value cell of the element the
// int key names on the object's native state (an Array's index, a Map's int
// key), or null when there is none (no state, no such element): the
// interpreter then calls the hook, which reports exactly as it always does.
// It only looks: it never calls into the engine or changes the state. The
// interpreter holds the object's lock word around the access as it does
// around the hooks (shared to read, exclusive to write), and uses element
// only while get and set are still the class's bracket hooks, so a later
// registration that replaces a hook turns it off. The cell keeps the
// container's ownership rule: it holds one reference.
struct InPlaceElements {
  NativeClassFunc get = nullptr;
  NativeClassFunc set = nullptr;  // null: writes always call the hook
  ElementCellFunc element = nullptr;
};

class CustomClassCode : public ClassCode {
 public:
  explicit CustomClassCode(std::string className);

  // The native view of a class record, or null for a script class.
  static CustomClassCode* FromClass(ClassCode* cls) {
    return cls != nullptr && cls->kind == CLASS_NATIVE ? static_cast<CustomClassCode*>(cls)
                                                       : nullptr;
  }

  NativeClassRelease releaseFunc = nullptr;
  NativeClassFunc bracketGetFunc = nullptr;
  NativeClassFunc bracketSetFunc = nullptr;
  NativeForEachFunc forEachFunc = nullptr;
  NativeClassGCFunc gcFunc = nullptr;
  NativeClassDebugFunc debugFunc = nullptr;
  InPlaceElements inPlace;  // element null: subscripts always call the hooks

  // Sets inPlaceRead and inPlaceWrite from inPlace and the bracket hooks;
  // every registration that changes one of them calls it. Without a read
  // hook a class has no subscripts at all (they raise), so neither is set.
  void SettleInPlace() {
    const bool elements = inPlace.element != nullptr && bracketGetFunc != nullptr;
    inPlaceRead = elements && bracketGetFunc == inPlace.get ? inPlace.element : nullptr;
    inPlaceWrite = elements && bracketSetFunc != nullptr && bracketSetFunc == inPlace.set ? inPlace.element : nullptr;
  }
};

#endif  // QM_ENGINE_VM_CLASSCODE_H
