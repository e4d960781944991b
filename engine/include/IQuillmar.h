// IQuillmar: the engine interface, the binary contract between the engine
// library and everything that drives or extends it.
//
// Hosts, the built-in library and extension modules (separate shared
// libraries that never link against the engine) reach the engine only through
// the virtual operations below and the value interfaces of IQMObject.h,
// IQMByteArray.h and ILogger.h. They call by vtable slot, so the declaration
// order IS the slot order: 62 operations, slot 0 first; never reorder, never
// insert; a new operation is appended after slot 61. Overloads take separate
// slots in exactly the order declared here.
//
// IQuillmar has no base class, no data and no virtual destructor: an engine is
// made only by CreateQuillmar and freed only by DestroyQuillmar, never by
// deleting an IQuillmar*.
//
// Conventions every operation keeps:
//  - failures are reported by result (false, null, -1) and an error line on
//    the kernel logger "quillmar.kernel", never by C++ exceptions;
//  - operations that make, read or call script values need the calling thread
//    to be attached (ThreadBegin) and enter kernel mode for their duration;
//    ReleaseQMObject, the object-lock operations, FindClass and
//    CreateException do not;
//  - every handle returned belongs to the caller until ReleaseQMObject (or
//    until a native callback returns it); argument handles passed in stay with
//    their owner, the engine copies their values;
//  - the variadic forms take count further IQMObject* arguments after count.
#ifndef QM_ENGINE_IQUILLMAR_H
#define QM_ENGINE_IQUILLMAR_H

#include <cstdint>

#include "ILogger.h"
#include "IQMByteArray.h"
#include "IQMObject.h"
#include "QMDefine.h"

class IQuillmar;

// Callbacks of native registration (plain function pointers).
//
// A native function or method returns null (script null) or a value handle:
// a handle made for the call is taken over by the engine, an argument or black
// handle stays with its owner. To fail it stores an exception made by
// CreateException in exceptionOut; the calling statement then fails whatever
// was returned.

// A native global or module function.
using NativeFunc = IQMObject* (*)(IQuillmar* engine, IQMObjectList& args,
                                  IQMException*& exceptionOut);
// A native method, a native class's initialiser (its result is ignored) or a
// bracket hook.
using NativeClassFunc = IQMObject* (*)(IQuillmar* engine, IQMObjectList& args,
                                       IClassObject* self, IQMException*& exceptionOut);
// Called when an object of a native class is freed: phase 0 asks it to stop
// its own activity, phase 1 frees its native state.
using NativeClassRelease = void (*)(IQuillmar* engine, IClassObject* self, int32_t phase);
// Called while a full collection marks: reports every handle the object keeps.
using NativeClassGCFunc = void (*)(IGCList& out, IClassObject* self);
// Called by the debugger to list an object's fields; the answer is not used.
using NativeClassDebugFunc = bool (*)(IClassObject* self, IDebugProperty* out);
// Starts a foreach over an object: a new iterator on the first element (the
// last when reverse), null for an empty container, or null with an exception.
// Registered only through the engine object itself, not through IQuillmar.
using NativeForEachFunc = IForEach* (*)(IQuillmar* engine, IClassObject* self, bool deleting,
                                        bool reverse, IQMException*& exceptionOut);
// Called while a full collection marks: reports values kept outside any object.
using GCCallback = void (*)(IQuillmar* engine, IGCList& out);
// What a full collection asks of native states that run script of their own
// on threads of their own (the body of a script "Thread", a server's pool, a
// module's workers, each calling the methods of a script action object).
//
// Such a state is not garbage while it may still call into script: what it
// keeps stays alive, whatever reaches it. Yet the object that owns the state
// may be reachable only through what the state keeps (an action that holds
// its own Thread or server), and such an owner the program has let go: its
// activity is asked to end. So after a full pass has marked from every root,
// and before anything is swept, each activity callback is told: for every
// running activity whose owner the pass has not reached, it asks the
// activity to end (without waiting for it), and then keeps every such owner,
// with what it leads to, for this pass. Later passes keep the owner again
// for as long as its activity runs; once it ended, an owner nothing reaches
// is ordinary garbage. Script the activity runs on its way out (a callback
// that stores its object) therefore never meets a freed object, and the
// collector never waits for script.
//
// The callbacks run on the collection thread while every interpreter stands
// still: they must neither block nor take a lock that an interpreter may hold
// while it stands (a native state's own lock that is only held for moments,
// never across a call into the engine, is fine), and must not call the
// engine. Starting a thread that does the ending is fine.
class IActivityPass {
 public:
  // slot 0: whether the pass has reached object from the roots.
  virtual bool Reached(IClassObject* object) = 0;
  // slot 1: keeps object, and everything it leads to, for this pass.
  virtual void Keep(IClassObject* object) = 0;

