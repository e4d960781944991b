// The dispatch loop: frames, argument binding, the per-node polls and the
// switch over node type codes, with the steps that are hot enough to stay
// inline here (locals, constants, jumps, the operators, local increments).
//
// Frame invariants:
//  - a frame exists from the moment its local array is pushed until
//    CloseFrame; afterwards every stack is at the frame's entry depth, except
//    the operand stack, which holds the result of a completed function that
//    returns a value;
//  - while nodes run no exception is pending, except between a failure in a
//    finally part and the try end that raises it again (ControlFlow.cpp);
//  - each failing step adds exactly one stack line for this frame.
//
// The per-node cost on the success path is one load of the interpreter's
// attention word (Attention.h: the epochs, the debugger and the stop flag
// are looked at only when it is up) and one indirect jump through the label
// table; handlers allocate nothing and make no virtual call. Int operands
// take an inline path in the operator steps, and an expression on locals,
// constants and stack values runs with its pushes and its store or jump as
// one fused step (FusedSteps.h).
#include <alloca.h>

#include <array>

#include <cassert>
#include <cstdio>
#include <memory>

#include "ClassObject.h"
#include "CodeNodes.h"
#include "ElementAccess.h"
#include "FunctionCode.h"
#include "FusedSteps.h"
#include "MemberAccess.h"
#include "Platform.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

#ifdef QM_RUN_BUDGET
// Only in builds for the run fuzzer: asked before every node; once it
// answers true, every node fails with "BudgetException". Null: no budget.
bool (*g_qmRunBudgetSpent)(QuillmarVM3* vm) = nullptr;
#endif

namespace {

// Local cell arrays up to this many slots live on the native stack of their
// CallFunc activation; larger ones (no real function has them) on the heap.
// Either way the frame's entry on the local-array stack makes them roots.
constexpr int32_t kStackLocalsMax = 256;

}  // namespace

// ---- frames -------------------------------------------------------------------

[[gnu::always_inline]] inline void QuillmarVM3::CloseFrame(CallFrame& frame, bool completed) {
  const StackMarks& entry = frame.entry;
  assert((!completed || operandStack.Mark() == entry.operand + (frame.function->returnsValue != 0 ? 1 : 0)) &&
         "a completed function leaves exactly its result on the operand stack");
  // A completed frame that left nothing (the usual case) cuts nothing.
  StackMarks keep = entry;
  keep.operand = operandStack.Mark();
  if (!completed || Marks() != keep) [[unlikely]] CutFrame(frame, completed);
  // The cells die with the frame (no stack lists them any more): their
  // references are dropped, the cells left as they are.
  const QMObject* const cellsEnd = frame.locals + frame.localCount;
  for (const QMObject* cell = frame.locals; cell != cellsEnd; ++cell) ValueDropRef(*cell);
  if (frame.self != nullptr) thisStack.DropTop();
  DropDepth();
}

void QuillmarVM3::CutFrame(const CallFrame& frame, bool completed) {
  StackDepths depths = DepthsAt(frame.entry);
  if (completed) {
    // A completed statement leaves nothing behind: each capture and bracket
    // read is consumed by the statement that made it, each parked result by
    // the node that takes it.
    assert(resultStack.Depth() == depths.result && catchInfoStack.Depth() == depths.catchInfo &&
           bracketStack.Depth() == depths.bracket && "a completed function left stack entries behind");
    // Cut all the same in builds without assertions; try blocks that a jump
    // left and loops that a jump left end here. The result stays.
    depths.operand = operandStack.Depth();
  }
  CutTryBlocks(depths.tryCatch);
  CutStacks(depths);
}

// The debugger is set before script runs on this thread, so a frame is
// announced and closed to the same one.
[[gnu::always_inline]] inline DebugHooks* QuillmarVM3::AnnouncedTo(const FunctionCode* fn) const {
  DebugHooks* const hooks = debugger;
  return hooks != nullptr && !fn->codes.empty() ? hooks : nullptr;
}

[[gnu::always_inline]] inline int32_t QuillmarVM3::FrameCellCount(const FunctionCode* fn) {
  const int32_t parmCount = fn->parmCount > 0 ? fn->parmCount : 0;
  return fn->localCount > parmCount ? fn->localCount : parmCount;
}

// Forced inline into RunFrame and EnterCall, which differ only in where the
// frame and its cells live.
[[gnu::always_inline]] inline bool QuillmarVM3::OpenFrame(CallFrame& frame, FunctionCode* fn, int32_t argCount,
                                                          ClassObject* self, QMObject* locals, int32_t localCount) {
  if (callDepth >= kMaxCallDepth) [[unlikely]] return RaiseStackFull();
  // The receiver is a collection root while the frame is active: the caller's
  // reference alone does not keep an old object from a full pass. The this
  // stack outnumbers the depth limit, so the push fails only for a caller
  // that bypasses the limit. CloseFrame pops it.
  if (self != nullptr && !CheckedPush(thisStack, self)) [[unlikely]] return false;
  if (callDepth == 0) [[unlikely]] EnterLoneAtTop();
  ++callDepth;
  // No safe point of its own: the attention word, which a full pass raises,
  // is polled before the first node.

  const int32_t parmCount = fn->parmCount > 0 ? fn->parmCount : 0;
  if (argCount < 0) argCount = parmCount;

  assert(operandStack.Depth() >= argCount && "fewer values on the stack than arguments");
  if (argCount == parmCount && operandStack.HasAtLeast(parmCount)) [[likely]] {
    // One argument per parameter, first deepest: the cells move as a block
    // (their references with them).
    const QMObject* arguments = operandStack.TopEnd() - parmCount;
    for (int32_t k = 0; k < parmCount; ++k) locals[k] = arguments[k];
    operandStack.DropTop(parmCount);
  } else {
    BindOtherCounts(fn, argCount, parmCount, locals);
  }
  for (int32_t k = parmCount; k < localCount; ++k) locals[k].SetNull();  // the other cells null

  // Every member but the caller's (EnterCall writes those) and the depths
  // a return or jump writes when it starts.
  frame.function = fn;
  frame.self = self;
  frame.locals = locals;
  frame.localCount = localCount;
  frame.index = 0;
  frame.entry = Marks();
  frame.lastLine = 0;
  frame.returning = false;
  frame.jumping = false;
  // The cell stack holds one entry per frame and outnumbers the depth limit;
  // the check guards against a caller that bypasses the limit.
  if (!frameCellStack.Push(FrameCells{locals, localCount})) [[unlikely]] return AbandonFrame(frame);
  return true;
}

void QuillmarVM3::BindOtherCounts(const FunctionCode* fn, int32_t argCount, int32_t parmCount, QMObject* locals) {
  // Surplus arguments are the last ones, on top: they are dropped first.
  for (; argCount > parmCount; --argCount) {
    QMObject surplus;
    if (operandStack.Pop(surplus)) ValueRelease(surplus);
  }
  // Parameters bind from the last to the first; missing trailing ones take
  // their defaults (program constants: no reference).
  for (int32_t k = parmCount; k >= 1; --k) {
    QMObject& slot = locals[k - 1];
    if (k <= argCount) {
      if (!operandStack.Pop(slot)) slot.SetNull();  // the reference moves into the local
    } else {
      slot = fn->DefaultValue(k - 1);
    }
  }
}

bool QuillmarVM3::AbandonFrame(CallFrame& frame) {
  (void)RaiseStackFull();
  CloseFrame(frame, false);
  return false;
}

[[gnu::always_inline]] inline void QuillmarVM3::EndFrame(CallFrame& frame, bool completed, DebugHooks* hooks) {
  frameCellStack.DropTop();
  CloseFrame(frame, completed);
  if (hooks != nullptr) [[unlikely]] hooks->PopFuc(this);
}

// Forced inline into CallFunc and CallFuncIn, which differ only in where
// the cells live.
[[gnu::always_inline]] inline bool QuillmarVM3::RunFrame(FunctionCode* fn, int32_t argCount, ClassObject* self,
                                                         QMObject* locals, int32_t localCount,
                                                         DebugHooks* hooks) {
  CallFrame frame;
  if (!OpenFrame(frame, fn, argCount, self, locals, localCount)) [[unlikely]] return false;
  if (hooks != nullptr) [[unlikely]] hooks->PushFunc(this, fn, self, locals);
  const bool completed = RunNodes(frame);
  EndFrame(frame, completed, hooks);
  return completed;
}

bool QuillmarVM3::CallFunc(FunctionCode* fn, int32_t argCount, ClassObject* self) {
  const int32_t localCount = FrameCellCount(fn);
  std::unique_ptr<QMObject[]> heapLocals;
  QMObject* locals;
  if (localCount <= kStackLocalsMax) [[likely]] {
    locals = static_cast<QMObject*>(alloca(sizeof(QMObject) * static_cast<size_t>(localCount + 1)));
  } else {
    heapLocals = std::make_unique<QMObject[]>(static_cast<size_t>(localCount));
    locals = heapLocals.get();
  }
  return RunFrame(fn, argCount, self, locals, localCount, AnnouncedTo(fn));
}

// One call out of the loop whatever the callee needs: a frame's work
// inlined there, or a choice between two calls, would take the registers
// that every other step keeps its node pointer and attention word in.
bool QuillmarVM3::CallFuncIn(FunctionCode* fn, int32_t argCount, ClassObject* self, QMObject* spare) {
  const int32_t cells = FrameCellCount(fn);
  if (cells > kSpareCells) [[unlikely]] return CallFunc(fn, argCount, self);
  return RunFrame(fn, argCount, self, spare, cells, AnnouncedTo(fn));
}

// Forced inline into RunCall: a script call costs no wrapper between the
// caller's step and the callee's frame. The usual call wants the value its
// callee left on the operand stack, which asks for nothing more; the rest
// stays out of line. A caller that has spare cells (kSpareCells of them,
// free until the call returns) lends them to a callee that fits: its frame
// then opens without a call of its own.
[[gnu::always_inline]] inline bool QuillmarVM3::RunScriptCall(int32_t argc, int32_t line, bool discard,
                                                              FunctionCode* fn, ClassObject* self,
                                                              bool toResultStack, QMObject* spare) {
  if (debugger != nullptr && !fn->codes.empty()) [[unlikely]] debugger->PushFuncLine(this, line);
  const auto enter = [&] { return spare != nullptr ? CallFuncIn(fn, argc, self, spare) : CallFunc(fn, argc, self); };
  if (fn->returnsValue != 0 && !discard && !toResultStack) [[likely]] return enter();
  return enter() && DeliverScriptResult(fn, discard, toResultStack);
}

// The loop's script-to-script call: the callee's frame takes the slot of
// its depth and the next cells of the arena, and the loop runs it in the
// caller's activation (no native recursion); LeaveFrame resumes the caller.
// The usual call (a script callee that fits, no debugger) is all here;
// the rest is EnterCallGeneral's.
[[gnu::always_inline]] inline CallFrame* QuillmarVM3::EnterCall(CodeCall3* call, FunctionCode* callee,
                                                                ClassObject* self, CallFrame& caller,
                                                                QMObject* spare) {
  const int32_t cells = FrameCellCount(callee);
  // At least one cell stays free, so that before the arena is made (no
  // room) even a frame without cells goes the general way.
  if (callee->kind != FUNCTION_SCRIPT || cells >= frameArenaEnd - frameArenaTop || debugger != nullptr) [[unlikely]] {
    return EnterCallGeneral(call, callee, self, caller, spare);
  }
  return OpenCallFrame(call, call->argCount, callee, self, caller, cells, nullptr);
}

