// The script class "CLibCallBack" and the dispatcher that every generated
// callback calls: a script function handed to C as a plain function pointer.
//
// The dispatcher runs on whatever thread entered the thunk. It attaches the
// thread (a thread already attached, such as the script thread calling C
// that calls back, is used as it is), converts the spilled C arguments to
// script values, calls the script function, converts the result back and,
// when this call attached the thread and the callback was built to, detaches
// it again. A thread it attached and leaves attached is ended when it exits
// (a thread-exit hook per thread and engine), so a native thread that called
// a callback and went away never keeps the engine from being destroyed.
//
// A string returned to C for a pointer return points at the characters of a
// script string; the callback keeps the string it returned last on each
// thread, so the pointer stays valid until that callback returns again on the
// same thread - the promise of a C function returning a static buffer.
//
// A "CLibCallBack" must outlive every C caller of its pointer: its code is
// unmapped when the object is released.
#include <alloca.h>
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "CLibModule.h"

namespace {

constexpr int64_t kMaxWideArgument = INT32_MAX / 4 - 1;

// The descriptor array lives before the CCallBack that borrows it.
struct CallBackParms {
  std::vector<const CCallParm*> parmList;
};

// The native state of a "CLibCallBack": the generated callback and what the
// dispatcher needs to run the script function. Nothing but lastStrings
// changes once the object is made.
struct CLibCallBackInfo : CallBackParms, CCallBack {
  CLibCallBackInfo(std::vector<const CCallParm*> list, const CCallParm* retParm, CCALL_FUN_TYPE type)
      : CallBackParms{std::move(list)},
        CCallBack(&QMClib_Callback, static_cast<int32_t>(parmList.size()), parmList.data(), retParm, type) {}

  IQMObject* function = nullptr;         // the function value, black
  std::vector<IQMObject*> kept;          // the return's then the parameters' structure types, black
  std::vector<IQMObject*> parmTypes;     // per parameter: its structure type (borrowed from kept) or null
  CLibType retType = kCLibVoid;
  std::vector<CLibType> parmTypeCodes;   // declared type per parameter (kCLibError for types given as objects)
  IQuillmar* engine = nullptr;
  bool endThread = false;

  // The string each thread was last handed for a pointer return, black.
  std::mutex lastLock;
  std::unordered_map<std::thread::id, IQMObject*> lastStrings;
};

// ---- the thread-exit hook ----

// Engines that attached this thread and left it attached, with the index
// each gave it. The key's destructor ends each of those interpreters by
// index: the engine's own thread-local slot may already be cleared then.
struct AttachedEngines {
  std::vector<std::pair<IQuillmar*, int32_t>> entries;
};

void EndAttachedOnExit(void* value) {
  auto* attached = static_cast<AttachedEngines*>(value);
  for (const auto& [engine, index] : attached->entries) engine->ThreadEnd(index);
  delete attached;
}

// The process-wide key, or null when none could be made (the module is
// never unloaded, so the destructor stays mapped).
const pthread_key_t* ExitKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, &EndAttachedOnExit) == 0;
  return made ? &key : nullptr;
}

void HookThreadExit(IQuillmar* engine, int32_t index) {
  const pthread_key_t* key = ExitKey();
  if (key == nullptr) return;
  auto* attached = static_cast<AttachedEngines*>(pthread_getspecific(*key));
  if (attached == nullptr) {
    attached = new AttachedEngines();
    if (pthread_setspecific(*key, attached) != 0) {
      delete attached;
      return;
    }
  }
  for (auto& entry : attached->entries) {
    if (entry.first == engine) {
      entry.second = index;
      return;
    }
  }
  attached->entries.emplace_back(engine, index);
}

// Called before a call detaches the thread itself: the index it was given
// may go to another thread afterwards and must not be ended at exit.
void UnhookThreadExit(IQuillmar* engine) {
  const pthread_key_t* key = ExitKey();
  if (key == nullptr) return;
  auto* attached = static_cast<AttachedEngines*>(pthread_getspecific(*key));
  if (attached == nullptr) return;
  auto& entries = attached->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == engine) {
      entries.erase(it);
      return;
    }
  }
}

// ---- conversions ----

IQMObject* NullOr(IQuillmar* engine, IQMObject* value) { return value != nullptr ? value : engine->CreateQMObject(); }

