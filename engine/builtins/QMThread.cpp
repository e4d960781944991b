// Threads, locks and events for scripts: "Sleep", "CreateThread",
// "GetThreadID" (and their module "thread" twins), the per-interpreter local
// store, and the classes "Lock", "Thread" and "Event".
//
// Every thread started here attaches before it touches a script value and
// detaches when it ends; every wait runs in blocking mode, entered before any
// of our own locks is taken, so a thread parked by a full pass never holds a
// lock that a thread the pass waits for is blocked on. No engine call that
// can park (a script call, a mode change) is made while a state lock is held.
//
// "Thread" is one small state machine, changed under the state's lock:
//   idle -> starting (start launched the thread; onInit runs)
//        -> running  (onInit done; the loop runs until the run flag drops)
//        -> finished (the body's last act; nothing touches the state after)
// start acts only from idle; every stop lowers the run flag and, from another
// thread, waits for finished. The thread is detached as soon as it starts, so
// no stop ever detaches or joins it.
//
// Every state whose body may still run script is listed from start until
// the body's last step. A full pass asks about the listed states once it has
// marked from every root (IActivityPass in IQuillmar.h): the body of a
// Thread object the pass did not reach is told to stop, and that Thread is
// kept, with its action and timers, for as long as its body runs. So a worker that holds
// its own Thread, dropped without stop, ends through its onEnd, which may
// publish the worker; and no pass frees what a body may still call into.
//
// Release never waits for the body, on any thread: phase 0 tells it to stop,
// and phase 1 of a state whose body has not finished hands the state to the
// body, which frees it after its exit steps; meanwhile one GC callback
// reports the handles such states keep. (A pool pass releases a Thread only
// once nothing refers to it, and its body's handles keep the action alive.)
//
// Timers and the action belong to the body once it runs: other threads may
// change them only while the Thread is idle. They are still kept under the
// state's lock, which the GC hook takes too.
#include "QMThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "InterpreterPools.h"
#include "PlatformLock.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "QMValue.h"

