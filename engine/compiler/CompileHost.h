// CompileHost: what the compiler needs of the engine that runs it.
//
// The compiler reaches the engine only through this narrow interface: the
// last-error text its messages go to, the script root and the program's home
// directory it searches for files, whether a debugger is configured (every
// compiled function then records its file's absolute path), the script source
// that stands in for an asset manager (ScriptSource.h), and the engine's
// compile caches.
// The engine object implements it; CompileHostStub is a self-contained
// implementation for tools and tests that compile without an engine.
#ifndef QM_ENGINE_COMPILER_COMPILEHOST_H
#define QM_ENGINE_COMPILER_COMPILEHOST_H

#include <string>

#include "CompileRecords.h"
#include "ScriptSource.h"

class CompileHost {
 public:
  virtual ~CompileHost() = default;

  // Takes one finished compile message (at most 2047 bytes): it becomes the
  // engine's last error and is logged at error level on the kernel logger.
  virtual void SetLastErr(const char* message) = 0;
  // The script root directory; "" until one is set.
  virtual const char* GetRoot() = 0;
  // The program's directory, recorded when the engine was made.
  virtual const char* GetHomePath() = 0;
  // True when a debugger is configured.
  virtual bool HasDebugger() = 0;
  // The script source stored by SetAassetManager, or null (the default).
  // The engine's slot holds it as an untyped pointer; a host that installs
  // one passes a ScriptSource* there and keeps it alive while it loads.
  virtual ScriptSource* GetAassetManager() = 0;
  // The engine's compile caches (one per engine, shared by every compiler).
  virtual QMCompileCatch& GetCompileCatch() = 0;
};

// A host of its own: owns its caches and keeps the last message.
class CompileHostStub final : public CompileHost {
 public:
  CompileHostStub() = default;

  void SetLastErr(const char* message) override { lastError = message != nullptr ? message : ""; }
  const char* GetRoot() override { return root.c_str(); }
  const char* GetHomePath() override { return homePath.c_str(); }
  bool HasDebugger() override { return debugger; }
  ScriptSource* GetAassetManager() override { return scriptSource; }
  QMCompileCatch& GetCompileCatch() override { return caches; }

  std::string lastError;
  std::string root;
  std::string homePath;
  bool debugger = false;
  ScriptSource* scriptSource = nullptr;  // not owned
  QMCompileCatch caches;
};

#endif  // QM_ENGINE_COMPILER_COMPILEHOST_H