// One spilled C argument as a new script value handle.
IQMObject* ConvertArgument(const CLibCallBackInfo& callback, CCallBackParm& reader, int32_t index) {
  IQuillmar* engine = callback.engine;
  const CCallParm* parm = callback.parmList[static_cast<size_t>(index)];
  const CLibType declared = callback.parmTypeCodes[static_cast<size_t>(index)];
  switch (parm->kind) {
    case kCCallInt:
    case kCCallInt16:
      return engine->CreateQMObject(reader.GetParmInt());
    case kCCallInt8: {
      const int32_t value = reader.GetParmInt();
      if (declared == kCLibBool) return engine->CreateQMObject(value != 0);
      return engine->CreateQMObject(value);
    }
    case kCCallFloat:
      return engine->CreateQMObject(reader.GetParmFloat());
    case kCCallDouble:
      return engine->CreateQMObject(static_cast<float>(reader.GetParmDouble()));
    case kCCallInt64:
      return engine->CreateQMObject(reader.GetParmInt64());
    case kCCallStruct: {
      const char* bytes = nullptr;
      if (!reader.GetParmStruct(bytes, parm->size)) return engine->CreateQMObject();
      return NullOr(engine, NewStructData(engine, callback.parmTypes[static_cast<size_t>(index)], bytes));
    }
    case kCCallPointer: {
      const char* pointer = static_cast<const char*>(reader.GetParmPointer());
      if (declared == kCLibString) return NullOr(engine, pointer != nullptr ? engine->CreateQMObject(pointer) : nullptr);
      if (declared == kCLibWString) return NullOr(engine, NewWideString(engine, pointer, kMaxWideArgument));
      return NullOr(engine, NewCLibPointer(engine, const_cast<char*>(pointer)));
    }
    case kCCallCallback: {
      // Another C function pointer: the script gets its address.
      void* address = reader.GetParmCallback();
      return NullOr(engine, address != nullptr ? NewCLibPointer(engine, address) : nullptr);
    }
    default:
      return engine->CreateQMObject();
  }
}

template <typename T>
uint64_t BitsOf(T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(value));
  return bits;
}

// Keeps a string handed to C until this callback returns again on this
// thread; answers its characters.
const char* KeepReturnedString(CLibCallBackInfo& callback, IQMObject* text) {
  KeepHandle(text);
  IQMObject* previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(callback.lastLock);
    IQMObject*& slot = callback.lastStrings[std::this_thread::get_id()];
    previous = slot;
    slot = text;
  }
  callback.engine->ReleaseQMObject(previous);
  return text->StringVal();
}

// The script result as the C return value, converted as callFunc converts an
// argument of the same kind; consumes the result handle. A structure is
// written to the return area (zeros unless the result is a structure of at
// least the declared size).
uint64_t ConvertResult(CLibCallBackInfo& callback, IQMObject* result, char* returnArea) {
  IQuillmar* engine = callback.engine;
  const CCallParm* ret = callback.ret;
  uint64_t value = 0;
  bool keep = false;
  switch (ret->kind) {
    case kCCallInt:
    case kCCallInt16:
      value = static_cast<uint64_t>(static_cast<int64_t>(CLibIntOf(result)));
      break;
    case kCCallInt8:
      if (callback.retType == kCLibBool) {
        value = CLibBoolOf(result) ? 1 : 0;
      } else {
        value = static_cast<uint64_t>(static_cast<int64_t>(CLibIntOf(result)));
      }
      break;
    case kCCallFloat:
      value = BitsOf(CLibFloatOf(result));
      break;
    case kCCallDouble:
      value = BitsOf(CLibDoubleOf(result));
      break;
    case kCCallInt64:
      value = static_cast<uint64_t>(CLibInt64Of(result));
      break;
    case kCCallStruct: {
      auto* data = static_cast<CLibStructDataInfo*>(ModuleState(engine, result, kClassStructData));
      const size_t size = static_cast<size_t>(ret->size);
      if (data != nullptr && data->parm->size >= ret->size) {
        std::lock_guard<std::mutex> hold(data->lock);
        std::memcpy(returnArea, data->data.get(), size);
      } else {
        // A structure returned in memory lands in the caller's memory, which
        // nobody zeroed.
        std::memset(returnArea, 0, size);
      }
      value = reinterpret_cast<uintptr_t>(returnArea);
      break;
    }
    case kCCallPointer:
      if (result != nullptr && result->Type() == QM_TYPE_STRING) {
        value = reinterpret_cast<uintptr_t>(KeepReturnedString(callback, result));
        keep = true;
      } else if (IsModuleObject(engine, result, kClassPointer)) {
        value = reinterpret_cast<uintptr_t>(result->ClassObjValue()->GetUserParm());
      }
      break;
    default:
      break;
  }
  if (!keep) engine->ReleaseQMObject(result);
  return value;
}