[[gnu::always_inline]] inline CallFrame* QuillmarVM3::OpenCallFrame(CodeBase* call, int32_t argCount,
                                                                    FunctionCode* callee, ClassObject* self,
                                                                    CallFrame& caller, int32_t cells,
                                                                    DebugHooks* hooks) {
  CallFrame& frame = frameSlots[callDepth];  // at most kMaxCallDepth: OpenFrame refuses that depth
  QMObject* const locals = frameArenaTop;
  if (!OpenFrame(frame, callee, argCount, self, locals, cells)) [[unlikely]] return nullptr;
  frameArenaTop = locals + cells;
  frame.caller = &caller;
  frame.callNode = call;
  frame.hooks = hooks;
  return &frame;
}

bool QuillmarVM3::FrameRoom(int32_t cells) {
  if (cells < frameArenaEnd - frameArenaTop) return true;
  if (frameArena != nullptr || cells >= kFrameArenaCells) return false;
  // This interpreter's first such frame.
  frameSlots = std::make_unique<CallFrame[]>(kMaxCallDepth + 1);
  frameArena = std::make_unique<QMObject[]>(kFrameArenaCells);
  frameArenaTop = frameArena.get();
  frameArenaEnd = frameArenaTop + kFrameArenaCells;
  return true;
}

// A native callee or one without room takes RunCall's road; the debugger
// hears of a frame opened here as of any frame, in the same order.
CallFrame* QuillmarVM3::EnterCallGeneral(CodeCall3* call, FunctionCode* callee, ClassObject* self,
                                         CallFrame& caller, QMObject* spare) {
  const int32_t cells = FrameCellCount(callee);
  if (callee->kind != FUNCTION_SCRIPT || !FrameRoom(cells)) {
    return RunCall(call->argCount, call->line, call->discard != 0, callee, self, call->toResultStack != 0, spare)
               ? &caller
               : nullptr;
  }
  DebugHooks* const hooks = AnnouncedTo(callee);
  if (hooks != nullptr) hooks->PushFuncLine(this, call->line);
  CallFrame* const frame = OpenCallFrame(call, call->argCount, callee, self, caller, cells, hooks);
  if (frame != nullptr && hooks != nullptr) hooks->PushFunc(this, callee, self, frame->locals);
  return frame;
}

// The class a new node names: resolved once, then read from the node.
[[gnu::always_inline]] inline ClassCode* QuillmarVM3::ClassToMake(CodeNew3* node, const FunctionCode* running) {
  int32_t classIndex = node->classIndex.load(std::memory_order_relaxed);
  if (classIndex < 0) [[unlikely]] {
    classIndex = ResolveClassToMake(node, running);
    if (classIndex < 0) return nullptr;
  }
  ClassCode* cls = gc.program.ClassAt(classIndex);
  if (cls == nullptr || cls->isAbstract != 0) [[unlikely]] return RaiseNotMade(node, cls);
  return cls;
}

// Beside EnterCall, whose frame it opens the same way: the object waits in
// the frame (made) until LeaveFrame finishes it. The initialisers run
// before, on RunCall's road, and give back the arena cells they take. A
// native constructor, one that does not fit, and any constructor the
// debugger watches (it hears of the frame the way RunCall tells it) run on
// RunCall's road too.
CallFrame* QuillmarVM3::EnterNew(CodeNew3* node, CallFrame& caller) {
  if (node->extend != 0) return RunExtend(node) ? &caller : nullptr;
  ClassCode* cls = ClassToMake(node, caller.function);
  if (cls == nullptr) return nullptr;

  ClassObject* object = objectPool.NewClassObject();
  object->InitClassObject(cls, this);
  object->SetRefCount(1);
  if (!RunClassNewGlobeInitFunc(object, cls)) {
    (void)FinishNew(node, object, false);
    return nullptr;
  }
  FunctionCode* constructor = cls->constructor.get();
  if (constructor == nullptr) {
    DropArguments(node->argCount);
    return FinishNew(node, object, true) ? &caller : nullptr;
  }
  const int32_t cells = FrameCellCount(constructor);
  if (constructor->kind != FUNCTION_SCRIPT || debugger != nullptr || !FrameRoom(cells)) {
    bool built;
    if (constructor->inPlaceCall == nullptr ||
        !CallInPlace(node->argCount, true, false, constructor, object, built)) {
      built = RunCall(node->argCount, node->line, true, constructor, object, false);
    }
    return FinishNew(node, object, built) ? &caller : nullptr;
  }
  CallFrame* const frame = OpenCallFrame(node, node->argCount, constructor, object, caller, cells, nullptr);
  if (frame == nullptr) [[unlikely]] {
    (void)FinishNew(node, object, false);
    return nullptr;
  }
  frame->made = object;
  return frame;
}

[[gnu::always_inline]] inline bool QuillmarVM3::LeaveFrame(CallFrame& done, bool completed) {
  if (done.hooks != nullptr || done.made != nullptr) [[unlikely]] return LeaveFrameGeneral(done, completed);
  EndFrame(done, completed, nullptr);
  frameArenaTop = done.locals;
  if (!completed) [[unlikely]] return false;
  const auto* call = static_cast<const CodeCall3*>(done.callNode);
  if (done.function->returnsValue != 0 && call->discard == 0 && call->toResultStack == 0) [[likely]] return true;
  return DeliverScriptResult(done.function, call->discard != 0, call->toResultStack != 0);
}

bool QuillmarVM3::LeaveFrameGeneral(CallFrame& done, bool completed) {
  EndFrame(done, completed, done.hooks);
  frameArenaTop = done.locals;
  if (done.made != nullptr) {
    // A constructor's result, if it has one, is dropped, as RunCall's road
    // drops it. The slot's next frames are no constructor's until one says so.
    ClassObject* const made = done.made;
    done.made = nullptr;
    if (completed && done.function->returnsValue != 0) {
      QMObject dropped;
      if (operandStack.Pop(dropped)) ValueRelease(dropped);
    }
    return FinishNew(static_cast<const CodeNew3*>(done.callNode), made, completed);
  }
  if (!completed) return false;
  const auto* call = static_cast<const CodeCall3*>(done.callNode);
  if (done.function->returnsValue != 0 && call->discard == 0 && call->toResultStack == 0) return true;
  return DeliverScriptResult(done.function, call->discard != 0, call->toResultStack != 0);
}

bool QuillmarVM3::DeliverScriptResult(const FunctionCode* fn, bool discard, bool toResultStack) {
  if (fn->returnsValue != 0) {
    if (discard) {
      QMObject dropped;
      if (operandStack.Pop(dropped)) ValueRelease(dropped);
    } else if (toResultStack) {
      QMObject parked;
      (void)operandStack.Pop(parked);
      if (!CheckedPush(resultStack, parked)) {
        ValueRelease(parked);
        return false;
      }
    }
    return true;
  }
  if (discard) return true;
  const QMObject none;
  return toResultStack ? CheckedPush(resultStack, none) : CheckedPush(operandStack, none);
}

[[gnu::always_inline]] inline bool QuillmarVM3::CallNative(int32_t argc, int32_t line, bool discard, FunctionCode* fn,
                                                           ClassObject* self, bool toResultStack) {
  // A function's in-place form runs unless it declines (a method's is
  // tried by its caller, with the receiver).
  bool completed;
  if (fn->inPlaceCall != nullptr && self == nullptr && fn->nativeFunc != nullptr &&
      CallInPlace(argc, discard, toResultStack, fn, nullptr, completed)) {
    return completed;
  }
  return RunNativeCall(argc, line, discard, fn, self, toResultStack);
}

bool QuillmarVM3::RunCall(int32_t argc, int32_t line, bool discard, FunctionCode* fn, ClassObject* self,
                          bool toResultStack, QMObject* spare) {
  if (fn->kind == FUNCTION_SCRIPT) [[likely]] {
    return RunScriptCall(argc, line, discard, fn, self, toResultStack, spare);
  }
  if (fn->kind == FUNCTION_NATIVE) return CallNative(argc, line, discard, fn, self, toResultStack);
  return RaiseNoBody(fn);
}

void QuillmarVM3::CutStacks(const StackDepths& depths) {
  operandStack.CutTo(depths.operand, [](QMObject& cell) { ValueRelease(cell); });
  resultStack.CutTo(depths.result, [](QMObject& cell) { ValueRelease(cell); });
  catchInfoStack.CutTo(depths.catchInfo, [](CatchInfo& held) {
    if (held.owner != nullptr) held.owner->Release();
  });
  bracketStack.CutTo(depths.bracket, [](BracketCatch& pending) {
    if (pending.object != nullptr) pending.object->Release();
    ValueRelease(pending.key);
    ValueRelease(pending.value);
  });
  forEachStack.CutTo(depths.forEach, [this](ForEachCatch& loop) { EndForEach(loop); });
}

void QuillmarVM3::CutTryBlocks(int32_t depth) {
  tryCatchStack.CutTo(depth, [](TryCatchCatch& block) {
    delete block.kept;
    block.kept = nullptr;
  });
}

void QuillmarVM3::EndForEach(ForEachCatch& loop) {
  if (loop.iterator != nullptr) loop.iterator->End(loop.endFlag != 0);
  if (loop.object != nullptr) loop.object->Release();
  delete loop.iterator;
  loop.iterator = nullptr;
  loop.object = nullptr;
}

// ---- failures -------------------------------------------------------------------

bool QuillmarVM3::Raise(IQMException* raised) {
  // A step raises at most once; a second exception would be a handler's bug.
  assert(exception == nullptr && "an exception is already pending");
  delete exception;
  exception = raised;
  return false;
}

bool QuillmarVM3::RaiseUnbuilt(const char* what) {
  char message[96];
  std::snprintf(message, sizeof message, "%s has no step in this interpreter", what);
  return Raise(new QMUserException("UnsupportedException", message));
}

bool QuillmarVM3::RaiseNoStep(int32_t code) {
  char what[32];
  std::snprintf(what, sizeof what, "node type %d", code);
  return RaiseUnbuilt(what);
}

bool QuillmarVM3::FailStep(CallFrame& frame, int32_t line) {
  assert(exception != nullptr && "a step failed without an exception");
  if (exception == nullptr) [[unlikely]] exception = new QMException();
  exception->AddExceptionStack(frame.function->file.c_str(), frame.function->name.c_str(), line);
  return ExceptionError(frame) == 0;
}

// ---- polls ------------------------------------------------------------------------

void QuillmarVM3::Attend(CallFrame& frame, int32_t line) {
  // Lowered before the checks: a signal raised from here on is seen at the
  // next node. The debugger's standing bit stays.
  attention.fetch_and(kAttentionDebugger, std::memory_order_acq_rel);
  ReviewLone();
  RunDuePasses();
  if (debugger != nullptr) [[unlikely]] DebugStep(frame, line);
  SafePoint();
}

void QuillmarVM3::DebugStep(CallFrame& frame, int32_t line) {
  if (line != frame.lastLine) debugger->CheckBreakPoint(this, frame.function, line, frame.self);
  StandInPause();
  frame.lastLine = line;
}

// ---- inline steps -------------------------------------------------------------------

