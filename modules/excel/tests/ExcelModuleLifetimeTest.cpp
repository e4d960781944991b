// A host keeps handles to a workbook, one of its sheets and one of its cells
// and lets them go in every order: whatever is left still works, and the
// workbook is freed once when the engine goes (AddressSanitizer and
// LeakSanitizer check both in that configuration).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "ModuleHost.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kScript = R"qm(import QMExcel.code;
function makeBook() { var b = new Excel(); b.addWorksheet("s").addCell("A1").set("start"); return b; }
function main() { return 0; }
)qm";

TEST(ExcelModuleLifetime, HandlesLetGoInEveryOrder) {
  std::array<int, 3> order = {0, 1, 2};  // 0 book, 1 sheet, 2 cell
  do {
    ModuleHost host;
    ASSERT_TRUE(host.LoadAndLink(kScript));
    IQuillmar* engine = host.engine;
    std::array<IQMObject*, 3> held{};
    held[0] = engine->CallQMFunc("makeBook", 0);
    ASSERT_NE(held[0], nullptr);
    IQMObject* index = engine->CreateQMObject(int32_t{0});
    held[1] = engine->CallQMClassFunc(held[0], "getWorksheet", 1, index);
    engine->ReleaseQMObject(index);
    ASSERT_NE(held[1], nullptr);
    IQMObject* name = engine->CreateQMObject("A1");
    held[2] = engine->CallQMClassFunc(held[1], "getCell", 1, name);
    engine->ReleaseQMObject(name);
    ASSERT_NE(held[2], nullptr);

    // What the handles still held read after each release: the cell its own
    // latest value, the sheet the value the cell wrote last.
    std::string trace;
    std::string expected;
    std::string value = "start";
    for (int step = 0; step < 3; ++step) {
      engine->ReleaseQMObject(held[order[step]]);
      held[order[step]] = nullptr;
      if (held[2] != nullptr) {
        value = "v" + std::to_string(step);
        IQMObject* text = engine->CreateQMObject(value.c_str());
        engine->ReleaseQMObject(engine->CallQMClassFunc(held[2], "set", 1, text));
        engine->ReleaseQMObject(text);
        trace += host.Take(engine->CallQMClassFunc(held[2], "getString", 0)) + " ";
        expected += value + " ";
      }
      if (held[1] != nullptr) {
        IQMObject* name = engine->CreateQMObject("A1");
        IQMObject* cell = engine->CallQMClassFunc(held[1], "getCell", 1, name);
        engine->ReleaseQMObject(name);
        trace += cell != nullptr ? host.Take(engine->CallQMClassFunc(cell, "getString", 0)) + " " : "<no cell> ";
        if (cell != nullptr) engine->ReleaseQMObject(cell);
        expected += value + " ";
      }
    }
    EXPECT_EQ(trace, expected) << order[0] << order[1] << order[2];
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace QM_FILE_ID
}  // namespace
