// Programs that are large in one dimension: long else-if chains, deep real
// nesting, long map and array literals (also as initialisers), and calls
// with many arguments. Generated scripts run on the real engine.
#include <gtest/gtest.h>

#include <string>

#include "EngineFixture.h"
#include "QMCompile3.h"

namespace {
namespace QM_FILE_ID {

// Every script is loaded under the single file name "big.qm", so the line numbers in refusal
// messages count from the first line of the generated text.
class ProgramSizeTest : public EngineFixture {
 protected:
  // Loads and links one file; "" or the error.
  std::string LoadOne(const std::string& text) { return LoadAndLink({{"big.qm", text}}); }
};

// if (x == 0) return 0; else if (x == 1) return 10; ... else return -1;
std::string ElseIfChain(int32_t branches) {
  // Branch i returns i * 10 and any x outside 0..branches-1 reaches the final else. For branches =
  // 3: pick(0) = 0, pick(1) = 10, pick(2) = 20, pick(3) = -1.
  std::string text = "function pick(x) {\n    if (x == 0) { return 0; }\n";
  // Starts at 1 because branch 0 is the opening if written above.
  for (int32_t i = 1; i < branches; ++i) {
    text += "    else if (x == " + std::to_string(i) + ") { return " + std::to_string(i * 10) + "; }\n";
  }
  text += "    else { return -1; }\n}\n";
  return text;
}

TEST_F(ProgramSizeTest, ElseIfChainsOfAnyLengthCompileAndPickTheirBranch) {
  // Each length gets a fresh engine, so nothing from the shorter chain is left when the longer one
  // is loaded.
  for (const int32_t branches : {300, 3000}) {
    MakeEngine();
    // The probes hit the first branch, the middle one, the last one, and one value past the end
    // that falls to the else. For 3000: pick(1500) = 15000, pick(2999) = 29990, pick(3000) = -1.
    const std::string last = std::to_string(branches - 1);
    const std::string middle = std::to_string(branches / 2);
    ASSERT_EQ(LoadOne(ElseIfChain(branches) + "function main() { print pick(0); print pick(" + middle +
                      "); print pick(" + last + "); print pick(" + std::to_string(branches) + "); }\n"),
              "")
        << branches;
    // The division happens before the multiplication, which matches the middle branch's value: 300
    // / 2 * 10 = 1500.
    EXPECT_EQ(Run("main"), "0\n" + std::to_string(branches / 2 * 10) + "\n" +
                               std::to_string((branches - 1) * 10) + "\n-1\n")
        << branches;
  }
}

TEST_F(ProgramSizeTest, ElseIfChainWithoutBracesAndNestedChainsInside) {
  // One-statement bodies, and a chain inside a branch of a chain.
  std::string text = "function pick(x, y) {\n    if (x == 0) return \"zero\";\n";
  // 399 one-statement branches x1..x399 come first, then branch 400, which holds its own chain on
  // y.
  for (int32_t i = 1; i < 400; ++i) {
    text += "    else if (x == " + std::to_string(i) + ") return \"x" + std::to_string(i) + "\";\n";
  }
  text += "    else if (x == 400) { if (y == 0) return \"y0\"; else if (y == 1) return \"y1\"; else return \"y?\"; }\n";
  text += "    else return \"none\";\n}\n";
  // pick(400, 7) misses both inner tests and gives the inner else "y?". pick(401, 0) misses every
  // outer test and gives "none".
  text += "function main() { print pick(0, 0); print pick(399, 0); print pick(400, 1); print pick(400, 7); "
          "print pick(401, 0); }\n";
  ASSERT_EQ(LoadOne(text), "");
  EXPECT_EQ(Run("main"), "zero\nx399\ny1\ny?\nnone\n");
}

TEST_F(ProgramSizeTest, RealNestingStaysLimited) {
  // Blocks nested inside one another still count, each one level.
  auto nested = [](int32_t depth) {
    std::string text = "function main() {\n";
    for (int32_t i = 0; i < depth; ++i) text += "if (1) {\n";
    text += "print \"deep\";\n";
    for (int32_t i = 0; i < depth; ++i) text += "}\n";
    return text + "}\n";
  };
  ASSERT_EQ(LoadOne(nested(200)), "");
  EXPECT_EQ(Run("main"), "deep\n");
  // The refused load runs on a new engine, so its failure cannot be mixed up with the first
  // program.
  MakeEngine();
  EXPECT_NE(LoadOne(nested(QMCompile3::kMaxStatementNesting + 50)), "");
}

// [0, 1, 2, ...] and {0: "v0", 1: "v1", ...}
std::string ArrayLiteral(int32_t count) {
  // Element i holds the value i. For count 2 this gives "[0, 1]"; MapLiteral gives {0: "v0", 1:
  // "v1"}.
  std::string text = "[";
  for (int32_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + std::to_string(i);
  return text + "]";
}

std::string MapLiteral(int32_t count) {
  std::string text = "{";
  for (int32_t i = 0; i < count; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(i) + ": \"v" + std::to_string(i) + "\"";
  }
  return text + "}";
}

TEST_F(ProgramSizeTest, LiteralsOfAnySizeBuildTheirWholeContents) {
  // The sizes are a single element, exactly one chunk, one past a chunk, and two sizes far past
  // it. This puts the chunk boundary on both sides.
  for (const int32_t count : {1, QMCompile3::kLiteralChunk, QMCompile3::kLiteralChunk + 1, 4000, 20000}) {
    MakeEngine();
    const std::string last = std::to_string(count - 1);
    const std::string text =
        // as a global initialiser, a member initialiser and inside a function
        "var ga = " + ArrayLiteral(count) + ";\nvar gm = " + MapLiteral(count) + ";\n" +
        "class Holder { var a = " + ArrayLiteral(count) + "; }\n" +
        "function main() {\n"
        "    var a = " + ArrayLiteral(count) + ";\n"
        "    var m = " + MapLiteral(count) + ";\n"
        "    var h = new Holder();\n"
        "    print a.size(); print a[0]; print a[" + last + "];\n"
        "    print m.size(); print m[0]; print m[" + last + "];\n"
        "    print ga.size(); print ga[" + last + "]; print gm.size(); print gm[" + last + "];\n"
        "    print h.a.size(); print h.a[" + last + "];\n"
        "    var sum = 0;\n"
        "    foreach (k, v : a) { if (v != k) print \"wrong at \" + k; sum += v; }\n"
        "    print sum;\n"
        "}\n";
    ASSERT_EQ(LoadOne(text), "") << count;
    const std::string n = std::to_string(count);
    const std::string v = "v" + last;
    // The sum of 0..count-1 is count * (count - 1) / 2, computed in 64 bits; for count 4000 it is
    // 7998000. The foreach prints nothing as long as every element equals its index.
    const std::string sum = std::to_string(static_cast<int64_t>(count) * (count - 1) / 2);
    // The expected lines follow the prints in order: sizes and ends of a, then m, then the global
    // array and map, then the member array, then the sum.
    EXPECT_EQ(Run("main"), n + "\n0\n" + last + "\n" + n + "\nv0\n" + v + "\n" + n + "\n" + last + "\n" + n + "\n" +
                               v + "\n" + n + "\n" + last + "\n" + sum + "\n")
        << count;
  }
}

TEST_F(ProgramSizeTest, LiteralElementsRunInOrderAndNestedLiteralsStayWhole) {
  // Elements with side effects, past the first chunk, and literals inside
  // literals that are themselves longer than a chunk.
  std::string elements;
  // Each next() increments n and returns it, so a[0] = 1 and a[599] = 600 only if all 600 elements
  // run left to right.
  for (int32_t i = 0; i < 600; ++i) elements += (i == 0 ? "" : ", ") + std::string("next()");
  const std::string text = "var n = 0;\nfunction next() { n++; return n; }\n"
                           "function main() {\n"
                           "    var a = [" + elements + "];\n"
                           "    print a.size(); print a[0]; print a[599];\n"
                           "    var nested = [" + ArrayLiteral(300) + ", {\"k\": " + ArrayLiteral(700) + "}, 5];\n"
                           "    print nested.size(); print nested[0].size(); print nested[1][\"k\"][699];"
                           " print nested[2];\n"
                           "    var dup = {1: \"first\", 1: \"second\"};\n"
                           "    print dup[1];\n"
                           "}\n";
  ASSERT_EQ(LoadOne(text), "");
  // nested has three elements: the 300 array, the map holding the 700 array, and 5. For the
  // duplicate key 1, the expected output keeps the first value written.
  EXPECT_EQ(Run("main"), "600\n1\n600\n3\n300\n699\n5\nfirst\n");
}

TEST_F(ProgramSizeTest, CallsWithMoreArgumentsThanTheStackHoldsAreRefusedWhenCompiled) {
  auto arguments = [](int32_t count) {
    std::string text;
    for (int32_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + std::to_string(i);
    return text;
  };
  // One argument past the limit. limit and count are the two numbers the refusal message must
  // quote.
  const std::string many = arguments(QMCompile3::kMaxArguments + 1);
  const std::string limit = std::to_string(QMCompile3::kMaxArguments);
  const std::string count = std::to_string(QMCompile3::kMaxArguments + 1);
  struct Case {
    std::string statement;
    std::string name;
  };
  // A plain call, a call in an initialiser, and new with and without an initialiser. The name in
  // the message is the callee's: the function or the class.
  const Case cases[] = {
      {"f(" + many + ");", "f"},
      {"var x = f(" + many + ");", "f"},
      {"var o = new Holder(" + many + ");", "Holder"},
      {"new Holder(" + many + ");", "Holder"},
  };
  for (const Case& c : cases) {
    MakeEngine();
    const std::string error =
        LoadOne("class Holder { }\nfunction f() { }\nfunction main() {\n    " + c.statement + "\n}\n");
    EXPECT_EQ(error, "load: [big.qm:4] \"" + c.name + "\" : too many arguments (" + count +
                         "), the operand stack holds " + limit + "!")
        << c.statement.substr(0, 20);
  }
  // At the limit the call compiles and runs.
  MakeEngine();
  // Exactly kMaxArguments arguments must compile and run, so the refusal starts exactly one past
  // the limit.
  ASSERT_EQ(LoadOne("function f() { return 7; }\nfunction main() {\n    print f(" +
                    arguments(QMCompile3::kMaxArguments) + ");\n}\n"),
            "");
  EXPECT_EQ(Run("main"), "7\n");
}

}  // namespace QM_FILE_ID
}  // namespace
