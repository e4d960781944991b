// QMModule: the contract of a native extension module.
//
// A script imports module N with `import N.code;`; while linking, the engine
// opens "lib" + N + ".so" (first under the script root's "ext/" directory,
// then along the system loader path), compares Quillmar_GetVersion with
// QM_EXTEND_VERSION byte for byte, and calls one initialisation entry on the
// linking thread: Quillmar_InitQMModule when the module exports it, otherwise
// Quillmar_InitQMModule_C. The module registers its functions, classes and
// data caches inside that call; false fails the link. A module is never
// unloaded, and it is initialised once per engine that links it.
//
// A module defines these entries (with C linkage, exported) by including this
// header; the engine uses only the pointer types below to call them.
#ifndef QM_ENGINE_QMMODULE_H
#define QM_ENGINE_QMMODULE_H

#include "IQuillmar.h"

using QuillmarGetVersionFunc = const char* (*)();
using QuillmarInitQMModuleFunc = bool (*)(IQuillmar* engine);
using QuillmarInitQMModuleCFunc = bool (*)(IQuillmar* engine, QueryQuillmarFuncType query);

extern "C" {

// The extension-interface version the module was built for (QM_EXTEND_VERSION).
QM_EXPORT const char* Quillmar_GetVersion();

// The entry of modules that call the engine through its virtual interfaces.
QM_EXPORT bool Quillmar_InitQMModule(IQuillmar* engine);

// The entry of modules that call the engine through its C-function face;
// query maps interface and operation names to plain functions.
QM_EXPORT bool Quillmar_InitQMModule_C(IQuillmar* engine, QueryQuillmarFuncType query);

}  // extern "C"

#endif  // QM_ENGINE_QMMODULE_H
