// CodeNodes: the instruction node classes and the operands each one holds.
//
// Each class carries one type code or a family of codes (CodeType.h); the
// dispatch loop switches on the code and casts the node to the class that
// carries it. A name-resolving node is rewritten only to codes of its own
// class or of a base class it derives from (a CodeMoveThis at code 12 may end
// up at 5, a code of CodeMoveName), which is why the module and this-relative
// variants derive from the name classes: a cast to the base always fits.
//
// Constructors assert that the code belongs to the class, so a node built by
// hand with a wrong code fails at once instead of being cast to a class it is
// not. Operands not taken by a constructor are public fields that the
// compiler fills one by one.
//
// Conventions of the operands:
//  - a slot is a local slot of the running function;
//  - an index is a resolved global, member, function or method index, -1
//    while a resolving node has not resolved its name;
//  - a target or position is the index of the node BEFORE the one to run
//    next: the loop adds 1 after every step;
//  - a path lists the member names after the root; its super counts, when
//    present, hold one entry per path element.
#ifndef QM_ENGINE_VM_CODENODES_H
#define QM_ENGINE_VM_CODENODES_H

#include <atomic>
#include <cassert>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CodeBase.h"
#include "CodeType.h"
#include "QMObject.h"

// Returns code after asserting that the node class being built carries it.
constexpr int32_t NodeCode(int32_t code, [[maybe_unused]] bool carried) {
  assert(carried && "node class does not carry this type code");
  return code;
}

constexpr bool CodeIn(int32_t code, int32_t first, int32_t last) {
  return code >= first && code <= last;
}

// ---- compiler-internal record --------------------------------------------

// The compiler's record of an assignment while it is being compiled; it is
// never executed (a no-op if met).
class CodeMov3 : public CodeBase {
 public:
  explicit CodeMov3(int32_t line) : CodeBase(CODE_MOV, line) {}

  PropertyBase target;
  BePushValue value;
};

// ---- stores ----------------------------------------------------------------

// 2: pops the operand stack into a local slot.
class CodeMoveIndex : public CodeBase {
 public:
  CodeMoveIndex(int32_t localSlot, int32_t line) : CodeBase(CODE_MOVE_L, line), slot(localSlot) {}

  int32_t slot;
};

// 3: copies the constant into a local slot.
class CodeMoveIndexConst : public CodeBase {
 public:
  CodeMoveIndexConst(int32_t localSlot, const QMObject& value, int32_t line)
      : CodeBase(CODE_MOVE_CONST_L, line), slot(localSlot), constant(value) {}

  int32_t slot;
  QMObject constant;
};

// 4 GN, 5 GI, 9 MC: stores the popped value into a variable (8, 12 and 13
// through the derived classes).
class CodeMoveName : public CodeBase {
 public:
  CodeMoveName(int32_t typeCode, std::string root, int32_t line)
      : CodeBase(NodeCode(typeCode, typeCode == CODE_MOVE_GN || typeCode == CODE_MOVE_GI ||
                                        typeCode == CODE_MOVE_MC),
                 line),
        rootName(std::move(root)) {}

  std::atomic<int32_t> index{-1};  // global or member index once resolved
  std::string rootName;

 protected:
  struct DerivedCode {};  // lets derived classes pass their own (checked) codes
  CodeMoveName(DerivedCode, int32_t typeCode, std::string root, int32_t line)
      : CodeBase(typeCode, line), rootName(std::move(root)) {}
};

// 6 GN, 7 GI, 11 MC: stores the constant into a variable (10, 14 and 15
// through the derived classes).
class CodeMoveNameConst : public CodeBase {
 public:
  CodeMoveNameConst(int32_t typeCode, std::string root, const QMObject& value, int32_t line)
      : CodeBase(NodeCode(typeCode, typeCode == CODE_MOVE_CONST_GN ||
                                        typeCode == CODE_MOVE_CONST_GI ||
                                        typeCode == CODE_MOVE_CONST_MC),
                 line),
        rootName(std::move(root)),
        constant(value) {}

  std::atomic<int32_t> index{-1};
  std::string rootName;
  QMObject constant;

