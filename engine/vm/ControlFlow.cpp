// Control flow inside one frame: switch, return, try blocks and the
// unwinding of a failed step to the innermost try block (ExceptionError).
//
// A try block is a small state machine over the node index and three frame
// facts: the pending exception, the block's kept exception and the frame's
// return in progress.
//  - try part fails: the stacks go back to the block's depths, the exception
//    text goes into the catch variable, the catch part runs;
//  - catch part fails: the exception is kept in the block, the finally part
//    runs, the try end raises it again;
//  - finally part fails: the exception stays pending and the try end passes
//    it on (a kept one is deleted: the newer exception replaces it);
//  - return in the try or catch part: the finally parts of the blocks it
//    leaves run first, innermost first; the result waits on the operand stack;
//  - break or continue (a goto that leaves blocks): the same, and then the
//    jump lands; from a finally part it ends that part, dropping a return
//    under way or a kept exception.
//
// Invariants:
//  - a block is entered at its try node and left at its try end or by a
//    jump that counts it; a block whose region (try node + 1 .. after
//    position + 1) no longer holds the running node is discarded, with its
//    kept exception and the loops opened inside it, before the try stack is
//    read, in every step that reads the innermost block;
//  - a catch or a failure cuts every stack back to the recorded depths and
//    releases what each popped entry holds, so no statement can strand a
//    value, a capture, a bracket read or a parked call result.
#include <cassert>
#include <cinttypes>
#include <cstdio>

#include "CodeNodes.h"
#include "FunctionCode.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

// ---- switch -------------------------------------------------------------------

int32_t QuillmarVM3::SwitchKey(const QMObject& value) {
  switch (value.type) {
    case QM_TYPE_STRING: return CodeSwitch3::TextKey(value.value.stringVal->GetText());
    case QM_TYPE_FUNCTION: {
      // The bound object's address and the function index, as text.
      const FuncCallBack* function = value.value.funcVal;
      const auto bound = static_cast<long long>(reinterpret_cast<intptr_t>(function->boundObject));
      std::snprintf(scratch, sizeof scratch, "%lld%d", bound, function->functionIndex);
      return CodeSwitch3::TextKey(scratch);
    }
    case QM_TYPE_INT:
    case QM_TYPE_FLOAT:
    case QM_TYPE_BOOL:
    case QM_TYPE_CLASS_OBJECT:
    case QM_TYPE_UINT:
    case QM_TYPE_LONG: return CodeSwitch3::WordKey(value);
    default: return 0;  // null, and any tag beyond the value kinds
  }
}

bool QuillmarVM3::RunSwitch(const CodeSwitch3* node, CallFrame& frame) {
  QMObject value;
  (void)operandStack.Pop(value);
  if (node->textCases.empty()) {
    frame.index = node->TargetOf(SwitchKey(value));
  } else if (value.type == QM_TYPE_STRING) {
    // String labels: a CRC-32 hit alone never selects a case; the texts must
    // be equal, so a colliding text cannot take a branch it does not name.
    frame.index = node->TargetOfText(value.value.stringVal->View());
  } else if (value.type == QM_TYPE_FUNCTION) {
    (void)SwitchKey(value);  // writes the function value's text into scratch
    frame.index = node->TargetOfText(scratch);
  } else {
    frame.index = node->defaultTarget;
  }
  ValueRelease(value);
  return true;
}

// ---- try blocks ---------------------------------------------------------------

void QuillmarVM3::DropTryBlock(CallFrame& frame) {
  TryCatchCatch left;
  (void)tryCatchStack.Pop(left);
  delete left.kept;  // a jump out of a finally part drops the exception it would raise
  forEachStack.CutTo(left.depths.forEach, [this](ForEachCatch& loop) { EndForEach(loop); });
  if (frame.returning && tryCatchStack.Depth() < frame.returnTryDepth) {
    // A jump out of a finally part that a return was passing through
    // abandons the return and its result.
    operandStack.CutTo(left.depths.operand, [](QMObject& cell) { ValueRelease(cell); });
    frame.returning = false;
  }
}

void QuillmarVM3::LeaveTryBlocks(CallFrame& frame, int32_t next) {
  while (HasOpenTry(frame)) {
    const TryCatchCatch& top = tryCatchStack.Top();
    if (top.tryIndex < next && next <= top.node->afterPosition + 1) return;
    DropTryBlock(frame);
  }
}

void QuillmarVM3::RunJumpOut(const CodeGoto3* node, CallFrame& frame) {
  // A jump inside a finally part that a jump was passing through replaces it.
  frame.jumping = true;
  frame.jumpTarget = node->target;
  const int32_t depth = tryCatchStack.Depth() - node->leaves;
  const int32_t entry = tryCatchStack.DepthAt(frame.entry.tryCatch);
  frame.jumpTryDepth = depth > entry ? depth : entry;
  ContinueJump(frame);
}

void QuillmarVM3::ContinueJump(CallFrame& frame) {
  while (tryCatchStack.Depth() > frame.jumpTryDepth && HasOpenTry(frame)) {
    const CodeTryCatch3* node = tryCatchStack.Top().node;
    const bool hasFinally = node->afterPosition > node->catchEndPosition;
    if (hasFinally && frame.index <= node->catchEndPosition) {
      // Left from its try or catch part: the finally part runs first, and
      // its try end takes the jump on.
      frame.jumpFinallyDepth = tryCatchStack.Depth();
      frame.index = node->catchEndPosition;
      return;
    }
    // Left from its finally part (or it has none): the jump ends the block,
    // dropping a kept exception or a return under way.
    DropTryBlock(frame);
  }
  frame.jumping = false;
  frame.index = frame.jumpTarget;
}

