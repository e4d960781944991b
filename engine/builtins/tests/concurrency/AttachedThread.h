// AttachedThread: a test thread attached to an engine for its whole life.
#ifndef QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_ATTACHEDTHREAD_H
#define QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_ATTACHEDTHREAD_H

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Eventually.h"
#include "QMObjectManager.h"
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

// Another attached thread holds object's write lock from construction (which
// returns once the lock is held; Held() tells whether it was granted) until
// the end of the scope.
class LockHeldElsewhere {
 public:
  LockHeldElsewhere(Quillmar* engine, IClassObject* object)
      : m_holder(std::make_unique<AttachedThread>(engine, [engine, object, this]() {
          m_held = engine->WriteLockQMClsObject(object);
          m_locked.set_value();
          m_release.get_future().wait();
          if (m_held) engine->WriteUnlockQMClsObject(object);
        })) {
    m_locked.get_future().wait();
  }
  ~LockHeldElsewhere() {
    m_release.set_value();
    m_holder.reset();
  }
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

  bool Held() const { return m_held; }

 private:
  std::promise<void> m_locked;
  std::promise<void> m_release;
  bool m_held = false;  // written before the holder signals, read after
  std::unique_ptr<AttachedThread> m_holder;  // last: starts after the promises exist
};

// Whether another attached thread can take (and then releases) object's
// write lock now.
inline bool LockableElsewhere(Quillmar* engine, IClassObject* object) {
  bool lockable = false;
  {
    AttachedThread other(engine, [&]() {
      lockable = engine->WriteLockQMClsObject(object);
      if (lockable) engine->WriteUnlockQMClsObject(object);
    });
  }
  return lockable;
}

// Whether three full passes complete back to back while another attached
// thread runs churn over and over (so each pass has script to stop), beside
// whatever wait the caller has set up. unblock(ran) runs once the passes
// completed or the hang guard gave up, to free what a stuck pass waits
// behind; then the churning thread runs finish once and leaves.
inline bool FullPassesBesideChurn(Quillmar* engine, const std::function<void()>& churn,
                                  const std::function<void()>& finish = [] {},
                                  const std::function<void(bool)>& unblock = [](bool) {}) {
  QMObjectManager& manager = engine->ObjectManager();
  manager.SetTorture(true);
  const int32_t passesBefore = manager.CompletedPasses();
  manager.RequestGC();
  std::atomic<bool> enough{false};
  bool ran = false;
  {
    AttachedThread churner(engine, [&]() {
      while (!enough.load()) churn();
      finish();
    });
    ran = Eventually([&]() { return manager.CompletedPasses() >= passesBefore + 3; });
    unblock(ran);
    enough.store(true);
  }
  manager.SetTorture(false);
  return ran;
}

#endif  // QM_ENGINE_BUILTINS_TESTS_CONCURRENCY_ATTACHEDTHREAD_H
