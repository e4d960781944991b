// DebugTarget: what the debugger needs of the engine whose program it
// debugs, beyond the interpreters' hooks (DebugHooks.h) that reach it from
// below. The debugger declares it and the host implements it, so the
// debugger never reaches into the engine object; every call is made off the
// hot path (a log line, a hello, a watch request).
//
// Threads: called on the debugger's connection thread, while the host may
// run scripts on others; what an answer points into (the program tables)
// is written only while linking, before any watch request can read it.
#ifndef QM_ENGINE_DEBUGGER_DEBUGTARGET_H
#define QM_ENGINE_DEBUGGER_DEBUGTARGET_H

#include <cstdint>

class ILogger;
struct ProgramTables;

// The built-in classes whose objects the debugger shows by their native
// state rather than by their members.
enum class BuiltinShape : int32_t { kNone, kArray, kList, kMap, kByteArray, kJson };

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  // The engine's script root, as a client's hello is answered with it.
  virtual const char* Root() = 0;
  // Where the debugger's own warnings and errors go; null while the engine
  // has no kernel log yet (they then go to the console).
  virtual ILogger* KernelLog() = 0;
  // Whether every interpreter in kernel mode, but the calling thread's own,
  // stands at its safe point.
  virtual bool KernelInterpretersStand() = 0;
  // The linked program: its modules, classes, globals and functions.
  virtual const ProgramTables& Program() = 0;
  // How an object of class classIndex is shown; kNone for script classes,
  // other native classes and -1.
  virtual BuiltinShape ShapeOfClass(int32_t classIndex) = 0;
};

#endif  // QM_ENGINE_DEBUGGER_DEBUGTARGET_H