namespace {
namespace QM_FILE_ID {

// Read by every thread start; atomic, so a test may reset them while a
// thread of an earlier test is still leaving.
std::atomic<decltype(ThreadSeams::startThread)> g_startSeam{nullptr};
std::atomic<decltype(ThreadSeams::threadBegin)> g_beginSeam{nullptr};

long StartThread(Platform::ThreadProc fn, void* arg) {
  if (auto seam = g_startSeam.load()) return seam(fn, arg);
  return Platform::m_pThis->StartThread(fn, arg);
}

int32_t BeginThread(IQuillmar* engine) {
  if (auto seam = g_beginSeam.load()) return seam(engine);
  return engine->ThreadBegin();
}

// Starts fn(arg) on a detached thread; its id, or 0 when no thread started.
int64_t StartDetached(Platform::ThreadProc fn, void* arg) {
  long handle = StartThread(fn, arg);
  if (handle == 0) return 0;
  Platform* platform = Platform::m_pThis;
  const int64_t id = platform->GetThreadID(handle);
  platform->DetachThread(handle);
  return id;
}

int64_t CallingThreadId() { return Platform::m_pThis->GetThreadID(); }

bool IsFunction(const IQMObject* value) { return value != nullptr && value->Type() == QM_TYPE_FUNCTION; }

// Calls a script function or method and drops its result; exceptions are
// logged and cleared by the engine.
void CallAndRelease(IQuillmar* engine, IQMObject* result) { engine->ReleaseQMObject(result); }

// ---- functions ----

IQMObject* QMSleep(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  if (args.GetQMObject(0) == nullptr) return nullptr;
  const int32_t ms = ArgInt(args, 0);
  BlockingModeScope blocking(engine);
  Platform::m_pThis->Sleep(ms);
  return nullptr;
}

// What a "CreateThread" thread owns: copies of the function and of its
// argument (null without one), made on the creating thread.
struct StartRecord {
  IQuillmar* engine;
  IQMObject* function;
  IQMObject* argument;
};

void* RunCreatedThread(void* parm) {
  auto* record = static_cast<StartRecord*>(parm);
  IQuillmar* engine = record->engine;
  // An engine that refuses the thread (it is being destroyed) reclaims the
  // copies itself; unattached, the thread touches no script value.
  if (BeginThread(engine) > 0) {
    IQMObject* args[1] = {record->argument};
    IQMObject* nullArg = record->argument == nullptr ? engine->CreateQMObject() : nullptr;
    if (nullArg != nullptr) args[0] = nullArg;
    CallAndRelease(engine, engine->CallQMFunc(record->function, args, 1));
    engine->ReleaseQMObject(nullArg);
    engine->ReleaseQMObject(record->function);
    engine->ReleaseQMObject(record->argument);
    engine->ThreadEnd(0);
  }
  delete record;
  return nullptr;
}

IQMObject* QMCreateThread(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  IQMObject* function = args.GetQMObject(0);
  if (!IsFunction(function)) return engine->CreateQMObject(int32_t{0});
  const int32_t previous = engine->ThreadKernelModeBegin();
  auto* record = new StartRecord{engine, engine->CloneQMObject(function), engine->CloneQMObject(args.GetQMObject(1))};
  const int64_t id = StartDetached(&RunCreatedThread, record);
  if (id == 0) {
    engine->ReleaseQMObject(record->function);
    engine->ReleaseQMObject(record->argument);
    delete record;
  }
  engine->ThreadModeEnd(previous);
  return id == 0 ? engine->CreateQMObject(int32_t{0}) : engine->CreateQMObject(id);
}

IQMObject* QMGetThreadID(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  return engine->CreateQMObject(CallingThreadId());
}

// ---- the local store ----

constexpr const char* kNullKey = "thread local key can't is null";

bool IsMissing(const IQMObject* value) { return value == nullptr || value->Type() == QM_TYPE_NULL; }

// The calling interpreter's store, made when make is set; null without one.
IQMObject* LocalStore(IQuillmar* engine, QuillmarVM3* vm, bool make) {
  QMObjectHandle*& store = LocalStoreOf(*vm);
  if (store == nullptr && make) store = static_cast<QMObjectHandle*>(engine->CreateQMClassObject("Map", nullptr, 0));
  return store;
}

IQMObject* RemoveLocal(IQuillmar* engine, IQMObject* store, IQMObject* key) {
  CallAndRelease(engine, engine->CallQMClassFunc(store, "remove", &key, 1));
  return engine->CreateQMObject(true);
}

IQMObject* QMSetThreadLocal(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  QuillmarVM3* vm = AsBuiltinEngine(engine)->GetVM();
  if (vm == nullptr) return nullptr;
  IQMObject* key = args.GetQMObject(0);
  if (IsMissing(key)) return RaiseError(engine, exceptionOut, "NullException", "%s", kNullKey);
  IQMObject* store = LocalStore(engine, vm, true);
  if (store == nullptr) return nullptr;
  IQMObject* value = args.GetQMObject(1);
  if (IsMissing(value)) return RemoveLocal(engine, store, key);
  IQMObject* pair[2] = {key, value};
  return engine->CallQMClassFunc(store, "add", pair, 2);
}

IQMObject* QMGetThreadLocal(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  QuillmarVM3* vm = AsBuiltinEngine(engine)->GetVM();
  if (vm == nullptr) return nullptr;
  IQMObject* store = LocalStore(engine, vm, false);
  if (store == nullptr) return nullptr;
  IQMObject* key = args.GetQMObject(0);
  if (IsMissing(key)) return RaiseError(engine, exceptionOut, "NullException", "%s", kNullKey);
  return engine->CallQMClassFunc(store, "get", &key, 1);
}

IQMObject* QMClearThreadLocal(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  QuillmarVM3* vm = AsBuiltinEngine(engine)->GetVM();
  if (vm == nullptr) return nullptr;
  IQMObject* store = LocalStore(engine, vm, false);
  if (store == nullptr) return nullptr;
  IQMObject* key = args.GetQMObject(0);
  if (IsMissing(key)) return engine->CallQMClassFunc(store, "clear", nullptr, 0);
  return RemoveLocal(engine, store, key);
}

// ---- Lock ----

PlatformLock* LockOf(IClassObject* self) {
  return self != nullptr ? static_cast<PlatformLock*>(self->GetUserParm()) : nullptr;
}

IQMObject* LockInit(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  self->SetUserParm(new PlatformLock());
  return nullptr;
}

void LockRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  delete LockOf(self);
  self->SetUserParm(nullptr);
}

IQMObject* LockLock(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  PlatformLock* lock = LockOf(self);
  if (lock == nullptr) return nullptr;
  BlockingModeScope blocking(engine);
  lock->Lock();
  return nullptr;
}

IQMObject* LockUnlock(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (PlatformLock* lock = LockOf(self)) lock->UnLock();
  return nullptr;
}

// ---- Thread ----

// A function value's identity: its function and the object it is bound to.
using FunctionKey = std::pair<const void*, int32_t>;

FunctionKey KeyOf(IQMObject* function) {
  const FuncCallBack* callback = static_cast<QMObjectHandle*>(function)->value.value.funcVal;
  return {callback->boundObject, callback->functionIndex};
}

// Milliseconds since base on the platform's 32-bit tick; wraps like it.
uint32_t TicksSince(uint32_t base) { return static_cast<uint32_t>(Platform::m_pThis->GetTickCount()) - base; }

constexpr uint32_t kTimerCheckMs = 30;  // timers are checked when more than this has passed
constexpr int32_t kEndlessCount = -1;

struct Timer {
  uint32_t interval;   // milliseconds
  int32_t count;       // firings still to come (> 0), -1 endless, 0 one firing
  uint32_t lastFiring; // relative to the base tick; the creation tick - 1 before the first
  IQMObject* function; // black copy, owned
  bool firing = false; // its function runs now: a delete leaves the release to the firing
  bool deleted = false;
};

enum class ThreadPhase : uint8_t { kIdle, kStarting, kRunning, kFinished };

class ThreadState {
 public:
  // owner: the Thread object whose native state this is.
  ThreadState(IQuillmar* engine, IClassObject* owner)
      : m_engine(engine), m_baseTick(static_cast<uint32_t>(Platform::m_pThis->GetTickCount())), m_owner(owner) {}

