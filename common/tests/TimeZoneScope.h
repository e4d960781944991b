// TimeZoneScope: the TZ environment variable set for one scope (tzset
// applied), the old value put back at its end.
#ifndef QM_COMMON_TESTS_TIMEZONESCOPE_H
#define QM_COMMON_TESTS_TIMEZONESCOPE_H

#include <cstdlib>
#include <ctime>
#include <string>

class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    m_hadZone = old != nullptr;
    if (m_hadZone) m_oldZone = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZoneScope() {
    if (m_hadZone) {
      setenv("TZ", m_oldZone.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  bool m_hadZone = false;
  std::string m_oldZone;
};

#endif  // QM_COMMON_TESTS_TIMEZONESCOPE_H
