// The module ABI end to end: a module built as a separate shared library
// against the public headers only (fixture_module/) is opened, its version
// checked and its entry called with an engine; what it registered is then
// called through the engine interface.
#include <dlfcn.h>

#include <string>

#include "EngineCallFixture.h"
#include "QMModule.h"

namespace {
namespace QM_FILE_ID {

// The fixture module, opened once per process and never closed: like a real
// module it must outlive every engine that registered its callbacks.
void* FixtureModule() {
  static void* const module = dlopen(QM_HOST_FIXTURE_MODULE, RTLD_NOW | RTLD_LOCAL);
  return module;
}

class ModuleCallsTest : public EngineCallFixture {
 protected:
  void SetUp() override {
    EngineCallFixture::SetUp();
    void* module = FixtureModule();
    ASSERT_NE(module, nullptr) << dlerror();
    auto version = reinterpret_cast<QuillmarGetVersionFunc>(dlsym(module, "Quillmar_GetVersion"));
    auto init = reinterpret_cast<QuillmarInitQMModuleFunc>(dlsym(module, "Quillmar_InitQMModule"));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(init, nullptr);
    EXPECT_STREQ(version(), QM_EXTEND_VERSION);
    ASSERT_TRUE(init(api));
  }
};

TEST_F(ModuleCallsTest, FunctionsRegisteredByTheModuleAreCalledThroughTheEngine) {
  IQMObject* two = api->CreateQMObject(int32_t{2});
  IQMObject* forty = api->CreateQMObject(int32_t{40});
  IQMObject* sum = api->CallQMFunc("fixtureAdd", 2, two, forty);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->Type(), QM_TYPE_INT);
  EXPECT_EQ(sum->IntVal(), 42);

  const std::string left("a\0b", 3);
  IQMObject* leftHandle = api->CreateQMObject(left.data(), 3);
  IQMObject* rightHandle = api->CreateQMObject("c");
  IQMObject* args[] = {leftHandle, rightHandle};
  IQMObject* joined = api->CallQMFunc("fixtureConcat", args, 2);
  ASSERT_NE(joined, nullptr);
  int32_t length = 0;
  const char* bytes = joined->BytesVal(length);
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(length)), std::string("a\0bc", 4));
  for (IQMObject* handle : {two, forty, sum, leftHandle, rightHandle, joined}) api->ReleaseQMObject(handle);
}

TEST_F(ModuleCallsTest, AClassRegisteredByTheModuleKeepsItsNativeState) {
  IQMObject* five = api->CreateQMObject(int32_t{5});
  IQMObject* counter = api->CreateQMClassObject("FixtureCounter", 1, five);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(api->FindClass("FixtureCounter"), ObjectOf(counter)->GetQMClassIndex());

  IQMObject* first = api->CallQMClassFunc(counter, "next", 0);
  IQMObject* second = api->CallQMClassFunc(counter, "next", nullptr, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->IntVal(), 6);
  EXPECT_EQ(second->IntVal(), 7);
  // The exclusive lock of the method was given back.
  EXPECT_EQ(ObjectOf(counter)->lockWord.Load(), 0u);

  // A method that raises: the call fails and nothing stays pending.
  EXPECT_EQ(api->CallQMClassFunc(counter, "fail", 0), nullptr);
  EXPECT_EQ(vm()->exception, nullptr);
  // The release hook frees the counter when the object is reclaimed (the
  // sanitizer build reports it otherwise).
  for (IQMObject* handle : {five, counter, first, second}) api->ReleaseQMObject(handle);
}

TEST_F(ModuleCallsTest, ModuleRecordsAreNamedWithTheirModule) {
  IQMObject* big = api->CreateQMObject(int64_t{1} << 40);
  IQMObject* echoed = api->CallQMFunc("fixture::echo", 1, big);
  ASSERT_NE(echoed, nullptr);
  EXPECT_NE(echoed, big);  // the module answered the argument: the engine copied it
  EXPECT_EQ(echoed->LongVal(), int64_t{1} << 40);
  EXPECT_EQ(api->CallQMFunc("fixture::echo", 0), nullptr);  // raised by the module
  EXPECT_EQ(api->CallQMFunc("echo", 0), nullptr);            // not a global name
  EXPECT_EQ(vm()->exception, nullptr);

  IQMObject* counter = api->CreateQMClassObject("fixture::Counter", 0);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(api->CallQMClassFunc(counter, "bump", 0), nullptr);
  IQMObject* bumped = api->CallQMClassFunc(counter, "bump", 1, big);
  ASSERT_NE(bumped, nullptr);
  EXPECT_EQ(bumped->LongVal(), int64_t{1} << 40);
  EXPECT_EQ(*static_cast<int*>(ObjectOf(counter)->GetUserParm()), 2);
  for (IQMObject* handle : {big, echoed, counter, bumped}) api->ReleaseQMObject(handle);
}

}  // namespace QM_FILE_ID
}  // namespace