  // Frees what the state still keeps. Only once the body finished or never
  // ran. A body that frees its own state has detached and given every
  // handle back already: it must not touch the engine, which its owner may
  // be destroying by now.
  ~ThreadState() {
    std::vector<IQMObject*> kept(m_retired);
    for (auto& queue : m_queues) kept.insert(kept.end(), queue.begin(), queue.end());
    for (auto& [id, timer] : m_timers) kept.push_back(timer.function);
    if (m_action != nullptr) kept.push_back(m_action);
    for (IQMObject* handle : kept) m_engine->ReleaseQMObject(handle);
  }

  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  IQuillmar* Engine() const { return m_engine; }
  int64_t Id() const { return m_threadId.load(); }

  // Whether the caller may change timers and the action now: the thread
  // itself before it stops, or any thread while the Thread is idle.
  bool MayChange() const {
    if (m_phase == ThreadPhase::kIdle) return true;
    return !m_stopping && m_phase != ThreadPhase::kFinished && CallingThreadId() == m_threadId.load();
  }

  void SetAction(IQMObject* copy, IClassObject* object) {
    IQMObject* old = nullptr;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!MayChange()) {
        old = copy;  // refused: the copy goes
      } else {
        old = m_action;
        m_action = copy;
        m_has[0] = object->FindFunc("onInit");
        m_has[1] = object->FindFunc("onMsg");
        m_has[2] = object->FindFunc("onEnd");
        // The body may be inside a call on the old action: it releases it
        // after that call returns.
        if (old != nullptr && m_phase != ThreadPhase::kIdle) {
          m_retired.push_back(old);
          old = nullptr;
        }
      }
    }
    m_engine->ReleaseQMObject(old);
  }

  bool AddTimer(uint32_t interval, IQMObject* function, int32_t count) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (count < kEndlessCount || !MayChange()) return false;
    const FunctionKey key = KeyOf(function);
    if (m_timersByFunction.count(key) != 0) return false;
    const int32_t id = m_nextTimerId++;
    // One millisecond back, so the first firing comes at the first check
    // more than the interval after now.
    m_timers.emplace(id, Timer{interval, count, TicksSince(m_baseTick) - 1, function});
    m_timersByFunction.emplace(key, id);
    return true;
  }

  // A foreign call while the Thread runs does nothing.
  void DelTimer(IQMObject* function) {
    IQMObject* drop = nullptr;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!MayChange()) return;
      auto found = m_timersByFunction.find(KeyOf(function));
      if (found == m_timersByFunction.end()) return;
      drop = UnlinkTimer(found->second);
    }
    m_engine->ReleaseQMObject(drop);
  }

  void AddMsg(IQMObject* copy) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!m_stopping) {
        m_queues[m_writeIndex].push_back(copy);
        return;
      }
    }
    m_engine->ReleaseQMObject(copy);
  }

  // Launches the body when idle; waits (blocking mode) until it ran onInit
  // or finished. Nothing when the Thread is not idle.
  void Start() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_phase != ThreadPhase::kIdle) return;
      m_phase = ThreadPhase::kStarting;
      m_run = true;
    }
    // The caller holds the Thread object, so no release comes meanwhile.
    ListBody(this);
    const int64_t id = StartDetached(&ThreadState::Body, this);
    if (id == 0) {
      ForgetBody(this);
      std::lock_guard<std::mutex> hold(m_lock);
      m_phase = ThreadPhase::kIdle;
      m_run = false;
      return;
    }
    m_threadId.store(id);
    BlockingModeScope blocking(m_engine);
    WaitFor([this] { return m_phase == ThreadPhase::kRunning || m_phase == ThreadPhase::kFinished; });
  }

  // Asks the loop to end after its current pass; from another thread, then
  // waits (blocking mode) until the body finished.
  void Stop() {
    if (!AskStop() || CallingThreadId() == m_threadId.load()) return;
    BlockingModeScope blocking(m_engine);
    WaitFinished();
  }

  // Asks the loop to end after its current pass, without waiting; false
  // when no body runs.
  bool AskStop() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_phase == ThreadPhase::kIdle || m_phase == ThreadPhase::kFinished) return false;
    m_run = false;
    return true;
  }

  // Phase 1: frees the state, or hands it to a body that has not finished.
  static void Release(ThreadState* state);

  // For a full pass (IActivityPass in IQuillmar.h): when the pass did not
  // reach the Thread object that owns this listed state, asks the body to stop and
  // answers that object, which the pass is to keep; otherwise null.
  IClassObject* StopUnreached(IActivityPass& pass) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_owner == nullptr || pass.Reached(m_owner)) return nullptr;
    m_run = false;
    return m_owner;
  }
  bool HandedOver() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_handedOver;
  }

  void ReportHandles(IGCList& out) {
    std::lock_guard<std::mutex> hold(m_lock);
    out.AddQMObject(m_action);
    for (IQMObject* action : m_retired) out.AddQMObject(action);
    for (auto& [id, timer] : m_timers) out.AddQMObject(timer.function);
  }

 private:
  static void* Body(void* self) {
    static_cast<ThreadState*>(self)->Run();
    return nullptr;
  }

  void Run();
  void Loop(QuillmarVM3* vm);
  void RunMessages(std::vector<IQMObject*>& messages);
  void CheckTime();
  enum class Callback : uint8_t { kInit, kMsg, kEnd };
  // Calls one of the action's callbacks when it has it, then releases the
  // actions replaced meanwhile.
  void CallAction(Callback callback, IQMObject* argument);
  // The body's last step: finished, or the state freed when handed over.
  // attached false: the thread never attached, and the handles are
  // forgotten rather than released.
  void Finish(bool attached);
  void Forget() {
    m_queues[0].clear();
    m_queues[1].clear();
    m_timers.clear();
    m_retired.clear();
    m_action = nullptr;
  }

  // Waits until reached holds. The lock is dropped again before the caller
  // leaves blocking mode, which may park: a parked thread must hold no
  // state lock, or the body it waits for could block in kernel mode.
  template <typename Reached>
  void WaitFor(Reached reached) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, reached);
  }
  void WaitFinished() {
    WaitFor([this] { return m_phase == ThreadPhase::kFinished; });
  }

  // Takes a timer out of both maps (under the lock); the function handle to
  // release once the lock is dropped, or null while the timer fires.
  IQMObject* UnlinkTimer(int32_t id) {
    auto found = m_timers.find(id);
    if (found == m_timers.end()) return nullptr;
    Timer& timer = found->second;
    m_timersByFunction.erase(KeyOf(timer.function));
    if (timer.firing) {
      timer.deleted = true;
      return nullptr;
    }
    IQMObject* function = timer.function;
    m_timers.erase(found);
    return function;
  }

  // Listing of states whose bodies may run (the list's lock only).
  static void ListBody(ThreadState* state);
  static void ForgetBody(ThreadState* state);

  IQuillmar* const m_engine;
  const uint32_t m_baseTick;     // GetTickCount at construction
  std::atomic<int64_t> m_threadId{0};
  std::atomic<bool> m_run{false};  // the loop goes on while up
  std::mutex m_lock;             // guards every field below
  std::condition_variable m_changed;  // the phase changed
  ThreadPhase m_phase = ThreadPhase::kIdle;
  bool m_stopping = false;       // the loop ended: new messages are dropped
  bool m_handedOver = false;     // no object owns the state: the body frees it
  IClassObject* m_owner;         // the Thread object; null once handed over
  int32_t m_writeIndex = 0;      // the queue that receives messages
  std::vector<IQMObject*> m_queues[2];  // message copies, owned
  std::map<int32_t, Timer> m_timers;    // by id; ids grow, so this is the order of adding
  std::map<FunctionKey, int32_t> m_timersByFunction;
  int32_t m_nextTimerId = 0;
  uint32_t m_lastCheck = 0;      // relative to the base tick (body only)
  IQMObject* m_action = nullptr; // black copy, owned
  std::vector<IQMObject*> m_retired;  // replaced actions the body may still be calling
  bool m_has[3] = {};            // the action has onInit, onMsg, onEnd (Callback order)
};

