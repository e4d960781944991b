// AttachedThread: a test thread attached to an engine for its whole life.
#ifndef QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_ATTACHEDTHREAD_H
#define QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_ATTACHEDTHREAD_H

#include <thread>

#include "Quillmar.h"

// A thread of its own attached to the engine for its whole life.
class AttachedThread {
 public:
  template <typename Body>
  AttachedThread(Quillmar* engine, Body body)
      : m_thread([engine, body]() {
          if (engine->ThreadBegin() <= 0) return;
          body();
          engine->ThreadEnd(0);
        }) {}
  ~AttachedThread() { m_thread.join(); }
  AttachedThread(const AttachedThread&) = delete;
  AttachedThread& operator=(const AttachedThread&) = delete;

 private:
  std::thread m_thread;
};

#endif  // QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_ATTACHEDTHREAD_H
