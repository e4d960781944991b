// DispatchFixture: an interpreter (index 1) with a program of hand-built
// functions and global variables entered in its program tables, and helpers
// to run a function, read its result and check that every stack is back at
// rest.
//
//   class MyTest : public DispatchFixture {};
//   TEST_F(MyTest, ...) {
//     qmtest::FunctionBuilder f("f");
//     f.PushConst(IntValue(1)).ReturnValue();
//     ASSERT_TRUE(Run(Register(f)));
//     EXPECT_EQ(PopInt(), 1);
//     ExpectAtRest();
//   }
//
// Raising: FailHere appends a statement that always fails, a compound
// assignment on the global "locked", which another interpreter (index 2)
// holds exclusively; its text is kLockedText.
//
// Standing in for nodes of other parts: OnLine runs an action when the
// running function reaches a source line (through the debugger hooks), for
// example to push the entry a capture or bracket read would push.
#ifndef QM_ENGINE_VM_TESTS_DISPATCHFIXTURE_H
#define QM_ENGINE_VM_TESTS_DISPATCHFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CodeNodes.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "VMFixture.h"

// A debugger that runs an action when a line starts (actions run on line
// changes only, so a line runs its action once each time it is reached).
class LineActions : public DebugHooks {
 public:
  void PushFuncLine(QuillmarVM3*, int32_t) override {}
  void PushFunc(QuillmarVM3*, FunctionCode*, ClassObject*, QMObject*) override {}
  void PopFuc(QuillmarVM3*) override {}
  void CheckBreakPoint(QuillmarVM3*, FunctionCode*, int32_t line, ClassObject*) override {
    auto it = actions.find(line);
    if (it != actions.end()) it->second();
  }
  std::map<int32_t, std::function<void()>> actions;
};

class DispatchFixture : public VMFixture {
 public:
  static constexpr const char* kLockedText = "SyncException: multi thread access at the same time! 'locked'!";
  static constexpr int32_t kOtherInterpreter = 2;

 protected:
  DispatchFixture() {
    vm->index = 1;
    lockedGlobal = AddGlobal("locked", qmtest::IntValue(0));
    EXPECT_TRUE(Global(lockedGlobal)->lockWord.TryExclusive(kOtherInterpreter));
  }
  ~DispatchFixture() override {
    vm->debugger = nullptr;
    Global(lockedGlobal)->lockWord.ReleaseExclusive();
    delete vm->exception;
    vm->exception = nullptr;
    for (auto& handle : m_globals) handle->DropValue();
  }

  // Registers a function: it gets the next function index.
  FunctionCode* Register(qmtest::FunctionBuilder& builder) {
    FunctionCode* fn = m_program.AddFunction(builder.Build());
    gc.program.functions.push_back(fn);
    return fn;
  }
  // The index the next registered function gets.
  int32_t NextFunctionIndex() const { return static_cast<int32_t>(gc.program.functions.size()); }

  // A global variable holding value (its reference moves in); its index.
  int32_t AddGlobal(const std::string& name, const QMObject& value) {
    m_globals.push_back(std::make_unique<QMObjectHandle>());
    m_globals.back()->value = value;
    const auto index = static_cast<int32_t>(gc.program.globals.size());
    gc.program.globals.push_back(m_globals.back().get());
    gc.program.globalIndexes[name] = index;
    return index;
  }
  QMObjectHandle* Global(int32_t index) { return gc.program.globals.at(static_cast<size_t>(index)); }

  // Appends a statement that fails with kLockedText.
  void FailHere(qmtest::FunctionBuilder& builder) {
    CodeMathAssign& node = builder.Add<CodeMathAssign>(CODE_ADD_ASSIGN);
    node.operand.StoreRoot(OPERAND_GLOBAL, lockedGlobal);
    node.operand.rootName = "locked";
    node.right.constant = qmtest::IntValue(1);
  }

