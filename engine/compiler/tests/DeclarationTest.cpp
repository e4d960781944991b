// Declarations: functions and their parameters and defaults, constants,
// var declarations at every level, declared-name rules, and the "@logger"
// function check.
#include <gtest/gtest.h>

#include <string>

#include "ScriptFixture.h"

namespace {
namespace QM_FILE_ID {

// Adds nothing to ScriptFixture; the tests rely on its helpers, and messages from the
// single-source helpers carry the file ./t.qm.
class DeclarationTest : public ScriptFixture {};

// One case of a table: a source and the exact text the helper must answer for it, where an empty
// text means the source compiled without a message.
struct Row {
  const char* source;
  const char* expected;
};

TEST_F(DeclarationTest, ParametersAndDefaults) {
  // g declares its parameters without commas and still gets three. h's defaults show what a
  // default may be: the constant K gives its value 5, (1 + 2) * 3 folds to 9, and the two strings
  // join into "st".
  ASSERT_EQ(Compile("const K = 5;\n"
                    "function f(a, b = 2) { return a + b; }\n"
                    "function g(a b c) {}\n"
                    "function h(x = K, y = (1 + 2) * 3, z = \"s\" + \"t\") {}\n"
                    "function e() {}"),
            "");
  FunctionCode* f = Function("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->parmCount, 2);
  // f declares no var, so its locals are just its two parameters.
  EXPECT_EQ(f->localCount, 2);
  ASSERT_EQ(f->defaultValues.size(), 2u);
  // Every parameter gets a default entry: a has none written and lists as null, while b lists its
  // 2.
  EXPECT_EQ(ListValue(f->defaultValues[0]), "null");
  EXPECT_EQ(ListValue(f->defaultValues[1]), "i:2");
  EXPECT_EQ(Function("g")->parmCount, 3);
  FunctionCode* h = Function("h");
  ASSERT_EQ(h->defaultValues.size(), 3u);
  EXPECT_EQ(ListValue(h->defaultValues[0]), "i:5");
  EXPECT_EQ(ListValue(h->defaultValues[1]), "i:9");
  EXPECT_EQ(ListValue(h->defaultValues[2]), "s:\"st\"");
  EXPECT_EQ(Function("e")->parmCount, 0);
  EXPECT_EQ(f->file, "./t.qm");
  EXPECT_TRUE(f->debugPath.empty());  // no debugger configured
}

TEST_F(DeclarationTest, FunctionMessages) {
  // 65 characters is refused below, while the same name cut to 64 compiles, so 64 is the longest
  // function name allowed.
  const std::string longName(65, 'n');
  const Row rows[] = {
      {"function 12() {}", "[./t.qm:1] \"12\" : func name can't is num!"},
      {"function \"s\"() {}", "[./t.qm:1] \"s\" : func name err!"},
      {"function a.b() {}", "[./t.qm:1] \"a.b\" : func name err!"},
      {"function m::f() {}", "[./t.qm:1] \"m::f\" : func name err!"},
      {"function f() {}\nfunction f() {}", "[./t.qm:2] \"function f\" : func mul define!"},
      {"function f {}", "[./t.qm:1] \"function f\" : func parm err!"},
      {"function f(1) {}", "[./t.qm:1] \"1\" : func parm can't is num!"},
      {"function f(a, a) {}", "[./t.qm:1] \"a\" : func parm mul define!"},
      {"function f(a; b) {}", "[./t.qm:1] \";\" : func parm err!"},
      {"function f(x.y) {}", "[./t.qm:1] \"x.y\" : func parm err!"},
      {"function f(a = x) {}", "[./t.qm:1] \"a =\" : default value err!"},
      {"function f(a = ) {}", "[./t.qm:1] \"a =\" : default value err!"},
      {"function f();", "[./t.qm:1] \";\" : the front must be '{'!"},
      {"function f() x", "[./t.qm:1] \"x\" : the front must be '{'!"},
      {"@jit var x;", "[./t.qm:1] \"var\": can't be behind '@jit' "},
      {"print 1;", "[./t.qm:1] \"print\": unknow! are you missing '{' or '}'"},
      {"function f() {}\n}", "[./t.qm:2] \"}\": unknow! are you missing '{' or '}'"},
  };
  // Each row compiles on its own, and streaming the source names the failing row in the test
  // output.
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.source;
  EXPECT_EQ(Error("function " + longName + "() {}"), "[./t.qm:1] \"" + longName + "\" : func name is too long!");
  EXPECT_EQ(Error("function " + longName.substr(1) + "() {}"), "");
  // @jit may stand before a function, though the table shows it refused before var.
  EXPECT_EQ(Error("@jit function f() {}"), "");
}

TEST_F(DeclarationTest, Constants) {
  // The module constant comes first: a later global of the same name is
  // allowed, and inside the module the module's own is found first.
  ASSERT_EQ(Compile("module m { const A = 10; }\n"
                    "const A = 1 + 2;\nconst S = \"a\" + \"b\";\nconst T = true;\nconst N = null;\n"
                    "module m { function f() { return A + ::A; } }\n"
                    "function g() { return A * 2; }"),
            "");
  // Global constants are keyed by their bare name and module constants by module::name, as m::A
  // shows.
  auto& constants = host.caches.constants;
  // A is stored already folded: 1 + 2 gives i:3.
  EXPECT_EQ(ListValue(constants.at("A")), "i:3");
  EXPECT_EQ(ListValue(constants.at("S")), "s:\"ab\"");
  EXPECT_EQ(ListValue(constants.at("T")), "b:true");
  EXPECT_EQ(ListValue(constants.at("N")), "null");
  EXPECT_EQ(ListValue(constants.at("m::A")), "i:10");
  // Both operands fold at compile time, 10 + 3 = 13, so m::f lists a single constant node. g
  // outside the module sees only the global A, so it gets 3 * 2 = 6.
  EXPECT_EQ(List("m::f"), "41 const=i:13\n194 values=1\n");  // the module's A first, ::A the global one
  EXPECT_EQ(List("g"), "41 const=i:6\n194 values=1\n");
}

TEST_F(DeclarationTest, ConstantMessages) {
  // Each message names the token the check stopped at. For "const A =;" that token is the name A,
  // not the ";" after the missing value.
  const Row rows[] = {
      {"const;", "[./t.qm:1] \";\" : syntax error!"},
      {"const 5 = 1;", "[./t.qm:1] \"5\" : const name can't is num!"},
      {"const \"s\" = 1;", "[./t.qm:1] \"s\" : const name err!"},
      {"const A = 1;\nconst A = 2;", "[./t.qm:2] \"A\" : const mul define!"},
      {"const A;", "[./t.qm:1] \"A\" : const after must is '='!"},
      {"const A =;", "[./t.qm:1] \"A\" : const after must is '='!"},
      {"const A, B;", "[./t.qm:1] \",\" : const after must is '='!"},
      {"const A + 1;", "[./t.qm:1] \"+\" : syntax error! is missing ';'?"},
      {"const B = x;", "[./t.qm:1] \"B\" : const only is a number,string or bool!"},
      {"module m { const B = x; }", "[./t.qm:1] \"m::B\" : const only is a number,string or bool!"},
      // Names that no lookup could reach again.
      {"const ::A = 1;", "[./t.qm:1] \"::A\" : const name err!"},
      {"const a.b = 1;", "[./t.qm:1] \"a.b\" : const name err!"},
      {"const m::A = 1;", "[./t.qm:1] \"m::A\" : const name err!"},
      // Inside a module the duplicate lookup falls back to the global constant.
      {"const A = 1;\nmodule m { const A = 2; }", "[./t.qm:2] \"A\" : const mul define!"},
      {"const A = 1;\nmodule m { var A; }", "[./t.qm:2] \"A\" : is const value!"},
      {"const A = 1;\nfunction f() { var A = 2; }", "[./t.qm:2] \"A\" : is const value!"},
  };
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.source;
  // 65 K's are refused while 64 compile, the same 64-character limit that function names have.
  const std::string longName(65, 'K');
  EXPECT_EQ(Error("const " + longName + " = 1;"), "[./t.qm:1] \"" + longName + "\" : const name is too long!");
  EXPECT_EQ(Error("const " + longName.substr(1) + " = 1;"), "");
}

// The constant table lives in the engine, not in a single load. b.qm folds LIMIT from a.qm into
// i:100, and c.qm declaring it again fails with c.qm's own path in the message.
TEST_F(DeclarationTest, ConstantsAreVisibleInLaterFilesOfTheEngine) {
  Script("a.qm", "const LIMIT = 100;");
  Script("b.qm", "function f() { return LIMIT; }");
  ASSERT_TRUE(Load("a")) << host.lastError;
  ASSERT_TRUE(Load("b")) << host.lastError;
  EXPECT_EQ(List("f"), "41 const=i:100\n194 values=1\n");
  Script("c.qm", "const LIMIT = 100;");
  EXPECT_FALSE(Load("c"));
  EXPECT_EQ(host.lastError, "[./c.qm:1] \"LIMIT\" : const mul define!");
}

TEST_F(DeclarationTest, GlobalVariablesBecomeTheFileInitialiser) {
  // c has no initialiser and d's initial value is a call, so only a, b and d produce nodes.
  ASSERT_EQ(Compile("var a = 1, b = a + 1;\nvar c;\nvar d = f();"), "");
  CompileFileCode* file = File();
  ASSERT_NE(file, nullptr);
  // Every declared name counts, c included, which is why d takes index 3 in the listing.
  EXPECT_EQ(file->globalCount, 4);
  EXPECT_EQ(file->globalNames, (std::vector<std::string>{"a", "b", "c", "d"}));
  // a's constant 1 is stored into index 0. b's a + 1 reads index 0 and is stored into index 1, d's
  // call result goes to index 3, and nothing is stored for c.
  EXPECT_EQ(ListFunctionCode(*file->initialiser),
            "7 root=a index=0 const=i:1\n45 kind=2 root=a index=0\n208 right=i:1\n5 root=b index=1\n"
            "81 kind=2 root=f args=0\n5 root=d index=3\n");
  // The global code runs as a parameterless function named _g_init that keeps no locals, because
  // the globals live in the file's table.
  EXPECT_EQ(file->initialiser->name, "_g_init");
  EXPECT_EQ(file->initialiser->parmCount, 0);
  EXPECT_EQ(file->initialiser->localCount, 0);
  EXPECT_TRUE(file->initialiser->localNames.empty());
  EXPECT_FALSE(file->failed);
}

TEST_F(DeclarationTest, LocalVariables) {
  // Body compiles each row as the body of a function whose single parameter is p, and the listing
  // shows only stores.
  const Row rows[] = {
      {"var x;", ""},
      // The parameter p holds slot 0.
      {"var a = 1; var a = 2;", "3 slot=1 const=i:1\n3 slot=1 const=i:2\n"},
      {"var a, b = 2, c;", "3 slot=2 const=i:2\n"},
      {"var a = g(), b = a;", "81 kind=2 root=g args=0\n2 slot=1\n43 kind=1 root=a index=1\n2 slot=2\n"},
      {"var a =;", ""},
      {"var a = 1,;", "3 slot=1 const=i:1\n"},
      {"var a = -3, b = !true;", "3 slot=1 const=i:-3\n3 slot=2 const=b:false\n"},
      // A parameter keeps its slot.
      {"var p = 4;", "3 slot=0 const=i:4\n"},
  };
  // A second var a reuses slot 1 rather than taking a new one, and -3 and !true are folded before
  // they are stored.
  for (const Row& row : rows) EXPECT_EQ(Body(row.source, "p"), row.expected) << row.source;
}

TEST_F(DeclarationTest, VariableMessages) {
  // 65 v's are refused below, while 64 are accepted.
  const std::string longName(65, 'v');
  // Every name check for var speaks of a property name, and both true and 3 get the "can't is num"
  // message. A duplicate is reported with its full name, m::a inside a module, even when the
  // second one sits in a second block of the same module.
  const Row rows[] = {
      {"function f() { var true; }", "[./t.qm:1] \"true\" : property name can't is num!"},
      {"function f() { var 3 = 1; }", "[./t.qm:1] \"3\" : property name can't is num!"},
      {"function f() { var \"s\"; }", "[./t.qm:1] \"s\" : property name err!"},
      {"function f() { var a.b; }", "[./t.qm:1] \"a.b\" : property name err!"},
      {"function f() { var a + 1; }", "[./t.qm:1] \"+\" : syntax error! is missing ';'?"},
      {"function f() { var a = 1); }", "[./t.qm:1] \")\" : syntax error! is missing ';'?"},
      {"var a = 1;\nvar a = 2;", "[./t.qm:2] \"var a\" : property mul define!"},
      {"var;", "[./t.qm:1] \";\" : syntax error!"},
      {"class P { var x; var x; }", "[./t.qm:1] \"var x\" : property mul define!"},
      {"class P { var; }", "[./t.qm:1] \";\" : syntax error!"},
      {"module m { var a, a; }", "[./t.qm:1] \"var m::a\" : property mul define!"},
      {"module m { var a; }\nmodule m { var a; }", "[./t.qm:2] \"var m::a\" : property mul define!"},
  };
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.source;
  EXPECT_EQ(Error("var " + longName + ";"), "[./t.qm:1] \"" + longName + "\" : property name is too long!");
  EXPECT_EQ(Error("var " + longName.substr(1) + ";"), "");
}

TEST_F(DeclarationTest, LoggerFunctionWithTheAllowedNodesPasses) {
  // The body mixes the nodes that pass: creating the two logger output types, local vars with
  // plain values, a method call on a local, logger::AddLoggerOutput, Sleep, and print of a name.
  ASSERT_EQ(Compile("@logger function logcfg() {\n"
                    "  var out = new logger::LoggerOutputConsole();\n"
                    "  var file = new logger::LoggerOutputFile(GetRoot(), \"app\", \"%Y\");\n"
                    "  var level = 3;\n"
                    "  out.setLevel(level);\n"
                    "  logger::AddLoggerOutput(\"quillmar\", out, \"%m\");\n"
                    "  Sleep(1);\n"
                    "  print level;\n"
                    "  print g;\n"
                    "}"),
            "");
  // The engine keeps the name of the accepted logger function.
  EXPECT_EQ(host.caches.loggerFunction, "logcfg");
  ASSERT_NE(Function("logcfg"), nullptr);
}

TEST_F(DeclarationTest, LoggerFunctionMessages) {
  // The message carries the line of the first node that is not allowed: an if, an unknown call, a
  // return, a module call, a string join inside print, or a store to a global. Both logger::Other
  // and an unqualified LoggerOutputConsole get the type message instead.
  const Row rows[] = {
      {"@logger function c() {\n  var a = 1;\n  if (a) { }\n}", "[./t.qm:3] error code in logger config function!"},
      {"@logger function c() {\n  Foo();\n}", "[./t.qm:2] error code in logger config function!"},
      {"@logger function c() {\n  return;\n}", "[./t.qm:2] error code in logger config function!"},
      {"@logger function c() {\n  m::f();\n}", "[./t.qm:2] error code in logger config function!"},
      {"@logger function c() {\n  var s = \"a\";\n  print s + \"b\";\n}", "[./t.qm:3] error code in logger config function!"},
      {"@logger function c() {\n  g = 1;\n}", "[./t.qm:2] error code in logger config function!"},
      {"@logger function c() {\n  var o = new logger::Other();\n}",
       "[./t.qm:2] this type can't be create in logger config function!"},
      {"@logger function c() {\n  var o = new LoggerOutputConsole();\n}",
       "[./t.qm:2] this type can't be create in logger config function!"},
      {"@logger function a() { }\n@logger function b() { }", "[./t.qm:2] can only be one @logger config function!"},
      {"@logger var x;", "[./t.qm:1] \"var\": can't be behind '@logger' "},
  };
  for (const Row& row : rows) EXPECT_EQ(Error(row.source), row.expected) << row.source;
}

TEST_F(DeclarationTest, OnlyOneLoggerFunctionPerEngine) {
  Script("a.qm", "@logger function first() { }");
  Script("b.qm", "\n@logger function second() { }");
  ASSERT_TRUE(Load("a")) << host.lastError;
  EXPECT_FALSE(Load("b"));
  EXPECT_EQ(host.lastError, "[./b.qm:2] can only be one @logger config function!");
  EXPECT_EQ(host.caches.loggerFunction, "first");
}

}  // namespace QM_FILE_ID
}  // namespace
