// Limits of the compiler and input it must not take silently: messages for
// text the lexer cannot close or read, nesting past its limits, long tokens
// and names; folding of long string chains; duplicate declarations among
// many.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CompilerFixture.h"
#include "ScriptFixture.h"

namespace {
namespace QM_FILE_ID {

class LimitsTest : public ScriptFixture {};

struct Row {
  std::string source;
  std::string expected;
};

// Each message names the place where the fault starts and says what is
// wrong; a long quote never pushes the reason out of the message.
TEST_F(LimitsTest, InputThatCannotBeReadIsReportedWhereItStarts) {
  const std::string quoted256(QMCompile3::kMaxQuotedLength, 'x');
  const std::string name2000(2000, 'n');
  std::string deepIf;
  for (int i = 0; i < 300; ++i) deepIf += "if (x) ";
  const Row rows[] = {
      // A block comment the text leaves open hides code: an error at its start.
      {"function f() {\n  var a = 1;\n  /* note\n  a = 2;\n}\n", "[./t.qm:3] \"/*\" : comment not closed, \"*/\" is missing!"},
      {"var a = 1;\n/* trailing", "[./t.qm:2] \"/*\" : comment not closed, \"*/\" is missing!"},
      {"var a = 1; /**/ var b = 2; /* /* */ var c = 3; /*", "[./t.qm:1] \"/*\" : comment not closed, \"*/\" is missing!"},
      // Integer literals beyond 64 bits, in every base.
      {"var a = 18446744073709551616;", "[./t.qm:1] \"18446744073709551616\" : integer literal beyond 64 bits!"},
      {"var a = 99999999999999999999999;", "[./t.qm:1] \"99999999999999999999999\" : integer literal beyond 64 bits!"},
      {"var a = -0x10000000000000000;", "[./t.qm:1] \"0x10000000000000000\" : integer literal beyond 64 bits!"},
      {"var a = 0b1" + std::string(64, '0') + ";",
       "[./t.qm:1] \"0b1" + std::string(64, '0') + "\" : integer literal beyond 64 bits!"},
      {"var a = 0o2" + std::string(21, '0') + ";",
       "[./t.qm:1] \"0o2" + std::string(21, '0') + "\" : integer literal beyond 64 bits!"},
      {"function f() {\n  return 1 + 36893488147419103232;\n}", "[./t.qm:2] \"36893488147419103232\" : integer literal beyond 64 bits!"},
      // A string the text leaves open: at its opening quote, not at the end.
      {"var a = 1;\nvar s = \"abc\n\ndef;\nvar b = 2;", "[./t.qm:2] \"abc\n\ndef;\nvar b = 2;\" : string not closed, '\"' is missing!"},
      {"function f() {\n  print \"x\";\n  print \"open;\n}\n", "[./t.qm:3] \"open;\n}\n\" : string not closed, '\"' is missing!"},
      // Nesting past its limit says so and gives the limit.
      {"var a = " + std::string(300, '(') + "1" + std::string(300, ')') + ";",
       "[./t.qm:1] \"(\" : nesting too deep, the limit is 256 levels!"},
      {"function f() { " + deepIf + "a = 1; }", "[./t.qm:1] \"if\" : nesting too deep, the limit is 256 levels!"},
      // A token over the length limit: its start and the limit, not the rest of the file.
      {"var s = 1;\nvar t = \"" + std::string(3000, 'x') + "\";\nvar u = 2;",
       "[./t.qm:2] \"" + quoted256 + "...\" : token longer than 2047 bytes!"},
      {"var " + std::string(3000, 'x') + " = 1;", "[./t.qm:1] \"" + quoted256 + "...\" : token longer than 2047 bytes!"},
      {"function f() {\n  var s = \"a\n" + std::string(3000, 'x') + "\";\n}",
       "[./t.qm:2] \"a\n" + std::string(QMCompile3::kMaxQuotedLength - 2, 'x') + "...\" : token longer than 2047 bytes!"},
      // A long name (within the token limit) keeps the reason of its message.
      {"function " + name2000 + "() { }",
       "[./t.qm:1] \"" + name2000.substr(0, QMCompile3::kMaxQuotedLength) + "...\" : func name is too long!"},
      {"class " + name2000 + " { }",
       "[./t.qm:1] \"class " + name2000.substr(0, QMCompile3::kMaxQuotedLength) + "...\" : class name is too long!"},
      // The end of the file inside a function: its "}" is missing.
      {"function f() {\n  var a = 1;\n", "[./t.qm:3] \";\" : end of file, '}' is missing!"},
      {"function f() {\n  while (a) {\n    a = 1;\n  }\n", "[./t.qm:5] \"}\" : end of file, '}' is missing!"},
  };
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.source.substr(0, 200);
}

TEST_F(LimitsTest, LiteralsAndCommentsWithinTheLimitsStillCompile) {
  const std::string rows[] = {
      "var a = 18446744073709551615; var b = 0xFFFFFFFFFFFFFFFF; var c = 0b" + std::string(64, '1') + ";",
      "var a = 1; /* a\ncomment */ var b = 2; // a line comment at the very end",
      "var s = \"" + std::string(2047, 'x') + "\";",
      "var " + std::string(64, 'n') + " = 1;",
      "var a = " + std::string(255, '(') + "1" + std::string(255, ')') + ";",
  };
  for (const std::string& source : rows) EXPECT_EQ(Error(source), "") << source.substr(0, 200);
}

// Duplicate declarations are found wherever they stand among many, with
// their exact messages; equal names in different places are no duplicates.
TEST_F(LimitsTest, DuplicatesAmongManyDeclarations) {
  std::string many;
  for (int i = 0; i < 3000; ++i) {
    many += "function f" + std::to_string(i) + "() { }\nclass C" + std::to_string(i) + " { }\n";
  }
  const int32_t after = 2 * 3000 + 1;  // the line after them
  const Row rows[] = {
      {many + "function f1234() { }", "[./t.qm:" + std::to_string(after) + "] \"function f1234\" : func mul define!"},
      {many + "class C0 { }", "[./t.qm:" + std::to_string(after) + "] \"class C0\" : class mul define!"},
      {"module m { function f() { } }\nmodule m { class P { } function f() { } }",
       "[./t.qm:2] \"m::f\" : func mul define!"},
      {"module m { class P { } }\nmodule m { function f() { } class P { } }", "[./t.qm:2] \"class m::P\" : class mul define!"},
      // Not duplicates: another case, another module, file and module level.
      {many + "function F1234() { } class c0 { }", ""},
      {"function f() { } class P { }\nmodule m { function f() { } class P { } }\nmodule n { function f() { } class P { } }",
       ""},
  };
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.expected;
}

class FoldLimitsTest : public CompilerFixture {
 protected:
  QMObject Text(const char* text) {
    QMObject value;
    value.SetString(m_strings.NewQMString(text, 0));
    return value;
  }

