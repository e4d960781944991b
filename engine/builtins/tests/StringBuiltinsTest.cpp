// sprintf and RegEx on a real engine, each as a table of script expressions
// and the text print shows for them; and what must never happen whatever a
// script passes: formats asking for texts beyond the longest string, and
// patterns the library rejects. (Long RegEx subjects, which run on helper
// threads, are tested in concurrency/.)
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../../host/tests/EngineFixture.h"
#include "SeedReplay.h"

int DecodeFuzz(const uint8_t* data, size_t size);

namespace {
namespace QM_FILE_ID {

// One script expression and what print shows for it.
struct Printed {
  std::string expression;
  std::string expected;
};

// Renders Arrays (nested too) as ['a', 'b'], every other value as STRING;
// re makes a RegEx.
constexpr const char* kShow = R"(
function re(pattern, options) { return new RegEx(pattern, options); }
function show(v) {
    if (QMType(v) != "Array") return STRING(v);
    var out = "[";
    for (var i = 0; i < v.size(); i++) {
        if (i > 0) out = out + ", ";
        var e = v.get(i);
        if (QMType(e) == "Array") out = out + show(e); else out = out + "'" + STRING(e) + "'";
    }
    return out + "]";
}
)";

class StringBuiltinsTest : public EngineFixture {
 protected:
  // Prints every expression through show in one script run and checks each
  // line.
  void ExpectPrinted(const std::vector<Printed>& table) {
    std::string body;
    for (const Printed& row : table) body += "    print \"<\" + show(" + row.expression + ") + \">\";\n";
    ASSERT_EQ(LoadAndLink({{"t.qm", std::string(kShow) + "function main() {\n" + body + "}\n"}}), "");
    const std::string printed = Run("main");
    size_t at = 0;
    for (const Printed& row : table) {
      const size_t end = printed.find(">\n", at);
      ASSERT_NE(end, std::string::npos) << printed;
      EXPECT_EQ(printed.substr(at + 1, end - at - 1), row.expected) << row.expression;
      at = end + 2;
    }
    EXPECT_EQ(at, printed.size()) << printed;
  }
};

TEST_F(StringBuiltinsTest, SprintfFormatsByItsDirectiveLanguage) {
  ExpectPrinted({
      {R"x(sprintf("%d-%s", 5, "x"))x", "5-x"},
      {R"x(sprintf("%5d|", 42))x", "   42|"},
      {R"x(sprintf("%-5d|", 42))x", "42   |"},
      {R"x(sprintf("%`05d", 42))x", "00042"},
      {R"x(sprintf("%`*8s", "ab"))x", "******ab"},
      {R"x(sprintf("%-`x4d|", 7))x", "7xxx|"},
      {R"x(sprintf("%-5d|%5d", 1, 2))x", "1    |    2"},
      {R"x(sprintf("%+d %+d %+d", 5, 0, -5))x", "+5 0 -5"},
      {R"x(sprintf("%+5d", 3))x", "    +3"},
      {R"x(sprintf("%+f %+a", 1.5, 5))x", "+1.500000 +5"},
      {R"x(sprintf("%x %X %o %u %c", 255, 255, 8, -1, 65))x", "ff FF 10 4294967295 A"},
      {R"x(sprintf("%+x|%3c|", 255, 0))x", "ff|  |"},
      {R"x(sprintf("%d %u %a", UINT(4294967295), UINT(4294967295), UINT(4294967295)))x", "-1 4294967295 4294967295"},
      {R"x(sprintf("%d %x", LONG("1099511627776"), LONG("1099511627776")))x", "1099511627776 0"},
      {R"x(sprintf("%d %d %d", 2.9, true, "12abc"))x", "2 1 12"},
      {R"x(sprintf("%f", 1.5))x", "1.500000"},
      {R"x(sprintf("%.2f", 2))x", "2.00"},
      {R"x(sprintf("%.0f", 2.5))x", "2.500000"},
      {R"x(sprintf("%.10f", 0.1))x", "0.1000000015"},
      {R"x(sprintf("%f", "3.25"))x", "3.250000"},
      {R"x(sprintf("%.2a", 1.5))x", "1.50"},
      {R"x(sprintf("%a %a %a %a", 1, true, null, "x"))x", "1 true null x"},
      {R"x(sprintf("%s %s", 3, null))x", "3 null"},
      {R"x(sprintf("%s"))x", ""},
      {R"x(sprintf("%5s|"))x", "     |"},
      {R"x(sprintf("%d %d", 7))x", "7 0"},
      {R"x(sprintf("%f"))x", "0.0"},
      {R"x(sprintf("100%%"))x", "100%"},
      {R"x(sprintf("%5%"))x", "%"},
      {R"x(sprintf("%ld", 5))x", "d"},
      {R"x(sprintf("abc%"))x", "abc"},
      {R"x(sprintf("x%`"))x", "x"},
      {R"x(sprintf("x%5"))x", "x"},
      {R"x(sprintf("x%.3"))x", "x"},
      {R"x(sprintf(5))x", ""},
      {R"x(sprintf())x", ""},
  });
}

// Widths beyond the longest string fail like exhausted string memory, with
// nothing allocated for them, and leave the engine working.
TEST_F(StringBuiltinsTest, SprintfRefusesOutputsBeyondTheLongestString) {
  ASSERT_EQ(LoadAndLink({{"t.qm", R"x(
function huge() { print sprintf("%99999999999d", 1); }
function wrapped() { print sprintf("%4294967296d", 1); }
function padded() { print sprintf("%-`x2147483648d", 1); }
function caught() {
    try { sprintf("%2147483648s", "a"); } catch (e) { print e; }
    print sprintf("%3d|", 1);
}
)x"}}),
            "");
  const std::string failure = "failed: MemoryException: out of memory in native function 'sprintf'";
  const std::string huge = Run("huge");
  EXPECT_NE(huge.find(failure), std::string::npos) << huge;
  EXPECT_NE(Run("wrapped").find(failure), std::string::npos);
  EXPECT_NE(Run("padded").find(failure), std::string::npos);
  EXPECT_EQ(Run("caught"), "MemoryException: out of memory in native function 'sprintf'\nat caught [t.qm:6]\n  1|\n");
}

// A replacement whose result would pass the longest string (2^31 - 1 bytes)
// raises MemoryException, as sprintf does; null stays the answer to bad
// arguments. The counted form of strreplace is refused before anything is
// built. (RegEx.replace and strreplace by search text refuse the same way,
// but only after building up to the limit: gigabytes, too much for a test.)
TEST_F(StringBuiltinsTest, ACountedReplacementPastTheLongestStringRaises) {
  ASSERT_EQ(LoadAndLink({{"t.qm", R"x(
function counted() {
    try { print strreplace("x", "", sprintf("%2048s", ""), 1048576); } catch (e) { print e; }
    print strreplace("x", "", "ab", 3);
    print strreplace(1, "", "ab", 3);
}
)x"}}),
            "");
  const std::string counted = Run("counted");
  EXPECT_EQ(counted.substr(0, counted.find('\n')), "MemoryException: out of memory in native function 'strreplace'");
  EXPECT_EQ(counted.substr(counted.size() - 14), "\nabababx\nnull\n") << counted;
}

TEST_F(StringBuiltinsTest, RegExResultsTakeTheShapeTheirOptionsAsk) {
  ExpectPrinted({
      {R"x(re("a+").match("aaa"))x", "aaa"},
      {R"x(re("a+").match("aab"))x", "null"},
      {R"x(re("a*").match(""))x", "null"},
      {R"x(re("a*", "b").match(""))x", "false"},
      {R"x(re("([0-9]+)-([0-9]+)", "c").match("12-34"))x", "['12-34', '12', '34']"},
      {R"x(re("([0-9]+)-([0-9]+)").match("12-34"))x", "12-34"},
      {R"x(re("[0-9]+", "g").match("12"))x", "12"},
      {R"x(re("[0-9]+", "b").matchAll("12"))x", "true"},
      {R"x(re("(a)|(b)", "c").search("xb"))x", "['b', '', 'b']"},
      {R"x(re("[0-9]+").search("ab12cd345"))x", "12"},
      {R"x(re("[0-9]+", "g").search("ab12cd345"))x", "['12', '345']"},
      {R"x(re("[0-9]+", "g").searchAll("abc"))x", "null"},
      {R"x(re("[0-9]+", "b").search("ab12"))x", "true"},
      {R"x(re("[0-9]+", "bcg").search("abc"))x", "false"},
      {R"x(re("([a-z])([0-9])", "cg").search("a1 b2"))x", "[['a1', 'a', '1'], ['b2', 'b', '2']]"},
      {R"x(re("^a", "g").search("aaa"))x", "['a', 'a', 'a']"},
      {R"x(re("a*").search("bab"))x", "a"},
      {R"x(re("x", "i").search("aXb"))x", "X"},
      {R"x(re("x", true).search("aXb"))x", "X"},
      {R"x(re("x", "I").search("aXb"))x", "null"},
      {R"x(re("x", false).search("aXb"))x", "null"},
      {R"x(re("[0-9]", "m").search("a1\nb\r\nc3"))x", "['1', 'null', '3']"},
      {R"x(re("[0-9]", "mb").match("1\n22\n3"))x", "['true', 'false', 'true']"},
      {R"x(re(".", "mg").search("ab\n\ncd\n"))x", "[['a', 'b'], 'null', ['c', 'd']]"},
      {R"x(re("[a-z]+", "mc").match("ab\r\r9"))x", "[['ab'], 'null', 'null']"},
      {R"x(re(".", "m").search(""))x", "[]"},
      {R"x(re("[a-z]+").replace("ab cd", "<$&>"))x", "<ab> <cd>"},
      {R"x(re("([a-z])([a-z])", "c").replace("ab cd", "$2$1"))x", "ba dc"},
      {R"x(re("([a-z])([a-z])").replace("ab cd", "$2$1"))x", " "},
      {R"x(re("x*").replace("abc", "-"))x", "-a-b-c-"},
      {R"x(re("b", "mbg").replace("abc", "[$`|$'|$$]"))x", "a[a|c|$]c"},
      {R"x(re(".", "u").match("é"))x", "é"},
      {R"x(re(".").match("é"))x", "null"},
      {R"x(re("[é€]+", "ug").search("aé€b€"))x", "['é€', '€']"},
      {R"x(re("é", "u").replace("éaé", "€"))x", "€a€"},
      {R"x(re(5).match("5"))x", "null"},
      {R"x(re(5).search("5"))x", "null"},
      {R"x(re(5).replace("5", "x"))x", "null"},
      {R"x(re("a").match(5))x", "null"},
      {R"x(re("a").replace("a", 5))x", "null"},
  });
}

TEST_F(StringBuiltinsTest, APatternTheGrammarRejectsRaisesOnConstruction) {
  ASSERT_EQ(LoadAndLink({{"t.qm", R"x(
function main() {
    var patterns = ["[a-", "(", "a{2,1}", "\\"];
    foreach (k, p : patterns) {
        try { new RegEx(p); print "made " + p; } catch (e) { print e; }
    }
    try { new RegEx("(", "u"); } catch (e) { print e; }
}
)x"}}),
            "");
  EXPECT_EQ(Run("main"),
            "RegExException: RegEx create err! [a-\nat main [t.qm:5]\n"
            "RegExException: RegEx create err! (\nat main [t.qm:5]\n"
            "RegExException: RegEx create err! a{2,1}\nat main [t.qm:5]\n"
            "RegExException: RegEx create err! \\\nat main [t.qm:5]\n"
            "RegExException: RegEx create err! (\nat main [t.qm:7]\n");
}

// ECMAScript escapes and assertions keep their meaning: "\u" with four hex
// digits, "\B" at the subject's ends, backreferences, look-ahead, lazy
// repetition and "$" only at the very end.
TEST_F(StringBuiltinsTest, RegExKeepsTheECMAScriptReadingOfEscapesAndAssertions) {
  ExpectPrinted({
      {R"x(re("\\u0041+").search("xAAb"))x", "AA"},
      {R"x(re("[\\u0061-\\u0063]+", "u").search("xabcd"))x", "abc"},
      {R"x(re("\\u20ac", "u").replace("a€b", "E"))x", "aEb"},
      {R"x(re("\\B").replace("", "-"))x", "-"},
      {R"x(re("\\B").replace(" ab ", "-"))x", "- a-b -"},
      {R"x(re("\\B").replace("  ab cd ef gh ij  ", "-"))x", "- - a-b c-d e-f g-h i-j - -"},
      {R"x(re("(a)\\1b", "c").search("xaab"))x", "['aab', 'a']"},
      {R"x(re("a(?=b)").replace("acab", "X"))x", "acXb"},
      {R"x(re("a+?").search("aaa"))x", "a"},
      {R"x(re("a$").search("a\n"))x", "null"},
      {R"x(re("^b").search("a\nb"))x", "null"},
      {R"x(re("a.c").search("a\nc"))x", "null"},
      {R"x(re("A", "ui").search("xa"))x", "a"},
  });
}

// Every search of a "g" call starts afresh where the last match ended, as
// if the subject began there: "\\b", "\\B", "^" and look-behind never see
// the text before; groups, ends of the subject and multi-byte text keep
// their places, in both forms.
TEST_F(StringBuiltinsTest, EachSearchOfAnAllSearchStartsAfresh) {
  ExpectPrinted({
      {R"x(re("\\ba", "g").search("aaa"))x", "['a', 'a', 'a']"},
      {R"x(re("\\ba", "ug").search("aaa"))x", "['a', 'a', 'a']"},
      {R"x(re("\\Bb", "g").search("abb"))x", "['b']"},
      {R"x(re("(?<=b)a|b", "g").search("bab"))x", "['b', 'b']"},
      {R"x(re("(?<=b)a|b", "ug").search("bab"))x", "['b', 'b']"},
      {R"x(re("\\ba|b", "g").search("bab"))x", "['b', 'a', 'b']"},
      {R"x(re("a+", "g").search("aabaa"))x", "['aa', 'aa']"},
      {R"x(re("a+", "g").search(""))x", "null"},
      {R"x(re("a*", "g").search("bb"))x", "null"},
      {R"x(re("a*", "g").search("abba"))x", "['a', 'a']"},
      {R"x(re("(a)|(b)", "cg").search("ab"))x", "[['a', 'a', ''], ['b', '', 'b']]"},
      {R"x(re("(x)?(a)", "cg").search("aa"))x", "[['a', '', 'a'], ['a', '', 'a']]"},
      {R"x(re("[^ ]+", "g").search("é€ x"))x", "['é€', 'x']"},
      {R"x(re("(€)(.)", "ucg").search("a€é€b"))x", "[['€é', '€', 'é'], ['€b', '€', 'b']]"},
      {R"x(re("(€)(.)", "cg").search("a€é€b"))x", "[['€\xC3', '€', '\xC3'], ['€b', '€', 'b']]"},
      {R"x(re("[a-z]", "mg").search("ab\ncd"))x", "[['a', 'b'], ['c', 'd']]"},
  });
}

// Option "u": a group's text is the UTF-8 of its code points, wherever it
// lies: after or before the match (look-behind and look-ahead), two, three
// or four bytes a code point, in one search or line by line.
TEST_F(StringBuiltinsTest, WideGroupsAreTheTextOfTheirCodePointsWhereverTheyLie) {
  ExpectPrinted({
      {R"x(re("(.)(😀)", "ucg").search("a😀é😀"))x", "[['a😀', 'a', '😀'], ['é😀', 'é', '😀']]"},
      {R"y(re("(?<=(.))x", "ucg").search("éx€x"))y", "[['x', 'é'], ['x', '€']]"},
      {R"x(re("a(?=(.+))", "ucg").search("aé€a😀"))x", "[['a', 'é€a😀'], ['a', '😀']]"},
      {R"x(re("(é)|(€)", "uc").search("x€"))x", "['€', '', '€']"},
      {R"x(re("[^a]+", "u").match("é€😀"))x", "é€😀"},
      {R"x(re("(.)", "umc").search("é\n😀€"))x", "[['é', 'é'], ['😀', '😀']]"},
      {R"x(re(".", "umg").search("é€\r\n😀"))x", "[['é', '€'], ['😀']]"},
  });
}

// The bound on work holds for each search of a "g" call: a later search that
// backtracks catastrophically fails like a first one, after the earlier
// matches were found.
TEST_F(StringBuiltinsTest, TheWorkBoundHoldsForEverySearchOfAnAllSearch) {
  ASSERT_EQ(LoadAndLink({{"t.qm", R"x(
function attempt(options, subject) {
    try {
        var r = new RegEx("(a+)+b", options);
        return "" + r.search(subject).size();
    } catch (e) { return strsplit(STRING(e), "\n").get(0); }
}
function main() {
    var hostile = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!";
    print attempt("g", "ab ab " + hostile);
    print attempt("ug", "ab " + hostile);
    print attempt("g", "ab ab aab");
}
)x"}}),
            "");
  const std::string bound = "RegExException: RegEx run err! match exceeds the work limit\n";
  EXPECT_EQ(Run("main"), bound + bound + "3\n");
}

// Script text of `repeat(text, times)`: text doubled until it is long enough,
// cut to times bytes (a long subject without a long loop).
const std::string kRepeat = R"x(
function repeat(text, times) {
    var out = text;
    while (strlen(out) < times) out = out + out;
    return strget(out, 0, times);
}
)x";

// Construction never recurses per nesting level on the calling thread: a
// pattern nested tens of thousands of groups deep is refused like any other
// the library rejects, one nested a few hundred deep compiles and matches.
TEST_F(StringBuiltinsTest, DeeplyNestedPatternsAreRefusedWithoutOverflowingTheStack) {
  ASSERT_EQ(LoadAndLink({{"t.qm", kRepeat + R"x(
function nested(open, depth, inner) {
    return repeat(open, depth * strlen(open)) + inner + repeat(")", depth);
}
function attempt(pattern, options) {
    try {
        var r = new RegEx(pattern, options);
        return "" + r.search("xab");
    } catch (e) { return strget(STRING(e), 0, 40); }
}
function main() {
    print attempt(nested("(", 20000, "a"), "c");
    print attempt(nested("(?:", 20000, "a"), "");
    print attempt(nested("(", 20000, "a"), "u");
    print attempt(nested("(", 300, "a|b"), "");
    print attempt(nested("(?:", 300, "ab"), "u");
}
)x"}}),
            "");
  EXPECT_EQ(Run("main"),
            "RegExException: RegEx create err! ((((((\n"
            "RegExException: RegEx create err! (?:(?:\n"
            "RegExException: RegEx create err! ((((((\n"
            "a\n"
            "ab\n");
}

// A pattern that backtracks catastrophically stops at the bound on its work
// with RegExException in every method and form, instead of running for
// minutes; the object and the engine go on matching afterwards.
TEST_F(StringBuiltinsTest, CatastrophicBacktrackingStopsAtTheWorkBound) {
  ASSERT_EQ(LoadAndLink({{"t.qm", R"x(
function attempt(r, how, subject) {
    try {
        if (how == 0) return "" + r.search(subject);
        if (how == 1) return "" + r.match(subject);
        return r.replace(subject, "<$&>");
    } catch (e) { return strsplit(STRING(e), "\n").get(0); }
}
function main() {
    var hostile = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!";
    var r = new RegEx("(a+)+$");
    var wide = new RegEx("(a|aa)+$", "u");
    print attempt(r, 0, hostile);
    print attempt(r, 1, hostile);
    print attempt(r, 2, hostile);
    print attempt(wide, 0, hostile);
    print attempt(new RegEx("(x+x+)+y", "m"), 0, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\nxy");
    print attempt(r, 0, "baaa");
    print attempt(wide, 2, "baa");
}
)x"}}),
            "");
  const std::string bound = "RegExException: RegEx run err! match exceeds the work limit\n";
  EXPECT_EQ(Run("main"), bound + bound + bound + bound + bound + "aaa\nb<aa>\n");
}

// Subjects of megabytes are matched, searched and replaced whole, in both
// forms: neither the stack nor a price on the subject's length limits them.
TEST_F(StringBuiltinsTest, SubjectsOfMegabytesAreMatchedWhole) {
  ASSERT_EQ(LoadAndLink({{"t.qm", kRepeat + R"x(
function re(pattern, options) { return new RegEx(pattern, options); }
function main() {
    var text = repeat("lorem ipsum dolor sit amet ", 10485760) + "42";
    print re("[0-9]+").search(text);
    print re("[a-z]+", "g").search(strget(text, 0, 1048576)).size();
    print strlen(re("(a|b)*").match(repeat("ab", 1048576)));
    print strlen(re("([a-z]+) ([a-z]+)", "c").replace(repeat("ab cd ", 1048576), "$2$1"));
    print strlen(re("(a|é)+", "u").replace(repeat("aé-", 1048576), "x"));
    print re("[a-z]+", "mg").search(repeat("abc\n", 1048576)).size();
}
)x"}}),
            "");
  EXPECT_EQ(Run("main"), "42\n194181\n1048576\n873813\n524288\n262144\n");
}

// A "g" search with thousands of matches keeps every match and group in
// order, whatever their number (the counts lie around the few thousand
// groups that are gathered at a time), in both forms; a search that fails
// after thousands of matches raises and gives none of them.
TEST_F(StringBuiltinsTest, AllSearchesWithThousandsOfMatchesKeepEveryOne) {
  ASSERT_EQ(LoadAndLink({{"t.qm", kRepeat + R"x(
function numbers(count) {
    var parts = new Array();
    for (var i = 0; i < count; i++) parts.add("" + (i * 7919 % 100003));
    return strjoin(parts, " é ");
}
function check(count, options) {
    var text = numbers(count);
    var r = new RegEx("[0-9]+", options);
    var all = r.search(text);
    var grouped = new RegEx("([0-9])([0-9]*)", options + "c");
    var groups = grouped.search(text);
    var rebuilt = new Array();
    for (var i = 0; i < groups.size(); i++) {
        var g = groups.get(i);
        if (g.get(0) != g.get(1) + g.get(2) || g.get(0) != all.get(i)) return "group " + i;
        rebuilt.add(g.get(0));
    }
    return "" + all.size() + " " + (strjoin(all, " é ") == text) + " " + (strjoin(rebuilt, " é ") == text);
}
function main() {
    var counts = [1, 1365, 1366, 1367, 4095, 4096, 4097, 8193, 20000];
    foreach (k, n : counts) print check(n, "g") + " " + check(n, "ug");
    var hostile = repeat("ab ", 15000) + "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!";
    var catastrophic = new RegEx("(a+)+b", "g");
    try { print catastrophic.search(hostile); } catch (e) { print strsplit(STRING(e), "\n").get(0); }
}
)x"}}),
            "");
  EXPECT_EQ(Run("main"),
            "1 1 1 1 1 1\n"
            "1365 1 1 1365 1 1\n"
            "1366 1 1 1366 1 1\n"
            "1367 1 1 1367 1 1\n"
            "4095 1 1 4095 1 1\n"
            "4096 1 1 4096 1 1\n"
            "4097 1 1 4097 1 1\n"
            "8193 1 1 8193 1 1\n"
            "20000 1 1 20000 1 1\n"
            "RegExException: RegEx run err! match exceeds the work limit\n");
}

// Matches that repeat, as the words of a text do, are each an element of
// their own with their own text, in every shape of result: equal texts
// (short, inline-sized, and longer than the ones remembered), texts of one
// length that differ, groups of repeated matches, line after line, and code
// points. Replacing one element leaves its equals alone. Matches crowded at
// the start of a subject and sparse later (and the other way round) are all
// kept.
TEST_F(StringBuiltinsTest, RepeatedMatchesAreElementsOfTheirOwn) {
  ASSERT_EQ(LoadAndLink({{"t.qm", kRepeat + R"x(
function words(count) {
    var long = repeat("xyz", 70);
    var ten = repeat("a", 10);
    var vocabulary = ["a", "ab", "abc", "abcd", "bcda", "cdab", "dabc", long, long + "q", ten + "b" + ten, ten + "c" + ten];
    var parts = new Array();
    for (var i = 0; i < count; i++) {
        parts.add(vocabulary.get(i * 7 % vocabulary.size()));
        var n = i * 31 % 26;
        var m = i % 26;
        parts.add(strget("abcdefghijklmnopqrstuvwxyz", n, n + 1) + strget("zyxwvutsrqponmlkjihgfedcba", m, m + 1));
    }
    return parts;
}
function check(options, separator, count) {
    var parts = words(count);
    var text = strjoin(parts, separator);
    var r = new RegEx("[a-z]+", options);
    var all = r.search(text);
    if (all.size() != parts.size()) return "size " + all.size();
    for (var i = 0; i < parts.size(); i++) if (all.get(i) != parts.get(i)) return "element " + i;
    // Elements 0, 22, 154 and 176 are all "a".
    var first = all.get(0);
    var again = 22;
    if (all.size() > 176) again = 154;
    all.set(again, "changed");
    if (all.get(0) != first || all.get(again) != "changed") return "shared";
    if (all.size() > 176 && all.get(176) != first) return "shared";
    var groups = new RegEx("([a-z])([a-z]*)", options + "c");
    var grouped = groups.search(text);
    for (var i = 0; i < parts.size(); i++) {
        var g = grouped.get(i);
        if (g.get(0) != parts.get(i) || g.get(1) + g.get(2) != parts.get(i)) return "group " + i;
    }
    return "ok " + all.size();
}
function lines(options) {
    var text = repeat("ab ab cd\n", 9 * 300);
    var r = new RegEx("[a-z]+", options);
    var all = r.search(text);
    for (var i = 0; i < all.size(); i++) {
        var line = all.get(i);
        if (line.size() != 3 || line.get(0) != "ab" || line.get(1) != "ab" || line.get(2) != "cd") return "line " + i;
    }
    return "lines " + all.size();
}
function crowded(options) {
    var dense = repeat("ab ", 3 * 6000);
    var sparse = repeat("cd" + repeat(" ", 500), 502 * 300);
    var r = new RegEx("[a-z]+", options);
    return "" + r.search(dense + sparse).size() + " " + r.search(sparse + dense).size();
}
function main() {
    print check("g", " ", 3000);
    print check("ug", " é ", 3000);
    print check("g", " ", 20);
    print lines("mg");
    print lines("umg");
    print crowded("g");
    print crowded("ug");
}
)x"}}),
            "");
  EXPECT_EQ(Run("main"),
            "ok 6000\n"
            "ok 6000\n"
            "ok 40\n"
            "lines 300\n"
            "lines 300\n"
            "6300 6300\n"
            "6300 6300\n");
}

// The decode fuzz target's seeds through its own entry and oracles.
TEST(DecodeFuzzReplayTest, ReplaysTheSeeds) {
  ReplaySeeds(QM_DECODE_SEEDS_DIR, &DecodeFuzz);
}

}  // namespace QM_FILE_ID
}  // namespace
