// Name resolution: the first run of a node whose root is a name (a global,
// a module variable or function, a member or method of this) looks the name
// up and rewrites the node to the form that addresses the root by index.
//
// Every resolving code belongs to one family (stores, path stores, pushes,
// path reads, calls, path calls, bracket reads and writes, invokes) and
// names its lookup (GN global map, MQ named module, MC the running
// function's module, TN the owner class). One table row per family gives
// the resolved codes: a variable form (global index) and a member form
// (member index), each with a variant for paths with super counts, and for
// pushes and calls the function and method forms. A failed lookup moves on
// through the fallback chain TN -> MC (when the function has a module) ->
// GN in the same run, without rewriting; the form that finally succeeds is
// the one written. The last form that fails raises.
//
// Why the rewrite is safe without a lock: every lookup here depends only on
// the linked program and the running function (its owner class and module),
// never on the receiver of this run, so every interpreter that runs the node
// computes the same index and code. The index is stored before the code
// (CodeBase::Rewrite), so a reader that sees the new code sees its index.
// The method call by class-scope name (85) depends on the receiver for one
// case and is resolved in Calls.cpp, which never rewrites that case.
//
// Also here: the stores into globals and members (codes 5, 7, 13, 15),
// which hold the variable's lock word exclusively while they write.
#include <array>
#include <cassert>
#include <string>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "FunctionCode.h"
#include "MemberAccess.h"
#include "ModuleCode.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

enum class Lookup : uint8_t { kNone, kGlobal, kModule, kOwnModule, kClass };

// The resolved forms of one family of resolving codes; -1 where the family
// has no such form.
struct NameFamily {
  int32_t global;        // global or module variable by index
  int32_t globalSuper;   // the same for a path with super counts
  int32_t member;        // member of this by index
  int32_t memberSuper;
  int32_t function;      // global or module function by index (pushes, calls)
  int32_t method;        // method of this by index (pushes)
  bool storeForm;        // a missing this-only member names the super depth
  std::array<int32_t, 4> codes;  // the resolving codes: GN, MQ, MC, TN
};

constexpr NameFamily kFamilies[] = {
    // stores of the popped value and of a constant
    {CODE_MOVE_GI, CODE_MOVE_GI, CODE_MOVE_TI, CODE_MOVE_TI, -1, -1, true,
     {CODE_MOVE_GN, CODE_MOVE_MQ, CODE_MOVE_MC, CODE_MOVE_TN}},
    {CODE_MOVE_CONST_GI, CODE_MOVE_CONST_GI, CODE_MOVE_CONST_TI, CODE_MOVE_CONST_TI, -1, -1, true,
     {CODE_MOVE_CONST_GN, CODE_MOVE_CONST_MQ, CODE_MOVE_CONST_MC, CODE_MOVE_CONST_TN}},
    // stores through a path (the super variant is the node's flag)
    {CODE_MOVE_GI_P, CODE_MOVE_GI_P, CODE_MOVE_TI_P, CODE_MOVE_TI_P, -1, -1, true,
     {CODE_MOVE_GN_P, CODE_MOVE_MQ_P, CODE_MOVE_MC_P, CODE_MOVE_TN_P}},
    {CODE_MOVE_CONST_GI_P, CODE_MOVE_CONST_GI_P, CODE_MOVE_CONST_TI_P, CODE_MOVE_CONST_TI_P, -1, -1, true,
     {CODE_MOVE_CONST_GN_P, CODE_MOVE_CONST_MQ_P, CODE_MOVE_CONST_MC_P, CODE_MOVE_CONST_TN_P}},
    // pushes: variables before functions, members before methods
    {CODE_PUSH_GI, CODE_PUSH_GI, CODE_PUSH_TI, CODE_PUSH_TI, CODE_PUSH_FUNC, CODE_PUSH_METHOD, false,
     {CODE_PUSH_GN, CODE_PUSH_MQ, CODE_PUSH_MC, CODE_PUSH_TN}},
    {CODE_PUSH_GI_P, CODE_PUSH_GI_P_SUPER, CODE_PUSH_TI_P, CODE_PUSH_TI_P_SUPER, -1, -1, false,
     {CODE_PUSH_GN_P, CODE_PUSH_MQ_P, CODE_PUSH_MC_P, CODE_PUSH_TN_P}},
    // calls by name: functions only (85, the method call, is Calls.cpp's)
    {-1, -1, -1, -1, CODE_CALL_FUNC, -1, false, {CODE_CALL_GN, CODE_CALL_MQ, CODE_CALL_MC, -1}},
    {CODE_CALL_GI_P, CODE_CALL_GI_P_SUPER, CODE_CALL_TI_P, CODE_CALL_TI_P_SUPER, -1, -1, false,
     {CODE_CALL_GN_P, CODE_CALL_MQ_P, CODE_CALL_MC_P, CODE_CALL_TN_P}},
    // bracket reads and writes
    {CODE_BRACKET_GI, CODE_BRACKET_GI, CODE_BRACKET_TI, CODE_BRACKET_TI, -1, -1, false,
     {CODE_BRACKET_GN, CODE_BRACKET_MQ, CODE_BRACKET_MC, CODE_BRACKET_TN}},
    {CODE_BRACKET_GI_P, CODE_BRACKET_GI_P_SUPER, CODE_BRACKET_TI_P, CODE_BRACKET_TI_P_SUPER, -1, -1, false,
     {CODE_BRACKET_GN_P, CODE_BRACKET_MQ_P, CODE_BRACKET_MC_P, CODE_BRACKET_TN_P}},
    {CODE_BRACKET_SET_GI, CODE_BRACKET_SET_GI, CODE_BRACKET_SET_TI, CODE_BRACKET_SET_TI, -1, -1, false,
     {CODE_BRACKET_SET_GN, CODE_BRACKET_SET_MQ, CODE_BRACKET_SET_MC, CODE_BRACKET_SET_TN}},
    {CODE_BRACKET_SET_GI_P, CODE_BRACKET_SET_GI_P_SUPER, CODE_BRACKET_SET_TI_P, CODE_BRACKET_SET_TI_P_SUPER, -1, -1,
     false, {CODE_BRACKET_SET_GN_P, CODE_BRACKET_SET_MQ_P, CODE_BRACKET_SET_MC_P, CODE_BRACKET_SET_TN_P}},
    // invokes
    {CODE_INVOKE_GI, CODE_INVOKE_GI, CODE_INVOKE_TI, CODE_INVOKE_TI, -1, -1, false,
     {CODE_INVOKE_GN, CODE_INVOKE_MQ, CODE_INVOKE_MC, CODE_INVOKE_TN}},
    {CODE_INVOKE_GI_P, CODE_INVOKE_GI_P, CODE_INVOKE_TI_P, CODE_INVOKE_TI_P, -1, -1, false,
     {CODE_INVOKE_GN_P, CODE_INVOKE_MQ_P, CODE_INVOKE_MC_P, CODE_INVOKE_TN_P}},
};

