// Shared fixture of the engine-object tests: a fresh engine per test whose
// kernel logger writes every line (bare message) into a capture, so tests
// can assert the error lines the engine writes.
#ifndef QM_ENGINE_HOST_TESTS_HOSTFIXTURE_H
#define QM_ENGINE_HOST_TESTS_HOSTFIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Platform.h"
#include "Quillmar.h"

// Private state the thread tests need to set up (an exhausted index list).
class QuillmarTestAccess {
 public:
  static std::deque<int32_t>& FreeIndexes(Quillmar& engine) { return engine.m_freeIndexes; }
};

namespace qmhost {

// Lines handed to a custom log output; safe to fill from several threads.
class LogCapture {
 public:
  static void Output(QMLOGGER_LEVEL, const char* text, void* user) {
    auto* capture = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> hold(capture->m_lock);
    capture->m_lines.emplace_back(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lines;
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// Makes engines whose "quillmar.kernel" lines land in a capture. The logger
// must be configured before the first ThreadBegin, so it is done here.
inline Quillmar* NewCapturedEngine(LogCapture& capture) {
  PlatformLiunx::GetPlatform();  // what the engine library's load does
  auto* engine = static_cast<Quillmar*>(CreateQuillmar());
  void* output = engine->CreateLoggerOutputCustom(&LogCapture::Output, &capture);
  EXPECT_TRUE(engine->AddLoggerOutput("quillmar.kernel", output, "%m"));
  EXPECT_TRUE(engine->SetLoggerLevel("quillmar.kernel", QMLOGGER_DEBUG));
  return engine;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { engine = NewCapturedEngine(log); }
  void TearDown() override {
    if (engine == nullptr) return;
    engine->ThreadEnd(0);
    EXPECT_TRUE(DestroyQuillmar(engine));
  }

  LogCapture log;
  Quillmar* engine = nullptr;
};

}  // namespace qmhost

#endif  // QM_ENGINE_HOST_TESTS_HOSTFIXTURE_H