 protected:
  ~IActivityPass() = default;
};
// Told once per full pass (see above); engine is the collector's engine.
using ActivityCallback = void (*)(IQuillmar* engine, IActivityPass& pass);

// Told when the engine is linked and when it is being destroyed.
using StateChangeCallback = void (*)(IQuillmar* engine, QUILLMAR_STATE state);
// Receives every finished line of a custom log output, from any thread that
// logs; text has no line end.
using CustomLogCallback = void (*)(QMLOGGER_LEVEL level, const char* text, void* userData);

class IQuillmar {
 public:
  // ---- configuration (before the first ThreadBegin) ----
  // slot 0: the first call makes the debugger on that TCP port, holding the
  // engine stopped until a client lets it run. Such an engine can never be
  // destroyed.
  virtual void SetDebugPort(int32_t port) = 0;
  // slot 1: sets the script root once; "\" becomes "/", a trailing "/" added.
  virtual void SetRoot(const char* path) = 0;
  // slots 2 to 5: collector periods in seconds and memory level; values out
  // of range (young 1-6, full 120-86400, small 10-90, level 1-10) are ignored.
  virtual void SetYoungGcTime(uint32_t seconds) = 0;
  virtual void SetFullGCTime(uint32_t seconds) = 0;
  virtual void SetSmallGCTime(uint32_t seconds) = 0;
  virtual void SetMemeryOptimizeLevel(uint32_t level) = 0;
  // slots 6 and 7: the Android asset manager (null when none).
  virtual void SetAassetManager(void* manager) = 0;
  virtual void* GetAassetManager() = 0;
  // slot 8: the script root, "" until set.
  virtual const char* GetRoot() = 0;
  // slot 9: the engine version, QM_ENGINE_VERSION.
  virtual const char* GetVersion() = 0;

  // ---- loading and linking ----
  // slot 10: placeholder that reads none of its texts; always false.
  virtual bool CompileScript(const char*, const char*, const char*) = 0;
  // slot 11: compiles a script file and its imports; refused once linking
  // began, and refused at once on the thread that is linking (a module's
  // entry or an initialiser calling it), which would otherwise wait for
  // its own link for ever.
  virtual bool LoadScript(const char* path) = 0;
  // slot 12: links everything loaded, loads native modules and runs the
  // initialisers; once only, on an attached thread. Refused at once on the
  // thread that is linking, like slot 11.
  virtual bool LinkScript() = 0;

  // ---- native registration (before linking) ----
  // slot 13: a native global function (module null) or module function.
  virtual bool RegisterFunction(const char* name, NativeFunc fn, const char* module) = 0;
  // slot 14: extra collection roots; refused for a callback registered already.
  virtual bool RegisterGCFunc(GCCallback fn) = 0;
  // slot 15: told of linking and destruction; refused when registered already.
  virtual bool RegisterStateChangeFunc(StateChangeCallback fn) = 0;
  // slot 16: a native class; init and release may be null; module null: global.
  virtual bool RegisterQMClass(const char* name, NativeClassFunc init, NativeClassRelease release,
                               const char* module) = 0;
  // slot 17: a native method; writeLock true runs it under the object's
  // exclusive lock, false under a shared lock.
  virtual bool RegisterQMClassFunc(const char* className, const char* name, NativeClassFunc fn,
                                   bool writeLock) = 0;
  // slot 18: the obj[key] read hook of a native class.
  virtual bool RegisterQMClassBracketFunc(const char* className, NativeClassFunc fn) = 0;
  // slot 19: reports the values an object keeps.
  virtual bool RegisterQMClassGCFunc(const char* className, NativeClassGCFunc fn) = 0;
  // slot 20: lists an object's fields for the debugger.
  virtual bool RegisterQMClassDebugFunc(const char* className, NativeClassDebugFunc fn) = 0;

