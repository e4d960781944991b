// A name written in a method of a class declared inside a module: when the
// class has no such member, the name is the module's variable (before any
// global of that name), for every form that writes it.
#include <string>

#include "EngineFixture.h"

namespace {
namespace QM_FILE_ID {

class ModuleScopeTest : public EngineFixture {};

TEST_F(ModuleScopeTest, EveryAssignmentFormInAMethodWritesTheModuleVariable) {
  struct Row {
    const char* statement;  // run once in a method of m::K on v, which starts at 12
    const char* printed;    // what the method then prints: v (and y where set)
  };
  const Row rows[] = {
      {"v = 5;", "5"},
      {"v = v + 1;", "13"},
      {"v += 5;", "17"},
      {"v -= 5;", "7"},
      {"v *= 5;", "60"},
      {"v /= 5;", "2"},
      {"v %= 5;", "2"},
      {"v <<= 2;", "48"},
      {"v >>= 2;", "3"},
      {"v |= 3;", "15"},
      {"v &= 6;", "4"},
      {"v ^= 6;", "10"},
      {"v++;", "13"},
      {"v--;", "11"},
      {"++v;", "13"},
      {"--v;", "11"},
      {"y = v++;", "13 12"},
      {"y = v--;", "11 12"},
      {"y = ++v;", "13 13"},
      {"y = --v;", "11 11"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.statement);
    MakeEngine();
    // A global of the same name must stay untouched: the module comes first.
    const std::string script = std::string("var v = 1000;\n") +
                               "module m {\n  var v = 12;\n  class K {\n    var other = 0;\n"
                               "    function f() {\n      var y = null;\n      " + row.statement + "\n"
                               "      if (y == null) { print v; } else { print \"\" + v + \" \" + y; }\n"
                               "    }\n  }\n"
                               "  function show() { print v; }\n}\n"
                               "function main() { var k = new m::K(); k.f(); m::show(); print v; }\n";
    ASSERT_EQ(LoadAndLink({{"a.qm", script}}), "");
    const std::string value = std::string(row.printed).substr(0, std::string(row.printed).find(' '));
    EXPECT_EQ(Run("main"), std::string(row.printed) + "\n" + value + "\n1000\n");
  }
}

TEST_F(ModuleScopeTest, AMemberStillComesBeforeTheModuleVariable) {
  ASSERT_EQ(LoadAndLink({{"a.qm", "module m {\n  var v = 12;\n  class K {\n    var v = 1;\n"
                                  "    function f() { v++; v += 10; var y = v++; print \"\" + v + \" \" + y; }\n"
                                  "  }\n  function show() { print v; }\n}\n"
                                  "function main() { var k = new m::K(); k.f(); m::show(); }\n"}}),
            "");
  EXPECT_EQ(Run("main"), "13 12\n12\n");
}

TEST_F(ModuleScopeTest, WithoutAModuleVariableTheGlobalIsWritten) {
  ASSERT_EQ(LoadAndLink({{"a.qm", "var g = 1;\nmodule m {\n  class K {\n"
                                  "    function f() { g++; g += 10; var y = g--; print \"\" + g + \" \" + y; }\n"
                                  "  }\n}\nfunction main() { var k = new m::K(); k.f(); print g; }\n"}}),
            "");
  EXPECT_EQ(Run("main"), "11 12\n11\n");
  MakeEngine();
  ASSERT_EQ(LoadAndLink({{"b.qm", "module m {\n  class K {\n    function f() { missing++; }\n  }\n}\n"
                                  "function main() { var k = new m::K(); k.f(); }\n"}}),
            "");
  EXPECT_EQ(Run("main"), "failed: NotFindException:can't find 'missing'");
}

}  // namespace QM_FILE_ID
}  // namespace
