// A native extension module built the way third parties build one: it
// includes only the engine's public headers, links nothing of the engine and
// reaches it only through the IQuillmar pointer its entry receives.
//
// In the module "fixture" it registers the function "echo" (answers its
// first argument, or fails with an exception when called without one) and
// the class "Counter": its initialiser gives each object a native counter,
// the method "bump" counts calls under the exclusive lock, and the release
// hook frees the counter. FixtureModule_LiveCounters reports how many
// counters exist, so a test can see the release hook run.
//
// As globals it registers, for calls through the engine's call operations:
//   fixtureAdd(a, b)         the sum of two ints, as a new handle;
//   fixtureConcat(a, b)      the bytes of two strings joined (NUL bytes kept);
//   class FixtureCounter     a heap counter per object, set by its
//     FixtureCounter(start)  initialiser and freed by the release hook;
//     next()                 adds one under the exclusive lock and answers
//                            the new count as a new handle;
//     fail()                 raises "FixtureError: failed on purpose".
//
// For stress scripts, in the module "fixture": "stressRounds(n)" answers the
// rounds such a script runs in this build: a tenth under either sanitizer,
// whose slowed interpreter reaches the same collector passes in a tenth of
// the work.
#include <atomic>
#include <cstdint>
#include <string>

#include "QMModule.h"
#include "StressRounds.h"

namespace {

std::atomic<int> g_liveCounters{0};

IQMObject* Echo(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  if (args.Size() < 1) {
    exceptionOut = engine->CreateException("ArgumentException", "echo needs one argument");
    return nullptr;
  }
  return args.GetQMObject(0);  // an argument handle: the engine copies its value
}

IQMObject* FixtureStressRounds(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  IQMObject* rounds = args.GetQMObject(0);
  const int32_t asked = rounds != nullptr ? rounds->IntVal() : 0;
#if defined(__SANITIZE_ADDRESS__)
  return engine->CreateQMObject(asked / 10);
#else
  return engine->CreateQMObject(StressRounds(asked));
#endif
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

// Frees the native counter of both classes.
void CounterRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  delete static_cast<int*>(self->GetUserParm());
  self->SetUserParm(nullptr);
  --g_liveCounters;
}

IQMObject* FixtureAdd(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  IQMObject* a = args.GetQMObject(0);
  IQMObject* b = args.GetQMObject(1);
  const int32_t sum = (a != nullptr ? a->IntVal() : 0) + (b != nullptr ? b->IntVal() : 0);
  return engine->CreateQMObject(sum);  // a new handle: the engine takes it over
}

std::string BytesOf(IQMObject* value) {
  if (value == nullptr) return {};
  int32_t length = 0;
  const char* bytes = value->BytesVal(length);
  return std::string(bytes, static_cast<size_t>(length));
}

IQMObject* FixtureConcat(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const std::string joined = BytesOf(args.GetQMObject(0)) + BytesOf(args.GetQMObject(1));
  return engine->CreateQMObject(joined.data(), static_cast<int32_t>(joined.size()));
}

IQMObject* FixtureCounterInit(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* start = args.GetQMObject(0);
  self->SetUserParm(new int(start != nullptr ? start->IntVal() : 0));
  ++g_liveCounters;
  return nullptr;
}

IQMObject* FixtureCounterNext(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  auto* count = static_cast<int*>(self->GetUserParm());
  return engine->CreateQMObject(int32_t{++*count});
}

IQMObject* FixtureCounterFail(IQuillmar* engine, IQMObjectList&, IClassObject*, IQMException*& out) {
  out = engine->CreateException("FixtureError", "failed on purpose");
  return nullptr;
}

}  // namespace

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) {
  return engine->RegisterFunction("echo", &Echo, "fixture") &&
         engine->RegisterFunction("stressRounds", &FixtureStressRounds, "fixture") &&
         engine->RegisterQMClass("Counter", &CounterInit, &CounterRelease, "fixture") &&
         engine->RegisterQMClassFunc("fixture::Counter", "bump", &CounterBump, true) &&
         engine->RegisterFunction("fixtureAdd", &FixtureAdd, nullptr) &&
         engine->RegisterFunction("fixtureConcat", &FixtureConcat, nullptr) &&
         engine->RegisterQMClass("FixtureCounter", &FixtureCounterInit, &CounterRelease, nullptr) &&
         engine->RegisterQMClassFunc("FixtureCounter", "next", &FixtureCounterNext, true) &&
         engine->RegisterQMClassFunc("FixtureCounter", "fail", &FixtureCounterFail, false);
}

QM_EXPORT int FixtureModule_LiveCounters() { return g_liveCounters.load(); }

}  // extern "C"
