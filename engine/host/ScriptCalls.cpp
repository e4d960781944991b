// Calls into script from hosts and native code, member access, object
// locks and script exceptions.
//
// Every operation runs on the calling thread's interpreter; an unattached
// thread is refused. Calls and member access always enter kernel mode for
// their duration (ThreadModeScope puts the previous mode back on every
// path), so a full collection waits for them at their safe point.
//
// Failures, and who sees them:
//  - an exception thrown by the called function is written with its stack
//    (PrintExceptionStack) and cleared; the call returns null;
//  - a missing function, method or member, and an access conflict, in the
//    array call forms and the member operations become the interpreter's
//    pending exception (unless one is pending already), so that a native
//    that made the call can fail its own script call with it. A host calls
//    with no script frame active: nobody would consume it there, so it is
//    written and cleared at once (RaiseForCaller);
//  - the variadic call forms write an error line for a missing function or
//    method instead.
// Access conflicts never wait: member cells and objects are guarded by
// their lock words (LockWord.h), tried once.
#include <cstdarg>
#include <cstdio>

#include "ClassCode.h"
#include "ClassObject.h"
#include "FunctionCode.h"
#include "HostSteps.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"

namespace {

// The object a handle holds; null for a null handle or any other value.
ClassObject* ObjectOf(IQMObject* object) {
  if (object == nullptr) return nullptr;
  const QMObject& value = AsHandle(object)->value;
  return value.type == QM_TYPE_CLASS_OBJECT ? value.value.objectVal : nullptr;
}

// The member index of name seen from level steps up object's class chain
// (0 or less: its own class); -1 when the chain runs out of parents first
// or no class from that level up declares the member.
int32_t MemberIndex(ClassObject* object, const char* name, int32_t level) {
  const ClassCode* cls = object->GetClass();
  for (int32_t step = 0; step < level && cls != nullptr; ++step) cls = cls->parent;
  return cls != nullptr ? cls->FindProperty(TextOf(name)) : -1;
}

}  // namespace

// ---- shared steps -------------------------------------------------------------------------

void RaiseForCaller(Quillmar& engine, QuillmarVM3* vm, IQMException* raised) {
  if (raised != nullptr) {
    if (vm->exception == nullptr) {
      vm->exception = raised;
    } else {
      delete raised;
    }
  }
  if (vm->callDepth == 0) engine.PrintExceptionStack();
}

void KernelError(const Quillmar& engine, const char* format, ...) {
  ILogger* log = engine.KernelLog();
  if (log == nullptr) return;
  char line[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  log->Error("%s", line);
}

void Quillmar::PrintExceptionStack() {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    KernelError(*this, "thread err!!");
    return;
  }
  IQMException* pending = vm->exception;
  if (pending == nullptr) return;
  vm->exception = nullptr;
  if (m_kernelLog != nullptr) {
    m_kernelLog->Error("%s", TextOf(pending->GetException()));
    // The engine's own exceptions keep their frames; one that a module made
    // itself shows only its text.
    if (const auto* own = dynamic_cast<const QMException*>(pending)) {
      for (const ExceptionStack& frame : own->Frames()) {
        m_kernelLog->Error("at %s [%s:%d]", frame.function.c_str(), frame.file.c_str(), frame.line);
      }
    }
  }
  delete pending;
}

// ---- calls ------------------------------------------------------------------------------------

namespace {

// Records how a call operation ended when a host made it (no script runs on
// the thread): what QuillmarCallFailed answers. Calls a native makes leave
// the host's record alone.
void NoteHostCall(QuillmarVM3* vm, bool failed) {
  if (vm->callDepth == 0) vm->hostCallFailed = failed;
}

// Runs fn on vm (in kernel mode already) with copies of count caller
// handles and self as receiver: the result handle (state 1, the caller's),
// or null for no result and for a failure, which is written and cleared.
IQMObject* RunOnInterpreter(Quillmar& engine, QuillmarVM3* vm, FunctionCode* fn, IQMObject* const* args,
                            int32_t count, ClassObject* self) {
  ArgumentCopy copy(vm, args, count);
  PushLineFrame(vm, fn);
  QMObjectHandle* result = nullptr;
  const bool completed = vm->CallFunc(fn, copy.Data(), copy.Count(), &result, self);
  NoteHostCall(vm, !completed);
  if (!completed) {
    engine.PrintExceptionStack();
    return nullptr;
  }
  return result;
}

}  // namespace

