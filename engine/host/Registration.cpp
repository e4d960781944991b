// Native registration: functions, classes, methods, hooks, GC and state
// callbacks, and the per-module globe caches.
//
// A registered function or class is an ordinary entry of the program tables
// (Program()): a FunctionCode of the native kind carrying its callback, or a
// CustomClassCode carrying its hooks. Scripts reach them exactly like script
// functions and classes once linking has merged the program.
//
// Invariants:
//  - every registration happens before the running flag is set: the built-in
//    library from the constructor, modules from LinkScript's module step.
//    Interpreters read the tables without locks, so once the engine runs every
//    registration operation is refused (a vector growing under a reader would
//    move its storage away);
//  - a record entered in a table belongs to the engine, which frees it when
//    destroyed; a refused registration frees what it made;
//  - globe-cache keys live in one process-wide table whose indexes never
//    change and which is never cleared: a module keeps an index in a static
//    variable and uses it with every engine of the process. The data under an
//    index is per engine (m_globeCacheData).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ClassCode.h"
#include "FunctionCode.h"
#include "ModuleCode.h"
#include "Quillmar.h"

std::mutex Quillmar::m_GlobeCacheLock;
std::map<std::string, int32_t>& Quillmar::m_GlobeCacheIdx = *new std::map<std::string, int32_t>();

namespace {

// File names that exception stacks show for registered records.
constexpr char kFunctionFile[] = "RegisterFunction";
constexpr char kClassFile[] = "RegisterQMClass";

// A native record: any number of arguments, returns a value. Exactly one of
// fn and method is set.
std::unique_ptr<FunctionCode> NativeRecord(const char* file, const char* className, const char* name,
                                           NativeFunc fn, NativeClassFunc method, int32_t parmCount) {
  auto record = std::make_unique<FunctionCode>(file, nullptr, className, name);
  record->kind = FUNCTION_NATIVE;
  record->returnsValue = 1;
  record->parmCount = parmCount;
  record->nativeFunc = fn;
  record->nativeClassFunc = method;
  return record;
}

// Stores a hook of a native class, replacing an earlier one; false without
// a class.
template <typename Hook>
bool StoreHook(CustomClassCode* cls, Hook CustomClassCode::*field, Hook fn) {
  if (cls == nullptr) return false;
  cls->*field = fn;
  return true;
}

// Appends a callback unless it is registered already (then false).
template <typename Callback>
bool AppendOnce(std::vector<Callback>& callbacks, Callback fn) {
  for (Callback known : callbacks) {
    if (known == fn) return false;
  }
  callbacks.push_back(fn);
  return true;
}

// Where a native function or class registered as name in module (null: a
// global one) goes: owner := the module record, made when missing (null for
// a global one), fullName := "module::name" or name. False when the name is
// taken: a global one silently (globalTaken), a module one in moduleMap with
// the line "[ERROR] module <what> [module::name] is repeated definition".
template <typename Record>
bool PlaceRegistration(Quillmar& engine, const char* module, const char* name, const char* what,
                       std::map<std::string, Record*> ModuleCode::*moduleMap, bool globalTaken,
                       ModuleCode*& owner, std::string& fullName) {
  if (module == nullptr) {
    fullName = name;
    return !globalTaken;
  }
  owner = engine.FindAndCreateModule(module);
  if ((owner->*moduleMap).count(name) != 0) {
    ILogger* log = engine.KernelLog();
    if (log != nullptr) log->Error("[ERROR] module %s [%s::%s] is repeated definition", what, module, name);
    return false;
  }
  fullName = std::string(module) + "::" + name;
  return true;
}

}  // namespace

bool Quillmar::RegistrationOpen(const char* operation, const char* name) {
  if (!m_running) return true;
  if (m_kernelLog != nullptr) {
    m_kernelLog->Error("%s err!! vm is runing: %s", operation, name != nullptr ? name : "");
  }
  return false;
}