 protected:
  struct DerivedCode {};
  CodeMoveNameConst(DerivedCode, int32_t typeCode, std::string root, const QMObject& value,
                    int32_t line)
      : CodeBase(typeCode, line), rootName(std::move(root)), constant(value) {}
};

// 8: the popped value into module::name.
class CodeMoveModule : public CodeMoveName {
 public:
  CodeMoveModule(std::string variable, std::string module, int32_t line)
      : CodeMoveName(DerivedCode{}, CODE_MOVE_MQ, std::move(variable), line),
        moduleName(std::move(module)) {}

  std::string moduleName;
};

// 10: the constant into module::name.
class CodeMoveModuleConst : public CodeMoveNameConst {
 public:
  CodeMoveModuleConst(std::string variable, std::string module, const QMObject& value,
                      int32_t line)
      : CodeMoveNameConst(DerivedCode{}, CODE_MOVE_CONST_MQ, std::move(variable), value, line),
        moduleName(std::move(module)) {}

  std::string moduleName;
};

// 12 TN, 13 TI: the popped value into a member of this.
class CodeMoveThis : public CodeMoveName {
 public:
  CodeMoveThis(int32_t typeCode, std::string root, int32_t line)
      : CodeMoveName(DerivedCode{},
                     NodeCode(typeCode, typeCode == CODE_MOVE_TN || typeCode == CODE_MOVE_TI),
                     std::move(root), line) {}

  int32_t thisOnly = 0;    // 1: written with "this.", never falls back to variables
  int32_t superDepth = 0;  // parents to step up before the member lookup
};

// 14 TN, 15 TI: the constant into a member of this.
class CodeMoveThisConst : public CodeMoveNameConst {
 public:
  CodeMoveThisConst(int32_t typeCode, std::string root, const QMObject& value, int32_t line)
      : CodeMoveNameConst(DerivedCode{},
                          NodeCode(typeCode, typeCode == CODE_MOVE_CONST_TN ||
                                                 typeCode == CODE_MOVE_CONST_TI),
                          std::move(root), value, line) {}

  int32_t thisOnly = 0;
  int32_t superDepth = 0;
};

// 16, 17 (super): the popped value through a path rooted at a local.
class CodeMoveIndexObj : public CodeBase {
 public:
  CodeMoveIndexObj(int32_t typeCode, int32_t localSlot, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_MOVE_L_P, CODE_MOVE_L_P_SUPER)), line),
        slot(localSlot) {}

  int32_t slot;
  MemberPath path;
  std::vector<int32_t> superCounts;
};

// 18, 19 (super): the constant through a path rooted at a local.
class CodeMoveIndexObjConst : public CodeBase {
 public:
  CodeMoveIndexObjConst(int32_t typeCode, int32_t localSlot, const QMObject& value, int32_t line)
      : CodeBase(NodeCode(typeCode,
                          CodeIn(typeCode, CODE_MOVE_CONST_L_P, CODE_MOVE_CONST_L_P_SUPER)),
                 line),
        slot(localSlot),
        constant(value) {}

  int32_t slot;
  MemberPath path;
  std::vector<int32_t> superCounts;
  QMObject constant;
};

// 20 GN, 21 GI, 25 MC: the popped value through a path rooted at a variable
// (24, 28 and 29 through the derived classes).
class CodeMoveNameObj : public CodeBase {
 public:
  CodeMoveNameObj(std::string root, int32_t line) : CodeMoveNameObj(CODE_MOVE_GN_P, std::move(root), line) {}
  CodeMoveNameObj(int32_t typeCode, std::string root, int32_t line)
      : CodeBase(NodeCode(typeCode, typeCode == CODE_MOVE_GN_P || typeCode == CODE_MOVE_GI_P ||
                                        typeCode == CODE_MOVE_MC_P),
                 line),
        rootName(std::move(root)) {}

  uint8_t pathHasSuper = 0;  // 1: the super variant of the store is used
  std::atomic<int32_t> index{-1};
  std::string rootName;
  MemberPath path;
  std::vector<int32_t> superCounts;

 protected:
  struct DerivedCode {};
  CodeMoveNameObj(DerivedCode, int32_t typeCode, std::string root, int32_t line)
      : CodeBase(typeCode, line), rootName(std::move(root)) {}
};

