// A complete extension module: libTwice.so gives scripts that import
// Twice.code the function Twice::twice.
#include "QMModule.h"

namespace {

IQMObject* Twice(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  IQMObject* n = args.GetQMObject(0);
  if (n == nullptr || n->Type() != QM_TYPE_INT) {
    exceptionOut = engine->CreateException("ParamException", "twice takes one int");
    return nullptr;
  }
  return engine->CreateQMObject(2 * n->IntVal());
}

}  // namespace

extern "C" {

QM_EXPORT const char* Quillmar_GetVersion() { return QM_EXTEND_VERSION; }

// Runs once per engine that links the module, before any script runs.
QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine) {
  return engine->RegisterFunction("twice", Twice, "Twice");
}

}  // extern "C"