  // Runs action whenever a running function reaches line.
  void OnLine(int32_t line, std::function<void()> action) {
    m_lines.actions[line] = std::move(action);
    vm->debugger = &m_lines;
  }

  // Pushes the arguments and runs fn on the interpreter.
  bool Run(FunctionCode* fn, std::initializer_list<QMObject> args = {}, ClassObject* self = nullptr) {
    for (const QMObject& arg : args) EXPECT_TRUE(vm->operandStack.Push(arg));
    return vm->CallFunc(fn, static_cast<int32_t>(args.size()), self);
  }

  // The result on top of the operand stack (its reference goes to the caller).
  QMObject PopResult() {
    QMObject result;
    EXPECT_TRUE(vm->operandStack.Pop(result));
    return result;
  }
  int32_t PopInt() {
    QMObject result = PopResult();
    EXPECT_EQ(result.type, QM_TYPE_INT);
    return result.value.intVal;
  }
  std::string PopText() {
    QMObject result = PopResult();
    EXPECT_EQ(result.type, QM_TYPE_STRING);
    std::string text = result.type == QM_TYPE_STRING ? result.value.stringVal->GetText() : "";
    ValueRelease(result);
    return text;
  }

  // The pending exception's full text; the exception is deleted.
  std::string TakeException() {
    if (vm->exception == nullptr) return "";
    std::string text = vm->exception->GetAllException();
    delete vm->exception;
    vm->exception = nullptr;
    return text;
  }

  // Every stack empty, no frame open, nothing pending.
  void ExpectAtRest() {
    EXPECT_EQ(vm->Depths(), StackDepths{});
    EXPECT_EQ(vm->frameCellStack.Depth(), 0);
    EXPECT_EQ(vm->frameArenaTop, vm->frameArena.get());
    EXPECT_EQ(vm->callDepth, 0);
    EXPECT_EQ(vm->exception, nullptr);
    EXPECT_EQ(vm->heldLocks.Count(), 0);
  }

  // A hold on a lock word that a test row runs under: none, another
  // interpreter's counted reader or exclusive writer, or this interpreter's
  // own exclusive hold. GiveBack ends what Take took.
  enum Hold { kNone, kOtherReader, kOtherWriter, kOwnWriter };
  void TakeHold(LockWord& word, Hold hold) {
    switch (hold) {
      case kNone: break;
      case kOtherReader: EXPECT_EQ(word.TryShared(kOtherInterpreter), SharedHold::kCounted); break;
      case kOtherWriter: EXPECT_TRUE(word.TryExclusive(kOtherInterpreter)); break;
      case kOwnWriter: EXPECT_TRUE(word.TryExclusive(vm->index)); break;
    }
  }
  static void GiveBackHold(LockWord& word, Hold hold) {
    switch (hold) {
      case kNone: break;
      case kOtherReader: word.ReleaseShared(SharedHold::kCounted); break;
      case kOtherWriter:
      case kOwnWriter: word.ReleaseExclusive(); break;
    }
  }

  // For one scope the interpreter runs script in lone mode (counted as the
  // engine's only interpreter, in kernel mode), or shared.
  class LoneScope {
   public:
    LoneScope(QuillmarVM3& vm, bool alone) : m_vm(vm), m_alone(alone) {
      if (!alone) return;
      vm.JoinEngine();
      vm.ChangeMode(THREAD_MODE_KERNEL);
    }
    ~LoneScope() {
      if (!m_alone) return;
      m_vm.ChangeMode(THREAD_MODE_OUTSIDE);
      m_vm.LeaveEngine();
    }
    LoneScope(const LoneScope&) = delete;
    LoneScope& operator=(const LoneScope&) = delete;

   private:
    QuillmarVM3& m_vm;
    bool m_alone;
  };

  qmtest::ProgramBuilder m_program;
  int32_t lockedGlobal = -1;
  LineActions m_lines;

 private:
  std::vector<std::unique_ptr<QMObjectHandle>> m_globals;
};

#endif  // QM_ENGINE_VM_TESTS_DISPATCHFIXTURE_H
