// The lock flags the containers register their methods with, as the
// interpreter enforces them: a method that changes the object cannot run
// while the same thread is already inside a changing method of that object
// (a callback re-entering it), while a reading method can.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ClassCode.h"
#include "ClassObject.h"
#include "FrameFixture.h"
#include "FunctionCode.h"

namespace {
namespace QM_FILE_ID {

class FrameReentryTest : public AttachedEngineTest {
 protected:
  // Calls method of object with one int argument (or none) on the
  // interpreter; the exception text, "" on success.
  std::string CallMethod(ClassObject* object, const char* method, const int32_t* argument,
                         int32_t* intResult = nullptr) {
    FunctionCode* fn = object->GetClass()->GetFuncName(method);
    EXPECT_NE(fn, nullptr) << method;
    if (fn == nullptr) return "no method";
    QMObjectHandle* args[1] = {};
    const int32_t count = argument != nullptr ? 1 : 0;
    vm->handlePool.NewObjectHandle(count, args);
    if (argument != nullptr) args[0]->value.SetInt(*argument);
    QMObjectHandle* result = nullptr;
    if (!vm->CallFunc(fn, args, count, &result, object)) {
      std::unique_ptr<IQMException> failure(vm->exception);
      vm->exception = nullptr;
      return failure->GetException();
    }
    if (intResult != nullptr && result != nullptr) *intResult = result->IntVal();
    engine->ReleaseQMObject(result);
    return "";
  }
};

TEST_F(FrameReentryTest, AChangingMethodReenteredOnTheSameThreadFailsWhileAReadingOnePasses) {
  IQMObject* handle = engine->CreateQMClassObject("Array", 0);
  ASSERT_NE(handle, nullptr);
  auto* array = static_cast<ClassObject*>(handle->ClassObjValue());
  const int32_t five = 5;

  // A changing method of the array is running on this thread: it holds the
  // object's lock word exclusively, as the interpreter takes it.
  ASSERT_TRUE(engine->WriteLockQMClsObject(array));
  EXPECT_EQ(CallMethod(array, "add", &five), "SyncException: multi thread access at object func! 'Array' Object!");
  EXPECT_EQ(CallMethod(array, "clear", nullptr), "SyncException: multi thread access at object func! 'Array' Object!");
  int32_t size = -1;
  EXPECT_EQ(CallMethod(array, "size", nullptr, &size), "");
  EXPECT_EQ(size, 0) << "the refused add changed nothing";
  engine->WriteUnlockQMClsObject(array);

  // Outside the changing method the same calls pass.
  EXPECT_EQ(CallMethod(array, "add", &five), "");
  EXPECT_EQ(CallMethod(array, "size", nullptr, &size), "");
  EXPECT_EQ(size, 1);
  engine->ReleaseQMObject(handle);
}

}  // namespace QM_FILE_ID
}  // namespace
