// The script classes "CLib" (a shared library opened by a script) and
// "CLibFunc" (one C function of known address and signature).
//
// Lifetime of a library mapping: the handle is shared and counted. A "CLib"
// holds one reference while loaded, and every function found in it holds one
// more, so a function never outlives the mapping its address points into:
// "free" and the release of the "CLib" drop only the library object's own
// reference (the object then shows as not loaded), and the library is closed
// when the last function goes.
//
// A call converts each argument by its parameter's descriptor into an 8-byte
// slot on the calling thread's stack, runs the C function with the thread in
// blocking mode (a full collection does not wait for C code) and converts the
// result. Every refusal of a call is a null result, before anything is called.
#include <alloca.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "CCallFunc.h"
#include "CLibModule.h"
#include "Platform.h"

namespace {

// One opened library, closed when its last holder lets go.
class LibraryRef {
 public:
  explicit LibraryRef(void* handle) : m_handle(handle) {}
  void Retain() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Drop() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    CLibPlatform()->FreeDll(m_handle);
    delete this;
  }
  void* handle() const { return m_handle; }

 private:
  void* m_handle;
  std::atomic<int32_t> m_refs{1};
};

// Methods run under the object's shared lock, so two threads may load, free
// and look up at once: the library reference changes only under `lock`.
struct CLibInfo {
  explicit CLibInfo(const char* libraryPath) : path(libraryPath) {}
  const std::string path;
  std::mutex lock;
  LibraryRef* library = nullptr;  // this object's reference while loaded
};

struct CLibFuncInfo {
  std::unique_ptr<CCallFunc> call;
  std::vector<const CCallParm*> parms;  // the call's descriptors (borrowed ones)
  std::vector<CLibType> parmTypes;      // declared type per parameter (kCLibError: given as an object)
  std::vector<IQMObject*> kept;         // type objects of the signature, black
  CLibType ret = kCLibVoid;             // declared return type
  LibraryRef* library = nullptr;        // the mapping the address lies in, or null
};

// The signature read from script type arguments.
struct Signature {
  const CCallParm* ret = nullptr;
  CLibType retType = kCLibVoid;
  std::vector<const CCallParm*> parms;
  std::vector<CLibType> parmTypes;  // kCLibError for types given as objects
  std::vector<IQMObject*> kept;  // not yet black
};

enum class Read { kOk, kSilent, kThrown };

// Reads the return type at args[first] and the parameter types after it.
Read ReadSignature(IQuillmar* engine, IQMObjectList& args, uint32_t first, Signature& out,
                   IQMException*& exception) {
  IQMObject* ret = args.GetQMObject(first);
  if (ret->Type() == QM_TYPE_STRING) {
    out.retType = GetCLibType(ret->StringVal());
    if (out.retType == kCLibError) {
      CLibThrow(engine, exception, std::string(ret->StringVal()) + " is a err type!");
      return Read::kThrown;
    }
    out.ret = GetCCallParm(out.retType);
  } else if (auto* info = static_cast<CLibStructInfo*>(ModuleState(engine, ret, kClassStruct))) {
    out.ret = info->parm;
    out.retType = kCLibError;
    out.kept.push_back(ret);
  } else {
    return Read::kSilent;
  }
  for (int32_t i = static_cast<int32_t>(first) + 1; i < args.Size(); ++i) {
    IQMObject* parm = args.GetQMObject(static_cast<uint32_t>(i));
    if (parm->Type() == QM_TYPE_STRING) {
      const CLibType type = GetCLibType(parm->StringVal());
      if (type == kCLibVoid) {
        CLibThrow(engine, exception, "func parm can't is a void");
        return Read::kThrown;
      }
      if (type == kCLibError) {
        CLibThrow(engine, exception, std::string(parm->StringVal()) + " is a err type!");
        return Read::kThrown;
      }
      out.parms.push_back(GetCCallParm(type));
      out.parmTypes.push_back(type);
      continue;
    }
    if (auto* info = static_cast<CLibStructInfo*>(ModuleState(engine, parm, kClassStruct))) {
      out.parms.push_back(info->parm);
      out.kept.push_back(parm);
    } else if (ModuleState(engine, parm, kClassArray) != nullptr) {
      out.parms.push_back(&CCALL_PARM_POINTER);
    } else {
      return Read::kSilent;
    }
    out.parmTypes.push_back(kCLibError);
  }
  return Read::kOk;
}

