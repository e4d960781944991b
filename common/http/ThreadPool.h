// ThreadPool: the fixed set of worker threads on which the server serves
// connections. There is no job queue: a caller takes a free worker with
// GetFreeThread and hands it one job with RunThread; when none is free the
// caller keeps the work. A worker that finishes its job puts itself back at
// the front of the free list, so the most recently freed worker is reused
// first.
//
// Invariants:
//  - the pool lock guards both lists, the stopping flag and every worker's
//    free flag; it is never held while a job runs;
//  - a worker's own mutex guards its pending job and its running flag; the
//    worker tests both under that mutex before every wait, so a job handed
//    over before the worker reached its wait still runs (no wake-up is lost);
//  - a worker whose thread could not be started is never listed, counted or
//    waited for.
#ifndef QM_HTTP_THREAD_POOL_H
#define QM_HTTP_THREAD_POOL_H

#include <condition_variable>
#include <list>
#include <mutex>

class Platform;
class ThreadPool;

class PoolThread {
 public:
  using Job = void (*)(void*);

  explicit PoolThread(ThreadPool* pool, int index = -1);
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

  // Starts the worker's thread; false when no thread could be made.
  bool Start();
  // Makes the thread end after its current job (a pending job still runs).
  void Stop();
  // Hands over one job. The caller must have taken the worker with
  // GetFreeThread.
  void RunThread(Job job, void* argument);
  int JobsRun() const { return m_jobsRun; }
  int Index() const { return m_index; }

 private:
  friend class ThreadPool;

  static void* _Thread(void* worker);
  // Waits for a job and runs it; false once the worker is stopped.
  bool Run();

  ThreadPool* m_pool;
  int m_index;           // 0..n-1 for the pool's workers, -1 otherwise
  int m_jobsRun = 0;     // written by the worker only
  long m_thread = 0;     // platform handle, 0 when not started
  bool m_free = false;   // on the free list; guarded by the pool lock

  std::mutex m_mutex;               // guards the four fields below
  std::condition_variable m_wake;   // signalled on a job or a stop
  Job m_job = nullptr;
  void* m_argument = nullptr;
  bool m_pending = false;           // a job is stored and not yet taken
  bool m_running = true;
};

class ThreadPool {
 public:
  // Starts n workers; the pool is complete before any of them registers.
  explicit ThreadPool(int n);
  // Prints "stop begin!", stops every worker, waits until each has finished
  // its job and its thread has ended, frees them and prints "stop over!".
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The front of the free list, removed from it; null when stopping or when
  // every worker is busy.
  PoolThread* GetFreeThread();
  // Puts a worker at the front of the free list.
  void SetFreeThread(PoolThread* worker);
  // The workers whose threads were started.
  int GetThreadCount() const { return m_threadCount; }
  void Print() {}

 private:
  friend class PoolThread;

  Platform* m_platform;           // the platform in use when the pool was made
  int m_threadCount = 0;
  std::list<PoolThread*> m_all;   // owned; every started worker
  std::list<PoolThread*> m_free;  // workers waiting for a job
  bool m_stopping = false;
  void* m_lock;                   // platform lock; see the invariants
};

#endif  // QM_HTTP_THREAD_POOL_H
