#include "QMObjectManager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "ClassObject.h"
#include "Platform.h"
#include "QMObjectHandle.h"
#include "QuillmarVM3.h"

namespace {

using ListsHold = std::lock_guard<std::recursive_mutex>;

uint32_t U(int32_t value) { return static_cast<uint32_t>(value); }

// The message of a growth pass (AskGrowthPass); only its address counts.
char g_growthMessage;

}  // namespace

QMObjectManager::QMObjectManager(IQuillmar* engine, const QMParm& parm) : m_shared(parm, engine) {
  ResetGrowthBound();
  m_shared.growthSink.store(this, std::memory_order_release);
}

QMObjectManager::~QMObjectManager() {
  // The thread reads every member: it must be gone first. Stop runs the
  // queued messages and ThreadEnd; without a thread it does nothing.
  Stop();
}

// ---- settings and registry --------------------------------------------------------

void QMObjectManager::InitLog(ILogger* gcLogger) {
  ILogger* none = nullptr;
  if (gcLogger == nullptr || !m_logger.compare_exchange_strong(none, gcLogger)) return;
  const QMParm& p = m_shared.parm;
  gcLogger->Info("YGT:%u SGT:%u FGT:%u MOL:%u YTO:%u OTF:%u TS:%u TO:%u TH:%u GH:%u CCP:%u ", U(p.YGT.load()),
                 U(p.SGT.load()), U(p.FGT.load()), U(p.MOL.load()), U(p.YTO.load()), U(p.OTF.load()),
                 U(p.TS.load()), U(p.TO.load()), U(p.TH.load()), U(p.GH.load()), U(p.CCP.load()));
}

void QMObjectManager::LogInfo(const char* format, ...) {
  ILogger* logger = m_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  logger->Info("%s", line);
}

bool QMObjectManager::CheckStop(ILogger* kernelLogger) {
  const int32_t count = ThreadCount();
  if (count <= 0) return true;
  if (kernelLogger != nullptr) kernelLogger->Error("Quillmar thread is runing. %d", count);
  return false;
}

void QMObjectManager::AddThreadVM(QuillmarVM3* vm) {
  std::lock_guard<std::recursive_mutex> hold(m_vmLock);
  vm->collectorNext = nullptr;
  vm->collectorPrev = m_vmTail;
  if (m_vmTail != nullptr) {
    m_vmTail->collectorNext = vm;
  } else {
    m_vmHead = vm;
  }
  m_vmTail = vm;
  m_vmByIndex[vm->index] = vm;
  ++m_threadCount;
  vm->JoinEngine();
}

void QMObjectManager::DelThreadVM(QuillmarVM3* vm) {
  std::lock_guard<std::recursive_mutex> hold(m_vmLock);
  auto found = m_vmByIndex.find(vm->index);
  if (found == m_vmByIndex.end() || found->second != vm) return;  // not registered
  // The debugger forgets it while its address still names it (the
  // debugger's lock is taken under the registry lock, never around it).
  if (vm->debugger != nullptr) vm->debugger->InterpreterEnded(vm);
  m_vmByIndex.erase(found);
  if (vm->collectorPrev != nullptr) {
    vm->collectorPrev->collectorNext = vm->collectorNext;
  } else {
    m_vmHead = vm->collectorNext;
  }
  if (vm->collectorNext != nullptr) {
    vm->collectorNext->collectorPrev = vm->collectorPrev;
  } else {
    m_vmTail = vm->collectorPrev;
  }
  vm->collectorNext = nullptr;
  vm->collectorPrev = nullptr;
  --m_threadCount;
  vm->LeaveEngine();
  m_leaving.push_back(vm);
}

QuillmarVM3* QMObjectManager::GetThreadVM(int32_t index) {
  std::lock_guard<std::recursive_mutex> hold(m_vmLock);
  auto found = m_vmByIndex.find(index);
  return found == m_vmByIndex.end() ? nullptr : found->second;
}

int32_t QMObjectManager::ThreadCount() {
  std::lock_guard<std::recursive_mutex> hold(m_vmLock);
  return m_threadCount;
}

