// A native module for the module-loader tests. CMakeLists.txt builds one
// library per variant from this file; the macros choose what it exports:
//   QM_FIXTURE_VERSION       the text Quillmar_GetVersion answers
//   QM_FIXTURE_NULL_VERSION  Quillmar_GetVersion answers null
//   (neither)                no Quillmar_GetVersion at all
//   QM_FIXTURE_PLAIN         exports Quillmar_InitQMModule
//   QM_FIXTURE_C             exports Quillmar_InitQMModule_C
//   QM_FIXTURE_INIT_RESULT   what the entries answer (default true)
//   QM_FIXTURE_MARK          a text telling the copies of one module apart
//   QM_FIXTURE_RELOADS       the entry calls LoadScript("late.qm"), then
//                            LinkScript and ThreadEnd(0) on the engine that
//                            is linking it
// It includes only the engine's public headers and links nothing of the
// engine. The tests read what happened through the QmFixture* entries.
#include "IQuillmar.h"
#include "QMModule.h"

#ifndef QM_FIXTURE_INIT_RESULT
#define QM_FIXTURE_INIT_RESULT true
#endif
#ifndef QM_FIXTURE_MARK
#define QM_FIXTURE_MARK ""
#endif

namespace {

int g_calls = 0;           // entry calls so far
int g_entry = 0;           // 1: the plain entry ran last, 2: the C entry
IQuillmar* g_engine = nullptr;
QueryQuillmarFuncType g_query = nullptr;
int g_loadAnswer = -1;     // QM_FIXTURE_RELOADS: what LoadScript answered (1 true, 0 false)
int g_linkAnswer = -1;     // the same for LinkScript

// A native function the module registers: answers 42.
IQMObject* Answer(IQuillmar* engine, IQMObjectList&, IQMException*&) { return engine->CreateQMObject(int32_t{42}); }

[[maybe_unused]] bool Enter(IQuillmar* engine, int entry) {
  ++g_calls;
  g_entry = entry;
  g_engine = engine;
  // The registration may be refused (an engine without it); the entry's
  // answer is the variant's own.
  engine->RegisterFunction("Answer", Answer, QM_FIXTURE_NAME);
#if defined(QM_FIXTURE_RELOADS)
  g_loadAnswer = engine->LoadScript("late.qm") ? 1 : 0;
  g_linkAnswer = engine->LinkScript() ? 1 : 0;
  engine->ThreadEnd(0);
#endif
  return QM_FIXTURE_INIT_RESULT;
}

}  // namespace

extern "C" {

QM_EXPORT int QmFixtureCalls() { return g_calls; }
QM_EXPORT int QmFixtureEntry() { return g_entry; }
QM_EXPORT IQuillmar* QmFixtureEngine() { return g_engine; }
QM_EXPORT void* QmFixtureQuery() { return reinterpret_cast<void*>(g_query); }
QM_EXPORT const char* QmFixtureMark() { return QM_FIXTURE_MARK; }
QM_EXPORT int QmFixtureLoadAnswer() { return g_loadAnswer; }
QM_EXPORT int QmFixtureLinkAnswer() { return g_linkAnswer; }

#if defined(QM_FIXTURE_NULL_VERSION)
QM_EXPORT const char* Quillmar_GetVersion() { return nullptr; }
#elif defined(QM_FIXTURE_VERSION)
QM_EXPORT const char* Quillmar_GetVersion() { return QM_FIXTURE_VERSION; }
#endif

#if defined(QM_FIXTURE_PLAIN)
QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) { return Enter(engine, 1); }
#endif

#if defined(QM_FIXTURE_C)
QM_EXPORT bool Quillmar_InitQMModule_C(IQuillmar* engine, QueryQuillmarFuncType query) {
  g_query = query;
  return Enter(engine, 2);
}
#endif

}  // extern "C"
