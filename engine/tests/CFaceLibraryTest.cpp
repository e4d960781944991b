// The C-function face of the engine library as a loaded program sees it:
// every table entry is the library's own exported function, even though
// this program (linked to export its symbols) defines functions of the
// same names, and calling through the face reaches the engine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "quillmar_c.h"

// A host's own functions that happen to share the forwarders' names: with
// default binding the engine's references would resolve to these.
extern "C" QM_EXPORT const char* GetVersion(IQuillmar*) { return "host"; }
extern "C" QM_EXPORT void SetRoot(IQuillmar*, const char*) {}

namespace {
namespace QM_FILE_ID {

// The engine library this program is linked to.
void* EngineLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&QueryQuillmarFunc), &info) == 0) return nullptr;
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

TEST(CFaceLibraryTest, TheFaceHandsOutTheEnginesOwnExportedFunctions) {
  void* library = EngineLibrary();
  ASSERT_NE(library, nullptr);
  int32_t entries = 0;
#define QMC_EXPORTED(interface, name, forwarder, ...)                                   \
  {                                                                                     \
    void* exported = dlsym(library, #forwarder);                                        \
    EXPECT_NE(exported, nullptr) << #forwarder;                                         \
    EXPECT_EQ(QueryQuillmarFunc(#interface, #name), exported) << #interface " " #name; \
    ++entries;                                                                          \
  }
  QMC_ALL_FUNCS(QMC_EXPORTED)
  QMC_IQMLOGGER_FUNCS(QMC_EXPORTED)
#undef QMC_EXPORTED
  EXPECT_EQ(entries, 119);
  EXPECT_NE(dlsym(library, "CompileScript"), nullptr);
  // This program's functions are not what the face gives.
  EXPECT_NE(QueryQuillmarFunc("IQuillmar", "GetVersion"), reinterpret_cast<void*>(&GetVersion));
  EXPECT_NE(QueryQuillmarFunc("IQuillmar", "SetRoot"), reinterpret_cast<void*>(&SetRoot));
  dlclose(library);
}

TEST(CFaceLibraryTest, CallsThroughTheFaceReachTheEngine) {
  IQuillmar* engine = CreateQuillmar();
  auto version = reinterpret_cast<GetVersion_Func>(QueryQuillmarFunc("IQuillmar", "GetVersion"));
  auto setRoot = reinterpret_cast<SetRoot_Func>(QueryQuillmarFunc("IQuillmar", "SetRoot"));
  auto root = reinterpret_cast<GetRoot_Func>(QueryQuillmarFunc("IQuillmar", "GetRoot"));
  ASSERT_NE(version, nullptr);
  ASSERT_NE(setRoot, nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(version(engine), "2.5.4");
  setRoot(engine, "/tmp/face");
  EXPECT_STREQ(root(engine), "/tmp/face/");
  EXPECT_TRUE(DestroyQuillmar(engine));
}

}  // namespace QM_FILE_ID
}  // namespace
