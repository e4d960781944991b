// Value handles handed across the engine boundary: making them from plain
// values, from classes and from existing objects, copying and releasing
// them, and finding classes by name.
//
// Every handle made here is new, in state 1 (handed out) and owned by the
// caller until ReleaseQMObject: it holds one reference of its value, and an
// object it holds (or the object its function value is bound to) counts as
// a collection root until then. Handles come from the calling thread's
// interpreter's pool; a thread that is not attached gets none.
//
// Modes: making a handle from a value needs kernel mode only for its own
// duration and only when the thread is not in kernel mode already (a native
// called from script is); making an object runs script and always enters
// kernel mode. Release changes no mode: it touches only the handle and
// counts.
#include <cstdarg>
#include <cstring>

#include "ClassCode.h"
#include "ClassObject.h"
#include "DebugHooks.h"
#include "FunctionCode.h"
#include "HostSteps.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"

namespace {

// Kernel mode for one operation, entered only when the thread is not in it
// already; the previous mode is put back on every path.
QuillmarVM3* UnlessKernel(QuillmarVM3* vm) { return vm->Mode() == THREAD_MODE_KERNEL ? nullptr : vm; }

// A handed-out handle holding value, which adopts the reference the caller
// made for it (a new string); null when value could not be made.
template <typename Fill>
IQMObject* NewHandle(QuillmarVM3* vm, Fill&& fill) {
  if (vm == nullptr) return nullptr;
  ThreadModeScope kernel(UnlessKernel(vm));
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  if (!fill(vm, handle->value)) {
    vm->handlePool.FreeObjectHandle(handle);
    return nullptr;
  }
  handle->HandOut();
  return handle;
}

// A string cell from a new string of vm's pool; false when none was made.
bool SetNewString(QMObject& cell, QMString* string) {
  if (string == nullptr) return false;
  cell.SetString(string);
  return true;
}

// Drops the creation reference of an object whose construction failed; the
// pools free it unless the failed step kept it somewhere (a constructor
// that stored this before it threw), so nothing that still refers to it is
// left dangling.
void AbandonObject(QuillmarVM3* vm, ClassObject* object) {
  object->Release();
  vm->objectPool.AddYoungClsObjList(object);
}

}  // namespace

// ---- shared steps -------------------------------------------------------------------------

ArgumentCopy::ArgumentCopy(QuillmarVM3* vm, IQMObject* const* args, int32_t count)
    : SmallArray<QMObjectHandle*>(count) {
  vm->handlePool.NewObjectHandle(Count(), Data());
  if (args == nullptr) return;
  for (int32_t i = 0; i < Count(); ++i) {
    if (args[i] != nullptr) ValueCopy((*this)[i]->value, AsHandle(args[i])->value);
  }
}

QMObjectHandle* HandOutCopy(QuillmarVM3* vm, const QMObject& value) {
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  ValueCopy(handle->value, value);
  handle->HandOut();
  return handle;
}

void PushLineFrame(QuillmarVM3* vm, const FunctionCode* fn) {
  if (vm->debugger == nullptr) return;
  const bool nativeMethod = fn->ownerClass != nullptr && fn->ownerClass->kind == CLASS_NATIVE;
  if (!fn->codes.empty() || nativeMethod) vm->debugger->PushFuncLine(vm, 0);
}

// ---- handles from plain values --------------------------------------------------------------

IQMObject* Quillmar::CreateQMObject() {
  return NewHandle(GetVM(), [](QuillmarVM3*, QMObject&) { return true; });
}

IQMObject* Quillmar::CreateQMObject(int32_t value) {
  return NewHandle(GetVM(), [value](QuillmarVM3*, QMObject& cell) {
    cell.SetInt(value);
    return true;
  });
}

IQMObject* Quillmar::CreateQMObject(uint32_t value) {
  return NewHandle(GetVM(), [value](QuillmarVM3*, QMObject& cell) {
    cell.SetUInt(value);
    return true;
  });
}

IQMObject* Quillmar::CreateQMObject(int64_t value) {
  return NewHandle(GetVM(), [value](QuillmarVM3*, QMObject& cell) {
    cell.SetLong(value);
    return true;
  });
}

IQMObject* Quillmar::CreateQMObject(float value) {
  return NewHandle(GetVM(), [value](QuillmarVM3*, QMObject& cell) {
    cell.SetFloat(value);
    return true;
  });
}

IQMObject* Quillmar::CreateQMObject(bool value) {
  return NewHandle(GetVM(), [value](QuillmarVM3*, QMObject& cell) {
    cell.SetBool(value);
    return true;
  });
}

// The text up to its NUL, a new string (not interned); a null text is the
// empty string.
IQMObject* Quillmar::CreateQMObject(const char* text) {
  return NewHandle(GetVM(), [text](QuillmarVM3* vm, QMObject& cell) {
    return SetNewString(cell, vm->stringPool.MakeQMString(text));
  });
}

// Exactly length bytes, NUL bytes included, a new string (not interned).
// A negative length or null bytes give the empty string; nothing is read
// then.
IQMObject* Quillmar::CreateQMObject(const char* bytes, int32_t length) {
  const size_t size = bytes != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
  return NewHandle(GetVM(), [bytes, size](QuillmarVM3* vm, QMObject& cell) {
    return SetNewString(cell, vm->stringPool.MakeQMStringBytes(bytes, size));
  });
}

