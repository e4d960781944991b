// Calls: the call protocol once a node has chosen a function and a receiver
// (RunCall, whose script branch sits beside the dispatch loop in
// Dispatch.cpp), the native call bracket, the entry through which the engine
// calls script and native functions with handles, the method calls by
// class-scope name (85 to 87) and through property paths.
//
// Native code never throws into the interpreter: a C++ exception that
// leaves a native function, method or hook becomes the call's script
// exception (ExceptionOfNativeThrow).
//
// A native call brackets up to five things, each undone on every exit in the
// reverse order: the call depth and the debugger frame (by scope guards),
// the argument list on the argument-list stack, the receiver (when there is
// one) on the this stack and the receiver's lock word (by hand, on each of
// the few exits). The argument handles and the list live in the calling C++
// frame; the list's end releases whatever arguments native code did not
// take. The result is delivered while the lock is still held.
//
// Receivers: every method call keeps its receiver alive by a reference of
// the call's own (taken by the path walk, or owned by the caller for this
// and bound objects), so a callee that overwrites the variable its receiver
// came from cannot let the pools free the receiver under it.
//
// Method calls by class-scope name resolve against the owner class, which
// every interpreter sees alike, and rewrite to 86 (direct) or 87 (virtual,
// through the receiver class's cache). A name that only a subclass of the
// owner declares has no index valid for every receiver, so that case is
// looked up by name on each run and never rewritten.
#include <alloca.h>

#include <cassert>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "FunctionCode.h"
#include "Platform.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMObjectList.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

// One active call counted in the depth.
class DepthEntry {
 public:
  explicit DepthEntry(QuillmarVM3& vm) : m_vm(vm) { ++vm.callDepth; }
  ~DepthEntry() { m_vm.DropDepth(); }
  DepthEntry(const DepthEntry&) = delete;
  DepthEntry& operator=(const DepthEntry&) = delete;

 private:
  QuillmarVM3& m_vm;
};

// The debugger frame of a native function (none without a debugger).
class NativeDebugFrame {
 public:
  NativeDebugFrame(QuillmarVM3* vm, FunctionCode* fn, ClassObject* self) : m_vm(vm) {
    if (m_vm->debugger == nullptr) return;
    m_vm->debugger->PushFunc(m_vm, fn, self, nullptr);
    m_vm->StandInPause();
  }
  ~NativeDebugFrame() {
    if (m_vm->debugger != nullptr) m_vm->debugger->PopFuc(m_vm);
  }
  NativeDebugFrame(const NativeDebugFrame&) = delete;
  NativeDebugFrame& operator=(const NativeDebugFrame&) = delete;

 private:
  QuillmarVM3* m_vm;
};

// A native record callable with this receiver: a method with a receiver, a
// function without one.
bool IsMethodCall(const FunctionCode* fn, const ClassObject* self) {
  return self != nullptr && fn->nativeClassFunc != nullptr;
}

}  // namespace

// ---- results and arguments ------------------------------------------------------------

void QuillmarVM3::ReleaseHandle(QMObjectHandle* handle) {
  handle->DropValue();
  handlePool.FreeObjectHandle(handle);
}

void QuillmarVM3::DropArguments(int32_t argc) {
  if (argc <= 0) return;
  operandStack.CutTo(operandStack.Depth() - argc, [](QMObject& cell) { ValueRelease(cell); });
}

bool QuillmarVM3::RaiseNoBody(const FunctionCode* fn) {
  const std::string& owner = fn->ownerClass != nullptr ? fn->ownerClass->name : std::string();
  const std::string& name = fn->name;
  const size_t dot = name.rfind('.');
  return Raise(new QMClassPureVirtualException(owner, dot == std::string::npos ? name : name.substr(dot + 1)));
}

// ---- the call protocol ------------------------------------------------------------------

// RunCall and its script branch live beside the dispatch loop, which runs
// script callees without the wrapper (Dispatch.cpp).