// States whose bodies may still run script (from start until the body's
// last step), of every engine. The list's lock comes before a state's lock.
// Both are never destroyed: a body may end, and the collector may run, while
// exit() runs the static destructors.
std::mutex& g_bodiesLock = *new std::mutex();
std::vector<ThreadState*>& g_bodies = *new std::vector<ThreadState*>();

void ThreadState::ListBody(ThreadState* state) {
  std::lock_guard<std::mutex> hold(g_bodiesLock);
  g_bodies.push_back(state);
}

void ThreadState::ForgetBody(ThreadState* state) {
  std::lock_guard<std::mutex> hold(g_bodiesLock);
  g_bodies.erase(std::remove(g_bodies.begin(), g_bodies.end(), state), g_bodies.end());
}

// The GC callback: the handles of the states handed to their bodies, which
// no object reports any more.
void ReportHandedOver(IQuillmar* engine, IGCList& out) {
  std::lock_guard<std::mutex> hold(g_bodiesLock);
  for (ThreadState* state : g_bodies) {
    if (state->Engine() == engine && state->HandedOver()) state->ReportHandles(out);
  }
}

// The activity callback: bodies whose Thread objects the pass did not reach
// are told to stop; all of those Threads are decided before any is kept
// (keeping one may reach another), and kept with what they lead to.
void KeepRunningBodies(IQuillmar* engine, IActivityPass& pass) {
  std::vector<IClassObject*> unreached;
  {
    std::lock_guard<std::mutex> hold(g_bodiesLock);
    for (ThreadState* state : g_bodies) {
      if (state->Engine() != engine) continue;
      if (IClassObject* owner = state->StopUnreached(pass)) unreached.push_back(owner);
    }
  }
  // Keeping visits each Thread's GC hook, which takes its state's lock.
  for (IClassObject* owner : unreached) pass.Keep(owner);
}

