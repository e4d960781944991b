/*
 * Lets threads block until another thread wakes them, keeping no stored signal. Each Wait links a
 * node on its own stack into the list, and the wakers mark and unlink nodes from the head, then
 * broadcast the one condition variable. m_inside lets the destructor wait until every thread has
 * left Wait before it tears the mutex and condition variable down.
 */
#include "Event.h"

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace {

// now + ms on the monotonic clock, the clock the condition variable waits on.
timespec MonotonicDeadline(int ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Example: tv_nsec 900000000 and ms 1500 give nanos 1400000000, so tv_sec grows by 1 + 1 and
  // tv_nsec becomes 400000000.
  const int64_t nanos = static_cast<int64_t>(deadline.tv_nsec) + static_cast<int64_t>(ms % 1000) * 1000000;
  deadline.tv_sec += static_cast<time_t>(ms / 1000 + nanos / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
  return deadline;
}

}  // namespace

Event::Event() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // MonotonicDeadline reads CLOCK_MONOTONIC, so timedwait must measure its deadline on the same
  // clock.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_cond, &attr);
  pthread_condattr_destroy(&attr);
  pthread_mutex_init(&m_mutex, nullptr);
}

Event::~Event() {
  pthread_mutex_lock(&m_mutex);
  while (m_head) WakeFirst();
  m_closing = true;
  pthread_cond_broadcast(&m_cond);
  while (m_inside > 0) pthread_cond_wait(&m_cond, &m_mutex);
  pthread_mutex_unlock(&m_mutex);
  pthread_mutex_destroy(&m_mutex);
  pthread_cond_destroy(&m_cond);
}

void Event::Unlink(Waiter* waiter) {
  (waiter->prev ? waiter->prev->next : m_head) = waiter->next;
  (waiter->next ? waiter->next->prev : m_tail) = waiter->prev;
  waiter->prev = waiter->next = nullptr;
  --m_waiting;
}

void Event::WakeFirst() {
  Waiter* first = m_head;
  Unlink(first);
  first->woken = true;
}

bool Event::Wait(int ms) {
  if (ms < 0) return true;
  const timespec deadline = ms > 0 ? MonotonicDeadline(ms) : timespec{};

  pthread_mutex_lock(&m_mutex);
  // The node lives on this stack, so it must be off the list before Wait returns: WakeFirst
  // unlinks woken nodes, and the timeout path below unlinks the rest.
  Waiter self;
  self.prev = m_tail;
  (m_tail ? m_tail->next : m_head) = &self;
  m_tail = &self;
  ++m_waiting;
  ++m_inside;

  while (!self.woken) {
    if (ms == 0) {
      pthread_cond_wait(&m_cond, &m_mutex);
    } else if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  // A wake-up that raced with the deadline still counts as a wake-up.
  const bool timedOut = !self.woken;
  if (timedOut) Unlink(&self);
  // The destructor waits on this same condition variable; the last thread to leave wakes it.
  if (--m_inside == 0 && m_closing) pthread_cond_broadcast(&m_cond);
  pthread_mutex_unlock(&m_mutex);
  return timedOut;
}

void Event::EndWaitOne() {
  pthread_mutex_lock(&m_mutex);
  if (m_head) {
    WakeFirst();
    // One condition variable serves every waiter: wake them all, and each
    // one that finds its node unmarked waits on.
    pthread_cond_broadcast(&m_cond);
  }
  pthread_mutex_unlock(&m_mutex);
}

void Event::EndWaitAll() {
  pthread_mutex_lock(&m_mutex);
  if (m_head) {
    while (m_head) WakeFirst();
    pthread_cond_broadcast(&m_cond);
  }
  pthread_mutex_unlock(&m_mutex);
}

bool Event::ReSet() { return true; }

int Event::WaiterCount() {
  pthread_mutex_lock(&m_mutex);
  const int count = m_waiting;
  pthread_mutex_unlock(&m_mutex);
  return count;
}
