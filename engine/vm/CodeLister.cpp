/*
 * Turns instruction nodes into readable text, one line per node. ListFunctionCode walks a
 * function's nodes in order and hands each to ListCode. ListCode unwraps fused steps, writes the
 * node's type code, then finds the node's class by a chain of dynamic casts and appends its
 * operands through the helpers in the anonymous namespace. Each helper only appends to the line
 * string it is passed, so no state carries over between calls. ListValue gives constants a tag
 * prefix, and the operand helpers call it too.
 */
#include "CodeLister.h"

#include <cinttypes>
#include <cstdio>

#include "CodeNodes.h"
#include "ElementSteps.h"
#include "FusedSteps.h"
#include "QMString.h"

namespace {

// Each entry starts with its own space, so the type code at the start of the line needs no
// separator. For example, key "slot" with value "3" appends " slot=3".
void Add(std::string& line, const char* key, const std::string& value) {
  line += ' ';
  line += key;
  line += '=';
  line += value;
}

// A clear flag writes nothing, so a missing flag word in a listing means 0.
void AddFlag(std::string& line, const char* name, bool set) {
  if (!set) return;
  line += ' ';
  line += name;
}

// Joins the names with dots, as in {"a","b"} -> "a.b". An empty vector gives an empty string.
std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += '.';
    text += part;
  }
  return text;
}

// For example, {0,2,1} -> "0,2,1".
std::string JoinCounts(const std::vector<int32_t>& counts) {
  std::string text;
  for (int32_t count : counts) {
    if (!text.empty()) text += ',';
    text += std::to_string(count);
  }
  return text;
}

// An empty path writes nothing, not even its super counts. For example, path {"a","b"} with counts
// {0,1} gives " path=a.b supers=0,1", while counts {0,0} give only " path=a.b".
void AddPath(std::string& line, const std::vector<std::string>& path,
             const std::vector<int32_t>& superCounts) {
  if (path.empty()) return;
  Add(line, "path", Join(path));
  // The supers are written in full as soon as one count is nonzero, and the break keeps them from
  // being written again for later nonzero counts.
  for (int32_t count : superCounts) {
    if (count != 0) {
      Add(line, "supers", JoinCounts(superCounts));
      break;
    }
  }
}

// Only the kind is always written. The root, module, path, depth and this flag appear only when
// set, and the index appears only when it is not -1, so an unresolved operand shows no index.
void AddOperand(std::string& line, const PropertyBase& operand) {
  Add(line, "kind", std::to_string(operand.LoadKind()));
  if (!operand.rootName.empty()) Add(line, "root", operand.rootName);
  const int32_t index = operand.LoadIndex();
  if (index != -1) Add(line, "index", std::to_string(index));
  if (!operand.moduleName.empty()) Add(line, "module", operand.moduleName);
  AddPath(line, operand.path, operand.superCounts);
  if (operand.superDepth != 0) Add(line, "depth", std::to_string(operand.superDepth));
  AddFlag(line, "this", operand.thisOnly != 0);
}

// Used by the this-relative move nodes, which keep thisOnly and superDepth as their own fields
// rather than in a PropertyBase.
void AddThis(std::string& line, int32_t thisOnly, int32_t superDepth) {
  if (superDepth != 0) Add(line, "depth", std::to_string(superDepth));
  AddFlag(line, "this", thisOnly != 0);
}

// An absent value means the operand comes from the operand stack, and nothing is written for it.
void AddOptional(std::string& line, const char* key, const std::optional<QMObject>& value) {
  if (value.has_value()) Add(line, key, ListValue(*value));
}

// A constant is listed in place of kind and consume, giving "(const=i:6)"; otherwise the result
// looks like "(kind=6,consume=1)".
std::string ListPushValue(const BePushValue& value) {
  std::string text = "(";
  if (value.constant.has_value()) {
    text += "const=" + ListValue(*value.constant);
  } else {
    text += "kind=" + std::to_string(value.kind) + ",consume=" + std::to_string(value.consume);
  }
  return text + ")";
}

// Returns null when the node is not of class Node or derived from it. This is what lets ListCode
// try the classes one after another, and why a derived node is matched by its base class's branch.
template <typename Node>
const Node* As(const CodeBase& node) {
  return dynamic_cast<const Node*>(&node);
}

}  // namespace

