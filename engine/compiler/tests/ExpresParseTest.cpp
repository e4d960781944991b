// Expression parsing: token gathering, the tree shapes of every construct,
// and every message of the parser and the list parsers with its line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CompilerFixture.h"

namespace {
namespace QM_FILE_ID {

// A tree as text: an element is its token text, "#code" unless a plain word,
// "^mark" for a unary mark; a record without token is "<>"; flags follow in
// braces and children in parentheses.
std::string Shape(const ExpresInfo& record) {
  // Renders one parse record and its subtree as text, recursing into children in order, so that
  // tests compare strings instead of walking trees.
  std::string text;
  if (record.token != nullptr) {
    text = record.token->text;
    // Plain words get no code suffix, so only non-word tokens such as operators and literals show
    // one.
    if (record.token->code != CS_WORD) text += "#" + std::to_string(record.token->code);
    if (record.token->unaryFlags != 0) text += "^" + std::to_string(record.token->unaryFlags);
  } else {
    text = "<>";
  }
  if (record.flags != 0) {
    char flags[16];
    // Flags print in hex, so {201} and {80} in the tables are hex values.
    std::snprintf(flags, sizeof flags, "{%x}", record.flags);
    text += flags;
  }
  if (!record.children.empty()) {
    text += "(";
    for (size_t i = 0; i < record.children.size(); ++i) {
      if (i != 0) text += " ";
      // Children are separated by single spaces, with none after the last.
      text += Shape(record.children[i]);
    }
    text += ")";
  }
  return text;
}

class ExpresParseTest : public CompilerFixture {
 protected:
  // A failed parse answers with the "error: " prefix, so it can never match a shape.
  std::string ShapeOf(const std::string& text) {
    ExpresInfo tree;
    if (!Parse(text, tree)) return "error: " + host.lastError;
    return Shape(tree);
  }
  // Clears the last message so a stale one can't be returned, and marks an unexpected success with
  // "parsed: " and its shape.
  std::string ErrorOf(const std::string& text) {
    ExpresInfo tree;
    host.lastError.clear();
    if (Parse(text, tree)) return "parsed: " + Shape(tree);
    return host.lastError;
  }
};

struct Row {
  const char* source;
  const char* expected;
};

// A group vanishes when it wraps a whole expression, as (a) and ((1 + 2)) show, but a group used
// as an operand keeps a "(" element, as in x * (a + b). Map and array literals become creations of
// Map and Array whose children are their items, with keys and values alternating in maps and a key
// without a value left as a lone child.
TEST_F(ExpresParseTest, TreeShapes) {
  const Row rows[] = {
      {"a", "a{1}"},
      {"1", "1"},
      {"a + -1", "<>{3}(a{1} +#19 1^1)"},
      {"-1 - 1", "<>{2}(1^1 -#20 1)"},
      {"!a + b", "<>{3}(a{11} +#19 b{1})"},
      {"!a - b", "<>{3}(a{11} -#20 b{1})"},
      {"!(a && b) || c", "<>{3}(<>{13}(a{1} &&#43 b{1}) ||#44 c{1})"},
      {"!!x", "<>{13}(x{11})"},
      {"!~x", "<>{13}(x{41})"},
      {"(a)", "a{1}"},
      {"((1 + 2))", "<>{2}(1 +#19 2)"},
      {"x * (a + b)", "<>{3}(x{1} *#21 (#25{3}(a{1} +#19 b{1}))"},
      {"f(x).g(y)", "<>{1}(f#3{80}(x{1}) g#3(y{1}))"},
      {"f(x).a", "<>{1}(f#3(x{1}) a)"},
      {"a[1][2]", "<>{1}(a#29{80}(1) [#29{8}(2))"},
      {"a.b[i]", "a.b#29{1}(i{1})"},
      {"f()", "f#3{1}"},
      {"f(1, 2,)", "f#3{1}(1 2)"},
      {"new A", "A#74{1}"},
      {"new m::A(1, x)", "m::A#74{1}(1 x{1})"},
      {"new A().x", "<>{1}(A#74 x)"},
      {"a++ + ++b", "<>{3}(a^4{1} +#19 b^2{1})"},
      {"a[i]--", "a#29^5{1}(i{1})"},
      {"--a[i]", "a#29^3{1}(i{1})"},
      {"{}", "Map#74{201}"},
      {"[]", "Array#74{201}"},
      {"{a: 1, b: [2, 3], d: {x: -4}}",
       "Map#74{201}(a{1} 1 b{1} Array#74{201}(2 3) d{1} Map#74{201}(x{1} 4^1))"},
      {"{\"k\": 1,}", "Map#74{201}(k#9 1)"},
      {"{a: 1, b}", "Map#74{201}(a{1} 1 b{1})"},
      {"[1, -2, (3), !x, new A()]", "Array#74{201}(1 2^1 3 x{11} A#74{1})"},
      {"[[1], [2, 3]]", "Array#74{201}(Array#74{201}(1) Array#74{201}(2 3))"},
      {"{k: [1] + x}", "Map#74{201}(k{1} <>{3}(Array#74{201}(1) +#19 x{1}))"},
      {"'a' + \"s\"", "<>{2}(a#10 +#19 s#9)"},
      {"(f)(1)", "f#3{1}(1)"},
      {"f(!x, ~y)", "f#3{1}(x{11} y{41})"},
      {"{k: !v}", "Map#74{201}(k{1} v{11})"},
      // Each "!" of a nested group stays on its own level.
      {"!(!(b == 5))", "<>{13}(<>{13}(b{1} ==#40 5))"},
      {"!(!(5 == 5))", "<>{12}(<>{12}(5 ==#40 5))"},
      {"~(x) + !(!(y))", "error: [t.qm:1] \"~\" : syntax error! is missing ';'?"},
  };
  for (const Row& row : rows) EXPECT_EQ(ShapeOf(row.source), row.expected) << row.source;
}

// After AddConst, the name C is no longer a word but takes code 7, and a unary minus on it is kept
// as a mark rather than refused as it is for a plain name.
TEST_F(ExpresParseTest, NamedConstantsAreRetyped) {
  QMObject five = IntCell(5);
  ASSERT_TRUE(compiler.AddConst("C", five));
  EXPECT_EQ(ShapeOf("C + x"), "<>{3}(C#7 +#19 x{1})");
  EXPECT_EQ(ShapeOf("-C"), "C#7^1");
  EXPECT_EQ(ShapeOf("~C"), "C#7{40}");
}

TEST_F(ExpresParseTest, Messages) {
  const Row rows[] = {
      {"a b", "[t.qm:1] \"b\" : syntax error! is missing ';'?"},
      {"1 +", "[t.qm:1] \"+\" : syntax error! is missing ';'?"},
      {"* 2", "[t.qm:1] \"*\" : syntax error! is missing ';'?"},
      {"-x", "[t.qm:1] \"-\" : syntax error! is missing ';'?"},
      {"-(1)", "[t.qm:1] \"-\" : syntax error! is missing ';'?"},
      {"~(x)", "[t.qm:1] \"~\" : syntax error! is missing ';'?"},
      {"~true", "[t.qm:1] \"true\" : syntax error! is missing ';'?"},
      {"-false", "[t.qm:1] \"false\" : syntax error! is missing ';'?"},
      {"++1", "[t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"--(a)", "[t.qm:1] \"--\" : syntax error! is missing ';'?"},
      {"++f(x)", "[t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"a ++ b", "[t.qm:1] \"b\" : syntax error! is missing ';'?"},
      {"1++", "[t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"f(x)(y)", "[t.qm:1] \"(\" : syntax error! is missing ';'?"},
      {"\"s\".len", "[t.qm:1] \".len\" : syntax error! is missing ';'?"},
      {"x.y", "parsed: x.y{1}"},
      {"new", "[t.qm:1] \"new\" : syntax error!"},
      {"new 5", "[t.qm:1] \"5\" : syntax error! is missing ';'?"},
      {"()", "[t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"a)", "[t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"a]", "[t.qm:1] \"]\" : syntax error! is missing ';'?"},
      {"a{", "[t.qm:1] \"{\" : syntax error! is missing ';'?"},
      {"a, b", "[t.qm:1] \",\" : syntax error! is missing ';'?"},
      {"x = 1", "[t.qm:1] \"=\" : syntax error! is missing ';'?"},
      {"!", "[t.qm:1] \"!\" : syntax error! is missing ';'?"},
      {"(a + b)[1]", "[t.qm:1] \"[\" : syntax error! is missing ';'?"},
      {"new A().f()", "[t.qm:1] \"f\" : syntax error!"},
      {"new A()[1]", "[t.qm:1] \"[\" : syntax error! is missing ';'?"},
      // A step is no name to call or subscript, a creation takes one
      // argument list, and a place is stepped once.
      {"a++(1)", "[t.qm:1] \"(\" : syntax error! is missing ';'?"},
      {"a--[1]", "[t.qm:1] \"[\" : syntax error! is missing ';'?"},
      {"new A(1)(2)", "[t.qm:1] \"(\" : syntax error! is missing ';'?"},
      {"{}(1)", "[t.qm:1] \"(\" : syntax error! is missing ';'?"},
      {"++a[1]++", "[t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"a[1]++ --", "[t.qm:1] \"--\" : syntax error! is missing ';'?"},
      // lists
      {"a[1, 2]", "[t.qm:1] \",\" : syntax error!"},
      {"a[]", "parsed: a#29{1}"},
      {"f(1", "[t.qm:1] \"(\" : syntax error!"},
      {"f(1]", "[t.qm:1] \",\" : syntax error!"},
      {"f(,)", "[t.qm:1] \",\" : syntax error!"},
      {"[1, 2", "[t.qm:1] \"[\" : syntax error!"},
      {"[)", "[t.qm:1] \")\" : syntax error!"},
      {"{a: 1", "[t.qm:1] \"{\" : syntax error!"},
      {"{a, b}", "[t.qm:1] \",\" : syntax error!"},
      {"{a: 1: 2}", "[t.qm:1] \":\" : syntax error!"},
      {"{:}", "[t.qm:1] \":\" : syntax error!"},
      {"{a: 1)}", "[t.qm:1] \"{\" : syntax error!"},
      {"{a: 1 =}", "[t.qm:1] \"=\" : syntax error! is missing ';'?"},
      // A group must close, and a key with ":" needs its value.
      {"(1 + 2", "[t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"x * (a +\n b", "[t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"{1: }", "[t.qm:1] \"}\" : syntax error!"},
      {"{1: 2,\n 3:\n}", "[t.qm:3] \"}\" : syntax error!"},
      // lines
      {"a +\n\nb c", "[t.qm:3] \"c\" : syntax error! is missing ';'?"},
      {"(\n)", "[t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"f(1,\n2", "[t.qm:1] \"(\" : syntax error!"},
      {"{a:\n1,\nb c}", "[t.qm:3] \"c\" : syntax error! is missing ';'?"},
      {"\"two\nlines\" b", "[t.qm:2] \"b\" : syntax error! is missing ';'?"},
      {"\"open", "[t.qm:1] \"open\" : string not closed, '\"' is missing!"},
  };
  for (const Row& row : rows) EXPECT_EQ(ErrorOf(row.source), row.expected) << row.source;
}

TEST_F(ExpresParseTest, NestingDeeperThanTheLimitIsRefused) {
  // Ten levels past the limit must be refused with a message naming 256, while half the limit,
  // opened and closed, still parses down to x.
  const std::string deep(QMCompile3::kMaxNesting + 10, '(');
  EXPECT_EQ(ErrorOf(deep + "x"), "[t.qm:1] \"(\" : nesting too deep, the limit is 256 levels!");
  const std::string fits(QMCompile3::kMaxNesting / 2, '(');
  EXPECT_EQ(ErrorOf(fits + "x" + std::string(fits.size(), ')')), "parsed: x{1}");
}

TEST_F(ExpresParseTest, GatheringTokens) {
  const std::string text = "f(a, (b)) + c) x";
  compiler.SetSource(text.data(), text.size());
  // Gathering stops at the first stop code outside any bracket. The ) after c is returned and left
  // out, while the ) of (b) and of f(...) are kept, giving ten tokens.
  EXPECT_EQ(compiler.CopyExpres(CS_RPAREN, 0), CS_RPAREN);
  std::string gathered;
  for (const CompileInfo& token : compiler.Tokens()) gathered += token.text + " ";
  EXPECT_EQ(gathered, "f ( a , ( b ) ) + c ");

  const std::string statement = "if (x) y;";
  compiler.SetSource(statement.data(), statement.size());
  // A keyword ends gathering at once: "if" is returned with a single token gathered.
  EXPECT_EQ(compiler.CopyExpres(CS_SEMICOLON, 0), CS_IF);
  ASSERT_EQ(compiler.Tokens().size(), 1u);

  const std::string block = "{ a; }";
  compiler.SetSource(block.data(), block.size());
  // A leading { opens a block, so it is returned instead of being read as a map.
  EXPECT_EQ(compiler.CopyExpres(CS_SEMICOLON, CS_RBRACE), CS_LBRACE);

  const std::string nested = "m = {a: 1}; }";
  compiler.SetSource(nested.data(), nested.size());
  // After "m =" the braces are a map literal and are gathered, seven tokens in all, before the ;
  // stops gathering.
  EXPECT_EQ(compiler.CopyExpres(CS_SEMICOLON, CS_RBRACE), CS_SEMICOLON);
  EXPECT_EQ(compiler.Tokens().size(), 7u);

  const std::string unfinished = "a + b";
  compiler.SetSource(unfinished.data(), unfinished.size());
  // Without a stop code the end of the source is returned, and the tokens read so far stay.
  EXPECT_EQ(compiler.CopyExpres(CS_SEMICOLON, 0), CS_END);
  EXPECT_EQ(compiler.Tokens().size(), 3u);
}

TEST_F(ExpresParseTest, ResultsOfTheContexts) {
  // A var initialiser stops before ",", leaving it for the declaration.
  const std::string text = "a + 1, b";
  compiler.SetSource(text.data(), text.size());
  compiler.CopyExpres(CS_SEMICOLON, 0);
  compiler.SetTokenIndex(0);
  ExpresInfo first;
  // In the var context parsing ends at the comma and leaves the token index on it. a, + and 1 are
  // tokens 0 to 2, so the index is 3.
  EXPECT_EQ(compiler.AnalysisRight(CONTEXT_VAR, first), CS_COMMA);
  EXPECT_EQ(compiler.TokenIndex(), 3);
  // A list ending right after a negated literal answers CS_SUB.
  ExpresInfo negated;
  const std::string minus = "a - -1";
  compiler.SetSource(minus.data(), minus.size());
  compiler.CopyExpres(CS_SEMICOLON, 0);
  compiler.SetTokenIndex(0);
  // Here the answer is CS_SUB rather than the end of the source, because the list ends just after
  // the negated literal.
  EXPECT_EQ(compiler.AnalysisRight(CONTEXT_STATEMENT, negated), CS_SUB);
}

TEST_F(ExpresParseTest, RenderingForMessages) {
  ExpresInfo tree;
  ASSERT_TRUE(Parse("f(x, y)", tree));
  // With true, the root's text and its arguments' texts are joined with no separator; with false,
  // only the root's text is given.
  EXPECT_EQ(tree.ExpersStr(true), "fxy");
  EXPECT_EQ(tree.ExpersStr(false), "f");
  ASSERT_TRUE(Parse("a[1]", tree = ExpresInfo{}));
  EXPECT_EQ(tree.ExpersStr(true), "a1");
  EXPECT_EQ(tree.ExpersStr(false), "a");
  ExpresInfo chain;
  ASSERT_TRUE(Parse("f(x).g(y)", chain));
  // For a chain only the call names appear, f and g, without their arguments.
  EXPECT_EQ(chain.ExpersStr(true), "fg");
  ExpresInfo empty;
  // A default-constructed record renders as an empty string.
  EXPECT_EQ(empty.ExpersStr(true), "");
}

}  // namespace QM_FILE_ID
}  // namespace