IQMObject* Quillmar::CallQMFunc(const char* name, int32_t count, ...) {
  va_list list;
  va_start(list, count);
  VariadicHandles args(count, list);
  va_end(list);

  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    KernelError(*this, "thread err!! %s", TextOf(name));
    return nullptr;
  }
  FunctionCode* fn = Program().FindFunction(TextOf(name));
  if (fn == nullptr) {
    NoteHostCall(vm, true);
    KernelError(*this, "can't find function '%s'", TextOf(name));
    return nullptr;
  }
  ThreadModeScope kernel(vm);
  return RunOnInterpreter(*this, vm, fn, args.Data(), args.Count(), nullptr);
}

IQMObject* Quillmar::CallQMFunc(const char* name, IQMObject** args, int32_t count) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    KernelError(*this, "thread err!! %s", TextOf(name));
    return nullptr;
  }
  ThreadModeScope kernel(vm);
  FunctionCode* fn = Program().FindFunction(TextOf(name));
  if (fn == nullptr) {
    NoteHostCall(vm, true);
    RaiseForCaller(*this, vm, new QMNotFindException(TextOf(name)));
    return nullptr;
  }
  return RunOnInterpreter(*this, vm, fn, args, count, nullptr);
}

IQMObject* Quillmar::CallQMFunc(IQMObject* function, int32_t count, ...) {
  va_list list;
  va_start(list, count);
  VariadicHandles args(count, list);
  va_end(list);
  return CallQMFunc(function, args.Data(), args.Count());
}

// A function value runs the function it names: a method through its bound
// object's class chain (with that object as receiver), or a global function
// by index. A value that names nothing (its method's class chain is shorter,
// its object cleared) gives null.
IQMObject* Quillmar::CallQMFunc(IQMObject* function, IQMObject** args, int32_t count) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) return nullptr;
  const QMObject* value = function != nullptr ? &AsHandle(function)->value : nullptr;
  if (value == nullptr || value->type != QM_TYPE_FUNCTION) {
    NoteHostCall(vm, true);
    return nullptr;
  }
  ThreadModeScope kernel(vm);
  FunctionCode* fn = FunctionOfValue(value->value.funcVal, Program());
  if (fn == nullptr) {
    NoteHostCall(vm, true);
    return nullptr;
  }
  return RunOnInterpreter(*this, vm, fn, args, count, value->value.funcVal->boundObject);
}

namespace {

// The method of an object by name, found from its class up; null when the
// handle holds no object or no class of its chain has the method. A missing
// method is reported by a line (lineForMissing) or left for the caller.
FunctionCode* MethodOf(Quillmar& engine, QuillmarVM3* vm, ClassObject* object, const char* method,
                       bool lineForMissing) {
  const ClassCode* cls = object->GetClass();
  FunctionCode* fn = cls != nullptr ? cls->GetFuncName(TextOf(method)) : nullptr;
  if (fn != nullptr) return fn;
  const std::string& className = ObjectClassName(object);
  if (lineForMissing) {
    KernelError(engine, "CallQMClassFunc can't find %s.%s", className.c_str(), TextOf(method));
  } else {
    RaiseForCaller(engine, vm, new QMClassFuncNotFindException(className, TextOf(method)));
  }
  return nullptr;
}

// A method call by name on the object a handle holds, both forms: a handle
// that holds no object calls nothing; a missing method is written as a line
// (lineForMissing) or left for the caller.
IQMObject* CallMethodByName(Quillmar& engine, IQMObject* object, const char* method, IQMObject* const* args,
                            int32_t count, bool lineForMissing) {
  QuillmarVM3* vm = engine.GetVM();
  if (vm == nullptr) {
    KernelError(engine, "thread err!! %s", TextOf(method));
    return nullptr;
  }
  ThreadModeScope kernel(vm);
  ClassObject* self = ObjectOf(object);
  FunctionCode* fn = self != nullptr ? MethodOf(engine, vm, self, method, lineForMissing) : nullptr;
  if (fn == nullptr) {
    NoteHostCall(vm, true);
    return nullptr;
  }
  return RunOnInterpreter(engine, vm, fn, args, count, self);
}

}  // namespace

IQMObject* Quillmar::CallQMClassFunc(IQMObject* object, const char* method, int32_t count, ...) {
  va_list list;
  va_start(list, count);
  VariadicHandles args(count, list);
  va_end(list);
  return CallMethodByName(*this, object, method, args.Data(), args.Count(), true);
}

