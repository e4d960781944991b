// Collector settings: defaults, the memory-level rows and the setter bounds.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "QMParm.h"

namespace {
namespace QM_FILE_ID {

// Every field, in the order of the collector's start-up line.
struct Fields {
  // The order matches Read and Show, so a failure message lists the fields in that same order.
  int32_t YGT, SGT, FGT, MOL, YTO, OTF, TS, TO, TH, GH, CCP;
  // The defaulted comparison (C++20) compares every field, so any stray change to a field fails
  // the check.
  bool operator==(const Fields&) const = default;
};

// Copies every field into a Fields value so that whole settings compare with one EXPECT_EQ.
Fields Read(const QMParm& parm) {
  return {parm.YGT, parm.SGT, parm.FGT, parm.MOL, parm.YTO, parm.OTF,
          parm.TS,  parm.TO,  parm.TH,  parm.GH,  parm.CCP};
}

// Prints each field with its name, so a failure shows the whole setting and not only the fact that
// it differs.
std::string Show(const Fields& f) {
  return "YGT " + std::to_string(f.YGT) + " SGT " + std::to_string(f.SGT) + " FGT " + std::to_string(f.FGT) +
         " MOL " + std::to_string(f.MOL) + " YTO " + std::to_string(f.YTO) + " OTF " + std::to_string(f.OTF) +
         " TS " + std::to_string(f.TS) + " TO " + std::to_string(f.TO) + " TH " + std::to_string(f.TH) + " GH " +
         std::to_string(f.GH) + " CCP " + std::to_string(f.CCP);
}

// These defaults equal the level-5 row below (TS 4096, TO 32768, CCP 64, TH 8192, GH 4096), which
// is why a fresh QMParm reads as level 5.
constexpr Fields kDefaults = {2, 10, 45, 5, 15, 360, 4096, 32768, 8192, 4096, 64};

TEST(QMParmTest, DefaultsAreLevelFive) {
  QMParm parm;
  EXPECT_EQ(Read(parm), kDefaults) << Show(Read(parm));
}

// A level sets MOL and its five row fields. Every other field keeps its default.
TEST(QMParmTest, MemoryLevelRows) {
  struct Row {
    int32_t TS, TO, CCP, TH, GH;
  };
  const std::array<Row, 10> rows = {{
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
  }};
  // Level n reads rows[n - 1], so levels 1 to 10 cover all ten rows.
  for (int32_t level = 1; level <= 10; ++level) {
    const Row& row = rows[static_cast<size_t>(level - 1)];
    QMParm parm;
    parm.SetMemeryOptimizeLevel(level);
    Fields expected = kDefaults;
    expected.MOL = level;
    expected.TS = row.TS;
    expected.TO = row.TO;
    expected.CCP = row.CCP;
    expected.TH = row.TH;
    expected.GH = row.GH;
    EXPECT_EQ(Read(parm), expected) << "level " << level << ": " << Show(Read(parm));
  }
}

// Accepted ranges are young 1–6, small 10–90, full 120–86400 and level 1–10. Any value outside its
// range leaves every field at its default. The young setter also recomputes YTO (3 gives 10, 4
// gives 8), and the small setter recomputes OTF (90 gives 80, 70 gives 102). Even 10, the default
// SGT, sets OTF to 720 rather than the default 360.
TEST(QMParmTest, SettersAcceptOnlyTheirRanges) {
  struct Case {
    const char* name;
    std::function<void(QMParm&)> set;
    // When the change is null, the setter must leave the settings exactly equal to kDefaults.
    std::function<void(Fields&)> change;  // empty: the value is ignored
  };
  const Case cases[] = {
      {"young 0", [](QMParm& p) { p.SetYoungGcTime(0); }, nullptr},
      {"young 1", [](QMParm& p) { p.SetYoungGcTime(1); }, [](Fields& f) { f.YGT = 1; f.YTO = 30; }},
      {"young 3", [](QMParm& p) { p.SetYoungGcTime(3); }, [](Fields& f) { f.YGT = 3; f.YTO = 10; }},
      {"young 4", [](QMParm& p) { p.SetYoungGcTime(4); }, [](Fields& f) { f.YGT = 4; f.YTO = 8; }},
      {"young 5", [](QMParm& p) { p.SetYoungGcTime(5); }, [](Fields& f) { f.YGT = 5; f.YTO = 6; }},
      {"young 6", [](QMParm& p) { p.SetYoungGcTime(6); }, [](Fields& f) { f.YGT = 6; f.YTO = 5; }},
      {"young 7", [](QMParm& p) { p.SetYoungGcTime(7); }, nullptr},
      {"small 9", [](QMParm& p) { p.SetSmallGCTime(9); }, nullptr},
      {"small 10", [](QMParm& p) { p.SetSmallGCTime(10); }, [](Fields& f) { f.SGT = 10; f.OTF = 720; }},
      {"small 90", [](QMParm& p) { p.SetSmallGCTime(90); }, [](Fields& f) { f.SGT = 90; f.OTF = 80; }},
      {"small 70", [](QMParm& p) { p.SetSmallGCTime(70); }, [](Fields& f) { f.SGT = 70; f.OTF = 102; }},
      {"small 91", [](QMParm& p) { p.SetSmallGCTime(91); }, nullptr},
      {"full 119", [](QMParm& p) { p.SetFullGcTime(119); }, nullptr},
      {"full 120", [](QMParm& p) { p.SetFullGcTime(120); }, [](Fields& f) { f.FGT = 120; }},
      {"full 86400", [](QMParm& p) { p.SetFullGcTime(86400); }, [](Fields& f) { f.FGT = 86400; }},
      {"full 86401", [](QMParm& p) { p.SetFullGcTime(86401); }, nullptr},
      {"full 0", [](QMParm& p) { p.SetFullGcTime(0); }, nullptr},
      {"level 0", [](QMParm& p) { p.SetMemeryOptimizeLevel(0); }, nullptr},
      {"level -1", [](QMParm& p) { p.SetMemeryOptimizeLevel(-1); }, nullptr},
      {"level 11", [](QMParm& p) { p.SetMemeryOptimizeLevel(11); }, nullptr},
  };
  for (const Case& c : cases) {
    QMParm parm;
    c.set(parm);
    Fields expected = kDefaults;
    if (c.change) c.change(expected);
    EXPECT_EQ(Read(parm), expected) << c.name << ": " << Show(Read(parm));
  }
}

}  // namespace QM_FILE_ID
}  // namespace
