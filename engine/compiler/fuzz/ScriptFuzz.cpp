// Fuzzes whole-file compilation through the driver: the input is a script
// "main.qm" (up to its first NUL byte) and a script "lib.qm" (the rest) in an
// in-memory script source; main is loaded as a host loads it, and loaded
// again. Nothing may crash, leak, read out of bounds or hang; every failure
// must leave a message, and the second load must agree with the first (a
// file that failed stays failed).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CodeLister.h"
#include "CompileHost.h"
#include "QMCompile3.h"
#include "ScriptSource.h"

namespace {

// Lists every compiled function so the records are walked whole.
size_t ListAll(CompileHostStub& host) {
  size_t total = 0;
  auto list = [&](const FunctionCode* fn) {
    if (fn != nullptr) total += ListFunctionCode(*fn).size();
  };
  auto listClass = [&](const ClassCode& cls) {
    list(cls.initFunc.get());
    list(cls.constructor.get());
    for (const auto& fn : cls.funcs) list(fn.get());
  };
  for (const auto& [key, file] : host.caches.files) {
    list(file->initialiser.get());
    for (const auto& fn : file->functions) list(fn.get());
    for (const auto& cls : file->classes) listClass(*cls);
  }
  for (const auto& [key, module] : host.caches.modules) {
    for (const auto& fn : module->blockInitialisers) list(fn.get());
    for (const auto& fn : module->functions) list(fn.get());
    for (const auto& cls : module->classes) listClass(*cls);
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  const size_t mainLength = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
  MemoryScriptSource source;
  source.Add("main.qm", std::string(text, mainLength));
  if (mainLength < size) source.Add("lib.qm", std::string(text + mainLength + 1, size - mainLength - 1));

  CompileHostStub host;
  host.root = "/nonexistent-quillmar-fuzz-root/";
  host.homePath = "/nonexistent-quillmar-fuzz-home/";
  host.scriptSource = &source;

  bool first;
  {
    QMCompile3 compiler(host);
    first = compiler.Compile("./main");
  }
  if (!first && host.lastError.empty()) std::abort();  // a failure without a message
  if (first && host.caches.HasFailedFile()) std::abort();
  host.lastError.clear();
  bool second;
  {
    QMCompile3 compiler(host);
    second = compiler.Compile("./main");
  }
  if (second != first) std::abort();
  if (!second && host.lastError.empty()) std::abort();
  if (ListAll(host) > size * 65536 + 65536) std::abort();
  return 0;
}
