// The rounds of a threaded stress test: the given number, a tenth of it under
// the thread sanitizer, which runs such loops many times slower.
#ifndef QM_COMMON_TESTS_STRESSROUNDS_H
#define QM_COMMON_TESTS_STRESSROUNDS_H

#include <cstdint>

constexpr int32_t StressRounds(int32_t rounds) {
#if defined(__SANITIZE_THREAD__)
  return rounds / 10;
#else
  return rounds;
#endif
}

#endif  // QM_COMMON_TESTS_STRESSROUNDS_H
