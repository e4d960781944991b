// quillmar: the command-line runner, the full host road with logging.
//
// It creates one engine, configures it (root, collector, console and file
// log outputs), attaches the main thread, loads the script, links it, calls
// the entry function and tears everything down again. What the script
// prints goes to standard output; engine and script log lines go to standard
// error (the console output), so the two never mix.
//
// The runner drives the engine only through its public interface (IQuillmar
// and the library's C entries), as any other host would.
//
// The entry call's status is its own: a call that ended by an exception, or
// found no function, is told apart from one of a function that returns
// nothing (both answer null) by QuillmarCallFailed. Failures of calls the
// script itself makes (a call by name that throws) are logged, but do not
// make the entry fail.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "IQuillmar.h"
#include "RunnerOptions.h"

namespace {

// Standard output is shared with the engine's print channel, which writes
// unbuffered: every line of ours is flushed at once to keep the order.
void PrintLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Configure(IQuillmar* engine, const RunnerOptions& options) {
  engine->SetRoot(options.root.c_str());
  if (options.youngGcSeconds) engine->SetYoungGcTime(*options.youngGcSeconds);
  if (options.smallGcSeconds) engine->SetSmallGCTime(*options.smallGcSeconds);
  if (options.fullGcSeconds) engine->SetFullGCTime(*options.fullGcSeconds);
  engine->SetMemeryOptimizeLevel(options.memoryLevel);
  if (options.debugPort) {
    // The engine reads the listening address from its environment when the
    // debugger starts.
    if (!options.debugAddress.empty()) setenv("QUILLMAR_DEBUG_ADDR", options.debugAddress.c_str(), 1);
    engine->SetDebugPort(static_cast<int32_t>(*options.debugPort));
  }

  // The kernel logger takes only the outputs attached to its own name; the
  // root's output is what script loggers made from it inherit.
  void* console = engine->CreateLoggerOutputConsole();
  engine->AddLoggerOutput("quillmar.kernel", console, "[%c] [%p] %m");
  engine->AddLoggerOutput(nullptr, console, "%m");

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
RunnerStatus RunScript(IQuillmar* engine, const RunnerOptions& options) {
  if (!engine->LoadScript(options.script.c_str())) {
    std::fputs("Load Err!\n", stderr);
    return RUNNER_LOAD_FAILED;
  }
  if (!engine->LinkScript()) {
    std::fputs("Link Err!\n", stderr);
    return RUNNER_LINK_FAILED;
  }
  IQMObject* result = engine->CallQMFunc(options.entry.c_str(), 0);
  const bool failed = QuillmarCallFailed(engine);
  if (result != nullptr) {
    char line[64];
    std::snprintf(line, sizeof line, "main return:%d", result->IntVal());
    PrintLine(line);
    engine->ReleaseQMObject(result);
  }
  return failed ? RUNNER_ENTRY_FAILED : RUNNER_OK;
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

  Configure(engine, options);
  engine->ThreadBegin();
  const RunnerStatus status = RunScript(engine, options);
  engine->ThreadEnd(0);
  PrintLine("main thread end");
  // Refused while a thread the script started is still attached; the
  // process then ends with the engine in place. A debugged engine is never
  // destroyed (its debugger lives as long as the process).
  if (!options.debugPort && !DestroyQuillmar(engine)) std::fputs("quillmar: the engine is still in use; not destroyed\n", stderr);

  // A runner in a pipeline or under CI must never stop for input.
  if (options.wait && isatty(STDIN_FILENO)) std::getchar();
  return status;
}
