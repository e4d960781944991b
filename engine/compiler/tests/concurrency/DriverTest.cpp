// The compiler driver on real directories: the search order (importing
// file's directory, root, home), display names, import results, native
// imports, byte-order marks and CRLF, import cycles, missing and unreadable
// files, files that failed before, the script source in place of an asset
// manager, and loads from several threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ScriptFixture.h"

namespace {
namespace QM_FILE_ID {

namespace fs = std::filesystem;

class DriverTest : public ScriptFixture {
 protected:
  DriverTest() {
    char pattern[] = "/tmp/qmdriverXXXXXX";  // no "-": an import path ends there
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    base = fs::canonical(made ? made : "/tmp").string();
    fs::create_directories(base + "/root");
    fs::create_directories(base + "/home");
    host.root = base + "/root/";
    host.homePath = base + "/home/";
    host.scriptSource = nullptr;  // files only, unless a test installs the source
  }
  ~DriverTest() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // Writes a file under the base directory, making its directories.
  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = base + "/" + relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Key(const std::string& relative) const { return base + "/" + relative; }

  // The file record under the base-relative path.
  CompileFileCode* At(const std::string& relative) { return File(Key(relative)); }

  std::string base;
};

TEST_F(DriverTest, SearchOrderAndDisplayNames) {
  // The importing file's directory first, then the root, then the home.
  Write("root/app.qm", "import x\nimport y;\nimport z;\nimport sub/helper;");
  Write("root/x.qm", "function fromRootDir() { }");
  Write("home/x.qm", "function fromHome1() { }");
  Write("root/y.qm", "function y() { }");
  Write("home/y.qm", "function wrongY() { }");
  Write("home/z.qm", "function z() { }");
  Write("root/sub/helper.qm", "import near;");
  Write("root/sub/near.qm", "function near() { }");
  ASSERT_TRUE(Load("app")) << host.lastError;
  EXPECT_NE(Function("fromRootDir"), nullptr);
  EXPECT_EQ(Function("fromHome1"), nullptr);
  EXPECT_NE(Function("y"), nullptr);
  EXPECT_EQ(Function("wrongY"), nullptr);
  EXPECT_NE(Function("z"), nullptr);
  EXPECT_NE(Function("near"), nullptr);
  // Display names: relative to the root, or to the home.
  EXPECT_EQ(At("root/app.qm")->initialiser->file, "app.qm");
  EXPECT_EQ(Function("z")->file, "z.qm");
  EXPECT_EQ(Function("near")->file, "sub/near.qm");
  EXPECT_EQ(host.caches.files.size(), 6u);
}

TEST_F(DriverTest, DisplayNamesOutsideRootAndHome) {
  Write("home/lib/a.qm", "import b;");
  Write("home/lib/b.qm", "function b() { }");
  Write("other/c.qm", "import d;");
  Write("other/d.qm", "function d() { }");
  ASSERT_TRUE(Load("../other/c")) << host.lastError;
  EXPECT_EQ(At("other/c.qm")->initialiser->file, "../other/c.qm");  // the path after the root
  EXPECT_EQ(Function("d")->file, base + "/other/d.qm");  // under neither: the whole candidate
}

TEST_F(DriverTest, EachFileCompilesOncePerEngine) {
  Write("root/app.qm", "function main() { }");
  ASSERT_TRUE(Load("app"));
  ASSERT_TRUE(Load("app.qm"));
  Write("root/app.qm", "this text is never read");
  EXPECT_TRUE(Load("./../root/app"));
  EXPECT_EQ(host.caches.files.size(), 1u);
  // An extension other than ".qm" is part of the name.
  Write("root/app.txt.qm", "function other() { }");
  ASSERT_TRUE(Load("app.txt"));
  EXPECT_NE(Function("other"), nullptr);
}

TEST_F(DriverTest, ImportCyclesCompileEachFileOnce) {
  Write("root/a.qm", "import b;\nfunction fa() { }");
  Write("root/b.qm", "import a;\nimport b;\nfunction fb() { }");
  ASSERT_TRUE(Load("a")) << host.lastError;
  EXPECT_NE(Function("fa"), nullptr);
  EXPECT_NE(Function("fb"), nullptr);
  EXPECT_EQ(host.caches.files.size(), 2u);
  EXPECT_FALSE(host.caches.HasFailedFile());
}

// Each file of an import chain is compiled inside the file importing it: a
// chain longer than the limit is refused with a message, never by
// overflowing the compiling thread's stack.
TEST_F(DriverTest, ImportChainsDeeperThanTheLimitAreRefused) {
  const int32_t limit = QMCompile3::kMaxImportDepth;
  for (int32_t i = 1; i <= limit; ++i) {
    Write("root/c" + std::to_string(i) + ".qm",
          i < limit ? "import c" + std::to_string(i + 1) + ";" : "function last() { }");
  }
  ASSERT_TRUE(Load("c1")) << host.lastError;
  EXPECT_EQ(host.caches.files.size(), static_cast<size_t>(limit));

  Reset();
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) Write("root/d" + std::to_string(i) + ".qm", "import d" + std::to_string(i + 1) + ";\n");
  EXPECT_FALSE(Load("d0"));
  EXPECT_EQ(host.lastError, "[d" + std::to_string(limit - 1) + ".qm:1] \"d" + std::to_string(limit) +
                                "\": imports nested too deep, the limit is " + std::to_string(limit) + " files!");
  EXPECT_TRUE(host.caches.HasFailedFile());
}

TEST_F(DriverTest, NativeModuleImports) {
  Write("root/a.qm", "import QMSQLite.code;\nfunction f() { }\nimport QMSQLite.code\nimport QMHttp.code;");
  Write("root/b.qm", "\n\nimport QMHttp.code;");
  ASSERT_TRUE(Load("a")) << host.lastError;
  ASSERT_TRUE(Load("b")) << host.lastError;
  const auto& imports = host.caches.imports;
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0]->moduleName, "QMSQLite");
  EXPECT_EQ(imports[0]->file, "a.qm");
  EXPECT_EQ(imports[0]->line, 1);
  EXPECT_EQ(imports[1]->moduleName, "QMHttp");
  EXPECT_EQ(imports[1]->line, 4);
  // Loading a native module is no script: false, but it is recorded.
  EXPECT_FALSE(Load("net.code"));
  EXPECT_EQ(imports.size(), 3u);
  QMCompile3 compiler(host);
  EXPECT_EQ(compiler.Compile("net.code", nullptr), QMCompile3::COMPILE_OK);
  EXPECT_EQ(compiler.Compile("fresh.code", nullptr), QMCompile3::COMPILE_NATIVE);
  EXPECT_EQ(compiler.Compile("a.b.code", nullptr), QMCompile3::COMPILE_NOT_FOUND);
  EXPECT_EQ(compiler.Compile((std::string(256, 'm') + ".code").c_str(), nullptr), QMCompile3::COMPILE_NOT_FOUND);
  EXPECT_EQ(compiler.Compile((std::string(255, 'm') + ".code").c_str(), nullptr), QMCompile3::COMPILE_NATIVE);
}

