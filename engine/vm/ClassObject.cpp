#include "ClassObject.h"

#include <cassert>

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

}  // namespace

CustomClassCode* NearestNativeClass(ClassCode* cls) {
  for (; cls != nullptr; cls = cls->parent) {
    if (CustomClassCode* native = CustomClassCode::FromClass(cls)) return native;
  }
  return nullptr;
}

void* ClassObject::operator new(size_t size) { return RecordArenaOf<ClassObject>::New(size); }

void ClassObject::operator delete(void* object, size_t size) { RecordArenaOf<ClassObject>::Delete(object, size); }

ClassObject::~ClassObject() {
  if (m_propertyCapacity > 0) delete[] m_members.heap;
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
  const int32_t count = cls->PropertyCount();
  m_propertyCount = count;
  if (count > 0) {
    assert(vm != nullptr && "members are counted in an interpreter's allocation estimate");
    // A kept heap array serves every class that fits it; a small class
    // without one uses the record's own room.
    if (m_propertyCapacity < count && (m_propertyCapacity > 0 || count > kInlineMembers)) {
      auto* grown = new QMObjectHandle[static_cast<size_t>(count)];
      if (m_propertyCapacity > 0) delete[] m_members.heap;
      m_members.heap = grown;
      m_propertyCapacity = count;
    }
    if (m_propertyCapacity > 0) {
      QMObjectHandle* members = m_members.heap;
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
  SetClass(cls);
  m_userParm = nullptr;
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
  if (m_propertyCapacity > gc.parm.CCP.load(std::memory_order_relaxed)) {
    delete[] m_members.heap;
    m_members.heap = nullptr;
    m_propertyCapacity = 0;
  }
  m_propertyCount = 0;
  SetClass(nullptr);
  m_userParm = nullptr;
}

const std::string& ObjectClassName(const ClassObject* object) {
  static const std::string none;
  const ClassCode* cls = object != nullptr ? object->GetClass() : nullptr;
  return cls != nullptr ? cls->name : none;
}