// 22 GN, 23 GI, 27 MC: the constant through a path rooted at a variable (26,
// 30 and 31 through the derived classes).
class CodeMoveNameObjConst : public CodeBase {
 public:
  CodeMoveNameObjConst(std::string root, const QMObject& value, int32_t line)
      : CodeMoveNameObjConst(CODE_MOVE_CONST_GN_P, std::move(root), value, line) {}
  CodeMoveNameObjConst(int32_t typeCode, std::string root, const QMObject& value, int32_t line)
      : CodeBase(NodeCode(typeCode, typeCode == CODE_MOVE_CONST_GN_P ||
                                        typeCode == CODE_MOVE_CONST_GI_P ||
                                        typeCode == CODE_MOVE_CONST_MC_P),
                 line),
        rootName(std::move(root)),
        constant(value) {}

  std::atomic<int32_t> index{-1};
  std::string rootName;
  QMObject constant;
  MemberPath path;
  std::vector<int32_t> superCounts;
  uint8_t pathHasSuper = 0;

 protected:
  struct DerivedCode {};
  CodeMoveNameObjConst(DerivedCode, int32_t typeCode, std::string root, const QMObject& value,
                       int32_t line)
      : CodeBase(typeCode, line), rootName(std::move(root)), constant(value) {}
};

// 24: the popped value through a path rooted at module::name.
class CodeMoveModuleObj : public CodeMoveNameObj {
 public:
  CodeMoveModuleObj(std::string root, std::string module, int32_t line)
      : CodeMoveNameObj(DerivedCode{}, CODE_MOVE_MQ_P, std::move(root), line),
        moduleName(std::move(module)) {}

  std::string moduleName;
};

// 26: the constant through a path rooted at module::name.
class CodeMoveModuleObjConst : public CodeMoveNameObjConst {
 public:
  CodeMoveModuleObjConst(std::string root, std::string module, const QMObject& value,
                         int32_t line)
      : CodeMoveNameObjConst(DerivedCode{}, CODE_MOVE_CONST_MQ_P, std::move(root), value, line),
        moduleName(std::move(module)) {}

  std::string moduleName;
};

// 28 TN, 29 TI: the popped value through a path rooted at a member of this.
class CodeMoveThisObj : public CodeMoveNameObj {
 public:
  CodeMoveThisObj(int32_t typeCode, std::string root, int32_t line)
      : CodeMoveNameObj(DerivedCode{},
                        NodeCode(typeCode, typeCode == CODE_MOVE_TN_P || typeCode == CODE_MOVE_TI_P),
                        std::move(root), line) {}

  int32_t thisOnly = 0;
  int32_t superDepth = 0;
};

// 30 TN, 31 TI: the constant through a path rooted at a member of this.
class CodeMoveThisObjConst : public CodeMoveNameObjConst {
 public:
  CodeMoveThisObjConst(int32_t typeCode, std::string root, const QMObject& value, int32_t line)
      : CodeMoveNameObjConst(DerivedCode{},
                             NodeCode(typeCode, typeCode == CODE_MOVE_CONST_TN_P ||
                                                    typeCode == CODE_MOVE_CONST_TI_P),
                             std::move(root), value, line) {}

  int32_t thisOnly = 0;
  int32_t superDepth = 0;
};

// 32, 33 (super): the popped value through a path rooted at a value popped
// before it.
class CodeMoveStackObj : public CodeBase {
 public:
  CodeMoveStackObj(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_MOVE_S1_P, CODE_MOVE_S1_P_SUPER)), line) {}

  MemberPath path;
  std::vector<int32_t> superCounts;
};

// 34, 35 (super): the constant through a path rooted at a popped value.
class CodeMoveStackObjConst : public CodeBase {
 public:
  CodeMoveStackObjConst(int32_t typeCode, const QMObject& value, int32_t line)
      : CodeBase(NodeCode(typeCode,
                          CodeIn(typeCode, CODE_MOVE_CONST_S1_P, CODE_MOVE_CONST_S1_P_SUPER)),
                 line),
        constant(value) {}

  MemberPath path;
  std::vector<int32_t> superCounts;
  QMObject constant;
};

