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
// of them compute the same resolution, so the rewrite needs no lock:
//  - a type code and its index: the index is stored first (relaxed), then
//    the code (release); a reader loads the code first (acquire, LoadType)
//    and only then the index, so it never pairs a resolved code with an
//    unresolved index. An unresolved code never reads its index;
//  - a PropertyBase's kind and index are one 64-bit word, stored and loaded
//    as a pair (LoadRoot, StoreRoot). The unresolved member kind (4 with
//    index -1) may resolve to another kind (a global), so two separate words
//    would let a reader pair the old kind with the new index.
// Nothing else in a node changes after linking, except the class index that
// CodeNew3 caches once.
//
// Constants. A node's constant is a value cell held inline. It is copied into
// destinations as it is, without taking a reference: a constant string
// belongs to the engine's constant-string table, which frees it with the
// engine, so a node never releases or frees what its constant points at.
#ifndef QM_ENGINE_VM_CODEBASE_H
#define QM_ENGINE_VM_CODEBASE_H

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "CodeType.h"
#include "QMObject.h"

struct PropertyBase;

// The root of a PropertyBase: its operand kind (OPERAND_KIND) and its slot
// or index (-1 unresolved), as one consistent pair.
struct OperandRoot {
  int32_t kind;
  int32_t index;
};

class CodeBase {
 public:
  CodeBase(int32_t typeCode, int32_t sourceLine) : type(typeCode), line(sourceLine) {}
  virtual ~CodeBase() = default;

  CodeBase(const CodeBase&) = delete;
  CodeBase& operator=(const CodeBase&) = delete;

  // The current type code, ordered before any read of the index operands.
  int32_t LoadType() const { return type.load(std::memory_order_acquire); }

  // Publishes a resolved form: stores the index into the node's own index
  // operand (a plain one, or the index half of the node's PropertyBase),
  // then the resolved code. Racing interpreters store equal values.
  void Rewrite(std::atomic<int32_t>& indexOperand, int32_t index, int32_t resolvedType) {
    indexOperand.store(index, std::memory_order_relaxed);
    type.store(resolvedType, std::memory_order_release);
  }
  void Rewrite(PropertyBase& operand, int32_t index, int32_t resolvedType);

  std::atomic<int32_t> type;  // CODE_TYPE; rewritten only by Rewrite
  int32_t line;               // source line: exception stack lines, debugger line events
};

class ClassCode;

// The super counts of a path walk without super steps. Never destroyed:
// script threads may still walk paths while exit() runs the static
// destructors. Set before any engine exists; reading it costs no guard.
inline const std::vector<int32_t>& kNoSuperCounts = *new std::vector<int32_t>();

// The member names of a property path, with an inline cache per leading
// element: the member indexes the name had in the last two classes a walk
// met there (and, for the final element, the method index of the last
// one), keyed by the class's cache id. A walk over objects of one class
// thus compares one word per element instead of hashing the name, and a
// site that meets two classes in turn compares two; a third class misses,
// looks the name up and takes the first entry over, the first moving to
// the second.
//
// An entry is one 64-bit word (class cache id, index), so racing walks on
// several interpreters store and load whole pairs and never mix two
// classes' halves. Copies and assignments start with empty caches. The
// names must not change once a node runs (the walks key by position).
class MemberPath : public std::vector<std::string> {
 public:
  static constexpr size_t kCachedElements = 4;  // later elements are looked up each time
  static constexpr size_t kMemberWays = 2;       // classes remembered per element

  MemberPath() = default;
  MemberPath(std::initializer_list<std::string> names) : vector(names) {}
  MemberPath(const std::vector<std::string>& names) : vector(names) {}  // NOLINT: a path is its names
  MemberPath(std::vector<std::string>&& names) : vector(std::move(names)) {}  // NOLINT
  MemberPath(const MemberPath& other) : vector(other) {}
  MemberPath(MemberPath&& other) noexcept : vector(std::move(other)) {}
  MemberPath& operator=(const MemberPath& other) { return Assign(other); }
  MemberPath& operator=(MemberPath&& other) noexcept { return Assign(std::move(other)); }
  MemberPath& operator=(const std::vector<std::string>& names) { return Assign(names); }
  MemberPath& operator=(std::vector<std::string>&& names) { return Assign(std::move(names)); }
  MemberPath& operator=(std::initializer_list<std::string> names) { return Assign(names); }

  // The member index of element `element` in cls (its chain), -1 when none.
  int32_t FindMember(const ClassCode& cls, size_t element) const;  // inline in ClassCode.h
  // The method index of element `element` in cls (its chain), -1 when none;
  // only the final element is cached.
  int32_t FindMethod(const ClassCode& cls, size_t element) const;  // inline in ClassCode.h

