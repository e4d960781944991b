// An object whose constructor publishes this while the construction still
// switches the object's class view (super constructors): another thread that
// reads the object's class meanwhile must see one of the chain's levels, and
// the thread sanitizer must find no unordered access.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "CollectorFixture.h"
#include "VMFixture.h"

namespace {
namespace QM_FILE_ID {

std::atomic<ClassObject*> g_published{nullptr};

// publish(o): the object becomes visible to the reader thread, which keeps
// reading its class while the constructors that called this go on.
IQMObject* Publish(IQuillmar*, IQMObjectList& args, IQMException*&) {
  auto* handle = static_cast<QMObjectHandle*>(args.GetQMObject(0));
  if (handle == nullptr || handle->value.type != QM_TYPE_CLASS_OBJECT) return nullptr;
  ClassObject* object = handle->value.value.objectVal;
  object->AddRef();  // the test drops it once the reader is done
  ClassObject* previous = g_published.exchange(object, std::memory_order_acq_rel);
  (void)previous;  // kept alive by its own reference until the end
  return nullptr;
}

class ConstructionThreadTest : public CollectorFixture {};

TEST_F(ConstructionThreadTest, ConstructorPublishingThisWhileSuperCallsSwitchTheClass) {
  constexpr int32_t kObjects = StressRounds(2000);
  FunctionCode* publish = AddNativeFunction("publish", &Publish);
  // class Base { Base() { publish(this); } }
  qmtest::FunctionBuilder baseInit("Base", "Base");
  baseInit.PushThis().CallIndex(publish->index, 1, true);
  ClassCode* base = AddScript(qmtest::ClassBuilder("Base").Constructor(std::move(baseInit)));
  // class Mid extends Base { Mid() { super(); } }, class Leaf extends Mid { Leaf() { super(); } }
  qmtest::FunctionBuilder midInit("Mid", "Mid");
  midInit.Add<CodeSuperInit3>();
  ClassCode* mid = AddScript(qmtest::ClassBuilder("Mid", "Base").Constructor(std::move(midInit)));
  qmtest::FunctionBuilder leafInit("Leaf", "Leaf");
  leafInit.Add<CodeSuperInit3>();
  ClassCode* leaf = AddScript(qmtest::ClassBuilder("Leaf", "Mid").Constructor(std::move(leafInit)));
  mid->SetParentClass(base);
  mid->parentResolved = 1;
  leaf->SetParentClass(mid);
  leaf->parentResolved = 1;
  // main: for kObjects rounds: new Leaf();
  qmtest::FunctionBuilder main("main");
  main.Locals(1).StoreLocalConst(0, qmtest::IntValue(0));
  const int32_t head = main.Next();
  main.PushLocal(0).MathConst(CODE_LT, qmtest::IntValue(kObjects));
  const int32_t exit = main.Next();
  main.JumpIfFalse(exit).New("Leaf", 0, true).StepLocal(0, 1).Goto(head);
  main.Patch(exit, main.Next());
  main.Return();
  FunctionCode* mainFn = AddFunction(main.Build());

  QuillmarVM3* vm = Attach(1, THREAD_MODE_KERNEL);
  std::atomic<bool> done{false};
  int32_t foreign = 0;
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      ClassObject* object = g_published.load(std::memory_order_acquire);
      if (object == nullptr) continue;
      const std::string name = object->GetQMClassName();
      if (name != "Base" && name != "Mid" && name != "Leaf") ++foreign;
    }
  });
  std::thread writer([&] {
    EXPECT_TRUE(vm->CallFunc(mainFn, 0, nullptr));
    done.store(true, std::memory_order_release);
  });
  writer.join();
  reader.join();
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(vm->exception, nullptr);
  QMObject result;
  ASSERT_TRUE(vm->operandStack.Pop(result));
  ClassObject* last = g_published.exchange(nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->GetQMClassName(), "Leaf");  // every view put back
}

}  // namespace QM_FILE_ID
}  // namespace
