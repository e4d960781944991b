// QMObjectManager: the engine's collector, a message thread with timers.
//
// It keeps the registry of attached interpreters, paces every interpreter's
// pool passes through the two epochs of GCShared, owns the lists that ended
// interpreters leave behind (and the old objects full passes take over),
// deletes ended interpreters, and runs the full pass, the only way reference
// cycles are reclaimed. It logs on "quillmar.gc".
//
// Timers (periods read once, when the thread starts):
//  - young (YGT s): young epoch + 1 and the young pass over its own young list;
//  - small (SGT s): small epoch + 1 and its handle, small and string passes;
//  - full (FGT s, none when FGT <= 0): raises the stop flag and arms a
//    one-shot timer of 200 ms; a request (RequestGC) does the same unless the
//    flag is up already. Neither young nor small tick acts while the flag is up.
//  - the one-shot runs FullGC; a kernel-mode interpreter not yet standing at
//    its safe point re-arms it after 500 ms, or 1000 ms once the same thread
//    failed more than three retries in a row. Only the one-shot armed last
//    counts; an older one fires without effect.
//  - while a debugger holds the engine stopped no tick acts, but the pending
//    one-shot is re-armed (500 ms) instead of dropped: otherwise the stop flag
//    would stay up, parking every interpreter, until the next full tick.
//
// The full pass: with the stop flag up and every kernel-mode interpreter
// standing at its safe point (outside and blocking ones are not waited for;
// they park at their next mode change), mark from every root (GCMark.h; the
// globals, the registered GC callbacks, the collector's young objects and the
// pinned old objects too), let the activity callbacks keep what running
// native activities may still call into (IActivityPass in IQuillmar.h),
// move every interpreter's old list to the collector's old list, lower the
// flag, and only then sweep the old list:
// unmarked objects are taken off under the lists lock, then released (phase 0
// for all, then phase 1 for all) without it, then deleted. A module thread
// that releases a value while holding its own lock therefore never waits for
// a sweep that waits for that module's release callback. No release waits
// for script: what a running activity may still call into is never swept.
//
// The handshake (see GCShared.h): the collector stores the stop flag, then
// loads each mode and safe-point mark; an interpreter stores its mode or mark,
// then loads the flag. All of these are sequentially consistent, so a pass
// never reads the roots of an interpreter that is running script.
//
// Locks: the lists lock, then the interpreter-list lock, both recursive, taken
// in that order; the free-handle list has a small lock of its own
// (SharedHandleList). Everything else (timer ids, retry state, the collector's
// lists) belongs to the collection thread. The entry points below that say
// "collection thread" may also be called by a test standing in for it, when
// the thread was not started; they must never run on two threads at once.
//
// Interpreters in outside mode must not change their pools: a full pass reads
// their roots and counters while they run host code (engine operations that
// touch the pools enter kernel mode first).
#ifndef QM_ENGINE_VM_QMOBJECTMANAGER_H
#define QM_ENGINE_VM_QMOBJECTMANAGER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "DebugHooks.h"
#include "GCMark.h"
#include "GCShared.h"
#include "ILogger.h"
#include "IQuillmar.h"
#include "MsgThread.h"
#include "QMParm.h"

class QMObjectHandle;
class QuillmarVM3;

// Time and timers of the collector, replaceable in tests so that timer
// entries can be driven directly instead of by sleeping.
class GCClock {
 public:
  // Milliseconds of a monotonic clock (wraps).
  virtual uint32_t NowMs() = 0;
  // Arms a timer of the collection thread (MsgThread::AddTime); its id.
  virtual int AddTimer(unsigned intervalMs, int count) = 0;

 protected:
  ~GCClock() = default;
};

// Told around the stop-the-world part of every full pass that gets past its
// safe-point check (tests use it to watch interpreters stand still).
class GCPassObserver {
 public:
  virtual void MarkBegin() = 0;  // every kernel-mode interpreter stands still
  virtual void MarkEnd() = 0;    // marking done; the flag drops next

 protected:
  ~GCPassObserver() = default;
};

// The counters of a full pass's log lines.
struct GCStatistics {
  uint32_t handlesMade = 0;
  uint32_t handlesDeleted = 0;
  uint32_t handlesFree = 0;
  uint32_t strings = 0;
  uint32_t young = 0;
  uint32_t old = 0;
  uint32_t objectsMade = 0;
  uint32_t objectsDeleted = 0;
  uint32_t objectsFree = 0;
};

class QMObjectManager : public MsgThread, private GrowthPassSink {
 public:
  // Timer delays, milliseconds.
  static constexpr unsigned kFirstTryMs = 200;      // full tick or request -> first try
  static constexpr unsigned kRetryMs = 500;         // retry after a failed safe-point check
  static constexpr unsigned kSlowRetryMs = 1000;    // after more than kQuickRetries for one thread
  static constexpr int32_t kQuickRetries = 3;
  static constexpr unsigned kDebuggerRetryMs = 500; // one-shot re-armed while the debugger holds
  static constexpr int32_t kLoggedRetries = 9;      // log lines of a pass stop after this many
  // A pass the pools' growth asked for starts at once and waits this many
  // times 1 ms for interpreters to reach their safe points (they do at
  // their next node) before it falls back to the retry timer.
  static constexpr int32_t kGrowthWaits = 100;
  // Under torture the pause before the next pass is the last pass's
  // stop-the-world time, at most this many milliseconds.
  static constexpr uint32_t kTortureGapMaxMs = 50;

