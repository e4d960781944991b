// Code emission of expressions: precedence listings, folding inside larger
// expressions, the short-circuit chains (constant and non-constant, with
// their truth tables run on the emitted nodes), and the source order of
// operand evaluation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CompilerFixture.h"

namespace {
namespace QM_FILE_ID {

// Compiles single expressions into the fixture's function, whose code list each case clears so
// that a listing shows only that expression's nodes.
class ExpresEmitTest : public CompilerFixture {
 protected:
  // The listing a source compiles to, or the message.
  std::string ListingOf(const std::string& text) {
    // Clearing first keeps an old message from leaking into this case's result.
    host.lastError.clear();
    Func().function->codes.clear();
    if (!Compile(text)) return "error: " + host.lastError;
    return Listing();
  }
};

struct Row {
  const char* source;
  const char* listing;
};

TEST_F(ExpresEmitTest, PrecedenceAndFolding) {
  // Locals get indexes in the order given, a 0, b 1, c 2 and x 3, as the listings show.
  Locals({"a", "b", "c", "x"});
  // Constant operands fold as far as precedence lets them. In x + 2 * 3, the 2 * 3 becomes the
  // right operand 6 of a single node, but x * 2 + 3 keeps both steps because x is bound first.
  // Equal levels group to the left, a leading minus on a name is a syntax error, and each ! or ~
  // adds a node.
  const Row rows[] = {
      {"1 + 2 * 3", "41 const=i:7\n"},
      {"x + 2 * 3", "43 kind=1 root=x index=3\n208 right=i:6\n"},
      {"2 * 3 + x", "43 kind=1 root=x index=3\n208 left=i:6\n"},
      {"x * 2 + 3", "43 kind=1 root=x index=3\n205 right=i:2\n208 right=i:3\n"},
      {"a - b - c",
       "43 kind=1 root=a index=0\n43 kind=1 root=b index=1\n209\n43 kind=1 root=c index=2\n209\n"},
      {"a - (b - c)",
       "43 kind=1 root=a index=0\n43 kind=1 root=b index=1\n43 kind=1 root=c index=2\n209\n209\n"},
      {"a < b + c",
       "43 kind=1 root=a index=0\n43 kind=1 root=b index=1\n43 kind=1 root=c index=2\n208\n214\n"},
      {"a & b == c",
       "43 kind=1 root=a index=0\n43 kind=1 root=b index=1\n219\n43 kind=1 root=c index=2\n216\n"},
      {"a == b & c",
       "43 kind=1 root=a index=0\n43 kind=1 root=b index=1\n43 kind=1 root=c index=2\n219\n216\n"},
      {"a << 1 + 2", "43 kind=1 root=a index=0\n210 right=i:3\n"},
      {"a | b ^ c & 1",
       "43 kind=1 root=a index=0\n43 kind=1 root=b index=1\n218\n43 kind=1 root=c index=2\n220\n"
       "219 right=i:1\n"},
      {"\"n=\" + (1 + 2)", "41 const=s:\"n=3\"\n"},
      {"-a", "error: [t.qm:1] \"-\" : syntax error! is missing ';'?"},
      {"!a", "43 kind=1 root=a index=0\n201\n"},
      {"~a + 1", "43 kind=1 root=a index=0\n200\n208 right=i:1\n"},
      {"!(a + 1)", "43 kind=1 root=a index=0\n208 right=i:1\n201\n"},
      {"!!a", "43 kind=1 root=a index=0\n201\n201\n"},
      {"!~a", "43 kind=1 root=a index=0\n200\n201\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(ListingOf(row.source), row.listing) << row.source;
}

TEST_F(ExpresEmitTest, ShortCircuitListings) {
  Locals({"a", "b", "c", "x"});
  // A constant left operand decides at compile time: 0 && f() is just 0 and f is never emitted,
  // and 1 && x is just x. A constant right operand can't decide anything, so x || 0 keeps its
  // jump.
  const Row rows[] = {
      {"0 && f()", "41 const=i:0\n"},
      {"1 || f()", "41 const=i:1\n"},
      {"1 && x", "43 kind=1 root=x index=3\n"},
      {"0 || x", "43 kind=1 root=x index=3\n"},
      {"x || 0", "43 kind=1 root=x index=3\n222 target=2\n41 const=i:0\n"},
      {"x && 0 && f()", "43 kind=1 root=x index=3\n221 target=2\n41 const=i:0\n"},
      {"a && 2 * 3", "43 kind=1 root=a index=0\n221 target=2\n41 const=i:6\n"},
      // Both jumps of a && b || c: the "&&" resumes at the "||" test.
      {"a && b || c",
       "43 kind=1 root=a index=0\n221 target=2\n43 kind=1 root=b index=1\n222 target=4\n"
       "43 kind=1 root=c index=2\n"},
      {"a || b && c",
       "43 kind=1 root=a index=0\n222 target=4\n43 kind=1 root=b index=1\n221 target=4\n"
       "43 kind=1 root=c index=2\n"},
      {"!(a && b)", "43 kind=1 root=a index=0\n221 target=2\n43 kind=1 root=b index=1\n201\n"},
      {"a < 1 && b", "43 kind=1 root=a index=0\n214 right=i:1\n221 target=3\n43 kind=1 root=b index=1\n"},
      {"(a || b) && c",
       "43 kind=1 root=a index=0\n222 target=2\n43 kind=1 root=b index=1\n221 target=4\n"
       "43 kind=1 root=c index=2\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(ListingOf(row.source), row.listing) << row.source;
}

// Every truth combination of a && b || c and a || b && c, written with
// literals (folded) and with locals (run on the emitted nodes), gives the C
// result, and the value left is the deciding operand.
TEST_F(ExpresEmitTest, ShortCircuitTruthTablesAgreeWithC) {
  Locals({"a", "b", "c"});
  // The three bits give a, b and c. For example, bits 5 means a true, b false and c true, so a &&
  // b || c and a || b && c both come out true.
  for (int bits = 0; bits < 8; ++bits) {
    const bool a = (bits & 4) != 0, b = (bits & 2) != 0, c = (bits & 1) != 0;
    const std::vector<QMObject> locals = {BoolCell(a), BoolCell(b), BoolCell(c)};
    const std::string la = a ? "true" : "false", lb = b ? "true" : "false", lc = c ? "true" : "false";
    const struct {
      std::string variables;
      std::string literals;
      bool expected;
    } forms[] = {
        {"a && b || c", la + " && " + lb + " || " + lc, (a && b) || c},
        {"a || b && c", la + " || " + lb + " && " + lc, a || (b && c)},
        {"a && b && c || a", la + " && " + lb + " && " + lc + " || " + la, (a && b && c) || a},
        {"!a || b && !c", "!" + la + " || " + lb + " && !" + lc, !a || (b && !c)},
    };
    for (const auto& form : forms) {
      const std::string want = form.expected ? "b:true" : "b:false";
      // The literal form must fold to the same bool that the variable form leaves when run on its
      // emitted nodes.
      EXPECT_EQ(Fold(form.literals), want) << form.literals;
      Func().function->codes.clear();
      ASSERT_TRUE(Compile(form.variables)) << host.lastError;
      std::optional<std::string> run = Run(locals);
      ASSERT_TRUE(run.has_value()) << form.variables << "\n" << Listing();
      EXPECT_EQ(*run, want) << form.variables << " with " << bits << "\n" << Listing();
    }
  }
}

TEST_F(ExpresEmitTest, ShortCircuitLeavesTheDecidingOperand) {
  Locals({"a", "b"});
  // With a = 0 and b = 7, && stops on a and leaves i:0, while || goes on to b and leaves i:7, not
  // a bool. Folding does the same, even keeping the string "x".
  const std::vector<QMObject> locals = {IntCell(0), IntCell(7)};
  Func().function->codes.clear();
  ASSERT_TRUE(Compile("a && b"));
  EXPECT_EQ(Run(locals), "i:0");
  Func().function->codes.clear();
  ASSERT_TRUE(Compile("a || b"));
  EXPECT_EQ(Run(locals), "i:7");
  EXPECT_EQ(Fold("0 && 5"), "i:0");
  EXPECT_EQ(Fold("3 || 5"), "i:3");
  EXPECT_EQ(Fold("0 || \"x\""), "s:\"x\"");
}

// Operands are evaluated in source order and every operator takes its own
// operands, however the precedence levels nest.
TEST_F(ExpresEmitTest, OperandsRunInSourceOrder) {
  // The locals hold distinct values, so a swapped or misbound operand changes the result: for
  // example, a - b * c - d is 90 - 42 - 11 = 37.
  Locals({"p", "q", "r", "s", "t", "a", "b", "c", "d"});
  const std::vector<QMObject> locals = {IntCell(100), IntCell(3), IntCell(50), IntCell(4),
                                        IntCell(5),   IntCell(90), IntCell(7), IntCell(6),
                                        IntCell(11)};
  // The shift row masks its count as the expected value: 2 - 1 + 50 = 51, and 51 & 31 = 19, so the
  // result is 97 << 19.
  const struct {
    const char* source;
    int32_t expected;
  } rows[] = {
      {"p < q << r - s * t", 100 < (3 << (50 - 4 * 5))},
      {"a - b * c - d", 90 - 7 * 6 - 11},
      {"a - b * c * d - p", 90 - 7 * 6 * 11 - 100},
      {"p - q << 2 - 1 + r", (100 - 3) << ((2 - 1 + 50) & 31)},
      {"a / b - c % d + 3 * q", 90 / 7 - 6 % 11 + 3 * 3},
      {"1 - a * 2 - b", 1 - 90 * 2 - 7},
      {"p == q + 97 & 1 | a", (100 == (((3 + 97) & 1) | 90))},
      {"a > p - 11 == 1", ((90 > 100 - 11) == 1)},
  };
  for (const auto& row : rows) {
    Func().function->codes.clear();
    ASSERT_TRUE(Compile(row.source)) << host.lastError;
    std::optional<std::string> run = Run(locals);
    ASSERT_TRUE(run.has_value()) << row.source << "\n" << Listing();
    EXPECT_EQ(*run, "i:" + std::to_string(row.expected)) << row.source << "\n" << Listing();
  }
}

// The condition is compiled with sideFlag set, so its nodes are held apart and MergeCode places
// them after the later step goto. Its jump targets then read 4 and 6 where the plain listing of
// the same expression reads 2 and 4, moved by the two gotos ahead of it.
TEST_F(ExpresEmitTest, ForConditionEndJumpsMoveWithTheSideCode) {
  Locals({"a", "b", "c"});
  CompileFuncCode& func = Func();
  func.AddCode(std::make_unique<CodeGoto3>(1));  // code before the loop condition
  func.sideFlag = 1;
  ExpresInfo condition;
  ASSERT_TRUE(Parse("a && b || c", condition));
  ASSERT_TRUE(compiler.ReadExpres(condition));
  func.sideFlag = 0;
  func.AddCode(std::make_unique<CodeGoto3>(2));  // a step part, placed before the condition
  func.MergeCode();
  EXPECT_EQ(Listing(),
            "192 target=0\n192 target=0\n43 kind=1 root=a index=0\n221 target=4\n"
            "43 kind=1 root=b index=1\n222 target=6\n43 kind=1 root=c index=2\n");
}

TEST_F(ExpresEmitTest, DeferredIncrementsRunAfterTheirShortCircuit) {
  Locals({"a", "b"});
  // The step of a and the node after it sit before the jump, so they run whether b is reached or
  // not. The step of b sits after the jump and is skipped along with b.
  EXPECT_EQ(ListingOf("a++ && b"),
            "65 kind=1 root=a index=0 push=1\n230 kind=7 push=0\n221 target=3\n"
            "43 kind=1 root=b index=1\n");
  EXPECT_EQ(ListingOf("a && b++"),
            "43 kind=1 root=a index=0\n221 target=3\n65 kind=1 root=b index=1 push=1\n"
            "230 kind=7 push=0\n");
}

}  // namespace QM_FILE_ID
}  // namespace
