// ServerHost: an engine made through the public entries, with the build's
// module folder as its root's "ext/", for scripts that run HTTP servers. Its
// destruction is awaited: a WebSocket module stopped from inside its own
// callback ends its workers' interpreters on a thread of its own, a little
// later. (A server's pool threads need no wait: once its stop and the
// requests then running are over, none of them is attached.)
// Every line the named loggers write is kept; young collections run every
// second.
#ifndef QM_MODULES_HTTP_TESTS_SERVERHOST_H
#define QM_MODULES_HTTP_TESTS_SERVERHOST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "HttpPeer.h"
#include "IQuillmar.h"

class ServerHost {
 public:
  // loggers: names whose lines are kept (as "NAME: line"); memoryLevel:
  // the engine's memory optimisation level (0: its default), which also
  // makes the collector log each full pass.
  explicit ServerHost(std::initializer_list<const char*> loggers = {}, uint32_t memoryLevel = 0) {
    char pattern[] = "/tmp/qm-http-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    m_root = made != nullptr ? std::string(made) + "/" : std::string();
    std::filesystem::create_directory_symlink(QM_MODULE_OUTPUT_DIR, m_root + "ext");
    engine = CreateQuillmar();
    for (const char* name : loggers) {
      m_sinks.push_back(Sink{this, name});
    }
    for (Sink& sink : m_sinks) {
      engine->AddLoggerOutput(sink.name.c_str(), engine->CreateLoggerOutputCustom(&ServerHost::Keep, &sink), "%m");
    }
    // Young passes every second, so that objects the script lets go are
    // released while a test waits.
    engine->SetYoungGcTime(1);
    if (memoryLevel > 0) {
      engine->SetMemeryOptimizeLevel(memoryLevel);
      // Each completed full pass writes an info line (FullPassesFromNow).
      engine->SetLoggerLevel("quillmar.gc", QMLOGGER_INFO);
    }
    engine->SetRoot(m_root.c_str());
    attached = engine->ThreadBegin() > 0;
  }

  ~ServerHost() {
    if (engine != nullptr) {
      EXPECT_TRUE(Destroy()) << "the engine refused to be destroyed";
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }

  bool LoadAndLink(const std::string& text) {
    std::ofstream(m_root + "main.qm", std::ios::binary) << text;
    return engine->LoadScript("main.qm") && engine->LinkScript();
  }

  // Calls a global function with string arguments; answers the text form of
  // the result ("<null>" for none).
  std::string Call(const char* name, const std::vector<std::string>& args = {}) {
    std::vector<IQMObject*> handles;
    for (const std::string& arg : args) handles.push_back(engine->CreateQMObject(arg.data(), static_cast<int32_t>(arg.size())));
    IQMObject* result = engine->CallQMFunc(name, handles.data(), static_cast<int32_t>(handles.size()));
    for (IQMObject* handle : handles) engine->ReleaseQMObject(handle);
    return Take(result);
  }

  std::string Take(IQMObject* result) {
    if (result == nullptr) return "<null>";
    std::string text;
    switch (result->Type()) {
      case 0:
        text = "<null>";
        break;
      case 1:
        text = std::to_string(result->IntVal());
        break;
      case 3:
        text = result->BoolVal() ? "true" : "false";
        break;
      case 4: {
        int32_t length = 0;
        const char* bytes = result->BytesVal(length);
        text.assign(bytes, static_cast<size_t>(length));
        break;
      }
      default:
        text = "<type " + std::to_string(result->Type()) + ">";
    }
    engine->ReleaseQMObject(result);
    return text;
  }

  // Detaches the test's thread and destroys the engine, retrying (up to the
  // hang guard) while threads the scripts started are still running: a
  // WebSocket module stopped inside its own callback ends its workers on a
  // thread of its own.
  bool Destroy() {
    if (attached) engine->ThreadEnd(0);
    attached = false;
    IQuillmar* target = engine;
    const bool destroyed = httppeer::Within([target] { return DestroyQuillmar(target); });
    if (destroyed) engine = nullptr;
    return destroyed;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(m_linesLock);
    return m_lines;
  }

  // Kept lines that hold text.
  size_t CountLines(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_linesLock);
    size_t count = 0;
    for (const std::string& line : m_lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // Calls the script function churn (which makes cyclic garbage) until count
  // more full collections have completed; needs the "quillmar.gc" logger
  // kept.
  bool FullPassesFromNow(size_t count, const char* churn) {
    const size_t from = CountLines("FullGC End");
    return httppeer::Within([&] {
      Call(churn);
      return CountLines("FullGC End") >= from + count;
    });
  }

  IQuillmar* engine = nullptr;
  bool attached = false;

 private:
  struct Sink {
    ServerHost* host;
    std::string name;
  };
  static void Keep(QMLOGGER_LEVEL, const char* text, void* data) {
    auto* sink = static_cast<Sink*>(data);
    std::lock_guard<std::mutex> hold(sink->host->m_linesLock);
    sink->host->m_lines.push_back(sink->name + ": " + text);
  }

  std::string m_root;
  std::vector<Sink> m_sinks;  // reserved before the outputs take their addresses
  std::mutex m_linesLock;
  std::vector<std::string> m_lines;
};

#endif  // QM_MODULES_HTTP_TESTS_SERVERHOST_H
