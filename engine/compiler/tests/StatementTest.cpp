// Statements and blocks: print, return, blocks and bodies, the lone
// statements before "}", break/continue/foreach_del placement, the end of
// the text inside a block, and the statement messages with their lines.
#include <gtest/gtest.h>

#include <string>

#include "ScriptFixture.h"

namespace {
namespace QM_FILE_ID {

// Adds nothing to ScriptFixture; every test calls its helpers directly.
class StatementTest : public ScriptFixture {};

// One table case: a source fragment and the exact text expected for it. Both point to string
// literals, so they outlive the loop.
struct Row {
  const char* source;
  const char* expected;
};

TEST_F(StatementTest, PrintAndReturnForms) {
  // These rows cover literal, folded, local, global and postfix operands for print and return; 2 *
  // 3 already appears folded to 6 in the expected listing.
  const Row rows[] = {
      {"print \"hi\";", "70 value=(const=s:\"hi\")\n"},
      {"print 2 * 3;", "70 value=(const=i:6)\n"},
      // A variable is pushed, then printed from the stack.
      {"var a = 1; print a;", "3 slot=0 const=i:1\n43 kind=1 root=a index=0\n70 value=(kind=6,consume=1)\n"},
      {"print g;", "44 kind=2 root=g\n70 value=(kind=6,consume=1)\n"},
      {"print a + 1;", "44 kind=2 root=a\n208 right=i:1\n70 value=(kind=6,consume=1)\n"},
      // The increment runs after the value was printed.
      {"var a; print a++;",
       "65 kind=1 root=a index=0 push=1\n70 value=(kind=6,consume=1)\n230 kind=7 push=0\n"},
      {"return;", "194 values=0\n"},
      {"return 7;", "41 const=i:7\n194 values=1\n"},
      {"return g;", "44 kind=2 root=g\n194 values=1\n"},
      // The increment runs before the return.
      {"var a; return a++;", "65 kind=1 root=a index=0 push=1\n230 kind=7 push=0\n194 values=1\n"},
      // Two postfix increments: the later one's step first.
      {"var a, b, c; c = a++ + b++;",
       "65 kind=1 root=a index=0 push=1\n65 kind=1 root=b index=1 push=1\n208\n2 slot=2\n"
       "230 kind=7 push=0\n230 kind=7 push=0\n"},
  };
  // All rows share one assertion line, so the source is streamed into the failure message to show
  // which row broke.
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
}

TEST_F(StatementTest, ReturnMarksTheFunctionAsReturningAValue) {
  // Compile returns an empty string on success, so ASSERT_EQ stops the test before Function is
  // asked for functions that may not exist.
  ASSERT_EQ(Compile("function f() { return; } function g() { print 1; }"), "");
  // A bare return with no value still sets returnsValue to 1; a function with no return keeps 0.
  EXPECT_EQ(Function("f")->returnsValue, 1);
  EXPECT_EQ(Function("g")->returnsValue, 0);
}

TEST_F(StatementTest, BlocksAndEmptyStatements) {
  // Empty input, stray semicolons and empty nested blocks all give an empty listing; the later
  // rows show which statements missing ';' before '}' are kept.
  const Row rows[] = {
      {"", ""},
      {";;;", ""},
      {"{ } { ; ; } {{}}", ""},
      {"{ a = 1; { b = 2; } }", "6 root=a index=-1 const=i:1\n6 root=b index=-1 const=i:2\n"},
      // A single token without its ";" does nothing and is dropped...
      {"{ a }", ""},
      // ...but a jump statement is still compiled.
      {"while (x) { break }", "44 kind=2 root=x\n190 target=3\n192 target=3\n192 target=-1\n"},
      {"while (x) { continue }", "44 kind=2 root=x\n190 target=3\n192 target=-1\n192 target=-1\n"},
      {"{ return }", "194 values=0\n"},
      // Locals of a nested block stay declared for the whole function.
      {"{ var a = 1; } a = 2;", "3 slot=0 const=i:1\n3 slot=0 const=i:2\n"},
  };
  // Same check as above: every row runs even if an earlier one fails.
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
}

TEST_F(StatementTest, AOneStatementBodyMayHoldAMapLiteral) {
  // The "{" of a map literal after other tokens does not start a block: the
  // assignment is compiled, not dropped.
  EXPECT_EQ(Body("if (x) m = {};"),
            "44 kind=2 root=x\n190 target=4\n250 class=Map args=0\n4 root=m index=-1\n192 target=4\n");
  // args counts the pushed key and value, so one pair gives args=2 while {} gives args=0.
  EXPECT_EQ(Body("while (c) a = {\"k\": 1};"),
            "44 kind=2 root=c\n190 target=6\n41 const=s:\"k\"\n41 const=i:1\n250 class=Map args=2\n"
            "4 root=a index=-1\n192 target=-1\n");
  // The inner {} is built before the outer map that takes it as the value of "a".
  EXPECT_EQ(Body("switch (x) { case 1: m = {\"a\": {}}; }"),
            "44 kind=2 root=x\n193 case=1->1 default=5\n41 const=s:\"a\"\n250 class=Map args=0\n"
            "250 class=Map args=2\n4 root=m index=-1\n");
  // The listing alone cannot prove the jump target is right, so the function is also run.
  ASSERT_EQ(Compile("function f(x) { var m = 1; if (x) m = {}; print m; }"), "");
  EngineRunner run = Runner();
  // With false the map assignment is skipped, so print shows the initial 1.
  EXPECT_EQ(run.Output("f", {BoolCell(false)}), "1\n");
}

TEST_F(StatementTest, AReturnWithoutItsSemicolonStillReturns) {
  // f checks that a bare return inside an if-block ends the function; g checks that a bare break
  // leaves a loop whose condition is always true.
  ASSERT_EQ(Compile("function f(x) { if (x) { return } print \"after\"; }\n"
                    "function g() { var n = 0; while (true) { n++; if (n > 2) { break } } print n; }"),
            "");
  EngineRunner run = Runner();
  // With true f returns before its print and outputs nothing; with false it prints "after".
  EXPECT_EQ(run.Output("f", {BoolCell(true)}), "");
  EXPECT_EQ(run.Output("f", {BoolCell(false)}), "after\n");
  // n goes 1, 2, 3, and the break runs once n > 2, so 3 is printed.
  EXPECT_EQ(run.Output("g"), "3\n");
}

TEST_F(StatementTest, PrintOfAVariablePrintsItsValue) {
  ASSERT_EQ(Compile("var g = \"global\";\nfunction f(x) { var t = x * 2; print t; print g; print x; }"), "");
  EngineRunner run = Runner();
  // 21 * 2 gives 42 for the local t; the global string and the parameter are then printed in
  // statement order.
  EXPECT_EQ(run.Output("f", {IntCell(21)}), "42\nglobal\n21\n");
}

TEST_F(StatementTest, MisplacedStatementsAreRefused) {
  // Each message quotes the token it stopped at: a misplaced keyword, a token that needs ';'
  // before it, or an empty print or var.
  const Row rows[] = {
      {"break;", "[./t.qm:1] \"break\" : syntax error!"},
      {"continue;", "[./t.qm:1] \"continue\" : syntax error!"},
      // A switch has no continue list: continue belongs to a loop.
      {"switch (x) { case 1: continue; }", "[./t.qm:1] \"continue\" : syntax error!"},
      // Outside a foreach a delete would act on another frame's iteration.
      {"foreach_del;", "[./t.qm:1] \"foreach_del\" : syntax error!"},
      {"while (x) { foreach_del; }", "[./t.qm:1] \"foreach_del\" : syntax error!"},
      {"foreach_del x;", "[./t.qm:1] \"foreach_del\" : the front must be ';'!"},
      {"else x = 1;", "[./t.qm:1] \"else\" : the front must be ';'!"},
      {"case 1: x = 1;", "[./t.qm:1] \"case\" : the front must be ';'!"},
      {"const x = 1;", "[./t.qm:1] \"const\" : the front must be ';'!"},
      {"\"text\";", "[./t.qm:1] \"text\" : the front must be ';'!"},
      {"if (x) { a = 1 b }", "[./t.qm:1] \"}\" : the front must be ';'!"},
      {"{ a = 1 }", "[./t.qm:1] \"}\" : the front must be ';'!"},
      {"if (x) } y = 1;", "[./t.qm:1] \"}\" : syntax error!"},
      // Nothing after the keyword.
      {"print;", "[./t.qm:1] \"print\" : syntax error!"},
      {"var;", "[./t.qm:1] \"var\" : syntax error!"},
  };
  for (const Row& row : rows) EXPECT_EQ(Error("function f() {" + std::string(row.source) + "}"), row.expected) << row.source;
}

TEST_F(StatementTest, EndOfTextInsideABlockBodyOrHeaderFails) {
  // Each source stops mid-construct: the message quotes the last token read and names '}' for an
  // open block or body, or ')' for an open header or parameter list.
  const Row rows[] = {
      {"function f() { a = 1;", "[./t.qm:1] \";\" : end of file, '}' is missing!"},
      {"function f() {\n  a = 1;\n  {\n", "[./t.qm:4] \"{\" : end of file, '}' is missing!"},
      {"function f() { if (x)", "[./t.qm:1] \")\" : end of file, '}' is missing!"},
      {"function f() { if (x) a = 1", "[./t.qm:1] \"1\" : end of file, '}' is missing!"},
      {"function f() { while (x", "[./t.qm:1] \"x\" : end of file, ')' is missing!"},
      {"function f() { for (i = 0; i < 3", "[./t.qm:1] \"3\" : end of file, ')' is missing!"},
      {"function f() { for (i = 0", "[./t.qm:1] \"0\" : end of file, ')' is missing!"},
      {"function f() { for (;; i++", "[./t.qm:1] \"++\" : end of file, ')' is missing!"},
      {"function f() { switch (x) { case 1", "[./t.qm:1] \"1\" : end of file, '}' is missing!"},
      {"function f(a = 1", "[./t.qm:1] \"1\" : end of file, ')' is missing!"},
  };
  // These are whole sources, so Error gets them without a wrapper.
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.source;
}

TEST_F(StatementTest, MessagesCarryTheLineOfTheirToken) {
  EXPECT_EQ(Error("function f() {\n  a = 1;\n\n  b c;\n}"), "[./t.qm:4] \"c\" : syntax error! is missing ';'?");
  EXPECT_EQ(Error("function f() {\n  while (x) {\n  }\n  break;\n}"), "[./t.qm:4] \"break\" : syntax error!");
  EXPECT_EQ(Error("// a comment\nfunction f() {\n  /* two\n lines */ print;\n}"), "[./t.qm:4] \"print\" : syntax error!");
}

TEST_F(StatementTest, DeepNestingIsRefusedNotOverflowed) {
  std::string body;
  // Builds 'if (x) if (x) ... a = 1;' where each if takes the next one as its one-statement body.
  for (int i = 0; i < 300; ++i) body += "if (x) ";
  body += "a = 1;";
  // 300 levels exceed the 256-level limit, so an error quoting "if" is expected in place of deeper
  // recursion.
  EXPECT_EQ(Error("function f() {" + body + "}"), "[./t.qm:1] \"if\" : nesting too deep, the limit is 256 levels!");
  std::string blocks(2000, '{');
  // 2000 nested braces only have to give some message; its exact text is not fixed here.
  EXPECT_NE(Error("function f() {" + blocks + std::string(2000, '}') + "}"), "");
}

}  // namespace QM_FILE_ID
}  // namespace
