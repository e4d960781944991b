// VMFixture: one engine's collector side (settings, GCShared) and one
// interpreter, with helpers that make pooled objects, strings and value cells
// and record the release callbacks of native classes.
//
//   class MyTest : public VMFixture {};
//   TEST_F(MyTest, ...) {
//     ClassCode* point = ScriptClass("Point", {"x", "y"});
//     ClassObject* object = NewObject(point);   // count 1, on the young list
//     ...
//   }
//
// The interpreter is destroyed first (its pools hand over to GCShared), then
// GCShared, which releases and frees whatever is left; EndInterpreter does the
// first step early for tests of the hand-over.
#ifndef QM_ENGINE_VM_TESTS_VMFIXTURE_H
#define QM_ENGINE_VM_TESTS_VMFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "GCShared.h"
#include "Platform.h"
#include "ProgramBuilder.h"
#include "QMParm.h"
#include "QMValue.h"
#include "QuillmarVM3.h"
#include "StressRounds.h"


// One call of a native class's release callback.
struct ReleaseCall {
  IQuillmar* engine;
  IClassObject* object;
  int32_t phase;
  bool operator==(const ReleaseCall&) const = default;
};

class VMFixture : public ::testing::Test {
 protected:
  VMFixture() {
    PlatformLiunx::GetPlatform();
    Calls().clear();
  }
  ~VMFixture() override { EndInterpreter(); }

  // Every release callback call since the test began, in order.
  static std::vector<ReleaseCall>& Calls() {
    static std::vector<ReleaseCall> calls;
    return calls;
  }
  static void RecordRelease(IQuillmar* engine, IClassObject* object, int32_t phase) {
    Calls().push_back({engine, object, phase});
  }

  // A registered script class with the given own members and parent.
  ClassCode* ScriptClass(const char* name, std::initializer_list<const char*> members,
                         const char* parent = "") {
    qmtest::ClassBuilder builder(name, parent);
    builder.Members(members);
    ClassCode* cls = m_program.AddClass(builder.Build());
    EXPECT_TRUE(m_program.Link());
    return cls;
  }
  // A registered script class with count own members named m0, m1, ...
  ClassCode* ScriptClassWithMembers(const char* name, int32_t count) {
    auto cls = std::make_unique<ClassCode>(name);
    for (int32_t i = 0; i < count; ++i) cls->propertyIndexes.emplace("m" + std::to_string(i), i);
    return m_program.AddClass(std::move(cls));
  }
  // A registered native class whose release callback is recorded (or none).
  CustomClassCode* NativeClass(const char* name, bool withCallback = true) {
    auto cls = std::make_unique<CustomClassCode>(name);
    if (withCallback) cls->releaseFunc = &RecordRelease;
    CustomClassCode* raw = cls.get();
    m_program.AddClass(std::move(cls));
    return raw;
  }

  // A new object of cls from the interpreter's pool: count 1, young list.
  ClassObject* NewObject(ClassCode* cls) {
    ClassObject* object = vm->objectPool.NewClassObject();
    object->InitClassObject(cls, vm.get());
    object->SetRefCount(1);
    vm->objectPool.AddYoungClsObjList(object);
    return object;
  }

  // Cells holding one reference each.
  QMObject StringCell(const char* text) {
    QMObject cell;
    cell.SetString(vm->stringPool.NewQMString(text, 0));
    return cell;
  }
  static QMObject ObjectCell(ClassObject* object) {
    object->AddRef();
    QMObject cell;
    cell.SetClassObject(object);
    return cell;
  }
  static QMObject FunctionCell(ClassObject* bound) {
    FuncCallBack* function = new FuncCallBack(bound, 0);
    function->AddRef();
    QMObject cell;
    cell.SetFunction(function);
    return cell;
  }

  // Destroys the interpreter now (its pools hand over to gc).
  void EndInterpreter() { vm.reset(); }

  // A stand-in engine pointer: release callbacks must receive exactly it.
  IQuillmar* const engine = reinterpret_cast<IQuillmar*>(&m_engineTag);

 private:
  int m_engineTag = 0;
  qmtest::ProgramBuilder m_program;  // outlives the objects of its classes

 protected:
  QMParm parm;
  GCShared gc{parm, engine};
  std::unique_ptr<QuillmarVM3> vm = std::make_unique<QuillmarVM3>(gc);
};

#endif  // QM_ENGINE_VM_TESTS_VMFIXTURE_H