// The operands whose kind lives in their PropertyBase (increments, compound
// assignments, captures) resolve variables only, by the same chain; their
// "forms" are the operand kinds they become.
constexpr NameFamily kVariableKinds = {OPERAND_GLOBAL, OPERAND_GLOBAL, OPERAND_MEMBER, OPERAND_MEMBER, -1, -1,
                                       false, {-1, -1, -1, -1}};

// For every code: its family (an index into kFamilies) and lookup.
struct NameSite {
  int8_t family = -1;
  Lookup lookup = Lookup::kNone;
};

constexpr std::array<NameSite, CODE_LAST_STEP + 1> BuildSites() {
  std::array<NameSite, CODE_LAST_STEP + 1> sites{};
  constexpr Lookup kLookups[] = {Lookup::kGlobal, Lookup::kModule, Lookup::kOwnModule, Lookup::kClass};
  for (size_t f = 0; f < std::size(kFamilies); ++f) {
    for (size_t l = 0; l < 4; ++l) {
      const int32_t code = kFamilies[f].codes[l];
      if (code >= 0) sites[static_cast<size_t>(code)] = {static_cast<int8_t>(f), kLookups[l]};
    }
  }
  return sites;
}

constexpr std::array<NameSite, CODE_LAST_STEP + 1> kSites = BuildSites();

// What a resolving node names, whatever its class.
struct NameOperand {
  // The index operand the rewrite stores into: a plain one, or the index
  // half of a PropertyBase (exactly one is set).
  std::atomic<int32_t>* index = nullptr;
  PropertyBase* base = nullptr;
  const std::string* rootName = nullptr;
  const std::string* moduleName = nullptr;  // null: no module qualification
  int32_t superDepth = 0;
  bool thisOnly = false;
  bool pathHasSuper = false;
};

template <typename Node>
NameOperand FieldsOf(Node* node) {
  NameOperand operand;
  operand.index = &node->index;
  operand.rootName = &node->rootName;
  return operand;
}

NameOperand FieldsOf(PropertyBase& base) {
  NameOperand operand;
  operand.base = &base;
  operand.rootName = &base.rootName;
  operand.moduleName = &base.moduleName;
  operand.superDepth = base.superDepth;
  operand.thisOnly = base.thisOnly != 0;
  operand.pathHasSuper = base.pathHasSuper != 0;
  return operand;
}

