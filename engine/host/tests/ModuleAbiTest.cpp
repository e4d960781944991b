// The module ABI end to end: a separately built module that sees only the
// public headers registers a function and a class through IQuillmar, and
// the interpreter runs them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ClassCode.h"
#include "ClassObject.h"
#include "HostFixture.h"
#include "QMModule.h"
#include "QMObjectHandle.h"
#include "QuillmarVM3.h"

namespace {
namespace QM_FILE_ID {

using qmhost::HostTest;
using LiveCountersFunc = int (*)();

// Fixture that opens the module after the base has made the engine and closes it only after the
// engine is destroyed, so the module's callbacks stay loaded while the engine can still call them.
class ModuleAbiTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // RTLD_NOW resolves every symbol of the module at open, so an unresolved symbol fails here
    // rather than at a later call.
    m_library = dlopen(QM_HOST_FIXTURE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
  }
  void TearDown() override {
    // The engine goes first: its destruction can still run the module's release hook, which
    // dlclose would unload.
    HostTest::TearDown();
    if (m_library != nullptr) dlclose(m_library);
  }
  template <typename Fn>
  Fn Entry(const char* name) {
    // A missing name gives null; every caller asserts on that.
    return reinterpret_cast<Fn>(dlsym(m_library, name));
  }

  void* m_library = nullptr;
};

TEST_F(ModuleAbiTest, ModuleRegistersThroughTheInterfaceAndItsCodeRuns) {
  auto version = Entry<QuillmarGetVersionFunc>("Quillmar_GetVersion");
  auto init = Entry<QuillmarInitQMModuleFunc>("Quillmar_InitQMModule");
  auto live = Entry<LiveCountersFunc>("FixtureModule_LiveCounters");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(init, nullptr);
  ASSERT_NE(live, nullptr);
  EXPECT_STREQ(version(), "0.3");
  ASSERT_TRUE(init(engine));
  EXPECT_FALSE(init(engine)) << "a second initialisation meets its own registrations";

  ProgramTables& program = engine->Program();
  FunctionCode* echo = program.FindFunction("fixture::echo");
  CustomClassCode* counter = CustomClassCode::FromClass(program.ClassAt(program.FindClass("fixture::Counter")));
  ASSERT_NE(echo, nullptr);
  ASSERT_NE(counter, nullptr);
  FunctionCode* bump = counter->GetFuncName("bump");
  ASSERT_NE(bump, nullptr);

  ASSERT_EQ(engine->ThreadBegin(), 1);
  QuillmarVM3* vm = engine->GetVM();
  QMObjectHandle* args[1];
  QMObjectHandle* result = nullptr;

  vm->handlePool.NewObjectHandle(1, args);
  // 1 << 40 is 1099511627776, past 32 bits, so the echo must carry the full long value.
  args[0]->value.SetLong(int64_t{1} << 40);
  ASSERT_TRUE(vm->CallFunc(echo, args, 1, &result, nullptr));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->LongVal(), int64_t{1} << 40);
  vm->ReleaseHandle(result);

  ClassObject* object = vm->objectPool.NewClassObject();
  object->InitClassObject(counter, vm);
  // A reference count of 1 plus the young list makes the pool own the object; the Release below
  // drops that count.
  object->SetRefCount(1);
  vm->objectPool.AddYoungClsObjList(object);
  ASSERT_TRUE(vm->CallFunc(counter->constructor.get(), nullptr, 0, &result, object));
  if (result != nullptr) vm->ReleaseHandle(result);
  // The module counts its live native states; the constructor made exactly one.
  EXPECT_EQ(live(), 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(vm->CallFunc(bump, nullptr, 0, &result, object));
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_EQ(*static_cast<int*>(object->GetUserParm()), 3);
  EXPECT_EQ(object->lockWord.Load(), 0u) << "the exclusive lock is given back after each call";
  object->Release();

  // The engine frees what is left when destroyed, giving the release hook
  // its phases.
  engine->ThreadEnd(0);
  ASSERT_TRUE(DestroyQuillmar(engine));
  engine = nullptr;
  // The release hook ran during destruction and freed the one state.
  EXPECT_EQ(live(), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
