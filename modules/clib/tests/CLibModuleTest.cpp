// libQMCLib in real engines: two engines in one process each recognise the
// module's objects through their own record, and a link whose class name is
// already taken fails instead of leaving every object unrecognised.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ModuleHost.h"

namespace {
namespace QM_FILE_ID {

// "8 16 true": a nested structure and a pointer argument are recognised only
// through the engine's record of the module's class indexes.
constexpr const char* kScript = R"qm(import QMCLib.code;

function probe() {
    var inner = new CLibStruct("double");
    var outer = new CLibStruct("int", inner);
    var p = new CLibPointer(); p.malloc(8);
    var q = new CLibPointer(); q.malloc(8);
    p.setPointer(0, q);
    var same = p.readPointer().isSameAddr(q);
    p.free(); q.free();
    return "" + inner.size() + " " + outer.size() + " " + same;
}
)qm";

TEST(CLibModuleTest, TwoEnginesEachRecogniseTheirObjectsAndOutliveEachOther) {
  auto first = std::make_unique<ModuleHost>();
  ModuleHost second;
  ASSERT_TRUE(first->LoadAndLink(kScript));
  ASSERT_TRUE(second.LoadAndLink(kScript));
  EXPECT_EQ(first->Call("probe", {}), "8 16 true");
  EXPECT_EQ(second.Call("probe", {}), "8 16 true");
  first.reset();
  EXPECT_EQ(second.Call("probe", {}), "8 16 true");
}

TEST(CLibModuleTest, ATakenClassNameFailsTheLink) {
  for (const char* taken : {"CLib", "CLibStruct", "CLibPointer"}) {
    ModuleHost host;
    ASSERT_TRUE(host.engine->RegisterQMClass(taken, nullptr, nullptr, nullptr));
    EXPECT_FALSE(host.LoadAndLink(kScript)) << taken;
  }
}

}  // namespace QM_FILE_ID
}  // namespace
