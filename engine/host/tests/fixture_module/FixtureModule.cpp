// A minimal extension module for the ABI test: it reaches the engine only
// through the IQuillmar pointer its entry receives and the value interfaces,
// exactly as a real module does.
//
// It registers:
//   fixtureAdd(a, b)          the sum of two ints, as a new int handle;
//   fixtureConcat(a, b)       the bytes of two strings joined (NUL bytes kept);
//   class FixtureCounter      native state: one heap counter per object,
//     FixtureCounter(start)   freed by the release hook at phase 1;
//     bump()                  adds one under the object's exclusive lock and
//                             answers the new count;
//     fail()                  raises "FixtureError: failed on purpose".
#include <cstdint>
#include <string>

#include "QMModule.h"

namespace {

IQMObject* FixtureAdd(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  IQMObject* a = args.GetQMObject(0);
  IQMObject* b = args.GetQMObject(1);
  const int32_t sum = (a != nullptr ? a->IntVal() : 0) + (b != nullptr ? b->IntVal() : 0);
  return engine->CreateQMObject(sum);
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

IQMObject* CounterInit(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* start = args.GetQMObject(0);
  self->SetUserParm(new int32_t(start != nullptr ? start->IntVal() : 0));
  return nullptr;
}

void CounterRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  delete static_cast<int32_t*>(self->GetUserParm());
  self->SetUserParm(nullptr);
}

IQMObject* CounterBump(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  auto* count = static_cast<int32_t*>(self->GetUserParm());
  return engine->CreateQMObject(++*count);
}

IQMObject* CounterFail(IQuillmar* engine, IQMObjectList&, IClassObject*, IQMException*& out) {
  out = engine->CreateException("FixtureError", "failed on purpose");
  return nullptr;
}

}  // namespace

extern "C" QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

extern "C" QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) {
  return engine->RegisterFunction("fixtureAdd", FixtureAdd, nullptr) &&
         engine->RegisterFunction("fixtureConcat", FixtureConcat, nullptr) &&
         engine->RegisterQMClass("FixtureCounter", CounterInit, CounterRelease, nullptr) &&
         engine->RegisterQMClassFunc("FixtureCounter", "bump", CounterBump, true) &&
         engine->RegisterQMClassFunc("FixtureCounter", "fail", CounterFail, false);
}
