// The logger built-ins from several attached threads at once: attaching
// outputs from eight threads keeps every output exactly once, and a script
// rename function that drives full collections while another thread keeps
// writing to the same file output lets both threads finish.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../../host/tests/EngineFixture.h"
#include "ScriptLoggerCache.h"
#include "AttachedThread.h"

namespace {
namespace QM_FILE_ID {

// Calls the script function name with one int argument on the calling
// (attached) thread; true when it returned without an exception.
bool CallWithInt(Quillmar* engine, const char* name, int32_t value) {
  IQMObject* argument = engine->CreateQMObject(value);
  IQMObject* result = engine->CallQMFunc(name, 1, argument);
  const bool returned = result != nullptr;
  engine->ReleaseQMObject(result);
  engine->ReleaseQMObject(argument);
  return returned;
}

using LoggerThreadsTest = EngineFixture;

TEST_F(LoggerThreadsTest, OutputsAttachedFromEightThreadsAreEachKeptOnce) {
  constexpr int32_t kThreads = 8;
  ASSERT_EQ(LoadAndLink({{"t.qm",
                          "function attach(k) {\n"
                          "  var refused = 0;\n"
                          "  for (var i = 0; i < 100; i++) {\n"
                          "    var c = new logger::LoggerOutputConsole();\n"
                          "    if (!logger::addLoggerOutput(\"t\" + k + \".\" + i, c)) refused = refused + 1;\n"
                          "  }\n"
                          "  return refused;\n"
                          "}\n"}}),
            "");
  std::vector<int32_t> returned(kThreads, 0);
  {
    std::vector<std::unique_ptr<AttachedThread>> threads;
    for (int32_t k = 0; k < kThreads; ++k) {
      threads.push_back(std::make_unique<AttachedThread>(engine, [this, k, &returned]() {
        returned[k] = CallWithInt(engine, "attach", k) ? 1 : 0;
      }));
    }
  }
  EXPECT_EQ(returned, std::vector<int32_t>(kThreads, 1));
  ScriptLoggerCache* cache = ScriptLoggerCacheOf(engine);
  std::lock_guard<std::mutex> hold(cache->lock);
  std::set<IClassObject*> objects;
  for (IQMObject* handle : cache->kept) objects.insert(handle->ClassObjValue());
  EXPECT_EQ(cache->kept.size(), 800u);
  EXPECT_EQ(objects.size(), 800u);
  EXPECT_EQ(objects.count(nullptr), 0u);
}

// The rename function runs script on the writing thread while that thread
// holds the output's lock; the other writer must not keep the collector
// waiting meanwhile. Both writers finish, with full passes back to back.
TEST_F(LoggerThreadsTest, ARenameFunctionDrivingCollectionsLetsAnotherWriterFinish) {
  ASSERT_EQ(LoadAndLink({{"t.qm",
                          "var rolls = 0;\n"
                          "var out = null;\n"
                          "function onRename(path) {\n"
                          "  var a = new Array();\n"
                          "  for (var i = 0; i < 200; i++) a.add(new Array());\n"
                          "  rolls = rolls + 1;\n"
                          "}\n"
                          "function setup() {\n"
                          "  out = new logger::LoggerOutputFile(\"" + root + "\", \"torture\");\n"
                          "  out.setMaxFileSize(200);\n"
                          "  out.setRenameType(2, onRename);\n"
                          "  logger::addLoggerOutput(\"torture\", out, \"%m\");\n"
                          "}\n"
                          "function write(k) {\n"
                          "  var l = logger::getLogger(\"torture\");\n"
                          "  for (var i = 0; i < 100; i++) { l.info(\"writer \" + k + \" line \" + i); }\n"
                          "  return rolls;\n"
                          "}\n"
                          "function rollCount() { return rolls; }\n"}}),
            "");
  engine->ReleaseQMObject(engine->CallQMFunc("setup", 0));
  QMObjectManager& collector = engine->ObjectManager();
  const int32_t passesBefore = collector.CompletedPasses();
  collector.SetTorture(true);
  collector.RequestGC();
  // The writers start once the back-to-back passes have begun: writers that
  // finish before the collector's first pass would prove nothing.
  ASSERT_TRUE(Eventually([&] { return collector.CompletedPasses() > passesBefore; }));
  std::vector<int32_t> finished(2, 0);
  {
    AttachedThread first(engine, [&]() { finished[0] = CallWithInt(engine, "write", 1) ? 1 : 0; });
    AttachedThread second(engine, [&]() { finished[1] = CallWithInt(engine, "write", 2) ? 1 : 0; });
  }
  collector.SetTorture(false);
  EXPECT_EQ(finished, (std::vector<int32_t>{1, 1}));
  EXPECT_GT(collector.CompletedPasses(), passesBefore);
  IQMObject* rolls = engine->CallQMFunc("rollCount", 0);
  ASSERT_NE(rolls, nullptr);
  EXPECT_GT(rolls->IntVal(), 0);
  engine->ReleaseQMObject(rolls);
}

}  // namespace QM_FILE_ID
}  // namespace
