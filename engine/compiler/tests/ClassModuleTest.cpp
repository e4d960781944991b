// Classes and modules: class records (parent, members, member initialiser,
// constructor, methods), module blocks across files, the conversion of
// initialisers to global and member forms (increments included), and the
// class and module messages.
#include <gtest/gtest.h>

#include <string>

#include "ScriptFixture.h"

namespace {
namespace QM_FILE_ID {

// Adds no members of its own; each test works through the inherited fixture, including its host
// and the compile caches it holds.
class ClassModuleTest : public ScriptFixture {};

// Pairs a script text with the exact message that Error must return for it, file name and line
// included.
struct Row {
  const char* source;
  const char* expected;
};

TEST_F(ClassModuleTest, ClassRecords) {
  // Compile answers an empty string on success, so the assertion stops the test before any record
  // is read if one of the three classes fails to compile.
  ASSERT_EQ(Compile("class A { }\n"
                    "class B extends A { }\n"
                    "class P {\n"
                    "  var x = 1;\n"
                    "  var y;\n"
                    "  function P(a) { x = a; }\n"
                    "  function plain() { }\n"
                    "  virtual function area() { return 0; }\n"
                    "  virtual function draw();\n"
                    "}"),
            "");
  // B extends A and declares nothing, so its kind is the with-parent variant, it has no member
  // indexes, and no member initialiser function is made for it.
  ClassCode* b = Class("B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->parentName, "A");
  EXPECT_EQ(b->kind, CLASS_SCRIPT_WITH_PARENT);
  EXPECT_TRUE(b->propertyIndexes.empty());
  EXPECT_EQ(b->initFunc, nullptr);  // nothing to initialise
  EXPECT_EQ(Class("A")->kind, CLASS_SCRIPT);

  ClassCode* p = Class("P");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->classIndex, -1);
  // Members take indexes in declaration order (x is 0, y is 1) whether or not they have an
  // initialiser.
  EXPECT_EQ(p->propertyIndexes.at("x"), 0);
  EXPECT_EQ(p->propertyIndexes.at("y"), 1);
  // Only x has an initialiser, so P's init function holds one node storing the constant 1 into
  // member slot 0; its name is the class name followed by "._g_init".
  ASSERT_NE(p->initFunc, nullptr);
  EXPECT_EQ(p->initFunc->name, "P._g_init");
  EXPECT_EQ(p->initFunc->ownerClass, p);
  EXPECT_EQ(ListFunctionCode(*p->initFunc), "15 root=x index=0 const=i:1\n");
  // The method named like its class becomes the constructor and is not one of the funcs, which is
  // why funcs has three entries (plain, area, draw) and not four.
  ASSERT_NE(p->constructor, nullptr);
  EXPECT_EQ(p->constructor->name, "P.P");
  EXPECT_EQ(p->constructor->ownerClass, p);
  EXPECT_EQ(ListFunctionCode(*p->constructor), "43 kind=1 root=a index=0\n12 root=x index=-1\n");
  // A virtual function declared without a body is pure virtual with kind FUNCTION_NO_BODY, which
  // marks P abstract; funcIndexes maps "area" to its position 1 in funcs.
  ASSERT_EQ(p->funcs.size(), 3u);
  EXPECT_EQ(p->funcs[0]->name, "P.plain");
  EXPECT_EQ(p->funcs[0]->virtualFlag, FUNCTION_PLAIN);
  EXPECT_EQ(p->funcs[1]->virtualFlag, FUNCTION_VIRTUAL);
  EXPECT_EQ(p->funcs[2]->virtualFlag, FUNCTION_PURE_VIRTUAL);
  EXPECT_EQ(p->funcs[2]->kind, FUNCTION_NO_BODY);
  EXPECT_EQ(p->isAbstract, 1);
  EXPECT_EQ(p->funcIndexes.at("area"), 1);
  ASSERT_EQ(File()->classes.size(), 3u);
}

TEST_F(ClassModuleTest, MemberInitialisersUseMemberForms) {
  ASSERT_EQ(Compile("class P {\n"
                    "  var a = 1;\n"
                    "  var b = a + 1, c = a.f(), d = a[0], e = a.invoke(), g = a.x;\n"
                    "  var h = ++a, i = a++, j = other;\n"
                    "}"),
            "");
  // Every member initialiser lands in the one init function: a is read in member form (kind=4 with
  // index 0) and each result is stored by node 13 into its member's index, while other, which is
  // no member, is read without an index.
  const FunctionCode& init = *Class("P")->initFunc;
  EXPECT_EQ(ListFunctionCode(init),
            "15 root=a index=0 const=i:1\n"
            "50 kind=4 root=a index=0\n208 right=i:1\n13 root=b index=1\n"
            "96 kind=4 root=a index=0 path=f args=0\n13 root=c index=2\n"
            "117 kind=4 root=a index=0 key=i:0\n13 root=d index=3\n"
            "172 kind=4 root=a index=0 args=0\n13 root=e index=4\n"
            "60 kind=4 root=a index=0 path=x\n13 root=g index=5\n"
            // The prefix step captures the member and steps the capture.
            "65 kind=4 root=a index=0 push=0\n230 kind=7 push=1\n13 root=h index=6\n"
            "65 kind=4 root=a index=0 push=1\n13 root=i index=7\n230 kind=7 push=0\n"
            "49 kind=4 root=other\n13 root=j index=8\n");
  // The postfix step (230) comes after the store to i and the prefix step before the store to h,
  // yet neither may touch a local slot, because the init function has no parameters or locals.
  EXPECT_FALSE(AddressesLocalSlot(init));
  EXPECT_EQ(init.parmCount, 0);
  EXPECT_EQ(init.localCount, 0);
}

// Traced: a is 1, ++a makes b 2, a++ gives c 2 and leaves a at 3, --a gives d 2, then a-- yields
// 2, ++a raises a to 3 for a sum of 5, and the deferred decrement leaves a at 2.
TEST_F(ClassModuleTest, PrefixIncrementsInFileInitialisers) {
  ASSERT_EQ(Compile("var a = 1;\nvar b = ++a;\nvar c = a++;\nvar d = --a;\nvar e = a-- + ++a;\n"
                    "function main() { print a; print b; }"),
            "");
  const FunctionCode& init = *File()->initialiser;
  EXPECT_FALSE(AddressesLocalSlot(init)) << ListFunctionCode(init);
  EngineRunner run = Runner();
  EXPECT_EQ(run.Global("b"), "i:2");
  EXPECT_EQ(run.Global("c"), "i:2");
  EXPECT_EQ(run.Global("d"), "i:2");
  EXPECT_EQ(run.Global("e"), "i:5");  // 2 + 3, then the deferred step
  EXPECT_EQ(run.Output("main"), "2\n2\n");
}

// Module m spans three blocks in two files; each block keeps its own variable list and
// initialiser, while variable, function and class names gather in the one module record.
TEST_F(ClassModuleTest, ModuleBlocks) {
  Script("a.qm", "module m {\n  var a = 1;\n  var b = ++a;\n  const K = 7;\n  function f() { return a + K; }\n"
                 "  class P { function k() { new P(); } }\n}");
  Script("b.qm", "module m { var c; }\nmodule m { var d = 1; function g() { c = 2; } }");
  ASSERT_TRUE(Load("a")) << host.lastError;
  ASSERT_TRUE(Load("b")) << host.lastError;
  ASSERT_EQ(host.caches.modules.size(), 1u);
  CompileModuleCode& m = *host.caches.modules.at("m");
  ASSERT_EQ(m.blockVariableNames.size(), 3u);
  EXPECT_EQ(m.blockVariableNames[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.blockVariableNames[1], (std::vector<std::string>{"c"}));
  EXPECT_EQ(m.blockVariableNames[2], (std::vector<std::string>{"d"}));
  ASSERT_EQ(m.blockInitialisers.size(), 3u);
  EXPECT_EQ(ListFunctionCode(*m.blockInitialisers[0]),
            "7 root=a index=0 const=i:1\n65 kind=2 root=a index=0 push=0\n230 kind=7 push=1\n5 root=b index=1\n");
  EXPECT_EQ(m.blockInitialisers[0]->name, "m._g_init");
  // The block holding only var c still has an initialiser, with no nodes, so blockInitialisers
  // stays aligned with blockVariableNames.
  EXPECT_TRUE(m.blockInitialisers[1]->codes.empty());  // an empty block still has its initialiser
  EXPECT_EQ(m.variableNames, (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(m.functionNames, (std::vector<std::string>{"f", "g"}));
  // The module constant K is folded into f as i:7, and "new P" inside the module resolves to the
  // module's own P, which the listing marks ownModule.
  EXPECT_EQ(List("m::f"), "48 kind=11 root=a\n208 right=i:7\n194 values=1\n");
  EXPECT_EQ(List("m::g"), "11 root=c index=-1 const=i:2\n");
  EXPECT_EQ(m.classNames, (std::vector<std::string>{"P"}));
  ASSERT_NE(Class("m::P"), nullptr);
  EXPECT_EQ(List("P.k"), "250 class=P args=0 discard ownModule\n");
  // Module constants are stored under their qualified key, so "m::K" is present in the constants
  // cache.
  EXPECT_EQ(host.caches.constants.count("m::K"), 1u);
}

// Class records are keyed by their module-qualified name, so three classes named P coexist.
TEST_F(ClassModuleTest, ClassesOfTheSameNameInTwoModules) {
  ASSERT_EQ(Compile("module m { class P { } }\nmodule n { class P { } }\nclass P { }"), "");
  EXPECT_NE(Class("m::P"), nullptr);
  EXPECT_NE(Class("n::P"), nullptr);
  EXPECT_NE(Class("P"), nullptr);
}

TEST_F(ClassModuleTest, Messages) {
  // Sixty-five characters, enough to draw the too-long messages checked after the table.
  const std::string longName(65, 'c');
  const Row rows[] = {
      {"class 1 { }", "[./t.qm:1] \"1\" : classname can't is num!"},
      {"class \"s\" { }", "[./t.qm:1] \"s\" : classname err!"},
      {"class a.b { }", "[./t.qm:1] \"a.b\" : classname err!"},
      {"class P { }\nclass P { }", "[./t.qm:2] \"class P\" : class mul define!"},
      {"module m { class P { } class P { } }", "[./t.qm:1] \"class m::P\" : class mul define!"},
      {"class P extends 1 { }", "[./t.qm:1] \"1\" : extends classname can't is num!"},
      {"class P extends \"s\" { }", "[./t.qm:1] \"s\" : extends classname err!"},
      {"class P x { }", "[./t.qm:1] \"x\" : the front must be '{'!"},
      {"class P { const K = 1; }", "[./t.qm:1] \"const\" : error class parm!"},
      {"class P { class Q { } }", "[./t.qm:1] \"class\" : error class parm!"},
      {"class P { x }", "[./t.qm:1] \"x\" : error class parm!"},
      // The end of the file inside a body: the body that stays open, where it opens.
      {"class P { ", "[./t.qm:1] \"class P\" : end of file, '}' is missing!"},
      {"class P {\n  var a = 1;\n  function f() { }\n", "[./t.qm:1] \"class P\" : end of file, '}' is missing!"},
      {"class P extends Q\n{\n", "[./t.qm:2] \"class P\" : end of file, '}' is missing!"},
      {"module m {\n  var a = 1;\n", "[./t.qm:1] \"module m\" : end of file, '}' is missing!"},
      {"module m {\n  const C = 1;\n  class P {\n    var a;\n", "[./t.qm:3] \"class P\" : end of file, '}' is missing!"},
      {"module m {\n  class P { }\n", "[./t.qm:1] \"module m\" : end of file, '}' is missing!"},
      {"class P { virtual x; }", "[./t.qm:1] \"x\" : syntax error! is missing ';'?"},
      {"class P { function P() { } function P() { } }", "[./t.qm:1] \"P.P\" : func mul define!"},
      {"class P { function a() { } function a() { } }", "[./t.qm:1] \"P.a\" : func mul define!"},
      {"class P { virtual function P() { } }", "[./t.qm:1] \"virtual\" : err!"},
      {"class P { function area(); }", "[./t.qm:1] \";\" : the front must be '{'!"},
      {"class P { function (a) { } }", "[./t.qm:1] \"(\" : func name err!"},
      {"module 1 { }", "[./t.qm:1] \"1\" : module name can't is num!"},
      {"module a.b { }", "[./t.qm:1] \"a.b\" : module name err!"},
      {"module m x", "[./t.qm:1] \"x\" : the front must be '{'!"},
      {"module m { import x; }", "[./t.qm:1] \"import\" : syntax error!"},
      {"module m { module n { } }", "[./t.qm:1] \"module\" : syntax error!"},
      {"module m { var; }", "[./t.qm:1] \";\" : syntax error!"},
      {"module m { function f() { } function f() { } }", "[./t.qm:1] \"m::f\" : func mul define!"},
  };
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.source;
  // The class message quotes "class " with the name, while the module message quotes the bare
  // name.
  EXPECT_EQ(Error("class " + longName + " { }"), "[./t.qm:1] \"class " + longName + "\" : class name is too long!");
  EXPECT_EQ(Error("module " + longName + " { }"), "[./t.qm:1] \"" + longName + "\" : module name is too long!");
}

// A block that fails to compile still leaves its module record in the caches and marks the file as
// failed.
TEST_F(ClassModuleTest, AFailingBlockLeavesItsModuleRecord) {
  EXPECT_NE(Error("module m { var a; x }"), "");
  EXPECT_EQ(host.caches.modules.count("m"), 1u);
  EXPECT_TRUE(File()->failed);
}

}  // namespace QM_FILE_ID
}  // namespace
