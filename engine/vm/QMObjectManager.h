// QMObjectManager: the engine's collection thread.
//
// One per engine, embedded in the engine object. It keeps the list of
// attached interpreters (the engine adds and removes them as threads attach
// and end), deletes the interpreters of ended threads on its own thread (their
// pools' contents join its lists), and owns the state interpreters share with
// it (GCShared: stop flag, epochs, program tables, ended interpreters' lists).
//
// Threads: AddThreadVM, DelThreadVM, GetThreadVM and ThreadCount run on any
// thread under the interpreter-list lock; AddMsg and FreeObjectHandle on any
// thread; everything else of the passes on the collection thread only. The
// engine starts the thread (MsgThread::Start) at its first ThreadBegin and
// stops it (MsgThread::Stop) when it is destroyed; the thread's end routine
// frees every remaining object, giving release hooks their phases.
#ifndef QM_ENGINE_VM_QMOBJECTMANAGER_H
#define QM_ENGINE_VM_QMOBJECTMANAGER_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "GCShared.h"
#include "IQuillmar.h"
#include "MsgThread.h"
#include "PlatformLock.h"

class DebugHooks;
class ILogger;
class QMObjectHandle;
class QuillmarVM3;

class QMObjectManager : public MsgThread {
 public:
  // engine and parm must outlive the manager.
  QMObjectManager(IQuillmar* engine, const QMParm& parm);
  ~QMObjectManager() override;

  // The state interpreters are constructed with; holds the program tables.
  GCShared& Shared() { return m_shared; }
  // The engine's debugger (or null): the timers pause while it holds the
  // engine stopped.
  void SetDebug(DebugHooks* debugger) { m_debugger = debugger; }
  // The engine's registered GC callbacks, read while a full pass marks.
  void SetGCCallbacks(const std::vector<GCCallback>* callbacks) { m_gcCallbacks = callbacks; }
  // Once: keeps the collector's logger and writes the parameter line on it.
  void InitLog(ILogger* gcLogger);
  // True when no interpreter is attached; otherwise writes
  // "Quillmar thread is runing. %d" on kernelLogger (when not null) and
  // answers false.
  bool CheckStop(ILogger* kernelLogger);

  void AddThreadVM(QuillmarVM3* vm);
  void DelThreadVM(QuillmarVM3* vm);
  // The attached interpreter of an index; null when none.
  QuillmarVM3* GetThreadVM(int32_t index);
  int32_t ThreadCount();

  // Hands an ended (already removed) interpreter to the collection thread,
  // which deletes it. Without a running thread it is deleted at once.
  void AddMsg(QuillmarVM3* ended);
  // Puts a handle on the shared free-handle list (its value already dropped).
  void FreeObjectHandle(QMObjectHandle* handle);

 protected:
  void ThreadInit() override;
  void ThreadEnd() override;
  void Run(void* msg) override;
  void OnTimer(int id, int count) override;

 private:
  GCShared m_shared;
  DebugHooks* m_debugger = nullptr;
  const std::vector<GCCallback>* m_gcCallbacks = nullptr;
  ILogger* m_log = nullptr;  // "quillmar.gc"; null until InitLog

  PlatformLock m_vmLock;  // guards m_vms
  std::unordered_map<int32_t, QuillmarVM3*> m_vms;  // attached interpreters by index
};

#endif  // QM_ENGINE_VM_QMOBJECTMANAGER_H