bool QuillmarVM3::PushResult(QMObject& value) {
  if (CheckedPush(operandStack, value)) [[likely]] return true;
  ValueRelease(value);
  return false;
}

template <int32_t Code>
[[gnu::always_inline]] inline bool QuillmarVM3::RunMath(const CodeMath3* node) {
  // Two ints, the left one on the stack: the result takes its place.
  if (!node->left.has_value()) [[likely]] {
    if (node->right.has_value()) {
      const QMObject& constant = *node->right;
      if (operandStack.HasAtLeast(1)) [[likely]] {
        QMObject& slot = operandStack.TopEnd()[-1];
        if (slot.type == QM_TYPE_INT && constant.type == QM_TYPE_INT &&
            IntBinaryOperator<Code>(slot.value.intVal, constant.value.intVal, slot)) {
          return true;
        }
      }
    } else if (operandStack.HasAtLeast(2)) [[likely]] {
      QMObject* const top = operandStack.TopEnd();
      if (top[-2].type == QM_TYPE_INT && top[-1].type == QM_TYPE_INT &&
          IntBinaryOperator<Code>(top[-2].value.intVal, top[-1].value.intVal, top[-2])) {
        operandStack.DropTop();
        return true;
      }
    }
  }
  // The right operand is on top when both come from the stack.
  QMObject right;
  const bool rightPopped = !node->right.has_value();
  if (rightPopped) {
    (void)operandStack.Pop(right);
  } else {
    right = *node->right;
  }
  QMObject result;
  if (!node->left.has_value() && !operandStack.Empty()) [[likely]] {
    // The result takes the left operand's place on the stack.
    QMObject& slot = operandStack.Top();
    const QMObject left = slot;
    BinaryOperator<Code>(left, right, slot, operators);
    ValueDropRef(left);
    if (rightPopped) ValueDropRef(right);
    return true;
  }
  BinaryOperator<Code>(node->left.value_or(QMObject{}), right, result, operators);
  if (rightPopped) ValueDropRef(right);
  return PushResult(result);
}

bool QuillmarVM3::RunFusedConcat(const CodeFusedConcat* node, const QMObject* locals) {
  // The first operator takes its operands as its node does (RunMath): the
  // right one from the top, the left one's cell then takes the result.
  const auto& first = static_cast<const CodeMath3&>(*node->original);
  QMObject right;
  const bool rightPopped = !first.right.has_value();
  if (rightPopped) {
    (void)operandStack.Pop(right);
  } else {
    right = *first.right;
  }
  QMObject* const leftSlot = !first.left.has_value() && !operandStack.Empty() ? &operandStack.Top() : nullptr;
  const QMObject left = leftSlot != nullptr ? *leftSlot : first.left.value_or(QMObject{});
  const QMObject* values[operator_detail::kMaxChain];
  size_t count = 0;
  values[count++] = &left;
  values[count++] = &right;
  for (const CodeFusedConcat::Operand& operand : node->operands) {
    values[count++] = operand.fromLocal ? &locals[operand.slot] : &operand.constant;
  }
  QMObject result;
  operator_detail::AddChain(values, count, result, operators);
  if (rightPopped) ValueDropRef(right);
  if (leftSlot != nullptr) {
    *leftSlot = result;
    ValueDropRef(left);
    return true;
  }
  return PushResult(result);
}

template <int32_t Code>
[[gnu::always_inline]] inline bool QuillmarVM3::RunLocalMathAssign(const CodeMathAssign* node, QMObject& target) {
  // An int local and an int right operand (a constant or the stack top):
  // the result is written in place.
  if (target.type == QM_TYPE_INT && node->preStep == CodeMathAssign::PRE_STEP_NONE) [[likely]] {
    const BePushValue& right = node->right;
    if (right.constant.has_value()) {
      const QMObject& constant = *right.constant;
      if (constant.type == QM_TYPE_INT && IntBinaryOperator<Code>(target.value.intVal, constant.value.intVal, target)) {
        return true;
      }
    } else if (right.kind == OPERAND_STACK && operandStack.HasAtLeast(1)) {
      const QMObject& top = operandStack.TopEnd()[-1];
      if (top.type == QM_TYPE_INT && IntBinaryOperator<Code>(target.value.intVal, top.value.intVal, target)) {
        operandStack.DropTop();
        return true;
      }
    }
  }
  return RunMathAssign(node, target);
}

namespace {

// The operators on two numbers that are not both ints, out of line: they
// are the rarer case, and sixteen inlined copies would crowd the loop.
template <int32_t Code>
[[gnu::noinline]] void FusedNumericOperator(const QMObject& left, const QMObject& right, QMObject& out) {
  BinaryOperator<Code>(left, right, out, OperatorContext{});  // numbers never make strings
}

// The operator on two numbers (a result that needs no reference); false,
// with nothing computed, for any other operand and where the int operator
// must raise.
template <int32_t Code>
[[gnu::always_inline]] inline bool FusedOperate(const QMObject& left, const QMObject& right, QMObject& result) {
  if (left.type == QM_TYPE_INT && right.type == QM_TYPE_INT) [[likely]] {
    return IntBinaryOperator<Code>(left.value.intVal, right.value.intVal, result);
  }
  if (!IsNumericTag(left.type) || !IsNumericTag(right.type)) return false;
  FusedNumericOperator<Code>(left, right, result);
  return true;
}

// The truth of a value that is not an int, kept out of the loop: inlined
// there, its switch takes in the int test that comes first, and a
// comparison's int result (the common case) pays for a table jump.
[[gnu::noinline]] bool TruthOfNonInt(const QMObject& cell) { return ValueIsTrue(cell); }

// The truth of a fused step's result, for its jump.
[[gnu::always_inline]] inline bool FusedTruth(const QMObject& result) {
  return result.type == QM_TYPE_INT ? result.value.intVal != 0 : TruthOfNonInt(result);
}

[[gnu::noinline]] void FusedNumericOperatorAt(int32_t code, const QMObject& left, const QMObject& right,
                                              QMObject& out) {
  RunBinaryOperator(code, left, right, out, OperatorContext{});  // numbers never make strings
}

// Where the nodes take over from a fused run: the node to run and its
// offset from the run's first node (or, from RunFusedExpression, null or
// the node, and the loop's index).
struct Takeover {
  CodeBase* node;
  int32_t position;
};

// Operator number k of a fused run is not computed: the stack is made what
// the run's nodes before its node would have left (the cells the earlier
// operators consumed go, the values pushed and not yet consumed come), and
// that node runs next, at its own position. The consumed cells held numbers
// and the results are numbers: nothing but the pushed locals takes a
// reference. Without room for the values, nothing changes and the run's
// first node runs instead. (The index is not passed: a reference to it
// would keep the loop's index out of its register.)
[[gnu::noinline]] Takeover SpillFusedRun(VMStack<QMObject>& stack, const CodeFusedMath& node, size_t k,
                                         const QMObject* locals, const QMObject* results) {
  const CodeFusedMath::Operator& op = node.operators[k];
  if (stack.Capacity() - stack.Depth() + op.taken < op.pendingCount) [[unlikely]] {
    return Takeover{node.original.get(), 0};
  }
  const QMObject* const bases[] = {locals, node.constants.data(), results};
  stack.DropTop(op.taken);
  const CodeFusedMath::Operand* const pending = node.pending.data() + op.pendingFirst;
  for (int32_t p = 0; p < op.pendingCount; ++p) {
    const QMObject& value = bases[pending[p].source][pending[p].index];
    (void)stack.Push(value);
    ValueAddRef(value);
  }
  return Takeover{op.node, op.position};
}

// SpillFusedRun with the loop's index moved to the node that takes over.
[[gnu::always_inline]] inline CodeBase* ToNodes(VMStack<QMObject>& stack, const CodeFusedMath& node, size_t k,
                                                 const QMObject* locals, const QMObject* results, int32_t& index) {
  const Takeover takeover = SpillFusedRun(stack, node, k, locals, results);
  index += takeover.position;
  return takeover.node;
}

// The int operator of a math code chosen at run time: false, with out
// unchanged, where the result is not an int (division by zero).
[[gnu::always_inline]] inline bool IntOperatorAt(int32_t code, int32_t left, int32_t right, int32_t& out) {
  QMObject result;
  bool done;
  switch (code) {
    case CODE_MUL: done = IntBinaryOperator<CODE_MUL>(left, right, result); break;
    case CODE_DIV: done = IntBinaryOperator<CODE_DIV>(left, right, result); break;
    case CODE_MOD: done = IntBinaryOperator<CODE_MOD>(left, right, result); break;
    case CODE_ADD: done = IntBinaryOperator<CODE_ADD>(left, right, result); break;
    case CODE_SUB: done = IntBinaryOperator<CODE_SUB>(left, right, result); break;
    case CODE_SHL: done = IntBinaryOperator<CODE_SHL>(left, right, result); break;
    case CODE_SHR: done = IntBinaryOperator<CODE_SHR>(left, right, result); break;
    case CODE_GT: done = IntBinaryOperator<CODE_GT>(left, right, result); break;
    case CODE_GE: done = IntBinaryOperator<CODE_GE>(left, right, result); break;
    case CODE_LT: done = IntBinaryOperator<CODE_LT>(left, right, result); break;
    case CODE_LE: done = IntBinaryOperator<CODE_LE>(left, right, result); break;
    case CODE_EQ: done = IntBinaryOperator<CODE_EQ>(left, right, result); break;
    case CODE_NE: done = IntBinaryOperator<CODE_NE>(left, right, result); break;
    case CODE_BIT_OR: done = IntBinaryOperator<CODE_BIT_OR>(left, right, result); break;
    case CODE_BIT_AND: done = IntBinaryOperator<CODE_BIT_AND>(left, right, result); break;
    default: done = IntBinaryOperator<CODE_BIT_XOR>(left, right, result); break;
  }
  out = result.value.intVal;
  return done;
}

// Hands a fused run's last result to its sink: the stack (in place of the
// popped cells, or pushed), a local, or the jump. Null when done, index
// moved to the run's last node or the jump's target; the run's first node
// when the stack has no room for the result.
[[gnu::always_inline]] inline CodeBase* FinishFusedRun(VMStack<QMObject>& stack, const CodeFusedMath* node,
                                                       const QMObject& result, QMObject* top, int32_t popped,
                                                       QMObject* locals, int32_t& index) {
  switch (node->sink) {
    case CodeFusedMath::kPushResult:
      if (popped > 0) {
        top[-popped] = result;
        stack.DropTop(popped - 1);
      } else if (!stack.Push(result)) [[unlikely]] {
        return node->original.get();
      }
      break;
    case CodeFusedMath::kStoreLocal: {
      stack.DropTop(popped);
      QMObject& slot = locals[node->storeSlot];
      ValueRelease(slot);
      slot = result;
      break;
    }
    default: {
      stack.DropTop(popped);
      if (FusedTruth(result) == (node->sink == CodeFusedMath::kJumpIfTrue)) {
        index = node->jumpTarget;
        return nullptr;
      }
      break;
    }
  }
  index += node->span - 1;
  return nullptr;
}

static_assert(CodeFusedMath::kMaxOperators <= static_cast<size_t>(QuillmarVM3::kSpareCells),
              "a fused run keeps its results in the loop's spare cells");
static_assert((5 * CodeFusedMath::kMaxOperators) * sizeof(int32_t) <= QuillmarVM3::kSpareCells * sizeof(QMObject),
              "a fused run's int values (leaves, constants, results) fit the loop's spare cells");

// A run of several operators (FusedSteps.h). On ints it runs its int form;
// otherwise, or when an int result is not an int, each operator in turn
// on the value cells, the first it cannot compute handing over to the
// nodes (SpillFusedRun).
[[gnu::always_inline]] inline CodeBase* EvaluateFusedRun(VMStack<QMObject>& stack, const CodeFusedMath* node,
                                                         QMObject* locals, QMObject* results, int32_t& index) {
  const int32_t popped = node->stackOperands;
  if (!stack.HasAtLeast(popped)) [[unlikely]] return node->original.get();
  QMObject* const top = stack.TopEnd();
  QMObject result;
  if (!node->intSteps.empty()) [[likely]] {
    int32_t* const values = reinterpret_cast<int32_t*>(results);
    int32_t* slot = values;
    for (const CodeFusedMath::Operand& leaf : node->intLeaves) {
      const QMObject& cell = leaf.source == CodeFusedMath::kFromLocal ? locals[leaf.index] : top[leaf.index];
      if (cell.type != QM_TYPE_INT) goto general;
      *slot++ = cell.value.intVal;
    }
    for (const int32_t constant : node->intConstants) *slot++ = constant;
    for (const CodeFusedMath::IntStep& step : node->intSteps) {
      if (!IntOperatorAt(step.code + CODE_MUL, values[step.left], values[step.right], *slot)) goto general;
      ++slot;
    }
    result.SetInt(slot[-1]);
    return FinishFusedRun(stack, node, result, top, popped, locals, index);
  }
general: {
  const QMObject* const bases[] = {locals, node->constants.data(), results, top};
  const CodeFusedMath::Operator* const ops = node->operators.data();
  const int32_t count = node->operatorCount;
  for (int32_t k = 0; k < count; ++k) {
    const CodeFusedMath::Operator& op = ops[k];
    const QMObject& left = bases[op.left.source][op.left.index];
    const QMObject& right = bases[op.right.source][op.right.index];
    if (IsNumericTag(left.type) && IsNumericTag(right.type)) {
      int32_t value;
      if (left.type == QM_TYPE_INT && right.type == QM_TYPE_INT &&
          IntOperatorAt(op.code, left.value.intVal, right.value.intVal, value)) {
        results[k].SetInt(value);
      } else if (left.type == QM_TYPE_INT && right.type == QM_TYPE_INT) {
        return ToNodes(stack, *node, static_cast<size_t>(k), locals, results, index);  // division by zero
      } else {
        FusedNumericOperatorAt(op.code, left, right, results[k]);  // a number or null: no reference
      }
    } else {
      return ToNodes(stack, *node, static_cast<size_t>(k), locals, results, index);
    }
  }
  return FinishFusedRun(stack, node, results[count - 1], top, popped, locals, index);
}
}

// Out of the loop (its registers stay the loop's), with the index passed
// by value: the node to run instead or null, and the index to go on from.
[[gnu::noinline]] Takeover RunFusedExpression(VMStack<QMObject>& stack, const CodeFusedMath* node, QMObject* locals,
                                              QMObject* results, int32_t index) {
  CodeBase* const instead = EvaluateFusedRun(stack, node, locals, results, index);
  return Takeover{instead, index};
}

}  // namespace

