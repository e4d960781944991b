// The interpreter's paced passes run on its own thread while the collection
// thread runs full passes back to back: loops that make and drop values, and
// keep some of them, at the lowest memory level (the smallest budget, so the
// most paced passes). Every value a loop still holds must survive both kinds
// of pass with its contents: each loop checks what it kept and prints a sum
// that a freed or reused value would change.
#include <cstdint>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "Eventually.h"

namespace {
namespace QM_FILE_ID {

// Loop lengths: under the sanitizers a quarter (the thread sanitizer's
// stopped-world waits and the address sanitizer's poisoned pools make full
// passes back to back slow), still several paced budgets.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int32_t kLength = 1000;
#else
constexpr int32_t kLength = 4000;
#endif

struct PacedCase {
  const char* what;
  std::string body;      // main's body
  std::string expected;  // its printed lines
};

// The sum of strlen("v" + i) for i below n.
int32_t NamedLengths(int32_t n) {
  int32_t sum = 0;
  for (int32_t i = 0; i < n; i++) sum += static_cast<int32_t>(std::to_string(i).size()) + 1;
  return sum;
}

std::vector<PacedCase> Cases() {
  const std::string n = std::to_string(kLength);
  const std::string tenTimes = std::to_string(10 * kLength);
  const std::string fiveTimes = std::to_string(5 * kLength);
  return {
      {"a string built one character at a time, every hundredth kept",
       "var s = \"\"; var kept = new Array();\n"
       "for (var i = 0; i < " + n + "; i++) { s = s + \"x\"; if (i % 100 == 0) { kept.add(s); } }\n"
       "var sum = 0;\n"
       "for (var k = 0; k < kept.size(); k++) { if (strlen(kept[k]) == k * 100 + 1) { sum++; } }\n"
       "print strlen(s) + \" \" + sum;\n",
       n + " " + std::to_string(kLength / 100) + "\n"},
      {"small arrays made and dropped, every thousandth kept",
       "var kept = new Array(); var sum = 0;\n"
       "for (var i = 0; i < " + tenTimes + "; i++) {\n"
       "    var a = [i, i + 1]; sum = (sum + a[1] - a[0]) % 1000003;\n"
       "    if (i % 1000 == 0) { kept.add(a); }\n"
       "}\n"
       "var good = 0;\n"
       "for (var k = 0; k < kept.size(); k++) { if (kept[k][0] == k * 1000) { good++; } }\n"
       "print sum + \" \" + good;\n",
       tenTimes + " " + std::to_string(kLength / 100) + "\n"},
      {"script objects made and dropped, every thousandth kept",
       "var kept = new Array(); var sum = 0;\n"
       "for (var i = 0; i < " + fiveTimes + "; i++) {\n"
       "    var p = new Pair(i, \"v\" + i); sum = (sum + strlen(p.b)) % 1000003;\n"
       "    if (i % 1000 == 0) { kept.add(p); }\n"
       "}\n"
       "var good = 0;\n"
       "for (var k = 0; k < kept.size(); k++) { if (kept[k].b == \"v\" + kept[k].a) { good++; } }\n"
       "print sum + \" \" + good;\n",
       std::to_string(NamedLengths(5 * kLength)) + " " + std::to_string(5 * kLength / 1000) + "\n"},
      {"maps of strings made and dropped, one kept throughout",
       "var keep = new Map(); keep.set(\"first\", \"value \" + 1);\n"
       "for (var i = 0; i < " + n + "; i++) { var m = new Map(); m.set(\"k\" + i, \"v\" + i); }\n"
       "print keep.get(\"first\");\n",
       "value 1\n"},
  };
}

class PacedPassesTest : public EngineFixture {};

TEST_F(PacedPassesTest, HeldValuesSurvivePacedPassesBesideFullPasses) {
  for (const PacedCase& paced : Cases()) {
    SCOPED_TRACE(paced.what);
    MakeEngine(1);
    ASSERT_EQ(LoadAndLink({{"paced.qm", std::string("class Pair {\n"
                                                    "    var a; var b;\n"
                                                    "    function Pair(x, y) { a = x; b = y; }\n"
                                                    "}\n"
                                                    "function main() {\n") +
                                            paced.body + "}\n"}}),
              "");
    QMObjectManager& collector = engine->ObjectManager();
    const int32_t passesBefore = collector.CompletedPasses();
    collector.SetTorture(true);
    collector.RequestGC();
    // The collection thread may start, and end its first pass, well after
    // a run is over (a loaded machine starts threads late): the case runs
    // again until passes have completed beside it.
    bool wrong = false;
    EXPECT_TRUE(Eventually([&] {
      const std::string printed = Run("main");
      EXPECT_EQ(printed, paced.expected);
      wrong = printed != paced.expected;
      return wrong || collector.CompletedPasses() > passesBefore + 1;
    })) << "no pass completed beside the runs";
    collector.SetTorture(false);
    if (!wrong) {
      EXPECT_GT(collector.CompletedPasses(), passesBefore + 1);
    }
  }
}

}  // namespace QM_FILE_ID
}  // namespace
