// Load-time set-up of the engine library: the platform object must exist
// before any engine code runs, on whatever thread first loads the library.
#include "Platform.h"

namespace {

struct LibraryInit {
  LibraryInit() { PlatformLiunx::GetPlatform(); }
};

const LibraryInit g_libraryInit;

}  // namespace
