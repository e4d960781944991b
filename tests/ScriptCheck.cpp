// script_check: runs one script fixture through the `quillmar` runner and
// compares what it did with what the fixture expects.
//
//   script_check QUILLMAR SCRIPT.qm [EXPECT_BASE]
//
// The expectations are files beside the script (or named by EXPECT_BASE,
// without extension):
//   BASE.out     the exact standard output, line for line (required);
//   BASE.log     lines that must appear on standard error, in this order,
//                with any other lines between them (optional);
//   BASE.status  the exit status, a number (optional; default 0);
//   BASE.args    runner options put before the script, separated by blanks;
//                {dir} stands for the script's directory (optional).
//
// Expected lines are patterns: the text must match as it stands except for
//   {addr}        any object address as printed ("0x" and hex digits, or "(nil)");
//   {addr:NAME}   the same, and every {addr:NAME} of the fixture, in the
//                 output and the log alike, must be the same address;
//   {*}           any text, also none;
//   {{            a literal '{'.
//
// The runner runs in a fresh temporary directory with standard input from
// /dev/null, and is killed after a generous time limit. Exit status 0 when
// everything matches; otherwise 1 with a report of the first difference and
// the whole output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(120);

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a text; a final line end does not start another line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Matches actual lines against expected patterns, keeping the named
// addresses bound across every line it is asked about. A pattern is read
// into parts and matched with backtracking (lines are short).
class PatternMatcher {
 public:
  bool Matches(const std::string& pattern, const std::string& actual) {
    std::vector<Part> parts = Parse(pattern);
    std::map<std::string, std::string> bound = m_bound;
    if (!Match(parts, 0, actual, 0, bound)) return false;
    m_bound = std::move(bound);
    return true;
  }

 private:
  enum class Kind { kText, kAnything, kAddress };
  struct Part {
    Kind kind;
    std::string text;  // kText: the literal; kAddress: the name, empty for none
  };

  static std::vector<Part> Parse(const std::string& pattern) {
    std::vector<Part> parts;
    auto literal = [&](const std::string& text) {
      if (parts.empty() || parts.back().kind != Kind::kText) parts.push_back({Kind::kText, ""});
      parts.back().text += text;
    };
    for (size_t k = 0; k < pattern.size();) {
      const size_t close = pattern.find('}', k);
      if (pattern.compare(k, 2, "{{") == 0) {
        literal("{");
        k += 2;
      } else if (pattern.compare(k, 3, "{*}") == 0) {
        parts.push_back({Kind::kAnything, ""});
        k += 3;
      } else if (pattern.compare(k, 6, "{addr}") == 0) {
        parts.push_back({Kind::kAddress, ""});
        k += 6;
      } else if (pattern.compare(k, 6, "{addr:") == 0 && close != std::string::npos) {
        parts.push_back({Kind::kAddress, pattern.substr(k + 6, close - k - 6)});
        k = close + 1;
      } else {
        literal(std::string(1, pattern[k++]));
      }
    }
    return parts;
  }

  // The ends an address starting at position may have, longest first.
  static std::vector<size_t> AddressEnds(const std::string& actual, size_t position) {
    std::vector<size_t> ends;
    if (actual.compare(position, 5, "(nil)") == 0) ends.push_back(position + 5);
    if (actual.compare(position, 2, "0x") == 0) {
      size_t end = position + 2;
      while (end < actual.size() && std::isxdigit(static_cast<unsigned char>(actual[end]))) ++end;
      for (; end > position + 2; --end) ends.push_back(end);
    }
    return ends;
  }

  static bool Match(const std::vector<Part>& parts, size_t index, const std::string& actual, size_t position,
                    std::map<std::string, std::string>& bound) {
    if (index == parts.size()) return position == actual.size();
    const Part& part = parts[index];
    switch (part.kind) {
      case Kind::kText:
        return actual.compare(position, part.text.size(), part.text) == 0 &&
               Match(parts, index + 1, actual, position + part.text.size(), bound);
      case Kind::kAnything:
        for (size_t end = actual.size() + 1; end-- > position;) {
          if (Match(parts, index + 1, actual, end, bound)) return true;
        }
        return false;
      case Kind::kAddress: {
        auto known = part.text.empty() ? bound.end() : bound.find(part.text);
        if (known != bound.end()) {
          return actual.compare(position, known->second.size(), known->second) == 0 &&
                 Match(parts, index + 1, actual, position + known->second.size(), bound);
        }
        for (size_t end : AddressEnds(actual, position)) {
          if (!part.text.empty()) bound[part.text] = actual.substr(position, end - position);
          if (Match(parts, index + 1, actual, end, bound)) return true;
          if (!part.text.empty()) bound.erase(part.text);
        }
        return false;
      }
    }
    return false;
  }

