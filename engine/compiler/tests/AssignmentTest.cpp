// Assignments and left-hand sides: the store, bracket-store, compound,
// increment and call forms of every operand kind, new and super statements,
// and the left-side messages.
#include <gtest/gtest.h>

#include <string>

#include "ScriptFixture.h"

namespace {
namespace QM_FILE_ID {

class AssignmentTest : public ScriptFixture {
 protected:
  // Compiles the statement in a function with a local l and lists it.
  std::string Statement(const std::string& statement) { return Body(statement, "l"); }

  // The same inside a module function and a method of class P (whose
  // parent is Q).
  std::string InModule(const std::string& statement) {
    // The wrapper declares h with a parameter l, so l takes the first local slot here too. The
    // listing is read only when Compile returns empty text; otherwise its message is returned, so
    // a failing row shows the compile error in place of the expected listing.
    const std::string result = Compile("module m { function h(l) {" + statement + "} }");
    return result.empty() ? List("m::h") : result;
  }
  std::string InMethod(const std::string& statement) {
    // Q is named as the parent but not declared in this source. Bare names such as x are read
    // inside method k as members of P.
    const std::string result = Compile("class P extends Q { function k(l) {" + statement + "} }");
    return result.empty() ? List("P.k") : result;
  }
};

// Pairs a statement with the exact text it must produce: a node listing, one line per node, or an
// error message. Both fields point at string literals.
struct Row {
  const char* source;
  const char* expected;
};

// Each row is a plain store to one operand kind: a local, a global, a module variable, a member
// path, or a call result. A constant right side rides in the store node itself as const=i:1. Any
// other right side is pushed first by its own line.
TEST_F(AssignmentTest, StoresByOperandKind) {
  const Row rows[] = {
      {"l = 1;", "3 slot=0 const=i:1\n"},
      {"l = g;", "44 kind=2 root=g\n2 slot=0\n"},
      {"l.x = 1;", "18 slot=0 path=x const=i:1\n"},
      {"l.super.x = g;", "44 kind=2 root=g\n17 slot=0 path=x supers=1\n"},
      {"l.super.x = 1;", "19 slot=0 path=x supers=1 const=i:1\n"},
      {"l.x = g;", "44 kind=2 root=g\n16 slot=0 path=x\n"},
      {"g = 1;", "6 root=g index=-1 const=i:1\n"},
      {"::g = l;", "43 kind=1 root=l index=0\n4 root=g index=-1\n"},
      {"g.x.y = 1;", "22 root=g path=x.y const=i:1\n"},
      {"g.x = l;", "43 kind=1 root=l index=0\n20 root=g path=x\n"},
      {"m::v = 1;", "10 root=v index=-1 module=m const=i:1\n"},
      {"m::v = l;", "43 kind=1 root=l index=0\n8 root=v index=-1 module=m\n"},
      {"m::v.x = 1;", "26 root=v module=m path=x const=i:1\n"},
      {"m::v.x = l;", "43 kind=1 root=l index=0\n24 root=v module=m path=x\n"},
      // The right side is computed before the place it goes to.
      {"f().x = l;", "43 kind=1 root=l index=0\n81 kind=2 root=f args=0\n32 path=x\n"},
      {"f().x = 1;", "81 kind=2 root=f args=0\n34 path=x const=i:1\n"},
      {"f().super.x = 1;", "81 kind=2 root=f args=0\n35 path=x supers=1 const=i:1\n"},
      {"(g) = 1;", "6 root=g index=-1 const=i:1\n"},
      {"l = 1 + 2 * g;", "44 kind=2 root=g\n205 left=i:2\n208 left=i:1\n2 slot=0\n"},
  };
  // Streaming row.source names the failing statement, since every row of the array runs under one
  // test.
  for (const Row& row : rows) EXPECT_EQ(Statement(row.source), row.expected) << row.source;

  // Inside module m a bare v resolves to the module's own variable. It lists with a different
  // opcode than m::v from outside, and with no module= field (10 against 11, 8 against 9).
  const Row moduleRows[] = {
      {"v = 1;", "11 root=v index=-1 const=i:1\n"},
      {"v = l;", "43 kind=1 root=l index=0\n9 root=v index=-1\n"},
      {"v.x = 1;", "27 root=v path=x const=i:1\n"},
      {"v.x = l;", "43 kind=1 root=l index=0\n25 root=v path=x\n"},
  };
  for (const Row& row : moduleRows) EXPECT_EQ(InModule(row.source), row.expected) << row.source;

  // Inside a method, x and this.x give the same node; only the this flag differs. super.x adds
  // depth=1 to that same form.
  const Row classRows[] = {
      {"x = 1;", "14 root=x index=-1 const=i:1\n"},
      {"x = l;", "43 kind=1 root=l index=0\n12 root=x index=-1\n"},
      {"this.x = 1;", "14 root=x index=-1 this const=i:1\n"},
      {"super.x = l;", "43 kind=1 root=l index=0\n12 root=x index=-1 depth=1 this\n"},
      {"x.y = 1;", "30 root=x path=y const=i:1\n"},
      {"x.y = l;", "43 kind=1 root=l index=0\n28 root=x path=y\n"},
  };
  for (const Row& row : classRows) EXPECT_EQ(InMethod(row.source), row.expected) << row.source;
}

TEST_F(AssignmentTest, BracketStoresByOperandKind) {
  // A constant key or value is carried in the bracket-store node. A computed one is pushed earlier
  // and appears as kind=6,consume=1. Chained targets such as f()[1] or l[1][2] first produce the
  // container with toResult, and the store then works on root=[].
  const Row rows[] = {
      {"l[1] = 2;", "142 kind=1 root=l index=0 key=(const=i:1) value=(const=i:2)\n"},
      // Right side, then key.
      {"l[l] = g;",
       "44 kind=2 root=g\n43 kind=1 root=l index=0\n142 kind=1 root=l index=0 key=(kind=6,consume=1) "
       "value=(kind=6,consume=1)\n"},
      {"g[1] = 2;", "143 kind=2 root=g key=(const=i:1) value=(const=i:2)\n"},
      {"m::v[1] = 2;", "145 kind=10 root=v module=m key=(const=i:1) value=(const=i:2)\n"},
      {"f()[1] = 2;", "81 kind=2 root=f args=0 toResult\n149 kind=6 root=[] key=(const=i:1) value=(const=i:2)\n"},
      {"l.a[1] = 2;", "150 kind=1 root=l index=0 path=a key=(const=i:1) value=(const=i:2)\n"},
      {"l.super.a[1] = 2;", "151 kind=1 root=l index=0 path=a supers=1 key=(const=i:1) value=(const=i:2)\n"},
      {"g.a[1] = 2;", "152 kind=2 root=g path=a key=(const=i:1) value=(const=i:2)\n"},
      {"m::v.a[1] = 2;", "155 kind=10 root=v module=m path=a key=(const=i:1) value=(const=i:2)\n"},
      {"f().a[1] = 2;", "81 kind=2 root=f args=0 toResult\n160 kind=6 path=a key=(const=i:1) value=(const=i:2)\n"},
      {"l[1][2] = 3;",
       "111 kind=1 root=l index=0 key=i:1 toResult\n149 kind=6 root=[] key=(const=i:2) value=(const=i:3)\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Statement(row.source), row.expected) << row.source;
  // The module and method forms mirror the local rows with their own opcodes and kinds: 11 for the
  // module's own variable, 4 for a member.
  EXPECT_EQ(InModule("v[1] = 2;"), "146 kind=11 root=v key=(const=i:1) value=(const=i:2)\n");
  EXPECT_EQ(InModule("v.a[1] = 2;"), "156 kind=11 root=v path=a key=(const=i:1) value=(const=i:2)\n");
  EXPECT_EQ(InMethod("x[1] = 2;"), "147 kind=4 root=x key=(const=i:1) value=(const=i:2)\n");
  EXPECT_EQ(InMethod("x.a[1] = 2;"), "157 kind=4 root=x path=a key=(const=i:1) value=(const=i:2)\n");
}

TEST_F(AssignmentTest, CompoundAssignments) {
  // Compound assignment on a plain operand is one node that names the target and the right side.
  // An element target is read with keep, updated on kind=8, and written back by a 141 node. A
  // prefix step on the target shows as pre=1 for ++ and pre=2 for --.
  const Row rows[] = {
      {"l += 2;", "243 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"g -= l;", "43 kind=1 root=l index=0\n244 kind=2 root=g right=(kind=6,consume=1)\n"},
      {"l *= 2;", "240 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"l /= 2;", "241 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"l %= 2;", "242 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"l <<= 2;", "245 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"l >>= 2;", "246 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"l |= 2;", "247 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"l &= 2;", "248 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"l ^= 2;", "249 kind=1 root=l index=0 right=(const=i:2)\n"},
      {"++l *= 2;", "240 kind=1 root=l index=0 right=(const=i:2) pre=1\n"},
      {"--g.x += 1;", "243 kind=2 root=g path=x right=(const=i:1) pre=2\n"},
      // The right value is pushed also after a postfix step: a kept entry
      // of its own could be taken for the target's.
      {"g += l++;", "65 kind=1 root=l index=0 push=1\n243 kind=2 root=g right=(kind=6,consume=1)\n230 kind=7 push=0\n"},
      {"l[0] += l[1]++;",
       "111 kind=1 root=l index=0 key=i:1 keep pushToo\n111 kind=1 root=l index=0 key=i:0 keep\n"
       "243 kind=8 right=(kind=6,consume=1)\n141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"
       "230 kind=8 push=0\n141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"},
      {"l[1] += 2;",
       "111 kind=1 root=l index=0 key=i:1 keep\n243 kind=8 right=(const=i:2)\n"
       "141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"},
      // The element is read before the right side runs.
      {"g.a[l] -= g;",
       "43 kind=1 root=l index=0\n121 kind=2 root=g path=a keep\n44 kind=2 root=g\n"
       "244 kind=8 right=(kind=6,consume=1)\n141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Statement(row.source), row.expected) << row.source;
  // A member of the class is updated in place through kind=4, with no separate read or write-back
  // node.
  EXPECT_EQ(InMethod("x += 1;"), "243 kind=4 root=x right=(const=i:1)\n");
}

TEST_F(AssignmentTest, IncrementStatements) {
  // As statements, prefix and postfix steps list the same, with push=0, because no value is left
  // behind. Element steps go through the same keep, step and write-back sequence as element
  // compound assignments.
  const Row rows[] = {
      {"l++;", "231 slot=0 push=0\n"},
      {"++l;", "231 slot=0 push=0\n"},
      {"l--;", "233 slot=0 push=0\n"},
      {"--l;", "233 slot=0 push=0\n"},
      {"g++;", "230 kind=2 root=g push=0\n"},
      {"--g.x;", "232 kind=2 root=g path=x push=0\n"},
      {"l.x++;", "230 kind=1 root=l index=0 path=x push=0\n"},
      {"l[1]++;",
       "111 kind=1 root=l index=0 key=i:1 keep\n230 kind=8 push=0\n"
       "141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"},
      {"--m::v[l];",
       "43 kind=1 root=l index=0\n114 kind=10 root=v module=m keep\n232 kind=8 push=0\n"
       "141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Statement(row.source), row.expected) << row.source;
}

TEST_F(AssignmentTest, CallStatementsDropTheirResult) {
  // Every call statement carries discard. The args count equals the number of argument values
  // pushed before the call node. invoke on a local, global or path gets a node of its own rather
  // than a path call to a member named invoke.
  const Row rows[] = {
      {"f(1, l);", "41 const=i:1\n43 kind=1 root=l index=0\n81 kind=2 root=f args=2 discard\n"},
      {"l.f();", "88 kind=1 root=l index=0 path=f args=0 discard\n"},
      {"l.super.f();", "89 kind=1 root=l index=0 path=f supers=1 args=0 discard\n"},
      {"g.f(l + 1);", "43 kind=1 root=l index=0\n208 right=i:1\n90 kind=2 root=g path=f args=1 discard\n"},
      {"m::f(1);", "41 const=i:1\n83 kind=10 root=f module=m args=1 discard\n"},
      {"f().g();", "81 kind=2 root=f args=0 toResult\n98 kind=6 path=g args=0 discard\n"},
      {"l.invoke(1);", "41 const=i:1\n166 kind=1 root=l index=0 args=1 discard\n"},
      {"g.invoke();", "167 kind=2 root=g args=0 discard\n"},
      {"l.f.invoke();", "174 kind=1 root=l index=0 path=f args=0 discard\n"},
      // Post-increments in arguments run after the call took them.
      {"f(l++);", "65 kind=1 root=l index=0 push=1\n81 kind=2 root=f args=1 discard\n230 kind=7 push=0\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Statement(row.source), row.expected) << row.source;
  // A bare call inside a module or a method resolves to the module's function or the class's
  // method, not to a global.
  EXPECT_EQ(InModule("h2(1);"), "41 const=i:1\n84 kind=11 root=h2 args=1 discard\n");
  EXPECT_EQ(InMethod("k2();"), "85 kind=4 root=k2 args=0 discard\n");
  EXPECT_EQ(InMethod("this.k2();"), "85 kind=4 root=k2 this args=0 discard\n");
}

TEST_F(AssignmentTest, NewAndSuperStatements) {
  // A new statement is one node naming the class, with its argument pushes before it and discard
  // on the result, even when it is wrapped in parentheses.
  const Row rows[] = {
      {"new P(1, l);", "41 const=i:1\n43 kind=1 root=l index=0\n250 class=P args=2 discard\n"},
      {"new m::P;", "250 class=P module=m args=0 discard\n"},
      {"(new P(l++));", "65 kind=1 root=l index=0 push=1\n250 class=P args=1 discard\n230 kind=7 push=0\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Statement(row.source), row.expected) << row.source;
  // Without a qualifier inside a module the class is marked ownModule. A qualified n::P names its
  // module instead.
  EXPECT_EQ(InModule("new P();"), "250 class=P args=0 discard ownModule\n");
  EXPECT_EQ(InModule("new n::P();"), "250 class=P module=n args=0 discard\n");

  // Q is declared first so that both P and R can extend it. R uses super with no parentheses,
  // which still lists as a call with args=0.
  ASSERT_EQ(Compile("class Q { }\nclass P extends Q {\n  function P(a) { super(a, 1); }\n}\n"
                    "class R extends Q { function R() { super; } }"),
            "");
  // A constructor's listing is reached as class name, dot, then the constructor's name, here P.P.
  EXPECT_EQ(List("P.P"), "43 kind=1 root=a index=0\n41 const=i:1\n252 args=2\n");
  EXPECT_EQ(List("R.R"), "252 args=0\n");
}

TEST_F(AssignmentTest, RunsCompoundAssignmentsAndIncrements) {
  // Traced: a goes 5, 8, 16, 15, 16, 17, 16, so 16 is printed. b goes 1, 16, 19, 18. c is 7 % 4 =
  // 3, then c += 16 * 2 gives 35, and a++ leaves a at 17.
  ASSERT_EQ(Compile("function f() {\n"
                    "  var a = 5; a += 3; a *= 2; a -= 1; a++; ++a; a--; print a;\n"
                    "  var b = 1; b <<= 4; b |= 3; b ^= 1; print b;\n"
                    "  var c = 7; c %= 4; c += a++ * 2; print c; print a;\n"
                    "}"),
            "");
  EngineRunner run = Runner();
  // Output runs f and returns what its print statements wrote, one value per line, in order.
  EXPECT_EQ(run.Output("f"), "16\n18\n35\n17\n");
}

TEST_F(AssignmentTest, LeftSideMessages) {
  const Row rows[] = {
      {"K = 1;", "[./t.qm:1] \"K\" : is const value!"},
      {"1 = 2;", "[./t.qm:1] \"1\" : left value can't is a num!"},
      {"a =;", "[./t.qm:1] \"=\" : syntax error!"},
      {"a += ;", "[./t.qm:1] \"=\" : syntax error!"},
      {"a++ = 1;", "[./t.qm:1] \"++\" : left value can't change!"},
      {"a[1]-- += 1;", "[./t.qm:1] \"--\" : left value can't change!"},
      {"f() = 1;", "[./t.qm:1] \"=\" : syntax error! is missing ';'?"},
      {"a(1)(2);", "[./t.qm:1] \"(\" : syntax error! is missing ';'?"},
      {"a );", "[./t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"a ];", "[./t.qm:1] \"]\" : syntax error! is missing ';'?"},
      {"() = 1;", "[./t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"(a = 1;", "[./t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"(a = 1);", "[./t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"a b;", "[./t.qm:1] \"b\" : syntax error! is missing ';'?"},
      {"a + 1;", "[./t.qm:1] \"+\" : syntax error! is missing ';'?"},
      {"new;", "[./t.qm:1] \"new\" : syntax error!"},
      {"new 5();", "[./t.qm:1] \"5\" : syntax error! is missing ';'?"},
      {"new a::b::C();", "[./t.qm:1] \"a::b::C\" : syntax error!"},
      {"new P() = 1;", "[./t.qm:1] \"=\" : syntax error! is missing ';'?"},
      {"a;", "[./t.qm:1] \"a\" : meaningless code!"},
      {"a.b;", "[./t.qm:1] \"a.b\" : meaningless code!"},
      {"a[1];", "[./t.qm:1] \"a[]\" : meaningless code!"},
      {"a[] = 1;", "[./t.qm:1] \"a\" : syntax error!"},
      {"++f();", "[./t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"++1;", "[./t.qm:1] \"1\" : left value can't is a num!"},
      {"a++ ++;", "[./t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"this();", "[./t.qm:1] \"this\" : syntax error!"},
      {"super(1);", "[./t.qm:1] \"super\" : error class parm!"},
      // Forms that are no place fail; none is taken for another form.
      {"(a) b = 1;", "[./t.qm:1] \"b\" : syntax error! is missing ';'?"},
      {"a.b() = 1;", "[./t.qm:1] \"=\" : syntax error! is missing ';'?"},
      {"(a)(1) += 2;", "[./t.qm:1] \"+=\" : syntax error! is missing ';'?"},
      {"f().x++ = 1;", "[./t.qm:1] \"++\" : left value can't change!"},
      {"(-1) = 1;", "[./t.qm:1] \"-\" : syntax error! is missing ';'?"},
      {"(a + b).c = 1;", "[./t.qm:1] \"+\" : syntax error! is missing ';'?"},
      {"(\"s\").c = 1;", "[./t.qm:1] \"s\" : syntax error! is missing ';'?"},
      {"(K).c = 1;", "[./t.qm:1] \"K\" : is const value!"},
      {"(1).c = 1;", "[./t.qm:1] \"1\" : left value can't is a num!"},
      {"a[b = 1] = 2;", "[./t.qm:1] \"=\" : syntax error! is missing ';'?"},
      {"(a;", "[./t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"(a] = 1;", "[./t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"++++a;", "[./t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"++a++;", "[./t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"a++[1] = 2;", "[./t.qm:1] \"[\" : syntax error! is missing ';'?"},
      {"a--(1);", "[./t.qm:1] \"(\" : syntax error! is missing ';'?"},
      {"new P(1)(2);", "[./t.qm:1] \"(\" : syntax error! is missing ';'?"},
      {"new P().x = 1;", "[./t.qm:1] \".x\" : syntax error! is missing ';'?"},
      {"(new P()).x = 1;", "[./t.qm:1] \".x\" : syntax error! is missing ';'?"},
      {"a[1]++ ++;", "[./t.qm:1] \"++\" : syntax error! is missing ';'?"},
      {"super.x(1) = 2;", "[./t.qm:1] \"=\" : syntax error! is missing ';'?"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Error("const K = 1; function f() {" + std::string(row.source) + "}"), row.expected) << row.source;
  }
  // The same this() call inside a method of a class gets a different message than the "syntax
  // error!" it gets in a plain function.
  EXPECT_EQ(Error("class P { function k() { this(); } }"), "[./t.qm:1] \"this\" : function name err!");
}

// The left side is read by the expression parser: its nesting counts like
// any other.
TEST_F(AssignmentTest, DeepTargetsAreRefused) {
  // One more opening parenthesis than kMaxNesting allows, closed again after a, so the only error
  // is the depth of the group. The expected message fixes that limit at 256.
  const std::string deep(QMCompile3::kMaxNesting + 1, '(');
  EXPECT_EQ(Error("function f() {" + deep + "a" + std::string(deep.size(), ')') + " = 1; }"),
            "[./t.qm:1] \"(\" : nesting too deep, the limit is 256 levels!");
  // 2 * (kMaxNesting + 1) plus signs are read as kMaxNesting + 1 prefix ++ steps, each one a level
  // of nesting.
  EXPECT_EQ(Error("function f() {" + std::string(2 * (QMCompile3::kMaxNesting + 1), '+') + "a; }"),
            "[./t.qm:1] \"++\" : nesting too deep, the limit is 256 levels!");
}

// Chains, groups and steps on the left side do on the engine what they say.
TEST_F(AssignmentTest, RunsChainedAndGroupedTargets) {
  // b() returns the object itself, so a.b().c and a.c are the same array, and a.b().n and a.n the
  // same field.
  ASSERT_EQ(Compile("class Box {\n"
                    "  var c = [0, 0];\n"
                    "  var n = 0;\n"
                    "  function b() { return this; }\n"
                    "}\n"
                    "function f() {\n"
                    "  var a = new Box();\n"
                    "  a.b().c[1] = 2;\n"
                    "  ++a.b().n;\n"
                    "  (a.b()).n += 5;\n"
                    "  ++(a.n);\n"
                    "  (a.c)[0]--;\n"
                    "  var x = [10, 20, 30]; var i = [1, 0]; var k = 0; var d = [5, 6]; var e = 1;\n"
                    "  x[i[k]++] += d[e]--;\n"
                    "  print a.c[1]; print a.n; print a.c[0]; print x[1]; print i[0]; print d[1];\n"
                    "}"),
            "");
  EngineRunner run = Runner();
  // Traced: a.c[1] = 2, and n goes to 1, then 6, then 7. a.c[0] drops to -1. In x[i[k]++] +=
  // d[e]--, the key is i[0] = 1 before i[0] becomes 2, and the right value is d[1] = 6 before d[1]
  // becomes 5, so x[1] = 20 + 6 = 26.
  EXPECT_EQ(run.Output("f"), "2\n7\n-1\n26\n2\n5\n");
}

TEST_F(AssignmentTest, SuperOnlyInTheConstructorOfAChildClass) {
  const Row rows[] = {
      {"class P extends Q { function k() { super(); } }",
       "[./t.qm:1] \"super function\" : only can user in child class _init!"},
      {"class P { function P() { super(); } }", "[./t.qm:1] \"super function\" : only can user in child class _init!"},
      {"class P extends Q {\n  function k() { }\n  function P() { super(); }\n}",
       "[./t.qm:3] \"super function\" : only can user in child class _init!"},
      {"class P extends Q { function P() { super = 1; } }", "[./t.qm:1] \"super\" : syntax error!"},
  };
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.source;
}

}  // namespace QM_FILE_ID
}  // namespace