void ThreadState::Release(ThreadState* state) {
  {
    std::lock_guard<std::mutex> hold(state->m_lock);
    state->m_owner = nullptr;
    const bool bodyOwes = state->m_phase == ThreadPhase::kStarting || state->m_phase == ThreadPhase::kRunning;
    if (bodyOwes) {
      // Still listed: the body forgets the state before it frees it.
      state->m_handedOver = true;
      state->m_run = false;
      return;
    }
  }
  delete state;
}

void ThreadState::Finish(bool attached) {
  // Detached by now (or never attached): no pass needs the state any more.
  ForgetBody(this);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_handedOver) {
      // The last touch of the state: an owner may free it from here on.
      m_phase = ThreadPhase::kFinished;
      m_changed.notify_all();
      return;
    }
  }
  if (!attached) Forget();
  delete this;
}

void ThreadState::CallAction(Callback callback, IQMObject* argument) {
  static constexpr const char* kNames[] = {"onInit", "onMsg", "onEnd"};
  IQMObject* action = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_has[static_cast<size_t>(callback)]) action = m_action;
  }
  if (action == nullptr) return;
  const char* method = kNames[static_cast<size_t>(callback)];
  CallAndRelease(m_engine, m_engine->CallQMClassFunc(action, method, &argument, argument != nullptr ? 1 : 0));
  // Actions replaced during the call are no longer in use.
  std::vector<IQMObject*> retired;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    retired.swap(m_retired);
  }
  for (IQMObject* old : retired) m_engine->ReleaseQMObject(old);
}

void ThreadState::RunMessages(std::vector<IQMObject*>& messages) {
  for (IQMObject* message : messages) {
    CallAction(Callback::kMsg, message);
    m_engine->ReleaseQMObject(message);
  }
  messages.clear();
}

