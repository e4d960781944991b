// The logger built-ins on a real engine: what the engine's cache keeps, one
// cache per engine, and destruction while release hooks of the final sweep
// still write through a logger whose file output a script attached.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "../../host/tests/EngineFixture.h"
#include "ScriptLoggerCache.h"

namespace {
namespace QM_FILE_ID {

// The cache's kept handles: how many, and how many distinct values.
struct KeptCount {
  size_t handles = 0;
  size_t distinct = 0;
};

KeptCount KeptIn(IQuillmar* engine) {
  ScriptLoggerCache* cache = ScriptLoggerCacheOf(engine);
  std::lock_guard<std::mutex> hold(cache->lock);
  std::set<const void*> values;
  for (IQMObject* handle : cache->kept) {
    const void* value = handle->ClassObjValue();
    values.insert(value != nullptr ? value : static_cast<const void*>(handle));
  }
  return {cache->kept.size(), values.size()};
}

using LoggerCacheTest = EngineFixture;

TEST_F(LoggerCacheTest, AnOutputAttachedOnceIsKeptOnce) {
  EXPECT_EQ(RunMainBody("var c = new logger::LoggerOutputConsole();\n"
                        "print logger::addLoggerOutput(\"a\", c); print logger::addLoggerOutput(\"a\", c);\n"
                        "var unused = new logger::LoggerOutputConsole();\n"
                        "var f = new logger::LoggerOutputFile();\n"
                        "print f.setRenameType(2, main); print f.setRenameType(2, \"x\");"),
            "true\nfalse\ntrue\nfalse\n");
  const KeptCount kept = KeptIn(engine);
  EXPECT_EQ(kept.handles, 2u);  // the console output and the rename function
  {
    ScriptLoggerCache* cache = ScriptLoggerCacheOf(engine);
    std::lock_guard<std::mutex> hold(cache->lock);
    EXPECT_EQ(cache->renames.size(), 1u);
  }
}

TEST_F(LoggerCacheTest, EachEngineKeepsItsOwnCache) {
  auto* other = new Quillmar();
  EXPECT_NE(ScriptLoggerCacheOf(other), nullptr);
  EXPECT_NE(ScriptLoggerCacheOf(other), ScriptLoggerCacheOf(engine));
  EXPECT_EQ(RunMainBody("print logger::addLoggerOutput(\"b\", new logger::LoggerOutputConsole());"), "true\n");
  EXPECT_EQ(KeptIn(engine).handles, 1u);
  EXPECT_EQ(KeptIn(other).handles, 0u);
  ASSERT_TRUE(DestroyQuillmar(other));
}

// Release hooks of the collector's final sweep log through a logger whose
// only output is a script's file output with a rename function and a tiny
// maximum size: every line rolls the file over. Destruction must neither
// call the freed rename record nor write into a deleted output (the
// sanitizer build watches), and the lines still reach the file.
class FinalSweepLoggingTest : public EngineFixture {
 protected:
  static void LogTenLines(IQuillmar* engine, IClassObject*, int32_t phase) {
    if (phase != 1) return;
    ILogger* log = engine->GetLogger("fixture.release", true);
    for (int32_t i = 0; i < 10; ++i) log->Info("released line %d", i);
  }
};

TEST_F(FinalSweepLoggingTest, DestructionKeepsOutputsUntilTheSweepIsDone) {
  ASSERT_TRUE(engine->RegisterQMClass("LogOnRelease", nullptr, &LogTenLines, nullptr));
  // A cycle: nothing frees the object before the final sweep.
  const std::string linked = LoadAndLink({{"t.qm",
                                           "class Holder { var self = null; var kept = null; }\n"
                                           "var renamed = 0;\n"
                                           "function onRename(path) { renamed = renamed + 1; }\n"
                                           "function main() {\n"
                                           "  var f = new logger::LoggerOutputFile(\"" + root + "\", \"final\");\n"
                                           "  f.setMaxFileSize(20);\n"
                                           "  print f.setRenameType(2, onRename);\n"
                                           "  print logger::addLoggerOutput(f, \"%m\");\n"
                                           "  var h = new Holder(); h.self = h; h.kept = new LogOnRelease();\n"
                                           "  var l = logger::getLogger(\"script\");\n"
                                           "  l.info(\"first line of the script\"); l.info(\"second line\");\n"
                                           "  print renamed;\n"
                                           "}\n"}});
  ASSERT_EQ(linked, "");
  EXPECT_EQ(Run("main"), "true\ntrue\n1\n");
  DropEngine();
  std::ifstream file(root + "log/final+.log");
  std::stringstream text;
  text << file.rdbuf();
  // Every line rolled the previous file away; the last one stays.
  EXPECT_EQ(text.str(), "released line 9\n");
}

}  // namespace QM_FILE_ID
}  // namespace
