// The switch out of lone mode on a real engine: a thread that attaches while
// another interpreter runs script alone enters kernel mode only after that
// interpreter has left lone mode, and meanwhile stands at its safe point, so
// a full pass the lone interpreter parks for completes; the engine's object
// locks, which need no kernel mode, wait in the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "EngineCallFixture.h"

namespace {
namespace QM_FILE_ID {

using qmtest::FunctionBuilder;

std::function<void(Quillmar*)> g_body;
IQMObject* Body(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  g_body(static_cast<Quillmar*>(engine));
  return nullptr;
}

// How long a newcomer that must wait is given to (wrongly) go on.
constexpr auto kWrongStartWindow = std::chrono::milliseconds(100);

class LoneModeSwitchTest : public EngineCallFixture {
 protected:
  void SetUp() override {
    EngineCallFixture::SetUp();
    DefineNative("body", Body);
    FunctionBuilder run("run");  // calls the body from script: the caller runs alone
    run.Call("body", 0).ReturnValue();
    Define(run);
  }
  void TearDown() override { g_body = nullptr; }

  std::atomic<bool> attached{false};  // the newcomer's ThreadBegin returned

  // Runs body inside a script call on the test thread's interpreter.
  void RunInScript(std::function<void(Quillmar*)> body) {
    g_body = std::move(body);
    api->ReleaseQMObject(api->CallQMFunc("run", 0));
  }

  // Starts a thread that attaches and enters kernel mode, raising entered
  // once it is in; returns when the thread is registered.
  std::thread StartNewcomer(Quillmar* e, std::atomic<bool>& entered) {
    attached = false;
    std::thread newcomer([this, e, &entered] {
      const bool began = e->ThreadBegin() > 0;
      attached = true;
      if (!began) return;
      const int32_t previous = e->ThreadKernelModeBegin();
      entered = true;
      e->ThreadModeEnd(previous);
      e->ThreadEnd(0);
    });
    while (!attached) std::this_thread::yield();
    return newcomer;
  }

  // Leaves lone mode by a nested kernel entry and waits for the newcomer in
  // blocking mode (a thread in kernel mode must not wait for another).
  static void Release(Quillmar* e, std::thread& newcomer, const std::atomic<bool>& entered) {
    const int32_t previous = e->ThreadKernelModeBegin();
    EXPECT_FALSE(e->GetVM()->Lone());
    e->ThreadModeEnd(previous);
    const int32_t mode = e->ThreadBlockingModeBegin();
    newcomer.join();
    e->ThreadModeEnd(mode);
    EXPECT_TRUE(entered);
  }
};

TEST_F(LoneModeSwitchTest, ANewcomerEntersKernelModeOnlyAfterTheLoneInterpreterLeft) {
  RunInScript([this](Quillmar* e) {
    ASSERT_TRUE(e->GetVM()->Lone()) << "a script call of the only interpreter runs alone";
    std::atomic<bool> entered{false};
    std::thread newcomer = StartNewcomer(e, entered);
    std::this_thread::sleep_for(kWrongStartWindow);
    EXPECT_FALSE(entered) << "a newcomer ran beside a lone interpreter";
    EXPECT_TRUE(e->GetVM()->Lone()) << "nothing has polled yet";
    Release(e, newcomer, entered);
  });
  // The newcomer has gone: the next call runs alone again.
  RunInScript([](Quillmar* e) { EXPECT_TRUE(e->GetVM()->Lone()); });
}

TEST_F(LoneModeSwitchTest, AFullPassCompletesWhileANewcomerWaits) {
  RunInScript([this](Quillmar* e) {
    ASSERT_TRUE(e->GetVM()->Lone());
    std::atomic<bool> entered{false};
    std::thread newcomer = StartNewcomer(e, entered);
    std::this_thread::sleep_for(kWrongStartWindow);  // it stands waiting
    QMObjectManager& collector = e->ObjectManager();
    const int32_t passes = collector.CompletedPasses();
    collector.RequestGC();
    // Parks at the safe point while the pass runs; the pass must not wait
    // for the newcomer.
    while (collector.CompletedPasses() == passes) {
      e->GetVM()->SafePoint();
      std::this_thread::yield();
    }
    EXPECT_FALSE(entered);
    EXPECT_TRUE(e->GetVM()->Lone());
    Release(e, newcomer, entered);
  });
}

TEST_F(LoneModeSwitchTest, AnObjectLockOutsideKernelModeWaitsForTheLoneInterpreterToLeave) {
  // The engine's object locks change an object's word without a mode
  // change, from a thread in any mode; the lone interpreter checks container
  // words with plain loads and stores, which must not meet them.
  DefineClass(qmtest::ClassBuilder("Box"));
  IQMObject* box = NewObject("Box");
  ClassObject* object = ObjectOf(box);
  struct Row {
    const char* label;
    std::function<bool(Quillmar*)> lock;  // true when locked (and unlocked again)
  } rows[] = {
      {"write lock",
       [object](Quillmar* e) {
         if (!e->WriteLockQMClsObject(object)) return false;
         e->WriteUnlockQMClsObject(object);
         return true;
       }},
      {"read lock",
       [object](Quillmar* e) {
         const int32_t held = e->ReadLockQMClsObject(object);
         e->ReadUnlockQMClsObject(object, held);
         return held == 1;
       }},
  };
  for (const Row& row : rows) {
    RunInScript([&](Quillmar* e) {
      ASSERT_TRUE(e->GetVM()->Lone()) << row.label;
      std::atomic<bool> locked{false};
      attached = false;
      std::thread newcomer([&] {
        const bool began = e->ThreadBegin() > 0;
        attached = true;
        if (!began) return;
        locked = row.lock(e);  // in outside mode
        e->ThreadEnd(0);
      });
      while (!attached) std::this_thread::yield();
      std::this_thread::sleep_for(kWrongStartWindow);
      EXPECT_FALSE(locked) << row.label << ": an object lock beside a lone interpreter";
      EXPECT_TRUE(e->GetVM()->Lone()) << "nothing has polled yet";
      Release(e, newcomer, locked);
    });
    EXPECT_EQ(object->lockWord.Load(), 0u) << row.label;
  }
  api->ReleaseQMObject(box);
}

TEST_F(LoneModeSwitchTest, AThreadInKernelModeOutsideAScriptCallIsNeverWaitedFor) {
  // A host in kernel mode between calls may wait for another thread's
  // kernel entry: it is not alone then, whatever it ran before.
  RunInScript([](Quillmar* e) { EXPECT_TRUE(e->GetVM()->Lone()); });
  const int32_t previous = engine->ThreadKernelModeBegin();
  EXPECT_FALSE(engine->GetVM()->Lone());
  std::atomic<bool> entered{false};
  std::thread newcomer = StartNewcomer(engine, entered);
  newcomer.join();
  EXPECT_TRUE(entered);
  engine->ThreadModeEnd(previous);
}

}  // namespace QM_FILE_ID
}  // namespace
