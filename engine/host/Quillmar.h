// Quillmar: the engine object, the one implementation of IQuillmar and of
// BuiltinEngine, the wider face the built-in library is given.
//
// A host holds one pointer per engine (CreateQuillmar / DestroyQuillmar);
// several engines may live in one process. The object owns everything one
// running program consists of: the linked program tables (kept in the
// collector's shared state, ProgramTables), the compile caches between
// loading and linking, the logger manager and the outputs made through it,
// the collector and its parameters, the per-thread interpreters' bookkeeping,
// the native registrations and per-module caches, and the optional debugger.
//
// Its operations are split by concern, one file each:
//   Quillmar.cpp      construction, destruction, configuration, last error
//   ThreadModes.cpp   thread attachment and modes
//   LoggerFacade.cpp  logger outputs and levels
//   Registration.cpp  native functions, classes, hooks, callbacks, globe caches
//   ScriptCalls.cpp   calls into script, members, object locks, exceptions
//   ValueOps.cpp      value handles: create, clone, release, find class
//   Linker.cpp        loading and linking
//   ModuleLoader.cpp  native extension modules
//
// Threads: construction, configuration, registration, loading and linking
// run on one host thread before scripts run; afterwards the tables are read
// without locks by every interpreter. The free-index list is guarded by the
// index lock, the process-wide globe-cache keys by a static lock.
#ifndef QM_ENGINE_HOST_QUILLMAR_H
#define QM_ENGINE_HOST_QUILLMAR_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BuiltinEngine.h"
#include "CompileHost.h"
#include "IQuillmar.h"
#include "Logger.h"
#include "PlatformLock.h"
#include "QMObjectManager.h"
#include "QMParm.h"

class ClassCode;
class CustomClassCode;
struct InPlaceElements;
class DebugHooks;
class QMDebug;
class FunctionCode;
class ModuleCode;
class QMObjectHandle;
class Quillmar;
class StringRoom;
class QuillmarVM3;
// The logger built-ins' per-engine record, and its deleter (QMLogger.cpp).
struct ScriptLoggerCache;
void DeleteScriptLoggerCache(ScriptLoggerCache* cache);

// What the compiler needs of the engine (CompileHost.h), as a member of the
// engine: its asset-manager slot is typed there but untyped in IQuillmar.
class QuillmarCompileHost final : public CompileHost {
 public:
  explicit QuillmarCompileHost(Quillmar& engine) : m_engine(engine) {}
  void SetLastErr(const char* message) override;
  const char* GetRoot() override;
  const char* GetHomePath() override;
  bool HasDebugger() override;
  ScriptSource* GetAassetManager() override;
  QMCompileCatch& GetCompileCatch() override;

 private:
  Quillmar& m_engine;
};

class Quillmar final : public BuiltinEngine {
 public:
  Quillmar();
  ~Quillmar();

  Quillmar(const Quillmar&) = delete;
  Quillmar& operator=(const Quillmar&) = delete;

  // The refusal checks and the first half of teardown: false (nothing
  // changed) once a debug port was set or while a thread is attached;
  // otherwise raises the destroying flag, tells the state-change callbacks,
  // stops the collector and frees the program tables, and answers true.
  bool QuillmarDestroy();

  // ---- IQuillmar: configuration (Quillmar.cpp) ----
  void SetDebugPort(int32_t port) override;
  void SetRoot(const char* path) override;
  void SetYoungGcTime(uint32_t seconds) override;
  void SetFullGCTime(uint32_t seconds) override;
  void SetSmallGCTime(uint32_t seconds) override;
  void SetMemeryOptimizeLevel(uint32_t level) override;
  void SetAassetManager(void* manager) override;
  void* GetAassetManager() override;
  const char* GetRoot() override;
  const char* GetVersion() override;