  // engine is what release callbacks and GC callbacks receive; parm must
  // outlive the collector.
  QMObjectManager(IQuillmar* engine, const QMParm& parm);
  // Stops the thread when it still runs, deletes interpreters ended by
  // index, then the lists go with GCShared.
  ~QMObjectManager() override;

  QMObjectManager(const QMObjectManager&) = delete;
  QMObjectManager& operator=(const QMObjectManager&) = delete;

  // What interpreters are constructed with; holds the program tables.
  GCShared& Shared() { return m_shared; }
  // The engine's debugger (null: none); ticks pause while it holds the engine.
  void SetDebug(DebugHooks* debugger) { m_debugger.store(debugger, std::memory_order_release); }
  // The engine's registered GC callbacks, read by every full pass (null: none).
  void SetGCCallbacks(const std::vector<GCCallback>* callbacks) {
    m_callbacks.store(callbacks, std::memory_order_release);
  }
  // The engine's registered activity callbacks, told by every full pass
  // before it sweeps (null: none).
  void SetActivityCallbacks(const std::vector<ActivityCallback>* callbacks) {
    m_activityCallbacks.store(callbacks, std::memory_order_release);
  }
  // Takes the logger "quillmar.gc" (only the first call acts) and writes the
  // settings line on it.
  void InitLog(ILogger* gcLogger);
  // True when no interpreter is attached; otherwise writes "Quillmar thread is
  // runing. %d" at error level on kernelLogger (when not null) and answers false.
  bool CheckStop(ILogger* kernelLogger);

  // The interpreter registry (interpreter-list lock only). An interpreter
  // that DelThreadVM unregisters is no longer counted or waited for, but its
  // roots are still marked (and its old list taken) by every full pass until
  // the collection thread has taken it over from AddMsg: until then its
  // young objects, which may be all that holds some old objects, are on no
  // list of the collector. Every DelThreadVM must be followed by AddMsg.
  // Both count the interpreter for lone mode (QuillmarVM3::JoinEngine);
  // DelThreadVM runs on the interpreter's own thread or while it is in
  // outside mode.
  void AddThreadVM(QuillmarVM3* vm);
  void DelThreadVM(QuillmarVM3* vm);
  QuillmarVM3* GetThreadVM(int32_t index);  // null when none
  int32_t ThreadCount();
  // Whether every registered interpreter in kernel mode but except (null:
  // none excepted) stands at its safe point, as a full pass checks before it
  // marks: the debugger's check before it reads a stopped program.
  bool KernelInterpretersStand(const QuillmarVM3* except);

  // Hands an unregistered interpreter to the collection thread, which hands
  // its pools over and deletes it (one ended by index keeps its shell until
  // the collector ends: its thread may still read its mode).
  void AddMsg(QuillmarVM3* ended);
  // Ends the interpreter of index from any thread: only one in outside mode,
  // which is marked ended (its thread's next mode change answers
  // THREAD_MODE_ENDED), unregistered and handed over. False, with nothing
  // changed, when no interpreter has that index or it is in another mode.
  bool EndOutsideVM(int32_t index);
  // Asks for a full pass (ignored while one is pending).
  void RequestGC() { MsgThread::AddMsg(nullptr); }

  // The collector's free handles, for threads without an interpreter and for
  // objects cleared on the collection thread (their own small lock).
  void FreeObjectHandle(QMObjectHandle* handle);
  QMObjectHandle* GetFreeHandle();
  void NewObjectHandle(int32_t n, QMObjectHandle** handles);

  // Starts the collection thread, once, before any interpreter is
  // registered: first, on the calling thread, sets the growth bound from the
  // memory level now set and arms the young, small and full timers with the
  // periods now set, so a thread that starts late neither loses what
  // interpreters told it meanwhile nor counts its periods from its start.
  // False when the thread could not be started.
  bool StartCollecting();
  // Arms the young, small and full timers (no full timer when its period is
  // 0 or less). Before the thread runs, or on it; tests arm a fake clock's.
  void ArmTimers();

  // ---- the collection thread (MsgThread slots and passes) ----
  // Records the thread id.
  void ThreadInit() override;
  // Frees everything left: unreferenced objects first, then the rest (phase 0
  // for all, phase 1 for all), strings, free handles, retired interpreters.
  void ThreadEnd() override;
  // An ended interpreter (handed over and deleted) or, for null, a request.
  void Run(void* msg) override;
  void OnTimer(int id, int count) override;
  // The full pass (the stored one-shot fired, or at once for a growth pass:
  // waitBriefly then waits for safe points before it gives up).
  void FullGC(bool waitBriefly = false);
  // The collector's own passes over its lists.
  void YoungGC();
  void SmailGC();
  void RunStringGC();
  void RunHandleGC();