TEST_F(DriverTest, ImportMessages) {
  Write("root/lib.qm", "function lib() { }");
  const struct {
    const char* text;
    const char* message;
  } rows[] = {
      {"\nimport missing;", "[m.qm:2] \"missing\": import file not find!"},
      {"import a.b.code;", "[m.qm:1] \"a.b.code\": import file not find!"},
      {"import \"lib\";", "[m.qm:1] \"lib\": import err code!"},
      {"import;", "[m.qm:1] \";\": import err code!"},
      // An import path ends at a '-': the rest is read as top-level tokens.
      {"import lib-x;", "[m.qm:1] \"-\": unknow! are you missing '{' or '}'"},
  };
  for (const auto& row : rows) {
    Reset();
    Write("root/m.qm", row.text);
    EXPECT_FALSE(Load("m")) << row.text;
    EXPECT_EQ(host.lastError, row.message) << row.text;
  }
  Reset();
  EXPECT_FALSE(Load("nope"));
  EXPECT_EQ(host.lastError, "nope.qm not find file!");
}

TEST_F(DriverTest, ByteOrderMarkAndLineEnds) {
  Write("root/bom.qm", "\xEF\xBB\xBF" "function f() { return 1; }");
  Write("root/only.qm", "\xEF\xBB\xBF");
  Write("root/empty.qm", "");
  Write("root/crlf.qm", "var a = 1;\r\nvar b = 2;\r\nfunction f2() {\r\n  x y;\r\n}\r\n");
  ASSERT_TRUE(Load("bom")) << host.lastError;
  EXPECT_EQ(List("f"), "41 const=i:1\n194 values=1\n");
  ASSERT_TRUE(Load("only")) << host.lastError;
  EXPECT_TRUE(At("root/only.qm")->initialiser->codes.empty());
  ASSERT_TRUE(Load("empty")) << host.lastError;
  EXPECT_EQ(At("root/empty.qm")->globalCount, 0);
  EXPECT_FALSE(Load("crlf"));
  EXPECT_EQ(host.lastError, "[crlf.qm:4] \"y\" : syntax error! is missing ';'?");
}