bool QMObjectManager::KernelInterpretersStand(const QuillmarVM3* except) {
  std::lock_guard<std::recursive_mutex> hold(m_vmLock);
  int32_t standing = 0;
  return FindRunning(standing, except) == nullptr;
}

void QMObjectManager::AddMsg(QuillmarVM3* ended) {
  if (ended != nullptr) MsgThread::AddMsg(ended);
}

bool QMObjectManager::EndOutsideVM(int32_t index) {
  QuillmarVM3* vm = nullptr;
  {
    // Under the registry lock: a full pass reading this interpreter's roots
    // holds it, so the interpreter is not handed over in the middle.
    std::lock_guard<std::recursive_mutex> hold(m_vmLock);
    auto found = m_vmByIndex.find(index);
    if (found == m_vmByIndex.end() || !found->second->MarkEnded()) return false;
    vm = found->second;
    DelThreadVM(vm);
  }
  AddMsg(vm);
  return true;
}

void QMObjectManager::FreeObjectHandle(QMObjectHandle* handle) { m_shared.handles.FreeObjectHandle(handle); }

QMObjectHandle* QMObjectManager::GetFreeHandle() { return m_shared.handles.GetFreeHandle(); }

void QMObjectManager::NewObjectHandle(int32_t n, QMObjectHandle** handles) {
  m_shared.handles.NewObjectHandle(n, handles);
}

// ---- clock and timers -------------------------------------------------------------

uint32_t QMObjectManager::Now() {
  if (m_clock != nullptr) return m_clock->NowMs();
  return static_cast<uint32_t>(Platform::m_pThis->GetTickCount());
}

int QMObjectManager::AddTimer(unsigned intervalMs, int count) {
  if (m_clock != nullptr) return m_clock->AddTimer(intervalMs, count);
  return AddTime(intervalMs, count);
}

bool QMObjectManager::StartCollecting() {
  // Interpreters tell their growth from their first node on, which may come
  // long before the new thread runs its first step: the bound and the
  // question are settled here, and nothing the thread does at its start
  // touches them again.
  ResetGrowthBound();
  ArmTimers();
  return MsgThread::Start();
}

void QMObjectManager::ArmTimers() {
  const QMParm& p = m_shared.parm;
  const int32_t full = p.FGT.load(std::memory_order_relaxed);
  if (full > 0) m_timers.full = AddTimer(static_cast<unsigned>(full) * 1000u, -1);
  m_timers.small = AddTimer(static_cast<unsigned>(p.SGT.load(std::memory_order_relaxed)) * 1000u, -1);
  m_timers.young = AddTimer(static_cast<unsigned>(p.YGT.load(std::memory_order_relaxed)) * 1000u, -1);
}

void QMObjectManager::ThreadInit() { m_threadId = Platform::m_pThis->GetThreadID(); }

void QMObjectManager::RaiseStop() {
  m_shared.stopFlag.store(1, std::memory_order_seq_cst);
  m_startTick = Now();
  m_timers.oneShot = AddTimer(m_torture.load(std::memory_order_relaxed) ? 0u : kFirstTryMs, 1);
}

void QMObjectManager::AskGrowthPass() { MsgThread::AddMsg(&g_growthMessage); }

void QMObjectManager::PublishListed() {
  m_shared.listedByCollector.store(
      static_cast<int64_t>(m_shared.youngObjects.Count()) + m_shared.oldObjects.Count(), std::memory_order_relaxed);
}

void QMObjectManager::ResetGrowthBound() {
  const int64_t left =
      m_shared.listedInPools.load(std::memory_order_relaxed) + m_shared.listedByCollector.load(std::memory_order_relaxed);
  const int64_t floor = GCShared::FullPassFloor(m_shared.parm.MOL.load(std::memory_order_relaxed));
  m_shared.growthBound.store(2 * left > floor ? 2 * left : floor, std::memory_order_relaxed);
  m_shared.growthPassAsked.store(false, std::memory_order_relaxed);
}

