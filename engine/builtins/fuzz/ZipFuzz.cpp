// The zip reader on arbitrary bytes: they are written to a scratch folder as
// an archive, which a script opens with zip::ZipFile, extracts into a target
// folder there, and walks entry by entry, reading each entry's information
// and (for entries that declare less than 64 KiB) its data. Exceptions are
// the expected answer to a damaged archive. Nothing may crash, leak or make
// a large allocation (the extraction copies in fixed chunks whatever the
// archive declares), and nothing may appear in the scratch folder but the
// archive and the target: no entry is written outside the target.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ConsoleLog.h"
#include "EngineFuzzSetUp.h"
#include "EngineTeardown.h"
#include "FuzzEntry.h"
#include "Platform.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "QuillmarVM3.h"
#include "ScriptSource.h"

namespace {

namespace fs = std::filesystem;

// The scratch folder of this process, made once.
const fs::path& Scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "qm-zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

std::string Script(const std::string& folder) {
  return "module zip { class ZipFileInfo { var uncompressedSize; var compressedSize; var crc; var fileName;\n"
         "  var isDir; var fileTime; } }\n"
         "function main() {\n"
         "  var z = new zip::ZipFile();\n"
         "  try { z.open(\"" + folder + "/in.zip\"); } catch (e) { return; }\n"
         "  try { z.extractTo(\"" + folder + "/target\"); } catch (e) {}\n"
         "  z.close();\n"
         "  z.open(\"" + folder + "/in.zip\");\n"
         "  var info = new zip::ZipFileInfo();\n"
         "  for (var i = 0; i < 16; i++) {\n"
         "    try {\n"
         "      z.getCurrentFileInfo(info);\n"
         "      if (info.uncompressedSize < 65536) z.readCurrentFileInfo();\n"
         "    } catch (e) {}\n"
         "    try { if (!z.nextFile()) break; } catch (e) { break; }\n"
         "  }\n"
         "  z.close();\n"
         "}\n";
}

void RunMain(BuiltinEngine& engine) {
  FunctionCode* fn = engine.Program().FindFunction("main");
  QuillmarVM3* vm = engine.GetVM();
  if (fn == nullptr || vm == nullptr) std::abort();
  QMObjectHandle* result = nullptr;
  bool ok;
  {
    KernelModeScope kernel(&engine);
    ok = vm->CallFunc(fn, nullptr, 0, &result, nullptr);
  }
  if (!ok) std::abort();  // every exception is caught by the script
  if (result != nullptr) vm->ReleaseHandle(result);
}

}  // namespace

QM_FUZZ_ENTRY(ZipFuzz) {
  const fs::path& folder = Scratch();
  std::ofstream(folder / "in.zip", std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                           static_cast<std::streamsize>(size));
  MemoryScriptSource source;
  source.Add("main.qm", Script(folder.string()));
  BuiltinEngine* engine = AsBuiltinEngine(CreateQuillmar());
  engine->SetRoot("/nonexistent-quillmar-fuzz-root/");
  engine->SetAassetManager(&source);
#ifdef QM_BUILTINS_CONFINED
  RegisterZipFile(engine);  // the confined build registers no file access of its own
#endif
  if (engine->ThreadBegin() <= 0) std::abort();
  if (!engine->LoadScript("./main") || !engine->LinkScript()) std::abort();
  RunMain(*engine);
  ReclaimAndDetach(engine);
  if (!DestroyQuillmar(engine)) std::abort();
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    QM_FUZZ_CHECK(name == "in.zip" || name == "target");
  }
  fs::remove_all(folder / "target");
  return 0;
}
