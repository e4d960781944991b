// QMParm: the collector's settings held by the engine.
//
// The host sets them through the engine interface before the first thread
// attaches. The three timer periods (YGT, SGT, FGT) are read once, when the
// collection thread starts; the thresholds (YTO, CCP, TO, TH, GH) are read at
// every use, so a later memory level or young period changes the passes that
// follow. Because those readers run on interpreter threads and the collection
// thread while a host thread may still call a setter, every field is an
// atomic 32-bit word (plain loads on the target; no lock).
//
// A setter ignores a value outside its range and reports nothing. The
// defaults are not all values a setter could produce: FGT 45 lies below the
// smallest full period a setter accepts (120), and OTF 360 is not what the
// default SGT would give (720).
#ifndef QM_ENGINE_VM_QMPARM_H
#define QM_ENGINE_VM_QMPARM_H

#include <atomic>
#include <cstdint>

class QMParm {
 public:
  QMParm() = default;

  QMParm(const QMParm&) = delete;
  QMParm& operator=(const QMParm&) = delete;

  // 1 to 6 seconds: YGT, and YTO = 30 / seconds rounded up.
  void SetYoungGcTime(int32_t seconds);
  // 10 to 90 seconds: SGT, and OTF = 7200 / seconds truncated.
  void SetSmallGCTime(int32_t seconds);
  // 120 to 86400 seconds: FGT.
  void SetFullGcTime(int32_t seconds);
  // Level 1 to 10: MOL, and the level's row into TS, TO, CCP, TH and GH.
  void SetMemeryOptimizeLevel(int32_t level);

  std::atomic<int32_t> YGT{2};      // young timer period, seconds
  std::atomic<int32_t> SGT{10};     // small timer period, seconds
  std::atomic<int32_t> FGT{45};     // full timer period, seconds; no full timer when <= 0
  std::atomic<int32_t> YTO{15};     // referenced young passes before promotion
  std::atomic<int32_t> OTF{360};    // derived from SGT; only logged
  std::atomic<int32_t> CCP{64};     // largest property capacity a cleared object keeps
  std::atomic<int32_t> TS{4096};    // set by the memory level; only logged
  std::atomic<int32_t> TO{32768};   // object free-list threshold of an interpreter
  std::atomic<int32_t> TH{8192};    // handle free-list threshold of an interpreter
  std::atomic<int32_t> GH{4096};    // handle free-list threshold of the collector
  std::atomic<int32_t> MOL{5};      // memory level
};

#endif  // QM_ENGINE_VM_QMPARM_H
