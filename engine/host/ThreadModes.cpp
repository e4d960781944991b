// Thread attachment and the three thread modes.
#include <cstdlib>
#include <ctime>

#include "Platform.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"

int32_t Quillmar::ThreadBegin() {
  if (m_destroying.load()) {
    if (m_kernelLog != nullptr) m_kernelLog->Error("ThreadBegin err! Quillmar is destorying.");
    return -1;
  }
  // The first attachment starts the collector and fixes the kernel logger;
  // threads racing to attach first all wait for it.
  std::call_once(m_firstThread, [this] {
    m_objectManager.InitLog(m_loggerManager.GetLogger("quillmar.gc", false));
    m_objectManager.Start();
    m_kernelLog = m_loggerManager.GetLogger("quillmar.kernel", false);
    if (m_debugger != nullptr) m_kernelLog->Info("DebugPort:%d", m_debugPort);
  });
  if (GetVM() != nullptr) return 0;

  Platform* platform = Platform::m_pThis;
  auto* vm = new QuillmarVM3(m_objectManager.Shared());
  vm->debugger = m_debugger;
  const int64_t threadId = platform->GetThreadID();
  vm->threadId = static_cast<int32_t>(threadId);
  {
    // Destruction sets its flag under the same lock, so an interpreter is
    // either registered before the attached count is checked or refused.
    PlatformLockGuard hold(m_indexLock);
    if (m_destroying.load() || m_freeIndexes.empty()) {
      const bool destroying = m_destroying.load();
      delete vm;
      if (m_kernelLog != nullptr) {
        m_kernelLog->Error(destroying ? "ThreadBegin err! Quillmar is destorying."
                                      : "ThreadBegin err! no free index.");
      }
      return -1;
    }
    vm->index = m_freeIndexes.front();
    m_freeIndexes.pop_front();
    m_objectManager.AddThreadVM(vm);
  }
  srand(static_cast<unsigned>(reinterpret_cast<uintptr_t>(vm) * static_cast<uintptr_t>(time(nullptr)) *
                              static_cast<uintptr_t>(threadId)));
  (void)rand();
  platform->SetLocalValue(m_localKey, vm);
  return vm->index;
}

void Quillmar::ThreadEnd(int32_t index) {
  if (m_destroying.load()) {
    if (m_kernelLog != nullptr) m_kernelLog->Error("ThreadEnd err! Quillmar is destorying.");
    return;
  }
  QuillmarVM3* vm = nullptr;
  if (index != 0) {
    // Only an interpreter whose thread is outside the engine may be ended
    // from another thread.
    vm = m_objectManager.GetThreadVM(index);
    if (vm == nullptr || vm->Mode() != THREAD_MODE_OUTSIDE) return;
    vm->mode.store(THREAD_MODE_KERNEL);
  } else {
    vm = GetVM();
    if (vm == nullptr) return;
    vm->ChangeMode(THREAD_MODE_KERNEL);
    Platform::m_pThis->SetLocalValue(m_localKey, nullptr);
  }
  vm->ReleaseLocalStore();
  {
    PlatformLockGuard hold(m_indexLock);
    m_freeIndexes.push_back(vm->index);
    m_objectManager.DelThreadVM(vm);
  }
  m_objectManager.AddMsg(vm);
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
