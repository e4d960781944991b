/*
 * Walks argv once and fills RunnerOptions, stopping at the first problem with a one-line message
 * in error. Arguments not starting with '-' become the script, and "--" makes every later argument
 * one. Long options may carry "=value"; otherwise the value is the next argument. Numeric values
 * go through ReadNumber against their NumberOption range. After the loop, --help and --version
 * succeed at once; otherwise ResolveScript turns the root and script arguments into an absolute
 * root ending in '/' and a script path under it.
 */
#include "RunnerOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The numeric options with the ranges the engine accepts; a value outside
// its range is refused here, where the user sees why, instead of being
// ignored by the engine in silence.
struct NumberOption {
  // name is matched against the argument and quoted in messages; low and high are inclusive
  // bounds.
  const char* name;
  uint32_t low;
  uint32_t high;
};

// These bounds repeat the ranges written in RunnerUsage, so a change here needs the usage text
// changed too.
constexpr NumberOption kYoungGc{"--young-gc", 1, 6};
constexpr NumberOption kSmallGc{"--small-gc", 10, 90};
constexpr NumberOption kFullGc{"--full-gc", 120, 86400};
constexpr NumberOption kMemoryLevel{"--memory-level", 1, 10};
constexpr NumberOption kDebugPort{"--debug-port", 1, 65535};

// A decimal number within the option's range; false with a message otherwise.
bool ReadNumber(const NumberOption& option, const std::string& text, uint32_t& out, std::string& error) {
  // Only plain digits pass, so "+5", " 5" and "-1" are refused. The ten-digit cap keeps strtoull
  // within unsigned long long (at most 9999999999), and the range check below then refuses
  // anything above high.
  bool digits = !text.empty() && text.size() <= 10;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  // For example, "--young-gc 0" gives value 0 < 1 and the message "--young-gc takes a number from
  // 1 to 6, not '0'". Empty text fails the digit test and is quoted as ''.
  if (!digits || value < option.low || value > option.high) {
    error = std::string(option.name) + " takes a number from " + std::to_string(option.low) + " to " +
            std::to_string(option.high) + ", not '" + text + "'";
    return false;
  }
  // value lies within low..high here, so it fits in uint32_t.
  out = static_cast<uint32_t>(value);
  return true;
}

// The absolute, normalised form of path (symbolic links resolved as far as
// the path exists); empty when the file system cannot tell.
fs::path Absolute(const fs::path& path) {
  std::error_code failed;
  // weakly_canonical drops "." and ".." parts: "a/../b.qm" run from /home/u becomes /home/u/b.qm.
  fs::path absolute = fs::weakly_canonical(fs::absolute(path, failed), failed);
  return failed ? fs::path() : absolute;
}

std::string AsRoot(const fs::path& directory) {
  std::string root = directory.generic_string();
  // "/srv/app" becomes "/srv/app/", "/" stays "/", and an empty path becomes "/".
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

// Splits the script argument into the root and the path under it.
bool ResolveScript(const std::string& rootArgument, const std::string& scriptArgument, RunnerOptions& options,
                   std::string& error) {
  // Without --root, the script's own directory is the root: "x/main.qm" run from /w gives root
  // "/w/x/" and script "main.qm".
  if (rootArgument.empty()) {
    const fs::path script = Absolute(scriptArgument);
    if (script.empty() || !script.has_filename()) {
      error = "cannot use '" + scriptArgument + "' as a script path";
      return false;
    }
    options.root = AsRoot(script.parent_path());
    options.script = script.filename().generic_string();
    return true;
  }

  std::error_code failed;
  const fs::path root = Absolute(rootArgument);
  if (root.empty() || !fs::is_directory(root, failed)) {
    error = "the root '" + rootArgument + "' is not a directory";
    return false;
  }
  // A relative script that is not found from the current directory is
  // taken as relative to the root.
  const fs::path given(scriptArgument);
  // With root /srv, "lib/a.qm" that does not exist from the current directory is read as
  // /srv/lib/a.qm. A path that does exist from there is used as it is, but must still lie under
  // the root.
  const bool underRoot = given.is_relative() && !fs::exists(given, failed);
  const fs::path script = Absolute(underRoot ? root / given : given);
  const fs::path relative = script.empty() ? fs::path() : script.lexically_relative(root);
  // lexically_relative answers empty when no relative form exists, and a leading ".." means
  // outside the root: root /srv with /tmp/a.qm gives "../tmp/a.qm", which is refused.
  if (relative.empty() || !relative.has_filename() || *relative.begin() == "..") {
    error = "the script '" + scriptArgument + "' is not under the root '" + rootArgument + "'";
    return false;
  }
  options.root = AsRoot(root);
  options.script = relative.generic_string();
  return true;
}

}  // namespace