void QMObjectManager::Run(void* msg) {
  if (msg == &g_growthMessage) {
    DebugHooks* debugger = m_debugger.load(std::memory_order_acquire);
    // The question stays asked while a pass is pending or the debugger
    // holds the engine: the next completed pass takes it back.
    if (StopRaised() || (debugger != nullptr && debugger->Paused())) return;
    LogInfo("FullGC Growth Ready");
    PassNow();
    return;
  }
  if (msg != nullptr) {
    QuillmarVM3* vm = static_cast<QuillmarVM3*>(msg);
    ListsHold hold(m_listsLock);
    {
      std::lock_guard<std::recursive_mutex> registry(m_vmLock);
      std::erase(m_leaving, vm);
    }
    if (vm->Ended()) {
      // Ended by index: its thread may still look at its mode, so only the
      // pools go now; the shell stays until the collector ends.
      vm->HandOver();
      m_retired.emplace_back(vm);
    } else {
      delete vm;  // hands its pools over
    }
    PublishListed();
    return;
  }
  if (StopRaised()) return;
  LogInfo("FullGC Request Ready");
  // Under torture the pass starts here, not at the next timer check (up to
  // 30 ms later, with every interpreter parked meanwhile): the gap between
  // two passes is then the only time script runs.
  DebugHooks* debugger = m_debugger.load(std::memory_order_acquire);
  if (m_torture.load(std::memory_order_relaxed) && (debugger == nullptr || !debugger->Paused())) {
    PassNow();
    return;
  }
  RaiseStop();
}

void QMObjectManager::PassNow() {
  m_shared.stopFlag.store(1, std::memory_order_seq_cst);
  m_startTick = Now();
  FullGC(true);
}

void QMObjectManager::OnTimer(int id, int) {
  DebugHooks* debugger = m_debugger.load(std::memory_order_acquire);
  if (debugger != nullptr && debugger->Paused()) {
    // No pass starts while the debugger holds the engine; a pending pass is
    // tried again later instead of being lost with its one-shot timer.
    if (id == m_timers.oneShot) m_timers.oneShot = AddTimer(kDebuggerRetryMs, 1);
    return;
  }
  if (id == m_timers.young) {
    if (StopRaised()) return;
    m_shared.youngEpoch.fetch_add(1, std::memory_order_relaxed);
    YoungGC();
  } else if (id == m_timers.small) {
    if (StopRaised()) return;
    m_shared.smallEpoch.fetch_add(1, std::memory_order_relaxed);
    RunHandleGC();
    SmailGC();
    RunStringGC();
  } else if (id == m_timers.full) {
    LogInfo("FullGC Ready");
    RaiseStop();
  } else if (id == m_timers.oneShot) {
    FullGC();
  }
}

// ---- the collector's own passes ---------------------------------------------------

void QMObjectManager::ReleaseVictims(ClassObjectList& victims) {
  const int32_t count = victims.Count();
  if (count == 0) return;
  ReleaseAndDeleteAll(victims, nullptr, m_shared);
  m_shared.objectsDeleted.fetch_add(count, std::memory_order_relaxed);
}

void QMObjectManager::YoungGC() {
  ClassObjectList victims;
  {
    ListsHold hold(m_listsLock);
    m_shared.youngObjects.RunYoungPass(m_shared.parm.YTO.load(std::memory_order_relaxed), m_shared.oldObjects,
                                       [&](ClassObject* object) { victims.Append(object); });
    PublishListed();
  }
  ReleaseVictims(victims);
}

void QMObjectManager::SmailGC() {
  ClassObjectList victims;
  {
    ListsHold hold(m_listsLock);
    m_shared.oldObjects.RunOldPass([&](ClassObject* object) { victims.Append(object); });
    PublishListed();
  }
  ReleaseVictims(victims);
}

void QMObjectManager::RunStringGC() {
  ListsHold hold(m_listsLock);
  m_shared.strings.RunPass();
}

void QMObjectManager::RunHandleGC() { m_shared.handles.RunHandleGC(m_shared.parm.GH.load(std::memory_order_relaxed)); }

// ---- the full pass ----------------------------------------------------------------

