// Lone mode's conditions: an interpreter takes member lock words with plain
// loads and stores only while it is its engine's one registered interpreter,
// in kernel mode, with script running; it leaves at the first poll after
// another interpreter registered, when blocking work begins and when the
// outermost call ends, and enters again when the others have gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "DispatchFixture.h"

namespace {
namespace QM_FILE_ID {

using qmtest::FunctionBuilder;
using qmtest::IntValue;

class LoneModeTest : public DispatchFixture {
 protected:
  LoneModeTest() {
    // Lines 3, 4 and 5 each start with a node, so an action can run before
    // each of them.
    FunctionBuilder f("f");
    f.Returns().Line(3).PushConst(IntValue(1));
    f.Line(4).PushConst(IntValue(2)).Math(CODE_ADD);
    f.Line(5).ReturnValue();
    fn = Register(f);
  }
  ~LoneModeTest() override {
    for (auto& other : others) {
      if (other->registered.load()) other->LeaveEngine();
    }
  }

  // Another interpreter of the same engine (it runs nothing).
  QuillmarVM3& AddOther() {
    others.push_back(std::make_unique<QuillmarVM3>(gc));
    return *others.back();
  }

  // Runs f, recording vm->Lone() before each of its lines 3, 4 and 5 (after
  // the line's action, if any; the poll before a node comes before the
  // action); checks the result and that nothing is left.
  std::vector<bool> RunRecording(std::function<void()> line3 = {}, std::function<void()> line4 = {}) {
    std::vector<bool> seen;
    OnLine(3, [&] {
      if (line3) line3();
      seen.push_back(vm->Lone());
    });
    OnLine(4, [&] {
      if (line4) line4();
      seen.push_back(vm->Lone());
    });
    OnLine(5, [&] { seen.push_back(vm->Lone()); });
    EXPECT_TRUE(Run(fn)) << TakeException();
    EXPECT_EQ(PopInt(), 3);
    ExpectAtRest();
    EXPECT_FALSE(vm->Lone()) << "lone mode outlived the outermost call";
    EXPECT_EQ(gc.loneHolders.load(), 0);
    return seen;
  }

  FunctionCode* fn = nullptr;
  std::vector<std::unique_ptr<QuillmarVM3>> others;
};

TEST_F(LoneModeTest, ARunIsLoneOnlyWhileItsInterpreterIsTheEnginesOnlyOneInKernelMode) {
  struct Row {
    const char* label;
    bool registered;
    int32_t others;  // other registered interpreters
    int32_t mode;
    bool want;
  } rows[] = {
      {"the only one, in kernel mode", true, 0, THREAD_MODE_KERNEL, true},
      {"not registered", false, 0, THREAD_MODE_KERNEL, false},
      {"in outside mode", true, 0, THREAD_MODE_OUTSIDE, false},
      {"in blocking mode", true, 0, THREAD_MODE_BLOCKING, false},
      {"beside another registered one", true, 1, THREAD_MODE_KERNEL, false},
      {"the other one registered, this one not", false, 1, THREAD_MODE_KERNEL, false},
  };
  for (const Row& row : rows) {
    if (row.registered) vm->JoinEngine();
    for (int32_t k = 0; k < row.others; ++k) AddOther().JoinEngine();
    vm->ChangeMode(row.mode);
    EXPECT_EQ(RunRecording(), std::vector<bool>(3, row.want)) << row.label;
    vm->ChangeMode(THREAD_MODE_OUTSIDE);
    if (row.registered) vm->LeaveEngine();
    for (auto& other : others) other->LeaveEngine();
    others.clear();
    EXPECT_EQ(gc.interpreters.load(), 0) << row.label;
  }
}

TEST_F(LoneModeTest, LoneModeEndsAndReturnsWithTheConditions) {
  vm->JoinEngine();
  vm->ChangeMode(THREAD_MODE_KERNEL);
  struct Row {
    const char* label;
    std::function<void()> line3;
    std::function<void()> line4;
    std::vector<bool> want;  // before lines 3, 4, 5
  } rows[] = {
      {"another registers: the next node runs shared", [&] { AddOther().JoinEngine(); }, {}, {true, false, false}},
      {"another registers and leaves again: the next poll enters once more",
       [&] { AddOther().JoinEngine(); },
       [&] { others.back()->LeaveEngine(); },
       {true, false, true}},
      {"blocking work under the call: shared meanwhile, lone again after",
       [&] { vm->ChangeMode(THREAD_MODE_BLOCKING); },
       [&] { vm->ChangeMode(THREAD_MODE_KERNEL); },
       {false, true, true}},
      {"a nested kernel entry beside a newcomer leaves at once",
       [&] {
         AddOther().JoinEngine();
         vm->ChangeMode(THREAD_MODE_KERNEL);
       },
       {},
       {false, false, false}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunRecording(row.line3, row.line4), row.want) << row.label;
    for (auto& other : others) {
      if (other->registered.load()) other->LeaveEngine();
    }
    others.clear();
  }
  vm->ChangeMode(THREAD_MODE_OUTSIDE);
  vm->LeaveEngine();
}

}  // namespace QM_FILE_ID
}  // namespace