// ---- pushes, captures, print -------------------------------------------------

// 41-63: pushes a constant, this, a variable, a function value or a value
// read through a path.
class CodePush3 : public CodeBase {
 public:
  CodePush3(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_PUSH_CONST, CODE_PUSH_S1_P_SUPER)), line) {}

  PropertyBase operand;
  std::optional<QMObject> constant;  // the value code 41 pushes
};

// 65: captures an assignable place on the CatchInfo stack for the nodes that
// follow in the same statement.
class CodeCatch3 : public CodeBase {
 public:
  explicit CodeCatch3(int32_t line) : CodeBase(CODE_CATCH, line) {}

  PropertyBase operand;
  uint8_t pushValue = 0;  // 1: also push the place's current value
};

// 70: prints one value.
class CodePrint3 : public CodeBase {
 public:
  explicit CodePrint3(int32_t line) : CodeBase(CODE_PRINT, line) {}

  BePushValue value;
};

// ---- calls ---------------------------------------------------------------

// 81-99 calls, 166-181 ".invoke" on a function value.
class CodeCall3 : public CodeBase {
 public:
  CodeCall3(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_CALL_GN, CODE_CALL_S2_P_SUPER) ||
                                        CodeIn(typeCode, CODE_INVOKE_L, CODE_INVOKE_S2_P)),
                 line) {}

  PropertyBase operand;
  int32_t argCount = 0;       // values the argument expressions left, first deepest
  uint8_t discard = 0;        // 1: a statement; the result is not wanted
  uint8_t toResultStack = 0;  // 1: the result goes onto the result stack
};

// 111-130: obj[key] read.
class CodeCallBracket3 : public CodeBase {
 public:
  CodeCallBracket3(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_BRACKET_L, CODE_BRACKET_S2_P_SUPER)),
                 line) {}

  PropertyBase operand;
  std::optional<QMObject> key;  // absent: the key is popped
  uint8_t keepForWrite = 0;     // 1: keep object, key and result for a following write-back
  uint8_t pushResultToo = 0;    // with keepForWrite: push the result as well
  uint8_t toResultStack = 0;
};

// 141-161: obj[key] = value.
class CodeCallBracketSet3 : public CodeBase {
 public:
  CodeCallBracketSet3(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_BRACKET_SET_CATCH,
                                           CODE_BRACKET_SET_S2_P_SUPER)),
                 line) {}

  PropertyBase operand;
  BePushValue key;    // a constant, or popped when absent
  BePushValue value;  // a constant, or popped when absent
};

// ---- control flow ----------------------------------------------------------

// 190 jump when the popped condition is false, 191 when it is true.
class CodeJump3 : public CodeBase {
 public:
  CodeJump3(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_JUMP_FALSE, CODE_JUMP_TRUE)), line) {}

  int32_t target = 0;
  BePushValue condition;  // kept for the compiler; the loop pops the condition
};

// 192.
class CodeGoto3 : public CodeBase {
 public:
  explicit CodeGoto3(int32_t line) : CodeBase(CODE_GOTO, line) {}

  int32_t target = 0;
  // A break or continue: the number of try blocks of this frame it leaves.
  // Their finally parts run before the jump lands (innermost first).
  int32_t leaves = 0;
};

// 193: jumps by the key of the popped value.
//
// Case keys: an int, float, bool, uint or long label keys by the first 32-bit
// word of its value (a float by its bit pattern, a long by its low word), a
// string label by the CRC-32 of its bytes up to the terminating NUL. The first
// label fixes the switch's label type. A switched value is looked up by its
// key as a plain number whatever its tag, so a value of another tag can match
// a label with the same key.
//
// String labels. A CRC-32 is no identity (colliding texts are easy to make),
// so a switch whose labels are strings also keeps every label text with its
// target (AddTextCase). The key only finds the candidates: a string value
// takes a case only when its whole text equals a label's (TargetOfText);
// every other value, and every key hit whose text differs, goes to the
// default. Two labels whose texts differ are two cases even when their CRCs
// are equal.
class CodeSwitch3 : public CodeBase {
 public:
  // Results of AddCase.
  static constexpr int32_t CASE_ADDED = 0;
  static constexpr int32_t CASE_TYPE_ERROR = 1;  // other tag than the first label, or unusable tag
  static constexpr int32_t CASE_DUPLICATE = 2;

