// The containers as scripts use them: array and map literals, subscripts
// (compound assignments included), foreach in every form with foreach_del,
// and the exceptions a script catches.
#include "../../host/tests/EngineFixture.h"

namespace {
namespace QM_FILE_ID {

class ContainerScriptTest : public EngineFixture {
 protected:
  // Links one file and runs its main; the printed lines.
  std::string RunMain(const std::string& script) {
    const std::string linked = LoadAndLink({{"t.qm", script}});
    if (!linked.empty()) return "link: " + linked;
    return Run("main");
  }
};

TEST_F(ContainerScriptTest, LiteralsAndSubscripts) {
  EXPECT_EQ(RunMain("function main() {\n"
                    "  var a = [1, \"b\", 3];\n"
                    "  print a.size(); print a[1];\n"
                    "  a[1] = 9; a[0] += 10; a[2]++;\n"
                    "  print a.get(0); print a.get(1); print a.get(2);\n"
                    "  var m = {\"k\": 1, \"j\": 2, \"k\": 3};\n"
                    "  print m.size(); print m[\"k\"];\n"
                    "  m[\"k\"] += 5; m[7] = \"seven\";\n"
                    "  print m.get(\"k\"); print m[7]; print m[\"none\"];\n"
                    "  var l = new List(); l.addLast(\"x\"); l.begin(); print l.get();\n"
                    "}"),
            "3\nb\n11\n9\n4\n2\n1\n6\nseven\nnull\nx\n");
}

TEST_F(ContainerScriptTest, ForEachForms) {
  EXPECT_EQ(RunMain("function main() {\n"
                    "  var a = [\"a\", \"b\", \"c\"];\n"
                    "  foreach_reverse (k, v : a) { print k; print v; }\n"
                    "  foreach (k, v : a) { foreach_del; print k; }\n"
                    "  print a.size();\n"
                    "  foreach (k, v : a) { print \"never\"; }\n"
                    "  var l = new List(); l.addLast(\"a\"); l.addLast(\"b\"); l.addLast(\"c\");\n"
                    "  foreach (k, v : l) { foreach_del; print k; }\n"
                    "  var m = {2: \"two\", 1: \"one\"};\n"
                    "  foreach (k, v : m) { print k; print v; }\n"
                    "  foreach (k, v : m) { if (k == 2) { foreach_del; } }\n"
                    "  print m.size();\n"
                    "}"),
            "2\nc\n1\nb\n0\na\n0\n0\n0\n0\n0\n1\n1\n1\none\n2\ntwo\n1\n");
}

// A function value is a key of its own kind, ordered after strings and
// before ints; two values of one function are one key.
TEST_F(ContainerScriptTest, FunctionValuesAsMapKeys) {
  EXPECT_EQ(RunMain("function f() { }\n"
                    "function main() {\n"
                    "  var m = {1: \"int\"};\n"
                    "  m.set(f, \"f\"); m.set(f, \"f again\"); m.set(\"s\", \"string\");\n"
                    "  print m.size(); print m.get(f);\n"
                    "  foreach (k, v : m) { print v; }\n"
                    "}"),
            "3\nf again\nstring\nf again\nint\n");
}

TEST_F(ContainerScriptTest, ExceptionsReachTheScript) {
  EXPECT_EQ(RunMain("function main() {\n"
                    "  var a = [1, 2];\n"
                    "  try { print a[5]; } catch (e) { print e; }\n"
                    "  try { foreach (k, v : a) { a.clear(); } } catch (e) { print e; }\n"
                    "  try { foreach (k, v : a) { foreach (x, y : a) { foreach_del; } } } catch (e) { print e; }\n"
                    "  a.clear(); print a.size();\n"
                    "  var m = {1: 1};\n"
                    "  try { foreach (k, v : m) { m.remove(1); } } catch (e) { print e; }\n"
                    "  var l = new List(); l.addLast(1);\n"
                    "  try { foreach (k, v : l) { l.popFirst(); } } catch (e) { print e; }\n"
                    "  var n = 5;\n"
                    "  try { foreach (k, v : n) { } } catch (e) { print e; }\n"
                    "}"),
            "ArrayException: array index out of bounds : 5\nat main [t.qm:3]\n"
            "ForEachException: clear() affecting 'foreach' being executed\nat main [t.qm:4]\n"
            "SyncException: multi thread access at the same time! 'foreach'!\nat main [t.qm:5]\n"
            "0\n"
            "ForEachException: remove() affecting 'foreach' being executed\nat main [t.qm:8]\n"
            "ForEachException: popFirst() affecting 'foreach' being executed\nat main [t.qm:10]\n"
            "ForEachException: '5' can't foreach!\nat main [t.qm:12]\n");
}

// Bracket hooks an extension registers for "Array" after the built-in ones:
// the read answers 77, the write counts its calls and stores nothing.
int32_t g_replacedWrites = 0;
IQMObject* ReplacedGet(IQuillmar* engine, IQMObjectList&, IClassObject*, IQMException*&) {
  return engine->CreateQMObject(77);
}
IQMObject* ReplacedSet(IQuillmar*, IQMObjectList&, IClassObject*, IQMException*&) {
  ++g_replacedWrites;
  return nullptr;
}

// Subscripts with int keys on an Array may skip the hooks only while the
// hooks are the Array's own: a hook registered in their place is called for
// every key, the other one stays the Array's.
TEST_F(ContainerScriptTest, ReplacedArrayHooksAreCalled) {
  const std::string script =
      "function main() {\n"
      "  var a = [1, 2];\n"
      "  print a[0]; a[1] = 5; a[0] += 1; print a.get(0) + \" \" + a.get(1);\n"
      "}";
  struct Case {
    bool replaceWrite;
    const char* printed;
    int32_t writes;
  };
  // Read replaced only: a[0] += 1 writes 77 + 1 back through the Array's own
  // write; both replaced: neither write reaches the elements.
  const Case cases[] = {{false, "77\n78 5\n", 0}, {true, "77\n1 2\n", 2}};
  for (const Case& c : cases) {
    DropEngine();
    MakeEngine();
    g_replacedWrites = 0;
    ASSERT_TRUE(c.replaceWrite ? engine->RegisterQMClassBracketFunc("Array", ReplacedGet, ReplacedSet)
                               : engine->RegisterQMClassBracketFunc("Array", ReplacedGet));
    EXPECT_EQ(RunMain(script), c.printed) << c.replaceWrite;
    EXPECT_EQ(g_replacedWrites, c.writes) << c.replaceWrite;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
