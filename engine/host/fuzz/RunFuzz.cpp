// Fuzzes the whole engine with programs: the input is a script "main.qm"
// (up to its first NUL byte) and a script "lib.qm" (the rest) in an
// in-memory script source. A fresh engine loads and links main (running the
// initialisers), then calls its function "main" when there is one, and is
// destroyed after the collector has reclaimed what the run left. So the
// interpreter, the collector, the operators and the built-ins meet
// arbitrary programs. Every input gets a budget of nodes and of allocated
// bytes: past it every node fails with "BudgetException", so the program
// unwinds as from any failure. The build leaves out the built-ins that reach
// files, processes, the network or other threads. Nothing may crash, leak,
// read out of bounds or hang, and the engine must agree to be destroyed.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ConsoleLog.h"
#include "EngineTeardown.h"
#include "Platform.h"
#include "QMObjectHandle.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"
#include "ScriptSource.h"

// The interpreter's budget hook (Dispatch.cpp, built with QM_RUN_BUDGET).
extern bool (*g_qmRunBudgetSpent)(QuillmarVM3* vm);

namespace {

constexpr int64_t kNodeBudget = 200000;
constexpr size_t kByteBudget = size_t{16} << 20;

int64_t g_nodes = 0;
size_t g_bytesAtStart = 0;
bool g_spent = false;

bool Spent(QuillmarVM3*) {
  if (g_spent) return true;
  ++g_nodes;
  // Bytes are looked at every node: one node may double a string.
  if (g_nodes > kNodeBudget || __sanitizer_get_current_allocated_bytes() > g_bytesAtStart + kByteBudget) {
    g_spent = true;
  }
  return g_spent;
}

void Discard(int, const std::string&, const std::string&) {}

// Calls main without arguments on the attached interpreter, when it exists.
void RunMain(Quillmar& engine) {
  FunctionCode* fn = engine.Program().FindFunction("main");
  QuillmarVM3* vm = engine.GetVM();
  if (fn == nullptr || vm == nullptr) return;
  QMObjectHandle* result = nullptr;
  bool ok;
  {
    ThreadModeScope kernel(vm);
    ok = vm->CallFunc(fn, nullptr, 0, &result, nullptr);
  }
  if (!ok) {
    if (vm->exception == nullptr) std::abort();  // a failure without an exception
    delete vm->exception;
    vm->exception = nullptr;
  } else if (result != nullptr) {
    vm->ReleaseHandle(result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PlatformLiunx::GetPlatform();  // the library's load-time set-up
  ConsoleLogSetCapture(&Discard);  // printed lines and the kernel log
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  const size_t mainLength = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
  MemoryScriptSource source;
  source.Add("main.qm", std::string(text, mainLength));
  if (mainLength < size) source.Add("lib.qm", std::string(text + mainLength + 1, size - mainLength - 1));

  g_nodes = 0;
  g_spent = false;
  g_bytesAtStart = __sanitizer_get_current_allocated_bytes();

  g_qmRunBudgetSpent = &Spent;
  auto* engine = new Quillmar();
  engine->SetRoot("/nonexistent-quillmar-fuzz-root/");
  engine->SetAassetManager(&source);
  if (engine->ThreadBegin() <= 0) std::abort();
  if (engine->LoadScript("./main") && engine->LinkScript()) RunMain(*engine);
  g_qmRunBudgetSpent = nullptr;
  ReclaimAndDetach(engine);
  if (!engine->QuillmarDestroy()) std::abort();  // nothing holds it any more
  delete engine;
  return 0;
}