GCStatistics QMObjectManager::Totals() {
  ListsHold hold(m_listsLock);
  const SharedHandleList::Counters handles = m_shared.handles.Snapshot();
  GCStatistics counts;
  counts.handlesMade = U(handles.madeTotal);
  counts.handlesDeleted = U(handles.deletedTotal);
  counts.handlesFree = U(handles.free);
  counts.strings = U(m_shared.strings.Count());
  counts.young = U(m_shared.youngObjects.Count());
  counts.old = U(m_shared.oldObjects.Count());
  counts.objectsMade = U(m_shared.objectsMade.load(std::memory_order_relaxed));
  counts.objectsDeleted = U(m_shared.objectsDeleted.load(std::memory_order_relaxed));
  counts.objectsFree = 0;
  return counts;
}

void QMObjectManager::Accumulate(const GCStatistics& counts) {
  m_statistics.handlesMade += counts.handlesMade;
  m_statistics.handlesDeleted += counts.handlesDeleted;
  m_statistics.handlesFree += counts.handlesFree;
  m_statistics.strings += counts.strings;
  m_statistics.young += counts.young;
  m_statistics.old += counts.old;
  m_statistics.objectsMade += counts.objectsMade;
  m_statistics.objectsDeleted += counts.objectsDeleted;
  m_statistics.objectsFree += counts.objectsFree;
}

void QMObjectManager::LogCounts(const char* prefix, const GCStatistics& c) {
  LogInfo("%s(Handle new:%u del:%u free:%u) (String:%u) (Object young:%u old:%u new:%u del:%u free:%u)", prefix,
          c.handlesMade, c.handlesDeleted, c.handlesFree, c.strings, c.young, c.old, c.objectsMade, c.objectsDeleted,
          c.objectsFree);
}

QuillmarVM3* QMObjectManager::FindRunning(int32_t& kernelStanding, const QuillmarVM3* except) {
  kernelStanding = 0;
  for (QuillmarVM3* vm = m_vmHead; vm != nullptr; vm = vm->collectorNext) {
    // Every mode is loaded (sequentially consistent) after the flag was
    // raised; an interpreter in outside or blocking mode parks at its next
    // mode change.
    if (vm == except || vm->Mode() != THREAD_MODE_KERNEL) continue;
    if (!vm->AtSafePoint()) return vm;
    ++kernelStanding;
  }
  return nullptr;
}

void QMObjectManager::ArmRetry(QuillmarVM3* running) {
  if (m_retryCount <= kLoggedRetries) LogInfo("Thread %d Not in SafePoint", running->threadId);
  unsigned delay = kRetryMs;
  if (running->threadId == m_failedThreadId) {
    ++m_retryCount;
    if (m_retryCount > kQuickRetries) delay = kSlowRetryMs;
  } else {
    m_retryCount = 0;
  }
  m_failedThreadId = running->threadId;
  m_timers.oneShot = AddTimer(delay, 1);
}

void QMObjectManager::FullGcVM(QuillmarVM3* vm) {
  m_marker.MarkInterpreterRoots(*vm);
  ClassObjectGC& pool = vm->objectPool;
  m_shared.oldObjects.TakeAll(pool.OldListForMove());

  GCStatistics counts;
  counts.handlesMade = U(vm->handlePool.Free().MadeTotal());
  counts.handlesDeleted = U(vm->handlePool.Free().DeletedTotal());
  counts.handlesFree = U(vm->handlePool.Free().FreeCount());
  counts.strings = U(vm->stringPool.Count());
  counts.young = U(pool.YoungList().Count());
  counts.old = U(pool.OldList().Count());
  counts.objectsMade = U(pool.Free().MadeTotal());
  counts.objectsDeleted = U(pool.Free().DeletedTotal());
  counts.objectsFree = U(pool.Free().FreeCount());
  Accumulate(counts);
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "VM%d -> tid:%d ", vm->index, vm->threadId);
  LogCounts(prefix, counts);
}

void QMObjectManager::FullGcGlobe() {
  for (QMObjectHandle* global : m_shared.program.globals) m_marker.MarkHandle(global);
  const std::vector<GCCallback>* callbacks = m_callbacks.load(std::memory_order_acquire);
  if (callbacks == nullptr) return;
  for (GCCallback callback : *callbacks) {
    if (callback == nullptr) continue;
    m_callbackList.Clear();
    callback(m_shared.engine, m_callbackList);
    // Marking may call GC hooks, which must not disturb this list: copy out.
    for (IQMObject* reported : m_callbackList.Objects()) m_marker.MarkReported(reported);
  }
  m_callbackList.Clear();
}

