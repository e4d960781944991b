// if/else and switch: layouts, constant conditions, case tables, messages,
// and the behaviour of compiled branches (run by the test runner): a case
// that starts with break, constant and variable keys alike, fall-through,
// and string labels compared by their text.
#include <gtest/gtest.h>

#include <string>

#include "CRC.h"
#include "ScriptFixture.h"

namespace {
namespace QM_FILE_ID {

class BranchTest : public ScriptFixture {
 protected:
  // Compiles f(k) around the body and answers its output for each key,
  // joined by "|".
  std::string Outputs(const std::string& body, std::initializer_list<QMObject> keys) {
    const std::string compiled = Compile("function f(k) {" + body + "}");
    if (!compiled.empty()) return compiled;
    EngineRunner run = Runner();
    std::string joined;
    const char* separator = "";
    for (const QMObject& key : keys) {
      joined += separator + run.Output("f", {key});
      separator = "|";
    }
    return joined;
  }
  QMObject Text(const char* text) {
    QMObject value;
    value.SetString(m_strings.NewQMString(text, 0));
    return value;
  }

 private:
  StringGC m_strings;
};

struct Row {
  const char* source;
  const char* expected;
};

TEST_F(BranchTest, IfLayouts) {
  const Row rows[] = {
      {"if (x) a = 1;", "44 kind=2 root=x\n190 target=3\n6 root=a index=-1 const=i:1\n192 target=3\n"},
      {"if (x) a = 1; else a = 2;",
       "44 kind=2 root=x\n190 target=3\n6 root=a index=-1 const=i:1\n192 target=4\n6 root=a index=-1 const=i:2\n"},
      // A constant condition is decided now; both parts are still compiled.
      {"if (true) a = 1; else a = 2;", "6 root=a index=-1 const=i:1\n192 target=2\n6 root=a index=-1 const=i:2\n"},
      {"if (1 - 1) { a = 1; }", "192 target=2\n6 root=a index=-1 const=i:1\n192 target=2\n"},
      // The condition's increment runs before the test.
      {"if (x++) { }", "65 kind=2 root=x push=1\n230 kind=7 push=0\n190 target=3\n192 target=3\n"},
      {"if (x) a = 1; else if (y) a = 2; else a = 3;",
       "44 kind=2 root=x\n190 target=3\n6 root=a index=-1 const=i:1\n192 target=8\n44 kind=2 root=y\n"
       "190 target=7\n6 root=a index=-1 const=i:2\n192 target=8\n6 root=a index=-1 const=i:3\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
}

TEST_F(BranchTest, IfRunsTheRightPart) {
  const std::string chain = "if (k > 10) print \"big\"; else if (k > 5) { print \"mid\"; } else print \"small\"; print \"end\";";
  EXPECT_EQ(Outputs(chain, {IntCell(11), IntCell(7), IntCell(1)}), "big\nend\n|mid\nend\n|small\nend\n");
  EXPECT_EQ(Outputs("if (k && k < 3) print \"in\"; print \"out\";", {IntCell(0), IntCell(2), IntCell(4)}),
            "out\n|in\nout\n|out\n");
}

TEST_F(BranchTest, SwitchLayouts) {
  const Row rows[] = {
      {"switch (x) { case 1: a = 1; case 2: { a = 2; break; } default: a = 3; }",
       "44 kind=2 root=x\n193 case=1->1 case=2->2 default=4\n6 root=a index=-1 const=i:1\n"
       "6 root=a index=-1 const=i:2\n192 target=5\n6 root=a index=-1 const=i:3\n"},
      // Stacked labels share the body; without default a key leaves the switch.
      {"switch (x) { case 1: case 2: a = 1; }", "44 kind=2 root=x\n193 case=1->1 case=2->1 default=2\n6 root=a index=-1 const=i:1\n"},
      // The key's increment runs before the switch node takes the key.
      {"switch (x++) { }", "65 kind=2 root=x push=1\n230 kind=7 push=0\n193 default=2\n"},
      // A constant key is switched on at run time like any other.
      {"switch (2) { case 1: a = 1; }", "41 const=i:2\n193 case=1->1 default=2\n6 root=a index=-1 const=i:1\n"},
      {"switch (x) { case \"a\": case \"b\": a = 1; }",
       "44 kind=2 root=x\n193 case=-390611389->1 case=1908338681->1 text=\"a\"->1 text=\"b\"->1 default=2\n"
       "6 root=a index=-1 const=i:1\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
}

TEST_F(BranchTest, ACaseThatStartsWithBreakKeepsItsLabel) {
  // The label's target is the break, which leaves the switch: the key never
  // reaches the default.
  EXPECT_EQ(Outputs("switch (k) { case 1: break; default: print \"d\"; } print \"e\";",
                    {IntCell(1), IntCell(2)}),
            "e\n|d\ne\n");
  EXPECT_EQ(Outputs("switch (k) { case 1: case 2: break; default: print \"d\"; }",
                    {IntCell(1), IntCell(2), IntCell(3)}),
            "||d\n");
  EXPECT_EQ(Outputs("switch (k) { default: break; case 1: print \"one\"; }", {IntCell(1), IntCell(5)}), "one\n|");
}

TEST_F(BranchTest, ConstantAndVariableKeysBehaveAlike) {
  const char* bodies[] = {
      "switch (%s) { default: print \"d\"; case 1: print \"a\"; }",
      "switch (%s) { case 1: print \"a\"; default: print \"b\"; }",
      "switch (%s) { case 0: print \"z\"; case 1: case 2: print \"a\"; case 3: { print \"c\"; break; } case 4: print \"x\"; }",
      "switch (%s) { case 1.0: print \"f\"; default: print \"n\"; }",
  };
  const char* expected[] = {"a\n", "a\nb\n", "a\nc\n", "n\n"};
  for (size_t i = 0; i < 4; ++i) {
    char constant[256];
    char variable[256];
    std::snprintf(constant, sizeof constant, bodies[i], "1");
    std::snprintf(variable, sizeof variable, bodies[i], "k");
    EXPECT_EQ(Outputs(constant, {IntCell(0)}), expected[i]) << constant;
    EXPECT_EQ(Outputs(variable, {IntCell(1)}), expected[i]) << variable;
  }
}

TEST_F(BranchTest, NestedLoopsAndSwitchesInsideCaseBodies) {
  // A loop and a switch inside a case body that the key does not select.
  EXPECT_EQ(Outputs("var i; switch (1) { case 2: for (i = 0; i < 3; i++) { switch (i) { case 0: break; } } "
                    "case 1: print \"one\"; }",
                    {IntCell(0)}),
            "one\n");
  EXPECT_EQ(Outputs("var i; var n = 0; switch (k) { case 2: for (i = 0; i < 3; i++) { switch (i) { case 0: break; "
                    "default: n += 10; } n++; } case 1: print n; }",
                    {IntCell(1), IntCell(2)}),
            "0\n|23\n");
}

TEST_F(BranchTest, StringCasesAreComparedByTheirText) {
  // Two texts with the same CRC-32: each selects only its own case, and a
  // third text with that CRC selects none.
  ASSERT_EQ(CCRC::GetStrCrc("ecylwtxz", 8), CCRC::GetStrCrc("epdnndzu", 8));
  const std::string body =
      "switch (k) { case \"ecylwtxz\": { print \"first\"; break; } case \"epdnndzu\": { print \"second\"; break; } "
      "default: print \"other\"; }";
  EXPECT_EQ(Outputs(body, {Text("ecylwtxz"), Text("epdnndzu"), Text("ecylwtx"), IntCell(0)}),
            "first\n|second\n|other\n|other\n");
  EXPECT_EQ(Error("function f(k) { switch (k) { case \"abc\": case \"abc\": } }"),
            "[./t.qm:1] \"abc\" : case mul repeat!");
}

TEST_F(BranchTest, Messages) {
  const Row rows[] = {
      {"if x a = 1;", "[./t.qm:1] \"x\" : the front must be '('!"},
      {"if () a = 1;", "[./t.qm:1] \")\" : '()' syntax error!!"},
      {"switch x {}", "[./t.qm:1] \"x\" : the front must be '('!"},
      {"switch (x) case", "[./t.qm:1] \"case\" : the front must be '{'!"},
      {"switch (x) { a = 1; }", "[./t.qm:1] \"a\" : the front must be 'case' or 'default'!"},
      {"switch (x) { case y: }", "[./t.qm:1] \"y\" : case only is a const,number,string or bool!"},
      {"switch (x) { case 1 + y: }", "[./t.qm:1] \"1+y\" : case only is a const,number,string or bool!"},
      {"switch (x) {\n case 1: a = 1;\n case 1: a = 2; }", "[./t.qm:3] \"1\" : case mul repeat!"},
      {"switch (x) { case 1: a = 1; case \"s\": a = 2; }", "[./t.qm:1] \"s\" : case type err!"},
      {"switch (x) { case null: a = 1; }", "[./t.qm:1] \"null\" : case type err!"},
      {"switch (x) { default a = 1; }", "[./t.qm:1] \"a\" : the front must be ':'!"},
      // A case block refuses any statement without its ";".
      {"switch (x) { case 1: { a = 1; b } }", "[./t.qm:1] \"}\" : the front must be ';'!"},
      {"switch (x) { default: { break } }", "[./t.qm:1] \"}\" : the front must be ';'!"},
      // One statement per case without braces.
      {"switch (x) { case 1: a = 1; b = 2; }", "[./t.qm:1] \"b\" : the front must be 'case' or 'default'!"},
  };
  for (const Row& row : rows) EXPECT_EQ(Error("function f() {" + std::string(row.source) + "}"), row.expected) << row.source;
}

}  // namespace QM_FILE_ID
}  // namespace
