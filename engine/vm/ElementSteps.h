// ElementSteps: the run form of subscripts whose container and key are
// locals, as one fused step.
//
// The compiler emits `var p = ps[i]` as three nodes (push the key local,
// read the subscript of the container local, store into p) and `a[i] = v`
// as the value's nodes, the key push and the subscript write. Linking
// replaces the key push of such a run by a fused step that takes the key
// straight from its local and reads or writes the element of an in-place
// container (ElementAccess.h), handing a read's value to the stack or to the
// local the run stores into.
//
// Invariants (those of the fused operator steps, FusedSteps.h):
//  - the fused step takes the place of the run's first node, the key push,
//    and owns it; the run's other nodes stay where they are, so a jump into
//    the middle of the run finds the nodes it always found;
//  - the step runs only when the in-place road serves the access: the
//    container local holds an object of an in-place class, the key local an
//    int naming an element, the hold is free and a pushed value has room.
//    Anything else runs the original nodes one by one from the first, with
//    their usual results and errors; the step itself never raises;
//  - every node of a run has the same source line, so line events, break
//    points and exception lines are the ones the nodes gave;
//  - listings show the step as the key push it replaced.
#ifndef QM_ENGINE_VM_ELEMENTSTEPS_H
#define QM_ENGINE_VM_ELEMENTSTEPS_H

#include <cstdint>
#include <memory>

#include "CodeBase.h"
#include "CodeType.h"
#include "QMObject.h"

class FunctionCode;

// 302: a subscript read or write on the container in one local by the key
// in another, standing for `span` nodes from its own position.
class CodeFusedElement : public CodeBase {
 public:
  // What the run does with the element.
  enum Sink : uint8_t {
    kPushValue,   // push the element's value
    kStoreLocal,  // store the element's value into storeSlot
    kWrite,       // store the value the write node names (the stack top, or its constant) into the element
  };

  explicit CodeFusedElement(std::unique_ptr<CodeBase> first)
      : CodeBase(CODE_FUSED_ELEMENT, first->line), original(std::move(first)) {}

  int32_t containerSlot = 0;
  int32_t keySlot = 0;
  int32_t storeSlot = 0;  // kStoreLocal: the local that takes the value
  Sink sink = kPushValue;
  QMObject writeConstant;    // kWrite with a constant value (a program constant: no reference)
  uint8_t writesConstant = 0;  // 1: kWrite stores writeConstant; 0: it pops the stack top
  int32_t span = 2;            // nodes the step stands for, its own position first
  // The key push this step replaced; the step falls back to it for every
  // case it does not serve itself.
  std::unique_ptr<CodeBase> original;
};

// Builds the fused subscript steps of a script body in place. Only for a
// body that no interpreter runs yet: FuseSteps calls it while linking.
void FuseElementSteps(FunctionCode& fn);

#endif  // QM_ENGINE_VM_ELEMENTSTEPS_H