void ThreadState::CheckTime() {
  const uint32_t now = TicksSince(m_baseTick);
  if (now - m_lastCheck <= kTimerCheckMs) return;
  m_lastCheck = now;
  std::vector<int32_t> due;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [id, timer] : m_timers) {
      if (now - timer.lastFiring > timer.interval) due.push_back(id);
    }
  }
  // A timer's function may add and delete timers, its own included.
  for (int32_t id : due) {
    IQMObject* function = nullptr;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      auto found = m_timers.find(id);
      if (found == m_timers.end()) continue;
      found->second.lastFiring = now;
      found->second.firing = true;
      function = found->second.function;
    }
    CallAndRelease(m_engine, m_engine->CallQMFunc(function, nullptr, 0));
    IQMObject* drop = nullptr;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      Timer& timer = m_timers.at(id);
      timer.firing = false;
      if (timer.count > 0) --timer.count;
      if (timer.deleted) {
        drop = timer.function;
        m_timers.erase(id);
      } else if (timer.count == 0) {
        drop = UnlinkTimer(id);
      }
    }
    m_engine->ReleaseQMObject(drop);
  }
}

void ThreadState::Loop(QuillmarVM3* vm) {
  std::vector<IQMObject*> taken;
  std::unique_lock<std::mutex> hold(m_lock);
  while (true) {
    if (!m_queues[m_writeIndex].empty()) {
      taken.swap(m_queues[m_writeIndex]);
      m_writeIndex ^= 1;
    }
    hold.unlock();
    RunMessages(taken);
    CheckTime();
    StandAtSafePoint(*vm);
    Platform::m_pThis->Sleep(1);
    const bool goOn = m_run.load();
    hold.lock();
    if (!goOn) break;
  }
  m_stopping = true;
  std::vector<IQMObject*> first = std::move(m_queues[m_writeIndex]);
  std::vector<IQMObject*> second = std::move(m_queues[m_writeIndex ^ 1]);
  m_queues[0].clear();
  m_queues[1].clear();
  hold.unlock();
  RunMessages(first);
  RunMessages(second);
}

void ThreadState::Run() {
  m_threadId.store(CallingThreadId());
  // Refused by an engine being destroyed: nothing here may touch a value,
  // and the engine reclaims the handles with its pools.
  if (BeginThread(m_engine) <= 0) {
    Finish(false);
    return;
  }
  QuillmarVM3* vm = AsBuiltinEngine(m_engine)->GetVM();
  const int32_t outer = m_engine->ThreadKernelModeBegin();
  CallAction(Callback::kInit, nullptr);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_phase = ThreadPhase::kRunning;
    m_changed.notify_all();
  }
  Loop(vm);
  std::vector<IQMObject*> drop;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [id, timer] : m_timers) drop.push_back(timer.function);
    m_timers.clear();
    m_timersByFunction.clear();
  }
  for (IQMObject* function : drop) m_engine->ReleaseQMObject(function);
  CallAction(Callback::kEnd, nullptr);
  std::vector<IQMObject*> actions;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    actions.swap(m_retired);
    actions.push_back(m_action);
    m_action = nullptr;
  }
  for (IQMObject* action : actions) m_engine->ReleaseQMObject(action);
  m_engine->ThreadModeEnd(outer);
  m_engine->ThreadEnd(0);
  Finish(true);
}

ThreadState* ThreadOf(IClassObject* self) {
  return self != nullptr ? static_cast<ThreadState*>(self->GetUserParm()) : nullptr;
}

IQMObject* ThreadInit(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  self->SetUserParm(new ThreadState(engine, self));
  return nullptr;
}

void ThreadRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  ThreadState* state = ThreadOf(self);
  if (state == nullptr) return;
  if (phase == 0) {
    (void)state->AskStop();
    return;
  }
  self->SetUserParm(nullptr);
  ThreadState::Release(state);
}

// A black copy of an argument, for a state to keep.
IQMObject* KeptCopy(IQuillmar* engine, IQMObject* value) {
  IQMObject* copy = engine->CloneQMObject(value);
  if (copy != nullptr) copy->PaintBlack();
  return copy;
}

IQMObject* ThreadSetAction(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ThreadState* state = ThreadOf(self);
  IClassObject* object = ArgObject(args, 0);
  if (state == nullptr || object == nullptr) return nullptr;
  state->SetAction(KeptCopy(engine, args.GetQMObject(0)), object);
  return nullptr;
}

