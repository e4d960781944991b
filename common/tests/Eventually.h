// Waiting helper for tests of threads and processes: asserts "eventually"
// with a generous bound instead of a tight time window.
#ifndef QM_COMMON_TESTS_EVENTUALLY_H
#define QM_COMMON_TESTS_EVENTUALLY_H

#include <chrono>
#include <thread>

// Polls cond every 2 ms until it holds or about 10 s have passed; answers its
// last value.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

#endif  // QM_COMMON_TESTS_EVENTUALLY_H
