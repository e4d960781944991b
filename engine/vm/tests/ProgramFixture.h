// ProgramFixture: a DispatchFixture whose program tables hold named
// functions, classes, modules and native records, as linking leaves them,
// with builders for the name, path and call nodes and a capture of printed
// lines.
//
//   class MyTest : public ProgramFixture {};
//   TEST_F(MyTest, ...) {
//     ClassCode* point = DefineClass(qmtest::ClassBuilder("Point").Members({"x"}));
//     qmtest::FunctionBuilder f("f");
//     Call(f, CODE_CALL_GN, "g", {}, 0);
//     ASSERT_TRUE(Run(Define(f)));
//   }
//
// Native records get the engine pointer of VMFixture (never dereferenced);
// a native function that needs the interpreter finds it in
// CurrentInterpreter().
#ifndef QM_ENGINE_VM_TESTS_PROGRAMFIXTURE_H
#define QM_ENGINE_VM_TESTS_PROGRAMFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ConsoleLog.h"
#include "DispatchFixture.h"
#include "QMObjectList.h"

// The interpreter of the running test, for native test functions.
inline QuillmarVM3*& CurrentInterpreter() {
  static QuillmarVM3* current = nullptr;
  return current;
}

class ProgramFixture : public DispatchFixture {
 protected:
  ProgramFixture() { CurrentInterpreter() = vm.get(); }
  ~ProgramFixture() override {
    ConsoleLogSetCapture(nullptr);
    CurrentInterpreter() = nullptr;
    // The class records go with DispatchFixture's program, before the
    // collector side would free the objects: the globals let go of theirs
    // and every object is released and freed now, while its class exists.
    for (QMObjectHandle* global : gc.program.globals) global->DropValue();
    vm->objectPool.Clear();
    gc.youngObjects.TakeAll(gc.oldObjects);
    ReleaseAndDeleteAll(gc.youngObjects, nullptr, gc);
  }

  // Registers a function under its name; answers it.
  FunctionCode* Define(qmtest::FunctionBuilder& builder) {
    FunctionCode* fn = Register(builder);
    gc.program.functionNames[fn->name] = fn;
    return fn;
  }
  // Registers a function whose names resolve in cls's scope (a method body
  // run by hand, with any receiver).
  FunctionCode* RegisterIn(ClassCode* cls, qmtest::FunctionBuilder& builder) {
    FunctionCode* fn = Register(builder);
    fn->ownerClass = cls;
    return fn;
  }
  // Registers a native global function: any argument count, returns a value.
  FunctionCode* DefineNative(const char* name, NativeFunc native) {
    auto fn = std::make_unique<FunctionCode>("native", nullptr, nullptr, name);
    fn->kind = FUNCTION_NATIVE;
    fn->parmCount = PARM_COUNT_NATIVE_SHARED;
    fn->returnsValue = 1;
    fn->nativeFunc = native;
    FunctionCode* registered = m_program.AddFunction(std::move(fn));
    gc.program.functions.push_back(registered);
    gc.program.functionNames[registered->name] = registered;
    return registered;
  }
  // A native method record for ClassBuilder::Method-like use.
  static std::unique_ptr<FunctionCode> NativeMethod(const char* className, const char* name,
                                                    NativeClassFunc native, bool exclusive) {
    auto fn = std::make_unique<FunctionCode>("native", nullptr, className, name);
    fn->kind = FUNCTION_NATIVE;
    fn->parmCount = exclusive ? PARM_COUNT_NATIVE_EXCLUSIVE : PARM_COUNT_NATIVE_SHARED;
    fn->returnsValue = 1;
    fn->nativeClassFunc = native;
    return fn;
  }

  // Registers a class (parents first) and links every class to its parent.
  ClassCode* DefineClass(qmtest::ClassBuilder& builder) { return EnterClass(builder.Build()); }
  ClassCode* DefineClass(qmtest::ClassBuilder&& builder) { return EnterClass(builder.Build()); }
  ClassCode* EnterClass(std::unique_ptr<ClassCode> cls) {
    ClassCode* registered = m_program.AddClass(std::move(cls));
    gc.program.classes.push_back(registered);
    gc.program.classIndexes[registered->name] = registered->classIndex;
    EXPECT_TRUE(m_program.Link());
    return registered;
  }

  // A module entered in the program tables.
  ModuleCode* DefineModule(const std::string& name) {
    ModuleCode* module = m_program.AddModule(name);
    gc.program.modules[name] = module;
    return module;
  }
  int32_t DefineModuleVariable(ModuleCode* module, const std::string& name, const QMObject& value) {
    const int32_t index = AddGlobal(module->name + "::" + name, value);
    module->variables[name] = index;
    return index;
  }
  FunctionCode* DefineModuleFunction(ModuleCode* module, const std::string& name, qmtest::FunctionBuilder& builder) {
    FunctionCode* fn = Register(builder);
    fn->ownerModule = module;
    module->functions[name] = fn;
    gc.program.functionNames[module->name + "::" + name] = fn;
    return fn;
  }

  // ---- objects and values ----
  // A cell holding a new reference of object.
  static QMObject Holding(ClassObject* object) { return ObjectCell(object); }
  // The member handle name of object.
  static QMObjectHandle* Member(ClassObject* object, const char* name) {
    return object->GetProperty(object->GetClass()->FindProperty(name));
  }

  // ---- printed lines ----
  void CapturePrint() {
    ConsoleLogSetCapture([this](int priority, const std::string& tag, const std::string& text) {
      std::lock_guard<std::mutex> guard(m_printLock);
      printed.push_back({priority, tag, text});
    });
  }
  struct Line {
    int priority;
    std::string tag;
    std::string text;
  };
  std::vector<Line> printed;

 private:
  std::mutex m_printLock;
};

// ---- node builders ----------------------------------------------------------

// A call or invoke node with a root name, a path and argCount arguments.
inline CodeCall3& Call(qmtest::FunctionBuilder& f, int32_t code, const char* root, std::vector<std::string> path,
                       int32_t argCount, bool discard = false) {
  CodeCall3& call = f.Add<CodeCall3>(code);
  call.operand.rootName = root;
  call.operand.path = std::move(path);
  call.argCount = argCount;
  call.discard = discard ? 1 : 0;
  return call;
}
// A push node with a root name and a path.
inline CodePush3& Push(qmtest::FunctionBuilder& f, int32_t code, const char* root, std::vector<std::string> path = {}) {
  CodePush3& push = f.Add<CodePush3>(code);
  push.operand.rootName = root;
  push.operand.path = std::move(path);
  return push;
}
// A local slot at the root of a push, call or invoke node.
inline void AtSlot(PropertyBase& operand, int32_t slot) {
  operand.StoreRoot(OPERAND_LOCAL, slot);
}

// A handle made for native code (state 1), as the engine's value
// operations make one: its value's reference moves in.
inline QMObjectHandle* HandOutValue(QuillmarVM3* vm, const QMObject& value) {
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  handle->value = value;
  handle->HandOut();
  return handle;
}

#endif  // QM_ENGINE_VM_TESTS_PROGRAMFIXTURE_H