IQMObject* Quillmar::CallQMClassFunc(IQMObject* object, const char* method, IQMObject** args, int32_t count) {
  return CallMethodByName(*this, object, method, args, count, false);
}

// ---- members ----------------------------------------------------------------------------------

namespace {

// The member cell of name (level steps up) of the object a handle holds;
// null when there is none, with the not-found exception left for the caller
// when the handle holds an object.
QMObjectHandle* MemberCell(Quillmar& engine, QuillmarVM3* vm, IQMObject* object, const char* name,
                           int32_t level) {
  ClassObject* target = ObjectOf(object);
  if (target == nullptr) return nullptr;
  QMObjectHandle* cell = target->GetProperty(MemberIndex(target, name, level));
  if (cell == nullptr) {
    RaiseForCaller(engine, vm,
                   new QMClassProNotFindException(ObjectClassName(target), TextOf(name), level > 0 ? level : 0));
  }
  return cell;
}

}  // namespace

// Stores a copy of value in the member under the cell's exclusive hold,
// taken once: any reader or holder, this interpreter included, makes it a
// sync conflict.
bool Quillmar::SetQMClassProperty(IQMObject* object, const char* name, IQMObject* value, int32_t level) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    KernelError(*this, "thread err!! pro:%s", TextOf(name));
    return false;
  }
  ThreadModeScope kernel(vm);
  if (value == nullptr) return false;
  QMObjectHandle* cell = MemberCell(*this, vm, object, name, level);
  if (cell == nullptr) return false;
  if (!cell->lockWord.TryExclusive(vm->index)) {
    RaiseForCaller(*this, vm, new QMSyncException(TextOf(name)));
    return false;
  }
  ValueAssign(cell->value, AsHandle(value)->value);
  cell->lockWord.ReleaseExclusive();
  return true;
}

// Reads the member into a new handle under a shared hold of the cell: the
// interpreter that holds the cell exclusively passes, another one makes it
// a sync conflict.
IQMObject* Quillmar::GetQMClassProperty(IQMObject* object, const char* name, int32_t level) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    KernelError(*this, "thread err!! pro:%s", TextOf(name));
    return nullptr;
  }
  ThreadModeScope kernel(vm);
  QMObjectHandle* cell = MemberCell(*this, vm, object, name, level);
  if (cell == nullptr) return nullptr;
  const SharedHold hold = cell->lockWord.TryShared(vm->index);
  if (hold == SharedHold::kRefused) {
    RaiseForCaller(*this, vm, new QMSyncException(TextOf(name)));
    return nullptr;
  }
  QMObjectHandle* handle = HandOutCopy(vm, cell->value);
  cell->lockWord.ReleaseShared(hold);
  return handle;
}

// ---- object locks -----------------------------------------------------------------------------
//
// The calling thread's interpreter index is the owner identity. No mode
// change: the operations touch only the object's lock word, after a lone
// interpreter, which checks container words without locked instructions,
// has left lone mode.

int32_t Quillmar::ReadLockQMClsObject(IClassObject* object) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr || object == nullptr) return 0;
  vm->WaitOutLoneHolder();
  return static_cast<int32_t>(static_cast<ClassObject*>(object)->lockWord.TryShared(vm->index));
}

void Quillmar::ReadUnlockQMClsObject(IClassObject* object, int32_t lockResult) {
  if (lockResult != static_cast<int32_t>(SharedHold::kCounted) || object == nullptr || GetVM() == nullptr) return;
  static_cast<ClassObject*>(object)->lockWord.ReleaseSharedIfCounted();
}

bool Quillmar::WriteLockQMClsObject(IClassObject* object) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr || object == nullptr) return false;
  vm->WaitOutLoneHolder();
  return static_cast<ClassObject*>(object)->lockWord.TryExclusive(vm->index);
}

// Clears only this interpreter's own exclusive hold: a mistaken unlock must
// not end another interpreter's hold (nor drop readers).
void Quillmar::WriteUnlockQMClsObject(IClassObject* object) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr || object == nullptr) return;
  static_cast<ClassObject*>(object)->lockWord.ReleaseExclusiveOf(vm->index);
}

// ---- exceptions -------------------------------------------------------------------------------

IQMException* Quillmar::CreateException(const char* type, const char* message) {
  return new QMUserException(type, message);
}
