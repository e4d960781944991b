// "IniFile" used from two attached threads at once: a writer adding and
// deleting keys and a reader counting and reading them see only whole
// states or sync exceptions (the sanitizer builds watch the document's
// vectors), and appendFile refuses a source another thread is changing.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../ContainerFixture.h"
#include "AttachedThread.h"
#include "Eventually.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kIniSync = "SyncException: multi thread access at object func! 'IniFile' Object!";

using IniThreadsTest = ContainerFixture;

TEST_F(IniThreadsTest, AReaderAndAWriterSeeWholeStatesOrSyncExceptions) {
  constexpr int32_t kRounds = 4000;
  IQMObject* ini = New("IniFile");
  IQMObject* section = Str("s");
  IQMObject* keep = Str("keep");
  IQMObject* key = Str("k");
  const std::string valueText = "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv";
  IQMObject* value = Str(valueText.c_str());
  IQMObject* none = Str("none");
  ASSERT_EQ(CallText(ini, "addKeyValue", {section, keep, value}), "true");
  std::atomic<bool> done{false};
  std::string writerError;
  {
    AttachedThread writer(engine, [&]() {
      while (!done.load()) {
        // Each change is retried until it is not refused, so the document
        // holds one to three keys at any moment.
        for (const char* method : {"addKeyValue", "addKeyValue", "delKey", "delKey"}) {
          std::string r;
          do {
            r = CallHere(ini, method, {section, key, value});
          } while (r == kIniSync);
          if (r != "true" && writerError.empty()) writerError = std::string(method) + ": " + r;
        }
      }
    });
    int32_t answered = 0;
    // On two busy cores the writer may hold the document at every one of
    // kRounds reads: the reader goes on until one has answered (bounded, so
    // a reader that is never let in still fails).
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (int32_t round = 0; round < kRounds || (answered == 0 && std::chrono::steady_clock::now() < until);
         ++round) {
      const std::string count = CallHere(ini, "getKeyCount", {section});
      if (count != kIniSync) {
        ++answered;
        EXPECT_TRUE(count == "1" || count == "2" || count == "3") << count;
      }
      const std::string read = CallHere(ini, "getKeyValue", {section, key, none});
      EXPECT_TRUE(read == "'" + valueText + "'" || read == "'none'" || read == kIniSync) << read;
    }
    done.store(true);
    EXPECT_GT(answered, 0);
  }
  EXPECT_EQ(writerError, "");
  EXPECT_EQ(CallText(ini, "getKeyValue", {section, keep, none}), "'" + valueText + "'");
}

TEST_F(IniThreadsTest, AppendingFromADocumentAnotherThreadHoldsIsRefused) {
  IQMObject* target = New("IniFile");
  IQMObject* source = New("IniFile");
  ASSERT_EQ(CallText(source, "addKeyValue", {Str("s"), Str("k"), Str("v")}), "true");
  std::atomic<int32_t> stage{0};
  {
    AttachedThread holder(engine, [&]() {
      ASSERT_TRUE(engine->WriteLockQMClsObject(source->ClassObjValue()));
      stage.store(1);
      while (stage.load() != 2) std::this_thread::yield();
      engine->WriteUnlockQMClsObject(source->ClassObjValue());
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_EQ(CallHere(target, "appendFile", {source}), kIniSync);
    EXPECT_EQ(CallHere(target, "getSectionCount"), "0");
    stage.store(2);
  }
  EXPECT_EQ(CallText(target, "appendFile", {source}), "true");
  EXPECT_EQ(CallText(target, "getKeyValue", {Str("s"), Str("k")}), "'v'");
}

}  // namespace QM_FILE_ID
}  // namespace