// ---- the script class ----

IQMObject* QMCLibCallBack_Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                               IQMException*& exception) {
  const int32_t count = args.Size();
  if (count < 2) return nullptr;
  int32_t at = 0;
  CCALL_FUN_TYPE callType = CCALL_FUN_CDECL;
  IQMObject* first = args.GetQMObject(0);
  if (first == nullptr || first->Type() == QM_TYPE_NULL) return CLibThrow(engine, exception, "callback must not be null");
  if (first->Type() == QM_TYPE_STRING) {
    const std::string name = first->StringVal();
    if (name == "stdcall") {
      callType = CCALL_FUN_STDCALL;
    } else if (name != "cdecl") {
      return CLibThrow(engine, exception, "calltype can only be 'stdcall' or 'cdecl'");
    }
    ++at;
  }
  IQMObject* function = args.GetQMObject(static_cast<uint32_t>(at++));
  if (function == nullptr || function->Type() != QM_TYPE_FUNCTION) {
    return CLibThrow(engine, exception, "callback must be func");
  }
  IQMObject* ret = args.GetQMObject(static_cast<uint32_t>(at));
  if (ret == nullptr) return CLibThrow(engine, exception, "returnType must not be null");
  const CCallParm* retParm = nullptr;
  CLibType retType = kCLibVoid;
  std::vector<IQMObject*> kept;
  if (ret->Type() == QM_TYPE_STRING) {
    retType = GetCLibType(ret->StringVal());
    if (retType == kCLibError) return CLibThrow(engine, exception, std::string(ret->StringVal()) + " is an error type!");
    retParm = GetCCallParm(retType);
  } else if (auto* type = static_cast<CLibStructInfo*>(ModuleState(engine, ret, kClassStruct))) {
    retParm = type->parm;
    retType = kCLibError;
    kept.push_back(ret);
  } else {
    return nullptr;
  }
  // A bool after the return type ends the parameter list: the end-thread flag.
  int32_t end = count;
  bool endThread = false;
  IQMObject* last = args.GetQMObject(static_cast<uint32_t>(count - 1));
  if (count - 1 > at && last->Type() == QM_TYPE_BOOL) {
    endThread = last->BoolVal();
    --end;
  }
  std::vector<const CCallParm*> parms;
  std::vector<CLibType> codes;
  std::vector<int32_t> structAt;  // per parameter: its type's place in kept, or -1
  for (int32_t i = at + 1; i < end; ++i) {
    IQMObject* parm = args.GetQMObject(static_cast<uint32_t>(i));
    if (parm->Type() == QM_TYPE_STRING) {
      const CLibType type = GetCLibType(parm->StringVal());
      if (type == kCLibVoid) return CLibThrow(engine, exception, "func's parm must not be void");
      if (type == kCLibError) return CLibThrow(engine, exception, std::string(parm->StringVal()) + " is an error type!");
      parms.push_back(GetCCallParm(type));
      codes.push_back(type);
      structAt.push_back(-1);
    } else if (auto* type = static_cast<CLibStructInfo*>(ModuleState(engine, parm, kClassStruct))) {
      parms.push_back(type->parm);
      codes.push_back(kCLibError);
      structAt.push_back(static_cast<int32_t>(kept.size()));
      kept.push_back(parm);
    } else if (ModuleState(engine, parm, kClassArray) != nullptr) {
      parms.push_back(&CCALL_PARM_POINTER);
      codes.push_back(kCLibError);
      structAt.push_back(-1);
    } else {
      return nullptr;
    }
  }
  auto info = std::make_unique<CLibCallBackInfo>(std::move(parms), retParm, callType);
  if (!info->ok) return CLibThrow(engine, exception, "CLibCallBack init error!");
  info->function = KeepHandle(function);
  for (IQMObject* handle : kept) info->kept.push_back(KeepHandle(handle));
  for (int32_t place : structAt) info->parmTypes.push_back(place < 0 ? nullptr : info->kept[static_cast<size_t>(place)]);
  info->retType = retType;
  info->parmTypeCodes = std::move(codes);
  info->engine = engine;
  info->endThread = endThread;
  self->SetUserParm(static_cast<CCallBack*>(info.release()));
  return nullptr;
}