// Prepares the call and installs the function's record on a new or given
// "CLibFunc" object; false when the prepared call refused the signature.
bool InstallFunction(void* address, Signature& signature, LibraryRef* library, IClassObject* target) {
  auto info = std::make_unique<CLibFuncInfo>();
  info->parms = std::move(signature.parms);
  info->parmTypes = std::move(signature.parmTypes);
  info->call = std::make_unique<CCallFunc>(reinterpret_cast<void (*)()>(address),
                                           static_cast<int32_t>(info->parms.size()), info->parms.data(),
                                           signature.ret, CCALL_FUN_CDECL);
  if (!info->call->ok) return false;
  info->ret = signature.retType;
  for (IQMObject* handle : signature.kept) info->kept.push_back(KeepHandle(handle));
  if (library != nullptr) library->Retain();
  info->library = library;
  target->SetUserParm(info.release());
  return true;
}

// ---- CLib ----

IQMObject* QMCLib_Init(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* path = args.GetQMObject(0);
  if (path != nullptr && path->Type() == QM_TYPE_STRING) self->SetUserParm(new CLibInfo(path->StringVal()));
  return nullptr;
}

void QMCLib_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  auto* info = static_cast<CLibInfo*>(self->GetUserParm());
  if (phase != 1 || info == nullptr) return;
  self->SetUserParm(nullptr);
  if (info->library != nullptr) info->library->Drop();
  delete info;
}

// The lock is never held across an engine call that may wait for a
// collection: a thread waiting for it would hold up the pass in turn.
IQMObject* QMCLib_Load(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exception) {
  auto* info = static_cast<CLibInfo*>(self->GetUserParm());
  if (info == nullptr) return engine->CreateQMObject(false);
  std::string error;
  {
    std::lock_guard<std::mutex> hold(info->lock);
    if (info->library == nullptr) {
      void* handle = CLibPlatform()->LoadDll(info->path.c_str(), false);
      if (handle != nullptr) {
        info->library = new LibraryRef(handle);
      } else {
        error = "load " + info->path + " err! " + CLibPlatform()->GetDllErr();
      }
    }
  }
  if (!error.empty()) return CLibThrow(engine, exception, error);
  return engine->CreateQMObject(true);
}

IQMObject* QMCLib_Free(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  auto* info = static_cast<CLibInfo*>(self->GetUserParm());
  if (info == nullptr) return engine->CreateQMObject(false);
  LibraryRef* library = nullptr;
  {
    std::lock_guard<std::mutex> hold(info->lock);
    std::swap(library, info->library);
  }
  if (library != nullptr) library->Drop();
  return engine->CreateQMObject(true);
}

// A reference to the library for the length of one lookup.
class LibraryHold {
 public:
  explicit LibraryHold(CLibInfo& info) {
    std::lock_guard<std::mutex> hold(info.lock);
    m_library = info.library;
    if (m_library != nullptr) m_library->Retain();
  }
  ~LibraryHold() {
    if (m_library != nullptr) m_library->Drop();
  }
  LibraryHold(const LibraryHold&) = delete;
  LibraryHold& operator=(const LibraryHold&) = delete;
  LibraryRef* get() const { return m_library; }

 private:
  LibraryRef* m_library;
};

IQMObject* QMCLib_FindFunc(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exception) {
  auto* info = static_cast<CLibInfo*>(self->GetUserParm());
  IQMObject* name = args.GetQMObject(0);
  if (info == nullptr || args.Size() < 2 || name->Type() != QM_TYPE_STRING) return nullptr;
  LibraryHold library(*info);
  if (library.get() == nullptr) return nullptr;
  const std::string symbol = name->StringVal();
  void* address = CLibPlatform()->GetDllFunc(library.get()->handle(), symbol.c_str());
  if (address == nullptr) return CLibThrow(engine, exception, symbol + " cant't find in " + info->path);
  Signature signature;
  if (ReadSignature(engine, args, 1, signature, exception) != Read::kOk) return nullptr;
  IQMObject* function = engine->CreateQMClassObject("CLibFunc", 0);
  if (function == nullptr || function->ClassObjValue() == nullptr) return function;
  if (!InstallFunction(address, signature, library.get(), function->ClassObjValue())) {
    engine->ReleaseQMObject(function);
    return CLibThrow(engine, exception, "func" + symbol + "init err!");
  }
  return function;
}

bool QMCLib_Debug(IClassObject* self, IDebugProperty* out) {
  auto* info = static_cast<CLibInfo*>(self->GetUserParm());
  if (info == nullptr) return false;
  out->AddProperty("dllpath", info->path.c_str());
  return true;
}

// ---- CLibFunc ----