void QMObjectManager::KeepActivities() {
  const std::vector<ActivityCallback>* callbacks = m_activityCallbacks.load(std::memory_order_acquire);
  if (callbacks == nullptr) return;
  // Every object a callback names is listed (it owns a running activity),
  // so it is a ClassObject, alive until this thread or a standing
  // interpreter sweeps it.
  class Pass final : public IActivityPass {
   public:
    explicit Pass(GCMarker& marker) : m_marker(marker) {}
    bool Reached(IClassObject* object) override {
      return static_cast<ClassObject*>(object)->markColour == m_marker.Colour();
    }
    void Keep(IClassObject* object) override { m_marker.MarkObject(static_cast<ClassObject*>(object)); }

   private:
    GCMarker& m_marker;
  };
  Pass pass(m_marker);
  for (ActivityCallback callback : *callbacks) {
    if (callback != nullptr) callback(m_shared.engine, pass);
  }
}

void QMObjectManager::SweepYoung(ClassObjectList& victims) {
  const uint8_t colour = m_marker.Colour();
  auto sweep = [&](ClassObjectList& young) {
    for (ClassObject* object = young.Head(); object != nullptr;) {
      ClassObject* next = ClassObjectList::Next(object);
      if (object->markColour == colour) {
        object->markColour = 0;
      } else {
        young.Remove(object);
        victims.Append(object);
      }
      object = next;
    }
  };
  for (QuillmarVM3* vm : m_passVMs) {
    sweep(vm->objectPool.YoungListForSweep());
    // Its old list went to the collector: only the young survivors are its.
    vm->TellListedFromCollector();
  }
  sweep(m_shared.youngObjects);
}

