// The end of a test that attached its thread to an engine.
#ifndef QM_ENGINE_HOST_TESTS_ENGINETEARDOWN_H
#define QM_ENGINE_HOST_TESTS_ENGINETEARDOWN_H

#include <cstdint>

#include "BuiltinEngine.h"
#include "QuillmarVM3.h"

// Reclaims what the test left unreferenced on the calling thread, while the
// classes (whose release hooks free native states) still exist, and detaches
// the thread. An object goes on the second pass of its pool that finds it
// unreferenced, hence two passes. Nothing when the thread is not attached.
inline void ReclaimAndDetach(BuiltinEngine* engine) {
  QuillmarVM3* own = engine->GetVM();
  if (own == nullptr) return;
  const int32_t mode = engine->ThreadKernelModeBegin();
  for (int pass = 0; pass < 2; ++pass) {
    own->objectPool.YoungGC();
    own->objectPool.SmailGC();
  }
  engine->ThreadModeEnd(mode);
  engine->ThreadEnd(0);
}

// Objects the calling thread's interpreter still lists once its own passes
// free nothing more: an object goes on the second pass that finds it
// unreferenced, and what it held only becomes unreferenced then. The thread
// must be in kernel mode.
inline int32_t ObjectsListedAfterPasses(QuillmarVM3* vm) {
  int32_t listed = -1;
  for (int32_t before = -2; listed != before;) {
    before = listed;
    for (int pass = 0; pass < 2; ++pass) {
      vm->objectPool.YoungGC();
      vm->objectPool.SmailGC();
    }
    listed = vm->objectPool.YoungList().Count() + vm->objectPool.OldList().Count();
  }
  return listed;
}

#endif  // QM_ENGINE_HOST_TESTS_ENGINETEARDOWN_H