IQMObject* ThreadAddTimer(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ThreadState* state = ThreadOf(self);
  IQMObject* function = args.GetQMObject(1);
  if (state == nullptr || !IsFunction(function)) return engine->CreateQMObject(false);
  const uint32_t interval = static_cast<uint32_t>(ArgCoercedInt(args, 0));
  const int32_t count = args.GetQMObject(2) != nullptr ? ArgCoercedInt(args, 2) : kEndlessCount;
  IQMObject* copy = KeptCopy(engine, function);
  const bool added = state->AddTimer(interval, copy, count);
  if (!added) engine->ReleaseQMObject(copy);
  return engine->CreateQMObject(added);
}

IQMObject* ThreadDelTimer(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ThreadState* state = ThreadOf(self);
  IQMObject* function = args.GetQMObject(0);
  if (!IsFunction(function)) return engine->CreateQMObject(false);
  if (state != nullptr) state->DelTimer(function);
  return nullptr;
}

IQMObject* ThreadAddMsg(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ThreadState* state = ThreadOf(self);
  IQMObject* message = args.GetQMObject(0);
  if (state != nullptr && message != nullptr) state->AddMsg(engine->CloneQMObject(message));
  return nullptr;
}

IQMObject* ThreadStart(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (ThreadState* state = ThreadOf(self)) state->Start();
  return nullptr;
}

IQMObject* ThreadStop(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (ThreadState* state = ThreadOf(self)) state->Stop();
  return nullptr;
}

void ThreadGC(IGCList& out, IClassObject* self) {
  if (ThreadState* state = ThreadOf(self)) state->ReportHandles(out);
}

bool ThreadDebug(IClassObject* self, IDebugProperty* out) {
  ThreadState* state = ThreadOf(self);
  if (state == nullptr) return false;
  char text[32];
  std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(state->Id()));
  out->AddProperty("threadID", text);
  return true;
}

// ---- Event ----

// A one-shot hand-over: the wait and the signal each succeed once per
// arming. The signal is kept in `signalled` under the lock, so an endWait
// that comes before the waiter sleeps still ends its wait.
struct EventState {
  std::mutex lock;                 // guards every field below
  std::condition_variable signal;  // notified by endWait
  IQMObject* data = nullptr;       // black, owned
  bool timedOut = false;
  bool waitStarted = false;
  bool signalled = false;
};

EventState* EventOf(IClassObject* self) {
  return self != nullptr ? static_cast<EventState*>(self->GetUserParm()) : nullptr;
}

IQMObject* EventInit(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  self->SetUserParm(new EventState());
  return nullptr;
}

void EventRelease(IQuillmar* engine, IClassObject* self, int32_t phase) {
  EventState* state = EventOf(self);
  if (phase != 1 || state == nullptr) return;
  engine->ReleaseQMObject(state->data);
  delete state;
  self->SetUserParm(nullptr);
}

// Waits in blocking mode for the signal, at most ms milliseconds when ms is
// positive, without limit when it is 0, not at all when it is negative.
// False, at once, when a wait already started since the last reset.
bool WaitForSignal(IQuillmar* engine, EventState& state, int32_t ms) {
  BlockingModeScope blocking(engine);
  std::unique_lock<std::mutex> hold(state.lock);
  if (state.waitStarted) return false;
  state.waitStarted = true;
  auto signalled = [&state] { return state.signalled; };
  if (ms == 0) {
    state.signal.wait(hold, signalled);
  } else if (ms > 0) {
    // An absolute deadline on the steady clock: wall-clock steps neither
    // stretch nor cut the wait.
    state.signal.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), signalled);
  }
  state.timedOut = !state.signalled;
  state.signalled = true;
  return true;
}

IQMObject* EventWait(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  EventState* state = EventOf(self);
  const bool waited = state != nullptr && WaitForSignal(engine, *state, ArgInt(args, 0));
  return engine->CreateQMObject(waited);
}

IQMObject* EventSet(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  EventState* state = EventOf(self);
  if (state == nullptr) return engine->CreateQMObject(false);
  {
    std::lock_guard<std::mutex> hold(state->lock);
    if (state->signalled) return engine->CreateQMObject(false);
    state->signalled = true;
    if (args.GetQMObject(0) != nullptr) state->data = args.GetBlackQMObject(0);
    state->signal.notify_all();
  }
  return engine->CreateQMObject(true);
}

IQMObject* EventIsTimeOut(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  EventState* state = EventOf(self);
  if (state == nullptr) return engine->CreateQMObject(true);
  std::lock_guard<std::mutex> hold(state->lock);
  return engine->CreateQMObject(state->waitStarted ? state->timedOut : true);
}