  // ---- loading and linking (Linker.cpp) ----
  bool CompileScript(const char*, const char*, const char*) override;
  bool LoadScript(const char* path) override;
  bool LinkScript() override;
  // Linking steps (Linker.cpp), used while the program tables are filled.
  // AddGlobeProperty appends a global slot holding null and maps name to it;
  // a name mapped already keeps its old slot and the answer is false (the new
  // slot still exists). AddClass and AddFunction take the record over and
  // enter it under its name, giving it the next index; a name taken already
  // answers false and leaves the record with the caller. AddModuleProperty
  // maps a module variable to a new global slot; false when the module has
  // that name already. InitClassParent joins a class declared with a parent
  // to it (parents first); false, with an error line, for a missing parent or
  // a parent chain that loops back to a class being joined.
  bool AddGlobeProperty(const std::string& name);
  bool AddClass(std::unique_ptr<ClassCode>& cls);
  bool AddFunction(std::unique_ptr<FunctionCode>& fn);
  bool AddModuleProperty(ModuleCode* module, const std::string& name);
  bool InitClassParent(ClassCode* cls);
  // Frees the compiled files, modules and native-module imports; the named
  // constants, constant strings and the "@logger" name stay.
  void DeleteCompileCatch();

  // ---- native extension modules (ModuleLoader.cpp) ----
  // Opens, checks and initialises the native module imported as module by
  // file at line. False, with an error line naming all three, when the
  // library is missing, is no module of this engine's interface version, or
  // its entry fails. A loaded library is never unloaded.
  bool LoadDll(const char* module, const char* file, int32_t line);

  // ---- native registration (Registration.cpp) ----
  bool RegisterFunction(const char* name, NativeFunc fn, const char* module) override;
  bool RegisterGCFunc(GCCallback fn) override;
  bool RegisterStateChangeFunc(StateChangeCallback fn) override;
  bool RegisterQMClass(const char* name, NativeClassFunc init, NativeClassRelease release,
                       const char* module) override;
  bool RegisterQMClassFunc(const char* className, const char* name, NativeClassFunc fn,
                           bool writeLock) override;
  bool RegisterQMClassBracketFunc(const char* className, NativeClassFunc fn) override;
  bool RegisterQMClassGCFunc(const char* className, NativeClassGCFunc fn) override;
  bool RegisterQMClassDebugFunc(const char* className, NativeClassDebugFunc fn) override;
  // BuiltinEngine, not in the public interface: the built-in containers' hooks.
  bool RegisterQMClassForEachFunc(const char* className, NativeForEachFunc fn) override;
  bool RegisterQMClassBracketFunc(const char* className, NativeClassFunc get, NativeClassFunc set) override;
  bool RegisterInPlaceElements(const char* className, const InPlaceElements& elements) override;
  // The in-place form of the class's own native method name, registered
  // with method (refused for another method record or a class that has
  // none); a null name names the class's construction hook.
  bool RegisterInPlaceMethod(const char* className, const char* name, NativeClassFunc method,
                             InPlaceMethodFunc call) override;
  bool RegisterActivityFunc(ActivityCallback fn) override;
  int32_t RegisterGlobeCache(const char* name, void* data) override;
  void* GetGlobeCache(int32_t index) override;
  // The module record of name, made (next module index, empty maps) and
  // entered in the program tables when missing. Shared with linking.
  ModuleCode* FindAndCreateModule(const std::string& name);

  // ---- calls into script, members, locks, exceptions (ScriptCalls.cpp) ----
  IQMObject* CallQMFunc(const char* name, int32_t count, ...) override;
  IQMObject* CallQMFunc(const char* name, IQMObject** args, int32_t count) override;
  IQMObject* CallQMFunc(IQMObject* function, int32_t count, ...) override;
  IQMObject* CallQMFunc(IQMObject* function, IQMObject** args, int32_t count) override;
  IQMObject* CallQMClassFunc(IQMObject* object, const char* method, int32_t count, ...) override;
  IQMObject* CallQMClassFunc(IQMObject* object, const char* method, IQMObject** args,
                             int32_t count) override;
  bool SetQMClassProperty(IQMObject* object, const char* name, IQMObject* value, int32_t level) override;
  IQMObject* GetQMClassProperty(IQMObject* object, const char* name, int32_t level) override;
  int32_t ReadLockQMClsObject(IClassObject* object) override;
  void ReadUnlockQMClsObject(IClassObject* object, int32_t lockResult) override;
  bool WriteLockQMClsObject(IClassObject* object) override;
  void WriteUnlockQMClsObject(IClassObject* object) override;
  IQMException* CreateException(const char* type, const char* message) override;
  // Not in the interface: writes the calling thread's pending exception (its
  // text, then one "at %s [%s:%d]" line per stack frame) as error lines on
  // the kernel logger, deletes it and clears the pending slot. Nothing
  // pending: nothing written. Unattached thread: the line "thread err!!".
  void PrintExceptionStack();

