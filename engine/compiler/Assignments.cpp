// Statements that start with a name, "(", "++", "--", new or super:
// assignments (plain and compound), calls whose value is dropped, increment
// statements, object creation and the parent-constructor call.
//
// The left side is read by the expression parser (AnalysisTarget) into its
// chain shape (a record whose children are the elements: a name, calls,
// subscripts and member words of a result), so the property-path emitters
// serve both sides; the operator that ended it decides the statement.
// The right side becomes a value operand before any node of the left side is
// emitted: at run time the value is computed first, then the place it goes.
#include <memory>
#include <string>
#include <vector>

#include "CodeNodes.h"
#include "NodeForms.h"
#include "QMCompile3.h"

namespace {

// True when record steps a subscript (a[i]++, --a[i]) somewhere.
bool StepsASubscript(const ExpresInfo& record) {
  // Walks the record tree depth first with an explicit stack and stops at the first match. Records
  // without a token, such as the chain record itself, are only a way down to their children.
  std::vector<const ExpresInfo*> pending{&record};
  while (!pending.empty()) {
    const ExpresInfo* at = pending.back();
    pending.pop_back();
    const CompileInfo* token = at->token;
    // A subscript counts as stepped when its mark falls anywhere in the range from
    // UNARY_PRE_INCREMENT to UNARY_POST_DECREMENT, so prefix and postfix steps in both directions
    // all match.
    if (token != nullptr && token->code == CS_LBRACKET && token->unaryFlags >= UNARY_PRE_INCREMENT &&
        token->unaryFlags <= UNARY_POST_DECREMENT) {
      return true;
    }
    for (const ExpresInfo& child : at->children) pending.push_back(&child);
  }
  return false;
}

// The compound-assignment node of an operator token.
int32_t AssignType(int32_t op) {
  // Any operator not listed here maps to add-assign, so "+=" reaches the default case.
  switch (op) {
    case CS_SUB_ASSIGN: return CODE_SUB_ASSIGN;
    case CS_MUL_ASSIGN: return CODE_MUL_ASSIGN;
    case CS_DIV_ASSIGN: return CODE_DIV_ASSIGN;
    case CS_MOD_ASSIGN: return CODE_MOD_ASSIGN;
    case CS_SHL_ASSIGN: return CODE_SHL_ASSIGN;
    case CS_SHR_ASSIGN: return CODE_SHR_ASSIGN;
    case CS_OR_ASSIGN: return CODE_BIT_OR_ASSIGN;
    case CS_AND_ASSIGN: return CODE_BIT_AND_ASSIGN;
    case CS_XOR_ASSIGN: return CODE_BIT_XOR_ASSIGN;
    default: return CODE_ADD_ASSIGN;
  }
}

// Only a prefix mark on the target becomes a step inside the math node. Postfix marks and an
// unmarked target all give PRE_STEP_NONE.
int32_t PreStep(int32_t mark) {
  if (mark == UNARY_PRE_INCREMENT) return CodeMathAssign::PRE_STEP_INCREMENT;
  if (mark == UNARY_PRE_DECREMENT) return CodeMathAssign::PRE_STEP_DECREMENT;
  return CodeMathAssign::PRE_STEP_NONE;
}

// Moves the target's path and super counts into the node, which leaves target's path empty. Each
// MakeStore branch therefore calls it at most once and as its last step.
template <typename Node>
std::unique_ptr<CodeBase> WithPath(std::unique_ptr<Node> node, PropertyBase& target) {
  node->path = std::move(target.path);
  node->superCounts = std::move(target.superCounts);
  return node;
}

template <typename Node>
std::unique_ptr<CodeBase> WithNamePath(std::unique_ptr<Node> node, PropertyBase& target) {
  node->pathHasSuper = target.pathHasSuper;
  return WithPath(std::move(node), target);
}

// For member stores without a path: copies the this-only flag and super depth and leaves the path
// alone.
template <typename Node>
std::unique_ptr<CodeBase> WithThis(std::unique_ptr<Node> node, const PropertyBase& target) {
  node->thisOnly = target.thisOnly;
  node->superDepth = target.superDepth;
  return node;
}

// The store node for a target operand: the popped value, or the constant.
// Null for an operand no store reaches.
std::unique_ptr<CodeBase> MakeStore(PropertyBase& target, const std::optional<QMObject>& constant,
                                    int32_t line) {
  // The node is picked by load kind, then by whether there is a path, then by whether the value is
  // a constant. For example, "x = 5" with x in local slot 2 gives CodeMoveIndexConst(2, 5), while
  // "g.a = y" with g global gives a CodeMoveNameObj of CODE_MOVE_GN_P that carries the path.
  const bool path = target.HasPath();
  const bool super = target.pathHasSuper != 0;
  const std::string& root = target.rootName;
  switch (target.LoadKind()) {
    case OPERAND_LOCAL: {
      const int32_t slot = target.LoadIndex();
      if (!path) {
        if (constant.has_value()) return std::make_unique<CodeMoveIndexConst>(slot, *constant, line);
        return std::make_unique<CodeMoveIndex>(slot, line);
      }
      if (constant.has_value()) {
        return WithPath(std::make_unique<CodeMoveIndexObjConst>(
                            super ? CODE_MOVE_CONST_L_P_SUPER : CODE_MOVE_CONST_L_P, slot, *constant, line),
                        target);
      }
      return WithPath(
          std::make_unique<CodeMoveIndexObj>(super ? CODE_MOVE_L_P_SUPER : CODE_MOVE_L_P, slot, line), target);
    }
    case OPERAND_GLOBAL:
    case OPERAND_OWN_MODULE: {
      // Global and own-module targets have the same shape. They differ only in the MC and GN
      // codes.
      const bool own = target.LoadKind() == OPERAND_OWN_MODULE;
      if (!path) {
        if (constant.has_value()) {
          return std::make_unique<CodeMoveNameConst>(own ? CODE_MOVE_CONST_MC : CODE_MOVE_CONST_GN, root,
                                                     *constant, line);
        }
        return std::make_unique<CodeMoveName>(own ? CODE_MOVE_MC : CODE_MOVE_GN, root, line);
      }
      if (constant.has_value()) {
        return WithNamePath(std::make_unique<CodeMoveNameObjConst>(
                                own ? CODE_MOVE_CONST_MC_P : CODE_MOVE_CONST_GN_P, root, *constant, line),
                            target);
      }
      return WithNamePath(
          std::make_unique<CodeMoveNameObj>(own ? CODE_MOVE_MC_P : CODE_MOVE_GN_P, root, line), target);
    }
    case OPERAND_MEMBER:
      if (!path) {
        if (constant.has_value()) {
          return WithThis(std::make_unique<CodeMoveThisConst>(CODE_MOVE_CONST_TN, root, *constant, line),
                          target);
        }
        return WithThis(std::make_unique<CodeMoveThis>(CODE_MOVE_TN, root, line), target);
      }
      if (constant.has_value()) {
        // A member store with a path needs both the this fields and the name path, so the this
        // fields are set here and WithNamePath adds the rest.
        auto node = std::make_unique<CodeMoveThisObjConst>(CODE_MOVE_CONST_TN_P, root, *constant, line);
        node->thisOnly = target.thisOnly;
        node->superDepth = target.superDepth;
        return WithNamePath(std::move(node), target);
      }
      {
        auto node = std::make_unique<CodeMoveThisObj>(CODE_MOVE_TN_P, root, line);
        node->thisOnly = target.thisOnly;
        node->superDepth = target.superDepth;
        return WithNamePath(std::move(node), target);
      }
    // Module targets carry the module's name. No super variant is chosen for them, but the path
    // forms still get the super flag through WithNamePath.
    case OPERAND_MODULE:
      if (!path) {
        if (constant.has_value()) {
          return std::make_unique<CodeMoveModuleConst>(root, target.moduleName, *constant, line);
        }
        return std::make_unique<CodeMoveModule>(root, target.moduleName, line);
      }
      if (constant.has_value()) {
        return WithNamePath(std::make_unique<CodeMoveModuleObjConst>(root, target.moduleName, *constant, line),
                            target);
      }
      return WithNamePath(std::make_unique<CodeMoveModuleObj>(root, target.moduleName, line), target);
    case OPERAND_STACK:
      // A bare stack operand names no place to write to. The null result makes the caller report a
      // syntax error.
      if (!path) return nullptr;
      if (constant.has_value()) {
        return WithPath(std::make_unique<CodeMoveStackObjConst>(
                            super ? CODE_MOVE_CONST_S1_P_SUPER : CODE_MOVE_CONST_S1_P, *constant, line),
                        target);
      }
      return WithPath(std::make_unique<CodeMoveStackObj>(super ? CODE_MOVE_S1_P_SUPER : CODE_MOVE_S1_P, line),
                      target);
    default:
      return nullptr;
  }
}

}  // namespace