IQMObject* QMCLibFunc_Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exception) {
  if (args.Size() == 0) return nullptr;
  IQMObject* pointer = args.GetQMObject(0);
  if (!IsModuleObject(engine, pointer, kClassPointer)) {
    return CLibThrow(engine, exception, "CLibFunc first parm must is a CLibPointer");
  }
  void* address = pointer->ClassObjValue()->GetUserParm();
  if (address == nullptr) return CLibThrow(engine, exception, "CLibFunc funcAddr can't is a NullPointer");
  if (args.Size() < 2) return CLibThrow(engine, exception, "return type can't is null");
  Signature signature;
  if (ReadSignature(engine, args, 1, signature, exception) != Read::kOk) return nullptr;
  if (!InstallFunction(address, signature, nullptr, self)) return CLibThrow(engine, exception, "func init err!");
  return nullptr;
}

void QMCLibFunc_Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  auto* info = static_cast<CLibFuncInfo*>(self->GetUserParm());
  if (phase != 1 || info == nullptr) return;
  self->SetUserParm(nullptr);
  for (IQMObject* handle : info->kept) engine->ReleaseQMObject(handle);
  if (info->library != nullptr) info->library->Drop();
  delete info;
}

void QMCLibFunc_GC(IGCList& out, IClassObject* self) {
  auto* info = static_cast<CLibFuncInfo*>(self->GetUserParm());
  if (info == nullptr) return;
  for (IQMObject* handle : info->kept) out.AddQMObject(handle);
}

// Fills one argument's slot and value entry; false refuses the call. A
// structure argument is copied into structCopy (parm->size bytes).
bool ConvertArgument(IQuillmar* engine, const CCallParm* parm, CLibType declared, IQMObject* value,
                     uint64_t& slot, void*& entry, char* structCopy) {
  entry = &slot;
  switch (parm->kind) {
    case kCCallInt8:
      if (declared == kCLibBool) {  // a C bool holds 0 or 1, nothing else
        slot = CLibBoolOf(value) ? 1 : 0;
        return true;
      }
      slot = static_cast<uint64_t>(static_cast<int64_t>(CLibIntOf(value)));
      return true;
    case kCCallInt:
    case kCCallInt16:
      slot = static_cast<uint64_t>(static_cast<int64_t>(CLibIntOf(value)));
      return true;
    case kCCallFloat: {
      const float number = CLibFloatOf(value);
      std::memcpy(&slot, &number, sizeof(number));
      return true;
    }
    case kCCallDouble: {
      const double number = CLibDoubleOf(value);
      std::memcpy(&slot, &number, sizeof(number));
      return true;
    }
    case kCCallInt64:
      slot = static_cast<uint64_t>(CLibInt64Of(value));
      return true;
    case kCCallStruct: {
      auto* data = static_cast<CLibStructDataInfo*>(ModuleState(engine, value, kClassStructData));
      // A block smaller than the declared structure would be read past its end.
      if (data == nullptr || data->parm->size < parm->size) return false;
      // Another thread's setter changes the block under its lock: the call
      // passes bytes copied under it, never a structure caught mid-change.
      std::lock_guard<std::mutex> hold(data->lock);
      std::memcpy(structCopy, data->data.get(), static_cast<size_t>(parm->size));
      entry = structCopy;
      return true;
    }
    case kCCallPointer:
      switch (value->Type()) {
        case QM_TYPE_STRING:
          entry = const_cast<char*>(value->StringVal());
          return true;
        case QM_TYPE_INT:
        case QM_TYPE_UINT:
        case QM_TYPE_LONG:
          entry = reinterpret_cast<void*>(static_cast<intptr_t>(value->LongVal()));
          return true;
        case QM_TYPE_NULL:
          entry = nullptr;
          return true;
        case QM_TYPE_CLASS_OBJECT:
          if (IsModuleObject(engine, value, kClassPointer)) {
            entry = value->ClassObjValue()->GetUserParm();
            return true;
          }
          if (auto* data = static_cast<CLibArrayDataInfo*>(ModuleState(engine, value, kClassArrayData))) {
            entry = data->data.get();
            return true;
          }
          return false;
        default:
          return false;
      }
    case kCCallCallback: {
      // The prepared call passes the callback's generated entry.
      const CCallBack* callback = CallBackOf(engine, value);
      entry = const_cast<CCallBack*>(callback);
      return callback != nullptr;
    }
    default:
      return false;
  }
}

