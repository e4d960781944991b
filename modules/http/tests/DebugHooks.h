// DebugHooks: the debugger hooks of the network module's classes, found by
// running the module's entry a second time against an engine stand-in that
// records what is registered (the module is the one the engine loaded: the
// loader hands out the same copy). A FieldList records what a hook lists.
#ifndef QM_MODULES_HTTP_TESTS_DEBUGHOOKS_H
#define QM_MODULES_HTTP_TESTS_DEBUGHOOKS_H

#include <dlfcn.h>

#include <cstdarg>
#include <map>
#include <string>

#include "IQuillmar.h"
#include "QMModule.h"

class FieldList : public IDebugProperty {
 public:
  // Each overload tags the value with its type before storing it: a signed int gets "i", an
  // unsigned "u" and a float "f", while bools and text go in bare. A hook listing int32_t 8000 as
  // "port" therefore adds "port=i8000\n", and tests compare these strings verbatim.
  void AddProperty(const char* name, int32_t value) override { Add(name, "i" + std::to_string(value)); }
  void AddProperty(const char* name, uint32_t value) override { Add(name, "u" + std::to_string(value)); }
  // std::to_string formats floats with six decimals, so 1.5f is listed as "f1.500000".
  void AddProperty(const char* name, float value) override { Add(name, "f" + std::to_string(value)); }
  void AddProperty(const char* name, bool value) override { Add(name, value ? "true" : "false"); }
  // The text becomes a std::string, so only the bytes before its first NUL are kept.
  void AddProperty(const char* name, const char* text) override { Add(name, text); }
  // The "json:" prefix lets expectations tell a JSON listing apart from a plain string value.
  void AddPropertyJson(const char* name, const char* json) override { Add(name, std::string("json:") + json); }

  // Holds the listing in the order the hook added properties, one "name=value" line each. It stays
  // empty until something is added.
  std::string text;

 private:
  // Appends in place without separating fields any further, so the caller's order is the listing's
  // order.
  void Add(const char* name, const std::string& value) { text += std::string(name) + "=" + value + "\n"; }
};

// Records class names in registration order and each class's debug hook;
// everything else answers a neutral value.
class RegistrationRecorder : public IQuillmar {
 public:
  // Keyed by class name. A second registration under the same name replaces the first hook.
  std::map<std::string, NativeClassDebugFunc> debugHooks;
  std::string classes;  // names joined by " "

