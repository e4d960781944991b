// Property paths: the operand blocks of names, calls, subscripts and
// creations, and the emission of every operand that is not a constant.
//
// A name text such as "super.a.b", "m::v.x" or "this.f" is split into the
// root (with its module, super depth and this-only flag) and the path after
// it; the operand kind says how the root is reached (a local slot, a global
// by name, a member of this, a module variable, the previous element's
// value), and the node type follows from the kind and the path.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "CodeNodes.h"
#include "NodeForms.h"
#include "QMCompile3.h"
#include "QuillmarVM3.h"

// Every argument of one call waits on the operand stack at the same time, so the argument limit
// that PushArguments checks must equal what that stack holds; this assertion keeps the two
// constants from drifting apart.
static_assert(QMCompile3::kMaxArguments == QuillmarVM3::kOperandStackSize,
              "the argument limit is what the operand stack holds");

// ---------------------------------------------------------------------------
// Node forms (NodeForms.h)

void MoveOperand(PropertyBase& to, PropertyBase& from) {
  // The strings and vectors are moved, so the callers shown never read from's path, names or
  // counts afterwards; the root kind and index are read as one pair and stored as one pair.
  to.path = std::move(from.path);
  to.superCounts = std::move(from.superCounts);
  to.rootName = std::move(from.rootName);
  const OperandRoot root = from.LoadRoot();
  to.StoreRoot(root.kind, root.index);
  to.moduleName = std::move(from.moduleName);
  to.superDepth = from.superDepth;
  to.thisOnly = from.thisOnly;
  to.valueFlag = from.valueFlag;
  to.pathHasSuper = from.pathHasSuper;
}

// The form follows from the root kind, whether a path follows and whether any path word carries a
// super count. For example, a local a with text "a.b" gives CODE_PUSH_L_P, and "a.super.b" gives
// CODE_PUSH_L_P_SUPER.
int32_t PushType(const PropertyBase& operand) {
  const bool path = operand.HasPath();
  const bool super = operand.pathHasSuper != 0;
  switch (operand.LoadKind()) {
    case OPERAND_LOCAL: return !path ? CODE_PUSH_L : super ? CODE_PUSH_L_P_SUPER : CODE_PUSH_L_P;
    case OPERAND_GLOBAL: return path ? CODE_PUSH_GN_P : CODE_PUSH_GN;
    case OPERAND_MEMBER: return path ? CODE_PUSH_TN_P : CODE_PUSH_TN;
    // A stack operand is never a root, so its first word is already in the path; that is why only
    // path forms are chosen here.
    case OPERAND_STACK: return super ? CODE_PUSH_S1_P_SUPER : CODE_PUSH_S1_P;
    case OPERAND_MODULE: return path ? CODE_PUSH_MQ_P : CODE_PUSH_MQ;
    case OPERAND_OWN_MODULE: return path ? CODE_PUSH_MC_P : CODE_PUSH_MC;
    // This branch is reached for OPERAND_THIS, the text "this" or "super" written alone, which
    // pushes this itself.
    default: return CODE_PUSH_THIS;
  }
}

