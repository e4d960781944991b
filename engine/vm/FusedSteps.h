// FusedSteps: the run form of a function body, in which short runs of
// nodes that compute one expression become one step.
//
// The compiler emits an expression as separate nodes: a push per operand,
// an operator node per operator, then a store or a conditional jump that
// takes the result (`i < n` as a loop condition is four nodes,
// `acc = (acc + ((i * j) ^ (i + j))) % k` eleven). Linking replaces the
// first node of such a run by a fused step that evaluates the run's
// operators in order, each from local cells, constants, earlier results of
// the run or values already on the operand stack, and hands the last result
// to where the run would have put it: the stack, a local, or the jump.
//
// A run of one operator computes it inline in the loop. A run of three or
// more (two cost less as a fused first operator followed by the second
// operator's own step) is evaluated out of the loop: on ints in value
// slots when every leaf is an int, else operator by operator on the cells.
//
// Invariants:
//  - the fused step takes the place of the run's first node and owns it;
//    the run's other nodes stay where they are, so a jump into the middle
//    of the run (the end of a short-circuit operand, say) finds the nodes it
//    always found;
//  - the fused step computes only what needs no reference and cannot fail:
//    operators on two numeric operands (int, float, bool, uint, long) whose
//    results feed further operators only while they are numbers. At the
//    first operator it does not compute (any other operand, a division by
//    zero) the values the run's earlier nodes would have left on the operand
//    stack are put there, and the operator's own node runs, then the nodes
//    after it one by one, with their usual results and errors. When the
//    stack has no room for those values, or for the result, the run's first
//    node runs instead, with nothing changed;
//  - every node of a run has the same source line, so line events, break
//    points and the lines of exception stacks are the ones the nodes gave;
//  - the compiler's own listing of a body is unchanged: the lister shows a
//    fused step as the node it replaced.
#ifndef QM_ENGINE_VM_FUSEDSTEPS_H
#define QM_ENGINE_VM_FUSEDSTEPS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "CodeBase.h"
#include "CodeType.h"
#include "QMObject.h"

class FunctionCode;

// 270-285: a run of one operator, CODE_MUL + type - CODE_FUSED_MATH_FIRST;
// 303: a run of several. Either stands for `span` nodes from its own
// position.
class CodeFusedMath : public CodeBase {
 public:
  // Operators one step evaluates at most (its results live in the calling
  // loop's spare cells while it runs, so at most kSpareCells).
  static constexpr size_t kMaxOperators = 8;

  // Where an operand comes from; the value indexes a table of four bases
  // (the frame's cells, the step's constants, the run's results, the
  // operand stack's top), so a fetch does not branch on the source.
  enum Source : uint8_t { kFromLocal, kFromConstant, kFromResult, kFromStack };
  // Where the last result goes.
  enum Sink : uint8_t { kPushResult, kStoreLocal, kJumpIfFalse, kJumpIfTrue };

  // One operand: the cell at `index` from its source's base. A stack
  // operand's index is minus its depth below the top when the step starts
  // (-1: the top cell), a result's the number of the operator that made it.
  struct Operand {
    Source source = kFromStack;
    int32_t index = 0;
  };

  // One operator of the run, in evaluation order; its result is result
  // number k for the k-th operator.
  struct Operator {
    int32_t code = 0;  // CODE_MUL..CODE_BIT_XOR
    Operand left;
    Operand right;
    // Where the nodes take over when this operator is not computed: its
    // node, at `position` nodes after the step's own. Before that node
    // runs, the `taken` top cells the earlier operators consumed leave the
    // stack and pending[pendingFirst, pendingFirst + pendingCount) are
    // pushed, deepest first: what the run's earlier nodes had pushed.
    CodeBase* node = nullptr;  // owned by the body (or by `original`)
    int32_t position = 0;
    int32_t taken = 0;
    int32_t pendingFirst = 0;
    int32_t pendingCount = 0;
  };

  // A run of several operators evaluated on ints alone, in value slots:
  // first the leaves (each local or stack cell read, once), then the int
  // constants, then one slot per operator's result.
  struct IntStep {
    uint8_t code = 0;   // the operator's code - CODE_MUL
    uint8_t left = 0;   // value slots of the operands
    uint8_t right = 0;
  };

  CodeFusedMath(int32_t mathCode, bool several, std::unique_ptr<CodeBase> first)
      : CodeBase(several ? CODE_FUSED_EXPRESSION : CODE_FUSED_MATH_FIRST + (mathCode - CODE_MUL), first->line),
        original(std::move(first)) {}

  // The first operator's operands, read without tables (most runs have
  // only this one): a local's slot, a constant, or a stack cell's index.
  Source leftSource = kFromStack;
  Source rightSource = kFromStack;
  int32_t leftSlot = 0;
  int32_t rightSlot = 0;
  QMObject leftConstant;
  QMObject rightConstant;
  std::vector<Operator> operators;  // one or more; the first one's code is the step's
  // The int form of a run of several operators: taken when every leaf is
  // an int (a constant that is not an int leaves it empty); any other
  // leaf, and any int result that is not an int (division by zero), takes
  // the general evaluation of `operators` instead.
  std::vector<Operand> intLeaves;
  std::vector<int32_t> intConstants;
  std::vector<IntStep> intSteps;
  std::vector<QMObject> constants;  // kFromConstant operands (program constants: no reference)
  std::vector<Operand> pending;     // the operators' pushed values (Operator::pendingFirst)
  int32_t operatorCount = 1;        // operators.size()
  uint8_t stackOperands = 0;        // cells taken from the stack (popped), all by the end
  Sink sink = kPushResult;
  int32_t storeSlot = 0;   // kStoreLocal: the local that takes the result
  int32_t jumpTarget = 0;  // kJumpIfFalse, kJumpIfTrue: the jump's target
  int32_t span = 1;        // nodes the step stands for, its own position first
  // The node this step replaced; the step falls back to it for every case
  // it cannot start.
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

// 305: a chain of + on one line, `line + "k" + j + "=" + x`, standing for
// `span` nodes from its own position. Its first operator takes its operands
// as its node does (constants folded into the node, else the stack); every
// later operator adds one local or constant to the result before it. At
// least one constant of the chain is a string, so the chain is a join (runs
// of numbers are the other fused steps' work). The chain is evaluated as
// its operators would (AddChain): once the running value is a string, the
// remaining texts are joined into one string made once, not one per +.
// Nothing in it can fail but the push of the result, as for the first
// operator's node.
class CodeFusedConcat : public CodeBase {
 public:
  explicit CodeFusedConcat(std::unique_ptr<CodeBase> first)
      : CodeBase(CODE_FUSED_CONCAT, first->line), original(std::move(first)) {}

  // A later operator's right operand: a local's cell or a program constant
  // (no reference).
  struct Operand {
    bool fromLocal = false;
    int32_t slot = 0;
    QMObject constant;
  };

  std::vector<Operand> operands;  // one per later operator, in order
  int32_t span = 1;               // nodes the step stands for, its own position first
  // The chain's first operator node (a CodeMath3), owned here.
  std::unique_ptr<CodeBase> original;
};

// Builds the run form of a script body in place (once; later calls change
// nothing). Only for a body that no interpreter runs yet: linking calls it
// before the program starts.
void FuseSteps(FunctionCode& fn);

#endif  // QM_ENGINE_VM_FUSEDSTEPS_H
