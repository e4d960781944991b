// MsgThread: the base of worker threads that own a message queue and a set of
// millisecond timers.
//
// A subclass supplies ThreadInit, Run and ThreadEnd (and may override
// OnTimer); Start runs them on a thread of its own. The thread polls: each
// turn it takes the whole input queue in one step (two queues switch roles, so
// a producer holds the queue lock only for one append), runs the messages in
// arrival order, checks the timers at most every 31 ms and sleeps 1 ms.
//
// Invariants:
//  - every message accepted by AddMsg is run exactly once, in arrival order,
//    before ThreadEnd; once the thread has raised its stopping flag (under the
//    queue lock) AddMsg drops messages without notice;
//  - a stop request (Stop or Kill) always ends the thread, also when it comes
//    before the thread has finished ThreadInit: the thread tests the request,
//    not the running flag, to leave its loop;
//  - a timer never fires before its interval has passed since it was added
//    (first firing) or since its previous firing; it fires up to about 31 ms
//    late;
//  - the timer list and index have no lock: before Start any thread may add
//    and delete timers, afterwards only the message thread (ThreadInit, Run,
//    OnTimer); AddTime and DelTime refuse other threads while the running
//    flag is up;
//  - the ended flag is the thread's very last write to the object; after it
//    the object may be destroyed.
//
// Messages are opaque pointers that MsgThread neither copies nor frees: Run
// owns each message it is handed; messages still queued when the object is
// destroyed are not freed. The destructor does not stop the thread: owners
// call Stop (or Kill) first.
#ifndef QM_COMMON_MSG_THREAD_H
#define QM_COMMON_MSG_THREAD_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

// One timer.
struct TimeStruct {
  int id = 0;
  unsigned interval = 0;  // milliseconds
  // Firings still to come (> 0), -1 repeats until deleted, -2 deleted and
  // waiting to be freed at the next check; 0 only while a one-shot (count 0)
  // timer fires.
  int count = 0;
  // Milliseconds since the object's base tick: the previous firing, or for a
  // timer that never fired one millisecond before it was added. Always a real
  // time, never a "due now" mark.
  uint32_t lastTime = 0;
};

class MsgThread {
 public:
  MsgThread();
  virtual ~MsgThread();

  MsgThread(const MsgThread&) = delete;
  MsgThread& operator=(const MsgThread&) = delete;

  // Starts the thread. False when the thread could not be created, or when
  // this object already has a thread (start again only after Stop or Kill).
  bool Start();
  // Asks the thread to end and waits for it; messages still queued are run
  // first, then ThreadEnd. True (also when no thread was running).
  bool Stop();
  // Asks the thread to end without waiting to join it: detaches the thread,
  // then polls every 100 ms until it has ended. Never call it from the
  // message thread itself.
  void Kill();
  // Queues msg for Run; dropped when the thread is stopping. Any thread.
  void AddMsg(void* msg);
  // Adds a timer firing every intervalMs, count times (-1: until deleted; 0
  // fires once like 1; -2 or less is freed unfired at the next check). Returns
  // its id (0, 1, 2, ... never reused), or -1 when called from a foreign
  // thread while the thread runs.
  int AddTime(unsigned intervalMs, int count);
  // Deletes a timer (freed at the next check); unknown ids and calls from a
  // foreign thread while the thread runs are ignored.
  void DelTime(int id);

  // The thread body: a thread procedure whose argument is the MsgThread.
  static void* _Thread(void* self);

 protected:
  // Called once on the new thread before its loop (the place for first timers).
  virtual void ThreadInit() = 0;
  // Called once on the thread after the last message has been run.
  virtual void ThreadEnd() = 0;
  // Handles one message on the thread; owns msg from now on.
  virtual void Run(void* msg) = 0;
  // A timer fired; count is its remaining count before this firing is
  // deducted (-1 for a repeating timer). The base does nothing.
  virtual void OnTimer(int id, int count);

  // The timer check; runs on the message thread only.
  void CheckTime();

 private:
  void ThreadMain();
  void RunQueue(std::vector<void*>& queue);
  bool IsForeignWhileRunning() const;

  long m_hThread = 0;                       // 0 when no thread is attached
  std::atomic<int64_t> m_threadId{0};       // id of the started thread
  std::atomic<bool> m_running{false};       // up after ThreadInit until a stop
  std::atomic<bool> m_stopping{false};      // thread left its loop: AddMsg drops
  std::atomic<bool> m_ended{false};         // the thread's last act
  std::atomic<bool> m_stopRequested{false}; // Stop/Kill asked the thread to end
  int m_inputIndex = 0;                     // queue that receives AddMsg
  std::vector<void*> m_queues[2];           // guarded by m_queueLock
  void* m_queueLock = nullptr;              // platform lock; also guards m_inputIndex, m_stopping
  std::map<int, TimeStruct*> m_timerIndex;  // live timers by id, into m_timers
  std::list<TimeStruct> m_timers;           // in order of addition; nodes never move
  int m_nextTimerId = 0;
  int m_baseTick = 0;                       // GetTickCount at construction
  uint32_t m_lastCheck = 0;                 // relative to m_baseTick
};

#endif  // QM_COMMON_MSG_THREAD_H
