// Test seams of the threading built-ins ("CreateThread", "Thread"): the two
// steps whose failure a test cannot otherwise bring about. Set them while no
// thread of the built-ins is starting; null restores the real step.
#ifndef QM_ENGINE_BUILTINS_QMTHREAD_H
#define QM_ENGINE_BUILTINS_QMTHREAD_H

#include <cstdint>

#include "Platform.h"

class IQuillmar;

struct ThreadSeams {
  // Stands in for Platform::StartThread: a thread handle, 0 for failure.
  long (*startThread)(Platform::ThreadProc fn, void* arg) = nullptr;
  // Stands in for IQuillmar::ThreadBegin on a started thread.
  int32_t (*threadBegin)(IQuillmar* engine) = nullptr;
};

void SetThreadSeams(const ThreadSeams& seams);

// The states of "Thread" objects whose last reference went while their
// thread still ran; each is freed by its own thread when that ends.
int32_t HandedOverThreadStates();

#endif  // QM_ENGINE_BUILTINS_QMTHREAD_H
