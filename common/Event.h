// Event: a wake-up object that keeps no signal.
//
// Wait blocks the calling thread until another thread wakes it or its time
// runs out. A wake-up only reaches threads that are waiting at that moment:
// one given while nobody waits is lost, and a thread that starts waiting
// afterwards is not ended by it.
//
// Each waiting thread is a node in a FIFO list under the mutex. EndWaitOne
// marks the oldest node woken and unlinks it, EndWaitAll does so for every
// node; a waiter returns "woken" only when its own node was marked, so a
// wake-up the system gives without cause never ends a wait, and one wake-up
// never ends two waits. Timed waits run against an absolute deadline on the
// monotonic clock, so changes of the wall clock do not shorten or stretch them.
#ifndef QM_COMMON_EVENT_H
#define QM_COMMON_EVENT_H

#include <pthread.h>

class Event {
 public:
  Event();
  // Wakes every waiter and returns once all of them have left Wait; only then
  // are the mutex and condition variable destroyed.
  ~Event();

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Waits for a wake-up. ms 0 waits without limit and answers false once
  // woken. ms > 0 waits at most ms milliseconds: true when the time ran out,
  // false when woken. A negative ms does not wait and answers true (timed out).
  bool Wait(int ms);
  // Wakes the thread that has waited longest, if any thread waits.
  void EndWaitOne();
  // Wakes every thread that waits now.
  void EndWaitAll();
  // There is no stored signal to reset: does nothing and answers true.
  bool ReSet();

 protected:
  // The number of threads waiting and not yet woken (for diagnostics and tests).
  int WaiterCount();

 private:
  // One waiting thread; lives on that thread's stack for the length of Wait.
  struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool woken = false;
  };

  void Unlink(Waiter* waiter);
  void WakeFirst();

  pthread_cond_t m_cond;    // signalled on every wake-up and when the last waiter leaves
  pthread_mutex_t m_mutex;  // guards every field below
  Waiter* m_head = nullptr; // waiters not yet woken, oldest first
  Waiter* m_tail = nullptr;
  int m_waiting = 0;        // length of the waiter list
  int m_inside = 0;         // threads inside Wait, woken or not
  bool m_closing = false;   // the destructor waits for m_inside to reach 0
};

#endif  // QM_COMMON_EVENT_H
