// NodeForms: which node type code a statement or expression emits for an
// operand block, and the small operand helpers the emitters share.
//
// The type code of a name-and-path node follows from the operand kind that
// SplitPropertyPath gave its root (local, global by name, member of this,
// module-qualified, own module, a value on a stack) and from whether a path
// follows; these functions are the one place that table lives.
#ifndef QM_ENGINE_COMPILER_NODEFORMS_H
#define QM_ENGINE_COMPILER_NODEFORMS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CodeBase.h"
#include "CodeNodes.h"

// The operand kind SplitPropertyPath gives a root that is this (or super)
// itself: no variable, so no store, call or increment form takes it.
inline constexpr int32_t OPERAND_THIS = 9;

// Moves every field of an operand block (the atomics by value).
void MoveOperand(PropertyBase& to, PropertyBase& from);

// The push (41-63), call (81-99, 166-181 with invoke) and bracket read
// (111-130) forms of an operand block.
int32_t PushType(const PropertyBase& operand);
int32_t CallType(const PropertyBase& operand, bool invoke);
int32_t BracketType(const PropertyBase& operand);
// The bracket write form: each read root's code plus 31 (142-161).
inline int32_t BracketSetType(const PropertyBase& operand) {
  return BracketType(operand) + (CODE_BRACKET_SET_L - CODE_BRACKET_L);
}

// A bracket read kept for a write-back (keepForWrite) leaves object, key and
// value on the interpreter's bracket stack. These two nodes work on that
// entry: the step of the kept value (++ or --, pushing the new value when
// push), and the write-back that stores the kept value at the kept key and
// drops the entry. Every bracket target that changes in place is read, changed
// and written back this way.
std::unique_ptr<CodeSelfAddDec3> KeptBracketStep(bool up, bool push, int32_t line);
std::unique_ptr<CodeCallBracketSet3> KeptBracketWriteBack(int32_t line);

// The pieces of text between occurrences of separator, empty ones included
// ("a..b" gives a, "", b).
std::vector<std::string> SplitExact(const std::string& text, const char* separator);

#endif  // QM_ENGINE_COMPILER_NODEFORMS_H