// The buffer is used only by the float case; every other tag builds a std::string directly.
std::string ListValue(const QMObject& value) {
  char buffer[64];
  switch (value.type) {
    case QM_TYPE_NULL: return "null";
    case QM_TYPE_INT: return "i:" + std::to_string(value.value.intVal);
    case QM_TYPE_FLOAT:
      // %.9g writes at most 9 significant digits and drops trailing zeros, so 1.5 lists as f:1.5.
      std::snprintf(buffer, sizeof buffer, "f:%.9g", static_cast<double>(value.value.floatVal));
      return buffer;
    // The bool is read through the whole word, and any nonzero word lists as true.
    case QM_TYPE_BOOL: return value.value.longVal != 0 ? "b:true" : "b:false";
    // The text is written as it is between double quotes, with nothing escaped.
    case QM_TYPE_STRING: return std::string("s:\"") + value.value.stringVal->GetText() + "\"";
    case QM_TYPE_CLASS_OBJECT: return "obj";
    case QM_TYPE_FUNCTION: return "fn";
    case QM_TYPE_UINT: return "u:" + std::to_string(value.value.uintVal);
    case QM_TYPE_LONG: return "l:" + std::to_string(value.value.longVal);
    // Any tag not named above lists as "tag" followed by its number.
    default: return "tag" + std::to_string(value.type);
  }
}

