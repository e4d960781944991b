// Class objects: member handles over the class chain, the member array across
// reuse, the two release phases and what the emptying releases, and the
// IClassObject slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ClassObject.h"
#include "QMObjectHandle.h"
#include "RefLedger.h"
#include "VMFixture.h"

namespace {
namespace QM_FILE_ID {

class ClassObjectTest : public VMFixture {
 protected:
  // Takes an object off the young list and releases it as a pass does; the
  // test then inspects it and puts it on the free list (where it must not be
  // touched any more).
  void ClearObject(ClassObject* object) {
    vm->objectPool.RemoveYoungClsObjList(object);
    object->WillBeClear(gc);
    object->Clear(vm.get(), gc);
  }
  void Recycle(ClassObject* object) {
    ClearObject(object);
    vm->objectPool.FreeClassObject(object);
  }
};

TEST_F(ClassObjectTest, MembersCoverTheWholeClassChain) {
  ClassCode* base = ScriptClass("Base", {"x", "y"});
  ClassCode* derived = ScriptClass("Derived", {"z"}, "Base");
  ClassObject* object = NewObject(derived);
  ASSERT_EQ(object->PropertyCount(), 3);
  EXPECT_EQ(object->GetClass(), derived);
  EXPECT_EQ(derived->FindProperty("x"), 0);  // inherited members come first
  EXPECT_EQ(derived->FindProperty("z"), 2);

  std::set<QMObjectHandle*> handles;
  for (int32_t i = 0; i < 3; ++i) {
    QMObjectHandle* handle = object->GetProperty(i);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->state, HANDLE_TEMPORARY);
    EXPECT_EQ(handle->Type(), QM_TYPE_NULL);
    EXPECT_EQ(handle->lockWord.Load(), 0u);
    handles.insert(handle);
  }
  EXPECT_EQ(handles.size(), 3u);
  EXPECT_EQ(object->GetProperty(-1), nullptr);
  EXPECT_EQ(object->GetProperty(3), nullptr);
  EXPECT_EQ(NewObject(base)->PropertyCount(), 2);
}

TEST_F(ClassObjectTest, TheMemberArrayIsKeptOrGrownExactlyOnReuse) {
  struct Case {
    int32_t firstMembers;
    int32_t secondMembers;
    int32_t capacityAfter;
  };
  const std::vector<Case> cases = {{5, 2, 5}, {2, 5, 5}, {0, 3, 3}, {3, 0, 3}, {4, 4, 4}};
  int32_t classNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.firstMembers << " then " << c.secondMembers);
    const std::string first = "First" + std::to_string(classNumber++);
    const std::string second = "Second" + std::to_string(classNumber++);
    ClassObject* object = NewObject(ScriptClassWithMembers(first.c_str(), c.firstMembers));
    Recycle(object);
    ClassObject* reused = vm->objectPool.NewClassObject();
    ASSERT_EQ(reused, object);
    reused->InitClassObject(ScriptClassWithMembers(second.c_str(), c.secondMembers), vm.get());
    EXPECT_EQ(reused->PropertyCount(), c.secondMembers);
    EXPECT_EQ(reused->PropertyCapacity(), c.capacityAfter);
    for (int32_t i = 0; i < c.secondMembers; ++i) EXPECT_NE(reused->GetProperty(i), nullptr);
    EXPECT_EQ(reused->GetProperty(c.secondMembers), nullptr);
    reused->SetRefCount(1);
    vm->objectPool.AddYoungClsObjList(reused);
  }
}

