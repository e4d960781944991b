// The JSON text reader on arbitrary bytes, on a real engine: the text becomes Maps and Arrays, which are written back as text.
// Oracles: what the writer produced reads back to the same text (the writer
// only writes what the reader takes), and once the interpreter's passes ran
// the parse left no object listed (a dropped root or a skipped duplicate
// that stayed referenced would stay listed for ever).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ConsoleLog.h"
#include "EngineFuzzSetUp.h"
#include "EngineTeardown.h"
#include "FuzzEntry.h"
#include "JsonScriptValues.h"
#include "Platform.h"
#include "QMObjectHandle.h"
#include "QuillmarVM3.h"

namespace {

// A new engine with the calling thread attached, destroyed with it.
struct AttachedEngine {
  AttachedEngine() {
    engine->SetRoot("/nonexistent-quillmar-fuzz-root/");
    QM_FUZZ_CHECK(engine->ThreadBegin() > 0);
  }
  ~AttachedEngine() {
    ReclaimAndDetach(engine);
    QM_FUZZ_CHECK(DestroyQuillmar(engine));
  }
  BuiltinEngine* const engine = AsBuiltinEngine(CreateQuillmar());
};

// The text the parse of text writes, or "" when it gave no Map or Array.
std::string Rewrite(BuiltinEngine& engine, const std::string& text) {
  IQMObject* parsed = QM_CUSTOM_JSON::JsonStrToQMObject(&engine, text.c_str());
  if (parsed == nullptr) return std::string();
  std::string out;
  // A container of this thread's own is never held elsewhere.
  QM_FUZZ_CHECK(QM_CUSTOM_JSON::QMObjectToJsonStr(&engine, parsed, out) == nullptr);
  engine.ReleaseQMObject(parsed);
  QM_FUZZ_CHECK(!out.empty());
  return out;
}

}  // namespace

QM_FUZZ_ENTRY(JsonTextFuzz) {
  // The fuzzer keeps one engine for its whole run (an engine per input
  // would cost most of the time); a replay makes its own and destroys it.
#ifdef QM_FUZZ_REPLAY
  AttachedEngine attached;
#else
  static AttachedEngine attached;
#endif
  BuiltinEngine& engine = *attached.engine;
  QuillmarVM3* vm = engine.GetVM();
  KernelModeScope kernel(&engine);
  const int32_t baseline = ObjectsListedAfterPasses(vm);
  // The reader takes C text: it ends at the first NUL byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string written = Rewrite(engine, text.c_str());
  if (!written.empty()) QM_FUZZ_CHECK(Rewrite(engine, written) == written);
  QM_FUZZ_CHECK(ObjectsListedAfterPasses(vm) == baseline);
  return 0;
}
