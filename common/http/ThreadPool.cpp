/*
 * Runs each worker on a platform thread that waits on its own condition variable for one
 * handed-over job, runs it outside every lock, and puts itself back on the pool's free list. The
 * pool creates and lists workers while holding its lock, so a starting thread's first
 * SetFreeThread waits until the constructor is done. The destructor stops all workers, polls until
 * every one is free, then joins and frees them.
 */
#include "ThreadPool.h"

#include <cstdio>

#include "Platform.h"

PoolThread::PoolThread(ThreadPool* pool, int index) : m_pool(pool), m_index(index) {}

bool PoolThread::Start() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_running = true;
  }
  m_thread = m_pool->m_platform->StartThread(&PoolThread::_Thread, this);
  return m_thread != 0;
}

void PoolThread::Stop() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_running = false;
  m_wake.notify_one();
}

void PoolThread::RunThread(Job job, void* argument) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_job = job;
  m_argument = argument;
  m_pending = true;
  m_wake.notify_one();
}

void* PoolThread::_Thread(void* worker) {
  PoolThread* self = static_cast<PoolThread*>(worker);
  self->m_pool->SetFreeThread(self);
  while (self->Run()) {
  }
  return nullptr;
}

bool PoolThread::Run() {
  std::unique_lock<std::mutex> hold(m_mutex);
  m_wake.wait(hold, [this] { return m_pending || !m_running; });
  // Reached only when stopped with no job left. A worker already on the free list is not pushed
  // twice, so the destructor's count of free workers can match the count of all.
  if (!m_pending) {
    hold.unlock();
    ThreadPool* pool = m_pool;
    pool->m_platform->Lock(pool->m_lock);
    const bool listed = m_free;
    pool->m_platform->UnLock(pool->m_lock);
    if (!listed) pool->SetFreeThread(this);
    return false;
  }
  const Job job = m_job;
  void* argument = m_argument;
  m_pending = false;
  hold.unlock();
  job(argument);
  ++m_jobsRun;
  hold.lock();
  // A job stored while this one ran is kept for the next wait.
  if (!m_pending) {
    m_job = nullptr;
    m_argument = nullptr;
  }
  const bool running = m_running;
  hold.unlock();
  m_pool->SetFreeThread(this);
  return running;
}

ThreadPool::ThreadPool(int n) : m_platform(Platform::m_pThis), m_lock(m_platform->NewLock()) {
  m_platform->Lock(m_lock);
  // A worker whose thread failed is dropped, leaving a gap in the indices: with n of 4 and the
  // second failing, three run, numbered 0, 2 and 3.
  for (int i = 0; i < n; ++i) {
    PoolThread* worker = new PoolThread(this, i);  // owned by m_all once started
    if (!worker->Start()) {
      delete worker;
      continue;
    }
    m_all.push_back(worker);
  }
  m_threadCount = static_cast<int>(m_all.size());
  m_platform->UnLock(m_lock);
}

ThreadPool::~ThreadPool() {
  std::printf("stop begin!\n");
  std::fflush(stdout);
  m_platform->Lock(m_lock);
  m_stopping = true;
  for (PoolThread* worker : m_all) worker->Stop();
  m_platform->UnLock(m_lock);
  // Every worker ends on the free list once its current job is done.
  for (;;) {
    m_platform->Sleep(10);
    m_platform->Lock(m_lock);
    const bool allFree = m_free.size() == m_all.size();
    m_platform->UnLock(m_lock);
    if (allFree) break;
  }
  for (PoolThread* worker : m_all) {
    m_platform->WaitThreadEnd(worker->m_thread);
    delete worker;
  }
  std::printf("stop over!\n");
  std::fflush(stdout);
  m_platform->FreeLock(m_lock);
  m_all.clear();
  m_free.clear();
}

PoolThread* ThreadPool::GetFreeThread() {
  m_platform->Lock(m_lock);
  PoolThread* worker = nullptr;
  if (!m_stopping && !m_free.empty()) {
    worker = m_free.front();
    m_free.pop_front();
    worker->m_free = false;
  }
  m_platform->UnLock(m_lock);
  return worker;
}

void ThreadPool::SetFreeThread(PoolThread* worker) {
  m_platform->Lock(m_lock);
  m_free.push_front(worker);
  worker->m_free = true;
  m_platform->UnLock(m_lock);
}