TEST_F(ClassObjectTest, InitialisationResetsWhatThePreviousUseLeft) {
  ClassCode* cls = ScriptClass("Thing", {"a"});
  ClassObject* object = NewObject(cls);
  object->SetUserParm(this);
  object->markColour = 2;
  object->AddPin();
  ASSERT_TRUE(object->lockWord.TryExclusive(1));
  object->lockWord.ReleaseExclusive();
  object->RemovePin();
  ClearObject(object);
  EXPECT_EQ(object->GetUserParm(), nullptr);
  EXPECT_EQ(object->GetClass(), nullptr);

  object->SetUserParm(this);  // a stale parameter must not survive reuse
  object->markColour = 1;
  object->InitClassObject(cls, vm.get());
  EXPECT_EQ(object->GetUserParm(), nullptr);
  EXPECT_EQ(object->markColour, 0);
  EXPECT_EQ(object->PinCount(), 0);
  EXPECT_EQ(object->UnreferencedPasses(), 0);
  EXPECT_EQ(object->YoungPasses(), 0);
  object->SetRefCount(1);
  vm->objectPool.AddYoungClsObjList(object);
}

// The user parameter and the member handles never overwrite each other,
// wherever the record keeps them: members in the record (a small pure script
// class, whose parameter then waits aside), on the heap, or none (a native
// class); a small class with a native parent keeps its members beside the
// parameter. Clearing forgets the parameter, also for the record's next use.
TEST_F(ClassObjectTest, UserParameterAndMembersKeepApartInEveryLayout) {
  NativeClass("Base");
  struct Case {
    const char* name;
    std::initializer_list<const char*> members;
    const char* parent;
  };
  const Case cases[] = {
      {"OneInRecord", {"a"}, ""},
      {"TwoInRecord", {"a", "b"}, ""},
      {"ThreeOnHeap", {"a", "b", "c"}, ""},
      {"NoMembers", {}, ""},
      {"TwoWithNativeParent", {"a", "b"}, "Base"},
      {"NoneWithNativeParent", {}, "Base"},
  };
  int32_t parameters[2] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassCode* cls = ScriptClass(c.name, c.members, c.parent);
    ClassObject* object = NewObject(cls);
    const int32_t count = object->PropertyCount();
    ASSERT_EQ(count, static_cast<int32_t>(c.members.size()));
    EXPECT_EQ(object->GetUserParm(), nullptr);
    for (int32_t i = 0; i < count; ++i) object->GetProperty(i)->value.SetLong(-1 - i);
    object->SetUserParm(&parameters[0]);
    for (int32_t i = 0; i < count; ++i) object->GetProperty(i)->value.SetLong(1000 + i);
    EXPECT_EQ(object->GetUserParm(), &parameters[0]);
    object->SetUserParm(&parameters[1]);
    EXPECT_EQ(object->GetUserParm(), &parameters[1]);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(object->GetProperty(i)->value.value.longVal, 1000 + i);
      EXPECT_EQ(object->GetProperty(i)->state, HANDLE_TEMPORARY);
      EXPECT_EQ(object->GetProperty(i)->lockWord.Load(), 0u);
    }

    ClearObject(object);
    EXPECT_EQ(object->GetUserParm(), nullptr);
    vm->objectPool.FreeClassObject(object);
    ClassObject* reused = NewObject(cls);
    ASSERT_EQ(reused, object);
    EXPECT_EQ(reused->GetUserParm(), nullptr);
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(reused->GetProperty(i)->Type(), QM_TYPE_NULL);
    reused->SetUserParm(nullptr);
    EXPECT_EQ(reused->GetUserParm(), nullptr);
  }
}

