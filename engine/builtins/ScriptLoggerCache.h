// The logger built-ins' per-engine record: the handles that keep attached
// outputs and rename functions alive, and the rename records file outputs
// call. Registered as the globe cache "Logger", owned by the engine and freed
// after its collector has stopped.
//
// Invariants: the record's lock guards both vectors and is never held
// across an engine call; a rename record and the output it belongs to point
// at each other until the output goes or the engine is destroyed (that link
// is guarded by a lock of the logger built-ins).
#ifndef QM_ENGINE_BUILTINS_SCRIPTLOGGERCACHE_H
#define QM_ENGINE_BUILTINS_SCRIPTLOGGERCACHE_H

#include <memory>
#include <mutex>
#include <vector>

#include "IQuillmar.h"
#include "LoggerOutput.h"

struct RenameStruct;

// The native state of a "logger::LoggerOutputFile" or
// "logger::LoggerOutputConsole" object.
struct ScriptLoggerOutput {
  std::unique_ptr<ILoggerOutput> output;  // null once handed to the engine
  bool isFile = false;
  RenameStruct* rename = nullptr;         // the record its rename function calls, or null

  ILoggerOutputFile* File() const { return isFile ? static_cast<ILoggerOutputFile*>(output.get()) : nullptr; }
};

// What a file output calls on a rollover with rename type 2: the engine and
// the script function (kept by the record's black handle, not owned here).
struct RenameStruct {
  IQuillmar* engine;
  IQMObject* function;
  ScriptLoggerOutput* owner;  // the output whose rename function this is; null once it is gone
};

struct ScriptLoggerCache {
  std::mutex lock;                                     // guards both vectors
  std::vector<IQMObject*> kept;                        // black handles: attached outputs, rename functions
  std::vector<std::unique_ptr<RenameStruct>> renames;  // every record made, until destruction
};

// The engine's record; null when the logger built-ins are not registered.
ScriptLoggerCache* ScriptLoggerCacheOf(IQuillmar* engine);

#endif  // QM_ENGINE_BUILTINS_SCRIPTLOGGERCACHE_H