template <int32_t Code>
[[gnu::always_inline]] inline CodeBase* QuillmarVM3::RunFusedMath(const CodeFusedMath* node, QMObject* locals,
                                                                  QMObject* results, int32_t& index) {
  // One operator (runs of several have a step of their own). Stack operands are the top cells (the right one on top);
  // they hold numbers when the step computes, so popping them drops no
  // reference.
  const int32_t popped = node->stackOperands;
  if (!operandStack.HasAtLeast(popped)) [[unlikely]] return node->original.get();
  QMObject* const top = operandStack.TopEnd();
  const auto fetch = [&](CodeFusedMath::Source source, int32_t slot, const QMObject& constant) -> const QMObject& {
    if (source == CodeFusedMath::kFromLocal) return locals[slot];
    if (source == CodeFusedMath::kFromConstant) return constant;
    return top[slot];
  };
  const QMObject& right = fetch(node->rightSource, node->rightSlot, node->rightConstant);
  const QMObject& left = fetch(node->leftSource, node->leftSlot, node->leftConstant);
  QMObject result;
  if (left.type == QM_TYPE_INT && right.type == QM_TYPE_INT) [[likely]] {
    if (!IntBinaryOperator<Code>(left.value.intVal, right.value.intVal, result)) [[unlikely]] {
      return ToNodes(operandStack, *node, 0, locals, results, index);
    }
  } else if (IsNumericTag(left.type) && IsNumericTag(right.type)) {
    FusedNumericOperator<Code>(left, right, result);  // a number or null: no reference
  } else {
    return ToNodes(operandStack, *node, 0, locals, results, index);
  }
  return FinishFusedRun(operandStack, node, result, top, popped, locals, index);
}

[[gnu::always_inline]] inline const QMObject* QuillmarVM3::FetchMemberOperand(
    const CodeFusedMember::Operand& operand, const QMObject* locals, const QMObject* top, QMObject& copy) {
  if (operand.source == CodeFusedMember::kFromMember) [[likely]] {
    return CopyDirectMember(locals[operand.slot], *operand.path, copy) ? &copy : nullptr;
  }
  if (operand.source == CodeFusedMember::kFromConstant) return &operand.constant;
  if (operand.source == CodeFusedMember::kFromLocal) return &locals[operand.slot];
  return top - 1;
}

// Out of the loop: sixteen inlined copies of two member reads and a write
// would crowd the loop's own steps out of their registers and inlining.
template <int32_t Code>
[[gnu::noinline]] int32_t QuillmarVM3::RunFusedMember(const CodeFusedMember* node, QMObject* locals, int32_t index) {
  // Operands are used without references: only numbers are computed on,
  // so a stack operand popped holds none. The member reads happen in the
  // order of the pushes they stand for; nothing changes before the last
  // check that may fail.
  const int32_t popped = node->stackOperands;
  if (!operandStack.HasAtLeast(popped)) [[unlikely]] return kFallBack;
  QMObject* const top = operandStack.TopEnd();
  QMObject leftCopy;  // member values, copied under their holds
  QMObject rightCopy;
  const QMObject* left = FetchMemberOperand(node->left, locals, top, leftCopy);
  if (left == nullptr) return kFallBack;
  const QMObject* right = FetchMemberOperand(node->right, locals, top, rightCopy);
  QMObject result;
  if (right == nullptr || !FusedOperate<Code>(*left, *right, result)) return kFallBack;
  switch (node->sink) {
    case CodeFusedMember::kPushResult:
      if (popped > 0) {
        top[-1] = result;
      } else if (!operandStack.Push(result)) [[unlikely]] {
        return kFallBack;
      }
      break;
    case CodeFusedMember::kStoreLocal: {
      operandStack.DropTop(popped);
      QMObject& slot = locals[node->storeSlot];
      ValueRelease(slot);
      slot = result;
      break;
    }
    case CodeFusedMember::kStoreMember:
      if (!StoreDirectMember(*node->storePath, &result, locals[node->storeSlot])) return kFallBack;
      operandStack.DropTop(popped);
      break;
    default:
      operandStack.DropTop(popped);
      if (FusedTruth(result) == (node->sink == CodeFusedMember::kJumpIfTrue)) return node->jumpTarget;
      break;
  }
  return index + node->span - 1;
}

bool QuillmarVM3::RunUnary(void (*op)(const QMObject&, QMObject&)) {
  if (operandStack.Empty()) [[unlikely]] return true;
  QMObject& top = operandStack.Top();
  const QMObject operand = top;
  op(operand, top);
  ValueDropRef(operand);
  return true;
}

bool QuillmarVM3::RunBNot() { return RunUnary(&ValueBitNot); }

bool QuillmarVM3::RunNotIs() { return RunUnary(&ValueNot); }

int32_t QuillmarVM3::RunShortCircuit(const CodeEAndEOr3* node, int32_t index, bool jumpWhen) {
  if (operandStack.Empty()) [[unlikely]] return index;
  if (ValueIsTrue(operandStack.Top()) == jumpWhen) return node->target;  // the deciding operand stays as the result
  QMObject decided;
  (void)operandStack.Pop(decided);
  ValueDropRef(decided);
  return index;
}

[[gnu::always_inline]] inline bool QuillmarVM3::PopTruth() {
  // Comparisons leave an int: it is read in place.
  if (operandStack.HasAtLeast(1)) [[likely]] {
    const QMObject& top = operandStack.TopEnd()[-1];
    if (top.type == QM_TYPE_INT) [[likely]] {
      operandStack.DropTop();
      return top.value.intVal != 0;
    }
  }
  QMObject condition;
  (void)operandStack.Pop(condition);
  const bool truth = TruthOfNonInt(condition);
  ValueDropRef(condition);
  return truth;
}

bool QuillmarVM3::StepCell(QMObject& cell, int32_t delta, bool push) {
  if (cell.type == QM_TYPE_INT && !push) [[likely]] {
    cell.SetInt(static_cast<int32_t>(cell.value.uintVal + static_cast<uint32_t>(delta)));
    return true;
  }
  ValueStep(cell, delta);
  if (!push) return true;
  if (!CheckedPush(operandStack, cell)) return false;
  ValueAddRef(cell);
  return true;
}

bool QuillmarVM3::RunSelfAdd(QMObject& cell, bool push) { return StepCell(cell, 1, push); }

bool QuillmarVM3::RunSelfDec(QMObject& cell, bool push) { return StepCell(cell, -1, push); }

// ---- roots -------------------------------------------------------------------------

void QuillmarVM3::DropParked(int32_t at) {
  // A step that parks its own result does so above the root it used.
  QMObject root = resultStack.At(at);
  const int32_t depth = resultStack.Depth();
  for (int32_t i = at + 1; i < depth; ++i) resultStack.At(i - 1) = resultStack.At(i);
  resultStack.CutTo(depth - 1, [](QMObject&) {});
  ValueRelease(root);
}

QMObjectHandle* QuillmarVM3::RootHandle(bool global, int32_t index, const std::string& name,
                                        const CallFrame& frame) {
  return global ? GlobalHandle(index, name) : MemberHandle(frame.self, index, name);
}

bool QuillmarVM3::RunMoveStackRoot(CodeBase* node, int32_t code) {
  // The root was pushed last: it is popped first, then (for 32 and 33) the
  // value to store. A failed store leaves the value for the unwinding.
  QMObject root;
  (void)operandStack.Pop(root);
  bool stored;
  if (code == CODE_MOVE_S1_P || code == CODE_MOVE_S1_P_SUPER) {
    const auto* store = static_cast<const CodeMoveStackObj*>(node);
    stored = code == CODE_MOVE_S1_P ? RunMovObj(store->path, root) : RunMovObjSuper(store->path, store->superCounts, root);
  } else {
    const auto* store = static_cast<const CodeMoveStackObjConst*>(node);
    stored = code == CODE_MOVE_CONST_S1_P ? RunMovObjConst(store->path, store->constant, root)
                                          : RunMovObjConstSuper(store->path, store->superCounts, store->constant, root);
  }
  ValueRelease(root);
  return stored;
}

// ---- the loop ------------------------------------------------------------------------

