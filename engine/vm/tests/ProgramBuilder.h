// ProgramBuilder: builds small linked programs by hand, so the program model
// and the interpreter can be tested without the compiler.
//
//   FunctionBuilder: one FunctionCode; appends nodes in execution order with
//     fluent helpers for the common forms, or any node through Add<Node>(...).
//     Jump helpers take the index of the node to run next and store the
//     loop's convention (that index - 1).
//   ClassBuilder: one ClassCode with members, methods, initialiser and
//     constructor, its indexes still local as the compiler leaves them.
//   ProgramBuilder: the engine's tables in miniature (function, class and
//     module vectors, global names); registering gives indexes and, for
//     classes, the virtual cache; Link joins every class to its parent,
//     parents first, as linking does.
//
// Example:
//   ProgramBuilder program;
//   FunctionBuilder add("add");
//   add.Parms(2).PushLocal(0).PushLocal(1).Math(CODE_ADD).ReturnValue();
//   program.AddFunction(add.Build());
//   program.AddClass(ClassBuilder("A").Members({"x"}).Method("f", ...).Build());
//   program.AddClass(ClassBuilder("B", "A").Build());
//   ASSERT_TRUE(program.Link());
#ifndef QM_ENGINE_VM_TESTS_PROGRAMBUILDER_H
#define QM_ENGINE_VM_TESTS_PROGRAMBUILDER_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ClassCode.h"
#include "CodeNodes.h"
#include "FunctionCode.h"
#include "ModuleCode.h"
#include "QMObject.h"

namespace qmtest {

// ---- value cells -----------------------------------------------------------

inline QMObject NullValue() { return QMObject{}; }
inline QMObject IntValue(int32_t v) { QMObject o; o.SetInt(v); return o; }
inline QMObject UIntValue(uint32_t v) { QMObject o; o.SetUInt(v); return o; }
inline QMObject LongValue(int64_t v) { QMObject o; o.SetLong(v); return o; }
inline QMObject FloatValue(float v) { QMObject o; o.SetFloat(v); return o; }
inline QMObject BoolValue(bool v) { QMObject o; o.SetBool(v); return o; }

// ---- functions -------------------------------------------------------------

class FunctionBuilder {
 public:
  // A script function named funcName (className "." funcName for a method),
  // recorded in file.
  explicit FunctionBuilder(const char* funcName, const char* className = nullptr,
                           const char* file = "test.qm")
      : fn_(std::make_unique<FunctionCode>(file, file, className, funcName)) {}

  // count parameters, all without default; the locals grow to hold them.
  FunctionBuilder& Parms(int32_t count) {
    fn_->parmCount = count;
    fn_->defaultValues.assign(static_cast<size_t>(std::max(count, 0)), NullValue());
    fn_->localCount = std::max(fn_->localCount, count);
    return *this;
  }
  // The default value of parameter parm (0-based, below the parameter count).
  FunctionBuilder& Default(int32_t parm, const QMObject& value) {
    fn_->defaultValues.at(static_cast<size_t>(parm)) = value;
    return *this;
  }
  // Local slots in all, parameters included.
  FunctionBuilder& Locals(int32_t count) {
    fn_->localCount = std::max(count, fn_->parmCount);
    return *this;
  }
  FunctionBuilder& Virtual(uint8_t flag = FUNCTION_VIRTUAL) {
    fn_->virtualFlag = flag;
    return *this;
  }
  FunctionBuilder& Returns() {
    fn_->returnsValue = 1;
    return *this;
  }
  // Source line of the nodes appended from now on.
  FunctionBuilder& Line(int32_t line) {
    line_ = line;
    return *this;
  }

  // Appends any node: Node(args..., current line). Answers it for its fields.
  template <class Node, class... Args>
  Node& Add(Args&&... args) {
    auto node = std::make_unique<Node>(std::forward<Args>(args)..., line_);
    Node& ref = *node;
    fn_->AddCode(std::move(node));
    return ref;
  }

  // Index the next appended node will have.
  int32_t Next() const { return static_cast<int32_t>(fn_->codes.size()); }