  explicit CodeSwitch3(int32_t line) : CodeBase(CODE_SWITCH, line) {}

  // Tags a label may have: int, float, bool, string, uint, long.
  static bool IsLabelTag(int32_t tag);
  // The key of a value keyed by its first 32-bit word (every label tag but
  // string).
  static int32_t WordKey(const QMObject& value);
  // The key of a string label or value: CRC-32 of text up to its first NUL.
  static int32_t TextKey(const char* text);

  // Adds a case whose label has tag labelTag and key key (WordKey, or TextKey
  // of a string label's text). CASE_TYPE_ERROR when a label type is set and
  // differs from labelTag; otherwise labelTag becomes the label type, and an
  // unusable tag gives CASE_TYPE_ERROR, a key already present CASE_DUPLICATE,
  // else the case is entered (CASE_ADDED).
  int32_t AddCase(int32_t labelTag, int32_t key, int32_t caseTarget);
  // Adds a string label by its text: the label type rules of AddCase, then
  // CASE_DUPLICATE only for a text already present. The key of the text is
  // entered too (for the first text with that key), so a key lookup finds
  // the candidates.
  int32_t AddTextCase(const std::string& text, int32_t caseTarget);
  // Takes a case out again (a case whose body starts with break). labelTag
  // becomes the label type; for an unusable tag nothing else happens.
  void RemoveCase(int32_t labelTag, int32_t key);

  // The target for a switched value's key: its case, else the default.
  int32_t TargetOf(int32_t key) const {
    auto it = cases.find(key);
    return it == cases.end() ? defaultTarget : it->second;
  }
  // The target for a switched string value of a string-label switch: the
  // case whose label text equals text (compared whole, after a hit of its
  // key), else the default. Not for use on the hot path of other switches.
  int32_t TargetOfText(std::string_view text) const;

  std::map<int32_t, int32_t> cases;  // key -> target
  // String labels: text -> target. Empty unless the labels are strings.
  std::map<std::string, int32_t, std::less<>> textCases;
  int32_t labelType = QM_TYPE_NULL;  // tag of the first label; 0 while none
  int32_t defaultTarget = -1;        // -1 while unset
};

// 194.
class CodeReturn3 : public CodeBase {
 public:
  explicit CodeReturn3(int32_t line) : CodeBase(CODE_RETURN, line) {}

  int32_t valueCount = 0;  // 1: the value is on the operand stack; 0: bare return
};

// 195: begins a foreach over a native container.
class CodeForEach3 : public CodeBase {
 public:
  explicit CodeForEach3(int32_t line) : CodeBase(CODE_FOREACH, line) {}

  BePushValue source;  // kind 6 operand stack, 7 CatchInfo top, 8 BracketCatch top
  int32_t keySlot = 0;
  int32_t valueSlot = 0;
  int32_t bodyPosition = 0;
  int32_t exitPosition = 0;
  uint8_t deleting = 0;  // 1: the body uses foreach_del
  uint8_t reverse = 0;
};

// 196.
class CodeForEachDel3 : public CodeBase {
 public:
  explicit CodeForEachDel3(int32_t line) : CodeBase(CODE_FOREACH_DEL, line) {}
};

// 197.
class CodeForEachNext3 : public CodeBase {
 public:
  explicit CodeForEachNext3(int32_t line) : CodeBase(CODE_FOREACH_NEXT, line) {}

  int32_t keySlot = 0;
  int32_t valueSlot = 0;
  int32_t exitPosition = 0;
};

// 198.
class CodeForEachEnd3 : public CodeBase {
 public:
  explicit CodeForEachEnd3(int32_t line) : CodeBase(CODE_FOREACH_END, line) {}
};

// ---- operators -------------------------------------------------------------

// 200: bitwise not of the operand-stack top.
class CodeBNot : public CodeBase {
 public:
  explicit CodeBNot(int32_t line) : CodeBase(CODE_BNOT, line) {}

  BePushValue operand;  // kept for the compiler; the loop works on the stack top
};