ModuleCode* Quillmar::FindAndCreateModule(const std::string& name) {
  ProgramTables& program = Program();
  auto found = program.modules.find(name);
  if (found != program.modules.end()) return found->second;
  auto module = std::make_unique<ModuleCode>(name);
  module->index = static_cast<int32_t>(program.modules.size());
  ModuleCode* entered = module.release();
  program.modules.emplace(name, entered);
  return entered;
}

CustomClassCode* Quillmar::FindNativeClass(const char* className) {
  if (className == nullptr) return nullptr;
  return CustomClassCode::FromClass(Program().ClassAt(Program().FindClass(className)));
}

CustomClassCode* Quillmar::OpenNativeClass(const char* operation, const char* className) {
  return RegistrationOpen(operation, className) ? FindNativeClass(className) : nullptr;
}

bool Quillmar::RegisterFunction(const char* name, NativeFunc fn, const char* module) {
  if (name == nullptr || fn == nullptr || !RegistrationOpen("RegisterFunction", name)) return false;
  ProgramTables& program = Program();
  ModuleCode* owner = nullptr;
  std::string fullName;
  if (!PlaceRegistration(*this, module, name, "function", &ModuleCode::functions,
                         program.functionNames.count(name) != 0, owner, fullName)) {
    return false;
  }

  std::unique_ptr<FunctionCode> record =
      NativeRecord(kFunctionFile, nullptr, fullName.c_str(), fn, nullptr, PARM_COUNT_NATIVE_SHARED);
  record->ownerModule = owner;
  record->index = static_cast<int32_t>(program.functions.size());
  FunctionCode* entered = record.release();
  if (owner != nullptr) owner->functions.emplace(name, entered);
  program.functionNames.emplace(fullName, entered);  // an existing entry of that name stays
  program.functions.push_back(entered);
  return true;
}

bool Quillmar::RegisterGCFunc(GCCallback fn) {
  return fn != nullptr && RegistrationOpen("RegisterGCFunc", nullptr) && AppendOnce(m_gcCallbacks, fn);
}

bool Quillmar::RegisterActivityFunc(ActivityCallback fn) {
  return fn != nullptr && RegistrationOpen("RegisterActivityFunc", nullptr) && AppendOnce(m_activityCallbacks, fn);
}

bool Quillmar::RegisterStateChangeFunc(StateChangeCallback fn) {
  return fn != nullptr && RegistrationOpen("RegisterStateChangeFunc", nullptr) &&
         AppendOnce(m_stateCallbacks, fn);
}

bool Quillmar::RegisterQMClass(const char* name, NativeClassFunc init, NativeClassRelease release,
                               const char* module) {
  if (name == nullptr || !RegistrationOpen("RegisterQMClass", name)) return false;
  ProgramTables& program = Program();
  ModuleCode* owner = nullptr;
  std::string fullName;
  if (!PlaceRegistration(*this, module, name, "class", &ModuleCode::classes,
                         program.classIndexes.count(name) != 0, owner, fullName)) {
    return false;
  }

  auto cls = std::make_unique<CustomClassCode>(fullName);
  cls->releaseFunc = release;
  if (init != nullptr) {
    // The initialiser is shown as "name.name" also inside a module.
    cls->constructor = NativeRecord(kClassFile, name, name, nullptr, init, PARM_COUNT_NATIVE_SHARED);
    cls->constructor->ownerClass = cls.get();
  }
  cls->classIndex = static_cast<int32_t>(program.classes.size());
  CustomClassCode* entered = cls.release();
  if (owner != nullptr) owner->classes.emplace(name, entered);
  program.classIndexes.emplace(fullName, entered->classIndex);  // an existing entry stays
  program.classes.push_back(entered);
  return true;
}