  // ---- pushes
  FunctionBuilder& PushConst(const QMObject& value) {
    Add<CodePush3>(CODE_PUSH_CONST).constant = value;
    return *this;
  }
  FunctionBuilder& PushThis() {
    Add<CodePush3>(CODE_PUSH_THIS);
    return *this;
  }
  FunctionBuilder& PushLocal(int32_t slot) {
    PropertyBase& operand = Add<CodePush3>(CODE_PUSH_L).operand;
    operand.StoreRoot(OPERAND_LOCAL, slot);
    return *this;
  }
  // A name pushed as a global variable or function (resolved on first run).
  FunctionBuilder& PushGlobal(const char* name) {
    PropertyBase& operand = Add<CodePush3>(CODE_PUSH_GN).operand;
    operand.StoreKind(OPERAND_GLOBAL);
    operand.rootName = name;
    return *this;
  }
  // A class-scope name: member, else method, else module or global.
  FunctionBuilder& PushMember(const char* name) {
    PropertyBase& operand = Add<CodePush3>(CODE_PUSH_TN).operand;
    operand.StoreKind(OPERAND_MEMBER);
    operand.rootName = name;
    return *this;
  }

  // ---- stores
  FunctionBuilder& StoreLocal(int32_t slot) {
    Add<CodeMoveIndex>(slot);
    return *this;
  }
  FunctionBuilder& StoreLocalConst(int32_t slot, const QMObject& value) {
    Add<CodeMoveIndexConst>(slot, value);
    return *this;
  }
  FunctionBuilder& StoreGlobal(const char* name) {
    Add<CodeMoveName>(CODE_MOVE_GN, name);
    return *this;
  }
  FunctionBuilder& StoreGlobalConst(const char* name, const QMObject& value) {
    Add<CodeMoveNameConst>(CODE_MOVE_CONST_GN, name, value);
    return *this;
  }
  FunctionBuilder& StoreMember(const char* name) {
    Add<CodeMoveThis>(CODE_MOVE_TN, name);
    return *this;
  }

  // ---- operators
  // Binary operator on the two topmost operand-stack values.
  FunctionBuilder& Math(int32_t code) {
    Add<CodeMath3>(code);
    return *this;
  }
  // Binary operator of the operand-stack top and a constant right operand.
  FunctionBuilder& MathConst(int32_t code, const QMObject& right) {
    Add<CodeMath3>(code).right = right;
    return *this;
  }
  // ++ (delta 1) or -- (delta -1) on a local slot, pushing the new value when push is set.
  FunctionBuilder& StepLocal(int32_t slot, int32_t delta, bool push = false) {
    Add<CodeSelfAddDecLocal>(delta > 0 ? CODE_INC_LOCAL : CODE_DEC_LOCAL, slot).push = push ? 1 : 0;
    return *this;
  }
  FunctionBuilder& Not() {
    Add<CodeNotIs3>();
    return *this;
  }

  // ---- calls and objects
  // Global function by name, argCount values already pushed.
  FunctionBuilder& Call(const char* name, int32_t argCount, bool discard = false) {
    return AddCall(CODE_CALL_GN, name, argCount, discard);
  }
  // Method of this by class-scope name.
  FunctionBuilder& CallMethod(const char* name, int32_t argCount, bool discard = false) {
    return AddCall(CODE_CALL_TN, name, argCount, discard);
  }
  // A function already registered at functionIndex (the resolved call form).
  FunctionBuilder& CallIndex(int32_t functionIndex, int32_t argCount, bool discard = false,
                             bool toResultStack = false) {
    CodeCall3& call = Add<CodeCall3>(CODE_CALL_FUNC);
    call.operand.StoreIndex(functionIndex);
    call.argCount = argCount;
    call.discard = discard ? 1 : 0;
    call.toResultStack = toResultStack ? 1 : 0;
    return *this;
  }
  FunctionBuilder& New(const char* className, int32_t argCount, bool discard = false) {
    CodeNew3& node = Add<CodeNew3>(std::string(), className);
    node.argCount = argCount;
    node.discard = discard ? 1 : 0;
    return *this;
  }