// A script class derived from a native class: one phase-1 callback of the
// native parent, every member value released; the member handles are the
// object's own, so no handle pool gains any.
TEST_F(ClassObjectTest, ClearOfAScriptObjectWithANativeParent) {
  NativeClass("Native");
  ClassCode* child = ScriptClass("Child", {"text", "other", "number"}, "Native");
  ClassObject* object = NewObject(child);
  ClassObject* other = NewObject(ScriptClass("Other", {}));
  object->GetProperty(0)->value = StringCell("member");
  object->GetProperty(1)->value = ObjectCell(other);
  object->GetProperty(2)->value.SetInt(7);
  QMString* text = object->GetProperty(0)->value.value.stringVal;
  RefLedger ledger;
  ledger.Track(text, "string");
  ledger.Track(other, "other");
  const int32_t freeBefore = vm->handlePool.Free().FreeCount();

  vm->objectPool.RemoveYoungClsObjList(object);
  object->Clear(vm.get(), gc);

  EXPECT_EQ(Calls(), (std::vector<ReleaseCall>{{engine, object, 1}}));
  ledger.Expect({{text, -1}, {other, -1}});
  EXPECT_EQ(vm->handlePool.Free().FreeCount(), freeBefore);
  EXPECT_EQ(gc.handles.Snapshot().free, 0);
  EXPECT_EQ(object->PropertyCount(), 0);
  EXPECT_EQ(object->GetProperty(0), nullptr);
  EXPECT_EQ(object->GetClass(), nullptr);
  EXPECT_STREQ(object->GetQMClassName(), "");
  vm->objectPool.FreeClassObject(object);
}

TEST_F(ClassObjectTest, ReleasePhasesGoToTheNearestNativeClass) {
  CustomClassCode* native = NativeClass("Native");
  ClassCode* child = ScriptClass("Child", {"a"}, "Native");
  ClassCode* grandchild = ScriptClass("Grandchild", {"b"}, "Child");
  ClassCode* plain = ScriptClass("Plain", {"c"});
  CustomClassCode* silent = NativeClass("Silent", false);

  for (ClassCode* cls : std::vector<ClassCode*>{native, grandchild, plain, silent}) {
    SCOPED_TRACE(cls->name);
    Calls().clear();
    ClassObject* object = NewObject(cls);
    vm->objectPool.RemoveYoungClsObjList(object);
    object->WillBeClear(gc);
    object->Clear(vm.get(), gc);
    const bool called = cls == native || cls == grandchild;
    if (called) {
      EXPECT_EQ(Calls(), (std::vector<ReleaseCall>{{engine, object, 0}, {engine, object, 1}}));
    } else {
      EXPECT_TRUE(Calls().empty());
    }
    vm->objectPool.FreeClassObject(object);
  }
  EXPECT_EQ(NearestNativeClass(grandchild), native);
  EXPECT_EQ(NearestNativeClass(child), native);
  EXPECT_EQ(NearestNativeClass(plain), nullptr);
}

// Without an interpreter (the collection thread) the member values are
// released all the same, and no free handle list gains the member handles.
TEST_F(ClassObjectTest, ClearWithoutAnInterpreterReleasesTheMembersInPlace) {
  ClassObject* object = NewObject(ScriptClass("Pair", {"a", "b"}));
  ClassObject* other = NewObject(ScriptClass("Other", {}));
  object->GetProperty(0)->value = StringCell("first");
  object->GetProperty(1)->value = ObjectCell(other);
  QMString* text = object->GetProperty(0)->value.value.stringVal;
  RefLedger ledger;
  ledger.Track(text, "string");
  ledger.Track(other, "other");
  vm->objectPool.RemoveYoungClsObjList(object);
  const int32_t poolFree = vm->handlePool.Free().FreeCount();
  object->Clear(nullptr, gc);
  ledger.Expect({{text, -1}, {other, -1}});
  EXPECT_EQ(gc.handles.Snapshot().free, 0);
  EXPECT_EQ(vm->handlePool.Free().FreeCount(), poolFree);
  vm->objectPool.FreeClassObject(object);
}

