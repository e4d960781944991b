// EngineCallFixture: a real engine with the test thread attached, whose
// program tables hold hand-built script functions and classes and native
// records entered as linking and registration leave them, so that the value
// and call operations can be driven through IQuillmar end to end.
//
//   class MyTest : public EngineCallFixture {};
//   TEST_F(MyTest, ...) {
//     qmtest::FunctionBuilder f("f");
//     f.PushConst(qmtest::IntValue(1)).ReturnValue();
//     Define(f);
//     IQMObject* r = api->CallQMFunc("f", 0);
//   }
//
// Records entered here belong to the engine, which frees them when it is
// destroyed. Every handle a test receives must be released before the
// fixture ends (the sanitizer build reports leaked handles).
#ifndef QM_ENGINE_HOST_TESTS_ENGINECALLFIXTURE_H
#define QM_ENGINE_HOST_TESTS_ENGINECALLFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "FunctionCode.h"
#include "IQuillmar.h"
#include "Platform.h"
#include "ProgramBuilder.h"
#include "QMObjectHandle.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"
#include "EngineTeardown.h"

class EngineCallFixture : public ::testing::Test {
 protected:
  // The kernel logger writes only to outputs attached before the first
  // ThreadBegin: the capture of its lines is attached here.
  EngineCallFixture() : engine(MakeEngine()), api(engine) {
    void* output = api->CreateLoggerOutputCustom(CaptureLine, this);
    api->AddLoggerOutput("quillmar.kernel", output, "%m");
  }
  ~EngineCallFixture() override {
    ReclaimAndDetach(engine);
    EXPECT_TRUE(DestroyQuillmar(engine));
  }

  void SetUp() override { ASSERT_GT(engine->ThreadBegin(), 0); }

  QuillmarVM3* vm() const { return engine->GetVM(); }
  ProgramTables& program() { return engine->Program(); }

  // A global script function under its name.
  FunctionCode* Define(qmtest::FunctionBuilder& builder) { return Enter(builder.Build()); }

  // A native global function (any argument count, returns a value).
  FunctionCode* DefineNative(const char* name, NativeFunc native) {
    auto fn = std::make_unique<FunctionCode>("RegisterFunction", nullptr, nullptr, name);
    fn->kind = FUNCTION_NATIVE;
    fn->parmCount = PARM_COUNT_NATIVE_SHARED;
    fn->returnsValue = 1;
    fn->nativeFunc = native;
    return Enter(std::move(fn));
  }

  // A script class, joined to its parent when it names one (parents first).
  ClassCode* DefineClass(qmtest::ClassBuilder& builder) { return EnterClass(builder.Build()); }
  ClassCode* DefineClass(qmtest::ClassBuilder&& builder) { return EnterClass(builder.Build()); }

  // A native class with an initialiser (may be null) and a release hook.
  CustomClassCode* DefineNativeClass(const char* name, NativeClassFunc init, NativeClassRelease release) {
    auto cls = std::make_unique<CustomClassCode>(name);
    if (init != nullptr) {
      cls->constructor = NativeRecord(name, name, init, false);
      cls->constructor->ownerClass = cls.get();
    }
    cls->releaseFunc = release;
    return static_cast<CustomClassCode*>(EnterClass(std::move(cls)));
  }
  // A native method of a native class.
  static void AddNativeMethod(ClassCode* cls, const char* name, NativeClassFunc fn, bool exclusive) {
    cls->AddClassFunc(name, NativeRecord(cls->name.c_str(), name, fn, exclusive));
  }

  // A script object of a class made through the engine; the caller
  // releases the handle.
  IQMObject* NewObject(const char* className) {
    IQMObject* object = api->CreateQMClassObject(className, 0);
    EXPECT_NE(object, nullptr) << className;
    return object;
  }
  static ClassObject* ObjectOf(IQMObject* handle) {
    return handle != nullptr ? static_cast<ClassObject*>(handle->ClassObjValue()) : nullptr;
  }
  static QMObjectHandle* Member(IQMObject* object, const char* name) {
    ClassObject* target = ObjectOf(object);
    return target->GetProperty(target->GetClass()->FindProperty(name));
  }

  // The kernel logger's lines so far; TakeLines empties the list.
  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> hold(m_linesLock);
    return std::exchange(m_lines, {});
  }

  Quillmar* engine;
  IQuillmar* api;  // the same engine, reached only through its interface slots

 private:
  static void CaptureLine(QMLOGGER_LEVEL, const char* text, void* user) {
    auto* self = static_cast<EngineCallFixture*>(user);
    std::lock_guard<std::mutex> hold(self->m_linesLock);
    self->m_lines.emplace_back(text);
  }

  std::mutex m_linesLock;
  std::vector<std::string> m_lines;

  // The library's load-time set-up makes the platform object; the tests link
  // the engine's internals without it.
  static Quillmar* MakeEngine() {
    PlatformLiunx::GetPlatform();
    return static_cast<Quillmar*>(CreateQuillmar());
  }

  static std::unique_ptr<FunctionCode> NativeRecord(const char* className, const char* name,
                                                    NativeClassFunc fn, bool exclusive) {
    auto record = std::make_unique<FunctionCode>("RegisterQMClass", nullptr, className, name);
    record->kind = FUNCTION_NATIVE;
    record->parmCount = exclusive ? PARM_COUNT_NATIVE_EXCLUSIVE : PARM_COUNT_NATIVE_SHARED;
    record->returnsValue = 1;
    record->nativeClassFunc = fn;
    return record;
  }

  FunctionCode* Enter(std::unique_ptr<FunctionCode> fn) {
    ProgramTables& tables = program();
    fn->index = static_cast<int32_t>(tables.functions.size());
    FunctionCode* entered = fn.release();
    tables.functions.push_back(entered);
    tables.functionNames[entered->name] = entered;
    return entered;
  }

  ClassCode* EnterClass(std::unique_ptr<ClassCode> cls) {
    ProgramTables& tables = program();
    cls->classIndex = static_cast<int32_t>(tables.classes.size());
    if (cls->kind != CLASS_NATIVE) cls->InitVirtualCache();
    ClassCode* entered = cls.release();
    tables.classes.push_back(entered);
    tables.classIndexes[entered->name] = entered->classIndex;
    if (!entered->parentName.empty()) {
      const int32_t parent = tables.FindClass(entered->parentName);
      EXPECT_GE(parent, 0) << entered->parentName;
      if (parent >= 0) {
        entered->SetParentClass(tables.classes[static_cast<size_t>(parent)]);
        entered->parentResolved = 1;
      }
    }
    return entered;
  }
};

#endif  // QM_ENGINE_HOST_TESTS_ENGINECALLFIXTURE_H