// 201: logical not of the operand-stack top.
class CodeNotIs3 : public CodeBase {
 public:
  explicit CodeNotIs3(int32_t line) : CodeBase(CODE_NOT, line) {}

  BePushValue operand;
};

// 205-220: binary operators.
class CodeMath3 : public CodeBase {
 public:
  CodeMath3(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_MUL, CODE_BIT_XOR)), line) {}

  std::optional<QMObject> left;   // absent: the operand is on the operand stack
  std::optional<QMObject> right;  // absent: the operand is on the operand stack
};

// 221 &&, 222 || (short circuit).
class CodeEAndEOr3 : public CodeBase {
 public:
  CodeEAndEOr3(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_AND, CODE_OR)), line) {}

  int32_t target = 0;
};

// 230 ++, 232 -- on a PropertyBase operand.
class CodeSelfAddDec3 : public CodeBase {
 public:
  CodeSelfAddDec3(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, typeCode == CODE_INC || typeCode == CODE_DEC), line) {}

  PropertyBase operand;
  uint8_t push = 0;  // 1: push the value after the step
};

// 231 ++, 233 -- on a local slot.
class CodeSelfAddDecLocal : public CodeBase {
 public:
  CodeSelfAddDecLocal(int32_t typeCode, int32_t localSlot, int32_t line)
      : CodeBase(NodeCode(typeCode, typeCode == CODE_INC_LOCAL || typeCode == CODE_DEC_LOCAL),
                 line),
        slot(localSlot) {}

  int32_t slot;
  uint8_t push = 0;
};

// 240-249: compound assignments.
class CodeMathAssign : public CodeBase {
 public:
  // Step applied to the target before the operator.
  static constexpr int32_t PRE_STEP_NONE = 0;
  static constexpr int32_t PRE_STEP_INCREMENT = 1;
  static constexpr int32_t PRE_STEP_DECREMENT = 2;

  CodeMathAssign(int32_t typeCode, int32_t line)
      : CodeBase(NodeCode(typeCode, CodeIn(typeCode, CODE_MUL_ASSIGN, CODE_BIT_XOR_ASSIGN)),
                 line) {}

  PropertyBase operand;  // the target
  BePushValue right;
  int32_t preStep = PRE_STEP_NONE;
};

// ---- objects ---------------------------------------------------------------

// 250: new.
class CodeNew3 : public CodeBase {
 public:
  CodeNew3(std::string module, std::string cls, int32_t line)
      : CodeBase(CODE_NEW, line), moduleName(std::move(module)), className(std::move(cls)) {}

  std::string moduleName;  // empty when the class name is not module-qualified
  std::string className;
  // Filled once by whichever interpreter resolves the class first (all store
  // the same value): relaxed atomic access.
  std::atomic<int32_t> classIndex{-1};
  int32_t argCount = 0;
  uint8_t discard = 0;          // 1: the new object is not used
  uint8_t lookInOwnModule = 0;  // 1: try the running function's module first
  // 1: no object is made; the arguments are handed to the "add" method of
  // the object just below them on the operand stack, which stays there. A
  // literal longer than an argument list can be is built this way: made
  // with its first elements, then extended element by element.
  uint8_t extend = 0;
};

// 252: calls the parent class's constructor.
class CodeSuperInit3 : public CodeBase {
 public:
  explicit CodeSuperInit3(int32_t line) : CodeBase(CODE_SUPER_INIT, line) {}

  int32_t argCount = 0;
};

// ---- try blocks ------------------------------------------------------------

// 260: opens a try block.
class CodeTryCatch3 : public CodeBase {
 public:
  explicit CodeTryCatch3(int32_t line) : CodeBase(CODE_TRY, line) {}

  int32_t catchSlot = 0;         // local that receives the exception text
  int32_t catchPosition = 0;     // the goto that ends the try part
  int32_t catchEndPosition = 0;  // last node of the catch part
  int32_t afterPosition = 0;     // last node of the finally part
};

// 261: closes a try block.
class CodeTryCatchEnd3 : public CodeBase {
 public:
  explicit CodeTryCatchEnd3(int32_t line) : CodeBase(CODE_TRY_END, line) {}
};

#endif  // QM_ENGINE_VM_CODENODES_H