const char* RunnerUsage() {
  return "usage: quillmar [options] script.qm\n"
         "Runs a script: loads it and its imports, links them, runs every initialiser\n"
         "and calls the entry function.\n"
         "\n"
         "options:\n"
         "  -r, --root DIR         script root (default: the script's directory); the\n"
         "                         script is named relative to it\n"
         "  -e, --entry NAME       entry function (default: main)\n"
         "      --young-gc SEC     young collection period, 1 to 6 seconds\n"
         "      --small-gc SEC     small collection period, 10 to 90 seconds\n"
         "      --full-gc SEC      full collection period, 120 to 86400 seconds\n"
         "      --memory-level N   memory level, 1 to 10 (default: 7)\n"
         "      --log-dir DIR      also write the engine's log to DIR/log/qm+.log and the\n"
         "                         collector's to DIR/log/gc+.log\n"
         "      --debug-port PORT  debug the script: wait for a debugger client on PORT\n"
         "                         (1 to 65535) before linking\n"
         "      --debug-addr ADDR  the IPv4 address the debugger listens on (default:\n"
         "                         127.0.0.1; 0.0.0.0 lets any machine attach)\n"
         "      --wait             wait for a key before leaving (only on a terminal)\n"
         "  -h, --help             this text\n"
         "      --version          the engine version\n"
         "\n"
         "exit status: 0 success, 1 bad command line, 2 the script did not load,\n"
         "3 linking failed, 4 the entry function is missing or failed\n";
}

bool ParseRunnerOptions(int argc, char* const argv[], RunnerOptions& options, std::string& error) {
  std::string root;
  std::string script;
  bool scriptSeen = false;
  bool optionsEnded = false;

  for (int k = 1; k < argc; ++k) {
    std::string argument = argv[k];
    // An empty argument, a lone "-" and everything after "--" count as the script, so a second one
    // of these is an error.
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      if (scriptSeen) {
        error = "one script only: '" + script + "' and '" + argument + "'";
        return false;
      }
      script = argument;
      scriptSeen = true;
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" carries its value; otherwise it is the next argument.
    std::optional<std::string> inlineValue;
    // Only long options split at '=': "-r=x" stays whole and is reported as an unknown option.
    if (argument.rfind("--", 0) == 0) {
      const size_t equals = argument.find('=');
      if (equals != std::string::npos) {
        inlineValue = argument.substr(equals + 1);
        argument.resize(equals);
      }
    }
    // These flags take no value, so "--wait=1" is refused.
    if (argument == "-h" || argument == "--help" || argument == "--version" || argument == "--wait") {
      if (inlineValue) {
        error = argument + " takes no value";
        return false;
      }
      if (argument == "--wait") {
        options.wait = true;
      } else if (argument == "--version") {
        options.version = true;
      } else {
        options.help = true;
      }
      continue;
    }
    const bool known = argument == "-r" || argument == "--root" || argument == "-e" || argument == "--entry" ||
                       argument == kYoungGc.name || argument == kSmallGc.name || argument == kFullGc.name ||
                       argument == kMemoryLevel.name || argument == "--log-dir" || argument == kDebugPort.name ||
                       argument == "--debug-addr";
    if (!known) {
      error = "unknown option '" + argument + "'";
      return false;
    }
    // The next argument is taken as the value even when it starts with '-': "-e --wait" makes the
    // entry "--wait".
    if (!inlineValue && k + 1 >= argc) {
      error = argument + " needs a value";
      return false;
    }
    const std::string value = inlineValue ? *inlineValue : std::string(argv[++k]);
    uint32_t number = 0;
    // A repeated option keeps its last value.
    if (argument == "-r" || argument == "--root") {
      root = value;
    } else if (argument == "-e" || argument == "--entry") {
      options.entry = value;
    } else if (argument == "--log-dir") {
      options.logDir = value;
    } else if (argument == "--debug-addr") {
      options.debugAddress = value;
    } else if (argument == kDebugPort.name) {
      if (!ReadNumber(kDebugPort, value, number, error)) return false;
      options.debugPort = number;
    } else if (argument == kYoungGc.name) {
      if (!ReadNumber(kYoungGc, value, number, error)) return false;
      options.youngGcSeconds = number;
    } else if (argument == kSmallGc.name) {
      if (!ReadNumber(kSmallGc, value, number, error)) return false;
      options.smallGcSeconds = number;
    } else if (argument == kFullGc.name) {
      if (!ReadNumber(kFullGc, value, number, error)) return false;
      options.fullGcSeconds = number;
    } else {
      // Only --memory-level reaches this branch, since it is the one name in the known list not
      // handled above.
      if (!ReadNumber(kMemoryLevel, value, number, error)) return false;
      options.memoryLevel = number;
    }
    // ReadNumber has already refused empty numbers, so this catches the text options, such as
    // "--entry=" or "--root ''".
    if (value.empty()) {
      error = argument + " needs a value";
      return false;
    }
  }

  // --help and --version succeed here without a script; any script given is not resolved.
  if (options.help || options.version) return true;
  // An empty argument was recorded as the script at the top of the loop, and is refused here.
  if (!scriptSeen || script.empty()) {
    error = "no script given";
    return false;
  }
  return ResolveScript(root, script, options, error);
}
