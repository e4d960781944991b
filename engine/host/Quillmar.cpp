// The engine object's life and configuration, and the library's C entries.
//
// Life: constructed (configuration applies) -> first ThreadBegin (collector
// and kernel logger exist, logger configuration closed) -> loaded -> linked
// (running) -> destroying (QuillmarDestroy accepted) -> freed. Destruction is
// refused, changing nothing, while any interpreter is attached and for ever
// once a debug port was set. The attached count is checked and the
// destroying flag raised under the index lock, which ThreadBegin also holds
// while it tests the flag and registers its interpreter: a thread either
// attaches before the check (and destruction is refused) or sees the flag.
#include "Quillmar.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ClassCode.h"
#include "ClassObjectGC.h"
#include "FunctionCode.h"
#include "ModuleCode.h"
#include "Platform.h"
#include "QMDebug.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "QuillmarDebugTarget.h"
#include "QuillmarVM3.h"

namespace {

constexpr int32_t kMaxInterpreters = 65535;
constexpr char kExtendName[] = "Quillmar_Extend";

// The directory of a process path, separator kept; "./" when the path has
// no separator at all.
std::string DirectoryOf(const char* processPath) {
  const std::string path(processPath);
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string("./") : path.substr(0, cut + 1);
}

}  // namespace

// ---- the compiler's view of the engine ----

void QuillmarCompileHost::SetLastErr(const char* message) {
  m_engine.SetLastErr("%s", message != nullptr ? message : "");
}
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
  m_objectManager.SetActivityCallbacks(&m_activityCallbacks);
  // The engine's address and the time make distinct sequences per engine.
  srand(static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) * static_cast<uintptr_t>(time(nullptr))));
  (void)rand();

  // Everything an engine operation may touch is ready before the built-in
  // library registers, so that a registration hook calling back into the
  // engine finds a complete object (an unset thread-local key could name
  // another engine's slot).
  Platform* platform = Platform::m_pThis;
  m_localKey = platform->NewLocalFlag();  // kNoLocalFlag: ThreadBegin refuses
  char path[1024] = {};
  platform->GetProcessPath(path, static_cast<int>(sizeof(path)) - 1);
  m_homePath = DirectoryOf(path);
  for (int32_t i = 1; i <= kMaxInterpreters; ++i) m_freeIndexes.push_back(i);

  m_extensionName = kExtendName;
  InitQMExtend(this);
  m_extensionName.clear();
}

Quillmar::~Quillmar() {
  // An engine deleted without an accepted QuillmarDestroy (only code that
  // holds the object itself can do that) still frees its program.
  if (!m_destroying.load()) {
    m_destroying.store(true);
    TearDown();
  }
  m_compileCatch.DeleteCompileRecords();
  if (m_localKey != Platform::kNoLocalFlag) Platform::m_pThis->FreeLocalFlag(m_localKey);
  m_endedSlots.clear();
  // This engine's data only: the process-wide keys stay, other engines and
  // modules' static indexes rely on them.
  m_globeCacheData.clear();
  m_loggerOutputs.clear();
}

bool Quillmar::QuillmarDestroy() {
  if (m_debugPortSet) return false;
  {
    PlatformLockGuard hold(m_indexLock);
    if (!m_objectManager.CheckStop(m_kernelLog)) return false;
    m_destroying.store(true);
  }
  TearDown();
  return true;
}

void Quillmar::TearDown() {
  ProgramTables& program = Program();
  for (QMObjectHandle* slot : program.globals) {
    if (slot != nullptr) slot->DropValue();
  }
  for (StateChangeCallback fn : m_stateCallbacks) fn(this, QUILLMAR_STATE_DESTROY);
  // The collector's end routine frees every remaining object, calling the
  // release hooks, while the classes still exist.
  m_objectManager.Stop();
  // Objects the end routine left behind (a collector that frees everything
  // leaves none) are released here, while their classes still exist.
  GCShared& shared = m_objectManager.Shared();
  shared.youngObjects.TakeAll(shared.oldObjects);
  ReleaseAndDeleteAll(shared.youngObjects, nullptr, shared);

  for (QMObjectHandle* slot : program.globals) delete slot;
  program.globals.clear();
  program.globalIndexes.clear();
  // Modules first: a module frees only records no table owns, and reads the
  // records' indexes to tell which.
  for (auto& [name, module] : program.modules) delete module;
  program.modules.clear();
  for (FunctionCode* fn : program.functions) delete fn;
  program.functions.clear();
  program.functionNames.clear();
  for (ClassCode* cls : program.classes) delete cls;
  program.classes.clear();
  program.classIndexes.clear();
}

// ---- configuration ----

void Quillmar::SetDebugPort(int32_t port) {
  // Only the first call acts. The engine can never be destroyed from now on;
  // the debugger holds it stopped until a client's first run command, so
  // linking waits, and the collector's ticks pause while it does.
  if (m_debugPortSet) return;
  m_debugPortSet = true;
  m_debugPort = port;
  m_debugOwner = std::make_unique<QMDebug>(port, std::make_unique<QuillmarDebugTarget>(*this));
  {
    // One interpreter index is set aside for the debugger's connection
    // thread: its shared holds on inspected objects need an owner id that no
    // interpreter can hold exclusively.
    PlatformLockGuard hold(m_indexLock);
    if (!m_freeIndexes.empty()) {
      m_debugOwner->SetReaderIndex(m_freeIndexes.back());
      m_freeIndexes.pop_back();
    }
  }
  m_debugger = m_debugOwner.get();
  m_objectManager.SetDebug(m_debugger);
  m_debugOwner->Start();
}

void Quillmar::SetRoot(const char* path) {
  // Empty paths are ignored: a root of "/" would redirect every script path.
  if (!m_root.empty() || path == nullptr || path[0] == '\0') return;
  std::string root(path);
  for (char& c : root) {
    if (c == '\\') c = '/';
  }
  if (root.back() != '/') root.push_back('/');
  m_root = std::move(root);
}

// Forwarded unchanged: a value above INT32_MAX arrives negative, which every
// setter's range excludes like any other value out of range.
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
  auto* slot = static_cast<ThreadSlot*>(Platform::m_pThis->GetLocalValue(m_localKey));
  return slot != nullptr ? slot->vm.load(std::memory_order_acquire) : nullptr;
}

// ---- the library's C entries ----

extern "C" QM_EXPORT IQuillmar* CreateQuillmar() { return new Quillmar(); }

extern "C" QM_EXPORT bool QuillmarCallFailed(IQuillmar* engine) {
  if (engine == nullptr) return false;
  const QuillmarVM3* vm = static_cast<Quillmar*>(engine)->GetVM();
  return vm != nullptr && vm->hostCallFailed;
}

extern "C" QM_EXPORT bool DestroyQuillmar(IQuillmar* engine) {
  if (engine == nullptr) return false;
  auto* quillmar = static_cast<Quillmar*>(engine);
  if (!quillmar->QuillmarDestroy()) return false;
  delete quillmar;
  return true;
}