TEST_F(DriverTest, AFileThatFailedNeverCountsAsCompiled) {
  Write("root/broken.qm", "function f() {\n  x y;\n}");
  Write("root/good.qm", "import broken;\nfunction g() { }");
  EXPECT_FALSE(Load("broken"));
  EXPECT_EQ(host.lastError, "[broken.qm:2] \"y\" : syntax error! is missing ';'?");
  EXPECT_FALSE(Load("broken"));
  EXPECT_EQ(host.lastError, "broken compile err!");
  EXPECT_FALSE(Load("good"));
  EXPECT_EQ(host.lastError, "[good.qm:1] \"broken\": import file compile err!");
  CompileFileCode* broken = At("root/broken.qm");
  ASSERT_NE(broken, nullptr);
  EXPECT_TRUE(broken->failed);
  EXPECT_NE(broken->initialiser, nullptr);  // never null, even for a failed file
  EXPECT_TRUE(At("root/good.qm")->failed);
  EXPECT_TRUE(host.caches.HasFailedFile());

  // A failure inside an import fails the importer too, with the inner message.
  Reset();
  Write("root/outer.qm", "import inner;");
  Write("root/inner.qm", "print 1;");
  EXPECT_FALSE(Load("outer"));
  EXPECT_EQ(host.lastError, "[inner.qm:1] \"print\": unknow! are you missing '{' or '}'");
  EXPECT_TRUE(At("root/outer.qm")->failed);
}

TEST_F(DriverTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  // A directory, a named pipe (never waited on) and an over-long candidate
  // are not found.
  fs::create_directories(base + "/root/dir.qm");
  ASSERT_EQ(::mkfifo((base + "/root/pipe.qm").c_str(), 0600), 0);
  EXPECT_FALSE(Load("dir"));
  EXPECT_EQ(host.lastError, "dir.qm not find file!");
  EXPECT_FALSE(Load("pipe"));
  EXPECT_EQ(host.lastError, "pipe.qm not find file!");
  const std::string longPath = std::string(4100, 'a');
  EXPECT_FALSE(Load(longPath));
  // The message is cut to the 2047 bytes a message holds.
  EXPECT_EQ(host.lastError, (longPath + ".qm not find file!").substr(0, 2047));
  // The directory candidate is skipped; a later candidate is still found.
  fs::create_directories(base + "/root/lib2.qm");
  Write("home/lib2.qm", "function fromHome() { }");
  EXPECT_TRUE(Load("lib2")) << host.lastError;
  EXPECT_NE(Function("fromHome"), nullptr);
}

