// EngineFixture: one engine with a script root of its own, attached on the
// test's thread, for tests that load, link and run script files.
//
// Scripts are written as files under a fresh temporary root; Run calls a
// script function on the thread's interpreter and answers what it printed.
// The root and the engine go when the test ends (the thread detaches first).
#ifndef QM_ENGINE_HOST_TESTS_ENGINEFIXTURE_H
#define QM_ENGINE_HOST_TESTS_ENGINEFIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ConsoleLog.h"
#include "IQMObject.h"
#include "Platform.h"
#include "QMObjectHandle.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"
#include "EngineTeardown.h"
#include "ScriptCall.h"

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    PlatformLiunx::GetPlatform();  // the library's load-time set-up, which a test program lacks
    char pattern[] = "/tmp/quillmar-link-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    root = made != nullptr ? std::string(made) + "/" : std::string();
  }

  ~EngineFixture() override {
    DropEngine();
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }

  void SetUp() override { MakeEngine(); }

  // A fresh engine on the root, with the test's thread attached (linking
  // runs initialisers on it), at the given memory level (0: the default).
  // The root's files stay.
  // The kernel logger's lines are kept in kernelLines (emptied).
  void MakeEngine(uint32_t memoryLevel = 0) {
    DropEngine();
    {
      std::lock_guard<std::mutex> hold(m_linesLock);
      m_kernelLines.clear();
    }
    engine = new Quillmar();
    engine->SetRoot(root.c_str());
    void* output = engine->CreateLoggerOutputCustom(&EngineFixture::KeepLine, this);
    EXPECT_TRUE(engine->AddLoggerOutput("quillmar.kernel", output, "%m"));
    if (memoryLevel != 0) engine->SetMemeryOptimizeLevel(memoryLevel);
    attached = engine->ThreadBegin() > 0;
  }

  // The kernel logger's lines so far, each without a line end.
  std::vector<std::string> KernelLines() {
    std::lock_guard<std::mutex> hold(m_linesLock);
    return m_kernelLines;
  }

  // Detaches the thread and destroys the engine (when there is one).
  void DropEngine() {
    ConsoleLogSetCapture({});
    if (engine == nullptr) return;
    if (attached) ReclaimAndDetach(engine);
    attached = false;
    if (engine->QuillmarDestroy()) {
      delete engine;
    } else {
      ADD_FAILURE() << "the engine refused to be destroyed";
    }
    engine = nullptr;
  }

  // Writes a script file under the root (folders made as needed).
  void Write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = root + name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  bool Load(const std::string& name) { return engine->LoadScript(name.c_str()); }
  bool Link() { return engine->LinkScript(); }

  // Writes files, loads each (in the order given) and links; "" when all of
  // it succeeded, else the last error.
  std::string LoadAndLink(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) Write(name, text);
    for (const auto& [name, text] : files) {
      if (!Load(name)) return std::string("load: ") + engine->GetLastErr();
    }
    return Link() ? std::string() : engine->GetLastErr();
  }

  // Links one file whose main has body and runs main: the printed lines, or
  // the link error.
  std::string RunMainBody(const std::string& body) {
    const std::string linked = LoadAndLink({{"t.qm", "function main() {\n" + body + "\n}"}});
    if (!linked.empty()) return "link: " + linked;
    return Run("main");
  }

  // Calls a script function without arguments and answers the lines it
  // printed, each followed by "\n"; a failed call ends with
  // "failed: <exception text>".
  std::string Run(const std::string& function) {
    FunctionCode* fn = engine->Program().FindFunction(function);
    if (fn == nullptr) return "no function " + function;
    return CallCapturingPrint(engine, fn);
  }

  // Routes the console (print lines included) into out until the capture is
  // reset.
  void StartCapture(std::string& out) {
    ConsoleLogSetCapture([&out](int, const std::string&, const std::string& text) { out += text + "\n"; });
  }

  std::string root;  // ends with '/'
  Quillmar* engine = nullptr;
  bool attached = false;

 private:
  static void KeepLine(QMLOGGER_LEVEL, const char* text, void* user) {
    auto* self = static_cast<EngineFixture*>(user);
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> hold(self->m_linesLock);
    self->m_kernelLines.push_back(std::move(line));
  }

  std::mutex m_linesLock;
  std::vector<std::string> m_kernelLines;
};

#endif  // QM_ENGINE_HOST_TESTS_ENGINEFIXTURE_H