 private:
  StringGC m_strings;
};

// A long chain of folded "+" enters its final string among the engine's
// constant strings, not every string on the way there.
TEST_F(FoldLimitsTest, AFoldedChainInternsOnlyItsResult) {
  constexpr int kTerms = 8000;
  std::string chain = "\"abcdefghij\"";
  for (int i = 1; i < kTerms; ++i) chain += " + \"abcdefghij\"";
  std::string expected;
  for (int i = 0; i < kTerms; ++i) expected += "abcdefghij";
  EXPECT_EQ(Fold(chain), "s:\"" + expected + "\"");
  EXPECT_EQ(host.caches.constStrings.size(), 2u);  // the literal and the result
  EXPECT_EQ(host.caches.constStrings.count(expected), 1u);

  host.caches.constStrings.clear();
  std::string numbers = "\"n\"";
  std::string text = "n";
  for (int i = 0; i < kTerms; ++i) {
    numbers += " + " + std::to_string(i);
    text += std::to_string(i);
  }
  EXPECT_EQ(Fold(numbers), "s:\"" + text + "\"");
  EXPECT_EQ(host.caches.constStrings.size(), 2u);
}

// A folded chain gives what the same chain gives at run time, whatever the
// kinds it joins and wherever the string starts.
TEST_F(FoldLimitsTest, FoldedChainsEqualTheRunTime) {
  Locals({"a"});
  const struct {
    const char* first;  // the first operand's literal
    const char* rest;   // the operators and operands after it
  } rows[] = {
      {"\"x\"", " + 1 + true + false + null + 1.5 + -2 + 4294967296 + 'c'"},
      {"1", " + \"a\" + 2"},
      {"1", " + 2 + \"a\" + 3 * 4"},
      {"null", " + \"a\" + null"},
      {"1.25", " + \"b\""},
      {"true", " + \"b\" + \"c\""},
      {"\"ab\"", " == \"a\" + \"b\""},
      {"\"a\"", " + \"b\" == \"ab\""},
      {"\"a\"", " + \"b\" - 1 + \"c\""},
      {"\"a\"", " + (\"b\" + \"c\") + \"d\""},
      {"\"a\"", " + \"b\" && \"\" + \"\""},
      {"\"\"", " + \"\" || 0 + \"z\""},
  };
  for (const auto& row : rows) {
    const std::string folded = Fold(std::string(row.first) + row.rest);
    // The first operand as a local: nothing of the chain folds before it.
    Func().function->codes.clear();
    ASSERT_TRUE(Compile(std::string("a") + row.rest)) << host.lastError;
    const std::string first = Fold(row.first);
    QMObject value;
    if (first.rfind("s:", 0) == 0) {
      value = Text(std::string(row.first).substr(1, std::string(row.first).size() - 2).c_str());
    } else {
      ExpresInfo tree;
      ASSERT_TRUE(Parse(row.first, tree));
      value = *compiler.ReadQMObject(tree);
    }
    EXPECT_EQ(Run({value}), folded) << row.first << row.rest << "\n" << Listing();
  }
}

}  // namespace QM_FILE_ID
}  // namespace
