// ContainerFixture: an engine with the calling thread attached, the handles a
// test makes released at its end, and the ways
// the interpreter reaches a built-in container: method calls through the
// interpreter's native-call path (lock word included) with the exception
// text of a failed call, and foreach loops driven through the class's hook
// and the iterator it returns, step by step as the interpreter drives them.
#ifndef QM_ENGINE_BUILTINS_TESTS_CONTAINERFIXTURE_H
#define QM_ENGINE_BUILTINS_TESTS_CONTAINERFIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "FrameFixture.h"
#include "FunctionCode.h"
#include "QMContainers.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"

class ContainerFixture : public AttachedEngineTest {
 protected:
  // What a method call gave: its result (owned by the fixture; null for a
  // null result) or the text of the exception it raised.
  struct CallResult {
    IQMObject* value = nullptr;
    std::string error;
  };

  // One pass of a foreach: the key's and the value's text.
  struct Step {
    std::string key;
    std::string value;
    bool operator==(const Step&) const = default;
  };

  void TearDown() override {
    for (IQMObject* handle : m_owned) engine->ReleaseQMObject(handle);
    m_owned.clear();
  }

  // Handles the fixture releases at the end of the test.
  IQMObject* Own(IQMObject* handle) {
    if (handle != nullptr) m_owned.push_back(handle);
    return handle;
  }
  IQMObject* Int(int32_t v) { return Own(engine->CreateQMObject(v)); }
  IQMObject* UInt(uint32_t v) { return Own(engine->CreateQMObject(v)); }
  IQMObject* Long(int64_t v) { return Own(engine->CreateQMObject(v)); }
  IQMObject* Float(float v) { return Own(engine->CreateQMObject(v)); }
  IQMObject* Bool(bool v) { return Own(engine->CreateQMObject(v)); }
  IQMObject* Str(const char* text) { return Own(engine->CreateQMObject(text)); }
  IQMObject* Bytes(const char* bytes, int32_t length) { return Own(engine->CreateQMObject(bytes, length)); }
  IQMObject* Null() { return Own(engine->CreateQMObject()); }

  // A new object of a built-in class constructed with args.
  IQMObject* New(const char* className, std::vector<IQMObject*> args = {}) {
    return Own(engine->CreateQMClassObject(className, args.data(), static_cast<int32_t>(args.size())));
  }

  static ClassObject* ObjectOf(IQMObject* handle) { return static_cast<ClassObject*>(handle->ClassObjValue()); }
  static CustomClassCode* NativeClassOf(IQMObject* handle) {
    return CustomClassCode::FromClass(ObjectOf(handle)->GetClass());
  }
  template <typename State>
  static State& StateOf(IQMObject* handle) {
    return *static_cast<State*>(ObjectOf(handle)->GetUserParm());
  }

  // Calls method on object as a script call does: fresh argument handles
  // with copies of the values, the native run under the object's lock word.
  // The result is the fixture's.
  CallResult Call(IQMObject* object, const char* method, std::initializer_list<IQMObject*> args = {}) {
    CallResult out = CallUnowned(object, method, args);
    Own(out.value);
    return out;
  }

  // The text of a successful call's result ("null" for none), which is
  // released at once; a failed call fails the test.
  std::string CallText(IQMObject* object, const char* method, std::initializer_list<IQMObject*> args = {}) {
    CallResult result = CallUnowned(object, method, args);
    EXPECT_EQ(result.error, "") << method;
    std::string text = Text(result.value);
    engine->ReleaseQMObject(result.value);
    return text;
  }
  // The error of a call expected to fail.
  std::string CallError(IQMObject* object, const char* method, std::initializer_list<IQMObject*> args = {}) {
    return Call(object, method, args).error;
  }

  // A call on the calling thread's own interpreter, in kernel mode as a
  // script's call runs (a test thread of its own attaches first); the
  // result's text (or the exception's) is kept and the result released on
  // this thread.
  std::string CallHere(IQMObject* object, const char* method, std::initializer_list<IQMObject*> args = {}) {
    const int32_t mode = engine->ThreadKernelModeBegin();
    CallResult result = CallOn(engine->GetVM(), object, method, args);
    std::string text = result.error.empty() ? Text(result.value) : result.error;
    engine->ReleaseQMObject(result.value);
    engine->ThreadModeEnd(mode);
    return text;
  }

  // Call with a result the caller releases.
  CallResult CallUnowned(IQMObject* object, const char* method, std::initializer_list<IQMObject*> args = {}) {
    return CallOn(vm, object, method, args);
  }

  // Call on the interpreter on, which must be the calling thread's (a test
  // thread of its own attaches and calls through its own interpreter). The
  // result is the caller's, released on that thread.
  static CallResult CallOn(QuillmarVM3* on, IQMObject* object, const char* method,
                           std::initializer_list<IQMObject*> args = {}) {
    CallResult out;
    ClassObject* self = ObjectOf(object);
    FunctionCode* fn = self->GetClass()->GetFuncName(method);
    if (fn == nullptr) {
      out.error = std::string("no method ") + method;
      return out;
    }
    std::vector<QMObjectHandle*> handles(args.size());
    on->handlePool.NewObjectHandle(static_cast<int32_t>(args.size()), handles.data());
    size_t i = 0;
    for (IQMObject* arg : args) {
      if (arg != nullptr) ValueCopy(handles[i]->value, static_cast<QMObjectHandle*>(arg)->value);
      ++i;
    }
    QMObjectHandle* result = nullptr;
    if (!on->CallFunc(fn, handles.data(), static_cast<int32_t>(handles.size()), &result, self)) {
      out.error = TakeExceptionOf(on);
      return out;
    }
    out.value = result;
    return out;
  }