// PushElement refuses OPERAND_THIS before calling this, so the default branch only covers the
// own-module kind. A plain one-word call skips the local lookup, so a non-invoke local call always
// has a path. "f.invoke(...)" on a local f has an empty path and gives CODE_INVOKE_L.
int32_t CallType(const PropertyBase& operand, bool invoke) {
  const bool path = operand.HasPath();
  const bool super = operand.pathHasSuper != 0;
  switch (operand.LoadKind()) {
    case OPERAND_LOCAL:
      if (invoke) return path ? CODE_INVOKE_L_P : CODE_INVOKE_L;
      return super ? CODE_CALL_L_P_SUPER : CODE_CALL_L_P;
    case OPERAND_GLOBAL:
      if (invoke) return path ? CODE_INVOKE_GN_P : CODE_INVOKE_GN;
      return path ? CODE_CALL_GN_P : CODE_CALL_GN;
    case OPERAND_MEMBER:
      if (invoke) return path ? CODE_INVOKE_TN_P : CODE_INVOKE_TN;
      return path ? CODE_CALL_TN_P : CODE_CALL_TN;
    case OPERAND_STACK:
      if (invoke) return path ? CODE_INVOKE_S2_P : CODE_INVOKE_S2;
      return super ? CODE_CALL_S2_P_SUPER : CODE_CALL_S2_P;
    case OPERAND_MODULE:
      if (invoke) return path ? CODE_INVOKE_MQ_P : CODE_INVOKE_MQ;
      return path ? CODE_CALL_MQ_P : CODE_CALL_MQ;
    default:  // OPERAND_OWN_MODULE
      if (invoke) return path ? CODE_INVOKE_MC_P : CODE_INVOKE_MC;
      return path ? CODE_CALL_MC_P : CODE_CALL_MC;
  }
}

// Callers refuse OPERAND_THIS first. Unlike the push forms, a stack root here has a pathless form
// (CODE_BRACKET_S2).
int32_t BracketType(const PropertyBase& operand) {
  const bool path = operand.HasPath();
  const bool super = operand.pathHasSuper != 0;
  switch (operand.LoadKind()) {
    case OPERAND_LOCAL: return !path ? CODE_BRACKET_L : super ? CODE_BRACKET_L_P_SUPER : CODE_BRACKET_L_P;
    case OPERAND_GLOBAL: return path ? CODE_BRACKET_GN_P : CODE_BRACKET_GN;
    case OPERAND_MEMBER: return path ? CODE_BRACKET_TN_P : CODE_BRACKET_TN;
    case OPERAND_STACK:
      return !path ? CODE_BRACKET_S2 : super ? CODE_BRACKET_S2_P_SUPER : CODE_BRACKET_S2_P;
    case OPERAND_MODULE: return path ? CODE_BRACKET_MQ_P : CODE_BRACKET_MQ;
    default: return path ? CODE_BRACKET_MC_P : CODE_BRACKET_MC;  // OPERAND_OWN_MODULE
  }
}

// OPERAND_BRACKET points the step at the kept bracket entry instead of a named place. With push
// the new value is also left on the operand stack, as a prefix step needs; postfix after-code
// passes false.
std::unique_ptr<CodeSelfAddDec3> KeptBracketStep(bool up, bool push, int32_t line) {
  auto step = std::make_unique<CodeSelfAddDec3>(up ? CODE_INC : CODE_DEC, line);
  step->operand.StoreKind(OPERAND_BRACKET);
  step->push = push ? 1 : 0;
  return step;
}

// The key block names the kept entry, and consume 1 drops that entry once the kept value has been
// stored.
std::unique_ptr<CodeCallBracketSet3> KeptBracketWriteBack(int32_t line) {
  auto store = std::make_unique<CodeCallBracketSet3>(CODE_BRACKET_SET_CATCH, line);
  store->key.kind = OPERAND_BRACKET;
  store->key.consume = 1;
  return store;
}