void QMObjectManager::FullGC(bool waitBriefly) {
  m_timers.oneShot = -1;  // it fired; a retry arms the next one
  if (!StopRaised()) return;  // nothing pending: never mark running interpreters
  const bool logged = m_retryCount <= kLoggedRetries;
  if (logged) LogInfo("FullGC Begin");
  std::unique_lock<std::recursive_mutex> lists(m_listsLock);
  std::unique_lock<std::recursive_mutex> registry(m_vmLock);
  if (logged) LogInfo("Thread Count:%d", m_threadCount);

  int32_t standing = 0;
  QuillmarVM3* running = FindRunning(standing);
  for (int32_t wait = 0; running != nullptr && waitBriefly && wait < kGrowthWaits; ++wait) {
    // Interpreters stop at their next node; the locks go meanwhile, so that
    // one attaching or leaving is not held up.
    registry.unlock();
    lists.unlock();
    Platform::m_pThis->Sleep(1);
    lists.lock();
    registry.lock();
    running = FindRunning(standing);
  }
  if (running != nullptr) {
    ArmRetry(running);
    return;  // the flag stays up
  }
  LogInfo("SafePoint Thread Count:%d", standing);
  if (m_observer != nullptr) m_observer->MarkBegin();

  m_statistics = Totals();
  LogCounts("GCThread ", m_statistics);
  m_marker.Begin(m_marker.Colour() == 2 ? 1 : 2);
  m_passVMs.clear();
  for (QuillmarVM3* vm = m_vmHead; vm != nullptr; vm = vm->collectorNext) m_passVMs.push_back(vm);
  m_passVMs.insert(m_passVMs.end(), m_leaving.begin(), m_leaving.end());
  for (QuillmarVM3* vm : m_passVMs) FullGcVM(vm);
  m_statistics.old = U(m_shared.oldObjects.Count());
  LogCounts("GC Info ==> ", m_statistics);

  // Which young objects are roots (GCMarker::HeldFromOutside): every old
  // object is the collector's by now, so the listed objects are the
  // interpreters' young lists and the collector's two lists.
  auto forEachListed = [&](auto&& visit) {
    for (QuillmarVM3* vm : m_passVMs) {
      for (ClassObject* o = vm->objectPool.YoungList().Head(); o != nullptr; o = ClassObjectList::Next(o)) visit(o);
    }
    for (ClassObject* o = m_shared.youngObjects.Head(); o != nullptr; o = ClassObjectList::Next(o)) visit(o);
    for (ClassObject* o = m_shared.oldObjects.Head(); o != nullptr; o = ClassObjectList::Next(o)) visit(o);
  };
  forEachListed([](ClassObject* object) { GCMarker::ClearHeld(object); });
  forEachListed([this](ClassObject* object) { m_marker.CountHeld(object); });
  m_marker.SettleFunctions();
  auto markHeldFromOutside = [this](const ClassObjectList& young) {
    for (ClassObject* o = young.Head(); o != nullptr; o = ClassObjectList::Next(o)) {
      if (GCMarker::HeldFromOutside(o)) m_marker.MarkObject(o);
    }
  };
  for (QuillmarVM3* vm : m_passVMs) markHeldFromOutside(vm->objectPool.YoungList());
  markHeldFromOutside(m_shared.youngObjects);
  registry.unlock();

  FullGcGlobe();
  for (ClassObject* object = m_shared.oldObjects.Head(); object != nullptr; object = ClassObjectList::Next(object)) {
    if (object->PinCount() > 0) m_marker.MarkObject(object);
  }
  KeepActivities();
  m_marker.Finish();
  if (m_observer != nullptr) m_observer->MarkEnd();

  // Young objects sit on the interpreters' lists: swept before they go on.
  // The interpreters read above are alive until this thread hands them over.
  ClassObjectList victims;
  registry.lock();
  SweepYoung(victims);
  registry.unlock();
  m_passVMs.clear();

  m_shared.stopFlag.store(0, std::memory_order_seq_cst);  // interpreters go on from here
  const uint32_t stopWorldMs = Now() - m_startTick;

  // The sweep of the old list: only the collector's lists from here on,
  // which no interpreter touches. Unmarked old objects leave the list under
  // the lock; their release callbacks run without it.
  const uint8_t colour = m_marker.Colour();
  for (ClassObject* object = m_shared.oldObjects.Head(); object != nullptr;) {
    ClassObject* next = ClassObjectList::Next(object);
    if (object->markColour == colour) {
      object->markColour = 0;
    } else {
      m_shared.oldObjects.Remove(object);
      victims.Append(object);
    }
    object = next;
  }
  PublishListed();
  lists.unlock();
  ReleaseVictims(victims);

  m_retryCount = 0;
  m_failedThreadId = 0;
  ResetGrowthBound();
  LogInfo("FullGC End StopWorldMs:%u deleteMS:%u", stopWorldMs, Now() - m_startTick);
  m_completedPasses.fetch_add(1, std::memory_order_relaxed);
  if (m_torture.load(std::memory_order_relaxed)) {
    // Script gets as long as the pass stood it still before the next one:
    // a pass slower than the script between passes would starve it.
    Platform::m_pThis->Sleep(static_cast<int>(std::min<uint32_t>(stopWorldMs, kTortureGapMaxMs)));
    RequestGC();
  }
}

// ---- the end ----------------------------------------------------------------------

void QMObjectManager::ThreadEnd() {
  // No interpreter is attached any more (the engine checked) and every ended
  // one has been handed over: the messages ran before this.
  m_retired.clear();
  ClassObjectList victims;
  GCShared& gc = m_shared;
  for (ClassObject* object = gc.youngObjects.Head(); object != nullptr;) {
    ClassObject* next = ClassObjectList::Next(object);
    gc.youngObjects.Remove(object);
    if (object->GetRefCount() <= 0) {
      victims.Append(object);
    } else {
      gc.oldObjects.Append(object);
    }
    object = next;
  }
  for (ClassObject* object = gc.oldObjects.Head(); object != nullptr;) {
    ClassObject* next = ClassObjectList::Next(object);
    if (object->GetRefCount() <= 0) {
      gc.oldObjects.Remove(object);
      victims.Append(object);
    }
    object = next;
  }
  ReleaseVictims(victims);
  victims.TakeAll(gc.oldObjects);
  ReleaseVictims(victims);
  gc.strings.DeleteAll();
  gc.handles.DeleteAll();
}
