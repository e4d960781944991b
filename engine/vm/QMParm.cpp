/*
 * Applies host-chosen collector settings: a young or small period also derives a threshold, and a
 * memory level copies one table row into five thresholds. Out-of-range input changes nothing.
 */
#include "QMParm.h"

namespace {

// One memory level's thresholds.
struct MemoryLevelRow {
  int32_t TS;
  int32_t TO;
  int32_t CCP;
  int32_t TH;
  int32_t GH;
};

// Levels 1..10 (index level - 1). Level 5 equals the defaults; levels 6 and 8
// hold 65535, not 65536.
constexpr int32_t kMemoryLevelCount = 10;
constexpr MemoryLevelRow kMemoryLevels[kMemoryLevelCount] = {
    // TS     TO       CCP  TH      GH
    {2048, 2048, 32, 1024, 512},
    {2048, 4096, 32, 2048, 1024},
    {2048, 8192, 64, 4096, 2048},
    {2048, 16384, 64, 6144, 4096},
    {4096, 32768, 64, 8192, 4096},
    {4096, 65535, 64, 16384, 8192},
    {4096, 131072, 64, 32768, 8192},
    {8192, 262144, 64, 65535, 8192},
    {8192, 524288, 64, 131072, 8192},
    {8192, 1048576, 64, 262144, 16384},
};

}  // namespace

void QMParm::SetYoungGcTime(int32_t seconds) {
  if (seconds < 1 || seconds > 6) return;
  YGT = seconds;
  // Ceiling division: seconds 4 gives (30 + 3) / 4 = 8, where plain 30 / 4 would give 7.
  YTO = (30 + seconds - 1) / seconds;
}

void QMParm::SetSmallGCTime(int32_t seconds) {
  if (seconds < 10 || seconds > 90) return;
  SGT = seconds;
  // Truncated: 90 gives 80, 70 gives 102.
  OTF = 7200 / seconds;
}

void QMParm::SetFullGcTime(int32_t seconds) {
  if (seconds < 120 || seconds > 86400) return;
  FGT = seconds;
}

void QMParm::SetMemeryOptimizeLevel(int32_t level) {
  if (level < 1 || level > kMemoryLevelCount) return;
  const MemoryLevelRow& row = kMemoryLevels[level - 1];
  // Each field is stored on its own, so another thread may briefly see some thresholds from the
  // new row and some from the old.
  MOL = level;
  TS = row.TS;
  TO = row.TO;
  CCP = row.CCP;
  TH = row.TH;
  GH = row.GH;
}
