// Parse and write of a 10 MB JSON document through the script-value
// converters: records of strings (escapes and UTF-8 included), longs,
// floats, literals and small nested arrays, the shape of a typical export.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "BuiltinEngine.h"
#include "JsonScriptValues.h"
#include "Platform.h"
#include "QMObjectHandle.h"
#include "QuillmarVM3.h"

namespace {

constexpr size_t kDocumentBytes = 10u << 20;

std::string Document() {
  std::string text = "[";
  for (int64_t i = 0; text.size() < kDocumentBytes; ++i) {
    if (i != 0) text += ',';
    text += "{\"id\":" + std::to_string(i * 7919) + ",\"name\":\"record \\\"" + std::to_string(i) +
            "\\\" caf\xc3\xa9\",\"score\":" + std::to_string(i % 1000) + ".25,\"ok\":" +
            (i % 2 != 0 ? "true" : "false") + ",\"none\":null,\"tags\":[\"a\",\"b\\n\"," +
            std::to_string(i % 10) + "],\"child\":{\"x\":-1,\"y\":\"\"}}";
  }
  return text + "]";
}

// An engine with the calling thread attached in kernel mode, as a native
// function runs.
class Attached {
 public:
  Attached() {
    m_engine->ThreadBegin();
    m_mode = m_engine->ThreadKernelModeBegin();
  }
  ~Attached() {
    m_engine->ThreadModeEnd(m_mode);
    m_engine->ThreadEnd(0);
    DestroyQuillmar(m_engine);
  }
  BuiltinEngine* engine() { return m_engine; }

 private:
  // The platform (made when the shared library loads) comes first.
  BuiltinEngine* m_engine = (PlatformLiunx::GetPlatform(), AsBuiltinEngine(CreateQuillmar()));
  int32_t m_mode = 0;
};

void BM_Parse(benchmark::State& state) {
  const std::string text = Document();
  Attached attached;
  for (auto _ : state) {
    IQMObject* parsed = QM_CUSTOM_JSON::JsonStrToQMObject(attached.engine(), text.c_str());
    if (parsed == nullptr) {
      state.SkipWithError("the document did not parse");
      break;
    }
    attached.engine()->ReleaseQMObject(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const std::string text = Document();
  Attached attached;
  IQMObject* parsed = QM_CUSTOM_JSON::JsonStrToQMObject(attached.engine(), text.c_str());
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (parsed == nullptr || QM_CUSTOM_JSON::QMObjectToJsonStr(attached.engine(), parsed, out) != nullptr) {
      state.SkipWithError("the document did not write");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
  if (parsed != nullptr) attached.engine()->ReleaseQMObject(parsed);
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