TEST(ChangeGlobeFunc, RewritesEveryLocalFormToTheGlobalOrMemberForm) {
  struct Form {
    int32_t local;
    int32_t global;
    int32_t member;
  };
  // The type codes by number: local form, global form, member form.
  const Form forms[] = {{43, 45, 50},     {52, 55, 60},     {53, 56, 61},     {88, 91, 96},
                        {89, 92, 97},     {111, 113, 117},  {119, 122, 127},  {120, 123, 128},
                        {166, 168, 172},  {174, 176, 180}};
  for (bool global : {true, false}) {
    FunctionCode fn("f.qm", "", nullptr, "_g_init");
    for (const Form& form : forms) {
      std::unique_ptr<CodeBase> node;
      PropertyBase* operand;
      if (form.local >= CODE_PUSH_L && form.local <= CODE_PUSH_L_P_SUPER) {
        auto push = std::make_unique<CodePush3>(form.local, 1);
        operand = &push->operand;
        node = std::move(push);
      } else if (form.local >= CODE_BRACKET_L && form.local <= CODE_BRACKET_L_P_SUPER) {
        auto bracket = std::make_unique<CodeCallBracket3>(form.local, 1);
        operand = &bracket->operand;
        node = std::move(bracket);
      } else {
        auto call = std::make_unique<CodeCall3>(form.local, 1);
        operand = &call->operand;
        node = std::move(call);
      }
      operand->StoreRoot(OPERAND_LOCAL, 3);
      fn.AddCode(std::move(node));
    }
    auto capture = std::make_unique<CodeCatch3>(1);
    capture->operand.StoreKind(OPERAND_LOCAL);
    fn.AddCode(std::move(capture));
    auto kept = std::make_unique<CodeCatch3>(1);
    kept->operand.StoreKind(OPERAND_MODULE);  // not a local: unchanged
    fn.AddCode(std::move(kept));
    auto store = std::make_unique<CodeMoveName>(CODE_MOVE_GI, "v", 1);  // other nodes stay as they are
    fn.AddCode(std::move(store));
    fn.localNames["v"] = 0;

    EXPECT_EQ(QMCompile3::ChangeGlobeFunc(&fn, global), &fn);
    const int32_t kind = global ? OPERAND_GLOBAL : OPERAND_MEMBER;
    for (size_t i = 0; i < std::size(forms); ++i) {
      EXPECT_EQ(fn.codes[i]->LoadType(), global ? forms[i].global : forms[i].member) << forms[i].local;
    }
    EXPECT_EQ(static_cast<CodeCall3&>(*fn.codes[3]).operand.LoadKind(), kind);
    EXPECT_EQ(static_cast<CodeCall3&>(*fn.codes[3]).operand.LoadIndex(), 3);
    EXPECT_EQ(static_cast<CodeCatch3&>(*fn.codes[10]).operand.LoadKind(), kind);
    EXPECT_EQ(static_cast<CodeCatch3&>(*fn.codes[11]).operand.LoadKind(), OPERAND_MODULE);
    EXPECT_EQ(fn.codes[12]->LoadType(), CODE_MOVE_GI);
    EXPECT_TRUE(fn.localNames.empty());
    EXPECT_FALSE(AddressesLocalSlot(fn));
  }
}

TEST_F(DriverTest, DebugPathsWhenADebuggerIsConfigured) {
  host.debugger = true;
  Write("root/d.qm", "function f() { }");
  ASSERT_TRUE(Load("d"));
  EXPECT_EQ(Function("f")->debugPath, Key("root/d.qm"));
  EXPECT_EQ(At("root/d.qm")->initialiser->debugPath, Key("root/d.qm"));
}

TEST_F(DriverTest, ScriptSourceRefusesNamesOutsideIt) {
  MemoryScriptSource memory;
  EXPECT_FALSE(memory.Add("/abs.qm", "x"));
  EXPECT_FALSE(memory.Add("../up.qm", "x"));
  EXPECT_FALSE(memory.Add("a/../b.qm", "x"));
  EXPECT_FALSE(memory.Add("a/..", "x"));
  EXPECT_FALSE(memory.Add("", "x"));
  EXPECT_TRUE(memory.Add("a/..b.qm", "x"));
  EXPECT_TRUE(memory.Add("a/b.qm", "text"));
  EXPECT_EQ(memory.Open("../a/b.qm"), nullptr);
  EXPECT_EQ(memory.Open("/a/b.qm"), nullptr);
  std::unique_ptr<ScriptAsset> asset = memory.Open("a/b.qm");
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->Length(), 4);
  char buffer[8] = {};
  EXPECT_EQ(asset->Read(buffer, 3), 3);
  EXPECT_EQ(asset->Read(buffer + 3, 8), 1);
  EXPECT_EQ(asset->Read(buffer, 8), 0);
  EXPECT_EQ(std::string(buffer), "text");
}