  // ---- calls into script ----
  // Each returns a new result handle owned by the caller, or null (no result
  // or failure; a script exception is logged with its stack and cleared).
  // slot 21: a global script or native function by name; an unknown name
  // writes an error line.
  virtual IQMObject* CallQMFunc(const char* name, int32_t count, ...) = 0;
  // slot 22: array form of slot 21; an unknown name leaves a not-found
  // exception pending instead of writing a line.
  virtual IQMObject* CallQMFunc(const char* name, IQMObject** args, int32_t count) = 0;
  // slot 23: calls a function value (bound to its object, if any).
  virtual IQMObject* CallQMFunc(IQMObject* function, int32_t count, ...) = 0;
  // slot 24: array form of slot 23.
  virtual IQMObject* CallQMFunc(IQMObject* function, IQMObject** args, int32_t count) = 0;
  // slot 25: a method by name; an unknown method writes an error line.
  virtual IQMObject* CallQMClassFunc(IQMObject* object, const char* method, int32_t count, ...) = 0;
  // slot 26: array form of slot 25; an unknown method leaves an exception pending.
  virtual IQMObject* CallQMClassFunc(IQMObject* object, const char* method, IQMObject** args,
                                     int32_t count) = 0;
  // slot 27: stores a member variable; level counts steps up the parent chain.
  // A missing member or an access conflict leaves an exception pending.
  // value must not be null.
  virtual bool SetQMClassProperty(IQMObject* object, const char* name, IQMObject* value,
                                  int32_t level) = 0;
  // slot 28: reads a member variable into a new handle; failures as slot 27.
  virtual IQMObject* GetQMClassProperty(IQMObject* object, const char* name, int32_t level) = 0;

  // ---- threads and modes ----
  // slot 29: attaches the calling thread: its interpreter index (1..65535),
  // 0 when attached already, -1 while the engine is being destroyed.
  virtual int32_t ThreadBegin() = 0;
  // slot 30: detaches an interpreter: 0 the calling thread's, otherwise the
  // one with that index (whose thread must not touch the engine again).
  // Refused, with an error line, for an interpreter that is inside the
  // engine: the calling thread's own while it runs script (a native calling
  // this) or is in kernel mode, another thread's unless it is outside.
  virtual void ThreadEnd(int32_t index) = 0;
  // slots 31 and 32: blocking mode (a full collection does not wait for the
  // thread; touch no script value) or kernel mode; the mode replaced, -1 when
  // the thread is not attached.
  virtual int32_t ThreadBlockingModeBegin() = 0;
  virtual int32_t ThreadKernelModeBegin() = 0;
  // slot 33: puts back the mode a Begin returned.
  virtual void ThreadModeEnd(int32_t mode) = 0;

  // ---- value handles (new handles, owned by the caller) ----
  virtual IQMObject* CreateQMObject() = 0;                  // slot 34: null
  virtual IQMObject* CreateQMObject(int32_t value) = 0;     // slot 35: int
  virtual IQMObject* CreateQMObject(uint32_t value) = 0;    // slot 36: uint
  virtual IQMObject* CreateQMObject(int64_t value) = 0;     // slot 37: long
  virtual IQMObject* CreateQMObject(float value) = 0;       // slot 38: float
  virtual IQMObject* CreateQMObject(const char* text) = 0;  // slot 39: string up to the NUL
  virtual IQMObject* CreateQMObject(bool value) = 0;        // slot 40: bool
  // slot 41: a string of exactly length bytes, NUL bytes included.
  virtual IQMObject* CreateQMObject(const char* bytes, int32_t length) = 0;
  // slot 42: a new object of a script or native class, its constructor run
  // with the arguments; null for an unknown class or a failed construction.
  virtual IQMObject* CreateQMClassObject(const char* className, int32_t count, ...) = 0;
  // slot 43: array form of slot 42.
  virtual IQMObject* CreateQMClassObject(const char* className, IQMObject** args,
                                         int32_t count) = 0;
  // slot 44: a new handle to an existing object.
  virtual IQMObject* CreateQMClassObject(IClassObject* object) = 0;
  // slot 45: a new handle with the same value.
  virtual IQMObject* CloneQMObject(IQMObject* object) = 0;
  // slot 46: gives a handle back and drops its reference; null is ignored.
  virtual void ReleaseQMObject(IQMObject* object) = 0;
  // slot 47: the class index ("module::Class" for module classes), -1 when unknown.
  virtual int32_t FindClass(const char* name) = 0;

