#include <gtest/gtest.h>
#include "ModuleHost.h"
TEST(HttpModule, Loads) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink("import QMHttp.code;\nfunction main() { return 0; }\n"));
}