TEST_F(DriverTest, ScriptsFromTheSource) {
  MemoryScriptSource memory;
  host.scriptSource = &memory;
  memory.Add("app.qm", "import lib/util;\nfunction main() { }");
  memory.Add("lib/util.qm", "import ./more;\nimport ../escape;\nfunction util() { }");
  memory.Add("lib/more.qm", "function more() { }");
  memory.Add("escape.qm", "function escaped() { }");
  Write("root/lib/escape.qm", "function fileEscape() { }");
  EXPECT_FALSE(Load("./app"));
  // "../escape" leaves the source's folder: the source refuses it and no
  // file of that name exists under the importing directory, the root or the home.
  EXPECT_EQ(host.lastError, "[./lib/util.qm:2] \"../escape\": import file not find!");
  EXPECT_EQ(Function("escaped"), nullptr);

  Reset();
  memory.Add("lib/util.qm", "import ./more;\nfunction util() { }");
  ASSERT_TRUE(Load("./app")) << host.lastError;
  EXPECT_NE(Function("more"), nullptr);
  EXPECT_EQ(Function("util")->file, "./lib/util.qm");
  EXPECT_NE(File("./lib/more.qm"), nullptr);
  // The same script by another spelling is the same key.
  EXPECT_TRUE(Load("././lib//more"));
  EXPECT_EQ(host.caches.files.size(), 3u);
  // The root is still searched before the source.
  Write("root/both.qm", "function fromFile() { }");
  memory.Add("both.qm", "function fromSource() { }");
  ASSERT_TRUE(Load("both"));
  EXPECT_NE(Function("fromFile"), nullptr);
  EXPECT_EQ(Function("fromSource"), nullptr);
}

TEST_F(DriverTest, WithoutASourceEveryCandidateIsAFile) {
  Write("root/plain.qm", "function plain() { }");
  ASSERT_TRUE(Load("./plain")) << host.lastError;
  EXPECT_NE(File(Key("root/plain.qm")), nullptr);
}

// A source whose Open waits a moment and counts how many opens overlap.
class CountingSource : public MemoryScriptSource {
 public:
  std::unique_ptr<ScriptAsset> Open(const std::string& name) override {
    const int now = ++m_active;
    int seen = m_peak.load();
    while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --m_active;
    return MemoryScriptSource::Open(name);
  }
  int Peak() const { return m_peak.load(); }

 private:
  std::atomic<int> m_active{0};
  std::atomic<int> m_peak{0};
};

TEST_F(DriverTest, LoadsFromSeveralThreadsTakeTurns) {
  CountingSource counting;
  host.scriptSource = &counting;
  host.root = "/nonexistent-quillmar-test-root/";
  constexpr int kThreads = 4;
  constexpr int kFiles = 8;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      counting.Add(name + ".qm", "import shared;\nvar v" + name + " = 1;\nfunction f" + name + "() { }");
    }
  }
  counting.Add("shared.qm", "const SHARED = 1;");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        QMCompile3 compiler(host);
        const std::string name = "./t" + std::to_string(t) + "_" + std::to_string(i);
        if (!compiler.Compile(name.c_str())) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << host.lastError;
  EXPECT_EQ(counting.Peak(), 1);  // no two compilations were ever inside at once
  EXPECT_EQ(host.caches.files.size(), static_cast<size_t>(kThreads * kFiles + 1));
  EXPECT_EQ(host.caches.constants.count("SHARED"), 1u);
}

}  // namespace QM_FILE_ID
}  // namespace
