// TestClassObject: a ready script object of a member-less class, for tests
// that need an object to count references of or to name a class in a
// message. It owns its class record and is never pooled: a test keeps it on
// its stack and gives it a reference count.
#ifndef QM_ENGINE_VM_TESTS_TESTCLASSOBJECT_H
#define QM_ENGINE_VM_TESTS_TESTCLASSOBJECT_H

#include <cstdint>
#include <string>

#include "ClassCode.h"
#include "ClassObject.h"

// Holds the class record in a base, so it exists before the object is
// initialised with it.
struct TestClassRecord {
  explicit TestClassRecord(std::string className) : testClass(std::move(className)) {}
  ClassCode testClass;
};

class TestClassObject final : private TestClassRecord, public ClassObject {
 public:
  // An object of class className holding references references.
  explicit TestClassObject(std::string className, int32_t references = 1)
      : TestClassRecord(std::move(className)) {
    InitClassObject(&testClass, nullptr);  // no members: no handle pool needed
    SetRefCount(references);
  }
  ~TestClassObject() override = default;
};

#endif  // QM_ENGINE_VM_TESTS_TESTCLASSOBJECT_H