// The move classes keep the module name and the this-relative fields in the
// class that carries the resolving code.
template <typename Plain, typename Module, typename This>
NameOperand MoveFieldsOf(CodeBase* node, Lookup lookup) {
  auto* plain = static_cast<Plain*>(node);
  NameOperand operand = FieldsOf(plain);
  if (lookup == Lookup::kModule) operand.moduleName = &static_cast<Module*>(node)->moduleName;
  if (lookup == Lookup::kClass) {
    const auto* scoped = static_cast<This*>(node);
    operand.superDepth = scoped->superDepth;
    operand.thisOnly = scoped->thisOnly != 0;
  }
  return operand;
}

NameOperand OperandOf(CodeBase* node, int32_t code, Lookup lookup) {
  if (code <= CODE_MOVE_CONST_TI) {
    const bool constant = code == CODE_MOVE_CONST_GN || code == CODE_MOVE_CONST_MQ ||
                          code == CODE_MOVE_CONST_MC || code == CODE_MOVE_CONST_TN;
    return constant ? MoveFieldsOf<CodeMoveNameConst, CodeMoveModuleConst, CodeMoveThisConst>(node, lookup)
                    : MoveFieldsOf<CodeMoveName, CodeMoveModule, CodeMoveThis>(node, lookup);
  }
  if (code <= CODE_MOVE_CONST_TI_P) {
    const bool constant = code == CODE_MOVE_CONST_GN_P || code == CODE_MOVE_CONST_MQ_P ||
                          code == CODE_MOVE_CONST_MC_P || code == CODE_MOVE_CONST_TN_P;
    NameOperand operand =
        constant ? MoveFieldsOf<CodeMoveNameObjConst, CodeMoveModuleObjConst, CodeMoveThisObjConst>(node, lookup)
                 : MoveFieldsOf<CodeMoveNameObj, CodeMoveModuleObj, CodeMoveThisObj>(node, lookup);
    return operand;
  }
  if (code <= CODE_PUSH_S1_P_SUPER) return FieldsOf(static_cast<CodePush3*>(node)->operand);
  if (code <= CODE_CALL_S2_P_SUPER || code >= CODE_INVOKE_L) {
    return FieldsOf(static_cast<CodeCall3*>(node)->operand);
  }
  if (code <= CODE_BRACKET_S2_P_SUPER) return FieldsOf(static_cast<CodeCallBracket3*>(node)->operand);
  return FieldsOf(static_cast<CodeCallBracketSet3*>(node)->operand);
}

// The variable form, or the function form where the family has one, that a
// module's maps give name; false when neither applies.
bool FindInModule(const ModuleCode* module, const std::string& name, const NameFamily& family,
                  const NameOperand& operand, int32_t& found, int32_t& form) {
  if (module == nullptr) return false;
  if (family.global >= 0) {
    auto variable = module->variables.find(name);
    if (variable != module->variables.end() && variable->second >= 0) {
      found = variable->second;
      form = operand.pathHasSuper ? family.globalSuper : family.global;
      return true;
    }
  }
  if (family.function >= 0) {
    auto function = module->functions.find(name);
    if (function != module->functions.end() && function->second != nullptr && function->second->index >= 0) {
      found = function->second->index;
      form = family.function;
      return true;
    }
  }
  return false;
}