// A record that has a token, or has no children, is a lone element and is its own target.
// Otherwise the last element of the chain is the target: in "a.b[i] = v" that is the subscript,
// whose token decides the statement.
ExpresInfo& QMCompile3::LeftTarget(ExpresInfo& left) {
  return left.token != nullptr || left.children.empty() ? left : left.children.back();
}

// ---------------------------------------------------------------------------
// Statements

COMPILE_STATE QMCompile3::ReadLeftUnKnow() {
  // AnalysisTarget returns the operator that ended the left side. CS_DONE means no operator
  // followed, so the statement is a call, a step or a creation; CS_ASSIGN means a plain
  // assignment; any other value is passed on as the compound operator.
  ExpresInfo left;
  const COMPILE_STATE op = AnalysisTarget(left);
  if (op == CS_ERROR) return CS_ERROR;
  if (op == CS_DONE) return ReadLeft(left);
  return op == CS_ASSIGN ? ReadLeftAssign(left) : ReadLeftAddAssign(left, op);
}

COMPILE_STATE QMCompile3::ReadLeftAssign(ExpresInfo& left) {
  // The line is taken from the left record before the token index moves past "=".
  const int32_t line = RecordLine(left);
  ++m_tokenIndex;  // past "="
  ExpresInfo right;
  if (AnalysisRight(CONTEXT_STATEMENT, right) == CS_ERROR) return CS_ERROR;
  BePushValue value;
  if (!ReadValueOperand(right, value, true)) return CS_ERROR;

  ExpresInfo& target = LeftTarget(left);
  const CompileInfo& token = *target.token;
  auto refuse = [&]() {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), token.line, token.text.c_str());
    return CS_ERROR;
  };
  // A subscript target must have exactly one child, the key. The operand holds the container's
  // place, and the node gets both the value and the key.
  if (token.code == CS_LBRACKET) {
    if (target.children.size() != 1) return refuse();
    PropertyBase operand;
    if (!OnePropertyToPropertyPath(left, operand)) return CS_ERROR;
    // A target that resolves to this itself is refused, both here and in every other store path in
    // this file.
    if (operand.LoadKind() == OPERAND_THIS) return refuse();
    auto node = std::make_unique<CodeCallBracketSet3>(BracketSetType(operand), line);
    MoveOperand(node->operand, operand);
    node->value = value;
    if (!ReadValueOperand(target.children.front(), node->key, true)) return CS_ERROR;
    AddCode(std::move(node));
  } else if (token.code == CS_WORD) {
    PropertyBase operand;
    if (!OnePropertyToPropertyPath(left, operand)) return CS_ERROR;
    std::unique_ptr<CodeBase> store = MakeStore(operand, value.constant, line);
    // A null store means the operand kind cannot be written to, for example a bare stack value.
    if (store == nullptr) return refuse();
    AddCode(std::move(store));
  }
  // Merges the statement's deferred code, such as postfix increments, behind the store node, so it
  // runs after the store.
  CurrentFunc()->MergeAfterCode();
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadLeftAddAssign(ExpresInfo& left, int32_t op) {
  const int32_t line = RecordLine(left);
  ++m_tokenIndex;  // past the operator
  ExpresInfo right;
  if (AnalysisRight(CONTEXT_STATEMENT, right) == CS_ERROR) return CS_ERROR;
  ExpresInfo& target = LeftTarget(left);
  const CompileInfo& token = *target.token;
  auto refuse = [&]() {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), token.line, token.text.c_str());
    return CS_ERROR;
  };
  // The node type comes from the operator, and the prefix step comes from the target's own mark.
  // That mark is the target token's, not the right side's.
  const int32_t type = AssignType(op);
  const int32_t preStep = PreStep(token.unaryFlags);
  // The right value is pushed: a postfix step would otherwise leave it in a
  // kept entry.
  BePushValue value;
  // For a name target the right value is read first and placed in the node. The operand is then
  // resolved straight into the node's own operand field.
  if (token.code == CS_WORD) {
    if (!ReadValueOperand(right, value, true)) return CS_ERROR;
    auto node = std::make_unique<CodeMathAssign>(type, line);
    if (!OnePropertyToPropertyPath(left, node->operand)) return CS_ERROR;
    if (node->operand.LoadKind() == OPERAND_THIS) return refuse();
    node->right = value;
    node->preStep = preStep;
    AddCode(std::move(node));
  } else if (token.code == CS_LBRACKET) {
    if (target.children.size() != 1) return refuse();
    auto math = std::make_unique<CodeMathAssign>(type, line);
    // A bracket math node works on the element that EmitBracketUpdate reads and keeps, not on a
    // named place.
    math->operand.StoreKind(OPERAND_BRACKET);
    math->preStep = preStep;
    // The element is read before the right side runs, so a right side that
    // removes the key (or empties the container) changes nothing the
    // write-back stores: the old value and the right value make it. A right
    // side that steps a subscript leaves a kept entry of its own until the
    // statement ends; it runs first, so that the target's entry is on top.
    CodeMathAssign* change = math.get();
    // Fills both the shared value and the node's right operand. It runs either right away or
    // inside EmitBracketUpdate, between the element read and the change.
    auto readRight = [&]() {
      if (!ReadValueOperand(right, value, true)) return false;
      change->right = value;
      return true;
    };
    // For example, "a[i] += b[j]++" takes this branch and emits the right side before the read of
    // a[i]. "a[i] += 1" takes the other branch, where the right side is emitted after the read.
    if (StepsASubscript(right)) {
      if (!readRight()) return CS_ERROR;
      if (!EmitBracketUpdate(left, line, std::move(math))) return CS_ERROR;
    } else if (!EmitBracketUpdate(left, line, std::move(math), readRight)) {
      return CS_ERROR;
    }
  }
  CurrentFunc()->MergeAfterCode();
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadLeft(ExpresInfo& left) {
  const char* file = m_displayName.c_str();
  const int32_t line = RecordLine(left);
  ExpresInfo& target = LeftTarget(left);
  const CompileInfo& token = *target.token;
  const int32_t mark = token.unaryFlags;
  // A step is any mark in the increment-to-decrement range. The direction is up for both the
  // prefix and the postfix increment.
  const bool stepped = mark >= UNARY_PRE_INCREMENT && mark <= UNARY_POST_DECREMENT;
  const bool up = mark == UNARY_PRE_INCREMENT || mark == UNARY_POST_INCREMENT;
  auto refuse = [&]() {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", file, token.line, token.text.c_str());
    return CS_ERROR;
  };

  switch (token.code) {
    case CS_FUNCTION: {
      PropertyBase operand;
      if (!OnePropertyToPropertyPath(left, operand)) return CS_ERROR;
      // A call needs a root name or a path, and must not resolve to this itself.
      if ((operand.rootName.empty() && !operand.HasPath()) || operand.LoadKind() == OPERAND_THIS) {
        SetLastErr("[%s:%d] \"%s\" : function name err!", file, token.line, token.text.c_str());
        return CS_ERROR;
      }
      if (!PushArguments(target.children, token)) return CS_ERROR;
      // Arguments are pushed before the call node. The call's result is dropped, and its children
      // are its arguments, so their count is the argument count.
      auto node = std::make_unique<CodeCall3>(CallType(operand, (left.flags & EXPRES_INVOKE) != 0), line);
      MoveOperand(node->operand, operand);
      node->argCount = static_cast<int32_t>(target.children.size());
      node->discard = 1;
      node->toResultStack = (target.flags & EXPRES_TO_RESULT) != 0 ? 1 : 0;
      AddCode(std::move(node));
      break;
    }
    case CS_LBRACKET: {
      if (target.children.size() != 1) return refuse();
      // A bare "a[i];" does nothing and is refused. "a[i]++" becomes a read, a kept step and a
      // write-back.
      if (!stepped) {
        SetLastErr("[%s:%d] \"%s[]\" : meaningless code!", file, token.line, token.text.c_str());
        return CS_ERROR;
      }
      if (!EmitBracketUpdate(left, line, KeptBracketStep(up, false, line))) return CS_ERROR;
      break;
    }
    case CS_WORD: {
      // A bare "x;" is refused as meaningless, just like a bare subscript.
      if (!stepped) {
        SetLastErr("[%s:%d] \"%s\" : meaningless code!", file, token.line, token.text.c_str());
        return CS_ERROR;
      }
      PropertyBase operand;
      if (!OnePropertyToPropertyPath(left, operand)) return CS_ERROR;
      if (operand.LoadKind() == OPERAND_THIS) return refuse();
      // Prefix and postfix compile alike: the statement does not use the value.
      if (operand.LoadKind() == OPERAND_LOCAL && !operand.HasPath()) {
        AddCode(std::make_unique<CodeSelfAddDecLocal>(up ? CODE_INC_LOCAL : CODE_DEC_LOCAL,
                                                      operand.LoadIndex(), line));
      } else {
        auto step = std::make_unique<CodeSelfAddDec3>(up ? CODE_INC : CODE_DEC, line);
        MoveOperand(step->operand, operand);
        AddCode(std::move(step));
      }
      break;
    }
    case CS_NEW:
      // A creation written in parentheses: still a creation statement.
      return EmitNewStatement(target);
    default:
      break;
  }
  CurrentFunc()->MergeAfterCode();
  return CS_DONE;
}

