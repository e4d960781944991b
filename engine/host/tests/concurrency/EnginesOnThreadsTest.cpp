// Engines made, used and destroyed on threads of their own at the same time:
// nothing one engine sets up may be shared with another, so two of them
// never race and each answers for its own registrations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "IQuillmar.h"
#include "Platform.h"

namespace {
namespace QM_FILE_ID {

// Arrays, maps and a call by name whose arguments come from an Array (which
// the built-in recognises by the engine's class index of "Array").
constexpr const char* kScript = R"(
function sum(a, b) { return a + b; }
function main() {
    var total = 0;
    var k = 0;
    while (k < 200) {
        var a = new Array(k, 1);
        var m = {"x": k};
        m["y"] = 2;
        total += CallQMFunc("sum", a) + m["y"] + m.size();
        k++;
    }
    return total;
}
)";
// The sum over k of (k + 1) + 2 + 2.
constexpr int32_t kExpected = 199 * 200 / 2 + 200 * 5;

class EnginesOnThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformLiunx::GetPlatform();  // the engine library's load-time set-up
    char pattern[] = "/tmp/quillmar-engines-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    root = std::string(made) + "/";
    std::ofstream(root + "main.qm") << kScript;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }

  // One engine's whole life on the calling thread; the entry's result, or a
  // negative step number for the step that failed.
  int32_t RunOneEngine() const {
    IQuillmar* engine = CreateQuillmar();
    engine->SetRoot(root.c_str());
    if (engine->ThreadBegin() <= 0) return -1;
    int32_t answer = -2;
    if (engine->LoadScript("main.qm") && engine->LinkScript()) {
      answer = -3;
      if (IQMObject* result = engine->CallQMFunc("main", 0)) {
        answer = result->IntVal();
        engine->ReleaseQMObject(result);
      }
    }
    engine->ThreadEnd(0);
    if (!DestroyQuillmar(engine)) return -4;
    return answer;
  }

  std::string root;
};

TEST_F(EnginesOnThreadsTest, TwoEnginesOnTwoThreadsRunSideBySide) {
  constexpr int kThreads = 2;
  constexpr int kRounds = 4;
  std::vector<std::vector<int32_t>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &answers, t] {
      for (int round = 0; round < kRounds; ++round) answers[t].push_back(RunOneEngine());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<int32_t>& perThread : answers) {
    EXPECT_EQ(perThread, std::vector<int32_t>(kRounds, kExpected));
  }
}

}  // namespace QM_FILE_ID
}  // namespace