// The C result as a script value.
IQMObject* ConvertResult(IQuillmar* engine, const CLibFuncInfo& info, const char* result) {
  const CCallParm* ret = info.call->ret;
  switch (ret->kind) {
    case kCCallInt: {
      int32_t value;
      std::memcpy(&value, result, sizeof(value));
      return engine->CreateQMObject(value);
    }
    case kCCallFloat: {
      float value;
      std::memcpy(&value, result, sizeof(value));
      return engine->CreateQMObject(value);
    }
    case kCCallDouble: {
      double value;
      std::memcpy(&value, result, sizeof(value));
      return engine->CreateQMObject(static_cast<float>(value));
    }
    case kCCallInt8: {
      const auto byte = static_cast<uint8_t>(result[0]);
      if (info.ret == kCLibBool) return engine->CreateQMObject(byte != 0);
      return engine->CreateQMObject(static_cast<int32_t>(byte));
    }
    case kCCallInt16: {
      uint16_t value;
      std::memcpy(&value, result, sizeof(value));
      return engine->CreateQMObject(static_cast<int32_t>(value));
    }
    case kCCallInt64: {
      int64_t value;
      std::memcpy(&value, result, sizeof(value));
      return engine->CreateQMObject(value);
    }
    case kCCallStruct: {
      return NewStructData(engine, info.kept.front(), result);
    }
    case kCCallPointer: {
      char* pointer;
      std::memcpy(&pointer, result, sizeof(pointer));
      if (info.ret == kCLibString) return pointer != nullptr ? engine->CreateQMObject(pointer) : nullptr;
      if (info.ret == kCLibWString) return NewWideString(engine, pointer, INT32_MAX / 4 - 1);
      return NewCLibPointer(engine, pointer);
    }
    default:
      return nullptr;
  }
}

IQMObject* QMCLibFunc_CallFunc(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* info = static_cast<CLibFuncInfo*>(self->GetUserParm());
  if (info == nullptr || args.Size() != info->call->argc) return nullptr;
  const int32_t argc = info->call->argc;
  auto* slots = static_cast<uint64_t*>(alloca(sizeof(uint64_t) * static_cast<size_t>(argc + 1)));
  auto* values = static_cast<void**>(alloca(sizeof(void*) * static_cast<size_t>(argc + 1)));
  for (int32_t i = 0; i < argc; ++i) {
    slots[i] = 0;
    const CCallParm* parm = info->parms[i];
    char* structCopy =
        parm->kind == kCCallStruct ? static_cast<char*>(alloca(static_cast<size_t>(parm->size))) : nullptr;
    if (!ConvertArgument(engine, parm, info->parmTypes[i], args.GetQMObject(static_cast<uint32_t>(i)), slots[i],
                         values[i], structCopy)) {
      return nullptr;
    }
  }
  const size_t resultBytes = static_cast<size_t>(CCallSlotBytes(info->call->retSize)) + 8;
  auto* result = static_cast<char*>(alloca(resultBytes));
  std::memset(result, 0, resultBytes);
  const int32_t mode = engine->ThreadBlockingModeBegin();
  const bool called = info->call->Call(values, result);
  engine->ThreadModeEnd(mode);
  return called ? ConvertResult(engine, *info, result) : nullptr;
}

bool QMCLibFunc_Debug(IClassObject* self, IDebugProperty* out) {
  auto* info = static_cast<CLibFuncInfo*>(self->GetUserParm());
  if (info == nullptr) return false;
  out->AddProperty("return", Debug_GetCLibTypeName(info->ret));
  out->AddPropertyJson("parm", KindListJson(info->parms).c_str());
  return true;
}

}  // namespace

bool RegisterCLibFunctions(IQuillmar* engine) {
  return engine->RegisterQMClass("CLib", &QMCLib_Init, &QMCLib_Release, nullptr) &&
         engine->RegisterQMClassFunc("CLib", "load", &QMCLib_Load, false) &&
         engine->RegisterQMClassFunc("CLib", "free", &QMCLib_Free, false) &&
         engine->RegisterQMClassFunc("CLib", "findFunc", &QMCLib_FindFunc, false) &&
         engine->RegisterQMClassDebugFunc("CLib", &QMCLib_Debug) &&
         engine->RegisterQMClass("CLibFunc", &QMCLibFunc_Init, &QMCLibFunc_Release, nullptr) &&
         engine->RegisterQMClassFunc("CLibFunc", "callFunc", &QMCLibFunc_CallFunc, false) &&
         engine->RegisterQMClassGCFunc("CLibFunc", &QMCLibFunc_GC) &&
         engine->RegisterQMClassDebugFunc("CLibFunc", &QMCLibFunc_Debug);
}