// Emits, in order, the read of the element kept for writing, any code from beforeChange, the
// change node and the write-back. The write-back stores into the entry that the read kept, so the
// change must sit between the two.
bool QMCompile3::EmitBracketUpdate(ExpresInfo& left, int32_t line, std::unique_ptr<CodeBase> change,
                                   const std::function<bool()>& beforeChange) {
  ExpresInfo& target = LeftTarget(left);
  PropertyBase operand;
  if (!OnePropertyToPropertyPath(left, operand)) return false;
  if (operand.LoadKind() == OPERAND_THIS) {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), target.token->line,
               target.token->text.c_str());
    return false;
  }
  auto read = std::make_unique<CodeCallBracket3>(BracketType(operand), line);
  MoveOperand(read->operand, operand);
  // A key that folds to a constant travels inside the read node. Otherwise the key's expression is
  // emitted before the read node, which takes the key's value at run time.
  read->key = ReadQMObject(target.children.front());
  if (!read->key.has_value() && !ReadExpres(target.children.front())) return false;
  read->keepForWrite = 1;
  AddCode(std::move(read));
  // When beforeChange fails, nothing more is emitted and the failure is passed up.
  if (beforeChange && !beforeChange()) return false;
  AddCode(std::move(change));
  AddCode(KeptBracketWriteBack(line));
  return true;
}

