// Object creation: new (member initialisers root level first, then the
// constructor) and super(...) constructor calls. The new step itself sits
// beside the dispatch loop (EnterNew, Dispatch.cpp), which runs a script
// constructor as a frame of its own activation.
//
// While one level of an object's chain is constructed the object is viewed
// as that level (ClassObject::SetClass): this-relative names in the level's
// initialiser and constructor resolve in its scope, and each super(...) call
// steps one level further up. The previous view is restored on every exit.
//
// A class level without a constructor takes no arguments, but the compiler
// pushes them for every new and super call: they are dropped there, so the
// statement's later operands are not offset by stale cells.
//
// Ownership of the new object: it starts with one reference, the creation
// reference, and is entered in the interpreter's young list only once the
// step ends. The creation reference moves onto the operand stack when the
// object is pushed; otherwise (a discarded new, a failure) it is dropped and
// the pools free the object unless something else kept it.
#include <cassert>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "FunctionCode.h"
#include "ModuleCode.h"
#include "QMException.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

// Puts an object's class view back when a construction step ends.
class ClassView {
 public:
  ClassView(ClassObject* object, ClassCode* level) : m_object(object), m_saved(object->GetClass()) {
    object->SetClass(level);
  }
  ~ClassView() { m_object->SetClass(m_saved); }
  ClassView(const ClassView&) = delete;
  ClassView& operator=(const ClassView&) = delete;

  ClassCode* Saved() const { return m_saved; }

 private:
  ClassObject* m_object;
  ClassCode* m_saved;
};

// The class index a module's class map gives name; -1 when none.
int32_t ModuleClass(const ModuleCode* module, const std::string& name) {
  if (module == nullptr) return -1;
  auto found = module->classes.find(name);
  return found == module->classes.end() || found->second == nullptr ? -1 : found->second->classIndex;
}

}  // namespace

bool QuillmarVM3::RunClassNewGlobeInitFunc(ClassObject* object, ClassCode* level) {
  ClassView view(object, level);
  FunctionCode* init = level->initFunc.get();
  if (level->parent != nullptr && !RunClassNewGlobeInitFunc(object, level->parent)) {
    if (init != nullptr) exception->AddExceptionStack(init->file.c_str(), init->name.c_str(), 0);
    return false;
  }
  if (init == nullptr) return true;
  if (debugger != nullptr && !init->codes.empty()) [[unlikely]] debugger->PushFuncLine(this, 0);
  if (!CallFunc(init, -1, object)) return false;
  if (init->returnsValue != 0) {
    QMObject dropped;
    if (operandStack.Pop(dropped)) ValueRelease(dropped);
  }
  return true;
}

bool QuillmarVM3::RunExtend(const CodeNew3* node) {
  // Never destroyed: script threads may still run while exit() runs the
  // static destructors.
  static const std::vector<std::string>& kAddPath = *new std::vector<std::string>{"add"};
  const int32_t below = operandStack.Depth() - node->argCount - 1;
  if (below < 0) [[unlikely]] return Raise(new QMNotFindException("add"));
  ClassObject* receiver = nullptr;
  FunctionCode* add;
  {
    HeldLockGuard holds(heldLocks);
    add = GetClassFuncSuper(operandStack.At(below), kAddPath, PropertyBase::NoSuperCounts(), &receiver);
  }
  if (add == nullptr) return false;
  const bool added = RunCall(node->argCount, node->line, true, add, receiver, false);
  receiver->Release();
  return added;
}

int32_t QuillmarVM3::ResolveClassToMake(CodeNew3* node, const FunctionCode* running) {
  int32_t classIndex = -1;
  if (!node->moduleName.empty()) {
    classIndex = ModuleClass(gc.program.FindModule(node->moduleName), node->className);
    if (classIndex < 0) {
      (void)Raise(new QMClassNotFindException(node->moduleName + "::" + node->className));
      return -1;
    }
  } else {
    if (node->lookInOwnModule != 0) classIndex = ModuleClass(running->ownerModule, node->className);
    if (classIndex < 0) classIndex = gc.program.FindClass(node->className);
    if (classIndex < 0) {
      (void)Raise(new QMClassNotFindException(node->className));
      return -1;
    }
  }
  node->classIndex.store(classIndex, std::memory_order_relaxed);
  return classIndex;
}

ClassCode* QuillmarVM3::RaiseNotMade(const CodeNew3* node, const ClassCode* cls) {
  if (cls == nullptr) {
    (void)Raise(new QMClassNotFindException(node->className));
  } else {
    (void)Raise(new QMClassPureVirtualException(
        cls->name, cls->pureVirtualNames.empty() ? std::string() : cls->pureVirtualNames.front()));
  }
  return nullptr;
}

bool QuillmarVM3::FinishNew(const CodeNew3* node, ClassObject* object, bool built) {
  if (built && node->discard == 0) {
    QMObject pushed;
    pushed.SetClassObject(object);
    built = CheckedPush(operandStack, pushed);
    if (built) {
      objectPool.AddYoungClsObjList(object);  // the creation reference is the stack's now
      return true;
    }
  }
  object->Release();
  objectPool.AddYoungClsObjList(object);
  return built;
}

bool QuillmarVM3::RunSuperInit(const CodeSuperInit3* node, ClassObject* self, FunctionCode* running) {
  (void)running;
  ClassCode* level = self != nullptr ? self->GetClass() : nullptr;
  ClassCode* parent = level != nullptr ? level->parent : nullptr;
  if (parent == nullptr) return Raise(new QMNotFindException("super"));
  ClassView view(self, parent);
  FunctionCode* constructor = parent->constructor.get();
  if (constructor == nullptr) {
    DropArguments(node->argCount);
    return true;
  }
  return RunCall(node->argCount, node->line, true, constructor, self, false);
}
