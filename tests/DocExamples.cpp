// doc_examples: takes the examples out of a Markdown document (the language
// reference, a module's document) and writes each as a script fixture that
// script_check runs, so that every example in the document is checked against
// the real engine.
//
//   doc_examples DOC.md OUTDIR
//
// The document marks its examples with fenced blocks:
//
//   ```qm run:NAME [status=N] [pending] [concurrency]
//                                          a complete script with a main
//   ```output                              its exact standard output (required,
//                                          may be empty), right after the script
//   ```log                                 lines that must appear on standard
//                                          error (optional, after the output)
//   ```qm file:NAME/FILE.qm                a further file of example NAME (an
//                                          import), written beside its script
//
// Blank lines may stand between a script and its output and log blocks. The
// output and log lines are script_check patterns ({addr}, {*}, {{ for '{').
// "pending" marks an example whose test is registered but disabled, and
// "concurrency" one that starts threads (its test carries that label, so the
// ThreadSanitizer step runs it too); the build registers the tests from the
// same headers.
//
// Every example NAME becomes OUTDIR/NAME/NAME.qm with NAME.out, and NAME.log
// and NAME.status when given; OUTDIR is emptied first. OUTDIR/index.txt lists
// the names, one a line, when everything was written. A ```qm block without
// run: or file:, a missing output block, a duplicate name, a script without
// "function main(" or an unterminated block is refused: exit status 1 with a
// message naming the document line, and no index.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Block {
  std::string info;  // the text after the opening fence
  std::string text;  // the lines between the fences, each with its line end
  int line = 0;      // document line of the opening fence
};

struct Example {
  std::string script;
  std::string output;
  std::optional<std::string> log;
  std::optional<int> status;
  std::map<std::string, std::string> files;  // further files by file name
  int line = 0;
};

[[noreturn]] void Fail(const std::string& document, int line, const std::string& message) {
  std::fprintf(stderr, "%s:%d: %s\n", document.c_str(), line, message.c_str());
  std::exit(1);
}

// Letters, digits and '_', at least one.
bool IsName(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

bool IsFence(const std::string& line) { return line.compare(0, 3, "```") == 0; }

// The fenced blocks of the document, in order.
std::vector<Block> ReadBlocks(const std::string& document) {
  std::ifstream in(document, std::ios::binary);
  if (!in) Fail(document, 0, "cannot read the document");
  std::vector<Block> blocks;
  std::string line;
  int number = 0;
  std::optional<Block> open;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!open) {
      if (IsFence(line)) open = Block{line.substr(3), "", number};
    } else if (line == "```") {
      blocks.push_back(std::move(*open));
      open.reset();
    } else {
      open->text += line + "\n";
    }
  }
  if (open) Fail(document, open->line, "the block is not closed");
  return blocks;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    std::fprintf(stderr, "doc_examples: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fputs("usage: doc_examples DOC.md OUTDIR\n", stderr);
    return 2;
  }
  const std::string document = argv[1];
  const fs::path outDir = argv[2];

  const std::vector<Block> blocks = ReadBlocks(document);
  std::map<std::string, Example> examples;
  std::vector<std::string> order;
  struct PendingFile {
    std::string example, name, text;
    int line;
  };
  std::vector<PendingFile> files;

  for (size_t k = 0; k < blocks.size(); ++k) {
    const std::vector<std::string> words = Words(blocks[k].info);
    if (words.empty() || words[0] != "qm") continue;  // prose blocks: grammar, tables, shell
    const int line = blocks[k].line;
    if (words.size() < 2) Fail(document, line, "a qm block needs run:NAME or file:NAME/FILE.qm");

    if (words[1].compare(0, 5, "file:") == 0) {
      const std::string target = words[1].substr(5);
      const size_t slash = target.find('/');
      const std::string example = target.substr(0, slash);
      const std::string file = slash == std::string::npos ? "" : target.substr(slash + 1);
      const bool isQm = file.size() > 3 && file.compare(file.size() - 3, 3, ".qm") == 0;
      if (words.size() != 2 || !IsName(example) || !isQm || !IsName(file.substr(0, file.size() - 3))) {
        Fail(document, line, "expected file:NAME/FILE.qm");
      }
      files.push_back({example, file, blocks[k].text, line});
      continue;
    }
    if (words[1].compare(0, 4, "run:") != 0) Fail(document, line, "a qm block needs run:NAME or file:NAME/FILE.qm");

    const std::string name = words[1].substr(4);
    if (!IsName(name)) Fail(document, line, "an example name is letters, digits and '_'");
    if (examples.count(name) != 0) Fail(document, line, "a second example named " + name);
    Example example;
    example.line = line;
    example.script = blocks[k].text;
    for (size_t w = 2; w < words.size(); ++w) {
      if (words[w] == "pending" || words[w] == "concurrency") continue;
      if (words[w].compare(0, 7, "status=") == 0 && words[w].size() > 7 &&
          words[w].find_first_not_of("0123456789", 7) == std::string::npos) {
        example.status = std::stoi(words[w].substr(7));
        continue;
      }
      Fail(document, line, "unknown word in the example header: " + words[w]);
    }
    if (example.script.find("function main(") == std::string::npos) {
      Fail(document, line, "the example has no \"function main(\"");
    }
    if (k + 1 >= blocks.size() || blocks[k + 1].info != "output") {
      Fail(document, line, "the example is not followed by an ```output block");
    }
    example.output = blocks[++k].text;
    if (k + 1 < blocks.size() && blocks[k + 1].info == "log") example.log = blocks[++k].text;
    examples.emplace(name, std::move(example));
    order.push_back(name);
  }

  for (const PendingFile& file : files) {
    auto found = examples.find(file.example);
    if (found == examples.end()) Fail(document, file.line, "no example named " + file.example);
    if (file.name == file.example + ".qm" || !found->second.files.emplace(file.name, file.text).second) {
      Fail(document, file.line, "a second file " + file.name + " for example " + file.example);
    }
  }

  std::error_code error;
  fs::remove_all(outDir, error);
  fs::create_directories(outDir);
  std::string index;
  for (const std::string& name : order) {
    const Example& example = examples.at(name);
    const fs::path dir = outDir / name;
    fs::create_directories(dir);
    Write(dir / (name + ".qm"), example.script);
    Write(dir / (name + ".out"), example.output);
    if (example.log) Write(dir / (name + ".log"), *example.log);
    if (example.status) Write(dir / (name + ".status"), std::to_string(*example.status) + "\n");
    for (const auto& [file, text] : example.files) Write(dir / file, text);
    index += name + "\n";
  }
  Write(outDir / "index.txt", index);
  return 0;
}