COMPILE_STATE QMCompile3::EmitNewStatement(ExpresInfo& creation) {
  const CompileInfo& className = *creation.token;
  // The class name may carry at most one "::" qualifier, and its last piece must not be empty. For
  // example, "m::C" gives module m and class C, "C" is unqualified, and both "a::b::c" and "m::"
  // are refused.
  const std::vector<std::string> pieces = SplitExact(className.text, "::");
  if (pieces.size() >= 3 || pieces.back().empty()) {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), className.line,
               className.text.c_str());
    return CS_ERROR;
  }
  if (!PushArguments(creation.children, className)) return CS_ERROR;
  const bool qualified = pieces.size() == 2;
  auto node = std::make_unique<CodeNew3>(qualified ? pieces.front() : std::string(), pieces.back(),
                                         className.line);
  node->argCount = static_cast<int32_t>(creation.children.size());
  node->discard = 1;
  // Only an unqualified name that is written inside a module block is looked up in that module
  // first.
  node->lookInOwnModule = !qualified && CurrentModule() != nullptr ? 1 : 0;
  AddCode(std::move(node));
  CurrentFunc()->MergeAfterCode();
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadLeftNew() {
  ExpresInfo left;
  const COMPILE_STATE op = AnalysisTarget(left);
  if (op == CS_ERROR) return CS_ERROR;
  // The whole statement must be a creation with no operator after it. The error is reported at the
  // statement's first token.
  if (op != CS_DONE || left.token == nullptr || left.token->code != CS_NEW) {
    const CompileInfo& first = m_tokens.front();
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), first.line, first.text.c_str());
    return CS_ERROR;
  }
  return EmitNewStatement(left);
}