// The receiver's lock word around a native method: exclusive for a method
// registered with the lock flag (the holder itself is refused too), shared
// otherwise (the exclusive holder passes uncounted). Alone (Lone()), the
// word is taken and given back with plain loads and stores, as the member
// and element roads do; a reader is counted all the same, since the method
// may outlast lone mode.
[[gnu::always_inline]] inline SharedHold QuillmarVM3::HoldReceiver(const FunctionCode* fn, ClassObject* self) {
  LockWord& word = self->lockWord;
  if (fn->parmCount == PARM_COUNT_NATIVE_EXCLUSIVE) {
    return (lone ? word.TryExclusiveAlone(index) : word.TryExclusive(index)) ? SharedHold::kOwner
                                                                            : SharedHold::kRefused;
  }
  return lone && word.TryCountReaderAlone() ? SharedHold::kCounted : word.TryShared(index);
}

[[gnu::always_inline]] inline void QuillmarVM3::LetGoReceiver(const FunctionCode* fn, ClassObject* self,
                                                              SharedHold hold) {
  if (fn->parmCount == PARM_COUNT_NATIVE_EXCLUSIVE) {
    self->lockWord.ReleaseExclusive();
  } else if (lone && hold == SharedHold::kCounted) {
    self->lockWord.ReleaseSharedAlone();
  } else {
    self->lockWord.ReleaseShared(hold);
  }
}

template <typename Deliver>
bool QuillmarVM3::RunNative(FunctionCode* fn, QMObjectList& args, ClassObject* self, Deliver&& deliver) {
  DepthEntry depth(*this);
  NativeDebugFrame frame(this, fn, self);
  if (!CheckedPush(argumentStack, &args)) return false;
  // Every receiver is a root for the call: the caller may hold it by
  // nothing but a reference of its own.
  if (self != nullptr && !CheckedPush(thisStack, self)) {
    argumentStack.DropTop();
    return false;
  }
  // Gives the two entries back (they own nothing).
  const auto unlist = [&] {
    if (self != nullptr) thisStack.DropTop();
    argumentStack.DropTop();
  };

  SafePoint();  // a full pass may run while this thread enters native code

  const bool method = IsMethodCall(fn, self);
  SharedHold shared = SharedHold::kRefused;
  if (method) {
    shared = HoldReceiver(fn, self);
    if (shared == SharedHold::kRefused) {
      const bool raised = Raise(new QMSyncException(ObjectClassName(self), QMSyncException::kObjectMethod));
      unlist();
      return raised;
    }
  } else if (fn->nativeFunc == nullptr) {
    const bool raised = Raise(new QMClassFuncNotFindException(ObjectClassName(self), fn->name));
    unlist();
    return raised;
  }
  const auto unlock = [&] {
    if (method) LetGoReceiver(fn, self, shared);
  };

  IQMObject* returned = nullptr;
  try {
    returned = method ? fn->nativeClassFunc(gc.engine, args, self, exception) : fn->nativeFunc(gc.engine, args, exception);
  } catch (...) {
    // A throw fails the call like a stored exception, and gives back what
    // the call held.
    delete exception;
    exception = ExceptionOfNativeThrow(fn->name);
    args.End();  // under the receiver's hold (see QMObjectList::End)
    unlock();
    unlist();
    return false;
  }
  unlist();
  // Every handle native code can return is a QMObjectHandle: the engine's
  // only value handle.
  deliver(static_cast<QMObjectHandle*>(returned));
  // The result is delivered (it may be an argument); the list ends while the
  // receiver is still held.
  args.End();
  unlock();
  return exception == nullptr;
}

