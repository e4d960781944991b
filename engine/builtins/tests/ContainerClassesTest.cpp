// The three container classes as every engine registers them: their hooks,
// and which methods run under the object's exclusive lock word (every method
// that changes the state, the List's cursor moves included).
#include <set>

#include "ContainerFixture.h"

namespace {
namespace QM_FILE_ID {

using ContainerClassesTest = ContainerFixture;

TEST_F(ContainerClassesTest, HooksAndLockFlags) {
  struct Case {
    const char* className;
    std::vector<const char*> shared;     // methods run under the shared lock
    std::vector<const char*> exclusive;  // methods run under the exclusive lock
    bool subscripts;
  };
  const Case cases[] = {
      {"Array", {"size", "get"}, {"add", "insert", "clear", "set", "remove", "resize"}, true},
      {"List",
       {"get", "size"},
       {"addFirst", "addLast", "begin", "end", "next", "fornt", "pop", "insertNext", "insertFornt", "popFirst",
        "popLast", "clear"},
       false},
      {"Map", {"get", "size"}, {"add", "set", "remove", "clear"}, true},
  };
  int32_t previousIndex = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    const int32_t index = engine->FindClass(c.className);
    ASSERT_GT(index, previousIndex);  // registered in this order
    previousIndex = index;
    auto* cls = CustomClassCode::FromClass(engine->Program().classes[static_cast<size_t>(index)]);
    ASSERT_NE(cls, nullptr);
    EXPECT_NE(cls->releaseFunc, nullptr);
    EXPECT_NE(cls->forEachFunc, nullptr);
    EXPECT_NE(cls->gcFunc, nullptr);
    EXPECT_EQ(cls->bracketGetFunc != nullptr, c.subscripts);
    EXPECT_EQ(cls->bracketSetFunc != nullptr, c.subscripts);
    for (const char* name : c.shared) {
      FunctionCode* fn = cls->GetFuncName(name);
      ASSERT_NE(fn, nullptr) << name;
      EXPECT_EQ(fn->parmCount, PARM_COUNT_NATIVE_SHARED) << name;
    }
    for (const char* name : c.exclusive) {
      FunctionCode* fn = cls->GetFuncName(name);
      ASSERT_NE(fn, nullptr) << name;
      EXPECT_EQ(fn->parmCount, PARM_COUNT_NATIVE_EXCLUSIVE) << name;
    }
  }
}

// The object's lock word decides re-entry: a method running exclusively
// keeps every other method out, a reading one lets readers in.
TEST_F(ContainerClassesTest, MutatingMethodsNeedTheObjectToThemselves) {
  IQMObject* array = New("Array", {Int(1)});
  ClassObject* object = ObjectOf(array);
  ASSERT_TRUE(object->lockWord.TryExclusive(vm->index));  // as if a method of this thread ran
  EXPECT_EQ(CallError(array, "add", {Int(2)}), "SyncException: multi thread access at object func! 'Array' Object!");
  EXPECT_EQ(CallText(array, "size"), "1");  // the owner passes its own shared check
  object->lockWord.ReleaseExclusive();

  const SharedHold reading = object->lockWord.TryShared(vm->index);
  ASSERT_EQ(reading, SharedHold::kCounted);
  EXPECT_EQ(CallError(array, "add", {Int(2)}), "SyncException: multi thread access at object func! 'Array' Object!");
  EXPECT_EQ(CallText(array, "get", {Int(0)}), "1");
  object->lockWord.ReleaseShared(reading);
  EXPECT_EQ(CallText(array, "add", {Int(2)}), "null");
}

}  // namespace QM_FILE_ID
}  // namespace
