// Loops and try blocks: layouts, constant conditions, break and continue
// targets (also out of try blocks), foreach with its positions and
// deleting flag, try/catch/finally positions, messages, and the behaviour
// of compiled loops and try blocks (run by the test runner).
#include <gtest/gtest.h>

#include <string>

#include "ScriptFixture.h"

namespace {
namespace QM_FILE_ID {

// Adds to ScriptFixture one helper that compiles a body as function f and runs it.
class LoopTest : public ScriptFixture {
 protected:
  // Compile returns an empty string on success, so a non-empty result is the compile message. It
  // is returned in place of output, so a bad compile fails the comparison where it can be seen.
  std::string Run(const std::string& body) {
    const std::string compiled = Compile("function f() {" + body + "}");
    if (!compiled.empty()) return compiled;
    EngineRunner run = Runner();
    return run.Output("f");
  }
};

// One case: a body fragment and its expected node listing or message.
struct Row {
  const char* source;
  const char* expected;
};

// Body gives one line per node of f's body. A constant true condition drops its test. A constant
// false one leaves at once but still compiles the body. A do-while with a false condition keeps
// only its body, which runs once.
TEST_F(LoopTest, WhileAndDoLayouts) {
  const Row rows[] = {
      {"while (x) a = 1;", "44 kind=2 root=x\n190 target=3\n6 root=a index=-1 const=i:1\n192 target=-1\n"},
      // Constant conditions: true needs no test, false leaves at once (the
      // body is still compiled).
      {"while (true) a = 1;", "6 root=a index=-1 const=i:1\n192 target=-1\n"},
      {"while (0) a = 1;", "192 target=2\n6 root=a index=-1 const=i:1\n192 target=-1\n"},
      {"a = 0; while (x) { if (y) break; continue; }",
       "6 root=a index=-1 const=i:0\n44 kind=2 root=x\n190 target=8\n44 kind=2 root=y\n190 target=6\n"
       "192 target=8\n192 target=6\n192 target=0\n192 target=0\n"},
      {"do a = 1; while (x);", "6 root=a index=-1 const=i:1\n44 kind=2 root=x\n191 target=-1\n"},
      {"do a = 1; while (true);", "6 root=a index=-1 const=i:1\n192 target=-1\n"},
      {"do a = 1; while (false);", "6 root=a index=-1 const=i:1\n"},
      // continue runs the condition; break leaves after it.
      {"do { continue; break; } while (x);", "192 target=1\n192 target=3\n44 kind=2 root=x\n191 target=-1\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
}

// The step stands before the condition, and an entry goto skips it on the first pass. Side effects
// of the condition, such as x++, stay with the test.
TEST_F(LoopTest, ForLayouts) {
  const Row rows[] = {
      // init, entry goto, step, condition, exit jump, body, back goto
      {"for (i = 0; i < 3; i++) a = i;",
       "6 root=i index=-1 const=i:0\n192 target=2\n230 kind=2 root=i push=0\n44 kind=2 root=i\n214 right=i:3\n"
       "190 target=8\n44 kind=2 root=i\n4 root=a index=-1\n192 target=1\n"},
      {"for (;;) { break; }", "192 target=0\n192 target=2\n192 target=0\n"},
      {"for (var i = 0, j = 1; ; i++, j--) continue;",
       "3 slot=0 const=i:0\n6 root=j index=-1 const=i:1\n192 target=4\n231 slot=0 push=0\n"
       "232 kind=2 root=j push=0\n192 target=2\n192 target=2\n"},
      {"for (; false; ) a = 1;", "192 target=0\n192 target=3\n6 root=a index=-1 const=i:1\n192 target=0\n"},
      // A short circuit that decides the condition goes on at the exit jump.
      {"for (; x && y; ) a = 1;",
       "192 target=0\n44 kind=2 root=x\n221 target=3\n44 kind=2 root=y\n190 target=6\n"
       "6 root=a index=-1 const=i:1\n192 target=0\n"},
      // The condition's increment runs with the condition, before the test.
      {"for (; x++; ) a = 1;",
       "192 target=0\n65 kind=2 root=x push=1\n230 kind=7 push=0\n190 target=5\n6 root=a index=-1 const=i:1\n"
       "192 target=0\n"},
      // A step holding a call with several arguments.
      {"for (; x; f(i, 2)) a = 1;",
       "192 target=3\n44 kind=2 root=i\n41 const=i:2\n81 kind=2 root=f args=2 discard\n44 kind=2 root=x\n"
       "190 target=7\n6 root=a index=-1 const=i:1\n192 target=0\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
}

// Key and value get local slots in the order written. A name that is already local keeps its slot
// (v is 0, so k becomes 1), and only the loop holding foreach_del is marked deleting.
TEST_F(LoopTest, ForEachLayouts) {
  const Row rows[] = {
      {"foreach (k, v : list) print v;",
       "44 kind=2 root=list\n195 source=(kind=6,consume=1) key=0 value=1 body=2 exit=6\n197 key=0 value=1 exit=6\n"
       "43 kind=1 root=v index=1\n70 value=(kind=6,consume=1)\n192 target=1\n198\n"},
      // Existing locals are reused; break goes to the end node, continue to
      // the next node.
      {"var v; foreach_reverse (k, v : g.items()) { if (k) break; continue; }",
       "90 kind=2 root=g path=items args=0\n195 source=(kind=6,consume=1) key=1 value=0 body=2 exit=9 reverse\n"
       "197 key=1 value=0 exit=9\n43 kind=1 root=k index=1\n190 target=6\n192 target=8\n192 target=6\n"
       "192 target=1\n192 target=1\n198\n"},
      // foreach_del marks its own loop only.
      {"foreach (k, v : a) { if (k) { foreach_del; } foreach (x, y : v) { } }",
       "44 kind=2 root=a\n195 source=(kind=6,consume=1) key=0 value=1 body=2 exit=13 deleting\n"
       "197 key=0 value=1 exit=13\n43 kind=1 root=k index=0\n190 target=6\n196\n192 target=6\n"
       "43 kind=1 root=v index=1\n195 source=(kind=6,consume=1) key=2 value=3 body=9 exit=11\n"
       "197 key=2 value=3 exit=11\n192 target=8\n198\n192 target=1\n198\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
  // Even an empty foreach declares both names as locals: two slots, with b, the value, at index 1.
  ASSERT_EQ(Compile("function f() { foreach (a, b : x) { } }"), "");
  EXPECT_EQ(Function("f")->localCount, 2);
  EXPECT_EQ(Function("f")->localNames.at("b"), 1);
}

// Run as worked traces. In the || loop n grows to 3, then 6; i is then 2 and both tests fail, so 6
// prints. In for (; i++ < 3; ) the test compares the old i, so 1, 2 and 3 print, and the failing
// test still leaves i at 4. The nested loop prints 0 up to i for each outer i.
TEST_F(LoopTest, LoopsRun) {
  EXPECT_EQ(Run("var i = 0; while (i < 3) { print i; i++; }"), "0\n1\n2\n");
  EXPECT_EQ(Run("var i = 0; while (i < 5) { i++; if (i % 2) continue; print i; }"), "2\n4\n");
  EXPECT_EQ(Run("var i = 0; do { print i; i += 2; } while (i < 5);"), "0\n2\n4\n");
  // continue jumps to the condition, so i passes 1 and 2 silently, 3 prints, break leaves the
  // loop, and x prints.
  EXPECT_EQ(Run("var i = 0; do { i++; if (i < 3) continue; print i; break; } while (true); print \"x\";"),
            "3\nx\n");
  EXPECT_EQ(Run("for (var i = 0; i < 5; i++) { if (i == 2) continue; print i; }"), "0\n1\n3\n4\n");
  EXPECT_EQ(Run("var n = 0; for (var i = 0; i < 10 && n < 3; i++) n++; print n;"), "3\n");
  EXPECT_EQ(Run("var n = 0; for (var i = 0; i < 1 || n < 5; i++) n += 3; print n;"), "6\n");
  EXPECT_EQ(Run("var i = 0; for (; i++ < 3; ) print i; print i;"), "1\n2\n3\n4\n");
  EXPECT_EQ(Run("for (var i = 0; i < 3; i++) { for (var j = 0; ; j++) { if (j > i) break; print j; } }"),
            "0\n0\n1\n0\n1\n2\n");
}

// The try node names the catch variable's slot and the positions of the catch part, its end and
// the code after it. A finally body stands between catchEnd and after, 4 and 5 in the second row.
TEST_F(LoopTest, TryLayouts) {
  const Row rows[] = {
      {"try { a = 1; } catch (e) { print e; }",
       "260 slot=0 catch=2 catchEnd=4 after=4\n6 root=a index=-1 const=i:1\n192 target=4\n"
       "43 kind=1 root=e index=0\n70 value=(kind=6,consume=1)\n261\n"},
      {"try a = 1; catch (e) print e; finally print 2;",
       "260 slot=0 catch=2 catchEnd=4 after=5\n6 root=a index=-1 const=i:1\n192 target=4\n"
       "43 kind=1 root=e index=0\n70 value=(kind=6,consume=1)\n70 value=(const=i:2)\n261\n"},
      // The same catch name reuses its slot.
      {"try { } catch (e) { } try { } catch (e) { }",
       "260 slot=0 catch=1 catchEnd=1 after=1\n192 target=1\n261\n260 slot=0 catch=4 catchEnd=4 after=4\n"
       "192 target=4\n261\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
}

// leaves=N counts the try blocks that a break or continue crosses on its way to its loop. The
// doubly nested break crosses two; a break whose loop lies inside the try crosses none. Catch and
// finally parts still count as inside their block.
TEST_F(LoopTest, JumpsOutOfTryBlocksCountTheBlocksTheyLeave) {
  const Row rows[] = {
      // Two try blocks left by one break.
      {"while (x) { try { try { break; } catch (e) { } } catch (e) { } }",
       "44 kind=2 root=x\n190 target=9\n260 slot=0 catch=7 catchEnd=7 after=7\n"
       "260 slot=0 catch=5 catchEnd=5 after=5\n192 target=9 leaves=2\n192 target=5\n261\n192 target=7\n261\n"
       "192 target=-1\n"},
      // A break that stays inside the try block leaves none.
      {"try { while (x) { break; } } catch (e) { }",
       "260 slot=0 catch=5 catchEnd=5 after=5\n44 kind=2 root=x\n190 target=4\n192 target=4\n192 target=0\n"
       "192 target=5\n261\n"},
      // continue belongs to the loop outside the switch and the try block.
      {"while (x) { try { switch (y) { case 1: continue; } } catch (e) { } }",
       "44 kind=2 root=x\n190 target=8\n260 slot=0 catch=6 catchEnd=6 after=6\n44 kind=2 root=y\n"
       "193 case=1->4 default=5\n192 target=-1 leaves=1\n192 target=6\n261\n192 target=-1\n"},
      // From the catch part too: the block is open until its end node.
      {"while (x) { try { } catch (e) { break; } }",
       "44 kind=2 root=x\n190 target=6\n260 slot=0 catch=3 catchEnd=4 after=4\n192 target=4\n"
       "192 target=6 leaves=1\n261\n192 target=-1\n"},
      // From the finally part as well.
      {"while (x) { try { } catch (e) { } finally { continue; } }",
       "44 kind=2 root=x\n190 target=6\n260 slot=0 catch=3 catchEnd=3 after=4\n192 target=3\n"
       "192 target=-1 leaves=1\n261\n192 target=-1\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Body(row.source), row.expected) << row.source;
}

// A caught exception prints as type, colon and message, then where it was thrown. A throw from a
// catch runs that block's finally before the outer catch prints. A return inside try runs finally
// first, so g prints f, the caller then prints 1, and "no" never appears.
TEST_F(LoopTest, TryBlocksRun) {
  EXPECT_EQ(Run("try { print 1; throw(\"T\", \"m\"); print 2; } catch (e) { print e; } print 3;"),
            "1\nT: m\nat f [./t.qm:1]\n3\n");
  EXPECT_EQ(Run("try { print 1; } catch (e) { print e; } finally { print \"f\"; }"), "1\nf\n");
  EXPECT_EQ(Run("try { try { throw(\"A\", \"x\"); } catch (e) { throw(\"B\", \"y\"); } finally { print \"f\"; } }"
                " catch (e) { print e; }"),
            "f\nB: y\nat f [./t.qm:1]\n");
  ASSERT_EQ(Compile("function g() { try { return 1; } catch (e) { } finally { print \"f\"; } print \"no\"; }\n"
                    "function f() { var r = g(); print r; }"),
            "");
  EngineRunner run = Runner();
  EXPECT_EQ(run.Output("f"), "f\n1\n");
}

TEST_F(LoopTest, ABreakOutOfATryBlockLeavesNoOpenBlock) {
  // A later exception reaches the enclosing block's catch, not the one the
  // break left.
  EXPECT_EQ(Run("try { while (true) { try { break; } catch (e) { } } throw(\"T\", \"m\"); } "
                "catch (e) { print \"outer \" + e; }"),
            "outer T: m\nat f [./t.qm:1]\n");
  // Each pass leaves the inner try by continue. The throw on the second pass must reach the outer
  // catch; the inner one, which would print inner, must not take it.
  EXPECT_EQ(Run("var n = 0; try { while (n < 2) { n++; if (n == 2) throw(\"T\", \"m\"); "
                "try { continue; } catch (e) { print \"inner\"; } } } catch (e) { print \"outer \" + e; }"),
            "outer T: m\nat f [./t.qm:1]\n");
  // A return after the loop returns.
  ASSERT_EQ(Compile("function g() { while (true) { try { break; } catch (e) { } } return 1; print \"after\"; }\n"
                    "function f() { print g(); }"),
            "");
  EngineRunner run = Runner();
  EXPECT_EQ(run.Output("f"), "1\n");
  // The break out of the inner try in g leaves no entry behind once g returns.
  EXPECT_EQ(run.tryDepth(), 0u);
  // Many iterations do not pile up entries (the runner's try stack holds
  // 1024).
  EXPECT_EQ(Run("var i = 0; while (i < 2000) { i++; try { continue; } catch (e) { } } print i;"), "2000\n");
  EXPECT_EQ(Run("for (var i = 0; i < 2000; i++) { try { try { if (i < 5000) continue; } catch (e) { } } "
                "catch (e) { } } print \"done\";"),
            "done\n");
}

TEST_F(LoopTest, Messages) {
  const Row rows[] = {
      {"while x {}", "[./t.qm:1] \"x\" : the front must be '('!"},
      {"while () {}", "[./t.qm:1] \")\" : '()' syntax error!!"},
      {"do a = 1; until (x);", "[./t.qm:1] \"until\" : the front must be 'while'!"},
      {"do a = 1; while x;", "[./t.qm:1] \"x\" : the front must be '('!"},
      {"do a = 1; while (x) a = 2;", "[./t.qm:1] \"a\" : the front must be ';'!"},
      {"for i = 0 {}", "[./t.qm:1] \"i\" : the front must be '('!"},
      {"for (if (x); ; ) {}", "[./t.qm:1] \"if\" : syntax error!"},
      {"for (; x; while) {}", "[./t.qm:1] \"while\" : syntax error!"},
      {"foreach k {}", "[./t.qm:1] \"k\" : the front must be '('!"},
      {"foreach (1, v : x) {}", "[./t.qm:1] \"1\" : syntax error!"},
      {"foreach (k v : x) {}", "[./t.qm:1] \"v\" : the front must be ','!"},
      {"foreach (k, k : x) {}", "[./t.qm:1] \"k\" : syntax error!"},
      {"foreach (k, v x) {}", "[./t.qm:1] \"x\" : the front must be ':'!"},
      {"foreach (k, v : 5) {}", "[./t.qm:1] \"5\" : can't 'foreach'!"},
      {"foreach (k, v : \"a\" + \"b\") {}", "[./t.qm:1] \"a+b\" : can't 'foreach'!"},
      {"foreach (k, v : ) {}", "[./t.qm:1] \")\" : syntax error!"},
      {"foreach (k, v : x) break;", "[./t.qm:1] \"break\" : useless code!"},
      {"try { } x = 1;", "[./t.qm:1] 'try' must have 'catch'!"},
      {"try { } catch e { }", "[./t.qm:1] \"e\" : the front must be '('!"},
      {"try { } catch (1) { }", "[./t.qm:1] \"1\" : excpetion name can't is num!"},
      {"try { } catch (\"s\") { }", "[./t.qm:1] \"s\" : syntax error!"},
      {"try { } catch (e x) { }", "[./t.qm:1] \"x\" : the front must be ')'!"},
      {"finally;", "[./t.qm:1] \"finally\" : the front must be ';'!"},
      {"try { a = 1 b } catch (e) { }", "[./t.qm:1] \"}\" : the front must be ';'!"},
  };
  for (const Row& row : rows) EXPECT_EQ(Error("function f() {" + std::string(row.source) + "}"), row.expected) << row.source;
}

}  // namespace QM_FILE_ID
}  // namespace