bool Quillmar::RegisterQMClassFunc(const char* className, const char* name, NativeClassFunc fn,
                                   bool writeLock) {
  if (name == nullptr || fn == nullptr || !RegistrationOpen("RegisterQMClassFunc", name)) return false;
  CustomClassCode* cls = FindNativeClass(className);
  if (cls == nullptr || cls->FindFunc(name) != -1) return false;
  cls->AddClassFunc(name, NativeRecord(kClassFile, className, name, nullptr, fn,
                                       writeLock ? PARM_COUNT_NATIVE_EXCLUSIVE : PARM_COUNT_NATIVE_SHARED));
  return true;
}

bool Quillmar::RegisterQMClassBracketFunc(const char* className, NativeClassFunc fn) {
  CustomClassCode* cls = OpenNativeClass("RegisterQMClassBracketFunc", className);
  if (!StoreHook(cls, &CustomClassCode::bracketGetFunc, fn)) return false;
  cls->SettleInPlace();
  return true;
}

bool Quillmar::RegisterQMClassGCFunc(const char* className, NativeClassGCFunc fn) {
  return StoreHook(OpenNativeClass("RegisterQMClassGCFunc", className), &CustomClassCode::gcFunc, fn);
}

bool Quillmar::RegisterQMClassDebugFunc(const char* className, NativeClassDebugFunc fn) {
  return StoreHook(OpenNativeClass("RegisterQMClassDebugFunc", className), &CustomClassCode::debugFunc, fn);
}

bool Quillmar::RegisterQMClassForEachFunc(const char* className, NativeForEachFunc fn) {
  return StoreHook(OpenNativeClass("RegisterQMClassForEachFunc", className), &CustomClassCode::forEachFunc,
                   fn);
}

bool Quillmar::RegisterQMClassBracketFunc(const char* className, NativeClassFunc get, NativeClassFunc set) {
  if (get == nullptr || set == nullptr) return false;
  CustomClassCode* cls = OpenNativeClass("RegisterQMClassBracketFunc", className);
  if (!StoreHook(cls, &CustomClassCode::bracketGetFunc, get) ||
      !StoreHook(cls, &CustomClassCode::bracketSetFunc, set)) {
    return false;
  }
  cls->SettleInPlace();
  return true;
}

bool Quillmar::RegisterInPlaceElements(const char* className, const InPlaceElements& elements) {
  CustomClassCode* cls = OpenNativeClass("RegisterInPlaceElements", className);
  if (cls == nullptr || elements.element == nullptr) return false;
  cls->inPlace = elements;
  cls->SettleInPlace();
  return true;
}

bool Quillmar::RegisterInPlaceMethod(const char* className, const char* name, NativeClassFunc method,
                                     InPlaceMethodFunc call) {
  CustomClassCode* cls = OpenNativeClass("RegisterInPlaceMethod", className);
  if (cls == nullptr || call == nullptr) return false;
  FunctionCode* record = nullptr;
  if (name == nullptr) {
    record = cls->constructor.get();
  } else {
    auto found = cls->funcRecords.find(name);
    if (found != cls->funcRecords.end()) record = found->second;
  }
  if (record == nullptr || method == nullptr || record->nativeClassFunc != method) return false;
  record->inPlaceCall = call;
  return true;
}

int32_t Quillmar::RegisterGlobeCache(const char* name, void* data) {
  if (m_running) return -1;
  std::string key = m_extensionName;
  if (name != nullptr) key += name;

  std::lock_guard<std::mutex> hold(m_GlobeCacheLock);
  auto found = m_GlobeCacheIdx.find(key);
  if (found == m_GlobeCacheIdx.end()) {
    found = m_GlobeCacheIdx.emplace(std::move(key), static_cast<int32_t>(m_GlobeCacheIdx.size())).first;
  }
  const auto index = static_cast<size_t>(found->second);
  if (m_globeCacheData.size() <= index) m_globeCacheData.resize(index + 1, nullptr);
  m_globeCacheData[index] = data;
  return found->second;
}

void* Quillmar::GetGlobeCache(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= m_globeCacheData.size()) return nullptr;
  return m_globeCacheData[static_cast<size_t>(index)];
}
