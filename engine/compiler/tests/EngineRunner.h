// EngineRunner: runs what the compiler tests compile on a real engine.
//
// An engine of its own with the calling thread attached, reading scripts from
// a script source (no file of the disk is looked at). Given a path it loads
// that script (and its imports) through the engine and links it; its
// functions are then called as a host calls them, and what they print is
// answered. Without a path it runs single compiled functions that were never
// linked (expression tests). The thread detaches and the engine goes with
// the runner.
#ifndef QM_ENGINE_COMPILER_TESTS_ENGINERUNNER_H
#define QM_ENGINE_COMPILER_TESTS_ENGINERUNNER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CodeLister.h"
#include "EngineTeardown.h"
#include "FunctionCode.h"
#include "IQMObject.h"
#include "Platform.h"
#include "QMObjectHandle.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"
#include "ScriptCall.h"
#include "ScriptSource.h"

class EngineRunner {
 public:
  // An engine whose scripts come from source; with a path, loads and links
  // it (error() says why when that failed).
  explicit EngineRunner(ScriptSource* source = nullptr, const std::string& path = "") {
    PlatformLiunx::GetPlatform();  // the library's load-time set-up, which a test program lacks
    m_engine = new Quillmar();
    m_engine->SetRoot("/nonexistent-quillmar-test-root/");
    m_engine->SetAassetManager(source);
    m_attached = m_engine->ThreadBegin() > 0;
    if (!m_attached) {
      m_error = "not attached";
      return;
    }
    if (path.empty()) return;
    if (!m_engine->LoadScript(path.c_str()) || !m_engine->LinkScript()) m_error = m_engine->GetLastErr();
  }

  ~EngineRunner() {
    if (m_attached) ReclaimAndDetach(m_engine);
    if (m_engine->QuillmarDestroy()) {
      delete m_engine;
    } else {
      ADD_FAILURE() << "the engine refused to be destroyed";
    }
  }

  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  // "" once the script is loaded and linked, else the engine's message.
  const std::string& error() const { return m_error; }

  // Calls a linked function with these arguments and answers what it
  // printed, each line followed by "\n", then "failed: <exception text>"
  // when it failed.
  std::string Output(const std::string& name, const std::vector<QMObject>& args = {}) {
    if (!m_error.empty()) return "not loaded: " + m_error;
    FunctionCode* fn = m_engine->Program().FindFunction(name);
    if (fn == nullptr) return "no function " + name;
    return Call(*fn, args, nullptr);
  }

  // Calls fn, linked or not, with these arguments: what it printed (as
  // Output), and in listed the value it returned as the code lister shows it.
  std::string Call(FunctionCode& fn, const std::vector<QMObject>& args, std::string* listed) {
    if (!m_attached) return "not attached";
    std::vector<IQMObject*> handles;
    for (const QMObject& value : args) handles.push_back(Handle(value));
    std::string printed =
        CallCapturingPrint(m_engine, &fn, handles.data(), static_cast<int32_t>(handles.size()), listed);
    for (IQMObject* handle : handles) m_engine->ReleaseQMObject(handle);
    return printed;
  }

  // The value of a global variable of the linked program as the code lister
  // shows it ("i:2"), or "missing".
  std::string Global(const std::string& name) {
    ProgramTables& program = m_engine->Program();
    auto found = program.globalIndexes.find(name);
    if (found == program.globalIndexes.end()) return "missing";
    return ListValue(program.globals.at(static_cast<size_t>(found->second))->value);
  }

  // Try blocks the interpreter still has open.
  size_t tryDepth() const {
    QuillmarVM3* vm = m_engine->GetVM();
    return vm != nullptr ? static_cast<size_t>(vm->tryCatchStack.Depth()) : 0;
  }

  Quillmar* engine() const { return m_engine; }

 private:
  // A handle the engine makes for a test's value.
  IQMObject* Handle(const QMObject& value) {
    switch (value.type) {
      case QM_TYPE_INT: return m_engine->CreateQMObject(value.value.intVal);
      case QM_TYPE_UINT: return m_engine->CreateQMObject(value.value.uintVal);
      case QM_TYPE_LONG: return m_engine->CreateQMObject(static_cast<int64_t>(value.value.longVal));
      case QM_TYPE_FLOAT: return m_engine->CreateQMObject(value.value.floatVal);
      case QM_TYPE_BOOL: return m_engine->CreateQMObject(value.value.intVal != 0);
      case QM_TYPE_STRING: return m_engine->CreateQMObject(value.value.stringVal->GetText());
      default: return m_engine->CreateQMObject();
    }
  }

  Quillmar* m_engine = nullptr;
  bool m_attached = false;
  std::string m_error;
};

#endif  // QM_ENGINE_COMPILER_TESTS_ENGINERUNNER_H