  // ---- test seam ----
  struct TimerIds {
    int full = -1;
    int oneShot = -1;
    int small = -1;
    int young = -1;
  };
  TimerIds Timers() const { return m_timers; }
  // Null restores the platform clock and the thread's own timers.
  void SetClock(GCClock* clock) { m_clock = clock; }
  void SetPassObserver(GCPassObserver* observer) { m_observer = observer; }
  // GC torture: a full pass is tried at once (no 200 ms delay; a request
  // runs it as soon as the collection thread reads it) and, once it
  // completes and script had as long as the pass stood it still, the next
  // one is requested, so passes run back to back.
  void SetTorture(bool on) { m_torture.store(on, std::memory_order_relaxed); }
  bool StopRaised() const { return m_shared.stopFlag.load(std::memory_order_seq_cst) != 0; }
  int32_t RetryCount() const { return m_retryCount; }
  uint8_t MarkColour() const { return m_marker.Colour(); }
  // The most objects that waited for their visit at once in the last full
  // pass (GCMarker::WorkPeak).
  size_t MarkWorkPeak() const { return m_marker.WorkPeak(); }
  // The collector's own counters (handles, strings, its lists, object totals).
  GCStatistics Totals();
  // Full passes that got past their safe-point check.
  int32_t CompletedPasses() const { return m_completedPasses.load(std::memory_order_relaxed); }

 private:
  uint32_t Now();
  int AddTimer(unsigned intervalMs, int count);
  void LogInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Raises the stop flag, records the start tick and arms the one-shot.
  void RaiseStop();
  // Raises the stop flag and runs the pass at once, waiting briefly for
  // safe points (a growth pass, a request under torture).
  void PassNow();
  // GrowthPassSink (any thread): queues the growth message.
  void AskGrowthPass() override;
  // Stores the count of the collector's own lists for the growth trigger.
  void PublishListed();
  // After a completed pass: the growth bound from what the pass left, and
  // the question taken back.
  void ResetGrowthBound();
  // The young objects of the interpreters whose roots this pass read and of
  // the collector: unmarked ones leave their lists for victims, marked ones
  // lose their colour. Only while every interpreter stands still.
  void SweepYoung(ClassObjectList& victims);
  // The first kernel-mode interpreter not at its safe point, except aside;
  // null when all stand still. kernelStanding counts those that do.
  QuillmarVM3* FindRunning(int32_t& kernelStanding, const QuillmarVM3* except = nullptr);
  void ArmRetry(QuillmarVM3* running);
  // Marks an interpreter's roots, takes its old list, logs its counters.
  void FullGcVM(QuillmarVM3* vm);
  // Marks from the globals and the registered GC callbacks.
  void FullGcGlobe();
  // Tells the activity callbacks, once every root is marked.
  void KeepActivities();
  // Releases (phase 0 for all, then phase 1 for all) and deletes the objects
  // of victims, which only this thread can reach; counts them deleted.
  void ReleaseVictims(ClassObjectList& victims);
  void Accumulate(const GCStatistics& counts);
  void LogCounts(const char* prefix, const GCStatistics& counts);

  GCShared m_shared;
  std::atomic<ILogger*> m_logger{nullptr};
  std::recursive_mutex m_listsLock;  // first
  std::recursive_mutex m_vmLock;     // second

  // Interpreter registry (m_vmLock).
  QuillmarVM3* m_vmHead = nullptr;
  QuillmarVM3* m_vmTail = nullptr;
  std::map<int32_t, QuillmarVM3*> m_vmByIndex;
  int32_t m_threadCount = 0;
  std::vector<QuillmarVM3*> m_leaving;  // unregistered, not yet taken over

  std::atomic<DebugHooks*> m_debugger{nullptr};
  std::atomic<const std::vector<GCCallback>*> m_callbacks{nullptr};
  std::atomic<const std::vector<ActivityCallback>*> m_activityCallbacks{nullptr};
  std::atomic<bool> m_torture{false};
  GCClock* m_clock = nullptr;          // null: platform tick and MsgThread timers
  GCPassObserver* m_observer = nullptr;

  // Collection thread only.
  int64_t m_threadId = 0;
  TimerIds m_timers;
  uint32_t m_startTick = 0;
  int32_t m_failedThreadId = 0;
  int32_t m_retryCount = 0;
  GCStatistics m_statistics;
  GCMarker m_marker;
  GCList m_callbackList;
  std::vector<QuillmarVM3*> m_passVMs;  // the interpreters the current pass read
  std::atomic<int32_t> m_completedPasses{0};
  // Interpreters ended by index: handed over, kept until the collector ends
  // because their threads may still read their mode.
  std::vector<std::unique_ptr<QuillmarVM3>> m_retired;
};

#endif  // QM_ENGINE_VM_QMOBJECTMANAGER_H