bool QuillmarVM3::RunNativeCall(int32_t argc, int32_t line, bool discard, FunctionCode* fn, ClassObject* self,
                                bool toResultStack) {
  if (callDepth >= kMaxCallDepth) [[unlikely]] return RaiseStackFull();
  if (debugger != nullptr) [[unlikely]] debugger->PushFuncLine(this, line);

  // The arguments move from the stack into pool handles, last on top; the
  // handle array lives in this frame (a few entries without alloca), the
  // list owns the handles.
  assert(argc >= 0 && operandStack.HasAtLeast(argc) && "fewer values on the stack than arguments");
  const int32_t count = argc > 0 ? argc : 0;
  constexpr int32_t kInlineArguments = 4;
  QMObjectHandle* inlineHandles[kInlineArguments];
  auto** handles = count <= kInlineArguments
                       ? inlineHandles
                       : static_cast<QMObjectHandle**>(alloca(sizeof(QMObjectHandle*) * static_cast<size_t>(count)));
  handlePool.NewArgumentHandles(count, handles);
  if (operandStack.HasAtLeast(count)) [[likely]] {
    const QMObject* cells = operandStack.TopEnd() - count;
    for (int32_t k = 0; k < count; ++k) handles[k]->value = cells[k];  // the references move
    operandStack.DropTop(count);
  } else {
    for (int32_t k = count - 1; k >= 0; --k) {
      if (!operandStack.Pop(handles[k]->value)) handles[k]->value.SetNull();
    }
  }
  QMObjectList list(handles, count, handlePool);

  return RunNative(fn, list, self, [&](QMObjectHandle* result) {
    if (!discard) {
      QMObject value;
      if (result != nullptr) value = result->value;
      if (CheckedPush(toResultStack ? resultStack : operandStack, value)) ValueAddRef(value);
    }
    // A handle made for this call is the engine's to release; an argument
    // (state 0) or a black handle (state 2) stays with its owner.
    if (result != nullptr && result->state == HANDLE_HANDED_OUT) ReleaseHandle(result);
  });
}

// ---- entry for host and native calls ------------------------------------------------------

bool QuillmarVM3::CallFunc(FunctionCode* fn, QMObjectHandle** args, int32_t argc, QMObjectHandle** result,
                           ClassObject* self) {
  *result = nullptr;
  const int32_t count = argc > 0 ? argc : 0;
  if (fn->kind == FUNCTION_NATIVE) {
    QMObjectList list(args, count, handlePool);  // releases what the call leaves
    if (callDepth >= kMaxCallDepth) [[unlikely]] return RaiseStackFull();
    const bool completed = RunNative(fn, list, self, [&](QMObjectHandle* returned) {
      if (returned == nullptr || returned->state == HANDLE_HANDED_OUT) {
        *result = returned;
        return;
      }
      QMObjectHandle* copy = handlePool.GetFreeHandle();
      ValueCopy(copy->value, returned->value);
      copy->HandOut();
      *result = copy;
    });
    if (!completed && *result != nullptr) {
      // A failed call hands nothing out: the caller only sees the exception.
      ReleaseHandle(*result);
      *result = nullptr;
    }
    return completed;
  }

  // A script callee takes its arguments from the operand stack. Whatever
  // way the call fails (the depth limit included), the stack goes back to
  // where it was, so a caller that swallows the failure finds no stale cells.
  const int32_t base = operandStack.Depth();
  bool pushed = true;
  for (int32_t k = 0; k < count; ++k) {
    QMObjectHandle* handle = args[k];
    if (pushed && !CheckedPush(operandStack, handle->value)) pushed = false;
    if (pushed) {
      handle->value.SetNull();  // the reference moved onto the stack
    } else {
      ValueRelease(handle->value);
    }
    handlePool.FreeObjectHandle(handle);
  }
  if (!pushed) {
    operandStack.CutTo(base, [](QMObject& cell) { ValueRelease(cell); });
    return false;
  }
  if (fn->kind != FUNCTION_SCRIPT) {
    operandStack.CutTo(base, [](QMObject& cell) { ValueRelease(cell); });
    return RaiseNoBody(fn);
  }
  if (!CallFunc(fn, count, self)) {
    operandStack.CutTo(base, [](QMObject& cell) { ValueRelease(cell); });
    return false;
  }
  if (fn->returnsValue != 0) *result = GetReturn();
  return true;
}

// ---- calls by name and index --------------------------------------------------------------

