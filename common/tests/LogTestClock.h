// A settable wall clock for the logging tests: while a ScopedLogClock lives,
// the layouts and the file outputs read the moment it holds.
#ifndef QM_COMMON_TESTS_LOG_TEST_CLOCK_H
#define QM_COMMON_TESTS_LOG_TEST_CLOCK_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include "LoggerFormat.h"

class ScopedLogClock {
 public:
  explicit ScopedLogClock(time_t seconds, int32_t ms = 0) {
    Set(seconds, ms);
    SetLogClock(&Read);
  }
  ~ScopedLogClock() { SetLogClock(nullptr); }
  ScopedLogClock(const ScopedLogClock&) = delete;
  ScopedLogClock& operator=(const ScopedLogClock&) = delete;

  static void Set(time_t seconds, int32_t ms = 0) {
    s_micros.store(static_cast<int64_t>(seconds) * 1000000 + static_cast<int64_t>(ms) * 1000);
  }

  // The epoch time of a local date and time.
  static time_t Local(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
  }

 private:
  static void Read(struct timeval* now) {
    const int64_t micros = s_micros.load();
    now->tv_sec = static_cast<time_t>(micros / 1000000);
    now->tv_usec = static_cast<suseconds_t>(micros % 1000000);
  }
  static inline std::atomic<int64_t> s_micros{0};
};

#endif  // QM_COMMON_TESTS_LOG_TEST_CLOCK_H
