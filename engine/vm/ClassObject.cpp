#include "ClassObject.h"

#include <cassert>
#include <mutex>
#include <unordered_map>

#include "ClassCode.h"
#include "GCShared.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"
#include "RecordArena.h"

namespace {

// Calls the release callback of the nearest native class of the object's
// chain, when there is one and it has a callback.
void CallReleaseCallback(ClassObject* object, GCShared& gc, int32_t phase) {
  CustomClassCode* native = NearestNativeClass(object->GetClass());
  if (native != nullptr && native->releaseFunc != nullptr) native->releaseFunc(gc.engine, object, phase);
}

// User parameters of objects whose members fill their record: native code
// seldom gives one to an object of a pure script class. Never destroyed:
// objects may be deleted while statics are torn down.
struct UserParmSideTable {
  std::mutex lock;
  std::unordered_map<const ClassObject*, void*> parms;
};
UserParmSideTable& UserParmsAside() {
  static auto* table = new UserParmSideTable();
  return *table;
}

}  // namespace

static_assert(sizeof(ClassObject) <= 16 * sizeof(void*),
              "an object of a two-member script class is its two member handles and eight words");

CustomClassCode* NearestNativeClass(ClassCode* cls) {
  for (; cls != nullptr; cls = cls->parent) {
    if (CustomClassCode* native = CustomClassCode::FromClass(cls)) return native;
  }
  return nullptr;
}

void* ClassObject::operator new(size_t size) { return RecordArenaOf<ClassObject>::New(size); }

void ClassObject::operator delete(void* object, size_t size) { RecordArenaOf<ClassObject>::Delete(object, size); }

ClassObject::~ClassObject() {
  DropAsideUserParm();
  if (m_propertyCapacity > 0) delete[] m_members.aside.heap;
}

void ClassObject::SetAsideUserParm(void* parm) {
  UserParmSideTable& table = UserParmsAside();
  std::lock_guard<std::mutex> hold(table.lock);
  if (parm == nullptr) {
    table.parms.erase(this);
    m_userParmAside.store(0, std::memory_order_release);
  } else {
    table.parms[this] = parm;
    m_userParmAside.store(1, std::memory_order_release);
  }
}

void* ClassObject::AsideUserParm() const {
  if (m_userParmAside.load(std::memory_order_acquire) == 0) return nullptr;
  UserParmSideTable& table = UserParmsAside();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.parms.find(this);
  return found != table.parms.end() ? found->second : nullptr;
}

void ClassObject::DropAsideUserParm() {
  if (m_userParmAside.load(std::memory_order_acquire) != 0) SetAsideUserParm(nullptr);
}

const char* ClassObject::GetQMClassName() {
  const ClassCode* cls = GetClass();
  return cls != nullptr ? cls->name.c_str() : "";
}

int32_t ClassObject::GetQMClassIndex() {
  const ClassCode* cls = GetClass();
  return cls != nullptr ? cls->classIndex : -1;
}

bool ClassObject::FindFunc(const char* name) {
  const ClassCode* cls = GetClass();
  return cls != nullptr && name != nullptr && cls->FindFunc(name) != -1;
}

void ClassObject::InitClassObject(ClassCode* cls, QuillmarVM3* vm) {
  // A record made new or cleared (Clear drops the side table's entry) has
  // no parameter aside.
  const int32_t count = cls->PropertyCount();
  m_propertyCount = count;
  if (count > 0) {
    assert(vm != nullptr && "members are counted in an interpreter's allocation estimate");
    // A kept heap array serves every class that fits it; a small class
    // without one uses the record's own room, unless a native class in its
    // chain will want the room's word for its user parameter.
    const bool inRecord = m_propertyCapacity == 0 && count <= kInlineMembers && NearestNativeClass(cls) == nullptr;
    if (!inRecord && m_propertyCapacity < count) {
      auto* grown = new QMObjectHandle[static_cast<size_t>(count)];
      if (m_propertyCapacity > 0) delete[] m_members.aside.heap;
      m_members.aside.heap = grown;
      m_propertyCapacity = count;
    }
    if (m_propertyCapacity > 0) {
      QMObjectHandle* members = m_members.aside.heap;
      for (int32_t i = 0; i < count; ++i) members[i].Reset();
      // The record's size covers only members kept in the record; what the
      // heap array holds weighs in the pacing estimate as the handles did.
      vm->pacer.Spend(static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(QMObjectHandle)));
    } else {
      for (int32_t i = 0; i < count; ++i) {
        ::new (m_members.inlined + static_cast<size_t>(i) * sizeof(QMObjectHandle)) QMObjectHandle();
      }
    }
  }
  m_membersInRecord = count > 0 && m_propertyCapacity == 0 ? 1 : 0;
  SetClass(cls);
  if (!MembersInRecord()) ClearAside();
  markColour = 0;
  m_unreferencedPasses = 0;
  m_pinCount.store(0, std::memory_order_relaxed);
  m_youngPasses = 0;
  lockWord.Reset();
  m_next = nullptr;
  m_prev = nullptr;
}

void ClassObject::WillBeClear(GCShared& gc) { CallReleaseCallback(this, gc, 0); }

void ClassObject::Clear([[maybe_unused]] QuillmarVM3* vm, GCShared& gc) {
  CallReleaseCallback(this, gc, 1);
  // An object whose own class is native has no members; the loop then does
  // nothing.
  QMObjectHandle* members = Slots();
  for (int32_t i = 0; i < m_propertyCount; ++i) members[i].DropValue();
  DropAsideUserParm();
  if (m_propertyCapacity > gc.parm.CCP.load(std::memory_order_relaxed)) {
    delete[] m_members.aside.heap;
    m_propertyCapacity = 0;
  }
  m_propertyCount = 0;
  m_membersInRecord = 0;
  SetClass(nullptr);
  ClearAside();
}

void ClassObject::ClearAside() {
  // Members in the record leave handle bytes in the heap pointer's place.
  if (m_propertyCapacity == 0) m_members.aside.heap = nullptr;
  m_members.aside.userParm = nullptr;
}

const std::string& ObjectClassName(const ClassObject* object) {
  // Never destroyed: script threads may still ask while exit() runs the
  // static destructors.
  static const std::string& none = *new std::string();
  const ClassCode* cls = object != nullptr ? object->GetClass() : nullptr;
  return cls != nullptr ? cls->name : none;
}