// A worked case: "m::v" split by "::" gives m and v; "::v" gives "" and v; "a." split by "." gives
// a and "". Callers pass "." or "::", both non-empty.
std::vector<std::string> SplitExact(const std::string& text, const char* separator) {
  std::vector<std::string> pieces;
  const size_t width = std::strlen(separator);
  size_t start = 0;
  for (;;) {
    const size_t found = text.find(separator, start);
    if (found == std::string::npos) break;
    pieces.push_back(text.substr(start, found - start));
    start = found + width;
  }
  // The piece after the last separator is always added, so the result is never empty: "" gives one
  // empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

namespace {

// A record without a token, or with a "(" token, that has children is treated as a sequence of
// elements emitted one after another.
bool IsChain(const ExpresInfo& record) {
  return (record.token == nullptr || record.token->code == CS_LPAREN) && !record.children.empty();
}

// This depends on the arithmetic token codes from CS_ADD to CS_MOD being consecutive.
bool IsArithmeticToken(int32_t code) { return code >= CS_ADD && code <= CS_MOD; }

}  // namespace

// Messages use the line of the statement's first token, and fall back to the lexer's line when the
// token list is empty.
int32_t QMCompile3::StatementLine() const {
  return m_tokens.empty() ? m_line : m_tokens.front().line;
}

// Example: root "super.a.b" sets superDepth 1 and thisOnly, rootName a, path [b] with superCounts
// [0], and kind OPERAND_MEMBER, returning 1. "m::v.x" gives module m, root v, path [x] and
// OPERAND_MODULE. "::v" leaves moduleName empty and gives OPERAND_GLOBAL.
int32_t QMCompile3::SplitPropertyPath(const std::string& text, PropertyBase& out, bool root,
                                      int32_t use) {
  const int32_t line = StatementLine();
  const char* name = m_displayName.c_str();
  auto refuse = [&](const char* format) {
    SetLastErr(format, name, line);
    return 0;
  };
  auto refuseText = [&]() {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", name, line, text.c_str());
    return 0;
  };

  // Because SplitExact keeps empty pieces, "a..b", ".a" and "a." are all refused here.
  const std::vector<std::string> parts = SplitExact(text, ".");
  for (const std::string& part : parts) {
    if (part.empty()) return refuseText();
  }

  bool rootDone = !root;
  bool moduleQualified = false;
  size_t next = 0;
  if (root) {
    // "::" is only looked for in the first dot part. "a::b::c" and "m::" are refused, while an
    // empty module before "::" is allowed and means global.
    const std::vector<std::string> pieces = SplitExact(parts[0], "::");
    if (pieces.size() >= 3) return refuseText();
    if (pieces.size() == 2) {
      if (pieces[1].empty()) return refuseText();
      out.moduleName = pieces[0];
      out.rootName = pieces[1];
      moduleQualified = true;
      rootDone = true;
      next = 1;
    }
  }

  bool invoke = false;
  int32_t pendingSuper = 0;
  for (size_t i = next; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    if (!rootDone) {
      if (part == "super") {
        if (CurrentClass() == nullptr) return refuse("[%s:%d] \"super\" : syntax error!");
        // The depth counter stops at UINT8_MAX instead of wrapping.
        if (out.superDepth == UINT8_MAX) return refuseText();
        ++out.superDepth;
        out.thisOnly = 1;
      } else if (part == "this") {
        if (CurrentClass() == nullptr) return refuse("[%s:%d] \"this\" : syntax error!");
        out.thisOnly = 1;
      } else {
        out.rootName = part;
        rootDone = true;
      }
      continue;
    }
    // After the root, each "super" counts toward the next path word. For example,
    // "a.super.super.b" gives path [b] with superCounts [2] and sets pathHasSuper. A "this" after
    // the root adds nothing, and neither "super" nor "this" may end the text.
    if (part == "super") {
      if (last) return refuse("[%s:%d] \".super\" : syntax error!");
      ++pendingSuper;
    } else if (part == "invoke") {
      // ".invoke" is only taken as the last word of a call, and it is never added to the path.
      if (!last || use != CS_FUNCTION) return refuse("[%s:%d] \".invoke\" : syntax error!");
      invoke = true;
    } else if (part == "this") {
      if (last) return refuse("[%s:%d] \".this\" : syntax error!");
    } else {
      out.path.push_back(part);
      out.superCounts.push_back(pendingSuper);
      if (pendingSuper != 0) out.pathHasSuper = 1;
      pendingSuper = 0;
    }
  }

  int32_t kind;
  if (!root) {
    // A non-root element works on the value the previous element of the chain left on the stack.
    kind = OPERAND_STACK;
  } else if (!rootDone) {
    // Only "this" or "super" parts: this itself, when written alone.
    if (parts.size() != 1) return refuseText();
    // The only parts here are "this" or "super", so "this" or "super" written alone becomes
    // OPERAND_THIS, and "this.super" is refused.
    kind = OPERAND_THIS;
  } else if (out.thisOnly != 0) {
    kind = OPERAND_MEMBER;
  } else if (moduleQualified) {
    // A module-qualified root is settled before the loop, so thisOnly is still 0 when this branch
    // is tested.
    kind = out.moduleName.empty() ? OPERAND_GLOBAL : OPERAND_MODULE;
  } else {
    // A plain call f(...) names a function even when a local f exists;
    // every other root (f.invoke(...) included) is looked up among the locals.
    const bool plainCall = use == CS_FUNCTION && parts.size() == 1;
    const int32_t slot = plainCall || CurrentFunc() == nullptr ? -1 : CurrentFunc()->FindLocal(out.rootName);
    if (slot >= 0) {
      kind = OPERAND_LOCAL;
      out.StoreIndex(slot);
    } else {
      // A name that is not local means a member inside a class, else the own module's variable
      // inside a module block, else a global.
      kind = CurrentClass() != nullptr    ? OPERAND_MEMBER
             : CurrentModule() != nullptr ? OPERAND_OWN_MODULE
                                          : OPERAND_GLOBAL;
    }
  }
  out.StoreKind(kind);
  return invoke ? 2 : 1;
}

bool QMCompile3::PushOneProperty(ExpresInfo& record, BePushValue& report, bool root, bool push) {
  // A "!" or "~" on the record needs the value on the operand stack, so it forces push whatever
  // the caller asked.
  const bool effective = push || (record.flags & EXPRES_UNARY) != 0;
  if (IsChain(record)) {
    BePushValue last;
    last.kind = OPERAND_STACK;
    last.consume = 1;
    const size_t count = record.children.size();
    for (size_t i = 0; i < count; ++i) {
      ExpresInfo& element = record.children[i];
      // Every element but the last leaves its value for the next one.
      const bool elementPush = i + 1 == count ? effective : true;
      const bool elementRoot = root && i == 0;
      if (element.token == nullptr) {
        if (!PushOneProperty(element, last, elementRoot, elementPush)) return false;
        break;
      }
      if (IsArithmeticToken(element.token->code)) {
        --m_tokenIndex;
        break;
      }
      if (!PushElement(element, last, elementRoot, elementPush)) return false;
    }
    // With push the value is on the operand stack; otherwise the report passes on where the last
    // element left it (for example the capture of an unpushed postfix step).
    report.kind = effective ? OPERAND_STACK : last.kind;
    report.consume = effective ? 1 : last.consume;
  } else {
    if (!PushElement(record, report, root, effective)) return false;
  }
  // The record's "!" and "~" are applied after the value has been emitted.
  AppendUnaryNodes(record.flags, RecordLine(record));
  return true;
}

bool QMCompile3::PushArguments(std::vector<ExpresInfo>& args, const CompileInfo& token) {
  // The count is checked before any argument is emitted, so a refusal leaves no partial code
  // behind.
  if (args.size() > static_cast<size_t>(kMaxArguments)) {
    SetLastErr("[%s:%d] \"%s\" : too many arguments (%zu), the operand stack holds %d!", m_displayName.c_str(),
               token.line, token.text.c_str(), args.size(), kMaxArguments);
    return false;
  }
  for (ExpresInfo& arg : args) {
    if (!ReadExpres(arg)) return false;
  }
  return true;
}

// Example: a Map literal with 600 items (300 pairs) passes 256 items to the constructor and then
// adds 172 extend nodes of 2 items each. An Array literal of 300 items is made with 256 and then
// gets 44 extends of 1. kLiteralChunk is even, so no map pair is split across the constructor.
bool QMCompile3::PushLiteral(ExpresInfo& element, const std::string& className) {
  std::vector<ExpresInfo>& items = element.children;
  const int32_t line = element.token->line;
  const size_t group = className == "Map" ? 2 : 1;
  const size_t first = std::min(items.size(), static_cast<size_t>(kLiteralChunk));
  for (size_t i = 0; i < first; ++i) {
    if (!ReadExpres(items[i])) return false;
  }
  auto node = std::make_unique<CodeNew3>(std::string(), className, line);
  node->argCount = static_cast<int32_t>(first);
  // Only the creating node looks up the class name in the own module; the extend nodes work on the
  // object already made.
  node->lookInOwnModule = CurrentModule() != nullptr ? 1 : 0;
  AddCode(std::move(node));
  for (size_t i = first; i < items.size(); i += group) {
    const size_t count = std::min(group, items.size() - i);
    for (size_t k = i; k < i + count; ++k) {
      if (!ReadExpres(items[k])) return false;
    }
    auto extend = std::make_unique<CodeNew3>(std::string(), className, line);
    extend->argCount = static_cast<int32_t>(count);
    extend->extend = 1;
    AddCode(std::move(extend));
  }
  return true;
}

bool QMCompile3::PushElement(ExpresInfo& element, BePushValue& report, bool root, bool push) {
  // Every case leaves its value on the operand stack; only an unpushed postfix step changes this
  // report.
  report.kind = OPERAND_STACK;
  report.consume = 1;
  CompileInfo* token = element.token;
  if (token == nullptr) {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), RecordLine(element),
               element.ExpersStr(true).c_str());
    return false;
  }
  const int32_t line = token->line;
  auto refuse = [&]() {
    SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), line, token->text.c_str());
    return false;
  };
  const int32_t unary = token->unaryFlags;
  const bool postfix = unary == UNARY_POST_INCREMENT || unary == UNARY_POST_DECREMENT;
  const bool prefix = unary == UNARY_PRE_INCREMENT || unary == UNARY_PRE_DECREMENT;
  // stepCode is only used when the token carries a prefix or postfix step.
  const int32_t stepCode =
      unary == UNARY_PRE_INCREMENT || unary == UNARY_POST_INCREMENT ? CODE_INC : CODE_DEC;

  switch (token->code) {
    case CS_WORD: {
      PropertyBase operand;
      if (SplitPropertyPath(token->text, operand, root, CS_WORD) == 0) return false;
      if (!postfix && !prefix) {
        auto node = std::make_unique<CodePush3>(PushType(operand), line);
        MoveOperand(node->operand, operand);
        AddCode(std::move(node));
        return true;
      }
      if (operand.LoadKind() == OPERAND_THIS) return refuse();  // this itself is no variable
      // The capture node saves the place, and the step is queued through AddAfterCode so it runs
      // after the statement. When the value is not pushed, consumers read it from the capture
      // (OPERAND_CATCH, consume 0).
      if (postfix) {
        // Capture the place (and its current value when wanted); the step
        // runs after the statement.
        auto capture = std::make_unique<CodeCatch3>(line);
        MoveOperand(capture->operand, operand);
        capture->pushValue = push ? 1 : 0;
        AddCode(std::move(capture));
        auto step = std::make_unique<CodeSelfAddDec3>(stepCode, line);
        step->operand.StoreKind(OPERAND_CATCH);
        CurrentFunc()->AddAfterCode(std::move(step));
        if (!push) {
          report.kind = OPERAND_CATCH;
          report.consume = 0;
        }
        return true;
      }
      if (operand.LoadKind() == OPERAND_LOCAL && CurrentFunc()->initialiser) {
        // In an initialiser a local slot is a global or member that the
        // conversion rewrites only in capture nodes: capture the place, then
        // step the captured place (the same value, pushed after the step).
        auto capture = std::make_unique<CodeCatch3>(line);
        MoveOperand(capture->operand, operand);
        AddCode(std::move(capture));
        auto step = std::make_unique<CodeSelfAddDec3>(stepCode, line);
        step->operand.StoreKind(OPERAND_CATCH);
        step->push = 1;
        AddCode(std::move(step));
        return true;
      }
      // For any other place a single step node with push 1 changes the place and leaves the new
      // value.
      auto step = std::make_unique<CodeSelfAddDec3>(stepCode, line);
      MoveOperand(step->operand, operand);
      step->push = 1;
      AddCode(std::move(step));
      return true;
    }

    case CS_FUNCTION: {
      PropertyBase operand;
      const int32_t split = SplitPropertyPath(token->text, operand, root, CS_FUNCTION);
      if (split == 0) return false;
      // this(...) and super(...) name no function: no call form exists.
      if (operand.LoadKind() == OPERAND_THIS) return refuse();
      // The arguments are pushed before the call node, so they wait on the operand stack when it
      // runs; argCount tells it how many belong to it. split 2 selects the invoke form.
      if (!PushArguments(element.children, *token)) return false;
      auto node = std::make_unique<CodeCall3>(CallType(operand, split == 2), line);
      MoveOperand(node->operand, operand);
      node->argCount = static_cast<int32_t>(element.children.size());
      node->toResultStack = (element.flags & EXPRES_TO_RESULT) != 0 ? 1 : 0;
      AddCode(std::move(node));
      return true;
    }

    case CS_LBRACKET: {
      // Exactly one index is accepted between the brackets.
      if (element.children.size() != 1) return refuse();
      PropertyBase operand;
      int32_t type;
      if ((element.flags & EXPRES_SUBSCRIPT_OF) != 0) {
        // EXPRES_SUBSCRIPT_OF means the object is the value the previous element left on the
        // stack, so no name is split.
        type = CODE_BRACKET_S2;
        operand.StoreKind(OPERAND_STACK);
      } else {
        if (SplitPropertyPath(token->text, operand, root, CS_LBRACKET) == 0) return false;
        if (operand.LoadKind() == OPERAND_THIS) return refuse();
        type = BracketType(operand);
      }
      // The key: a constant in the node, or a value the node pops.
      std::optional<QMObject> key = ReadQMObject(element.children.front());
      // A key that folds to a constant is stored in the node; otherwise its value is pushed before
      // the node that pops it.
      if (!key.has_value() && !ReadExpres(element.children.front())) return false;
      auto node = std::make_unique<CodeCallBracket3>(type, line);
      MoveOperand(node->operand, operand);
      node->key = key;
      const bool toResult = (element.flags & EXPRES_TO_RESULT) != 0;
      if (prefix) {
        // Keep object and key, step the kept value, push the new value and
        // write it back.
        if (toResult) return refuse();
        node->keepForWrite = 1;
        AddCode(std::move(node));
        AddCode(KeptBracketStep(stepCode == CODE_INC, true, line));
        AddCode(KeptBracketWriteBack(line));
        return true;
      }
      node->toResultStack = toResult ? 1 : 0;
      if (!postfix) {
        AddCode(std::move(node));
        return true;
      }
      // Postfix: the read keeps object, key and old value (and pushes the old
      // value when wanted); after the statement the kept value is stepped and
      // written back (queued in reverse: the write, then the step).
      node->keepForWrite = 1;
      // When the old value is not pushed, the report points consumers at the kept bracket entry
      // (OPERAND_BRACKET, consume 0).
      node->pushResultToo = push ? 1 : 0;
      AddCode(std::move(node));
      CurrentFunc()->AddAfterCode(KeptBracketWriteBack(line));
      CurrentFunc()->AddAfterCode(KeptBracketStep(stepCode == CODE_INC, false, line));
      if (!push) {
        report.kind = OPERAND_BRACKET;
        report.consume = 0;
      }
      return true;
    }

    case CS_NEW: {
      // "m::C" names class C of module m, and "C" alone is looked up in the own module inside a
      // module block. "::C" is qualified with an empty module name; "a::b::c" and "m::" are
      // refused.
      const std::vector<std::string> pieces = SplitExact(token->text, "::");
      if (pieces.size() >= 3 || pieces.back().empty()) return refuse();
      if ((element.flags & EXPRES_LITERAL) != 0) return PushLiteral(element, pieces.back());
      if (!PushArguments(element.children, *token)) return false;
      const bool qualified = pieces.size() == 2;
      auto node = std::make_unique<CodeNew3>(qualified ? pieces[0] : std::string(), pieces.back(), line);
      node->argCount = static_cast<int32_t>(element.children.size());
      node->lookInOwnModule = !qualified && CurrentModule() != nullptr ? 1 : 0;
      AddCode(std::move(node));
      return true;
    }

    default:
      return refuse();
  }
}