std::string ListCode(const CodeBase& node) {
  // A fused step lists as the node it stands in for.
  if (const auto* fused = As<CodeFusedMath>(node)) return ListCode(*fused->original);
  if (const auto* fused = As<CodeFusedMember>(node)) return ListCode(*fused->original);
  if (const auto* fused = As<CodeFusedElement>(node)) return ListCode(*fused->original);
  if (const auto* fused = As<CodeFusedConcat>(node)) return ListCode(*fused->original);
  // The type code comes first. A node of a class not tested below, such as an end marker, lists as
  // just its code.
  std::string line = std::to_string(node.LoadType());
  if (const auto* push = As<CodePush3>(node)) {
    // A constant push lists only its constant. A push of this has no operand worth listing, so it
    // lists as its code alone.
    if (push->constant.has_value()) {
      Add(line, "const", ListValue(*push->constant));
    } else if (push->LoadType() != CODE_PUSH_THIS) {
      AddOperand(line, push->operand);
    }
  } else if (const auto* call = As<CodeCall3>(node)) {
    AddOperand(line, call->operand);
    Add(line, "args", std::to_string(call->argCount));
    AddFlag(line, "discard", call->discard != 0);
    AddFlag(line, "toResult", call->toResultStack != 0);
  } else if (const auto* math = As<CodeMath3>(node)) {
    AddOptional(line, "left", math->left);
    AddOptional(line, "right", math->right);
  } else if (const auto* jump = As<CodeEAndEOr3>(node)) {
    Add(line, "target", std::to_string(jump->target));
  } else if (const auto* bracket = As<CodeCallBracket3>(node)) {
    AddOperand(line, bracket->operand);
    AddOptional(line, "key", bracket->key);
    AddFlag(line, "keep", bracket->keepForWrite != 0);
    AddFlag(line, "pushToo", bracket->pushResultToo != 0);
    AddFlag(line, "toResult", bracket->toResultStack != 0);
  } else if (const auto* store = As<CodeCallBracketSet3>(node)) {
    AddOperand(line, store->operand);
    Add(line, "key", ListPushValue(store->key));
    Add(line, "value", ListPushValue(store->value));
  } else if (const auto* creation = As<CodeNew3>(node)) {
    Add(line, "class", creation->className);
    if (!creation->moduleName.empty()) Add(line, "module", creation->moduleName);
    Add(line, "args", std::to_string(creation->argCount));
    AddFlag(line, "discard", creation->discard != 0);
    AddFlag(line, "ownModule", creation->lookInOwnModule != 0);
    AddFlag(line, "extend", creation->extend != 0);
  } else if (const auto* capture = As<CodeCatch3>(node)) {
    AddOperand(line, capture->operand);
    Add(line, "push", std::to_string(capture->pushValue));
  } else if (const auto* step = As<CodeSelfAddDec3>(node)) {
    AddOperand(line, step->operand);
    Add(line, "push", std::to_string(step->push));
  } else if (const auto* localStep = As<CodeSelfAddDecLocal>(node)) {
    Add(line, "slot", std::to_string(localStep->slot));
    Add(line, "push", std::to_string(localStep->push));
  } else if (const auto* assign = As<CodeMathAssign>(node)) {
    AddOperand(line, assign->operand);
    Add(line, "right", ListPushValue(assign->right));
    if (assign->preStep != 0) Add(line, "pre", std::to_string(assign->preStep));
  } else if (const auto* print = As<CodePrint3>(node)) {
    Add(line, "value", ListPushValue(print->value));
  } else if (const auto* test = As<CodeJump3>(node)) {
    Add(line, "target", std::to_string(test->target));
  } else if (const auto* go = As<CodeGoto3>(node)) {
    Add(line, "target", std::to_string(go->target));
    if (go->leaves != 0) Add(line, "leaves", std::to_string(go->leaves));
  } else if (const auto* ret = As<CodeReturn3>(node)) {
    Add(line, "values", std::to_string(ret->valueCount));
  } else if (const auto* local = As<CodeMoveIndex>(node)) {
    Add(line, "slot", std::to_string(local->slot));
  } else if (const auto* localConst = As<CodeMoveIndexConst>(node)) {
    Add(line, "slot", std::to_string(localConst->slot));
    Add(line, "const", ListValue(localConst->constant));
  } else if (const auto* named = As<CodeMoveName>(node)) {
    Add(line, "root", named->rootName);
    // The index is an atomic that is loaded relaxed, and it is written even when it is still -1
    // (unresolved), unlike in AddOperand.
    Add(line, "index", std::to_string(named->index.load(std::memory_order_relaxed)));
    if (const auto* module = As<CodeMoveModule>(node)) Add(line, "module", module->moduleName);
    if (const auto* member = As<CodeMoveThis>(node)) AddThis(line, member->thisOnly, member->superDepth);
  } else if (const auto* namedConst = As<CodeMoveNameConst>(node)) {
    Add(line, "root", namedConst->rootName);
    Add(line, "index", std::to_string(namedConst->index.load(std::memory_order_relaxed)));
    if (const auto* module = As<CodeMoveModuleConst>(node)) Add(line, "module", module->moduleName);
    if (const auto* member = As<CodeMoveThisConst>(node)) AddThis(line, member->thisOnly, member->superDepth);
    Add(line, "const", ListValue(namedConst->constant));
  } else if (const auto* local = As<CodeMoveIndexObj>(node)) {
    Add(line, "slot", std::to_string(local->slot));
    AddPath(line, local->path, local->superCounts);
  } else if (const auto* localConst = As<CodeMoveIndexObjConst>(node)) {
    Add(line, "slot", std::to_string(localConst->slot));
    AddPath(line, localConst->path, localConst->superCounts);
    Add(line, "const", ListValue(localConst->constant));
  } else if (const auto* namedPath = As<CodeMoveNameObj>(node)) {
    Add(line, "root", namedPath->rootName);
    if (const auto* module = As<CodeMoveModuleObj>(node)) Add(line, "module", module->moduleName);
    if (const auto* member = As<CodeMoveThisObj>(node)) AddThis(line, member->thisOnly, member->superDepth);
    AddPath(line, namedPath->path, namedPath->superCounts);
  } else if (const auto* namedPathConst = As<CodeMoveNameObjConst>(node)) {
    Add(line, "root", namedPathConst->rootName);
    if (const auto* module = As<CodeMoveModuleObjConst>(node)) Add(line, "module", module->moduleName);
    if (const auto* member = As<CodeMoveThisObjConst>(node)) AddThis(line, member->thisOnly, member->superDepth);
    AddPath(line, namedPathConst->path, namedPathConst->superCounts);
    Add(line, "const", ListValue(namedPathConst->constant));
  } else if (const auto* stack = As<CodeMoveStackObj>(node)) {
    AddPath(line, stack->path, stack->superCounts);
  } else if (const auto* stackConst = As<CodeMoveStackObjConst>(node)) {
    AddPath(line, stackConst->path, stackConst->superCounts);
    Add(line, "const", ListValue(stackConst->constant));
  } else if (const auto* super = As<CodeSuperInit3>(node)) {
    Add(line, "args", std::to_string(super->argCount));
  } else if (const auto* sw = As<CodeSwitch3>(node)) {
    // Cases are listed in ascending key order, since they are held in a std::map. A string-label
    // switch lists its CRC keys as case entries and its label texts as text entries.
    for (const auto& [key, target] : sw->cases) Add(line, "case", std::to_string(key) + "->" + std::to_string(target));
    for (const auto& [text, target] : sw->textCases) Add(line, "text", "\"" + text + "\"->" + std::to_string(target));
    // A default of -1 means no default target has been set.
    Add(line, "default", std::to_string(sw->defaultTarget));
  } else if (const auto* loop = As<CodeForEach3>(node)) {
    Add(line, "source", ListPushValue(loop->source));
    Add(line, "key", std::to_string(loop->keySlot));
    Add(line, "value", std::to_string(loop->valueSlot));
    Add(line, "body", std::to_string(loop->bodyPosition));
    Add(line, "exit", std::to_string(loop->exitPosition));
    AddFlag(line, "deleting", loop->deleting != 0);
    AddFlag(line, "reverse", loop->reverse != 0);
  } else if (const auto* next = As<CodeForEachNext3>(node)) {
    Add(line, "key", std::to_string(next->keySlot));
    Add(line, "value", std::to_string(next->valueSlot));
    Add(line, "exit", std::to_string(next->exitPosition));
  } else if (const auto* guarded = As<CodeTryCatch3>(node)) {
    Add(line, "slot", std::to_string(guarded->catchSlot));
    Add(line, "catch", std::to_string(guarded->catchPosition));
    Add(line, "catchEnd", std::to_string(guarded->catchEndPosition));
    Add(line, "after", std::to_string(guarded->afterPosition));
  }
  return line;
}

// Each line ends with a newline, and a function with no nodes gives an empty string.
std::string ListFunctionCode(const FunctionCode& function) {
  std::string listing;
  for (const auto& node : function.codes) {
    listing += ListCode(*node);
    listing += '\n';
  }
  return listing;
}