  // ---- object locks (detect conflicts, never wait) ----
  // slot 48: 1 locked for reading, 2 already held for writing by this thread
  // (nothing counted), 0 refused.
  virtual int32_t ReadLockQMClsObject(IClassObject* object) = 0;
  // slot 49: releases a read lock whose ReadLockQMClsObject answered 1.
  virtual void ReadUnlockQMClsObject(IClassObject* object, int32_t lockResult) = 0;
  // slot 50: takes the exclusive lock; false when any lock is held, the
  // caller's own included.
  virtual bool WriteLockQMClsObject(IClassObject* object) = 0;
  // slot 51: clears the object's lock.
  virtual void WriteUnlockQMClsObject(IClassObject* object) = 0;

  // slot 52: a new exception with the text "type: message" for a native's
  // exception out-parameter; the interpreter then owns it.
  virtual IQMException* CreateException(const char* type, const char* message) = 0;

  // ---- per-module data ----
  // slot 53: stores data under a process-wide index keyed by the registering
  // module's name and name; each engine keeps its own data. -1 once linked.
  virtual int32_t RegisterGlobeCache(const char* name, void* data) = 0;
  // slot 54: this engine's data under index; null when none or out of range.
  virtual void* GetGlobeCache(int32_t index) = 0;

  // ---- logging ----
  // slot 55: a logger of the engine's manager; "" or null names the root.
  // The logger lives as long as the engine. Never refused.
  virtual ILogger* GetLogger(const char* name, bool merge) = 0;
  // Slots 56 to 60 configure logging and are refused (null or false) once a
  // thread has been attached. Outputs are handed out as void* (an
  // ILoggerOutput*); the engine owns and deletes them.
  // slot 56: a rotating file output; null when path or name is null.
  virtual void* CreateLoggerOutputFile(const char* path, const char* name,
                                       const char* datePattern) = 0;
  // slot 57: a console output.
  virtual void* CreateLoggerOutputConsole() = 0;
  // slot 58: an output that hands every line to fn with userData.
  virtual void* CreateLoggerOutputCustom(CustomLogCallback fn, void* userData) = 0;
  // slot 59: attaches an output with a layout pattern (null: the bare message).
  virtual bool AddLoggerOutput(const char* logger, void* output, const char* pattern) = 0;
  // slot 60: sets a logger's threshold.
  virtual bool SetLoggerLevel(const char* logger, QMLOGGER_LEVEL level) = 0;

  // ---- the collector (before linking) ----
  // slot 61: told by every full pass about the activities of native states
  // that run script (IActivityPass above); refused for a callback
  // registered already.
  virtual bool RegisterActivityFunc(ActivityCallback fn) = 0;

 protected:
  // Not a slot: the engine is freed by DestroyQuillmar only.
  ~IQuillmar() = default;
};

// A function that maps an interface name and an operation name to a plain C
// function forwarding to that operation; null for unknown names.
using QueryQuillmarFuncType = void* (*)(const char* interfaceName, const char* functionName);

extern "C" {

// Makes one engine. Never returns null.
QM_EXPORT IQuillmar* CreateQuillmar();

// Frees an engine. Refused with false, leaving the engine fully usable, while
// any thread is still attached, once a debug port has been set, and for null.
QM_EXPORT bool DestroyQuillmar(IQuillmar* engine);

// Whether the calling thread's last call into script made from outside
// script (CallQMFunc or CallQMClassFunc, any form, while no script runs on
// the thread) failed: it ended by an exception, or found nothing to call.
// Such a call and one of a function that returns nothing both answer null;
// this tells them apart. False for a thread that is not attached or made no
// such call yet, and for null.
QM_EXPORT bool QuillmarCallFailed(IQuillmar* engine);

// The engine's C-function face (see QueryQuillmarFuncType); handed to modules
// that are initialised through Quillmar_InitQMModule_C.
QM_EXPORT void* QueryQuillmarFunc(const char* interfaceName, const char* functionName);

}  // extern "C"

#endif  // QM_ENGINE_IQUILLMAR_H
