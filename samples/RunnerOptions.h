// RunnerOptions: the command line of the `quillmar` runner.
//
//   quillmar [options] script.qm
//
// The runner's script root is the script's directory unless --root names
// another; the engine then gets the script as a path relative to that root,
// so the compiler's messages and every import resolve the same way whatever
// the current directory is. Parsing only reads the command line and the file
// system (to make paths absolute); it never touches an engine.
#ifndef QM_SAMPLES_RUNNER_OPTIONS_H
#define QM_SAMPLES_RUNNER_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

// Exit statuses of the runner: each failure has its own, so scripts and CI
// can tell them apart.
enum RunnerStatus : int {
  RUNNER_OK = 0,
  RUNNER_USAGE = 1,         // bad command line (the message is on stderr)
  RUNNER_LOAD_FAILED = 2,   // "Load Err!": a compile error or a missing file
  RUNNER_LINK_FAILED = 3,   // "Link Err!": a module, a duplicate, a parent, an initialiser
  RUNNER_ENTRY_FAILED = 4,  // the entry function is missing or ended by an exception
};

struct RunnerOptions {
  std::string root;        // absolute, ends with '/'
  std::string script;      // relative to root, as LoadScript takes it
  std::string entry = "main";
  // Collector settings; unset ones keep the engine's defaults. The memory
  // level defaults to 7, as the sample host has always run.
  std::optional<uint32_t> youngGcSeconds;
  std::optional<uint32_t> smallGcSeconds;
  std::optional<uint32_t> fullGcSeconds;
  uint32_t memoryLevel = 7;
  std::string logDir;      // empty: no log files
  // The debugger: a port makes the engine wait for a client before linking;
  // the address it listens on is the loopback one unless debugAddress names
  // another (handed to the engine through QUILLMAR_DEBUG_ADDR).
  std::optional<uint32_t> debugPort;
  std::string debugAddress;
  bool wait = false;       // wait for a key at the end (only on a terminal)
  bool help = false;       // print the usage and stop
  bool version = false;    // print the engine version and stop
};

// Reads argv. On success fills options and answers true; on failure answers
// false with a one-line message in error (options then half filled).
// --help and --version succeed without a script.
bool ParseRunnerOptions(int argc, char* const argv[], RunnerOptions& options, std::string& error);

// The usage text printed by --help.
const char* RunnerUsage();

#endif  // QM_SAMPLES_RUNNER_OPTIONS_H