bool QuillmarVM3::RunCallFunc(const CodeCall3* node) {
  FunctionCode* fn = gc.program.FunctionAt(node->operand.LoadIndex());
  if (fn == nullptr) [[unlikely]] return Raise(new QMNotFindException(node->operand.rootName));
  return RunCall(node->argCount, node->line, node->discard != 0, fn, nullptr, node->toResultStack != 0);
}

FunctionCode* QuillmarVM3::MethodOf(const CodeCall3* node, ClassObject* self, int32_t method) {
  const ClassCode* cls = self != nullptr ? self->GetClass() : nullptr;
  FunctionCode* fn = cls != nullptr ? cls->GetFuncByIndex(method) : nullptr;
  if (fn == nullptr) [[unlikely]] {
    (void)Raise(new QMClassProNotFindException(ObjectClassName(self), node->operand.rootName, 0));
  }
  return fn;
}

FunctionCode* QuillmarVM3::VirtualMethodOf(const CodeCall3* node, ClassObject* self, int32_t method) {
  ClassCode* cls = self != nullptr ? self->GetClass() : nullptr;
  if (cls == nullptr) [[unlikely]] {
    (void)Raise(new QMClassProNotFindException(ObjectClassName(self), node->operand.rootName, 0));
    return nullptr;
  }
  // The cache maps the call site's method index to the method the
  // receiver's class runs for that name; racing threads store equal values.
  int32_t target = cls->LoadVirtualCache(method);
  if (target < 0) {
    target = cls->FindFunc(node->operand.rootName);
    if (target >= 0) cls->StoreVirtualCache(method, target);
  }
  return MethodOf(node, self, target);
}

bool QuillmarVM3::RunCallMethod(const CodeCall3* node, ClassObject* self, int32_t method) {
  FunctionCode* fn = MethodOf(node, self, method);
  return fn != nullptr && RunCall(node->argCount, node->line, node->discard != 0, fn, self, node->toResultStack != 0);
}

bool QuillmarVM3::RunCallVirtual(const CodeCall3* node, ClassObject* self, int32_t method) {
  FunctionCode* fn = VirtualMethodOf(node, self, method);
  return fn != nullptr && RunCall(node->argCount, node->line, node->discard != 0, fn, self, node->toResultStack != 0);
}

bool QuillmarVM3::RunCallTN(CodeCall3* node, const CallFrame& frame) {
  PropertyBase& operand = node->operand;
  const ClassCode* owner = frame.function->ownerClass;
  const ClassCode* scope = owner;
  for (uint8_t step = 0; step < operand.superDepth && scope != nullptr; ++step) scope = scope->parent;
  const int32_t method = scope != nullptr ? scope->FindFunc(operand.rootName) : -1;
  ClassObject* self = frame.self;

  if (method >= 0) {
    const FunctionCode* record = scope->GetFuncByIndex(method);
    const uint8_t flag = record != nullptr ? record->virtualFlag : static_cast<uint8_t>(FUNCTION_PLAIN);
    int32_t form = CODE_CALL_METHOD;
    if (flag != FUNCTION_PLAIN && operand.superDepth == 0) {
      // f() and this.f() alike dispatch on the receiver's class, so a base
      // class can call its own abstract methods through this.
      form = CODE_CALL_VIRTUAL;
    } else if (flag == FUNCTION_PURE_VIRTUAL) {
      const ClassCode* declaring = record->ownerClass != nullptr ? record->ownerClass : scope;
      return Raise(new QMClassProNotFindException(declaring->name, operand.rootName, operand.superDepth));
    }
    node->Rewrite(operand, method, form);
    return form == CODE_CALL_VIRTUAL ? RunCallVirtual(node, self, method) : RunCallMethod(node, self, method);
  }

  if (operand.thisOnly != 0) {
    return Raise(new QMClassProNotFindException(ObjectClassName(self), operand.rootName, 0));
  }
  // A method only a subclass declares: found by name for this receiver, on
  // every run (its index means another method, or none, in other classes).
  ClassCode* actual = self != nullptr ? self->GetClass() : nullptr;
  if (owner != nullptr && actual != nullptr && actual != owner) {
    const int32_t declared = actual->FindFunc(operand.rootName);
    if (declared >= 0) return RunCallMethod(node, self, declared);
  }
  // Otherwise a module or global function. The node may name it by index
  // only when no class below the owner declares the name: a receiver of
  // such a class would need its method instead.
  NameLookupResult found;
  const int32_t fallback = frame.function->ownerModule != nullptr ? CODE_CALL_MC : CODE_CALL_GN;
  if (!LookupName(node, fallback, frame, found)) return false;
  if (owner == nullptr || !owner->DescendantDeclares(operand.rootName, gc.program.classes)) {
    node->Rewrite(operand, found.index, found.code);
  }
  FunctionCode* fn = gc.program.FunctionAt(found.index);
  if (fn == nullptr) [[unlikely]] return Raise(new QMNotFindException(operand.rootName));
  return RunCall(node->argCount, node->line, node->discard != 0, fn, nullptr, node->toResultStack != 0);
}

