// A platform whose threads start when the test says so: StartThread makes
// the thread at once, as ever, but its body waits at a gate until Open. When
// a thread's first step runs is not the starter's to choose (a loaded machine
// may run it hundreds of milliseconds later), and code that leans on an early
// start shows it here every time. Installed as Platform::m_pThis for the life
// of the object; the previous platform comes back on destruction, after the
// gate was opened, so no held thread outlives its test waiting.
#ifndef QM_COMMON_TESTS_GATED_STARTS_H
#define QM_COMMON_TESTS_GATED_STARTS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Platform.h"

class GatedStartPlatform : public PlatformLiunx {
 public:
  GatedStartPlatform() : m_installed((PlatformLiunx::GetPlatform(), Platform::m_pThis)) { Platform::m_pThis = this; }
  ~GatedStartPlatform() {
    Open();
    std::unique_lock<std::mutex> hold(m_lock);
    m_passedOne.wait(hold, [&] { return m_passed == m_made; });
    Platform::m_pThis = m_installed;
  }
  GatedStartPlatform(const GatedStartPlatform&) = delete;
  GatedStartPlatform& operator=(const GatedStartPlatform&) = delete;

  long StartThread(ThreadProc fn, void* arg) override {
    auto* start = new Start{this, fn, arg};
    {
      std::lock_guard<std::mutex> hold(m_lock);
      ++m_made;  // before the thread can pass
    }
    const long handle = PlatformLiunx::StartThread(&GatedStartPlatform::Body, start);
    if (handle == 0) {
      delete start;
      std::lock_guard<std::mutex> hold(m_lock);
      --m_made;
    }
    return handle;
  }

  // Lets every held thread, and every later one, run its body.
  void Open() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_open = true;
    m_opened.notify_all();
  }
  // Threads made since installation (held or not).
  int32_t Made() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_made;
  }

 private:
  struct Start {
    GatedStartPlatform* gate;
    ThreadProc fn;
    void* arg;
  };
  static void* Body(void* p) {
    const Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    {
      std::unique_lock<std::mutex> hold(start.gate->m_lock);
      start.gate->m_opened.wait(hold, [&] { return start.gate->m_open; });
      ++start.gate->m_passed;
      start.gate->m_passedOne.notify_all();
    }
    return start.fn(start.arg);
  }

  Platform* const m_installed;
  std::mutex m_lock;
  std::condition_variable m_opened;
  std::condition_variable m_passedOne;
  bool m_open = false;
  int32_t m_made = 0;    // threads started through the gate
  int32_t m_passed = 0;  // of them, those past it
};

#endif  // QM_COMMON_TESTS_GATED_STARTS_H