IQMObject* EventGetData(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  EventState* state = EventOf(self);
  if (state == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(state->lock);
  if (!state->waitStarted || !state->signalled || state->data == nullptr) return nullptr;
  return engine->CloneQMObject(state->data);
}

IQMObject* EventReset(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  EventState* state = EventOf(self);
  if (state == nullptr) return engine->CreateQMObject(false);
  IQMObject* data = nullptr;
  {
    std::lock_guard<std::mutex> hold(state->lock);
    if (!state->waitStarted || !state->signalled) return engine->CreateQMObject(false);
    std::swap(data, state->data);
    state->timedOut = false;
    state->waitStarted = false;
    state->signalled = false;
  }
  engine->ReleaseQMObject(data);
  return engine->CreateQMObject(true);
}

void EventGC(IGCList& out, IClassObject* self) {
  EventState* state = EventOf(self);
  if (state == nullptr) return;
  std::lock_guard<std::mutex> hold(state->lock);
  out.AddQMObject(state->data);
}

// ---- registration ----

constexpr NativeFunctionEntry kGlobalFunctions[] = {
    {"Sleep", &QMSleep},
    {"CreateThread", &QMCreateThread},
    {"GetThreadID", &QMGetThreadID},
};

constexpr NativeFunctionEntry kModuleFunctions[] = {
    {"sleep", &QMSleep},
    {"create", &QMCreateThread},
    {"getID", &QMGetThreadID},
    {"setLocal", &QMSetThreadLocal},
    {"getLocal", &QMGetThreadLocal},
    {"clearLocal", &QMClearThreadLocal},
};

struct Method {
  const char* name;
  NativeClassFunc fn;
};

struct ClassEntry {
  const char* name;
  NativeClassFunc init;
  NativeClassRelease release;
  std::span<const Method> methods;
};

constexpr Method kLockMethods[] = {{"lock", &LockLock}, {"unlock", &LockUnlock}};
constexpr Method kThreadMethods[] = {
    {"addTimer", &ThreadAddTimer}, {"delTimer", &ThreadDelTimer},         {"addMsg", &ThreadAddMsg},
    {"setThreadAction", &ThreadSetAction}, {"start", &ThreadStart}, {"stop", &ThreadStop},
};
constexpr Method kEventMethods[] = {
    {"wait", &EventWait}, {"endWait", &EventSet}, {"isTimeOut", &EventIsTimeOut},
    {"getData", &EventGetData}, {"reset", &EventReset},
};

}  // namespace QM_FILE_ID
}  // namespace

void SetThreadSeams(const ThreadSeams& seams) {
  QM_FILE_ID::g_startSeam.store(seams.startThread);
  QM_FILE_ID::g_beginSeam.store(seams.threadBegin);
}

int32_t HandedOverThreadStates() {
  std::lock_guard<std::mutex> hold(QM_FILE_ID::g_bodiesLock);
  return static_cast<int32_t>(std::count_if(QM_FILE_ID::g_bodies.begin(), QM_FILE_ID::g_bodies.end(),
                                            [](QM_FILE_ID::ThreadState* state) { return state->HandedOver(); }));
}

void RegisterThread(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  RegisterFunctions(engine, kGlobalFunctions, nullptr);
  RegisterFunctions(engine, kModuleFunctions, "thread");
  const ClassEntry classes[] = {
      {"Lock", &LockInit, &LockRelease, kLockMethods},
      {"Thread", &ThreadInit, &ThreadRelease, kThreadMethods},
      {"Event", &EventInit, &EventRelease, kEventMethods},
  };
  for (const ClassEntry& cls : classes) {
    // Every method runs under the shared form of the object lock: several
    // threads may call them at once.
    (void)engine->RegisterQMClass(cls.name, cls.init, cls.release, nullptr);
    for (const Method& method : cls.methods) (void)engine->RegisterQMClassFunc(cls.name, method.name, method.fn, false);
  }
  (void)engine->RegisterQMClassGCFunc("Thread", &ThreadGC);
  (void)engine->RegisterQMClassDebugFunc("Thread", &ThreadDebug);
  (void)engine->RegisterQMClassGCFunc("Event", &EventGC);
  (void)engine->RegisterGCFunc(&ReportHandedOver);
  (void)engine->RegisterActivityFunc(&KeepRunningBodies);
}