// ---- method calls through a path ----------------------------------------------------------

bool QuillmarVM3::CallThroughPath(const CodeCall3* node, const QMObject& root,
                                  const std::vector<int32_t>& superCounts) {
  ClassObject* receiver = nullptr;
  FunctionCode* method;
  {
    HeldLockGuard holds(heldLocks);
    method = GetClassFuncSuper(root, node->operand.path, superCounts, &receiver);
  }
  if (method == nullptr) return false;
  const bool called =
      RunCall(node->argCount, node->line, node->discard != 0, method, receiver, node->toResultStack != 0);
  receiver->Release();
  return called;
}

bool QuillmarVM3::CallThroughHandle(const CodeCall3* node, QMObjectHandle* rootHandle,
                                    const std::vector<int32_t>& superCounts) {
  ClassObject* receiver = nullptr;
  FunctionCode* method;
  {
    // The root's hold goes back with the path's, before the call.
    HeldLockGuard holds(heldLocks);
    if (!HoldRoot(rootHandle, node->operand.rootName)) return false;
    method = GetClassFuncSuper(rootHandle->value, node->operand.path, superCounts, &receiver);
  }
  if (method == nullptr) return false;
  const bool called =
      RunCall(node->argCount, node->line, node->discard != 0, method, receiver, node->toResultStack != 0);
  receiver->Release();
  return called;
}

// The entry's safe point is the only one: the receiver is a root across
// it, as for the protocol (the caller may hold it by nothing but a
// reference of its own); the argument cells stay on the operand stack.
// A global or module function (no receiver) takes no lock word and stands
// at the safe point with nothing of its own to keep.
bool QuillmarVM3::CallInPlace(int32_t argCount, bool discard, bool toResultStack, const FunctionCode* method,
                              ClassObject* receiver, bool& completed) {
  const int32_t argc = argCount > 0 ? argCount : 0;
  if (debugger != nullptr || callDepth >= kMaxCallDepth || !operandStack.HasAtLeast(argc)) return false;
  // As where the method's protocol enters native code.
  if (stopFlag->load(std::memory_order_seq_cst) != 0) [[unlikely]] {
    if (receiver == nullptr) {
      Park();
    } else {
      if (!thisStack.Push(receiver)) return false;
      Park();
      thisStack.DropTop();
    }
  }
  const SharedHold hold = receiver != nullptr ? HoldReceiver(method, receiver) : SharedHold::kCounted;
  if (hold == SharedHold::kRefused) return false;
  const auto letGo = [&] {
    if (receiver != nullptr) LetGoReceiver(method, receiver, hold);
  };
  QMObject* const args = operandStack.TopEnd() - argc;
  QMObject result;
  try {
    method->inPlaceCall(receiver, args, argc, result, handlePool);
  } catch (...) {
    letGo();
    return false;
  }
  // The arguments end and the result is delivered under the hold, as the
  // protocol does.
  for (int32_t k = 0; k < argc; ++k) ValueRelease(args[k]);
  operandStack.DropTop(argc);
  completed = discard || CheckedPush(toResultStack ? resultStack : operandStack, result);
  if (discard || !completed) ValueRelease(result);
  letGo();
  return true;
}

