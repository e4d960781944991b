#include "HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;

// Advises the 2 MiB-aligned middle of a buffer (none: nothing) and, when
// asked, makes its pages present.
void Advise(void* data, size_t size, bool populate) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end <= begin) return;
  void* middle = reinterpret_cast<void*>(begin);
  ::madvise(middle, end - begin, MADV_HUGEPAGE);
  // Older kernels refuse the advice; the pages then come as they are touched.
  if (populate) ::madvise(middle, end - begin, MADV_POPULATE_WRITE);
}

}  // namespace

void PreferHugePages(void* data, size_t size) { Advise(data, size, false); }

void PrepareHugePages(void* data, size_t size) { Advise(data, size, true); }