namespace {

// The loop's label table: one entry per type code up to the last code with
// a step, so a node costs one load and one indirect jump. Codes without a
// label of their own share the entry of the general step (a switch over the
// less frequent codes, which also runs the codes without a step as no-ops).
struct DispatchTable {
  std::array<void*, CODE_LAST_RUN_STEP + 1> targets;
  void* other;
  void* Target(int32_t code) const {
    return static_cast<uint32_t>(code) <= static_cast<uint32_t>(CODE_LAST_RUN_STEP) ? targets[static_cast<size_t>(code)]
                                                                                : other;
  }
};

struct CodeLabel {
  int32_t code;
  void* label;
};

template <size_t N>
DispatchTable MakeDispatchTable(void* other, const CodeLabel (&labels)[N]) {
  DispatchTable table;
  table.targets.fill(other);
  table.other = other;
  for (const CodeLabel& entry : labels) table.targets[static_cast<size_t>(entry.code)] = entry.label;
  return table;
}

}  // namespace

// The loop keeps the node index in a local (a register); frame->index holds
// it only where a callee reads or changes it: the attention step (debugger
// line events), the failure path (unwinding), the control-flow steps that
// take the frame and a call (the caller resumes there). Each step ends in
// its own fetch and jump.
//
// A script-to-script call opens the callee's frame (EnterCall) and runs it
// here: frame and the registers below switch to it, and its end (a return,
// falling off, a failure no try block of it takes) switches back to the
// caller at its call node (LeaveFrame), which then goes on or fails as the
// call step would. The activation ends with the end of base, the frame it
// was called for.
//
// The loop starts on a cache line, so where its steps fall against the
// lines (and the processor's fetch blocks) follows from this file alone,
// not from how much code the linker happens to place before it.
[[gnu::aligned(64)]] bool QuillmarVM3::RunNodes(CallFrame& base) {
  CallFrame* frame = &base;
  const std::unique_ptr<CodeBase>* nodes;
  int32_t count;
  QMObject* locals;
#define QM_LOAD_FRAME()                                            \
  do {                                                             \
    nodes = frame->function->codes.data();                         \
    count = static_cast<int32_t>(frame->function->codes.size());   \
    locals = frame->locals;                                        \
  } while (0)
  QM_LOAD_FRAME();

  // The list is static data (label addresses are constants): as a
  // temporary it would take room in every activation's frame, and the frame
  // size bounds how deep scripts recurse on a native stack.
  static const CodeLabel kLabels[] = {
      {CODE_MOVE_L, &&step_move_l},
      {CODE_MOVE_CONST_L, &&step_move_const_l},
      {CODE_PUSH_CONST, &&step_push_const},
      {CODE_PUSH_THIS, &&step_push_this},
      {CODE_PUSH_L, &&step_push_l},
      {CODE_PUSH_L_P, &&step_push_l_p},
      {CODE_MOVE_L_P, &&step_move_l_p},
      {CODE_MOVE_CONST_L_P, &&step_move_const_l_p},
      {CODE_CALL_FUNC, &&step_call_func},
      {CODE_CALL_METHOD, &&step_call_method},
      {CODE_CALL_VIRTUAL, &&step_call_virtual},
      {CODE_NEW, &&step_new},
      {CODE_BRACKET_L, &&step_bracket_l},
      {CODE_BRACKET_SET_L, &&step_bracket_set_l},
      {CODE_BRACKET_SET_CATCH, &&step_bracket_set_catch},
      {CODE_JUMP_FALSE, &&step_jump_false},
      {CODE_JUMP_TRUE, &&step_jump_true},
      {CODE_GOTO, &&step_goto},
      {CODE_RETURN, &&step_return},
      {CODE_NOT, &&step_not},
      {CODE_MUL, &&step_mul},
      {CODE_DIV, &&step_div},
      {CODE_MOD, &&step_mod},
      {CODE_ADD, &&step_add},
      {CODE_SUB, &&step_sub},
      {CODE_SHL, &&step_shl},
      {CODE_SHR, &&step_shr},
      {CODE_GT, &&step_gt},
      {CODE_GE, &&step_ge},
      {CODE_LT, &&step_lt},
      {CODE_LE, &&step_le},
      {CODE_EQ, &&step_eq},
      {CODE_NE, &&step_ne},
      {CODE_BIT_OR, &&step_bit_or},
      {CODE_BIT_AND, &&step_bit_and},
      {CODE_BIT_XOR, &&step_bit_xor},
      {CODE_AND, &&step_and},
      {CODE_OR, &&step_or},
      {CODE_INC_LOCAL, &&step_inc_local},
      {CODE_DEC_LOCAL, &&step_dec_local},
      {CODE_INC, &&step_inc},
      {CODE_DEC, &&step_dec},
      {CODE_MUL_ASSIGN, &&step_mul_assign},
      {CODE_DIV_ASSIGN, &&step_div_assign},
      {CODE_MOD_ASSIGN, &&step_mod_assign},
      {CODE_ADD_ASSIGN, &&step_add_assign},
      {CODE_SUB_ASSIGN, &&step_sub_assign},
      {CODE_SHL_ASSIGN, &&step_shl_assign},
      {CODE_SHR_ASSIGN, &&step_shr_assign},
      {CODE_BIT_OR_ASSIGN, &&step_bit_or_assign},
      {CODE_BIT_AND_ASSIGN, &&step_bit_and_assign},
      {CODE_BIT_XOR_ASSIGN, &&step_bit_xor_assign},
      {CODE_FUSED_MATH_FIRST + (CODE_MUL - CODE_MUL), &&step_fused_mul},
      {CODE_FUSED_MATH_FIRST + (CODE_DIV - CODE_MUL), &&step_fused_div},
      {CODE_FUSED_MATH_FIRST + (CODE_MOD - CODE_MUL), &&step_fused_mod},
      {CODE_FUSED_MATH_FIRST + (CODE_ADD - CODE_MUL), &&step_fused_add},
      {CODE_FUSED_MATH_FIRST + (CODE_SUB - CODE_MUL), &&step_fused_sub},
      {CODE_FUSED_MATH_FIRST + (CODE_SHL - CODE_MUL), &&step_fused_shl},
      {CODE_FUSED_MATH_FIRST + (CODE_SHR - CODE_MUL), &&step_fused_shr},
      {CODE_FUSED_MATH_FIRST + (CODE_GT - CODE_MUL), &&step_fused_gt},
      {CODE_FUSED_MATH_FIRST + (CODE_GE - CODE_MUL), &&step_fused_ge},
      {CODE_FUSED_MATH_FIRST + (CODE_LT - CODE_MUL), &&step_fused_lt},
      {CODE_FUSED_MATH_FIRST + (CODE_LE - CODE_MUL), &&step_fused_le},
      {CODE_FUSED_MATH_FIRST + (CODE_EQ - CODE_MUL), &&step_fused_eq},
      {CODE_FUSED_MATH_FIRST + (CODE_NE - CODE_MUL), &&step_fused_ne},
      {CODE_FUSED_MATH_FIRST + (CODE_BIT_OR - CODE_MUL), &&step_fused_bit_or},
      {CODE_FUSED_MATH_FIRST + (CODE_BIT_AND - CODE_MUL), &&step_fused_bit_and},
      {CODE_FUSED_MATH_FIRST + (CODE_BIT_XOR - CODE_MUL), &&step_fused_bit_xor},
      {CODE_FUSED_MEMBER_FIRST + (CODE_MUL - CODE_MUL), &&step_member_mul},
      {CODE_FUSED_MEMBER_FIRST + (CODE_DIV - CODE_MUL), &&step_member_div},
      {CODE_FUSED_MEMBER_FIRST + (CODE_MOD - CODE_MUL), &&step_member_mod},
      {CODE_FUSED_MEMBER_FIRST + (CODE_ADD - CODE_MUL), &&step_member_add},
      {CODE_FUSED_MEMBER_FIRST + (CODE_SUB - CODE_MUL), &&step_member_sub},
      {CODE_FUSED_MEMBER_FIRST + (CODE_SHL - CODE_MUL), &&step_member_shl},
      {CODE_FUSED_MEMBER_FIRST + (CODE_SHR - CODE_MUL), &&step_member_shr},
      {CODE_FUSED_MEMBER_FIRST + (CODE_GT - CODE_MUL), &&step_member_gt},
      {CODE_FUSED_MEMBER_FIRST + (CODE_GE - CODE_MUL), &&step_member_ge},
      {CODE_FUSED_MEMBER_FIRST + (CODE_LT - CODE_MUL), &&step_member_lt},
      {CODE_FUSED_MEMBER_FIRST + (CODE_LE - CODE_MUL), &&step_member_le},
      {CODE_FUSED_MEMBER_FIRST + (CODE_EQ - CODE_MUL), &&step_member_eq},
      {CODE_FUSED_MEMBER_FIRST + (CODE_NE - CODE_MUL), &&step_member_ne},
      {CODE_FUSED_MEMBER_FIRST + (CODE_BIT_OR - CODE_MUL), &&step_member_bit_or},
      {CODE_FUSED_MEMBER_FIRST + (CODE_BIT_AND - CODE_MUL), &&step_member_bit_and},
      {CODE_FUSED_MEMBER_FIRST + (CODE_BIT_XOR - CODE_MUL), &&step_member_bit_xor},
      {CODE_FUSED_ELEMENT, &&step_fused_element},
      {CODE_FUSED_EXPRESSION, &&step_fused_expression},
      {CODE_FUSED_CONCAT, &&step_fused_concat},
  };
  static const DispatchTable table = MakeDispatchTable(&&step_other, kLabels);

  // The cells a callee of this frame's call steps borrows (raw storage:
  // the frame that borrows them initialises every cell it uses); between
  // calls, the fused steps keep their results in them.
  alignas(QMObject) unsigned char spareBytes[sizeof(QMObject) * kSpareCells];
  QMObject* const spare = reinterpret_cast<QMObject*>(spareBytes);

  int32_t index = frame->index;
  CodeBase* node;
  int32_t code;
  FunctionCode* callee = nullptr;  // a call step's function and receiver, for enter_call
  ClassObject* receiver = nullptr;
  CallFrame* entered = nullptr;  // the frame a call or new step opened, or the caller, or null

#ifdef QM_RUN_BUDGET
  // Not while a finally part's failure waits for its try end.
#define QM_BUDGET_CHECK()                                                                      \
  if (g_qmRunBudgetSpent != nullptr && exception == nullptr && g_qmRunBudgetSpent(this)) [[unlikely]] { \
    Raise(new QMUserException("BudgetException", "the run budget is spent"));                \
    goto failed;                                                                               \
  }
#else
#define QM_BUDGET_CHECK()
#endif
  // Fetch node index, poll the attention word, jump to its step.
#define QM_DISPATCH()                                                     \
  do {                                                                    \
    if (index >= count) [[unlikely]] goto fell_off;                       \
    node = nodes[index].get();                                            \
    if (attention.load(std::memory_order_relaxed) != 0) [[unlikely]] {    \
      frame->index = index;                                               \
      Attend(*frame, node->line);                                         \
    }                                                                     \
    QM_BUDGET_CHECK()                                                     \
    code = node->LoadType();                                              \
    goto* table.Target(code);                                             \
  } while (0)
#define QM_NEXT() \
  do {            \
    ++index;      \
    QM_DISPATCH(); \
  } while (0)
#define QM_MATH_STEP(label, CODE)                                         \
  label:                                                                  \
  if (!RunMath<CODE>(static_cast<const CodeMath3*>(node))) goto failed;   \
  QM_NEXT();
  // A compound assignment to a local (no path), or to the value a kept
  // subscript read holds (a[k] += v), takes its cell at once; every other
  // target goes through the generic resolution.
#define QM_MATH_ASSIGN_STEP(label, CODE)                                                        \
  label: {                                                                                      \
    const auto* assign = static_cast<const CodeMathAssign*>(node);                              \
    const OperandRoot root = assign->operand.LoadRoot();                                        \
    QMObject* cell;                                                                             \
    if (root.kind == OPERAND_LOCAL && !assign->operand.HasPath() && root.index >= 0 &&          \
        root.index < frame->localCount) [[likely]] {                                             \
      cell = &locals[root.index];                                                               \
    } else if (root.kind == OPERAND_BRACKET && !assign->operand.HasPath() && !bracketStack.Empty()) { \
      cell = &bracketStack.Top().value;                                                         \
    } else {                                                                                    \
      goto step_other;                                                                          \
    }                                                                                           \
    if (!RunLocalMathAssign<CODE>(assign, *cell)) goto failed;                                  \
    QM_NEXT();                                                                                  \
  }

  QM_DISPATCH();

step_move_l: {
  QMObject& slot = locals[static_cast<const CodeMoveIndex*>(node)->slot];
  ValueRelease(slot);
  if (!operandStack.Pop(slot)) slot.SetNull();
  QM_NEXT();
}
step_move_const_l: {
  const auto* store = static_cast<const CodeMoveIndexConst*>(node);
  QMObject& slot = locals[store->slot];
  ValueRelease(slot);
  slot = store->constant;
  QM_NEXT();
}
step_push_const: {
  const auto* push = static_cast<const CodePush3*>(node);
  if (!CheckedPush(operandStack, push->constant.value_or(QMObject{}))) goto failed;
  QM_NEXT();
}
step_push_this: {
  QMObject self;
  if (frame->self != nullptr) self.SetClassObject(frame->self);
  if (!CheckedPush(operandStack, self)) goto failed;
  ValueAddRef(self);
  QM_NEXT();
}
step_push_l: {
  const auto* push = static_cast<const CodePush3*>(node);
  const QMObject& value = locals[push->operand.LoadIndex()];
  if (!CheckedPush(operandStack, value)) goto failed;
  ValueAddRef(value);
  QM_NEXT();
}
  // A member of an object in a local (p.x, p.x = v): the inline road of
  // MemberAccess.h; whatever it leaves (longer paths, methods, errors,
  // conflicts) runs as the general step.
step_push_l_p: {
  const PropertyBase& operand = static_cast<const CodePush3*>(node)->operand;
  if (!PushDirectMember(locals[operand.LoadIndex()], operand.path)) [[unlikely]] goto step_other;
  QM_NEXT();
}
step_move_l_p: {
  const auto* store = static_cast<const CodeMoveIndexObj*>(node);
  if (!StoreDirectMember(store->path, nullptr, locals[store->slot])) [[unlikely]] goto step_other;
  QM_NEXT();
}
step_move_const_l_p: {
  const auto* store = static_cast<const CodeMoveIndexObjConst*>(node);
  if (!StoreDirectMember(store->path, &store->constant, locals[store->slot])) [[unlikely]] goto step_other;
  QM_NEXT();
}
step_call_func: {
  // A script callee runs in this activation; a native goes straight to its
  // protocol; missing functions and records without a body take the general
  // call, which reports them.
  const auto* call = static_cast<const CodeCall3*>(node);
  callee = gc.program.FunctionAt(call->operand.LoadIndex());
  if (callee == nullptr || callee->kind != FUNCTION_SCRIPT) [[unlikely]] {
    const bool called = callee != nullptr && callee->kind == FUNCTION_NATIVE
                            ? CallNative(call->argCount, call->line, call->discard != 0, callee, nullptr,
                                         call->toResultStack != 0)
                            : RunCallFunc(call);
    if (!called) goto failed;
    QM_NEXT();
  }
  receiver = nullptr;
  goto enter_call;
}
step_call_method: {
  const auto* call = static_cast<const CodeCall3*>(node);
  receiver = frame->self;
  callee = MethodOf(call, receiver, call->operand.LoadIndex());
  if (callee == nullptr) [[unlikely]] goto failed;
  goto enter_call;
}
step_call_virtual: {
  const auto* call = static_cast<const CodeCall3*>(node);
  receiver = frame->self;
  callee = VirtualMethodOf(call, receiver, call->operand.LoadIndex());
  if (callee == nullptr) [[unlikely]] goto failed;
  goto enter_call;
}
  // A constructor runs in this activation as a script callee does.
step_new:
  frame->index = index;
  entered = EnterNew(static_cast<CodeNew3*>(node), *frame);
  goto run_entered;
enter_call:
  frame->index = index;
  entered = EnterCall(static_cast<CodeCall3*>(node), callee, receiver, *frame, spare);
run_entered:
  if (entered == frame) QM_NEXT();  // it ran on the general road
  if (entered == nullptr) [[unlikely]] goto failed_synced;
  frame = entered;
  QM_LOAD_FRAME();
  index = 0;
  QM_DISPATCH();
  // A subscript on a local: an in-place container's element inline
  // (ElementAccess.h), everything else through the hooks' way.
step_bracket_l: {
  const auto* subscript = static_cast<const CodeCallBracket3*>(node);
  const QMObject& root = locals[subscript->operand.LoadIndex()];
  if (!ReadElementOf(subscript, root) && !BracketOnValue(node, false, root)) goto failed;
  QM_NEXT();
}
step_bracket_set_l: {
  const auto* subscript = static_cast<const CodeCallBracketSet3*>(node);
  const QMObject& root = locals[subscript->operand.LoadIndex()];
  if (!WriteElementOf(subscript, root) && !BracketOnValue(node, true, root)) goto failed;
  QM_NEXT();
}
step_bracket_set_catch:
  if (!RunBracketCallSetBCatch()) goto failed;
  QM_NEXT();
step_jump_false:
  if (!PopTruth()) index = static_cast<const CodeJump3*>(node)->target;
  QM_NEXT();
step_jump_true:
  if (PopTruth()) index = static_cast<const CodeJump3*>(node)->target;
  QM_NEXT();
step_goto: {
  const auto* jump = static_cast<const CodeGoto3*>(node);
  if (jump->leaves != 0) [[unlikely]] {
    frame->index = index;
    RunJumpOut(jump, *frame);
    index = frame->index;
    QM_NEXT();
  }
  index = jump->target;
  // A break or continue out of a try block leaves it here.
  if (HasOpenTry(*frame)) [[unlikely]] {
    frame->index = index;
    LeaveTryBlocks(*frame, index + 1);
    index = frame->index;
  }
  QM_NEXT();
}
step_return: {
  // The usual return ends the frame here: no try block open and no return
  // under way, no loop left open, and the value, if any, is what the
  // function yields (an expected value that is missing, or one that is not
  // yielded, takes the general step).
  const auto* ret = static_cast<const CodeReturn3*>(node);
  if (!frame->returning && !HasOpenTry(*frame) && forEachStack.Mark() == frame->entry.forEach &&
      (ret->valueCount >= 1) == (frame->function->returnsValue != 0)) [[likely]] {
    goto frame_done;
  }
}
  frame->index = index;
  switch (RunReturn(static_cast<const CodeReturn3*>(node), *frame)) {
    case StepResult::kNext: break;
    case StepResult::kFailed: goto failed_synced;
    case StepResult::kFinished: goto frame_done;
    case StepResult::kFrameFailed: goto frame_failed;
  }
  index = frame->index;
  QM_NEXT();
step_not:
  (void)RunNotIs();
  QM_NEXT();
step_and:
  index = RunShortCircuit(static_cast<const CodeEAndEOr3*>(node), index, false);
  QM_NEXT();
step_or:
  index = RunShortCircuit(static_cast<const CodeEAndEOr3*>(node), index, true);
  QM_NEXT();
step_inc_local: {
  const auto* step = static_cast<const CodeSelfAddDecLocal*>(node);
  if (!RunSelfAdd(locals[step->slot], step->push != 0)) goto failed;
  QM_NEXT();
}
step_dec_local: {
  const auto* step = static_cast<const CodeSelfAddDecLocal*>(node);
  if (!RunSelfDec(locals[step->slot], step->push != 0)) goto failed;
  QM_NEXT();
}
  // ++ and -- inside an expression: a local (no path) is stepped in its
  // cell; every other operand goes through the generic resolution.
step_inc:
step_dec: {
  const auto* step = static_cast<const CodeSelfAddDec3*>(node);
  const OperandRoot root = step->operand.LoadRoot();
  if (root.kind != OPERAND_LOCAL || step->operand.HasPath() || root.index < 0 || root.index >= frame->localCount)
      [[unlikely]] {
    goto step_other;
  }
  if (!StepCell(locals[root.index], code == CODE_INC ? 1 : -1, step->push != 0)) goto failed;
  QM_NEXT();
}

  QM_MATH_STEP(step_mul, CODE_MUL)
  QM_MATH_STEP(step_div, CODE_DIV)
  QM_MATH_STEP(step_mod, CODE_MOD)
  QM_MATH_STEP(step_add, CODE_ADD)
  QM_MATH_STEP(step_sub, CODE_SUB)
  QM_MATH_STEP(step_shl, CODE_SHL)
  QM_MATH_STEP(step_shr, CODE_SHR)
  QM_MATH_STEP(step_gt, CODE_GT)
  QM_MATH_STEP(step_ge, CODE_GE)
  QM_MATH_STEP(step_lt, CODE_LT)
  QM_MATH_STEP(step_le, CODE_LE)
  QM_MATH_STEP(step_eq, CODE_EQ)
  QM_MATH_STEP(step_ne, CODE_NE)
  QM_MATH_STEP(step_bit_or, CODE_BIT_OR)
  QM_MATH_STEP(step_bit_and, CODE_BIT_AND)
  QM_MATH_STEP(step_bit_xor, CODE_BIT_XOR)

  // A fused operator step; from an operator it does not compute, the run
  // goes on as its nodes (FusedSteps.h).
#define QM_FUSED_STEP(label, CODE)                                                                     \
  label:                                                                                               \
  if (CodeBase* instead = RunFusedMath<CODE>(static_cast<const CodeFusedMath*>(node), locals, spare, index)) \
      [[unlikely]] {                                                                                   \
    node = instead;                                                                                    \
    code = node->LoadType();                                                                           \
    goto redispatch;                                                                                   \
  }                                                                                                    \
  QM_NEXT();
  QM_FUSED_STEP(step_fused_mul, CODE_MUL)
  QM_FUSED_STEP(step_fused_div, CODE_DIV)
  QM_FUSED_STEP(step_fused_mod, CODE_MOD)
  QM_FUSED_STEP(step_fused_add, CODE_ADD)
  QM_FUSED_STEP(step_fused_sub, CODE_SUB)
  QM_FUSED_STEP(step_fused_shl, CODE_SHL)
  QM_FUSED_STEP(step_fused_shr, CODE_SHR)
  QM_FUSED_STEP(step_fused_gt, CODE_GT)
  QM_FUSED_STEP(step_fused_ge, CODE_GE)
  QM_FUSED_STEP(step_fused_lt, CODE_LT)
  QM_FUSED_STEP(step_fused_le, CODE_LE)
  QM_FUSED_STEP(step_fused_eq, CODE_EQ)
  QM_FUSED_STEP(step_fused_ne, CODE_NE)
  QM_FUSED_STEP(step_fused_bit_or, CODE_BIT_OR)
  QM_FUSED_STEP(step_fused_bit_and, CODE_BIT_AND)
  QM_FUSED_STEP(step_fused_bit_xor, CODE_BIT_XOR)
step_fused_expression: {
  const Takeover went = RunFusedExpression(operandStack, static_cast<const CodeFusedMath*>(node), locals, spare, index);
  index = went.position;
  if (went.node != nullptr) [[unlikely]] {
    node = went.node;
    code = node->LoadType();
    goto redispatch;
  }
  QM_NEXT();
}

step_fused_concat:
  if (!RunFusedConcat(static_cast<const CodeFusedConcat*>(node), locals)) goto failed;
  index += static_cast<const CodeFusedConcat*>(node)->span - 1;
  QM_NEXT();

  // A fused step on members: the same fallback to the node it replaced.
#define QM_FUSED_MEMBER_STEP(label, CODE)                                                             \
  label:                                                                                              \
  {                                                                                                   \
    const int32_t next = RunFusedMember<CODE>(static_cast<const CodeFusedMember*>(node), locals, index); \
    if (next == kFallBack) [[unlikely]] {                                                             \
      node = static_cast<const CodeFusedMember*>(node)->original.get();                               \
      code = node->LoadType();                                                                        \
      goto redispatch;                                                                                \
    }                                                                                                 \
    index = next;                                                                                     \
  }                                                                                                   \
  QM_NEXT();
  QM_FUSED_MEMBER_STEP(step_member_mul, CODE_MUL)
  QM_FUSED_MEMBER_STEP(step_member_div, CODE_DIV)
  QM_FUSED_MEMBER_STEP(step_member_mod, CODE_MOD)
  QM_FUSED_MEMBER_STEP(step_member_add, CODE_ADD)
  QM_FUSED_MEMBER_STEP(step_member_sub, CODE_SUB)
  QM_FUSED_MEMBER_STEP(step_member_shl, CODE_SHL)
  QM_FUSED_MEMBER_STEP(step_member_shr, CODE_SHR)
  QM_FUSED_MEMBER_STEP(step_member_gt, CODE_GT)
  QM_FUSED_MEMBER_STEP(step_member_ge, CODE_GE)
  QM_FUSED_MEMBER_STEP(step_member_lt, CODE_LT)
  QM_FUSED_MEMBER_STEP(step_member_le, CODE_LE)
  QM_FUSED_MEMBER_STEP(step_member_eq, CODE_EQ)
  QM_FUSED_MEMBER_STEP(step_member_ne, CODE_NE)
  QM_FUSED_MEMBER_STEP(step_member_bit_or, CODE_BIT_OR)
  QM_FUSED_MEMBER_STEP(step_member_bit_and, CODE_BIT_AND)
  QM_FUSED_MEMBER_STEP(step_member_bit_xor, CODE_BIT_XOR)
  // A fused subscript step; what it does not serve runs as the key push it
  // replaced, and from there as the nodes that follow.
step_fused_element:
  if (!RunFusedElement(static_cast<const CodeFusedElement*>(node), locals, index)) [[unlikely]] {
    node = static_cast<const CodeFusedElement*>(node)->original.get();
    code = node->LoadType();
    goto redispatch;
  }
  QM_NEXT();

  QM_MATH_ASSIGN_STEP(step_mul_assign, CODE_MUL)
  QM_MATH_ASSIGN_STEP(step_div_assign, CODE_DIV)
  QM_MATH_ASSIGN_STEP(step_mod_assign, CODE_MOD)
  QM_MATH_ASSIGN_STEP(step_add_assign, CODE_ADD)
  QM_MATH_ASSIGN_STEP(step_sub_assign, CODE_SUB)
  QM_MATH_ASSIGN_STEP(step_shl_assign, CODE_SHL)
  QM_MATH_ASSIGN_STEP(step_shr_assign, CODE_SHR)
  QM_MATH_ASSIGN_STEP(step_bit_or_assign, CODE_BIT_OR)
  QM_MATH_ASSIGN_STEP(step_bit_and_assign, CODE_BIT_AND)
  QM_MATH_ASSIGN_STEP(step_bit_xor_assign, CODE_BIT_XOR)

  // The less frequent steps take the frame's own index: they are written
  // for it (jumps through foreach, try blocks and switch change it).
step_other:
  frame->index = index;
  switch (code) {
    // ---- names resolved on their first run: the node becomes the form
    // that addresses its root by index, which runs at once
    case CODE_MOVE_GN: case CODE_MOVE_CONST_GN: case CODE_MOVE_MQ: case CODE_MOVE_MC:
    case CODE_MOVE_CONST_MQ: case CODE_MOVE_CONST_MC: case CODE_MOVE_TN: case CODE_MOVE_CONST_TN:
    case CODE_MOVE_GN_P: case CODE_MOVE_CONST_GN_P: case CODE_MOVE_MQ_P: case CODE_MOVE_MC_P:
    case CODE_MOVE_CONST_MQ_P: case CODE_MOVE_CONST_MC_P: case CODE_MOVE_TN_P: case CODE_MOVE_CONST_TN_P:
    case CODE_PUSH_GN: case CODE_PUSH_MQ: case CODE_PUSH_MC: case CODE_PUSH_TN:
    case CODE_PUSH_GN_P: case CODE_PUSH_MQ_P: case CODE_PUSH_MC_P: case CODE_PUSH_TN_P:
    case CODE_CALL_GN: case CODE_CALL_MQ: case CODE_CALL_MC:
    case CODE_CALL_GN_P: case CODE_CALL_MQ_P: case CODE_CALL_MC_P: case CODE_CALL_TN_P:
    case CODE_BRACKET_GN: case CODE_BRACKET_MQ: case CODE_BRACKET_MC: case CODE_BRACKET_TN:
    case CODE_BRACKET_GN_P: case CODE_BRACKET_MQ_P: case CODE_BRACKET_MC_P: case CODE_BRACKET_TN_P:
    case CODE_BRACKET_SET_GN: case CODE_BRACKET_SET_MQ: case CODE_BRACKET_SET_MC: case CODE_BRACKET_SET_TN:
    case CODE_BRACKET_SET_GN_P: case CODE_BRACKET_SET_MQ_P: case CODE_BRACKET_SET_MC_P:
    case CODE_BRACKET_SET_TN_P:
    case CODE_INVOKE_GN: case CODE_INVOKE_MQ: case CODE_INVOKE_MC: case CODE_INVOKE_TN:
    case CODE_INVOKE_GN_P: case CODE_INVOKE_MQ_P: case CODE_INVOKE_MC_P: case CODE_INVOKE_TN_P:
      if (!ResolveName(node, code, *frame, code)) goto failed_synced;
      goto redispatch;

    // ---- stores into variables and members
    case CODE_MOVE_GI:
    case CODE_MOVE_TI: {
      const auto* store = static_cast<const CodeMoveName*>(node);
      QMObjectHandle* handle =
          RootHandle(code == CODE_MOVE_GI, store->index.load(std::memory_order_relaxed), store->rootName, *frame);
      if (handle == nullptr || !RunMoveVariable(handle, store->rootName, nullptr)) goto failed_synced;
      break;
    }
    case CODE_MOVE_CONST_GI:
    case CODE_MOVE_CONST_TI: {
      const auto* store = static_cast<const CodeMoveNameConst*>(node);
      QMObjectHandle* handle = RootHandle(code == CODE_MOVE_CONST_GI, store->index.load(std::memory_order_relaxed),
                                          store->rootName, *frame);
      if (handle == nullptr || !RunMoveVariable(handle, store->rootName, &store->constant)) goto failed_synced;
      break;
    }

    // ---- stores through a path
    case CODE_MOVE_L_P: {
      const auto* store = static_cast<const CodeMoveIndexObj*>(node);
      if (!RunMovObj(store->path, locals[store->slot])) goto failed_synced;
      break;
    }
    case CODE_MOVE_L_P_SUPER: {
      const auto* store = static_cast<const CodeMoveIndexObj*>(node);
      if (!RunMovObjSuper(store->path, store->superCounts, locals[store->slot])) goto failed_synced;
      break;
    }
    case CODE_MOVE_CONST_L_P: {
      const auto* store = static_cast<const CodeMoveIndexObjConst*>(node);
      if (!RunMovObjConst(store->path, store->constant, locals[store->slot])) goto failed_synced;
      break;
    }
    case CODE_MOVE_CONST_L_P_SUPER: {
      const auto* store = static_cast<const CodeMoveIndexObjConst*>(node);
      if (!RunMovObjConstSuper(store->path, store->superCounts, store->constant, locals[store->slot])) {
        goto failed_synced;
      }
      break;
    }
    case CODE_MOVE_GI_P:
    case CODE_MOVE_TI_P: {
      const auto* store = static_cast<const CodeMoveNameObj*>(node);
      QMObjectHandle* root =
          RootHandle(code == CODE_MOVE_GI_P, store->index.load(std::memory_order_relaxed), store->rootName, *frame);
      if (root == nullptr || !RunMovNameObj(store, root)) goto failed_synced;
      break;
    }
    case CODE_MOVE_CONST_GI_P:
    case CODE_MOVE_CONST_TI_P: {
      const auto* store = static_cast<const CodeMoveNameObjConst*>(node);
      QMObjectHandle* root = RootHandle(code == CODE_MOVE_CONST_GI_P, store->index.load(std::memory_order_relaxed),
                                        store->rootName, *frame);
      if (root == nullptr || !RunMovNameObjConst(store, root)) goto failed_synced;
      break;
    }
    case CODE_MOVE_S1_P:
    case CODE_MOVE_S1_P_SUPER:
    case CODE_MOVE_CONST_S1_P:
    case CODE_MOVE_CONST_S1_P_SUPER:
      if (!RunMoveStackRoot(node, code)) goto failed_synced;
      break;

    // ---- pushes of variables, function values and paths
    case CODE_PUSH_GI:
    case CODE_PUSH_TI: {
      const PropertyBase& operand = static_cast<const CodePush3*>(node)->operand;
      QMObjectHandle* handle = RootHandle(code == CODE_PUSH_GI, operand.LoadIndex(),
                                          operand.rootName, *frame);
      if (handle == nullptr || !RunPushObject(operand.rootName, handle)) goto failed_synced;
      break;
    }
    case CODE_PUSH_FUNC:
      if (!PushFunctionValue(nullptr, static_cast<const CodePush3*>(node)->operand.LoadIndex())) {
        goto failed_synced;
      }
      break;
    case CODE_PUSH_METHOD: {
      const PropertyBase& operand = static_cast<const CodePush3*>(node)->operand;
      if (frame->self == nullptr) [[unlikely]] {
        (void)Raise(new QMClassProNotFindException(std::string(), operand.rootName, 0));
        goto failed_synced;
      }
      if (!PushFunctionValue(frame->self, operand.LoadIndex())) goto failed_synced;
      break;
    }
    case CODE_PUSH_L_P:
    case CODE_PUSH_L_P_SUPER: {
      const PropertyBase& operand = static_cast<const CodePush3*>(node)->operand;
      const QMObject& root = locals[operand.LoadIndex()];
      if (!PushPathValue(root, operand.path, code == CODE_PUSH_L_P_SUPER ? operand.superCounts
                                                                          : PropertyBase::NoSuperCounts())) {
        goto failed_synced;
      }
      break;
    }
    case CODE_PUSH_GI_P:
    case CODE_PUSH_GI_P_SUPER:
    case CODE_PUSH_TI_P:
    case CODE_PUSH_TI_P_SUPER: {
      // A member of this at the root is held like a global: another
      // interpreter may be writing it.
      const PropertyBase& operand = static_cast<const CodePush3*>(node)->operand;
      const bool global = code == CODE_PUSH_GI_P || code == CODE_PUSH_GI_P_SUPER;
      const bool super = code == CODE_PUSH_GI_P_SUPER || code == CODE_PUSH_TI_P_SUPER;
      QMObjectHandle* root =
          RootHandle(global, operand.LoadIndex(), operand.rootName, *frame);
      if (root == nullptr ||
          !RunPushObjLockSuper(operand.rootName, operand.path,
                               super ? operand.superCounts : PropertyBase::NoSuperCounts(), root)) {
        goto failed_synced;
      }
      break;
    }
    case CODE_PUSH_S1_P:
    case CODE_PUSH_S1_P_SUPER: {
      const PropertyBase& operand = static_cast<const CodePush3*>(node)->operand;
      QMObject root;
      (void)operandStack.Pop(root);
      const bool pushed = PushPathValue(
          root, operand.path, code == CODE_PUSH_S1_P_SUPER ? operand.superCounts : PropertyBase::NoSuperCounts());
      ValueRelease(root);
      if (!pushed) goto failed_synced;
      break;
    }

    // ---- capture and print
    case CODE_CATCH:
      if (!RunCatch(static_cast<CodeCatch3*>(node), *frame)) goto failed_synced;
      break;
    case CODE_PRINT:
      if (!RunPrint(static_cast<const CodePrint3*>(node))) goto failed_synced;
      break;

    // ---- calls
    case CODE_CALL_TN:
      if (!RunCallTN(static_cast<CodeCall3*>(node), *frame)) goto failed_synced;
      break;
    case CODE_CALL_L_P:
    case CODE_CALL_L_P_SUPER: {
      const auto* call = static_cast<const CodeCall3*>(node);
      const QMObject& root = locals[call->operand.LoadIndex()];
      if (!(code == CODE_CALL_L_P ? RunCallObj(call, root) : RunCallObjSuper(call, root))) goto failed_synced;
      break;
    }
    case CODE_CALL_GI_P:
    case CODE_CALL_GI_P_SUPER:
    case CODE_CALL_TI_P:
    case CODE_CALL_TI_P_SUPER: {
      const auto* call = static_cast<const CodeCall3*>(node);
      const bool global = code == CODE_CALL_GI_P || code == CODE_CALL_GI_P_SUPER;
      QMObjectHandle* root =
          RootHandle(global, call->operand.LoadIndex(), call->operand.rootName, *frame);
      if (root == nullptr) goto failed_synced;
      if (!(code == CODE_CALL_GI_P || code == CODE_CALL_TI_P ? RunCallObjLock(call, root)
                                                              : RunCallObjSuperLock(call, root))) {
        goto failed_synced;
      }
      break;
    }
    case CODE_CALL_S2_P:
    case CODE_CALL_S2_P_SUPER: {
      // The parked root stays parked (a root) until the call has returned;
      // a failed call leaves it to the unwinding.
      const auto* call = static_cast<const CodeCall3*>(node);
      const int32_t parked = resultStack.Depth() - 1;
      const QMObject root = resultStack.Top();
      if (!(code == CODE_CALL_S2_P ? RunCallObj(call, root) : RunCallObjSuper(call, root))) goto failed_synced;
      DropParked(parked);
      break;
    }

    // ---- invoke
    case CODE_INVOKE_L: {
      const auto* call = static_cast<const CodeCall3*>(node);
      if (!RunInvokeCall(call, locals[call->operand.LoadIndex()])) goto failed_synced;
      break;
    }
    case CODE_INVOKE_GI:
    case CODE_INVOKE_TI: {
      const auto* call = static_cast<const CodeCall3*>(node);
      QMObjectHandle* variable = RootHandle(code == CODE_INVOKE_GI, call->operand.LoadIndex(),
                                            call->operand.rootName, *frame);
      if (variable == nullptr || !RunInvokeCallLock(call, variable)) goto failed_synced;
      break;
    }
    case CODE_INVOKE_L_P: {
      const auto* call = static_cast<const CodeCall3*>(node);
      if (!RunInvokeCallObj(call, locals[call->operand.LoadIndex()])) {
        goto failed_synced;
      }
      break;
    }
    case CODE_INVOKE_GI_P:
    case CODE_INVOKE_TI_P: {
      const auto* call = static_cast<const CodeCall3*>(node);
      QMObjectHandle* root = RootHandle(code == CODE_INVOKE_GI_P, call->operand.LoadIndex(),
                                        call->operand.rootName, *frame);
      if (root == nullptr || !RunInvokeCallObjLock(call, root)) goto failed_synced;
      break;
    }
    case CODE_INVOKE_S2:
    case CODE_INVOKE_S2_P: {
      // As the call on a parked root: it stays parked until the call has returned.
      const auto* call = static_cast<const CodeCall3*>(node);
      const int32_t parked = resultStack.Depth() - 1;
      const QMObject value = resultStack.Top();
      if (!(code == CODE_INVOKE_S2 ? RunInvokeCall(call, value) : RunInvokeCallObj(call, value))) goto failed_synced;
      DropParked(parked);
      break;
    }

    // ---- objects
    case CODE_SUPER_INIT:
      if (!RunSuperInit(static_cast<const CodeSuperInit3*>(node), frame->self, frame->function)) goto failed_synced;
      break;

    case CODE_SWITCH:
      if (!RunSwitch(static_cast<const CodeSwitch3*>(node), *frame)) goto failed_synced;
      break;
    case CODE_BRACKET_GI: case CODE_BRACKET_TI: case CODE_BRACKET_S2:
    case CODE_BRACKET_L_P: case CODE_BRACKET_L_P_SUPER: case CODE_BRACKET_GI_P: case CODE_BRACKET_GI_P_SUPER:
    case CODE_BRACKET_TI_P: case CODE_BRACKET_TI_P_SUPER: case CODE_BRACKET_S2_P: case CODE_BRACKET_S2_P_SUPER:
    case CODE_BRACKET_SET_GI: case CODE_BRACKET_SET_TI: case CODE_BRACKET_SET_S2:
    case CODE_BRACKET_SET_L_P: case CODE_BRACKET_SET_L_P_SUPER:
    case CODE_BRACKET_SET_GI_P: case CODE_BRACKET_SET_GI_P_SUPER:
    case CODE_BRACKET_SET_TI_P: case CODE_BRACKET_SET_TI_P_SUPER:
    case CODE_BRACKET_SET_S2_P: case CODE_BRACKET_SET_S2_P_SUPER:
      if (!RunBracketRoot(node, code, *frame)) goto failed_synced;
      break;
    case CODE_FOREACH:
      if (!RunForEach(static_cast<const CodeForEach3*>(node), *frame)) goto failed_synced;
      break;
    case CODE_FOREACH_NEXT:
      if (!RunForEachNext(static_cast<const CodeForEachNext3*>(node), locals, frame->index)) goto failed_synced;
      break;
    case CODE_FOREACH_DEL:
      if (!RunForEachDel()) goto failed_synced;
      break;
    case CODE_FOREACH_END: {
      ForEachCatch loop;
      if (!forEachStack.Pop(loop)) {
        (void)Raise(new QMForEachException());
        goto failed_synced;
      }
      EndForEach(loop);
      break;
    }

    case CODE_BNOT: (void)RunBNot(); break;

    case CODE_INC:
      if (!RunSelfAdd(static_cast<CodeSelfAddDec3*>(node), *frame)) goto failed_synced;
      break;
    case CODE_DEC:
      if (!RunSelfDec(static_cast<CodeSelfAddDec3*>(node), *frame)) goto failed_synced;
      break;
    case CODE_MUL_ASSIGN:
    case CODE_DIV_ASSIGN:
    case CODE_MOD_ASSIGN:
    case CODE_ADD_ASSIGN:
    case CODE_SUB_ASSIGN:
    case CODE_SHL_ASSIGN:
    case CODE_SHR_ASSIGN:
    case CODE_BIT_OR_ASSIGN:
    case CODE_BIT_AND_ASSIGN:
    case CODE_BIT_XOR_ASSIGN:
      if (!RunMathAssign(static_cast<CodeMathAssign*>(node), *frame)) goto failed_synced;
      break;

    case CODE_TRY:
      if (!RunTryBegin(static_cast<const CodeTryCatch3*>(node), *frame)) goto failed_synced;
      break;
    case CODE_TRY_END:
      switch (RunTryEnd(*frame)) {
        case StepResult::kNext: break;
        case StepResult::kFailed: goto failed_synced;
        case StepResult::kFinished: goto frame_done;
        case StepResult::kFrameFailed: goto frame_failed;
      }
      break;

    // A code that has a step but no case here fails its statement with
    // "UnsupportedException"; codes without a step run as empty steps.
    default:
      if (CodeHasStep(code)) [[unlikely]] {
        (void)RaiseNoStep(code);
        goto failed_synced;
      }
      break;
  }
  index = frame->index;
  QM_NEXT();

  // A name resolved: the node runs again as its resolved form.
redispatch:
  goto* table.Target(code);

failed:
  frame->index = index;
failed_synced:
  if (!FailStep(*frame, node->line)) goto frame_failed;
  index = frame->index;
  QM_NEXT();

  // The frame completed: its result, if any, is on the operand stack.
frame_done:
  if (frame->caller == nullptr) return true;
  {
    CallFrame* const done = frame;
    frame = done->caller;
    node = done->callNode;
    const bool delivered = LeaveFrame(*done, true);
    QM_LOAD_FRAME();
    index = frame->index;
    if (!delivered) [[unlikely]] goto failed_synced;
  }
  QM_NEXT();

  // The frame failed (its stack line added): so did the call that opened it.
frame_failed:
  if (frame->caller == nullptr) return false;
  {
    CallFrame* const failedFrame = frame;
    frame = failedFrame->caller;
    node = failedFrame->callNode;
    (void)LeaveFrame(*failedFrame, false);
    QM_LOAD_FRAME();
  }
  goto failed_synced;

#undef QM_MATH_STEP
#undef QM_FUSED_STEP
#undef QM_FUSED_MEMBER_STEP
#undef QM_MATH_ASSIGN_STEP
#undef QM_NEXT
#undef QM_DISPATCH
#undef QM_BUDGET_CHECK
#undef QM_LOAD_FRAME

fell_off: {
  frame->index = index;
  // Fell off the end: a function with a return statement yields null.
  const FunctionCode* const fn = frame->function;
  if (fn->returnsValue != 0 && !CheckedPush(operandStack, QMObject{})) [[unlikely]] {
    exception->AddExceptionStack(fn->file.c_str(), fn->name.c_str(), count > 0 ? nodes[count - 1]->line : 0);
    goto frame_failed;
  }
  goto frame_done;
}
}