  // ---- threads and modes (ThreadModes.cpp) ----
  int32_t ThreadBegin() override;
  void ThreadEnd(int32_t index) override;
  int32_t ThreadBlockingModeBegin() override;
  int32_t ThreadKernelModeBegin() override;
  void ThreadModeEnd(int32_t mode) override;

  // ---- value handles (ValueOps.cpp) ----
  IQMObject* CreateQMObject() override;
  IQMObject* CreateQMObject(int32_t value) override;
  IQMObject* CreateQMObject(uint32_t value) override;
  IQMObject* CreateQMObject(int64_t value) override;
  IQMObject* CreateQMObject(float value) override;
  IQMObject* CreateQMObject(const char* text) override;
  IQMObject* CreateQMObject(bool value) override;
  IQMObject* CreateQMObject(const char* bytes, int32_t length) override;
  IQMObject* CreateQMClassObject(const char* className, int32_t count, ...) override;
  IQMObject* CreateQMClassObject(const char* className, IQMObject** args, int32_t count) override;
  IQMObject* CreateQMClassObject(IClassObject* object) override;
  IQMObject* CloneQMObject(IQMObject* object) override;
  void ReleaseQMObject(IQMObject* object) override;
  int32_t FindClass(const char* name) override;
  // Not in the interface: the release step itself, for the interpreter and
  // the built-ins that already hold the calling thread's interpreter (vm, or
  // null on an unattached thread: the handle then goes to the collector's
  // pool). A null handle is ignored; a handle already back in a pool is
  // refused with an error line.
  void ReleaseQMObject(IQMObject* object, QuillmarVM3* vm) override;
  // The same for count handles at once (null entries are skipped).
  void ReleaseQMObjects(IQMObject* const* objects, size_t count, QuillmarVM3* vm) override;

  // ---- logging (LoggerFacade.cpp) ----
  ILogger* GetLogger(const char* name, bool merge) override;
  void* CreateLoggerOutputFile(const char* path, const char* name, const char* datePattern) override;
  void* CreateLoggerOutputConsole() override;
  void* CreateLoggerOutputCustom(CustomLogCallback fn, void* userData) override;
  bool AddLoggerOutput(const char* logger, void* output, const char* pattern) override;
  bool SetLoggerLevel(const char* logger, QMLOGGER_LEVEL level) override;

