// Thread attachment and the three thread modes.
//
// Every thread that runs script or touches script values owns one
// interpreter, bound to it through the engine's thread-local key (which
// holds a ThreadSlot naming the interpreter). Its index (1..65535) is its
// owner id in lock words: the free-index list hands each index to one live
// interpreter at a time, and a freed index goes to the back, so it is reused
// only after every other free one.
//
// Invariants, all under the index lock:
//  - an interpreter is registered with the collector (and counted by
//    destruction's check) only while the destroying flag is down;
//  - an index is in the free list or held by exactly one attached interpreter;
//  - the first ThreadBegin's set-up (collector thread, kernel logger) runs
//    once, before any interpreter is registered, and never after destruction
//    was accepted.
//
// Mode changes write the mode first and then wait at the safe point while a
// full collection holds the stop flag (QuillmarVM3::ChangeMode).
#include <cstdlib>
#include <ctime>
#include <memory>

#include "ConsoleLog.h"
#include "Platform.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"

void Quillmar::StartEngineThreads() {
  if (m_kernelLog != nullptr) return;
  m_objectManager.InitLog(m_loggerManager.GetLogger("quillmar.gc", false));
  m_objectManager.StartCollecting();
  ILogger* kernel = m_loggerManager.GetLogger("quillmar.kernel", false);
  if (m_debugPortSet) kernel->Info("DebugPort:%d", m_debugPort);
  m_kernelLog = kernel;
}

ILogger* Quillmar::KernelLogFromOutside() {
  PlatformLockGuard hold(m_indexLock);
  return m_kernelLog;
}

int32_t Quillmar::ThreadBegin() {
  Platform* platform = Platform::m_pThis;
  const int64_t threadId = platform->GetThreadID();
  QuillmarVM3* attached = nullptr;
  ThreadSlot* bound = nullptr;
  int32_t index = 0;
  {
    // One section: the interpreter is made and registered only while the
    // destroying flag is down, so destruction never races a half-made one.
    PlatformLockGuard hold(m_indexLock);
    if (m_destroying.load()) {
      if (m_kernelLog != nullptr) m_kernelLog->Error("ThreadBegin err! Quillmar is destorying.");
      return -1;
    }
    if (m_localKey == Platform::kNoLocalFlag) {
      // No thread could ever find its interpreter: the engine cannot run.
      SetLastErr("ThreadBegin err! Quillmar has no thread-local key.");
      ConsoleLogPrint(CONSOLE_LOG_ERROR, "quillmar", "%s", GetLastErr());
      return -1;
    }
    StartEngineThreads();
    if (GetVM() != nullptr) return 0;
    if (m_freeIndexes.empty()) {
      m_kernelLog->Error("ThreadBegin err! no free index.");
      return -1;
    }
    auto vm = std::make_unique<QuillmarVM3>(m_objectManager.Shared());
    vm->debugger = m_debugger;
    vm->threadId = static_cast<int32_t>(threadId);
    vm->index = m_freeIndexes.front();
    m_freeIndexes.pop_front();
    auto slot = std::make_unique<ThreadSlot>();
    slot->vm.store(vm.get());
    bound = slot.get();
    m_threadSlots.emplace(vm->index, std::move(slot));
    index = vm->index;
    attached = vm.release();  // the collector's list holds it from here
    m_objectManager.AddThreadVM(attached);
  }
  srand(static_cast<unsigned>(reinterpret_cast<uintptr_t>(attached) * static_cast<uintptr_t>(time(nullptr)) *
                              static_cast<uintptr_t>(threadId)));
  (void)rand();
  platform->SetLocalValue(m_localKey, bound);
  return index;
}

void Quillmar::DetachInterpreter(QuillmarVM3* vm) {
  // The local store holds a value of this interpreter's pool; it goes while
  // the interpreter can still take it back.
  vm->ReleaseLocalStore();
  PlatformLockGuard hold(m_indexLock);
  m_freeIndexes.push_back(vm->index);
  m_objectManager.DelThreadVM(vm);
  // Posted under the lock: destruction cannot stop the collector between
  // the removal and the hand-over.
  m_objectManager.AddMsg(vm);
}