// Looks name up from lookup along the fallback chain TN -> MC (when the
// running function has a module) -> GN until a form of family is found
// (found: its index). Answers the exception to raise when the last lookup
// fails (null otherwise; form stays -1 for a lookup of kNone).
IQMException* FollowChain(const ProgramTables& program, const NameFamily& family, Lookup lookup,
                          const NameOperand& operand, const FunctionCode* running, int32_t& found, int32_t& form) {
  const std::string& name = *operand.rootName;
  while (form < 0) {
    switch (lookup) {
      case Lookup::kClass: {
        const ClassCode* owner = running->ownerClass;
        const ClassCode* scope = owner;
        for (int32_t step = 0; step < operand.superDepth && scope != nullptr; ++step) scope = scope->parent;
        if (scope != nullptr && family.member >= 0 && (found = scope->FindProperty(name)) >= 0) {
          form = operand.pathHasSuper ? family.memberSuper : family.member;
        } else if (scope != nullptr && family.method >= 0 && (found = scope->FindFunc(name)) >= 0) {
          form = family.method;
        } else if (operand.thisOnly) {
          return new QMClassProNotFindException(owner != nullptr ? owner->name : std::string(), name,
                                                family.storeForm ? operand.superDepth : 0);
        } else {
          lookup = running->ownerModule != nullptr ? Lookup::kOwnModule : Lookup::kGlobal;
        }
        break;
      }
      case Lookup::kOwnModule:
        if (!FindInModule(running->ownerModule, name, family, operand, found, form)) lookup = Lookup::kGlobal;
        break;
      case Lookup::kModule: {
        const std::string& module = operand.moduleName != nullptr ? *operand.moduleName : std::string();
        if (!FindInModule(program.FindModule(module), name, family, operand, found, form)) {
          return new QMNotFindException(module + "::" + name);
        }
        break;
      }
      case Lookup::kGlobal: {
        const FunctionCode* function = nullptr;
        if (family.global >= 0 && (found = program.FindGlobal(name)) >= 0) {
          form = operand.pathHasSuper ? family.globalSuper : family.global;
        } else if (family.function >= 0 && (function = program.FindFunction(name)) != nullptr) {
          found = function->index;
          form = family.function;
        } else {
          return new QMNotFindException(name);
        }
        break;
      }
      default: return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

// ---- resolution ---------------------------------------------------------------------

bool QuillmarVM3::ResolveName(CodeBase* node, int32_t code, const CallFrame& frame, int32_t& resolved) {
  NameLookupResult found;
  if (!LookupName(node, code, frame, found)) return false;
  if (found.operand != nullptr) {
    node->Rewrite(*found.operand, found.index, found.code);
  } else {
    node->Rewrite(*found.indexOperand, found.index, found.code);
  }
  resolved = found.code;
  return true;
}

bool QuillmarVM3::LookupName(CodeBase* node, int32_t code, const CallFrame& frame, NameLookupResult& result) {
  assert(code >= 0 && code <= CODE_LAST_STEP && kSites[static_cast<size_t>(code)].family >= 0);
  const NameSite site = kSites[static_cast<size_t>(code)];
  const NameFamily& family = kFamilies[static_cast<size_t>(site.family)];
  const NameOperand operand = OperandOf(node, code, site.lookup);
  int32_t found = -1;
  int32_t form = -1;
  if (IQMException* failed = FollowChain(gc.program, family, site.lookup, operand, frame.function, found, form)) {
    return Raise(failed);
  }
  if (form < 0) return RaiseNoStep(code);
  result.code = form;
  result.index = found;
  result.indexOperand = operand.index;
  result.operand = operand.base;
  return true;
}

bool QuillmarVM3::LookupVariable(PropertyBase& operand, int32_t kind, const CallFrame& frame,
                                 OperandRoot& resolved) {
  Lookup lookup = Lookup::kNone;
  switch (kind) {
    case OPERAND_GLOBAL: lookup = Lookup::kGlobal; break;
    case OPERAND_MODULE: lookup = Lookup::kModule; break;
    case OPERAND_OWN_MODULE: lookup = Lookup::kOwnModule; break;
    case OPERAND_MEMBER:
    case OPERAND_MEMBER_ASSIGN: lookup = Lookup::kClass; break;
    default: break;
  }
  int32_t found = -1;
  int32_t form = -1;
  IQMException* failed =
      FollowChain(gc.program, kVariableKinds, lookup, FieldsOf(operand), frame.function, found, form);
  if (failed != nullptr) return Raise(failed);
  if (form < 0) return false;  // no variable kind: nothing to resolve
  // A member keeps the node's own member kind (4 or 5).
  resolved = OperandRoot{form == OPERAND_MEMBER ? kind : OPERAND_GLOBAL, found};
  operand.StoreRoot(resolved.kind, resolved.index);
  return true;
}

// ---- variables by index --------------------------------------------------------------

QMObjectHandle* QuillmarVM3::GlobalHandle(int32_t global, const std::string& name) {
  QMObjectHandle* handle = gc.program.GlobalAt(global);
  if (handle == nullptr) [[unlikely]] (void)Raise(new QMNotFindException(name));
  return handle;
}

QMObjectHandle* QuillmarVM3::MemberHandle(ClassObject* self, int32_t member, const std::string& name) {
  QMObjectHandle* handle = self != nullptr ? self->GetProperty(member) : nullptr;
  if (handle == nullptr) [[unlikely]] {
    // Only a function run without a receiver of its class gets here.
    const ClassCode* cls = self != nullptr ? self->GetClass() : nullptr;
    (void)Raise(new QMClassProNotFindException(cls != nullptr ? cls->name : std::string(), name, 0));
  }
  return handle;
}

bool QuillmarVM3::RunMoveVariable(QMObjectHandle* handle, const std::string& name, const QMObject* constant) {
  // A writer needs the word free: any reader or writer, this interpreter's
  // own shared holds included, makes the store fail and the variable keep
  // its value. A popped value stays on the stack for the unwinding.
  if (!handle->lockWord.TryExclusive(index)) return Raise(new QMSyncException(name));
  StoreAndRelease(handle, constant);
  return true;
}

bool QuillmarVM3::PushFunctionValue(ClassObject* bound, int32_t functionIndex) {
  auto* function = new FuncCallBack(bound, functionIndex);
  function->AddRef();
  QMObject value;
  value.SetFunction(function);
  return PushResult(value);
}
