// Property paths: how names, calls, subscripts, creations, chains and
// increments in expressions become nodes, in functions, classes and
// modules; the reports PushOneProperty gives; assignment targets.
#include <gtest/gtest.h>

#include <string>

#include "CompilerFixture.h"

namespace {
namespace QM_FILE_ID {

// Adds ListingOf to CompilerFixture, so each table row compiles its source into an empty code list
// of the current function and compares the whole listing as one string.
class PropertyPathTest : public CompilerFixture {
 protected:
  // Clears the last message and the function's nodes before compiling, so a row never sees nodes
  // or an error left by the row before it. A refused source answers "error: " plus the host
  // message in place of a listing.
  std::string ListingOf(const std::string& text) {
    host.lastError.clear();
    Func().function->codes.clear();
    if (!Compile(text)) return "error: " + host.lastError;
    return Listing();
  }
};

// One case: an expression and its exact expected listing (one node per line, or the error text).
struct Row {
  const char* source;
  const char* listing;
};

// Names declared by Locals carry kind 1 and a slot index. Any other plain name (g, x, y) becomes a
// kind 2 node with only its root name. A dotted path folds into one node: "a.b.c" gives a single
// 52 node with root a, index 0 and path b.c.
TEST_F(PropertyPathTest, NamesAndCallsInAFunction) {
  // The slot indexes follow this order: a is 0, f is 1 and i is 2, as the expected listings show.
  Locals({"a", "f", "i"});
  // When a call or subscript is followed by more path, it is marked toResult and the rest
  // continues as a kind 6 node on that result. For example, "f().super.x()" gives 81 ... toResult,
  // then 99 kind=6 with supers=1.
  const Row rows[] = {
      {"g", "44 kind=2 root=g\n"},
      {"a", "43 kind=1 root=a index=0\n"},
      {"a.b.c", "52 kind=1 root=a index=0 path=b.c\n"},
      {"a.super.b", "53 kind=1 root=a index=0 path=b supers=1\n"},
      {"a.this.b", "52 kind=1 root=a index=0 path=b\n"},
      {"g.x", "54 kind=2 root=g path=x\n"},
      {"m::v", "47 kind=10 root=v module=m\n"},
      {"m::v.x", "57 kind=10 root=v module=m path=x\n"},
      {"::v", "44 kind=2 root=v\n"},
      {"f(1, a)", "41 const=i:1\n43 kind=1 root=a index=0\n81 kind=2 root=f args=2\n"},
      {"f.invoke(1)", "41 const=i:1\n166 kind=1 root=f index=1 args=1\n"},
      {"a.f.invoke()", "174 kind=1 root=a index=0 path=f args=0\n"},
      {"g.invoke()", "167 kind=2 root=g args=0\n"},
      {"a.b(2)", "41 const=i:2\n88 kind=1 root=a index=0 path=b args=1\n"},
      {"a.super.b()", "89 kind=1 root=a index=0 path=b supers=1 args=0\n"},
      {"m::f()", "83 kind=10 root=f module=m args=0\n"},
      {"g.h()", "90 kind=2 root=g path=h args=0\n"},
      {"f(a)(1)", "error: [t.qm:1] \"(\" : syntax error! is missing ';'?"},
      {"f(x).g(y)",
       "44 kind=2 root=x\n81 kind=2 root=f args=1 toResult\n44 kind=2 root=y\n"
       "98 kind=6 path=g args=1\n"},
      {"f().x", "81 kind=2 root=f args=0\n62 kind=6 path=x\n"},
      {"f().super.x()", "81 kind=2 root=f args=0 toResult\n99 kind=6 path=x supers=1 args=0\n"},
      {"f().invoke()", "81 kind=2 root=f args=0 toResult\n173 kind=6 args=0\n"},
      {"a[1]", "111 kind=1 root=a index=0 key=i:1\n"},
      {"a[i]", "43 kind=1 root=i index=2\n111 kind=1 root=a index=0\n"},
      {"a.b[1 + i]", "43 kind=1 root=i index=2\n208 left=i:1\n119 kind=1 root=a index=0 path=b\n"},
      {"g[1]", "112 kind=2 root=g key=i:1\n"},
      {"a[1][2]", "111 kind=1 root=a index=0 key=i:1 toResult\n118 kind=6 key=i:2\n"},
      {"f()[0].x[1]",
       "81 kind=2 root=f args=0 toResult\n118 kind=6 key=i:0 toResult\n"
       "129 kind=6 path=x key=i:1\n"},
      {"new A(1)", "41 const=i:1\n250 class=A args=1\n"},
      {"new m::A", "250 class=A module=m args=0\n"},
      {"new a::b::C", "error: [t.qm:1] \"a::b::C\" : syntax error!"},
      {"new A().x", "250 class=A args=0\n62 kind=6 path=x\n"},
      {"{a: 1, \"k\": [2]}",
       "43 kind=1 root=a index=0\n41 const=i:1\n41 const=s:\"k\"\n41 const=i:2\n"
       "250 class=Array args=1\n250 class=Map args=4\n"},
  };
  // Streaming the source names the failing row in the test output.
  for (const Row& row : rows) EXPECT_EQ(ListingOf(row.source), row.listing) << row.source;
}

// A postfix increment used as an operand is split into two steps. First a 65 node pushes the value
// (push=1). After the operator, a 230/232 node of kind 7 increments with push=0, so the operator
// reads the old value. A prefix increment is a single 230/232 node with push=1.
TEST_F(PropertyPathTest, IncrementsInExpressions) {
  // Here i is slot 1, not 2 as in the test above.
  Locals({"a", "i"});
  const Row rows[] = {
      {"a++ + 1", "65 kind=1 root=a index=0 push=1\n208 right=i:1\n230 kind=7 push=0\n"},
      {"a-- * 2", "65 kind=1 root=a index=0 push=1\n205 right=i:2\n232 kind=7 push=0\n"},
      {"++a + 1", "230 kind=1 root=a index=0 push=1\n208 right=i:1\n"},
      {"--g.x", "232 kind=2 root=g path=x push=1\n"},
      {"++a[i]",
       "43 kind=1 root=i index=1\n111 kind=1 root=a index=0 keep\n230 kind=8 push=1\n"
       "141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"},
      {"a[i]++",
       "43 kind=1 root=i index=1\n111 kind=1 root=a index=0 keep pushToo\n230 kind=8 push=0\n"
       "141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"},
      {"a++ + a++",
       "65 kind=1 root=a index=0 push=1\n65 kind=1 root=a index=0 push=1\n208\n"
       "230 kind=7 push=0\n230 kind=7 push=0\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(ListingOf(row.source), row.listing) << row.source;
}

// Inside a class, bare names and this.name resolve as kind 4 members. Each super adds one to
// depth, so super.super.f() gives depth=2. The parent is the second argument to InClass.
TEST_F(PropertyPathTest, InAClassAndInAModule) {
  Locals({"a"});
  InClass("Point", "Shape");
  const Row classRows[] = {
      {"x", "49 kind=4 root=x\n"},
      {"this.x", "49 kind=4 root=x this\n"},
      {"this", "42\n"},
      {"super.super.f()", "85 kind=4 root=f depth=2 this args=0\n"},
      {"this.f(a)", "43 kind=1 root=a index=0\n85 kind=4 root=f this args=1\n"},
      {"x.y", "59 kind=4 root=x path=y\n"},
      {"f()", "85 kind=4 root=f args=0\n"},
      {"a", "43 kind=1 root=a index=0\n"},
      // this(...) and super(...) would leave nothing on the stack: refused.
      {"this(1)", "error: [t.qm:1] \"this\" : syntax error!"},
      {"super(1) + 2", "error: [t.qm:1] \"super\" : syntax error! is missing ';'?"},
      {"super.f(1) + 2", "41 const=i:1\n85 kind=4 root=f depth=1 this args=1\n208 right=i:2\n"},
      {"this++", "error: [t.qm:1] \"this\" : syntax error!"},
      {"this[0]", "error: [t.qm:1] \"this\" : syntax error!"},
      {"this.super", "error: [t.qm:1] \"this.super\" : syntax error!"},
  };
  for (const Row& row : classRows) EXPECT_EQ(ListingOf(row.source), row.listing) << row.source;
  // Leaves the class before the module rows, so those rows compile without class context.
  compiler.PopClass();

  // Inside module m, bare names become kind 11 nodes. A new expression without a module qualifier
  // is marked ownModule, while "::g" still reaches the kind 2 global g.
  InModule("m");
  const Row moduleRows[] = {
      {"v", "48 kind=11 root=v\n"},
      {"v.x", "58 kind=11 root=v path=x\n"},
      {"f()", "84 kind=11 root=f args=0\n"},
      {"v[1]", "115 kind=11 root=v key=i:1\n"},
      {"new A", "250 class=A args=0 ownModule\n"},
      {"new n::A", "250 class=A module=n args=0\n"},
      {"[]", "250 class=Array args=0 ownModule\n"},
      {"::g", "44 kind=2 root=g\n"},
  };
  for (const Row& row : moduleRows) EXPECT_EQ(ListingOf(row.source), row.listing) << row.source;
}

// Each refused path reports the token where splitting stopped. The two leading newlines in the
// last row move the reported line to 3.
TEST_F(PropertyPathTest, SplittingMessages) {
  Locals({"a"});
  const Row rows[] = {
      {"a..b", "error: [t.qm:1] \"a..b\" : syntax error!"},
      {"a.super", "error: [t.qm:1] \".super\" : syntax error!"},
      {"a.this", "error: [t.qm:1] \".this\" : syntax error!"},
      {"a.invoke", "error: [t.qm:1] \".invoke\" : syntax error!"},
      {"f.invoke.x()", "error: [t.qm:1] \".invoke\" : syntax error!"},
      {"super.x", "error: [t.qm:1] \"super\" : syntax error!"},
      {"this.x", "error: [t.qm:1] \"this\" : syntax error!"},
      {"a::b::c", "error: [t.qm:1] \"a::b::c\" : syntax error!"},
      {"a[]", "error: [t.qm:1] \"a\" : syntax error!"},
      {"\n\nf(1).g..h()", "error: [t.qm:3] \"g..h\" : syntax error!"},
  };
  for (const Row& row : rows) EXPECT_EQ(ListingOf(row.source), row.listing) << row.source;
}

// A plain call f(...) calls the function f even with a local f; every other
// use of the name finds the local.
TEST_F(PropertyPathTest, PlainCallsDoNotLookUpLocals) {
  // f is slot 0 here. Only the plain call f(1) ignores that local; f.invoke and f.g both address
  // slot 0.
  Locals({"f"});
  EXPECT_EQ(ListingOf("f(1)"), "41 const=i:1\n81 kind=2 root=f args=1\n");
  EXPECT_EQ(ListingOf("f.invoke(1)"), "41 const=i:1\n166 kind=1 root=f index=0 args=1\n");
  EXPECT_EQ(ListingOf("f.g(1)"), "41 const=i:1\n88 kind=1 root=f index=0 path=g args=1\n");
}

// Without push, an operand still leaves its value on the stack (kind 6,
// consume 1) unless it is a postfix increment, whose value is held by the
// capture or bracket read.
TEST_F(PropertyPathTest, ReportsWithoutPush) {
  Locals({"a", "i"});
  // kind and consume are the values PushOneProperty must leave in the report for the row's
  // operand.
  const struct {
    const char* source;
    int32_t kind;
    uint8_t consume;
    const char* listing;
  } rows[] = {
      {"a", OPERAND_STACK, 1, "43 kind=1 root=a index=0\n"},
      {"f(a)", OPERAND_STACK, 1, "43 kind=1 root=a index=0\n81 kind=2 root=f args=1\n"},
      {"new A", OPERAND_STACK, 1, "250 class=A args=0\n"},
      {"f().x", OPERAND_STACK, 1, "81 kind=2 root=f args=0\n62 kind=6 path=x\n"},
      {"a++", OPERAND_CATCH, 0, "65 kind=1 root=a index=0 push=0\n"},
      {"a[i]++", OPERAND_BRACKET, 0, "43 kind=1 root=i index=1\n111 kind=1 root=a index=0 keep\n"},
      {"f().x++", OPERAND_CATCH, 0, "81 kind=2 root=f args=0\n65 kind=6 path=x push=0\n"},
      {"!a++", OPERAND_STACK, 1, "65 kind=1 root=a index=0 push=1\n201\n"},
      {"++a[i]", OPERAND_STACK, 1,
       "43 kind=1 root=i index=1\n111 kind=1 root=a index=0 keep\n230 kind=8 push=1\n"
       "141 kind=0 key=(kind=8,consume=1) value=(kind=0,consume=0)\n"},
  };
  for (const auto& row : rows) {
    // PushOneProperty is called directly here, not through ListingOf, so both the function's code
    // list and its deferred code are cleared by hand between rows.
    Func().function->codes.clear();
    Func().deferredCode.clear();
    ExpresInfo tree;
    ASSERT_TRUE(Parse(row.source, tree)) << host.lastError;
    BePushValue report;
    // The listing checked below holds only the nodes this one call emitted.
    ASSERT_TRUE(compiler.PushOneProperty(tree, report, true, false)) << host.lastError;
    EXPECT_EQ(report.kind, row.kind) << row.source;
    EXPECT_EQ(report.consume, row.consume) << row.source;
    EXPECT_EQ(Listing(), row.listing) << row.source;
  }
}

// OnePropertyToPropertyPath fills an operand block instead of emitting a store. emitted is
// whatever must run first (calls, a toResult call), and operand is the filled block as listed.
TEST_F(PropertyPathTest, AssignmentTargets) {
  Locals({"a"});
  struct Target {
    const char* source;
    const char* emitted;
    const char* operand;
  } rows[] = {
      {"a.b.c", "", "kind=1 root=a index=0 path=b.c"},
      {"g", "", "kind=2 root=g"},
      {"a[1]", "", "kind=1 root=a index=0"},
      {"f(x).y", "44 kind=2 root=x\n81 kind=2 root=f args=1\n", "kind=6 path=y"},
      {"f()[1]", "81 kind=2 root=f args=0 toResult\n", "kind=6 root=[]"},
  };
  for (const Target& row : rows) {
    Func().function->codes.clear();
    ExpresInfo tree;
    ASSERT_TRUE(Parse(row.source, tree)) << host.lastError;
    // The target block of this move node is what the call below fills.
    CodeMov3 target(1);
    ASSERT_TRUE(compiler.OnePropertyToPropertyPath(tree, target.target)) << host.lastError;
    EXPECT_EQ(Listing(), row.emitted) << row.source;
    // A push-local node (code 43, as in the listings above) is used only as a printer. The
    // target's root, index, kind, path and super counts are copied into its operand so ListCode
    // shows them.
    CodePush3 shown(CODE_PUSH_L, 1);  // lists an operand block
    shown.operand.rootName = target.target.rootName;
    shown.operand.StoreIndex(target.target.LoadIndex());
    shown.operand.StoreKind(target.target.LoadKind());
    shown.operand.path = target.target.path;
    shown.operand.superCounts = target.target.superCounts;
    // The "43 " prefix is the push node's code, which is why every expected operand is preceded by
    // it.
    EXPECT_EQ(ListCode(shown), std::string("43 ") + row.operand) << row.source;
  }

  // For an invoke path, the conversion marks the parsed tree with EXPRES_INVOKE rather than
  // emitting anything.
  ExpresInfo invoke;
  ASSERT_TRUE(Parse("a.f.invoke(1)", invoke));
  PropertyBase operand;
  ASSERT_TRUE(compiler.OnePropertyToPropertyPath(invoke, operand));
  EXPECT_NE(invoke.flags & EXPRES_INVOKE, 0u);

  // A class with no parent refuses super.x and reports the "super" token.
  InClass("Root");
  ExpresInfo super;
  ASSERT_TRUE(Parse("super.x", super));
  PropertyBase noParent;
  EXPECT_FALSE(compiler.OnePropertyToPropertyPath(super, noParent));
  EXPECT_EQ(host.lastError, "[t.qm:1] \"super\" : syntax error!");
  compiler.PopClass();
  // Once the class has parent Root, the same path converts and records one level of super in
  // superDepth.
  InClass("Leaf", "Root");
  PropertyBase withParent;
  ExpresInfo superAgain;
  ASSERT_TRUE(Parse("super.x", superAgain));
  EXPECT_TRUE(compiler.OnePropertyToPropertyPath(superAgain, withParent));
  EXPECT_EQ(withParent.superDepth, 1);
}

}  // namespace QM_FILE_ID
}  // namespace