COMPILE_STATE QMCompile3::ReadSuperFunc() {
  const char* file = m_displayName.c_str();
  const int32_t line = m_tokens.front().line;
  CompileClassCode* cls = CurrentClass();
  if (cls == nullptr) {
    SetLastErr("[%s:%d] \"super\" : error class parm!", file, line);
    return CS_ERROR;
  }
  // Only the constructor of a class with a parent, and only while no other
  // method of the class was compiled before it.
  if (!cls->constructorFlag || cls->cls->OwnFuncCount() != 0 || cls->cls->kind != CLASS_SCRIPT_WITH_PARENT) {
    SetLastErr("[%s:%d] \"super function\" : only can user in child class _init!", file, line);
    return CS_ERROR;
  }
  ExpresInfo left;
  const COMPILE_STATE op = AnalysisTarget(left);
  if (op == CS_ERROR) return CS_ERROR;
  // "super" may be written as a call, whose children become its arguments, or as a bare word,
  // which passes no arguments. Any step mark on it is refused.
  const bool call = left.token != nullptr && left.token->code == CS_FUNCTION;
  if (op != CS_DONE || left.token == nullptr || left.token->text != "super" ||
      (!call && left.token->code != CS_WORD) || left.token->unaryFlags != UNARY_NONE) {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", file, line, m_tokens.front().text.c_str());
    return CS_ERROR;
  }
  auto node = std::make_unique<CodeSuperInit3>(left.token->line);
  // The argument count is fixed before the arguments are pushed. The argument code is emitted
  // ahead of the node, because the node is added after PushArguments.
  node->argCount = call ? static_cast<int32_t>(left.children.size()) : 0;
  if (call && !PushArguments(left.children, *left.token)) return CS_ERROR;
  AddCode(std::move(node));
  CurrentFunc()->MergeAfterCode();
  return CS_DONE;
}