void Quillmar::ThreadEnd(int32_t index) {
  if (m_destroying.load()) {
    if (m_kernelLog != nullptr) m_kernelLog->Error("ThreadEnd err! Quillmar is destorying.");
    return;
  }
  // The slot the calling thread's key names stays alive while the key names
  // it (in m_threadSlots or m_endedSlots); its interpreter is claimed, by the
  // thread itself or by another thread, only under the index lock.
  Platform* platform = Platform::m_pThis;
  auto* own = static_cast<ThreadSlot*>(platform->GetLocalValue(m_localKey));
  QuillmarVM3* vm = nullptr;
  {
    PlatformLockGuard hold(m_indexLock);
    QuillmarVM3* ownVM = own != nullptr ? own->vm.load(std::memory_order_acquire) : nullptr;
    if (index == 0 || (ownVM != nullptr && ownVM->index == index)) {
      if (ownVM == nullptr) return;
      // A thread inside the engine (a native running under its script, a
      // host bracket or engine operation in kernel mode, a module entry or
      // callback during its link) would free the interpreter it is still
      // running on.
      if (ownVM->callDepth > 0 || ownVM->Mode() == THREAD_MODE_KERNEL || LinkingOnThisThread()) {
        if (m_kernelLog != nullptr) {
          m_kernelLog->Error("ThreadEnd err! interpreter %d is running in the engine.", ownVM->index);
        }
        return;
      }
      vm = ownVM;
      m_threadSlots.erase(vm->index);  // frees own; only this thread reads it
      own = nullptr;
    } else {
      // Another thread's interpreter: only one standing outside the engine
      // may be ended; the collector claims it atomically.
      auto found = m_threadSlots.find(index);
      if (found == m_threadSlots.end()) return;
      // The collector marks it ended (its thread's next mode change then
      // changes nothing) and takes it over; it keeps the interpreter's shell
      // and releases its local store on the collection thread.
      if (!m_objectManager.EndOutsideVM(index)) {
        if (m_kernelLog != nullptr) {
          m_kernelLog->Error("ThreadEnd err! interpreter %d is not outside the engine.", index);
        }
        return;
      }
      // The owning thread's key keeps the slot; emptied, it tells that
      // thread it is no longer attached instead of naming a handed-over
      // interpreter.
      found->second->vm.store(nullptr, std::memory_order_release);
      m_endedSlots.push_back(std::move(found->second));
      m_threadSlots.erase(found);
      m_freeIndexes.push_back(index);
      return;
    }
  }
  vm->ChangeMode(THREAD_MODE_KERNEL);
  platform->SetLocalValue(m_localKey, nullptr);
  DetachInterpreter(vm);
}

int32_t Quillmar::ThreadBlockingModeBegin() {
  QuillmarVM3* vm = GetVM();
  return vm == nullptr ? -1 : vm->ChangeMode(THREAD_MODE_BLOCKING);
}

int32_t Quillmar::ThreadKernelModeBegin() {
  QuillmarVM3* vm = GetVM();
  return vm == nullptr ? -1 : vm->ChangeMode(THREAD_MODE_KERNEL);
}

void Quillmar::ThreadModeEnd(int32_t mode) {
  QuillmarVM3* vm = GetVM();
  if (vm != nullptr) vm->ChangeMode(mode);
}

ThreadModeScope::ThreadModeScope(QuillmarVM3* vm) : m_vm(vm) {
  if (m_vm != nullptr) m_previous = m_vm->ChangeMode(THREAD_MODE_KERNEL);
}

ThreadModeScope::~ThreadModeScope() {
  if (m_vm != nullptr) m_vm->ChangeMode(m_previous);
}