IQMObject* Quillmar::CreateQMString(StringRoom& room, size_t length, bool bytes) {
  return NewHandle(GetVM(), [&room, length, bytes](QuillmarVM3* vm, QMObject& cell) {
    return SetNewString(cell, vm->stringPool.FinishRoom(room, length, bytes));
  });
}

IQMObject* Quillmar::CreateQMText(std::string_view text) {
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size())) {
    text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
  }
  return NewHandle(GetVM(), [text](QuillmarVM3* vm, QMObject& cell) {
    return SetNewString(cell, vm->stringPool.MakeQMStringJoin(&text, 1));
  });
}

// ---- objects --------------------------------------------------------------------------------

IQMObject* Quillmar::CreateQMClassObject(const char* className, int32_t count, ...) {
  va_list list;
  va_start(list, count);
  VariadicHandles args(count, list);
  va_end(list);
  return CreateQMClassObject(className, args.Data(), args.Count());
}

IQMObject* Quillmar::CreateQMClassObject(const char* className, IQMObject** args, int32_t count) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    KernelError(*this, "thread err!! CreateQMClassObject %s", TextOf(className));
    return nullptr;
  }
  ClassCode* cls = Program().ClassAt(FindClass(className));
  if (cls == nullptr) return nullptr;
  ThreadModeScope kernel(vm);

  // Construction as a script's new does it, except that an abstract class is
  // not refused: the creation reference, the member initialisers root level
  // first, then the constructor (a native class's initialiser).
  ClassObject* object = vm->objectPool.NewClassObject();
  object->InitClassObject(cls, vm);
  object->SetRefCount(1);
  if (!vm->RunClassNewGlobeInitFunc(object, cls)) {
    AbandonObject(vm, object);
    RaiseForCaller(*this, vm, nullptr);
    return nullptr;
  }
  if (FunctionCode* constructor = cls->constructor.get()) {
    ArgumentCopy copy(vm, args, count);
    PushLineFrame(vm, constructor);
    QMObjectHandle* result = nullptr;
    if (!vm->CallFunc(constructor, copy.Data(), copy.Count(), &result, object)) {
      PrintExceptionStack();
      AbandonObject(vm, object);
      return nullptr;
    }
    if (result != nullptr) vm->ReleaseHandle(result);
  }
  QMObjectHandle* handle = vm->handlePool.GetFreeHandle();
  handle->value.SetClassObject(object);  // the creation reference moves in
  handle->HandOut();
  vm->objectPool.AddYoungClsObjList(object);
  return handle;
}

IQMObject* Quillmar::CreateQMClassObject(IClassObject* object) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    KernelError(*this, "thread err!! CreateQMClassObject %s",
                object != nullptr ? TextOf(object->GetQMClassName()) : "");
    return nullptr;
  }
  if (object == nullptr) return nullptr;
  ThreadModeScope kernel(UnlessKernel(vm));
  QMObject cell;
  cell.SetClassObject(static_cast<ClassObject*>(object));
  return HandOutCopy(vm, cell);
}

// ---- copies and releases ----------------------------------------------------------------------

IQMObject* Quillmar::CloneQMObject(IQMObject* object) {
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    KernelError(*this, "thread err!! CloneQMObject");
    return nullptr;
  }
  if (object == nullptr) return nullptr;
  ThreadModeScope kernel(UnlessKernel(vm));
  return HandOutCopy(vm, AsHandle(object)->value);
}

void Quillmar::ReleaseQMObject(IQMObject* object) { ReleaseQMObject(object, GetVM()); }

void Quillmar::ReleaseQMObject(IQMObject* object, QuillmarVM3* vm) { ReleaseQMObjects(&object, 1, vm); }

void Quillmar::ReleaseQMObjects(IQMObject* const* objects, size_t count, QuillmarVM3* vm) {
  // In kernel mode, as every other handle operation: a full pass reads
  // this interpreter's pools while its thread is held outside kernel mode.
  ThreadModeScope kernel(vm != nullptr ? UnlessKernel(vm) : nullptr);
  // A container's handles and their values went cold long ago: each is
  // fetched a few handles ahead, the value (read from a handle fetched
  // earlier) a few ahead of its release, so the misses overlap.
  constexpr size_t kHandleAhead = 16;
  constexpr size_t kValueAhead = 8;
  for (size_t i = 0; i < count; ++i) {
    if (i + kHandleAhead < count) __builtin_prefetch(objects[i + kHandleAhead]);
    if (i + kValueAhead < count && objects[i + kValueAhead] != nullptr) {
      const QMObject& ahead = AsHandle(objects[i + kValueAhead])->value;
      if (ahead.type == QM_TYPE_STRING) __builtin_prefetch(ahead.value.stringVal, 1);
      if (ahead.type == QM_TYPE_CLASS_OBJECT) __builtin_prefetch(ahead.value.objectVal, 1);
    }
    if (objects[i] == nullptr) continue;
    QMObjectHandle* handle = AsHandle(objects[i]);
    if (handle->state == HANDLE_FREE) {
      // A second release: the handle lies in a pool already, and putting it
      // there twice would hand it to two owners later.
      KernelError(*this, "ReleaseQMObject err! handle released twice.");
      continue;
    }
    // Drops the pin of a handed-out handle, then the value's reference; a
    // string or object whose count reaches zero is reclaimed later by the
    // pools and the collector.
    handle->DropValue();
    if (vm != nullptr) {
      vm->handlePool.FreeObjectHandle(handle);
    } else {
      m_objectManager.FreeObjectHandle(handle);
    }
  }
}

int32_t Quillmar::FindClass(const char* name) {
  if (name == nullptr) return -1;
  return Program().FindClass(name);
}
