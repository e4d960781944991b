// Waiting helper for tests of threads and processes: asserts "eventually"
// with a generous bound instead of a tight time window.
#ifndef QM_COMMON_TESTS_EVENTUALLY_H
#define QM_COMMON_TESTS_EVENTUALLY_H

#include <algorithm>
#include <chrono>
#include <thread>

// Polls cond until it holds or about 10 s have passed; answers its last
// value. The pause between polls starts at 20 us and doubles up to 2 ms:
// most conditions hold within a few hundred microseconds, and loops that
// wait thousands of times would otherwise sleep 2 ms each.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::chrono::microseconds pause(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  return cond();
}

#endif  // QM_COMMON_TESTS_EVENTUALLY_H
