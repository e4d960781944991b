// The Range parser on arbitrary text: no crash, true exactly when one range
// is held, and every held range has the shape the static-file writer reads.
#include <string>

#include "FuzzEntry.h"
#include "HttpDefine.h"

QM_FUZZ_ENTRY(RangeFuzz) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HttpRange range;
  const bool one = range.Init(text.c_str());
  QM_FUZZ_CHECK(one == (range.m_ranges.size() == 1));
  for (const HttpRange::Range& held : range.m_ranges) {
    if (held.start < 0) {
      QM_FUZZ_CHECK(held.end == -1);  // a suffix
    } else {
      QM_FUZZ_CHECK(held.start != 0 || held.end != 0);
      QM_FUZZ_CHECK(held.end <= 0 || held.start < held.end);
    }
  }
  return 0;
}