// The single-element path splits the text as a root, and ".invoke" is reported to the caller
// through EXPRES_INVOKE on the record.
bool QMCompile3::OnePropertyToPropertyPath(ExpresInfo& record, PropertyBase& out) {
  if (!IsChain(record)) {
    CompileInfo* token = record.token;
    const int32_t code = token != nullptr ? token->code : CS_NONE;
    if (code == CS_FUNCTION) {
      const int32_t split = SplitPropertyPath(token->text, out, true, CS_FUNCTION);
      if (split == 0) return false;
      if (split == 2) record.flags |= EXPRES_INVOKE;
    } else if (code == CS_WORD || code == CS_LBRACKET) {
      if (SplitPropertyPath(token->text, out, true, code) == 0) return false;
    } else {
      SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), RecordLine(record),
                 record.ExpersStr(true).c_str());
      return false;
    }
    // SplitPropertyPath only checks that a class is open; a super target also needs that class to
    // name a parent.
    if (out.superDepth > 0) {
      const CompileClassCode* cls = CurrentClass();
      if (cls == nullptr || cls->cls == nullptr || cls->cls->parentName.empty()) {
        SetLastErr("[%s:%d] \"super\" : syntax error!", m_displayName.c_str(), RecordLine(record));
        return false;
      }
    }
    return true;
  }

  const size_t count = record.children.size();
  // Every element but the last is emitted with push, so each leaves its value for the next one.
  // The last element is then split as a non-root, making it an OPERAND_STACK target on that value.
  for (size_t i = 0; i + 1 < count; ++i) {
    ExpresInfo& element = record.children[i];
    const int32_t code = element.token != nullptr ? element.token->code : CS_NONE;
    if (IsArithmeticToken(code)) {
      --m_tokenIndex;
      return true;
    }
    BePushValue report;
    if (code != CS_FUNCTION && code != CS_WORD && code != CS_LBRACKET) {
      SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), RecordLine(element),
                 element.ExpersStr(true).c_str());
      return false;
    }
    if (!PushOneProperty(element, report, i == 0, true)) return false;
  }
  ExpresInfo& last = record.children.back();
  const int32_t code = last.token != nullptr ? last.token->code : CS_NONE;
  if (code == CS_FUNCTION) {
    const int32_t split = SplitPropertyPath(last.token->text, out, false, CS_FUNCTION);
    if (split == 0) return false;
    if (split == 2) record.flags |= EXPRES_INVOKE;
    return true;
  }
  // A subscript of the previous value has no name: its operand is the stack value, marked with the
  // root name "[]" and no path.
  if (code == CS_LBRACKET && (last.flags & EXPRES_SUBSCRIPT_OF) != 0) {
    out.StoreKind(OPERAND_STACK);
    out.rootName = "[]";
    return true;
  }
  if (code == CS_WORD || code == CS_LBRACKET) {
    return SplitPropertyPath(last.token->text, out, false, code) != 0;
  }
  SetLastErr("[%s:%d] \"%s\" : syntax error!", m_displayName.c_str(), RecordLine(last),
             last.ExpersStr(true).c_str());
  return false;
}