  std::map<std::string, std::string> m_bound;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv in workDir with stdin from /dev/null and both outputs into files.
std::optional<RunResult> Run(const std::vector<std::string>& arguments, const fs::path& workDir) {
  const fs::path outPath = workDir / ".stdout";
  const fs::path errPath = workDir / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The child starts in workDir: change there around the spawn.
  const fs::path previous = fs::current_path();
  fs::current_path(workDir);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  fs::current_path(previous);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  int waitStatus = 0;
  for (;;) {
    const pid_t done = waitpid(child, &waitStatus, WNOHANG);
    if (done == child) break;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &waitStatus, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(waitStatus)) result.status = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) result.status = 128 + WTERMSIG(waitStatus);
  result.out = ReadFile(outPath).value_or("");
  result.err = ReadFile(errPath).value_or("");
  return result;
}

void Report(const RunResult& run) {
  std::printf("--- standard output\n%s--- standard error\n%s---\n", run.out.c_str(), run.err.c_str());
}

// The runner options of BASE.args, {dir} replaced.
std::vector<std::string> ExtraArguments(const fs::path& base, const fs::path& scriptDir) {
  std::vector<std::string> arguments;
  std::optional<std::string> text = ReadFile(base.string() + ".args");
  if (!text) return arguments;
  std::istringstream words(*text);
  std::string word;
  while (words >> word) {
    for (size_t at; (at = word.find("{dir}")) != std::string::npos;) word.replace(at, 5, scriptDir.string());
    arguments.push_back(word);
  }
  return arguments;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: script_check QUILLMAR SCRIPT.qm [EXPECT_BASE]\n", stderr);
    return 2;
  }
  const fs::path runner = fs::absolute(argv[1]);
  const fs::path script = fs::absolute(argv[2]);
  const fs::path base = argc == 4 ? fs::path(argv[3]) : fs::path(script).replace_extension();

  const std::optional<std::string> expectedOut = ReadFile(base.string() + ".out");
  if (!expectedOut) {
    std::printf("script_check: %s.out is missing\n", base.c_str());
    return 1;
  }
  const std::vector<std::string> expectedLog = Lines(ReadFile(base.string() + ".log").value_or(""));
  const int expectedStatus = std::atoi(ReadFile(base.string() + ".status").value_or("0").c_str());

  std::vector<std::string> arguments{runner.string()};
  for (std::string& extra : ExtraArguments(base, script.parent_path())) arguments.push_back(std::move(extra));
  arguments.push_back(script.string());

  char workTemplate[] = "/tmp/quillmar-script-XXXXXX";
  if (mkdtemp(workTemplate) == nullptr) {
    std::perror("script_check: mkdtemp");
    return 1;
  }
  const fs::path workDir = workTemplate;
  const std::optional<RunResult> run = Run(arguments, workDir);
  std::error_code ignored;
  fs::remove_all(workDir, ignored);
  if (!run) {
    std::printf("script_check: cannot run %s\n", runner.c_str());
    return 1;
  }

  PatternMatcher matcher;
  bool passed = true;
  if (run->timedOut) {
    std::printf("script_check: the run did not end within %lld s\n", static_cast<long long>(kTimeLimit.count()));
    passed = false;
  }
  if (run->status != expectedStatus) {
    std::printf("script_check: exit status %d, expected %d\n", run->status, expectedStatus);
    passed = false;
  }

  const std::vector<std::string> expected = Lines(*expectedOut);
  const std::vector<std::string> actual = Lines(run->out);
  for (size_t k = 0; passed && k < std::max(expected.size(), actual.size()); ++k) {
    if (k >= expected.size()) {
      std::printf("script_check: output line %zu not expected: '%s'\n", k + 1, actual[k].c_str());
      passed = false;
    } else if (k >= actual.size()) {
      std::printf("script_check: output ends before line %zu: '%s'\n", k + 1, expected[k].c_str());
      passed = false;
    } else if (!matcher.Matches(expected[k], actual[k])) {
      std::printf("script_check: output line %zu\n  expected: %s\n  actual:   %s\n", k + 1, expected[k].c_str(),
                  actual[k].c_str());
      passed = false;
    }
  }

  const std::vector<std::string> logLines = Lines(run->err);
  size_t next = 0;
  for (const std::string& wanted : expectedLog) {
    if (!passed) break;
    while (next < logLines.size() && !matcher.Matches(wanted, logLines[next])) ++next;
    if (next == logLines.size()) {
      std::printf("script_check: log line not found (in order): %s\n", wanted.c_str());
      passed = false;
    }
    ++next;
  }

  if (!passed) Report(*run);
  return passed ? 0 : 1;
}
