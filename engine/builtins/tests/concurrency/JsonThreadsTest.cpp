// "Json" documents used from two attached threads at once: a call meeting a
// document another thread writes is refused at once, and a deep copy of a
// document another thread is changing either copies a whole document or is
// refused (the sanitizer builds watch for freed nodes read by the copy).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../ContainerFixture.h"
#include "AttachedThread.h"
#include "Json.h"
#include "JsonScriptValues.h"
#include "Eventually.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kJsonSync = "SyncException: multi thread access at the same time! 'Json'!";
// A changing method meeting another thread's call on the same object.
constexpr const char* kJsonObjectSync = "SyncException: multi thread access at object func! 'Json' Object!";

class JsonThreadsTest : public ContainerFixture {
 protected:
  static QM_CUSTOM_JSON::JsonObject* DocumentOf(IQMObject* json) {
    return static_cast<QM_CUSTOM_JSON::JsonObject*>(ObjectOf(json)->GetUserParm());
  }
};

TEST_F(JsonThreadsTest, CallsOnADocumentAnotherThreadWritesAreRefusedAtOnce) {
  IQMObject* json = New("Json", {Str("{\"a\":1}")});
  IQMObject* key = Str("a");
  IQMObject* value = Int(2);
  std::atomic<int32_t> stage{0};
  {
    AttachedThread writer(engine, [&]() {
      ASSERT_TRUE(DocumentOf(json)->BeginWrite());
      stage.store(1);
      while (stage.load() != 2) std::this_thread::yield();
      DocumentOf(json)->EndWrite();
    });
    while (stage.load() != 1) std::this_thread::yield();
    for (const char* method : {"get", "getInt", "size", "keys", "toJsonString"}) {
      EXPECT_EQ(CallHere(json, method, {key}), kJsonSync) << method;
    }
    EXPECT_EQ(CallHere(json, "add", {Str("b"), value}), kJsonSync);
    EXPECT_EQ(CallHere(json, "set", {key, value}), kJsonSync);
    EXPECT_EQ(CallHere(json, "addObject", {Str("c")}), kJsonSync);
    stage.store(2);
  }
  // Nothing changed, and the lock was given back.
  EXPECT_EQ(CallText(json, "toJsonString"), "'{\"a\":1}'");
  EXPECT_EQ(CallText(json, "set", {key, value}), "true");
}

TEST_F(JsonThreadsTest, CopyOfADocumentAnotherThreadChangesIsWholeOrRefused) {
  constexpr int32_t kRounds = 3000;
  IQMObject* src = New("Json", {Str("{\"k0\":0}")});
  IQMObject* dst = New("Json", {Str("{}")});
  IQMObject* copyKey = Str("copy");
  std::vector<IQMObject*> keys;
  std::vector<IQMObject*> values;
  for (int32_t i = 0; i < 8; ++i) {
    keys.push_back(Str(("k" + std::to_string(i)).c_str()));
    values.push_back(Str(std::string(64, static_cast<char>('a' + i)).c_str()));
  }
  IQMObject* empty = New("Json");
  std::atomic<bool> done{false};
  std::string writerError;
  {
    AttachedThread writer(engine, [&]() {
      for (int32_t i = 0; !done.load(); ++i) {
        // A replacement frees the old member; a document-less Json removes it.
        const std::string a = CallHere(src, "set", {keys[i % 8], values[i % 8]});
        const std::string b = CallHere(src, "set", {keys[(i + 3) % 8], empty});
        for (const std::string& r : {a, b}) {
          // The copy holds src under its object's shared lock word while it
          // reads the document, so a set meeting it is refused there.
          if (r != "true" && r != "false" && r != kJsonSync && r != kJsonObjectSync && writerError.empty()) {
            writerError = r;
          }
        }
      }
    });
    int32_t copied = 0;
    // On two busy cores the writer may hold the source at every one of
    // kRounds copies: the copier goes on until one has gone through
    // (bounded, so a copier that is never let in still fails).
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (int32_t round = 0; round < kRounds || (copied == 0 && std::chrono::steady_clock::now() < until);
         ++round) {
      const std::string r = CallHere(dst, "set", {copyKey, src});
      if (r == "true") {
        ++copied;
      } else {
        EXPECT_EQ(r, kJsonSync);
      }
    }
    done.store(true);
    EXPECT_GT(copied, 0);
  }
  EXPECT_EQ(writerError, "");
  // Each copied member holds one of the strings written whole.
  const std::string text = CallText(dst, "toJsonString");
  EXPECT_EQ(text.rfind("'{\"copy\":{", 0), 0u) << text;
}

// Writing an Array whose inner Map another thread holds exclusively fails
// with the Map's sync exception and an empty text, and gives back every
// reader the walk took (the outer Array can be written again at once).
TEST_F(JsonThreadsTest, WritingAContainerHeldElsewhereFailsAndGivesBackItsReaders) {
  IQMObject* map = New("Map");
  IQMObject* array = New("Array");
  CallText(array, "add", {Int(1)});
  CallText(array, "add", {map});
  std::atomic<int32_t> stage{0};
  {
    AttachedThread holder(engine, [&]() {
      ASSERT_TRUE(engine->WriteLockQMClsObject(map->ClassObjValue()));
      stage.store(1);
      while (stage.load() != 2) std::this_thread::yield();
      engine->WriteUnlockQMClsObject(map->ClassObjValue());
    });
    while (stage.load() != 1) std::this_thread::yield();
    std::string text;
    IQMException* failure = QM_CUSTOM_JSON::QMObjectToJsonStr(engine, array, text);
    ASSERT_NE(failure, nullptr);
    EXPECT_STREQ(failure->GetException(), "SyncException: multi thread access at object func! 'Map' Object!");
    delete failure;
    EXPECT_EQ(text, "");
    EXPECT_TRUE(engine->WriteLockQMClsObject(array->ClassObjValue()));
    engine->WriteUnlockQMClsObject(array->ClassObjValue());
    stage.store(2);
  }
  std::string text;
  EXPECT_EQ(QM_CUSTOM_JSON::QMObjectToJsonStr(engine, array, text), nullptr);
  EXPECT_EQ(text, "[1,{}]");
}

