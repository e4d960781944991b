// The native modules' thread-locals live in the static TLS block every
// thread gets when it starts, although the modules are loaded with dlopen.
// Blocks glibc allocates per thread for a dlopen'ed library are freed when
// a cached thread stack is reused, under locks ThreadSanitizer does not see,
// so every server or worker thread that ended would be reported as racing
// with that free.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <thread>

namespace {
namespace QM_FILE_ID {

TEST(ModuleThreadLocalsTest, ANewThreadHasEveryModulesThreadLocalsWithoutAllocatingThem) {
  int withThreadLocals = 0;
  for (const char* path : {QM_MODULE_FILES}) {
    SCOPED_TRACE(path);
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    size_t module = 0;
    ASSERT_EQ(::dlinfo(library, RTLD_DI_TLS_MODID, &module), 0);
    if (module != 0) {
      ++withThreadLocals;
      // A block allocated on first use would not exist yet in a thread that
      // never touched the module.
      void* block = nullptr;
      std::thread fresh([&] { ::dlinfo(library, RTLD_DI_TLS_DATA, &block); });
      fresh.join();
      EXPECT_NE(block, nullptr);
    }
    // Left loaded, as the engine leaves every module it loads: what a
    // module shares with its detached threads is never freed.
  }
  EXPECT_GT(withThreadLocals, 0);  // the HTTP module has some
}

}  // namespace QM_FILE_ID
}  // namespace
