// strsplit and strjoin on a real engine: the edges of cutting (separators at
// the ends, runs, multi-byte separators, texts that end at a NUL byte), and
// large inputs whose pieces must come back byte for byte after the
// interpreter's passes ran over them; joins whose later elements are far
// longer or shorter than the first ones, or not strings at all.
#include <string>

#include "../../host/tests/EngineFixture.h"

namespace {
namespace QM_FILE_ID {

// show(v) renders an Array as ['a', 'b'], anything else as STRING(v);
// piece(i) is the i-th of a fixed sequence of texts of 1 to 600 bytes,
// none holding ';'.
constexpr const char* kHelpers = R"x(
function show(v) {
    if (QMType(v) != "Array") return STRING(v);
    var out = "[";
    for (var i = 0; i < v.size(); i++) {
        if (i > 0) out = out + ", ";
        out = out + "'" + STRING(v.get(i)) + "'";
    }
    return out + "]";
}
var pool = null;
function piece(i) {
    if (pool == null) {
        pool = "abcdefghijklmnopqrstuvwxyz0123456789";
        while (strlen(pool) < 4096) pool = pool + pool;
    }
    var start = i % 97;
    return strget(pool, start, start + 1 + (i * 7919) % 600);
}
)x";

class SplitJoinTest : public EngineFixture {
 protected:
  std::string RunScript(const std::string& body) {
    const std::string linked = LoadAndLink({{"t.qm", std::string(kHelpers) + "function main() {\n" + body + "\n}\n"}});
    if (!linked.empty()) return "link: " + linked;
    return Run("main");
  }
};

TEST_F(SplitJoinTest, SplitCutsAtWholeSeparatorsAndFoldsRuns) {
  EXPECT_EQ(RunScript(R"x(
    print show(strsplit("::a::b::", "::"));
    print show(strsplit("a::::b", "::"));
    print show(strsplit("a:::b", "::"));
    print show(strsplit("a:b", "::"));
    print show(strsplit("<=>", "<=>"));
    print show(strsplit("x<=>y<=><=>z", "<=>"));
    print show(strsplit("ab", ""));
    print show(strsplit("a,b", "ab,"));
    var nul = base64_decode("YSxiAGMsZA==");
    print strlen(nul) + " " + show(strsplit(nul, ","));
    print show(strsplit("a,b", base64_decode("LABi")));
    print show(strsplit(base64_decode("AGEsYg=="), ","));
)x"),
            "['', 'a', 'b', '']\n"
            "['a', 'b']\n"
            "['a', 'b']\n"
            "['a:b']\n"
            "['', '']\n"
            "['x', 'y', 'z']\n"
            "['', '', '']\n"
            "['a,b']\n"
            "7 ['a', 'b']\n"
            "['a', 'b']\n"
            "null\n");
}

// A one-byte separator is searched for as a byte: its runs fold wherever
// they stand (start, middle, end, the whole text), a lone one at either end
// still gives its empty piece, and other bytes never cut.
TEST_F(SplitJoinTest, OneByteSeparatorsFoldRunsAsLongerOnesDo) {
  EXPECT_EQ(RunScript(R"x(
    print show(strsplit("a,,,b", ","));
    print show(strsplit(",,,a", ","));
    print show(strsplit("a,,,", ","));
    print show(strsplit(",,,", ","));
    print show(strsplit(",a,", ","));
    print show(strsplit(",,a,,b,,", ","));
    print show(strsplit("a;b", ","));
    print show(strsplit("x", ","));
    print show(strsplit("ab,c", ","));
)x"),
            "['a', 'b']\n"
            "['', 'a']\n"
            "['a', '']\n"
            "['', '']\n"
            "['', 'a', '']\n"
            "['', 'a', 'b', '']\n"
            "['a;b']\n"
            "['x']\n"
            "['ab', 'c']\n");
}

// Thousands of pieces of every length from 1 to 600 bytes (inline ones
// included) go through a join and a split; then a few hundred thousand
// strings are made and dropped, so the passes run over the pieces while
// only the Array holds them, and every piece must still read the same.
TEST_F(SplitJoinTest, LargeSplitsKeepEveryPieceAcrossPasses) {
  EXPECT_EQ(RunScript(R"x(
    var n = 20000;
    var parts = [];
    var total = 0;
    for (var i = 0; i < n; i++) { parts.add(piece(i)); total += strlen(piece(i)); }
    var text = strjoin(parts, ";");
    print (strlen(text) == total + n - 1);
    var back = strsplit(text, ";");
    var twice = strsplit(";" + text + ";", ";");
    for (var k = 0; k < 300000; k++) { var dropped = "d" + k; }
    var same = back.size() == n && twice.size() == n + 2;
    for (var i = 0; i < n; i++) {
        if (back.get(i) != piece(i) || twice.get(i + 1) != piece(i)) same = false;
    }
    print same + " " + strlen(twice.get(0)) + " " + strlen(twice.get(n + 1));
)x"),
            "1\n1 0 0\n");
}

// A few pieces of a large split, kept after the split's Array was dropped,
// outlive the pieces made beside them: the passes free those around them,
// and the kept ones must read the same until they are dropped too.
TEST_F(SplitJoinTest, PiecesKeptFromADroppedSplitOutliveTheRest) {
  EXPECT_EQ(RunScript(R"x(
    var n = 30000;
    var parts = [];
    for (var i = 0; i < n; i++) { parts.add(piece(i % 50)); }
    var kept = [];
    var pieces = strsplit(strjoin(parts, ","), ",");
    for (var i = 0; i < n; i += 997) { kept.add(pieces.get(i)); }
    kept.add(pieces.get(n - 1));
    pieces = null;
    parts = null;
    for (var k = 0; k < 300000; k++) { var dropped = "d" + k; }
    var same = true;
    for (var j = 0; j < kept.size() - 1; j++) { if (kept.get(j) != piece(j * 997 % 50)) same = false; }
    print same + " " + kept.size() + " " + (kept.get(kept.size() - 1) == piece((n - 1) % 50));
)x"),
            "1 32 1\n");
}

// The room of a join is sized from its first elements: elements far longer
// than those make it grow (several times), far shorter ones leave it too
// large, and the text must be exact either way. Elements that are not
// strings, or byte strings with a NUL, past the first ones still join as
// their texts.
TEST_F(SplitJoinTest, JoinsAreExactWhateverTheFirstElementsPromise) {
  EXPECT_EQ(RunScript(R"x(
    var big = piece(599);
    while (strlen(big) < 40000) big = big + big;
    var longLater = [];
    for (var i = 0; i < 64; i++) { longLater.add(piece(i)); }
    for (var i = 0; i < 300; i++) { longLater.add(big + i); }
    var joined = strjoin(longLater, "--");
    var back = strsplit(joined, "--");
    var same = back.size() == longLater.size();
    for (var i = 0; i < back.size(); i++) { if (back.get(i) != longLater.get(i)) same = false; }
    var length = 363 * 2 + 300 * strlen(big);
    for (var i = 0; i < 64; i++) { length += strlen(piece(i)); }
    for (var i = 0; i < 300; i++) { length += strlen("" + i); }
    print same + " " + (strlen(joined) == length);
    var shortLater = [];
    for (var i = 0; i < 64; i++) { shortLater.add(big); }
    for (var i = 0; i < 5000; i++) { shortLater.add(""); }
    var joined2 = strjoin(shortLater, "");
    print (strlen(joined2) == 64 * strlen(big)) + " " + (strget(joined2, strlen(big) - 3, strlen(big) + 3) == strget(big, strlen(big) - 3, strlen(big)) + strget(big, 0, 3));
    var mixed = [];
    for (var i = 0; i < 100; i++) { mixed.add("a"); }
    mixed.add(5);
    mixed.add(base64_decode("YgBj"));
    var joined3 = strjoin(mixed, ",");
    print strlen(joined3) + " " + strget(joined3, 196, strlen(joined3));
    var nulLater = [];
    for (var i = 0; i < 70; i++) { nulLater.add("a"); }
    nulLater.add(base64_decode("YgBj"));
    nulLater.add("d");
    var joined4 = strjoin(nulLater, "");
    print strlen(joined4) + " " + strget(joined4, 68, strlen(joined4));
    print "[" + strjoin([], ";") + "] [" + strjoin(["one"], ";") + "]";
)x"),
            "1 1\n1 1\n203 a,a,5,b\n72 aabd\n[] [one]\n");
}

}  // namespace QM_FILE_ID
}  // namespace