bool QuillmarVM3::RunTryBegin(const CodeTryCatch3* node, CallFrame& frame) {
  // A block of this very try node still on the stack was left by a continue.
  LeaveTryBlocks(frame, frame.index);
  TryCatchCatch block;
  block.node = node;
  block.tryIndex = frame.index;
  block.depths = Depths();
  return CheckedPush(tryCatchStack, block);
}

StepResult QuillmarVM3::FinishReturn(CallFrame& frame) {
  forEachStack.CutTo(forEachStack.DepthAt(frame.entry.forEach), [this](ForEachCatch& loop) { EndForEach(loop); });
  frame.returning = false;
  return StepResult::kFinished;
}

StepResult QuillmarVM3::RunTryEnd(CallFrame& frame) {
  LeaveTryBlocks(frame, frame.index);
  IQMException* kept = nullptr;
  if (HasOpenTry(frame)) {
    TryCatchCatch closed;
    (void)tryCatchStack.Pop(closed);
    kept = closed.kept;
  }
  if (exception != nullptr) {
    // Failed in the finally part: the newer exception goes on.
    delete kept;
    return ExceptionError(frame) == 0 ? StepResult::kNext : StepResult::kFrameFailed;
  }
  if (kept != nullptr) {
    // Failed in the catch part: raised again now that the finally part ran.
    exception = kept;
    return ExceptionError(frame) == 0 ? StepResult::kNext : StepResult::kFrameFailed;
  }
  if (frame.jumping && tryCatchStack.Depth() < frame.jumpFinallyDepth) {
    // The finally part a break or continue ran has ended: the jump goes on.
    // (A return under way as well lies outside it: the jump is inside the
    // finally part that return runs, and goes first.)
    ContinueJump(frame);
    return StepResult::kNext;
  }
  if (frame.returning) {
    if (!HasOpenTry(frame)) return FinishReturn(frame);
    // The return goes on through the next enclosing finally part.
    if (tryCatchStack.Depth() < frame.returnTryDepth) frame.returnTryDepth = tryCatchStack.Depth();
    const int32_t catchEnd = tryCatchStack.Top().node->catchEndPosition;
    if (frame.index < catchEnd) frame.index = catchEnd;
  }
  return StepResult::kNext;
}

// ---- return -------------------------------------------------------------------

StepResult QuillmarVM3::RunReturn(const CodeReturn3* node, CallFrame& frame) {
  if (HasOpenTry(frame)) LeaveTryBlocks(frame, frame.index);
  const FunctionCode* fn = frame.function;
  const bool yields = fn->returnsValue != 0;
  if (node->valueCount < 1) {
    if (yields && !CheckedPush(operandStack, QMObject{})) return StepResult::kFailed;
  } else if (!yields) {
    // A function without the returns-value flag yields nothing.
    QMObject dropped;
    if (operandStack.Pop(dropped)) ValueRelease(dropped);
  }

  frame.jumping = false;  // a return inside a finally part run for a jump ends the jump
  if (frame.returning) {
    // A return inside the finally part of a return under way: the earlier
    // result stands, this one is dropped.
    if (yields) {
      QMObject dropped;
      if (operandStack.Pop(dropped)) ValueRelease(dropped);
    }
    if (HasOpenTry(frame) && frame.index >= tryCatchStack.Top().node->catchEndPosition) {
      return StepResult::kNext;
    }
  }
  if (HasOpenTry(frame)) {
    if (!frame.returning) {
      frame.returning = true;
      frame.returnTryDepth = tryCatchStack.Depth();
    }
    const int32_t catchEnd = tryCatchStack.Top().node->catchEndPosition;
    if (frame.index < catchEnd) frame.index = catchEnd;  // the finally part runs next
    return StepResult::kNext;
  }
  return FinishReturn(frame);
}

// ---- unwinding ----------------------------------------------------------------

int32_t QuillmarVM3::ExceptionError(CallFrame& frame) {
  LeaveTryBlocks(frame, frame.index);
  if (!HasOpenTry(frame)) {
    frame.returning = false;
    frame.jumping = false;
    return 1;
  }
  TryCatchCatch& block = tryCatchStack.Top();
  CutStacks(block.depths);
  // A block the return was passing through loses the return with its result
  // (cut above); a block opened inside a finally part keeps it going. A jump
  // likewise ends when the exception escapes the finally part run for it.
  if (frame.returning && tryCatchStack.Depth() - 1 < frame.returnTryDepth) frame.returning = false;
  if (frame.jumping && tryCatchStack.Depth() <= frame.jumpFinallyDepth) frame.jumping = false;

  const CodeTryCatch3* node = block.node;
  if (frame.index < node->catchPosition) {
    // The try part failed: the catch variable gets the exception's text.
    assert(node->catchSlot >= 0 && node->catchSlot < frame.localCount && "catch variable outside the locals");
    if (node->catchSlot >= 0 && node->catchSlot < frame.localCount) {
      QMObject& slot = frame.locals[node->catchSlot];
      ValueRelease(slot);
      QMString* text = stringPool.NewQMString(exception->GetAllException(), 0);
      if (text != nullptr) slot.SetString(text);
    }
    delete exception;
    exception = nullptr;
    frame.index = node->catchPosition;
  } else if (frame.index <= node->catchEndPosition) {
    // The catch part failed (its last node is at the catch-end position):
    // kept for the try end, after the finally part.
    delete block.kept;
    block.kept = exception;
    exception = nullptr;
    frame.index = node->catchEndPosition;
  } else {
    // The finally part failed: the try end passes it on.
    frame.index = node->afterPosition;
  }
  return 0;
}
