// Value handles built directly (no engine, no pools) for the tests of the
// conversion helpers: each HandleOf owns the string or object its value
// refers to, so a test can make any value in one line.
#ifndef QM_ENGINE_BUILTINS_TESTS_FRAMEFIXTURE_H
#define QM_ENGINE_BUILTINS_TESTS_FRAMEFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ClassCode.h"
#include "ClassObject.h"
#include "Platform.h"
#include "QMObjectHandle.h"
#include "QMString.h"
#include "QuillmarVM3.h"
#include "Quillmar.h"
#include "../../host/tests/EngineTeardown.h"

// A new engine; the platform object it needs is made first (the shared
// library makes it when it is loaded, a test binary here).
inline std::unique_ptr<Quillmar> NewEngine() {
  PlatformLiunx::GetPlatform();
  return std::make_unique<Quillmar>();
}

// An engine with the library registered and the test thread attached. Every
// handle a test keeps must be released before the fixture ends (the
// sanitizer build reports leaked values).
class AttachedEngineTest : public ::testing::Test {
 protected:
  AttachedEngineTest() : engine(NewEngine().release()) {}
  ~AttachedEngineTest() override {
    ReclaimAndDetach(engine);
    EXPECT_TRUE(DestroyQuillmar(engine));
  }
  void SetUp() override {
    ASSERT_GT(engine->ThreadBegin(), 0);
    vm = engine->GetVM();
    ASSERT_NE(vm, nullptr);
  }

  Quillmar* const engine;  // freed by DestroyQuillmar
  QuillmarVM3* vm = nullptr;
};

// An object of a member-less class of its own, never pooled.
class StandaloneObject {
 public:
  explicit StandaloneObject(const std::string& className, int32_t classIndex = -1) : m_class(className) {
    m_class.classIndex = classIndex;
    m_object.InitClassObject(&m_class, nullptr);
    m_object.SetRefCount(1);
  }
  ClassCode& Class() { return m_class; }
  ClassObject* Object() { return &m_object; }

 private:
  ClassCode m_class;  // declared first: the object refers to it
  ClassObject m_object;
};

// A handle holding one value; the string it holds is its own. The handle's
// value is emptied before destruction, so no count of a borrowed object
// changes.
class HandleOf {
 public:
  HandleOf() = default;
  ~HandleOf() { handle.value.SetNull(); }
  HandleOf(const HandleOf&) = delete;
  HandleOf& operator=(const HandleOf&) = delete;

  static std::unique_ptr<HandleOf> Int(int32_t v) { return With([&](QMObject& o) { o.SetInt(v); }); }
  static std::unique_ptr<HandleOf> UInt(uint32_t v) { return With([&](QMObject& o) { o.SetUInt(v); }); }
  static std::unique_ptr<HandleOf> Long(int64_t v) { return With([&](QMObject& o) { o.SetLong(v); }); }
  static std::unique_ptr<HandleOf> Float(float v) { return With([&](QMObject& o) { o.SetFloat(v); }); }
  static std::unique_ptr<HandleOf> Bool(bool v) { return With([&](QMObject& o) { o.SetBool(v); }); }
  static std::unique_ptr<HandleOf> Null() { return With([](QMObject&) {}); }
  static std::unique_ptr<HandleOf> Bytes(const std::string& bytes) {
    auto h = std::make_unique<HandleOf>();
    h->m_string.SetBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    h->handle.value.SetString(&h->m_string);
    return h;
  }
  static std::unique_ptr<HandleOf> Object(ClassObject* object) {
    return With([&](QMObject& o) { o.SetClassObject(object); });
  }
  // A value of an unknown type code.
  static std::unique_ptr<HandleOf> Tagged(int32_t type) { return With([&](QMObject& o) { o.type = type; }); }

  QMObjectHandle handle;

 private:
  template <typename Fill>
  static std::unique_ptr<HandleOf> With(Fill fill) {
    auto h = std::make_unique<HandleOf>();
    fill(h->handle.value);
    return h;
  }

  QMString m_string;
};

#endif  // QM_ENGINE_BUILTINS_TESTS_FRAMEFIXTURE_H
