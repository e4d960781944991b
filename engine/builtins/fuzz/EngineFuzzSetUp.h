// The load-time set-up of the fuzz targets that run a real engine: the
// platform object (the shared library makes it when it loads) and a console
// that drops the kernel log of failed calls. A replay inside the tests has
// the tests' own set-up, so there it is left out.
#ifndef QM_ENGINE_BUILTINS_FUZZ_ENGINEFUZZSETUP_H
#define QM_ENGINE_BUILTINS_FUZZ_ENGINEFUZZSETUP_H

#ifndef QM_FUZZ_REPLAY
#include <string>

#include "ConsoleLog.h"
#include "Platform.h"

static void DiscardFuzzLog(int, const std::string&, const std::string&) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PlatformLiunx::GetPlatform();
  ConsoleLogSetCapture(&DiscardFuzzLog);
  return 0;
}
#endif

#endif  // QM_ENGINE_BUILTINS_FUZZ_ENGINEFUZZSETUP_H
