// QMDefine: the plain constants of the engine's binary contract.
//
// Everything here crosses the boundary between the engine library, its hosts
// and the extension modules as a number or a text, so every value is fixed:
// renumbering an enumerator breaks every deliverable built against the old
// value. Enumerations carry an explicit 32-bit underlying type because they
// are passed by value through interface slots and callbacks.
//
// This header depends only on <cstdint> and the self-contained ILogger.h, so
// a module can include it without pulling in anything of the engine.
#ifndef QM_ENGINE_QMDEFINE_H
#define QM_ENGINE_QMDEFINE_H

#include <cstdint>

#include "ILogger.h"

// Marks a symbol that leaves its shared library. Every deliverable is built
// with hidden visibility; only what carries this mark is exported.
#ifndef QM_EXPORT
#define QM_EXPORT __attribute__((visibility("default")))
#endif

// Version of the engine library, answered by IQuillmar::GetVersion.
inline constexpr char QM_ENGINE_VERSION[] = "2.5.4";

// Version of the extension interface (and of the debugger protocol). A module
// answers it from Quillmar_GetVersion; the engine loads only modules whose
// answer equals it byte for byte.
inline constexpr char QM_EXTEND_VERSION[] = "0.3";

// Type code of a script value, as IQMObject::Type reports it. The widths are
// part of the meaning: int and uint are 32-bit, long is 64-bit, float is a
// 32-bit IEEE value.
enum QMOBJECT_TYPE : int32_t {
  QM_TYPE_NULL = 0,
  QM_TYPE_INT = 1,           // 32-bit signed
  QM_TYPE_FLOAT = 2,         // 32-bit float
  QM_TYPE_BOOL = 3,
  QM_TYPE_STRING = 4,
  QM_TYPE_CLASS_OBJECT = 5,  // a script or native class instance (IClassObject)
  QM_TYPE_FUNCTION = 6,      // a function value, possibly bound to an object
  QM_TYPE_UINT = 7,          // 32-bit unsigned
  QM_TYPE_LONG = 8,          // 64-bit signed
};

// Log level of the engine interface: the logging framework's LOGGER_LEVEL
// under the interface's own names, value for value, so levels pass between
// the two unchanged. A message is written when its level is at most the
// logger's threshold, so a higher threshold lets more through.
enum QMLOGGER_LEVEL : int32_t {
  QMLOGGER_FATAL = LOGGER_FATAL,  // 1
  QMLOGGER_ERROR = LOGGER_ERROR,  // 2
  QMLOGGER_WARN = LOGGER_WARN,    // 3
  QMLOGGER_INFO = LOGGER_INFO,    // 4
  QMLOGGER_DEBUG = LOGGER_DEBUG,  // 5
};

// Engine state handed to state-change callbacks.
enum QUILLMAR_STATE : int32_t {
  // Every script file and native module is merged; class lookups by name
  // work; no initialiser has run yet.
  QUILLMAR_STATE_LINKED = 0,
  // Destruction has been accepted: the last chance to free module data.
  QUILLMAR_STATE_DESTROY = 1,
};

#endif  // QM_ENGINE_QMDEFINE_H
