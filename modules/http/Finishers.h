// Finishers: the threads that end a script object's native activity (a
// server's stop, a WebSocket module's shutdown) when the collector or a
// release asks for it, so that neither ever waits for script: the activity's
// threads may be inside a script callback for as long as the script likes.
//
// A finisher may touch its engine until its last step (it ends interpreters
// and releases the script values its state kept), so an engine being
// destroyed first waits for its finishers (AwaitFinishers, from the module's
// state-change callback). By then no thread is attached, so no script runs
// and every finisher's wait is short.
#ifndef QM_MODULES_HTTP_FINISHERS_H
#define QM_MODULES_HTTP_FINISHERS_H

#include <vector>

#include "IQuillmar.h"

namespace qmhttp {

// Starts a detached thread running body(arg) on engine's behalf; false when
// no thread can be made (nothing is counted then). Takes no lock an
// interpreter may hold while it stands, so an activity callback may call it.
bool StartFinisher(IQuillmar* engine, void* (*body)(void*), void* arg);
// The finisher's last touch of engine: called by the finisher's body as its
// final step.
void FinisherDone(IQuillmar* engine);
// Waits until every finisher of engine has called FinisherDone.
void AwaitFinishers(IQuillmar* engine);

// Releases the handles that take() hands over, on a thread that is attached
// (and in kernel mode) for the length of the call, so no full pass runs
// between taking them out of what a GC callback reports and dropping them.
// take runs after the attachment. An engine being destroyed refuses it: the
// handles are then only taken out, since the engine reclaims every handle
// and frees every object itself, and touching them unattached could meet a
// pass.
template <typename Take>
void ReleaseAttached(IQuillmar* engine, Take take) {
  const int32_t index = engine->ThreadBegin();
  if (index < 0) {
    (void)take();
    return;
  }
  const int32_t mode = engine->ThreadKernelModeBegin();
  const std::vector<IQMObject*> handles = take();
  for (IQMObject* handle : handles) engine->ReleaseQMObject(handle);
  engine->ThreadModeEnd(mode);
  if (index > 0) engine->ThreadEnd(0);
}

}  // namespace qmhttp

#endif  // QM_MODULES_HTTP_FINISHERS_H