  void SetDebugPort(int32_t) override {}
  void SetRoot(const char*) override {}
  void SetYoungGcTime(uint32_t) override {}
  void SetFullGCTime(uint32_t) override {}
  void SetSmallGCTime(uint32_t) override {}
  void SetMemeryOptimizeLevel(uint32_t) override {}
  void SetAassetManager(void*) override {}
  void* GetAassetManager() override { return nullptr; }
  const char* GetRoot() override { return ""; }
  const char* GetVersion() override { return ""; }
  bool CompileScript(const char*, const char*, const char*) override { return false; }
  bool LoadScript(const char*) override { return false; }
  bool LinkScript() override { return false; }
  // Registrations other than classes and debug hooks succeed but record nothing.
  bool RegisterFunction(const char*, NativeFunc, const char*) override { return true; }
  bool RegisterGCFunc(GCCallback) override { return true; }
  bool RegisterActivityFunc(ActivityCallback) override { return true; }
  bool RegisterStateChangeFunc(StateChangeCallback) override { return true; }
  // Adds a single space before every name except the first. A repeated name is appended again
  // rather than merged.
  bool RegisterQMClass(const char* name, NativeClassFunc, NativeClassRelease, const char*) override {
    classes += (classes.empty() ? "" : " ") + std::string(name);
    return true;
  }
  bool RegisterQMClassFunc(const char*, const char*, NativeClassFunc, bool) override { return true; }
  bool RegisterQMClassBracketFunc(const char*, NativeClassFunc) override { return true; }
  bool RegisterQMClassGCFunc(const char*, NativeClassGCFunc) override { return true; }
  // Stores the hook pointer itself, which points into the loaded library's code.
  bool RegisterQMClassDebugFunc(const char* name, NativeClassDebugFunc fn) override {
    debugHooks[name] = fn;
    return true;
  }
  // Calls into script, object creation and locking answer null, -1, 0 or false, so nothing here
  // builds or runs script state.
  IQMObject* CallQMFunc(const char*, int32_t, ...) override { return nullptr; }
  IQMObject* CallQMFunc(const char*, IQMObject**, int32_t) override { return nullptr; }
  IQMObject* CallQMFunc(IQMObject*, int32_t, ...) override { return nullptr; }
  IQMObject* CallQMFunc(IQMObject*, IQMObject**, int32_t) override { return nullptr; }
  IQMObject* CallQMClassFunc(IQMObject*, const char*, int32_t, ...) override { return nullptr; }
  IQMObject* CallQMClassFunc(IQMObject*, const char*, IQMObject**, int32_t) override { return nullptr; }
  bool SetQMClassProperty(IQMObject*, const char*, IQMObject*, int32_t) override { return false; }
  IQMObject* GetQMClassProperty(IQMObject*, const char*, int32_t) override { return nullptr; }
  int32_t ThreadBegin() override { return -1; }
  void ThreadEnd(int32_t) override {}
  int32_t ThreadBlockingModeBegin() override { return -1; }
  int32_t ThreadKernelModeBegin() override { return -1; }
  void ThreadModeEnd(int32_t) override {}
  IQMObject* CreateQMObject() override { return nullptr; }
  IQMObject* CreateQMObject(int32_t) override { return nullptr; }
  IQMObject* CreateQMObject(uint32_t) override { return nullptr; }
  IQMObject* CreateQMObject(int64_t) override { return nullptr; }
  IQMObject* CreateQMObject(float) override { return nullptr; }
  IQMObject* CreateQMObject(const char*) override { return nullptr; }
  IQMObject* CreateQMObject(bool) override { return nullptr; }
  IQMObject* CreateQMObject(const char*, int32_t) override { return nullptr; }
  IQMObject* CreateQMClassObject(const char*, int32_t, ...) override { return nullptr; }
  IQMObject* CreateQMClassObject(const char*, IQMObject**, int32_t) override { return nullptr; }
  IQMObject* CreateQMClassObject(IClassObject*) override { return nullptr; }
  IQMObject* CloneQMObject(IQMObject*) override { return nullptr; }
  void ReleaseQMObject(IQMObject*) override {}
  int32_t FindClass(const char*) override { return -1; }
  int32_t ReadLockQMClsObject(IClassObject*) override { return 0; }
  void ReadUnlockQMClsObject(IClassObject*, int32_t) override {}
  bool WriteLockQMClsObject(IClassObject*) override { return false; }
  void WriteUnlockQMClsObject(IClassObject*) override {}
  IQMException* CreateException(const char*, const char*) override { return nullptr; }
  int32_t RegisterGlobeCache(const char*, void*) override { return -1; }
  void* GetGlobeCache(int32_t) override { return nullptr; }
  ILogger* GetLogger(const char*, bool) override { return nullptr; }
  void* CreateLoggerOutputFile(const char*, const char*, const char*) override { return nullptr; }
  void* CreateLoggerOutputConsole() override { return nullptr; }
  void* CreateLoggerOutputCustom(CustomLogCallback, void*) override { return nullptr; }
  bool AddLoggerOutput(const char*, void*, const char*) override { return false; }
  bool SetLoggerLevel(const char*, QMLOGGER_LEVEL) override { return false; }
};

// The module's registrations, read once per process from the built module.
inline RegistrationRecorder& HttpModuleRegistrations() {
  // The lambda runs once per process under the language's static-initialisation rule. The recorder
  // is never deleted and the library is never closed, so the hook pointers it holds stay callable.
  static RegistrationRecorder* recorder = [] {
    auto* made = new RegistrationRecorder();
    // RTLD_NOW resolves every symbol at load. If the load or the symbol lookup fails, the recorder
    // stays empty: classes is "" and every lookup later gives "<no hook>".
    void* library = dlopen(QM_MODULE_OUTPUT_DIR "/libQMHttp.so", RTLD_NOW);
    auto init = library != nullptr
                    ? reinterpret_cast<QuillmarInitQMModuleFunc>(dlsym(library, "Quillmar_InitQMModule"))
                    : nullptr;
    // The entry receives the recorder as its engine, so each class and debug hook it registers
    // lands in this recorder's fields.
    if (init != nullptr) init(made);
    return made;
  }();
  return *recorder;
}

// What the debug hook of value's class lists ("<no hook>" or "<false>" when
// there is none or it declines).
inline std::string DebugView(IQMObject* value) {
  // Handles two cases the same way: a null value and a value that is not a class object both give
  // "<not an object>".
  IClassObject* object = value != nullptr ? value->ClassObjValue() : nullptr;
  if (object == nullptr) return "<not an object>";
  // The lookup uses the class name the object reports at run time, not the script function that
  // made it.
  auto found = HttpModuleRegistrations().debugHooks.find(object->GetQMClassName());
  if (found == HttpModuleRegistrations().debugHooks.end()) return "<no hook>";
  FieldList fields;
  // The hook fills a fresh FieldList. If it returns true without adding anything, the result is an
  // empty string rather than "<false>".
  if (!found->second(object, &fields)) return "<false>";
  return fields.text;
}

#endif  // QM_MODULES_HTTP_TESTS_DEBUGHOOKS_H
