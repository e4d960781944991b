// The spreadsheet module through the engine's loader: a link fails, with the
// loader's line in the engine's log, when a class name the module needs is
// taken, instead of the module linking with classes that never registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "IQuillmar.h"
#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

void Collect(QMLOGGER_LEVEL, const char* text, void* userData) {
  *static_cast<std::string*>(userData) += std::string(text) + "\n";
}

TEST(ExcelModule, ALinkFailsWhenAClassNameIsTaken) {
  for (const char* taken : {"Excel", "ExcelSheet", "ExcelCell"}) {
    ScratchDir root("qm-excel-link");
    ASSERT_TRUE(root.Made());
    std::filesystem::create_directory_symlink(QM_MODULE_OUTPUT_DIR, root.Path("ext"));
    std::ofstream(root.Path("main.qm")) << "import QMExcel.code;\nfunction main() { return 0; }\n";
    std::string log;
    IQuillmar* engine = CreateQuillmar();
    engine->SetRoot((root.Dir().string() + "/").c_str());
    ASSERT_TRUE(engine->AddLoggerOutput("quillmar.kernel", engine->CreateLoggerOutputCustom(&Collect, &log), nullptr));
    ASSERT_GT(engine->ThreadBegin(), 0);
    ASSERT_TRUE(engine->RegisterQMClass(taken, nullptr, nullptr, nullptr));
    EXPECT_TRUE(engine->LoadScript("main.qm"));
    EXPECT_FALSE(engine->LinkScript()) << taken;
    EXPECT_NE(log.find("[main.qm:1] \"QMExcel.code\": init err!"), std::string::npos) << taken << ": " << log;
    engine->ThreadEnd(0);
    EXPECT_TRUE(DestroyQuillmar(engine));
  }
}

}  // namespace QM_FILE_ID
}  // namespace
