#include "QMObjectManager.h"

#include "ILogger.h"
#include "QuillmarVM3.h"

QMObjectManager::QMObjectManager(IQuillmar* engine, const QMParm& parm) : m_shared(parm, engine) {}

QMObjectManager::~QMObjectManager() { Stop(); }

void QMObjectManager::InitLog(ILogger* gcLogger) {
  if (m_log != nullptr || gcLogger == nullptr) return;
  m_log = gcLogger;
  const QMParm& p = m_shared.parm;
  auto u = [](const std::atomic<int32_t>& v) { return static_cast<unsigned>(v.load(std::memory_order_relaxed)); };
  m_log->Info("YGT:%u SGT:%u FGT:%u MOL:%u YTO:%u OTF:%u TS:%u TO:%u TH:%u GH:%u CCP:%u ", u(p.YGT), u(p.SGT),
              u(p.FGT), u(p.MOL), u(p.YTO), u(p.OTF), u(p.TS), u(p.TO), u(p.TH), u(p.GH), u(p.CCP));
}

bool QMObjectManager::CheckStop(ILogger* kernelLogger) {
  const int32_t count = ThreadCount();
  if (count == 0) return true;
  if (kernelLogger != nullptr) kernelLogger->Error("Quillmar thread is runing. %d", count);
  return false;
}

void QMObjectManager::AddThreadVM(QuillmarVM3* vm) {
  PlatformLockGuard hold(m_vmLock);
  m_vms[vm->index] = vm;
}

void QMObjectManager::DelThreadVM(QuillmarVM3* vm) {
  PlatformLockGuard hold(m_vmLock);
  auto it = m_vms.find(vm->index);
  if (it != m_vms.end() && it->second == vm) m_vms.erase(it);
}

QuillmarVM3* QMObjectManager::GetThreadVM(int32_t index) {
  PlatformLockGuard hold(m_vmLock);
  auto it = m_vms.find(index);
  return it == m_vms.end() ? nullptr : it->second;
}

int32_t QMObjectManager::ThreadCount() {
  PlatformLockGuard hold(m_vmLock);
  return static_cast<int32_t>(m_vms.size());
}

// Minimal hand-over until the collection passes land: the interpreter is
// deleted on the collection thread when one runs (it is the thread that owns
// the lists its pools join), at once otherwise.
void QMObjectManager::AddMsg(QuillmarVM3* ended) { MsgThread::AddMsg(ended); }

void QMObjectManager::FreeObjectHandle(QMObjectHandle* handle) { m_shared.handles.FreeObjectHandle(handle); }

void QMObjectManager::ThreadInit() {}

void QMObjectManager::ThreadEnd() {}

void QMObjectManager::Run(void* msg) { delete static_cast<QuillmarVM3*>(msg); }

void QMObjectManager::OnTimer(int, int) {}
