// The engine object's life and configuration, and the library's C entries.
#include "Quillmar.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "FunctionCode.h"
#include "ClassCode.h"
#include "ModuleCode.h"
#include "Platform.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "QuillmarVM3.h"

std::mutex Quillmar::m_GlobeCacheLock;
std::map<std::string, int32_t> Quillmar::m_GlobeCacheIdx;

namespace {

constexpr int32_t kMaxInterpreters = 65535;

}  // namespace

// ---- the compiler's view of the engine ----

void QuillmarCompileHost::SetLastErr(const char* message) { m_engine.SetLastErr("%s", message != nullptr ? message : ""); }
const char* QuillmarCompileHost::GetRoot() { return m_engine.GetRoot(); }
const char* QuillmarCompileHost::GetHomePath() { return m_engine.GetHomePath(); }
bool QuillmarCompileHost::HasDebugger() { return m_engine.Debugger() != nullptr; }
ScriptSource* QuillmarCompileHost::GetAassetManager() {
  return static_cast<ScriptSource*>(m_engine.GetAassetManager());
}
QMCompileCatch& QuillmarCompileHost::GetCompileCatch() { return m_engine.CompileCatch(); }

// ---- construction and destruction ----

Quillmar::Quillmar() : m_objectManager(this, m_parm) {
  m_objectManager.SetGCCallbacks(&m_gcCallbacks);
  // The engine's address and the time make distinct sequences per engine.
  srand(static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) * static_cast<uintptr_t>(time(nullptr))));
  (void)rand();

  m_extensionName = "Quillmar_Extend";
  InitQMExtend(this);
  m_extensionName.clear();

  Platform* platform = Platform::m_pThis;
  m_localKey = platform->NewLocalFlag();

  char path[1024] = {};
  platform->GetProcessPath(path, static_cast<int>(sizeof(path)) - 1);
  std::string process(path);
  const size_t cut = process.find_last_of("/\\");
  // A process path without a separator leaves the home path at the current
  // directory.
  m_homePath = cut == std::string::npos ? std::string("./") : process.substr(0, cut + 1);

  for (int32_t i = 1; i <= kMaxInterpreters; ++i) m_freeIndexes.push_back(i);
}

Quillmar::~Quillmar() {
  m_compileCatch.DeleteCompileRecords();
  Platform::m_pThis->FreeLocalFlag(m_localKey);
  for (ILoggerOutput* output : m_loggerOutputs) delete output;
  m_loggerOutputs.clear();
}

bool Quillmar::QuillmarDestroy() {
  if (m_debugger != nullptr) return false;
  {
    // Under the index lock, so that no ThreadBegin attaches between the check
    // and the flag.
    PlatformLockGuard hold(m_indexLock);
    if (!m_objectManager.CheckStop(m_kernelLog)) return false;
    m_destroying.store(true);
  }
  ProgramTables& program = Program();
  for (QMObjectHandle* slot : program.globals) {
    if (slot != nullptr) slot->DropValue();
  }
  for (StateChangeCallback fn : m_stateCallbacks) fn(this, QUILLMAR_STATE_DESTROY);
  m_objectManager.Stop();

  for (QMObjectHandle* slot : program.globals) delete slot;
  program.globals.clear();
  program.globalIndexes.clear();
  for (auto& [name, module] : program.modules) delete module;
  program.modules.clear();
  for (FunctionCode* fn : program.functions) delete fn;
  program.functions.clear();
  program.functionNames.clear();
  for (ClassCode* cls : program.classes) delete cls;
  program.classes.clear();
  program.classIndexes.clear();
  return true;
}

// ---- configuration ----

void Quillmar::SetDebugPort(int32_t port) {
  // The debugger is built by a later change; until then the port is only
  // recorded.
  if (m_debugPort == 0) m_debugPort = port;
}

void Quillmar::SetRoot(const char* path) {
  if (!m_root.empty() || path == nullptr || path[0] == '\0') return;
  std::string root(path);
  for (char& c : root) {
    if (c == '\\') c = '/';
  }
  if (root.back() != '/') root.push_back('/');
  m_root = std::move(root);
}

void Quillmar::SetYoungGcTime(uint32_t seconds) { m_parm.SetYoungGcTime(static_cast<int32_t>(seconds)); }
void Quillmar::SetFullGCTime(uint32_t seconds) { m_parm.SetFullGcTime(static_cast<int32_t>(seconds)); }
void Quillmar::SetSmallGCTime(uint32_t seconds) { m_parm.SetSmallGCTime(static_cast<int32_t>(seconds)); }
void Quillmar::SetMemeryOptimizeLevel(uint32_t level) {
  m_parm.SetMemeryOptimizeLevel(static_cast<int32_t>(level));
}
void Quillmar::SetAassetManager(void* manager) { m_assetManager = manager; }
void* Quillmar::GetAassetManager() { return m_assetManager; }
const char* Quillmar::GetRoot() { return m_root.c_str(); }
const char* Quillmar::GetVersion() { return QM_ENGINE_VERSION; }

void Quillmar::SetLastErr(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(m_lastErr, sizeof(m_lastErr), fmt, args);
  va_end(args);
  if (m_kernelLog != nullptr) m_kernelLog->Error("%s", m_lastErr);
}

QuillmarVM3* Quillmar::GetVM() const {
  return static_cast<QuillmarVM3*>(Platform::m_pThis->GetLocalValue(m_localKey));
}

// ---- the library's C entries ----

extern "C" QM_EXPORT IQuillmar* CreateQuillmar() { return new Quillmar(); }

extern "C" QM_EXPORT bool DestroyQuillmar(IQuillmar* engine) {
  if (engine == nullptr) return false;
  auto* quillmar = static_cast<Quillmar*>(engine);
  if (!quillmar->QuillmarDestroy()) return false;
  delete quillmar;
  return true;
}
