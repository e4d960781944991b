// quillmar: the command-line runner, the full host road with logging.
//
// It creates one engine, configures it (root, collector, console and file
// log outputs), attaches the main thread, loads the script, links it, calls
// the entry function and tears everything down again. What the script
// prints goes to standard output; engine and script log lines go to standard
// error (the console output), so the two never mix.
//
// The runner drives the engine only through its public interface
// (IQuillmar), as any other host would.
//
// A failing entry call is recognised by its error lines: the engine answers
// a call that threw, and one of a function that returns nothing, alike with
// no result, but logs the exception (or the missing function) on the kernel
// logger, on the calling thread, while the call runs. A custom output on
// that logger counts such lines.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "IQuillmar.h"
#include "RunnerOptions.h"

namespace {

// Counts the error lines the kernel logger writes on one thread while armed.
// The collector thread logs on the same logger at any time; its lines are
// not the entry call's and are not counted.
class ErrorLineWatch {
 public:
  void Arm() {
    m_thread = std::this_thread::get_id();
    m_errors.store(0);
    m_armed.store(true);
  }
  void Disarm() { m_armed.store(false); }
  int32_t Errors() const { return m_errors.load(); }

  static void OnLine(QMLOGGER_LEVEL level, const char*, void* userData) {
    auto* watch = static_cast<ErrorLineWatch*>(userData);
    if (!watch->m_armed.load() || std::this_thread::get_id() != watch->m_thread) return;
    if (level <= QMLOGGER_ERROR) watch->m_errors.fetch_add(1);
  }

 private:
  std::atomic<bool> m_armed{false};
  std::atomic<int32_t> m_errors{0};
  std::thread::id m_thread;
};

// Standard output is shared with the engine's print channel, which writes
// unbuffered: every line of ours is flushed at once to keep the order.
void PrintLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Configure(IQuillmar* engine, const RunnerOptions& options, ErrorLineWatch& watch) {
  engine->SetRoot(options.root.c_str());
  if (options.youngGcSeconds) engine->SetYoungGcTime(*options.youngGcSeconds);
  if (options.smallGcSeconds) engine->SetSmallGCTime(*options.smallGcSeconds);
  if (options.fullGcSeconds) engine->SetFullGCTime(*options.fullGcSeconds);
  engine->SetMemeryOptimizeLevel(options.memoryLevel);

  // The kernel logger takes only the outputs attached to its own name; the
  // root's output is what script loggers made from it inherit.
  void* console = engine->CreateLoggerOutputConsole();
  engine->AddLoggerOutput("quillmar.kernel", console, "[%c] [%p] %m");
  engine->AddLoggerOutput(nullptr, console, "%m");
  engine->AddLoggerOutput("quillmar.kernel", engine->CreateLoggerOutputCustom(&ErrorLineWatch::OnLine, &watch),
                          "%m");

  if (!options.logDir.empty()) {
    // The file outputs make only their "log" folder, not the folders above.
    std::error_code failed;
    std::filesystem::create_directories(options.logDir, failed);
    if (failed) std::fprintf(stderr, "quillmar: cannot make %s: %s\n", options.logDir.c_str(), failed.message().c_str());
    // A path without its final '/' would name a file in the folder above.
    const std::string folder = options.logDir.back() == '/' ? options.logDir : options.logDir + "/";
    void* kernelFile = engine->CreateLoggerOutputFile(folder.c_str(), "qm", nullptr);
    void* gcFile = engine->CreateLoggerOutputFile(folder.c_str(), "gc", nullptr);
    engine->AddLoggerOutput("quillmar.kernel", kernelFile, "%d [%p] %m");
    engine->AddLoggerOutput("quillmar.gc", gcFile, "%d [%p] %m");
  }
}

// Loads, links and calls the entry on the attached calling thread.
RunnerStatus RunScript(IQuillmar* engine, const RunnerOptions& options, ErrorLineWatch& watch) {
  if (!engine->LoadScript(options.script.c_str())) {
    std::fputs("Load Err!\n", stderr);
    return RUNNER_LOAD_FAILED;
  }
  if (!engine->LinkScript()) {
    std::fputs("Link Err!\n", stderr);
    return RUNNER_LINK_FAILED;
  }
  watch.Arm();
  IQMObject* result = engine->CallQMFunc(options.entry.c_str(), 0);
  watch.Disarm();
  if (result != nullptr) {
    char line[64];
    std::snprintf(line, sizeof line, "main return:%d", result->IntVal());
    PrintLine(line);
    engine->ReleaseQMObject(result);
  }
  return watch.Errors() > 0 ? RUNNER_ENTRY_FAILED : RUNNER_OK;
}

}  // namespace

int main(int argc, char* argv[]) {
  RunnerOptions options;
  std::string error;
  if (!ParseRunnerOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "quillmar: %s\n(quillmar --help shows the options)\n", error.c_str());
    return RUNNER_USAGE;
  }
  if (options.help) {
    std::fputs(RunnerUsage(), stdout);
    return RUNNER_OK;
  }

  IQuillmar* engine = CreateQuillmar();
  if (options.version) {
    std::printf("quillmar %s\n", engine->GetVersion());
    DestroyQuillmar(engine);
    return RUNNER_OK;
  }

  // Outlives the engine: the custom output keeps a pointer to it.
  ErrorLineWatch watch;
  Configure(engine, options, watch);
  engine->ThreadBegin();
  const RunnerStatus status = RunScript(engine, options, watch);
  engine->ThreadEnd(0);
  PrintLine("main thread end");
  // Refused while a thread the script started is still attached; the
  // process then ends with the engine in place.
  if (!DestroyQuillmar(engine)) std::fputs("quillmar: the engine is still in use; not destroyed\n", stderr);

  // A runner in a pipeline or under CI must never stop for input.
  if (options.wait && isatty(STDIN_FILENO)) std::getchar();
  return status;
}