// A method found by the path's cache, called on a receiver that holds the
// call's own reference (as GetClassFuncSuper takes it), given back after the
// call. A native method goes straight to its protocol (RunCall would choose
// it too).
inline bool QuillmarVM3::CallOnReceiver(const CodeCall3* node, FunctionCode* method, ClassObject* receiver) {
  bool called;
  if (method->kind != FUNCTION_NATIVE) {
    called = RunCall(node->argCount, node->line, node->discard != 0, method, receiver, node->toResultStack != 0);
  } else if (method->inPlaceCall == nullptr || !CallInPlace(node->argCount, node->discard != 0,
                                                            node->toResultStack != 0, method, receiver, called)) {
    called = RunNativeCall(node->argCount, node->line, node->discard != 0, method, receiver, node->toResultStack != 0);
  }
  receiver->Release();
  return called;
}

bool QuillmarVM3::RunCallObj(const CodeCall3* node, const QMObject& root) {
  // A method of the root's own object (a.f()): no walk and no holds, the
  // path's method cache answers with one compare of the class. Anything
  // else, a missing method included, takes the walk, which reports it.
  const MemberPath& path = node->operand.path;
  if (root.type == QM_TYPE_CLASS_OBJECT && path.size() == 1) {
    ClassObject* receiver = root.value.objectVal;
    const ClassCode* cls = receiver->GetClass();
    FunctionCode* method = cls != nullptr ? cls->GetFuncByIndex(path.FindMethod(*cls, 0)) : nullptr;
    if (method != nullptr) [[likely]] {
      // The root cell (a local of the running frame, or a parked result)
      // keeps its reference until the call returns: only the frame's own
      // steps write it. A native method, which runs no step of that
      // frame, needs no reference of its own.
      if (method->kind == FUNCTION_NATIVE) {
        bool completed;
        if (method->inPlaceCall != nullptr &&
            CallInPlace(node->argCount, node->discard != 0, node->toResultStack != 0, method, receiver, completed)) {
          return completed;
        }
        return RunNativeCall(node->argCount, node->line, node->discard != 0, method, receiver,
                             node->toResultStack != 0);
      }
      receiver->AddRef();
      return CallOnReceiver(node, method, receiver);
    }
  }
  return CallThroughPath(node, root, PropertyBase::NoSuperCounts());
}

bool QuillmarVM3::RunCallObjSuper(const CodeCall3* node, const QMObject& root) {
  return CallThroughPath(node, root, node->operand.superCounts);
}

bool QuillmarVM3::RunCallObjLock(const CodeCall3* node, QMObjectHandle* rootHandle) {
  // A method of the object in a global or a member of this (g.f()): the
  // root's word is held shared just for reading the value and taking the
  // receiver's reference, as the walk holds it, and the path's method cache
  // answers. A word this interpreter holds exclusively, or any other
  // refusal, and everything the cache does not answer take the walk, which
  // decides and reports as before.
  const MemberPath& path = node->operand.path;
  LockWord& word = rootHandle->lockWord;
  if (path.size() == 1 && word.TryCountReader()) {
    const QMObject& root = rootHandle->value;
    ClassObject* receiver = nullptr;
    FunctionCode* method = nullptr;
    if (root.type == QM_TYPE_CLASS_OBJECT) {
      receiver = root.value.objectVal;
      const ClassCode* cls = receiver->GetClass();
      method = cls != nullptr ? cls->GetFuncByIndex(path.FindMethod(*cls, 0)) : nullptr;
      if (method != nullptr) receiver->AddRef();
    }
    word.ReleaseShared(SharedHold::kCounted);
    if (method != nullptr) [[likely]] return CallOnReceiver(node, method, receiver);
  }
  return CallThroughHandle(node, rootHandle, PropertyBase::NoSuperCounts());
}

bool QuillmarVM3::RunCallObjSuperLock(const CodeCall3* node, QMObjectHandle* rootHandle) {
  return CallThroughHandle(node, rootHandle, node->operand.superCounts);
}