  // ---- not in the interface ----
  // The process directory recorded at construction (ends with its separator).
  const char* GetHomePath() const override { return m_homePath.c_str(); }
  // printf-style: formats into the last-error text (cut at 2047 bytes) and
  // writes it as an error line on the kernel logger.
  void SetLastErr(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  const char* GetLastErr() const { return m_lastErr; }
  // The kernel logger "quillmar.kernel"; null before the first ThreadBegin
  // (lines are then dropped).
  ILogger* KernelLog() const { return m_kernelLog; }
  // The same, for threads that are not interpreters (the debugger's):
  // read under the lock the first ThreadBegin sets it under.
  ILogger* KernelLogFromOutside();
  // The calling thread's interpreter; null when the thread is not attached.
  QuillmarVM3* GetVM() const override;
  // String handles for the built-ins' bulk results, made for one use like
  // the interface's strings; null when the thread is not attached.
  //  - from a room the caller filled with length bytes (byte mode: exactly
  //    them; text mode: up to their first NUL); the room is used up;
  //  - text mode from a range, up to its first NUL, copied once.
  IQMObject* CreateQMString(StringRoom& room, size_t length, bool bytes) override;
  IQMObject* CreateQMText(std::string_view text) override;
  QMObjectManager& ObjectManager() { return m_objectManager; }
  ProgramTables& Program() override { return m_objectManager.Shared().program; }
  QMCompileCatch& CompileCatch() { return m_compileCatch; }
  CompileHost& GetCompileHost() { return m_compileHost; }
  DebugHooks* Debugger() const { return m_debugger; }
  // The debugger made by SetDebugPort (null: none).
  QMDebug* Debug() const { return m_debugOwner.get(); }
  // The port of the first SetDebugPort; meaningful once DebugPortSet().
  int32_t DebugPort() const { return m_debugPort; }
  bool DebugPortSet() const { return m_debugPortSet; }
  // The collector-log and engine-log switches, stored for whoever reports
  // on them; off by default.
  void SetGCLog(bool on) { m_gcLog = on; }
  void SetQuillmarLog(bool on) { m_quillmarLog = on; }
  bool GCLog() const { return m_gcLog; }
  bool QuillmarLog() const { return m_quillmarLog; }
  QMParm& Parm() { return m_parm; }
  // This engine's built-in class indexes: set once, by the registration of
  // the built-ins in the constructor, and only read afterwards.
  const BuiltinClassIndexes& BuiltinClasses() const override { return m_builtinClasses; }
  void SetBuiltinClasses(const BuiltinClassIndexes& indexes) override { m_builtinClasses = indexes; }
  // The logger manager itself, for the logger built-ins: scripts configure
  // logging after threads have attached, which the interface refuses.
  LoggerManager& Loggers() override { return m_loggerManager; }
  // Takes over an output the logger built-ins made, so it is deleted with the
  // engine's own outputs, after the collector has stopped.
  void AdoptLoggerOutput(std::unique_ptr<ILoggerOutput> output) override {
    (void)KeepLoggerOutput(std::move(output));
  }
  // Takes over the logger built-ins' per-engine record; it is freed after the
  // collector has stopped, since a collection may read it until then.
  void AdoptScriptLoggerCache(ScriptLoggerCache* cache) override { m_scriptLoggerCache.reset(cache); }
  bool Running() const { return m_running.load(); }
  // Marks the engine as running: from linking's first step on, nothing can be
  // loaded or registered any more.
  void SetRunning() { m_running.store(true); }

 private:
  friend class QuillmarCompileHost;
  friend class QuillmarTestAccess;  // tests only: reaches the free-index list

  // What the thread-local key holds on a thread that attached: its
  // interpreter, or null once that interpreter was ended by index from
  // another thread (the thread's next engine call then finds no interpreter
  // instead of a freed one).
  struct ThreadSlot {
    std::atomic<QuillmarVM3*> vm{nullptr};
  };

  // Quillmar.cpp: the teardown after destruction was accepted: global
  // references dropped, state-change callbacks told, collector stopped,
  // program tables freed.
  void TearDown();
  // ThreadModes.cpp: the first ThreadBegin's set-up (collector, kernel
  // logger). Caller holds the index lock.
  void StartEngineThreads();
  // Detaches vm, which the caller has claimed (its slot removed): local
  // store released, index returned, interpreter handed to the collector.
  void DetachInterpreter(QuillmarVM3* vm);

  // Registration.cpp: true while registrations are accepted (before the
  // running flag); otherwise writes "<operation> err!! vm is runing: <name>".
  bool RegistrationOpen(const char* operation, const char* name);
  // The native class registered under className; null when unknown or a
  // script class.
  CustomClassCode* FindNativeClass(const char* className);
  // RegistrationOpen, then FindNativeClass: null when either refuses.
  CustomClassCode* OpenNativeClass(const char* operation, const char* className);
  // LoggerFacade.cpp: true until the first ThreadBegin fixed the kernel logger.
  bool LoggerConfigOpen() const;
  // Keeps an output made through the interface; answers it as the interface
  // hands it out.
  void* KeepLoggerOutput(std::unique_ptr<ILoggerOutput> output);

  // Whether the calling thread is running LinkScript (and holds the compile
  // caches' lock).
  bool LinkingOnThisThread() const { return m_linkingThread.load() == std::this_thread::get_id(); }
  // Linking (Linker.cpp): runs one file or module initialiser on vm (false
  // after printing its exception).
  bool RunInitialiser(QuillmarVM3* vm, FunctionCode* init);
  // While linking: the display name of the file each script class came
  // from, for the parent messages (a class need not hold any function that
  // would tell).
  std::map<const ClassCode*, std::string> m_classFiles;

  void* m_assetManager = nullptr;  // a ScriptSource* handed in by the host; null: none
  std::vector<GCCallback> m_gcCallbacks;
  std::vector<ActivityCallback> m_activityCallbacks;
  std::vector<StateChangeCallback> m_stateCallbacks;
  ILogger* m_kernelLog = nullptr;   // set once by the first ThreadBegin
  unsigned m_localKey = 0;          // thread-local slot: the thread's ThreadSlot (null: never attached);
                                    // Platform::kNoLocalFlag when none could be made
  // Made by SetDebugPort; it lives as long as the engine object (which can
  // then only be freed by deleting it, after its collector stopped).
  std::unique_ptr<QMDebug> m_debugOwner;
  DebugHooks* m_debugger = nullptr; // m_debugOwner, as the interpreters see it
  int32_t m_debugPort = 0;
  bool m_debugPortSet = false;      // set by the first SetDebugPort; never cleared
  bool m_gcLog = false;
  bool m_quillmarLog = false;
  LoggerManager m_loggerManager;
  std::vector<std::unique_ptr<ILoggerOutput>> m_loggerOutputs;  // every output made through the interface,
                                                                 // and those scripts attached, once destroyed
  // Declared before the collector: freed after it has stopped.
  std::unique_ptr<ScriptLoggerCache, void (*)(ScriptLoggerCache*)> m_scriptLoggerCache{nullptr,
                                                                                       &DeleteScriptLoggerCache};
  QMParm m_parm;
  BuiltinClassIndexes m_builtinClasses;
  QMObjectManager m_objectManager;
  QMCompileCatch m_compileCatch;
  QuillmarCompileHost m_compileHost{*this};
  std::atomic<bool> m_destroying{false};
  std::string m_root;
  std::string m_homePath;
  char m_lastErr[2048] = {};
  std::deque<int32_t> m_freeIndexes;  // 1..65535 at construction; taken at the front
  PlatformLock m_indexLock;           // guards m_freeIndexes, m_threadSlots, the first
                                      // ThreadBegin's set-up and attachment against destruction
  // Attached interpreters' slots by index; a slot is freed by its own
  // thread's ThreadEnd.
  std::unordered_map<int32_t, std::unique_ptr<ThreadSlot>> m_threadSlots;
  // Slots of interpreters ended by index from another thread: their threads'
  // keys still point at them, so they live as long as the engine.
  std::vector<std::unique_ptr<ThreadSlot>> m_endedSlots;
  std::string m_extensionName;        // "Quillmar_Extend" while the built-ins register
  std::atomic<bool> m_running{false};  // set by LinkScript's first step; never cleared
  // The thread running LinkScript (a default id when none): loading and
  // linking from that same thread, while it holds the compile caches' lock,
  // are refused instead of waiting for themselves.
  std::atomic<std::thread::id> m_linkingThread{};
  std::vector<void*> m_globeCacheData;  // this engine's data by globe-cache index

  // Process-wide globe-cache keys: the same key has the same index in every
  // engine of the process. Never cleared, so indexes a module keeps in a
  // static stay valid while other engines live, and never destroyed, so
  // they stay valid while exit() runs the static destructors.
  static std::mutex m_GlobeCacheLock;
  static std::map<std::string, int32_t>& m_GlobeCacheIdx;
};

// Enters kernel mode on the calling thread's interpreter for one scope and
// puts the previous mode back on every exit path. vm may be null (nothing).
class ThreadModeScope {
 public:
  explicit ThreadModeScope(QuillmarVM3* vm);
  ~ThreadModeScope();
  ThreadModeScope(const ThreadModeScope&) = delete;
  ThreadModeScope& operator=(const ThreadModeScope&) = delete;

 private:
  QuillmarVM3* m_vm;
  int32_t m_previous = 0;
};

#endif  // QM_ENGINE_HOST_QUILLMAR_H
