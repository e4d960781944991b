// Waiting helpers for tests of threads and processes: a test waits for the
// event that proves its state; the deadline only guards against a hang, so
// it is minutes long (longer under a sanitizer), never a claim about speed.
#ifndef QM_COMMON_TESTS_EVENTUALLY_H
#define QM_COMMON_TESTS_EVENTUALLY_H

#include <algorithm>
#include <chrono>
#include <thread>

// How long a wait may last before the test calls it a hang: two minutes,
// doubled under a sanitizer, which runs threaded code many times slower.
// It stays below the test's own time limit, so a hang is reported by the
// assertion that waited rather than by the kill.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds kHangGuard{240};
#else
inline constexpr std::chrono::seconds kHangGuard{120};
#endif

// Polls cond until it holds or the hang guard has passed; answers its last
// value. The pause between polls starts at 20 us and doubles up to 2 ms:
// most conditions hold within a few hundred microseconds, and loops that
// wait thousands of times would otherwise sleep 2 ms each.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  std::chrono::microseconds pause(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  return cond();
}

#endif  // QM_COMMON_TESTS_EVENTUALLY_H
