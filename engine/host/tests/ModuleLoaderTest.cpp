// The module loader: finding a module's library under the root's "ext/" or
// along the system loader's path, the version check, the choice of entry,
// and every refusal with its message and a failed link.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace {
namespace QM_FILE_ID {

const std::string kModules = QM_FIXTURE_MODULE_DIR;

// An entry of a fixture module that is loaded already (null when the module
// is not loaded or lacks it). The library stays loaded either way.
template <typename T>
T FixtureEntry(const std::string& module, const char* name) {
  for (const char* folder : {"/ext/lib", "/syspath/lib"}) {
    void* library = ::dlopen((kModules + folder + module + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) continue;
    void* entry = ::dlsym(library, name);
    ::dlclose(library);  // drops only the count NOLOAD added
    if (entry != nullptr) return reinterpret_cast<T>(entry);
  }
  return nullptr;
}

int Calls(const std::string& module) {
  auto calls = FixtureEntry<int (*)()>(module, "QmFixtureCalls");
  return calls == nullptr ? 0 : calls();
}

class ModuleLoaderTest : public EngineFixture {
 protected:
  void SetUp() override {
    std::error_code ignored;
    std::filesystem::create_directory_symlink(kModules + "/ext", root + "ext", ignored);
    EngineFixture::SetUp();
  }

  // Links a script that imports module: "" on success, else the last error.
  std::string Import(const std::string& module) {
    return LoadAndLink({{"app.qm", "import " + module + ".code;\nfunction main() { }"}});
  }
};

TEST_F(ModuleLoaderTest, RefusedLibrariesFailTheLink) {
  struct Row {
    const char* module;
    const char* expected;
  };
  const Row rows[] = {
      {"QMFixMissing", "[app.qm:1] \"QMFixMissing.code\": import file not find!"},
      // "0.30" begins like "0.3": the comparison is of the whole text.
      {"QMFixWrongVersion", "[app.qm:1] \"QMFixWrongVersion.code\": Version err!!"},
      {"QMFixNullVersion", "[app.qm:1] \"QMFixNullVersion.code\": Version err!!"},
      {"QMFixNoVersion", "[app.qm:1] \"QMFixNoVersion.code\": not Quillmar extend (version)!"},
      {"QMFixNoInit", "[app.qm:1] \"QMFixNoInit.code\": not Quillmar extend (init)!"},
      {"QMFixInitFails", "[app.qm:1] \"QMFixInitFails.code\": init err!"},
      // A module name is a plain name, never a path.
      {"ext/libQMFixValid", "[app.qm:1] \"ext/libQMFixValid.code\": import file not find!"},
      {"QMFix\\Valid", "[app.qm:1] \"QMFix\\Valid.code\": import file not find!"},
  };
  for (const Row& row : rows) {
    MakeEngine();
    EXPECT_EQ(Import(row.module), row.expected);
    // The running flag is up: nothing more is loaded or linked.
    EXPECT_FALSE(Link());
    EXPECT_STREQ(engine->GetLastErr(), "vm is runing!!");
    EXPECT_EQ(engine->Program().FindFunction("main"), nullptr);
  }
  // Versions are checked before any entry runs.
  EXPECT_EQ(Calls("QMFixWrongVersion"), 0);
  EXPECT_EQ(Calls("QMFixNullVersion"), 0);
  EXPECT_EQ(Calls("QMFixNoVersion"), 0);
  EXPECT_EQ(Calls("QMFixInitFails"), 1);
}

TEST_F(ModuleLoaderTest, AValidModuleIsInitialisedOnceWithTheEngine) {
  const int before = Calls("QMFixValid");
  Write("lib.qm", "import QMFixValid.code;\nfunction lib() { }");
  ASSERT_EQ(LoadAndLink({{"app.qm", "import QMFixValid.code;\nimport lib;\nfunction main() { }"}}), "");
  EXPECT_EQ(Calls("QMFixValid"), before + 1);
  EXPECT_EQ(FixtureEntry<int (*)()>("QMFixValid", "QmFixtureEntry")(), 1);
  EXPECT_EQ(FixtureEntry<IQuillmar* (*)()>("QMFixValid", "QmFixtureEngine")(), engine);
  // What the module registered is reached from script.
  EXPECT_NE(engine->Program().FindFunction("QMFixValid::Answer"), nullptr);
}

TEST_F(ModuleLoaderTest, ScriptsCallWhatAModuleRegistered) {
  ASSERT_EQ(LoadAndLink({{"app.qm", "import QMFixValid.code;\nfunction main() { print QMFixValid::Answer() + 1; }"}}),
            "");
  EXPECT_EQ(Run("main"), "43\n");
}

TEST_F(ModuleLoaderTest, ThePlainEntryIsPreferredAndTheCEntryGetsTheQuery) {
  ASSERT_EQ(Import("QMFixBoth"), "");
  EXPECT_EQ(FixtureEntry<int (*)()>("QMFixBoth", "QmFixtureEntry")(), 1);
  EXPECT_EQ(FixtureEntry<void* (*)()>("QMFixBoth", "QmFixtureQuery")(), nullptr);

  MakeEngine();
  ASSERT_EQ(Import("QMFixCOnly"), "");
  EXPECT_EQ(FixtureEntry<int (*)()>("QMFixCOnly", "QmFixtureEntry")(), 2);
  auto query = reinterpret_cast<QueryQuillmarFuncType>(FixtureEntry<void* (*)()>("QMFixCOnly", "QmFixtureQuery")());
  ASSERT_EQ(query, &QueryQuillmarFunc);
  EXPECT_EQ(query("IQuillmar", "CreateQMObject"), nullptr);  // no C face is offered yet
}

TEST_F(ModuleLoaderTest, TheRootsExtFolderComesBeforeTheSystemPath) {
  ASSERT_EQ(Import("QMFixTwin"), "");
  EXPECT_STREQ(FixtureEntry<const char* (*)()>("QMFixTwin", "QmFixtureMark")(), "ext");
}

TEST_F(ModuleLoaderTest, AModuleOutsideTheRootIsFoundByTheSystemLoader) {
  ASSERT_EQ(Import("QMFixSysOnly"), "");
  EXPECT_GE(Calls("QMFixSysOnly"), 1);
}

TEST_F(ModuleLoaderTest, AModuleEntryCannotLoadLinkOrDetachWhileItsOwnLinkRuns) {
  // The link that called the entry holds the compile caches: loading or
  // linking again from the entry is refused at once instead of waiting for
  // that link (for ever, on the same thread); ending the thread would free
  // the interpreter the link goes on with.
  Write("late.qm", "function late() { }");
  ASSERT_EQ(Import("QMFixReloads"), "");
  EXPECT_EQ(FixtureEntry<int (*)()>("QMFixReloads", "QmFixtureLoadAnswer")(), 0);
  EXPECT_EQ(FixtureEntry<int (*)()>("QMFixReloads", "QmFixtureLinkAnswer")(), 0);
  const std::vector<std::string> lines = KernelLines();
  for (const char* refusal : {"LoadScript err! late.qm: the engine is linking on this thread",
                              "LinkScript err! the engine is linking on this thread",
                              "ThreadEnd err! interpreter 1 is running in the engine."}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal), lines.end()) << refusal;
  }
  // The outer link went on undisturbed and nothing of late.qm was merged.
  EXPECT_NE(engine->Program().FindFunction("QMFixReloads::Answer"), nullptr);
  EXPECT_NE(engine->Program().FindFunction("main"), nullptr);
  EXPECT_EQ(engine->Program().FindFunction("late"), nullptr);
  EXPECT_NE(engine->GetVM(), nullptr);
}

TEST_F(ModuleLoaderTest, ARootTooLongForTheLibraryPathIsNotOpened) {
  // The root's candidate would not fit the loader's 1024-byte buffer: it is
  // not opened, and the bare name is not found either.
  const std::string longRoot = "/" + std::string(1100, 'r') + "/";
  Quillmar other;
  other.SetRoot(longRoot.c_str());
  EXPECT_FALSE(other.LoadDll("QMFixValid", "app.qm", 3));
  EXPECT_STREQ(other.GetLastErr(), "[app.qm:3] \"QMFixValid.code\": import file not find!");
}

}  // namespace QM_FILE_ID
}  // namespace