 private:
  static uint64_t CacheEntry(uint32_t cacheId, int32_t index) {
    return static_cast<uint64_t>(cacheId) << 32 | static_cast<uint32_t>(index);
  }
  // The index an entry holds for the class of cacheId, or -1.
  static int32_t CachedIndex(uint64_t entry, uint32_t cacheId) {
    return static_cast<uint32_t>(entry >> 32) == cacheId ? static_cast<int32_t>(static_cast<uint32_t>(entry)) : -1;
  }
  // The lookups behind a miss of the first entry: the member's second
  // entry, then the name, which fills the first entry when found.
  int32_t StoreMember(const ClassCode& cls, size_t element) const;
  int32_t StoreMethod(const ClassCode& cls, size_t element) const;

 private:
  template <typename Names>
  MemberPath& Assign(Names&& names) {
    vector::operator=(std::forward<Names>(names));
    for (auto& ways : m_members) {
      for (auto& entry : ways) entry.store(0, std::memory_order_relaxed);
    }
    m_method.store(0, std::memory_order_relaxed);
    return *this;
  }

  // Per element, the newest class first; 0: empty.
  mutable std::atomic<uint64_t> m_members[kCachedElements][kMemberWays] = {};
  mutable std::atomic<uint64_t> m_method{0};                      // the final element's method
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

  // Kind and index read together: one load of one word.
  OperandRoot LoadRoot() const { return Unpack(m_root.load(std::memory_order_acquire)); }
  int32_t LoadKind() const { return LoadRoot().kind; }
  int32_t LoadIndex() const { return Unpack(m_root.load(std::memory_order_relaxed)).index; }

  // Publishes kind and index together (a resolved root, or the compiler's
  // setting of both).
  void StoreRoot(int32_t kind, int32_t index) { m_root.store(Pack(kind, index), std::memory_order_release); }
  // Change one half and keep the other (the compiler and the linker, and
  // the rewrite of a node whose type code carries the kind).
  void StoreKind(int32_t kind) { Update([kind](OperandRoot& root) { root.kind = kind; }); }
  void StoreIndex(int32_t index) { Update([index](OperandRoot& root) { root.index = index; }); }

  bool HasPath() const { return !path.empty(); }

  // The operand as scripts write it, for messages: "super." per super depth,
  // the root name, then "." and each path name (super.a.b.c).
  std::string GetProName() const;

  // The super counts a path walk honours: the node's own when any is
  // non-zero, else none (the plain walk).
  const std::vector<int32_t>& WalkSuperCounts() const { return pathHasSuper != 0 ? superCounts : NoSuperCounts(); }
  static const std::vector<int32_t>& NoSuperCounts() { return kNoSuperCounts; }

  MemberPath path;                   // member names after the root; empty: no path
  std::vector<int32_t> superCounts;  // per path element, "super" steps before it; empty: none
  std::string rootName;              // variable, function, member or method name at the root
  std::string moduleName;            // module of a module-qualified root; else empty
  uint8_t superDepth = 0;    // "super." prefixes before a class-scope root name
  uint8_t thisOnly = 0;      // 1: written with "this.", must be a member or method
  uint8_t valueFlag = 1;     // the compiler's own mark; the interpreter does not read it
  uint8_t pathHasSuper = 0;  // 1 when any super count is non-zero: selects the super variant

 private:
  static constexpr uint64_t Pack(int32_t kind, int32_t index) {
    return static_cast<uint64_t>(static_cast<uint32_t>(kind)) << 32 | static_cast<uint32_t>(index);
  }
  static constexpr OperandRoot Unpack(uint64_t word) {
    return OperandRoot{static_cast<int32_t>(static_cast<uint32_t>(word >> 32)),
                       static_cast<int32_t>(static_cast<uint32_t>(word))};
  }
  template <typename Change>
  void Update(Change change) {
    uint64_t word = m_root.load(std::memory_order_relaxed);
    for (;;) {
      OperandRoot root = Unpack(word);
      change(root);
      if (m_root.compare_exchange_weak(word, Pack(root.kind, root.index), std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
  }

  std::atomic<uint64_t> m_root{Pack(OPERAND_NONE, -1)};  // kind (high half) and index (low half)
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "a root is read with one plain load");

inline void CodeBase::Rewrite(PropertyBase& operand, int32_t index, int32_t resolvedType) {
  operand.StoreIndex(index);
  type.store(resolvedType, std::memory_order_release);
}

#endif  // QM_ENGINE_VM_CODEBASE_H