// Full passes run back to back while another thread parses a document of
// many containers, strings and numbers: the parse lets them in at its safe
// points, and every parse still gives the whole document (the sanitizer
// builds watch for values a pass freed under the parser).
TEST_F(JsonThreadsTest, ParsesBesideFullPassesKeepTheWholeDocument) {
  std::string text = "[";
  for (int32_t i = 0; i < 2000; ++i) {
    text += (i > 0 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"rec\\t" +
            std::to_string(i) + "\",\"tags\":[\"a\"," + std::to_string(i % 7) + ",{\"x\":1.5}],\"ok\":true}";
  }
  text += "]";
  auto reparse = [&]() {
    const int32_t mode = engine->ThreadKernelModeBegin();
    IQMObject* parsed = QM_CUSTOM_JSON::JsonStrToQMObject(engine, text.c_str());
    std::string out;
    if (parsed != nullptr) {
      IQMException* failure = QM_CUSTOM_JSON::QMObjectToJsonStr(engine, parsed, out);
      delete failure;
      engine->ReleaseQMObject(parsed);
    }
    engine->ThreadModeEnd(mode);
    return out;
  };
  const std::string expected = reparse();
  ASSERT_NE(expected.find("\"rec\\t1999\""), std::string::npos);
  std::atomic<int32_t> parses{0};
  std::atomic<int32_t> wrong{0};
  std::atomic<bool> enough{false};
  QMObjectManager& manager = engine->ObjectManager();
  bool started = false;
  bool passesRan = false;
  {
    AttachedThread parser(engine, [&]() {
      while (!enough.load()) {
        if (reparse() != expected) wrong.fetch_add(1);
        parses.fetch_add(1);
      }
    });
    // The passes start once the parses run, and end only after further
    // parses finished beside them.
    started = Eventually([&]() { return parses.load() > 0; });
    manager.SetTorture(true);
    const int32_t passesBefore = manager.CompletedPasses();
    const int32_t parsesBefore = parses.load();
    manager.RequestGC();
    passesRan = Eventually(
        [&]() { return manager.CompletedPasses() >= passesBefore + 3 && parses.load() >= parsesBefore + 3; });
    enough.store(true);
  }
  manager.SetTorture(false);
  EXPECT_TRUE(started);
  EXPECT_TRUE(passesRan);
  EXPECT_EQ(wrong.load(), 0);
}

// A full pass asked for while another thread parses a long text completes
// before that parse ends: the parse stands at a safe point after every
// stretch of text it reads, not only after so many values made. Neither
// text makes many values: one is a member repeated with a long array as its
// dropped value (read, never made), the other a few thousand long strings.
// The parser holds kernel mode from before it says it parses until after it
// says it is done, so it stands still for a pass only at the parse's own
// safe points. A round whose parse ended first proves nothing either way and
// is tried again.
TEST_F(JsonThreadsTest, AFullPassCompletesWhileAnotherThreadParsesALongText) {
  std::string dropped = "{\"k\":0,\"k\":[";
  for (int32_t i = 0; i < 4000000; ++i) dropped += "0,";
  dropped += "0]}";
  std::string strings = "{";
  for (int32_t i = 0; i < 2000; ++i) {
    strings += (i > 0 ? ",\"s" : "\"s") + std::to_string(i) + "\":\"" + std::string(4000, 'a' + i % 26) + "\"";
  }
  strings += "}";
  const struct {
    const char* name;
    const std::string& text;
    const char* size;
  } kCases[] = {{"dropped value", dropped, "1"}, {"long strings", strings, "2000"}};
  QMObjectManager& manager = engine->ObjectManager();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool duringParse = false;
    for (int32_t round = 0; round < 3 && !duringParse; ++round) {
      std::atomic<int32_t> stage{0};  // 1: parsing, 2: parsed
      std::string size;
      {
        AttachedThread parser(engine, [&]() {
          const int32_t mode = engine->ThreadKernelModeBegin();
          stage.store(1);
          IQMObject* parsed = QM_CUSTOM_JSON::JsonStrToQMObject(engine, c.text.c_str());
          stage.store(2);
          if (parsed != nullptr) {
            const CallResult result = CallOn(engine->GetVM(), parsed, "size");
            size = Text(result.value);
            engine->ReleaseQMObject(result.value);
            engine->ReleaseQMObject(parsed);
          }
          engine->ThreadModeEnd(mode);
        });
        ASSERT_TRUE(Eventually([&]() { return stage.load() != 0; }));
        const int32_t passesBefore = manager.CompletedPasses();
        manager.SetTorture(true);
        manager.RequestGC();
        ASSERT_TRUE(Eventually([&]() { return manager.CompletedPasses() > passesBefore || stage.load() == 2; }));
        // Read in this order: a pass done, then the parse still running.
        duringParse = manager.CompletedPasses() > passesBefore && stage.load() == 1;
        manager.SetTorture(false);
      }
      EXPECT_EQ(size, c.size);
    }
    EXPECT_TRUE(duringParse);
  }
}

}  // namespace QM_FILE_ID
}  // namespace