  // ---- control flow (runNext: index of the node to run next)
  FunctionBuilder& JumpIfFalse(int32_t runNext) {
    Add<CodeJump3>(CODE_JUMP_FALSE).target = runNext - 1;
    return *this;
  }
  FunctionBuilder& JumpIfTrue(int32_t runNext) {
    Add<CodeJump3>(CODE_JUMP_TRUE).target = runNext - 1;
    return *this;
  }
  FunctionBuilder& Goto(int32_t runNext) {
    Add<CodeGoto3>().target = runNext - 1;
    return *this;
  }
  // Points the jump, goto or short-circuit node at nodeIndex to runNext (for
  // forward jumps appended before their destination).
  FunctionBuilder& Patch(int32_t nodeIndex, int32_t runNext) {
    CodeBase* node = fn_->codes.at(static_cast<size_t>(nodeIndex)).get();
    switch (node->LoadType()) {
      case CODE_JUMP_FALSE:
      case CODE_JUMP_TRUE:
        static_cast<CodeJump3*>(node)->target = runNext - 1;
        break;
      case CODE_GOTO:
        static_cast<CodeGoto3*>(node)->target = runNext - 1;
        break;
      case CODE_AND:
      case CODE_OR:
        static_cast<CodeEAndEOr3*>(node)->target = runNext - 1;
        break;
      default:
        throw std::logic_error("Patch: node has no target");
    }
    return *this;
  }
  // A bare return; the function then yields a value (null here).
  FunctionBuilder& Return() {
    Add<CodeReturn3>().valueCount = 0;
    fn_->returnsValue = 1;
    return *this;
  }
  // Returns the operand-stack top.
  FunctionBuilder& ReturnValue() {
    Add<CodeReturn3>().valueCount = 1;
    fn_->returnsValue = 1;
    return *this;
  }
  // try { tryPart } catch (local catchSlot) { catchPart } finally { finallyPart },
  // laid out as the compiler lays it out: the try node, the try part, a goto
  // to the catch-end position, the catch part, the finally part, the try end.
  using Part = std::function<void(FunctionBuilder&)>;
  FunctionBuilder& Try(int32_t catchSlot, const Part& tryPart, const Part& catchPart,
                       const Part& finallyPart = {}) {
    CodeTryCatch3& node = Add<CodeTryCatch3>();
    node.catchSlot = catchSlot;
    if (tryPart) tryPart(*this);
    node.catchPosition = Next();
    CodeGoto3& endOfTry = Add<CodeGoto3>();
    if (catchPart) catchPart(*this);
    node.catchEndPosition = Next() - 1;
    if (finallyPart) finallyPart(*this);
    node.afterPosition = Next() - 1;
    endOfTry.target = node.catchEndPosition;
    Add<CodeTryCatchEnd3>();
    return *this;
  }

  // A node of a code without a step.
  FunctionBuilder& Nop(int32_t code) {
    Add<CodeBase>(code);
    return *this;
  }

  FunctionCode& Code() { return *fn_; }
  std::unique_ptr<FunctionCode> Build() { return std::move(fn_); }

 private:
  FunctionBuilder& AddCall(int32_t code, const char* name, int32_t argCount, bool discard) {
    CodeCall3& call = Add<CodeCall3>(code);
    call.operand.rootName = name;
    call.argCount = argCount;
    call.discard = discard ? 1 : 0;
    return *this;
  }

  std::unique_ptr<FunctionCode> fn_;
  int32_t line_ = 1;
};

// ---- classes ---------------------------------------------------------------

class ClassBuilder {
 public:
  explicit ClassBuilder(const char* className, const char* parentName = "")
      : cls_(std::make_unique<ClassCode>(className, parentName)) {}

  // Own members in declaration order (local indexes 0, 1, ...).
  ClassBuilder& Members(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const int32_t local = cls_->OwnPropertyCount();
      cls_->propertyIndexes.emplace(name, local);
    }
    return *this;
  }
  // A method with the given body.
  ClassBuilder& Method(const char* funcName, FunctionBuilder body) {
    cls_->AddClassFunc(funcName, body.Build());
    return *this;
  }
  // An empty method with the given virtual flag.
  ClassBuilder& Method(const char* funcName, uint8_t virtualFlag = FUNCTION_PLAIN) {
    FunctionBuilder body(funcName, cls_->name.c_str());
    body.Virtual(virtualFlag);
    return Method(funcName, std::move(body));
  }
  ClassBuilder& PureVirtual(const char* funcName) {
    return Method(funcName, static_cast<uint8_t>(FUNCTION_PURE_VIRTUAL));
  }
  ClassBuilder& Init(FunctionBuilder body) {
    cls_->initFunc = body.Build();
    cls_->initFunc->ownerClass = cls_.get();
    return *this;
  }
  ClassBuilder& Constructor(FunctionBuilder body) {
    cls_->constructor = body.Build();
    cls_->constructor->ownerClass = cls_.get();
    return *this;
  }

