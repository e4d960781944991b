// FusedSteps: the run form of a function body, in which short runs of
// nodes that make up one binary operation become one step.
//
// The compiler emits an operation on locals as separate nodes: a push per
// operand, the operator, then a store or a conditional jump that takes the
// result (`i < n` as a loop condition is four nodes, `acc = acc % k` three).
// Linking replaces the first node of such a run by a fused step that fetches
// its operands straight from the local cells, the node's constants or the
// operand stack, applies the operator and hands the result to where the run
// would have put it: the stack, a local, or the jump.
//
// Invariants:
//  - the fused step takes the place of the run's first node and owns it;
//    the run's other nodes stay where they are, so a jump into the middle
//    of the run (the end of a short-circuit operand, say) finds the nodes it
//    always found;
//  - the fused step computes only what needs no reference and cannot fail:
//    two numeric operands (int, float, bool, uint, long). Any other operand,
//    a division by zero and a full operand stack run the original nodes one
//    by one from the first, with their usual results and errors;
//  - every node of a run has the same source line, so line events, break
//    points and the lines of exception stacks are the ones the nodes gave;
//  - the compiler's own listing of a body is unchanged: the lister shows a
//    fused step as the node it replaced.
#ifndef QM_ENGINE_VM_FUSEDSTEPS_H
#define QM_ENGINE_VM_FUSEDSTEPS_H

#include <cstdint>
#include <memory>

#include "CodeBase.h"
#include "CodeType.h"
#include "QMObject.h"

class FunctionCode;

// 270-285: a binary operator (CODE_MUL + type - CODE_FUSED_MATH_FIRST) with
// fetched operands, standing for `span` nodes from its own position.
class CodeFusedMath : public CodeBase {
 public:
  // Where an operand comes from. Stack operands are the top cells, the
  // right one on top.
  enum Source : uint8_t { kFromStack, kFromLocal, kFromConstant };
  // Where the result goes.
  enum Sink : uint8_t { kPushResult, kStoreLocal, kJumpIfFalse, kJumpIfTrue };

  CodeFusedMath(int32_t mathCode, std::unique_ptr<CodeBase> first)
      : CodeBase(CODE_FUSED_MATH_FIRST + (mathCode - CODE_MUL), first->line), original(std::move(first)) {}

  Source leftSource = kFromStack;
  Source rightSource = kFromStack;
  uint8_t stackOperands = 0;  // operands taken from the stack (popped), 0 to 2
  Sink sink = kPushResult;
  int32_t leftSlot = 0;   // the local of a kFromLocal operand
  int32_t rightSlot = 0;
  QMObject leftConstant;  // the value of a kFromConstant operand (a program constant: no reference)
  QMObject rightConstant;
  int32_t storeSlot = 0;   // kStoreLocal: the local that takes the result
  int32_t jumpTarget = 0;  // kJumpIfFalse, kJumpIfTrue: the jump's target
  int32_t span = 1;        // nodes the step stands for, its own position first
  // The node this step replaced; the step falls back to it for every case
  // it does not compute itself.
  std::unique_ptr<CodeBase> original;
};

// 286-301: a binary operator (CODE_MUL + type - CODE_FUSED_MEMBER_FIRST)
// of which an operand, or the place that takes the result, is one member of
// the object held in a local (`p.x + p.vx`, `p.x >= 1000` with its jump,
// `p.x = p.x - 1000`), standing for `span` nodes from its own position.
//
// A member is read and written as the one-member steps of MemberAccess.h
// do, each access taking and giving back its own lock-word hold in the
// order the nodes would; the step computes only when every access is
// granted on the inline road and both operands are numbers. Anything else
// (no object, a missing member, a method, a non-number, a refused hold, a
// division by zero, a full stack) changes nothing and runs the original
// nodes from the first, with their usual results and errors.
class CodeFusedMember : public CodeBase {
 public:
  enum Source : uint8_t { kFromLocal, kFromConstant, kFromMember, kFromStack };
  enum Sink : uint8_t { kPushResult, kStoreLocal, kJumpIfFalse, kJumpIfTrue, kStoreMember };

  // One operand: a local's value, a constant (a program constant: no
  // reference), the member `path` names in the object held in local
  // `slot`, or the operand stack's top (popped; one operand at most).
  struct Operand {
    Source source = kFromLocal;
    int32_t slot = 0;
    const MemberPath* path = nullptr;  // of the push node it stands for (kept by the body)
    QMObject constant;
  };

  CodeFusedMember(int32_t mathCode, std::unique_ptr<CodeBase> first)
      : CodeBase(CODE_FUSED_MEMBER_FIRST + (mathCode - CODE_MUL), first->line), original(std::move(first)) {}

  Operand left;
  Operand right;
  uint8_t stackOperands = 0;  // operands taken from the stack, 0 or 1
  Sink sink = kPushResult;
  int32_t storeSlot = 0;                  // kStoreLocal: the local; kStoreMember: the object's local
  const MemberPath* storePath = nullptr;  // kStoreMember: the member (of the store node)
  int32_t jumpTarget = 0;                 // kJumpIfFalse, kJumpIfTrue: the jump's target
  int32_t span = 1;                       // nodes the step stands for, its own position first
  // The node this step replaced; the step falls back to it for every case
  // it does not compute itself.
  std::unique_ptr<CodeBase> original;
};

// Builds the run form of a script body in place (once; later calls change
// nothing). Only for a body that no interpreter runs yet: linking calls it
// before the program starts.
void FuseSteps(FunctionCode& fn);

#endif  // QM_ENGINE_VM_FUSEDSTEPS_H
