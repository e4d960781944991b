// TestClassObject: the smallest concrete script object, for tests that need
// an object to count references of or to name a class in a message. It is
// never pooled: a test keeps it on its stack and gives it a reference count.
#ifndef QM_ENGINE_VM_TESTS_TESTCLASSOBJECT_H
#define QM_ENGINE_VM_TESTS_TESTCLASSOBJECT_H

#include <cstdint>
#include <string>

#include "ClassObject.h"

class TestClassObject final : public ClassObject {
 public:
  // An object of class className holding references references.
  explicit TestClassObject(std::string className, int32_t references = 1) : m_className(std::move(className)) {
    SetRefCount(references);
  }

  void SetUserParm(void* parm) override { m_userParm = parm; }
  void* GetUserParm() override { return m_userParm; }
  const char* GetQMClassName() override { return m_className.c_str(); }
  int32_t GetQMClassIndex() override { return 0; }
  bool FindFunc(const char*) override { return false; }

 private:
  std::string m_className;
  void* m_userParm = nullptr;
};

#endif  // QM_ENGINE_VM_TESTS_TESTCLASSOBJECT_H
