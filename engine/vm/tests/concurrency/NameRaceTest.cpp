// Names that resolve themselves on their first run, run for the first time
// by several threads at once: every thread must address the same variable
// the name denotes, whichever thread resolved it. A name written in a method
// is a member in one class and a global in another; each round runs a pair
// of classes no thread has run before, so every node of the round is fresh.
// Run under the thread sanitizer in CI (label "concurrency").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTeardown.h"
#include "IQuillmar.h"
#include "Platform.h"
#include "Quillmar.h"

namespace {
namespace QM_FILE_ID {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int32_t kRounds = 24;
#else
constexpr int32_t kRounds = 96;
#endif
constexpr int32_t kThreads = 4;
constexpr int32_t kGroups = 8;     // operation groups per method
constexpr int32_t kPadding = 24;   // members of the class where the names are globals

// Failures other than an access conflict, as the script reported them.
std::mutex g_failuresLock;
std::vector<std::string> g_failures;

// retry(text): true for an access conflict (another thread held the variable
// at that moment: try again); any other exception is kept and ends the try.
IQMObject* Retry(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  IQMObject* text = args.Size() > 0 ? args.GetQMObject(0) : nullptr;
  const std::string message = text != nullptr && text->StringVal() != nullptr ? text->StringVal() : "?";
  const bool conflict = message.rfind("SyncException", 0) == 0;
  if (!conflict) {
    std::lock_guard<std::mutex> hold(g_failuresLock);
    g_failures.push_back(message);
  }
  return engine->CreateQMObject(conflict);
}

// One operation, retried while it meets an access conflict.
std::string Retried(const std::string& statement) {
  return "    d = false; while (!d) { try { " + statement + " d = true; } catch (e) { d = !retry(e); } }\n";
}

// Increments, compound assignments and captures (postfix in an expression)
// of n, s and t: per group n gains 2, s 3 and t 1.
std::string Operations() {
  std::string body = "    var d = false;\n    var x = 0;\n";
  for (int32_t g = 0; g < kGroups; ++g) {
    body += Retried("n++;") + Retried("s += 3;") + Retried("x = t++;") + Retried("x = ++n;");
  }
  return body;
}

// Round r: class M<r> has n, s and t as members; in class G<r> they are the
// globals, and G<r>'s own members (which the names must never reach) stay 0.
std::string Script() {
  std::string text =
      "var n = 0;\nvar s = 0;\nvar t = 0;\n"
      "function reset() { n = 0; s = 0; t = 0; }\n"
      "function totals() { return \"\" + n + \" \" + s + \" \" + t; }\n";
  const std::string operations = Operations();
  for (int32_t r = 0; r < kRounds; ++r) {
    const std::string round = std::to_string(r);
    text += "class M" + round + " {\n  var n = 0;\n  var s = 0;\n  var t = 0;\n  function run() {\n" + operations +
            "    return \"\" + n + \" \" + s + \" \" + t;\n  }\n}\n";
    text += "class G" + round + " {\n";
    std::string padding;
    for (int32_t p = 0; p < kPadding; ++p) {
      text += "  var p" + std::to_string(p) + " = 0;\n";
      padding += (p == 0 ? "" : " + ") + std::string("p") + std::to_string(p);
    }
    text += "  function run() {\n" + operations + "    return \"\" + (" + padding + ");\n  }\n}\n";
  }
  return text;
}

// The text of a result handle (released), "null" for none.
std::string TakeText(IQuillmar* engine, IQMObject* result) {
  if (result == nullptr) return "null";
  const std::string text = result->StringVal() != nullptr ? result->StringVal() : "?";
  engine->ReleaseQMObject(result);
  return text;
}

// The result of method run() on a new object of className.
std::string RunMethod(IQuillmar* engine, const std::string& className) {
  IQMObject* object = engine->CreateQMClassObject(className.c_str(), 0);
  if (object == nullptr) return "no object";
  const std::string text = TakeText(engine, engine->CallQMClassFunc(object, "run", 0));
  engine->ReleaseQMObject(object);
  return text;
}

class NameRaceTest : public ::testing::Test {
 protected:
  NameRaceTest() {
    PlatformLiunx::GetPlatform();  // the library's load-time set-up, which a test program lacks
    char pattern[] = "/tmp/quillmar-race-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    root = made != nullptr ? std::string(made) + "/" : std::string();
    engine = CreateQuillmar();
  }
  ~NameRaceTest() override {
    ReclaimAndDetach(static_cast<Quillmar*>(engine));
    EXPECT_TRUE(DestroyQuillmar(engine));
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
    g_failures.clear();
  }

  std::string root;
  IQuillmar* engine = nullptr;
};

TEST_F(NameRaceTest, FreshMethodsOnManyThreadsAddressTheVariableTheirNameDenotes) {
  ASSERT_FALSE(root.empty());
  std::ofstream(root + "race.qm", std::ios::binary) << Script();
  engine->SetRoot(root.c_str());
  ASSERT_TRUE(engine->RegisterFunction("retry", &Retry, nullptr));
  ASSERT_GT(engine->ThreadBegin(), 0);
  ASSERT_TRUE(engine->LoadScript("race.qm")) << static_cast<Quillmar*>(engine)->GetLastErr();
  ASSERT_TRUE(engine->LinkScript()) << static_cast<Quillmar*>(engine)->GetLastErr();

  const std::string members = std::to_string(2 * kGroups) + " " + std::to_string(3 * kGroups) + " " +
                              std::to_string(kGroups);
  const std::string globals = std::to_string(2 * kGroups * kThreads) + " " +
                              std::to_string(3 * kGroups * kThreads) + " " + std::to_string(kGroups * kThreads);
  // results[thread][round]: "<members of M> | <padding sum of G>"
  std::vector<std::vector<std::string>> results(kThreads, std::vector<std::string>(kRounds));
  std::vector<std::string> totals(kRounds);
  std::barrier start(kThreads + 1);
  std::barrier done(kThreads + 1);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool attached = engine->ThreadBegin() > 0;
      for (int32_t r = 0; r < kRounds; ++r) {
        const std::string round = std::to_string(r);
        start.arrive_and_wait();
        if (attached) {
          // Half the threads start with the class where the names are
          // globals, half with the one where they are members, so both
          // classes have their first runs on two threads at once.
          const bool globalsFirst = t % 2 == 0;
          std::string first = RunMethod(engine, (globalsFirst ? "G" : "M") + round);
          std::string second = RunMethod(engine, (globalsFirst ? "M" : "G") + round);
          results[t][r] = globalsFirst ? second + " | " + first : first + " | " + second;
        }
        done.arrive_and_wait();
      }
      if (attached) engine->ThreadEnd(0);
    });
  }
  for (int32_t r = 0; r < kRounds; ++r) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    totals[r] = TakeText(engine, engine->CallQMFunc("totals", 0));
    TakeText(engine, engine->CallQMFunc("reset", 0));
  }
  for (std::thread& thread : threads) thread.join();

  int32_t wrong = 0;
  for (int32_t r = 0; r < kRounds; ++r) {
    if (totals[r] != globals) ++wrong;
    for (int32_t t = 0; t < kThreads; ++t) {
      if (results[t][r] != members + " | 0") ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "first round: globals " << totals[0] << ", thread 0 " << results[0][0];
  std::lock_guard<std::mutex> hold(g_failuresLock);
  EXPECT_TRUE(g_failures.empty()) << g_failures.size() << " failures, first: " << g_failures.front();
}

}  // namespace QM_FILE_ID
}  // namespace