// Member handles live in the object (in the record for a small class, on the
// heap otherwise): a reused object's members start fresh whatever the last
// use left in them, each member keeps its own handle, and making, clearing
// and reusing objects takes no handle from the pool.
TEST_F(ClassObjectTest, MemberHandlesStartFreshOnReuseAndComeFromNoPool) {
  const int32_t madeBefore = vm->handlePool.Free().MadeTotal();
  const int32_t freeBefore = vm->handlePool.Free().FreeCount();
  for (int32_t members : {1, 2, 3, 70}) {
    SCOPED_TRACE(members);
    const std::string name = "Members" + std::to_string(members);
    ClassCode* cls = ScriptClassWithMembers(name.c_str(), members);
    ClassObject* object = NewObject(cls);
    std::vector<QMString*> texts;
    for (int32_t i = 0; i < members; ++i) {
      QMObjectHandle* member = object->GetProperty(i);
      member->value = StringCell(("member " + std::to_string(i)).c_str());
      texts.push_back(member->value.value.stringVal);
      ASSERT_EQ(texts.back()->GetRefCount(), 1);
      ASSERT_TRUE(i % 2 == 0 ? member->lockWord.TryExclusive(2) : member->lockWord.TryCountReader());
    }
    // Each member reads back through its own handle.
    for (int32_t i = 0; i < members; ++i) EXPECT_EQ(object->GetProperty(i)->value.value.stringVal, texts[i]);

    Recycle(object);
    for (QMString* text : texts) EXPECT_EQ(text->GetRefCount(), 0);  // every member value released once

    ClassObject* reused = vm->objectPool.NewClassObject();
    ASSERT_EQ(reused, object);
    reused->InitClassObject(cls, vm.get());
    std::set<QMObjectHandle*> handles;
    for (int32_t i = 0; i < members; ++i) {
      QMObjectHandle* member = reused->GetProperty(i);
      EXPECT_EQ(member->state, HANDLE_TEMPORARY);
      EXPECT_EQ(member->Type(), QM_TYPE_NULL);
      EXPECT_EQ(member->value.value.longVal, 0);
      EXPECT_EQ(member->lockWord.Load(), 0u);
      handles.insert(member);
    }
    EXPECT_EQ(handles.size(), static_cast<size_t>(members));
    reused->SetRefCount(1);
    vm->objectPool.AddYoungClsObjList(reused);
  }
  EXPECT_EQ(vm->handlePool.Free().MadeTotal(), madeBefore);
  EXPECT_EQ(vm->handlePool.Free().FreeCount(), freeBefore);
}

TEST_F(ClassObjectTest, ClearFreesAMemberArrayLongerThanCCP) {
  ASSERT_EQ(parm.CCP.load(), 64);
  struct Case {
    int32_t members;
    int32_t capacityAfter;
  };
  for (const Case& c : {Case{65, 0}, Case{64, 64}}) {
    SCOPED_TRACE(c.members);
    const std::string name = "Wide" + std::to_string(c.members);
    ClassObject* object = NewObject(ScriptClassWithMembers(name.c_str(), c.members));
    ClearObject(object);
    EXPECT_EQ(object->PropertyCapacity(), c.capacityAfter);
    vm->objectPool.FreeClassObject(object);
  }
}

TEST_F(ClassObjectTest, NativeSlotsAnswerForTheClass) {
  ClassCode* base = ScriptClass("Shape", {});
  base->AddClassFunc("area", qmtest::FunctionBuilder("area", "Shape").Build());
  ClassCode* circle = ScriptClass("Circle", {"r"}, "Shape");
  circle->AddClassFunc("radius", qmtest::FunctionBuilder("radius", "Circle").Build());
  ClassObject* object = NewObject(circle);
  IClassObject* native = object;

  EXPECT_STREQ(native->GetQMClassName(), "Circle");
  EXPECT_EQ(native->GetQMClassIndex(), circle->classIndex);
  EXPECT_TRUE(native->FindFunc("radius"));
  EXPECT_TRUE(native->FindFunc("area"));  // inherited
  EXPECT_FALSE(native->FindFunc("perimeter"));
  EXPECT_FALSE(native->FindFunc(nullptr));
  EXPECT_EQ(native->GetUserParm(), nullptr);
  native->SetUserParm(&circle);
  EXPECT_EQ(native->GetUserParm(), &circle);

  ClearObject(object);
  EXPECT_EQ(native->GetQMClassIndex(), -1);
  EXPECT_FALSE(native->FindFunc("area"));
  vm->objectPool.FreeClassObject(object);
}

}  // namespace QM_FILE_ID
}  // namespace
