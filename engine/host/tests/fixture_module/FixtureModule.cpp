// A native extension module built the way third parties build one: it
// includes only the engine's public headers, links nothing of the engine and
// reaches it only through the IQuillmar pointer its entry receives.
//
// It registers the function "echo" (answers its first argument, or fails
// with an exception when called without one) and the class "Counter" in the
// module "fixture": its initialiser gives each object a native counter, the
// method "bump" counts calls under the exclusive lock, and the release hook
// frees the counter. FixtureModule_LiveCounters reports how many counters
// exist, so a test can see the release hook run.
#include <atomic>

#include "QMModule.h"

namespace {

std::atomic<int> g_liveCounters{0};

IQMObject* Echo(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  if (args.Size() < 1) {
    exceptionOut = engine->CreateException("ArgumentException", "echo needs one argument");
    return nullptr;
  }
  return args.GetQMObject(0);  // an argument handle: the engine copies its value
}

IQMObject* CounterInit(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  self->SetUserParm(new int(0));
  ++g_liveCounters;
  return nullptr;
}

IQMObject* CounterBump(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* count = static_cast<int*>(self->GetUserParm());
  if (count != nullptr) ++*count;
  return args.Size() > 0 ? args.GetQMObject(0) : nullptr;
}

void CounterRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  delete static_cast<int*>(self->GetUserParm());
  self->SetUserParm(nullptr);
  --g_liveCounters;
}

}  // namespace

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) {
  return engine->RegisterFunction("echo", &Echo, "fixture") &&
         engine->RegisterQMClass("Counter", &CounterInit, &CounterRelease, "fixture") &&
         engine->RegisterQMClassFunc("fixture::Counter", "bump", &CounterBump, true);
}

QM_EXPORT int FixtureModule_LiveCounters() { return g_liveCounters.load(); }

}  // extern "C"