CLibCallBackInfo* InfoOf(IClassObject* self) {
  return static_cast<CLibCallBackInfo*>(static_cast<CCallBack*>(self->GetUserParm()));
}

void QMCLibCallBack_Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  CLibCallBackInfo* info = InfoOf(self);
  if (phase != 1 || info == nullptr) return;
  self->SetUserParm(nullptr);
  for (IQMObject* handle : info->kept) engine->ReleaseQMObject(handle);
  engine->ReleaseQMObject(info->function);
  for (const auto& entry : info->lastStrings) engine->ReleaseQMObject(entry.second);
  delete info;  // unmaps the code
}

void QMCLibCallBack_GC(IGCList& out, IClassObject* self) {
  CLibCallBackInfo* info = InfoOf(self);
  if (info == nullptr) return;
  out.AddQMObject(info->function);
  for (IQMObject* handle : info->kept) out.AddQMObject(handle);
  std::lock_guard<std::mutex> hold(info->lastLock);
  for (const auto& entry : info->lastStrings) out.AddQMObject(entry.second);
}

IQMObject* QMCLibCallBack_Addr(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exception) {
  CLibCallBackInfo* info = InfoOf(self);
  if (info == nullptr) return CLibThrow(engine, exception, "CLibCallBack is not init!");
  return NewCLibPointer(engine, info->Entry());
}

bool QMCLibCallBack_Debug(IClassObject* self, IDebugProperty* out) {
  CLibCallBackInfo* info = InfoOf(self);
  if (info == nullptr) return false;
  out->AddProperty("returnt", Debug_GetTypeName(info->ret->kind));
  out->AddPropertyJson("parm", KindListJson(info->parmList).c_str());
  return true;
}

}  // namespace

char* QMClib_Callback(CCallBack* base, const char* slots, char* returnArea) {
  auto* callback = static_cast<CLibCallBackInfo*>(base);
  IQuillmar* engine = callback->engine;
  const bool returnsStruct = callback->ret->kind == kCCallStruct;
  const int32_t id = engine->ThreadBegin();
  if (id < 0) {
    // The engine is going away: nothing runs, C gets zeros.
    if (returnsStruct) std::memset(returnArea, 0, static_cast<size_t>(callback->ret->size));
    return returnsStruct ? returnArea : nullptr;
  }
  if (id > 0) {
    if (callback->endThread) {
      UnhookThreadExit(engine);
    } else {
      HookThreadExit(engine, id);
    }
  }
  const int32_t argc = callback->argc;
  auto** args = static_cast<IQMObject**>(alloca(sizeof(IQMObject*) * static_cast<size_t>(argc + 1)));
  CCallBackParm reader(callback, slots);
  for (int32_t i = 0; i < argc; ++i) args[i] = ConvertArgument(*callback, reader, i);
  IQMObject* result = engine->CallQMFunc(callback->function, args, argc);
  for (int32_t i = 0; i < argc; ++i) engine->ReleaseQMObject(args[i]);
  const uint64_t value = ConvertResult(*callback, result, returnArea);
  if (id > 0 && callback->endThread) engine->ThreadEnd(0);
  return reinterpret_cast<char*>(static_cast<uintptr_t>(value));
}

const CCallBack* CallBackOf(IQuillmar* engine, IQMObject* value) {
  return static_cast<const CCallBack*>(ModuleState(engine, value, kClassCallBack));
}

bool RegisterCLibCallBack(IQuillmar* engine) {
  return engine->RegisterQMClass("CLibCallBack", &QMCLibCallBack_Init, &QMCLibCallBack_Release, nullptr) &&
         engine->RegisterQMClassFunc("CLibCallBack", "addr", &QMCLibCallBack_Addr, false) &&
         engine->RegisterQMClassGCFunc("CLibCallBack", &QMCLibCallBack_GC) &&
         engine->RegisterQMClassDebugFunc("CLibCallBack", &QMCLibCallBack_Debug);
}