  ClassCode& Code() { return *cls_; }
  std::unique_ptr<ClassCode> Build() { return std::move(cls_); }

 private:
  std::unique_ptr<ClassCode> cls_;
};

// ---- the program's tables ----------------------------------------------------

class ProgramBuilder {
 public:
  // Registers a function: it gets the next function index. Answers it.
  FunctionCode* AddFunction(std::unique_ptr<FunctionCode> fn) {
    fn->index = static_cast<int32_t>(functions.size());
    functionsByName[fn->name] = fn->index;
    functions.push_back(std::move(fn));
    return functions.back().get();
  }
  // Registers a global variable; answers its index.
  int32_t AddGlobal(const std::string& name) {
    const auto index = static_cast<int32_t>(globalNames.size());
    globalNames.push_back(name);
    globalsByName[name] = index;
    return index;
  }
  // Registers a class: it gets the next class index and its virtual cache.
  ClassCode* AddClass(std::unique_ptr<ClassCode> cls) {
    cls->classIndex = static_cast<int32_t>(classes.size());
    if (cls->kind != CLASS_NATIVE) cls->InitVirtualCache();
    classes.push_back(std::move(cls));
    return classes.back().get();
  }
  ModuleCode* AddModule(const std::string& name) {
    auto module = std::make_unique<ModuleCode>(name);
    module->index = static_cast<int32_t>(modules.size());
    modulesByName[name] = module->index;
    modules.push_back(std::move(module));
    return modules.back().get();
  }
  // A module variable: a global named "module::name" entered in the module.
  int32_t AddModuleVariable(ModuleCode* module, const std::string& shortName) {
    const int32_t index = AddGlobal(module->name + "::" + shortName);
    module->variables[shortName] = index;
    return index;
  }
  // A module function: registered globally and entered in the module.
  FunctionCode* AddModuleFunction(ModuleCode* module, const std::string& shortName,
                                  std::unique_ptr<FunctionCode> fn) {
    fn->ownerModule = module;
    FunctionCode* registered = AddFunction(std::move(fn));
    module->functions[shortName] = registered;
    return registered;
  }
  // A module class (named "module::Class"): registered and entered in the module.
  ClassCode* AddModuleClass(ModuleCode* module, const std::string& shortName,
                            std::unique_ptr<ClassCode> cls) {
    ClassCode* registered = AddClass(std::move(cls));
    module->classes[shortName] = registered;
    return registered;
  }

  // Class index of name, -1 when none is registered.
  int32_t FindClass(const std::string& name) const {
    for (const auto& cls : classes) {
      if (cls->name == name) return cls->classIndex;
    }
    return -1;
  }
  ClassCode* Class(const std::string& name) const {
    const int32_t index = FindClass(name);
    return index < 0 ? nullptr : classes[static_cast<size_t>(index)].get();
  }
  FunctionCode* Function(const std::string& name) const {
    auto it = functionsByName.find(name);
    return it == functionsByName.end() ? nullptr : functions[static_cast<size_t>(it->second)].get();
  }

  // Joins every class that names a parent to it, parents first. False when a
  // parent is not registered or the parents form a cycle (the rest stays as
  // it is).
  bool Link() {
    for (const auto& cls : classes) {
      if (!LinkParent(cls.get())) return false;
    }
    return true;
  }

  // Declaration order matters: modules are destroyed first, while the
  // records they may share with the vectors still exist.
  std::vector<std::unique_ptr<FunctionCode>> functions;
  std::vector<std::unique_ptr<ClassCode>> classes;
  std::vector<std::string> globalNames;
  std::map<std::string, int32_t> functionsByName;
  std::map<std::string, int32_t> globalsByName;
  std::map<std::string, int32_t> modulesByName;
  std::vector<std::unique_ptr<ModuleCode>> modules;

 private:
  bool LinkParent(ClassCode* cls) {
    if (cls->parentResolved != 0) return true;
    cls->parentResolved = 1;
    if (cls->kind != CLASS_SCRIPT_WITH_PARENT) return true;
    ClassCode* parent = Class(cls->parentName);
    if (parent == nullptr) return false;
    if (!LinkParent(parent)) return false;
    for (const ClassCode* up = parent; up != nullptr; up = up->parent) {
      if (up == cls) return false;
    }
    cls->SetParentClass(parent);
    return true;
  }
};

}  // namespace qmtest

#endif  // QM_ENGINE_VM_TESTS_PROGRAMBUILDER_H
