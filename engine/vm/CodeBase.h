// CodeBase: the root of every instruction node, and the two operand blocks
// that many nodes embed (PropertyBase, BePushValue).
//
// A function body is a vector of nodes owned by its FunctionCode. The
// dispatch loop reads a node's type code, switches on it and casts the node
// to the class that carries that code (CodeNodes.h); the only virtual member
// is the destructor, through which FunctionCode deletes its nodes.
//
// Self-rewriting. A node of a name-resolving form (a name that may denote a
// member, a module variable or a global) resolves the name the first time it
// runs and overwrites its own type code and index operand with the resolved
// form; nodes whose operand kind lives in a PropertyBase rewrite the kind and
// index instead. Several interpreters may run the same node at once, and all
// of them compute the same resolution, so the rewrite needs no lock, only an
// order: the index is stored first (relaxed), then the code or kind (release).
// A reader loads the code or kind first (acquire, LoadType / LoadKind) and
// only then the index (relaxed), so it never pairs a resolved code with an
// unresolved index. Nothing else in a node changes after linking, except the
// class index that CodeNew3 caches once.
//
// Constants. A node's constant is a value cell held inline. It is copied into
// destinations as it is, without taking a reference: a constant string
// belongs to the engine's constant-string table, which frees it with the
// engine, so a node never releases or frees what its constant points at.
#ifndef QM_ENGINE_VM_CODEBASE_H
#define QM_ENGINE_VM_CODEBASE_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CodeType.h"
#include "QMObject.h"

class CodeBase {
 public:
  CodeBase(int32_t typeCode, int32_t sourceLine) : type(typeCode), line(sourceLine) {}
  virtual ~CodeBase() = default;

  CodeBase(const CodeBase&) = delete;
  CodeBase& operator=(const CodeBase&) = delete;

  // The current type code, ordered before any read of the index operands.
  int32_t LoadType() const { return type.load(std::memory_order_acquire); }

  // Publishes a resolved form: stores the index into the node's own index
  // operand, then the resolved code. Racing interpreters store equal values.
  void Rewrite(std::atomic<int32_t>& indexOperand, int32_t index, int32_t resolvedType) {
    indexOperand.store(index, std::memory_order_relaxed);
    type.store(resolvedType, std::memory_order_release);
  }

  std::atomic<int32_t> type;  // CODE_TYPE; rewritten only by Rewrite
  int32_t line;               // source line: exception stack lines, debugger line events
};

// An optional operand of a node: the node's constant when there is one,
// else a value taken from where the kind says (OPERAND_STACK, OPERAND_CATCH,
// OPERAND_BRACKET).
struct BePushValue {
  int32_t kind = OPERAND_NONE;
  // 1: the CatchInfo or BracketCatch entry the value came from is popped
  // after use; 0: it stays.
  uint8_t consume = 0;
  std::optional<QMObject> constant;  // when present, the operand is this constant
};

// The operand block of the name-and-path forms: a root (a name, a slot or a
// stack value) and an optional property path after it.
struct PropertyBase {
  // Resets the block: no path, index -1, kind 0, no super depth, this-only
  // clear, value flag 1. The names are kept.
  void Clear();

  // The operand kind, ordered before any read of the index.
  int32_t LoadKind() const { return kind.load(std::memory_order_acquire); }

  // Publishes a resolved kind (OPERAND_GLOBAL or OPERAND_MEMBER) with its
  // index: the index first, then the kind.
  void ResolveKind(int32_t resolvedKind, int32_t resolvedIndex) {
    index.store(resolvedIndex, std::memory_order_relaxed);
    kind.store(resolvedKind, std::memory_order_release);
  }

  bool HasPath() const { return !path.empty(); }

  // The operand as scripts write it, for messages: "super." per super depth,
  // the root name, then "." and each path name (super.a.b.c).
  std::string GetProName() const;

  // The super counts a path walk honours: the node's own when any is
  // non-zero, else none (the plain walk).
  const std::vector<int32_t>& WalkSuperCounts() const { return pathHasSuper != 0 ? superCounts : NoSuperCounts(); }
  static const std::vector<int32_t>& NoSuperCounts();

  std::vector<std::string> path;     // member names after the root; empty: no path
  std::vector<int32_t> superCounts;  // per path element, "super" steps before it; empty: none
  std::string rootName;              // variable, function, member or method name at the root
  std::atomic<int32_t> index{-1};    // resolved slot or index of the root; -1 unresolved
  std::string moduleName;            // module of a module-qualified root; else empty
  std::atomic<int32_t> kind{OPERAND_NONE};  // OPERAND_KIND
  uint8_t superDepth = 0;    // "super." prefixes before a class-scope root name
  uint8_t thisOnly = 0;      // 1: written with "this.", must be a member or method
  uint8_t valueFlag = 1;     // the compiler's own mark; the interpreter does not read it
  uint8_t pathHasSuper = 0;  // 1 when any super count is non-zero: selects the super variant
};

#endif  // QM_ENGINE_VM_CODEBASE_H
