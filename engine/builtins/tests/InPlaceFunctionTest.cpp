// Global functions with an in-place form (strlen) on a real engine: the
// interpreter runs them on the call's own cells, so the tests look at what
// that must keep exact - the count of every byte (NUL bytes included) for
// strings and 0 for everything else, and the operand stack wherever the
// call stands: as a statement whose value is dropped, inside other calls and
// operators, in a condition, as a returned value, many thousand times over.
#include <string>

#include "../../host/tests/EngineFixture.h"

namespace {
namespace QM_FILE_ID {

class InPlaceFunctionTest : public EngineFixture {
 protected:
  std::string RunScript(const std::string& text) {
    const std::string linked = LoadAndLink({{"t.qm", text}});
    if (!linked.empty()) return "link: " + linked;
    return Run("main");
  }
};

TEST_F(InPlaceFunctionTest, StrlenCountsEveryByteOfAStringAndNothingElse) {
  EXPECT_EQ(RunScript(R"x(
function main() {
    print strlen("hello") + " " + strlen("") + " " + strlen("héllo");
    print strlen(base64_decode("YQBi")) + " " + strlen(base64_decode("AAAA"));
    print strlen(12) + " " + strlen() + " " + strlen(null) + " " + strlen(1.5) + " " + strlen(new Array());
    print strlen("ab", "cde");
}
)x"),
            "5 0 6\n3 3\n0 0 0 0 0\n2\n");
}

TEST_F(InPlaceFunctionTest, StrlenLeavesTheStackAsItFoundItWhereverItsCallStands) {
  EXPECT_EQ(RunScript(R"x(
function measure(s) { return strlen(s); }
function main() {
    var s = "abc";
    var total = 0;
    for (var i = 0; i < 100000; i++) {
        strlen(s);
        strlen(s + i, i);
        total += strlen(s);
    }
    print total;
    print strlen(strlen(s) + "x") + " " + strget("hello", strlen("he")) + " " + measure("four");
    if (strlen(s) == 3 && strlen(null) == 0) print "cond";
    var parts = [strlen("a"), strlen("bb"), measure(s + s)];
    print parts.get(0) + parts.get(1) + parts.get(2);
}
)x"),
            "300000\n2 llo 4\ncond\n9\n");
}

}  // namespace QM_FILE_ID
}  // namespace