  std::string TakeException() { return TakeExceptionOf(vm); }

  static std::string TakeExceptionOf(QuillmarVM3* on) {
    if (on->exception == nullptr) return "";
    std::string text = on->exception->GetException();
    delete on->exception;
    on->exception = nullptr;
    return text;
  }

  // A short text of a value: numbers as C formats them (longs with an L,
  // uints with a u), strings quoted, objects by class name; "null" also for
  // no handle.
  static std::string Text(IQMObject* handle) {
    if (handle == nullptr) return "null";  // the script sees null
    char buffer[64];
    switch (handle->Type()) {
      case QM_TYPE_NULL: return "null";
      case QM_TYPE_INT: return std::to_string(handle->IntVal());
      case QM_TYPE_UINT: return std::to_string(static_cast<uint32_t>(handle->IntVal())) + "u";
      case QM_TYPE_LONG: return std::to_string(handle->LongVal()) + "L";
      case QM_TYPE_FLOAT: std::snprintf(buffer, sizeof(buffer), "%g", handle->FloatVal()); return buffer;
      case QM_TYPE_BOOL: return handle->BoolVal() ? "true" : "false";
      case QM_TYPE_STRING: {
        int32_t length = 0;
        const char* bytes = handle->BytesVal(length);
        return "'" + std::string(bytes, static_cast<size_t>(length)) + "'";
      }
      case QM_TYPE_CLASS_OBJECT: return std::string("[") + handle->ClassObjValue()->GetQMClassName() + "]";
      default: return "?";
    }
  }

  // Starts a foreach as the interpreter does; error receives the refusal.
  IForEach* BeginLoop(IQMObject* object, bool deleting, bool reverse, std::string* error = nullptr) {
    IQMException* raised = nullptr;
    IForEach* iterator = NativeClassOf(object)->forEachFunc(engine, ObjectOf(object), deleting, reverse, raised);
    if (raised != nullptr) {
      if (error != nullptr) *error = raised->GetException();
      delete raised;
    }
    return iterator;
  }

  // Reads one of GetKey / GetValue as the interpreter does: a handle made
  // for the step is released after reading, a kept one only read.
  std::string ReadStep(IQMObject* handle) {
    std::string text = Text(handle);
    if (handle != nullptr && static_cast<QMObjectHandle*>(handle)->state == HANDLE_HANDED_OUT) {
      engine->ReleaseQMObject(handle);
    }
    return text;
  }

  // Runs a whole loop over object. body is called on each pass with the
  // step and the iterator (it may call Del, or methods of the container);
  // End is called and the iterator deleted as the interpreter does.
  std::vector<Step> Loop(IQMObject* object, bool deleting, bool reverse,
                         const std::function<void(const Step&, IForEach&)>& body = {}) {
    std::vector<Step> visited;
    IForEach* iterator = BeginLoop(object, deleting, reverse);
    if (iterator == nullptr) return visited;
    do {
      Step step{ReadStep(iterator->GetKey()), ReadStep(iterator->GetValue())};
      visited.push_back(step);
      if (body) body(step, *iterator);
    } while (iterator->Next());
    iterator->End(deleting);
    delete iterator;
    return visited;
  }

  // A deleting loop that deletes the elements whose step pleases doomed.
  std::vector<Step> DeleteWhere(IQMObject* object, bool reverse, const std::function<bool(const Step&)>& doomed) {
    return Loop(object, true, reverse, [&](const Step& step, IForEach& it) {
      if (doomed(step)) {
        EXPECT_TRUE(it.Del());
      }
    });
  }
  std::vector<Step> DeleteAll(IQMObject* object, bool reverse) {
    return DeleteWhere(object, reverse, [](const Step&) { return true; });
  }

  // A loop begun and left standing until the end of the scope, when it is
  // ended as the interpreter ends it.
  class OpenLoop {
   public:
    OpenLoop(ContainerFixture& fixture, IQMObject* object, bool deleting)
        : m_iterator(fixture.BeginLoop(object, deleting, false)), m_deleting(deleting) {
      EXPECT_NE(m_iterator, nullptr);
    }
    ~OpenLoop() {
      if (m_iterator == nullptr) return;
      m_iterator->End(m_deleting);
      delete m_iterator;
    }
    OpenLoop(const OpenLoop&) = delete;
    OpenLoop& operator=(const OpenLoop&) = delete;

   private:
    IForEach* m_iterator;
    bool m_deleting;
  };

  // The exception of a loop start expected to be refused.
  std::string RefusedLoop(IQMObject* object, bool deleting) {
    std::string error;
    IForEach* iterator = BeginLoop(object, deleting, false, &error);
    EXPECT_EQ(iterator, nullptr);
    delete iterator;
    return error;
  }

 private:
  std::vector<IQMObject*> m_owned;
};

#endif  // QM_ENGINE_BUILTINS_TESTS_CONTAINERFIXTURE_H
