// InterpreterPools: making strings, handles and objects straight in the
// calling thread's interpreter's pools.
//
// A built-in that turns bulk input into many script values (JSON text, a
// split string, a read line) makes them where the interpreter's own steps
// do, without a handle round trip through the engine's interface per value.
// This header gives it exactly that and the little such filling needs: the
// pools themselves (whose per-value calls stay inline), whether the thread
// is in kernel mode already, the safe point a long fill stops at, and the
// two per-interpreter facts a built-in keeps values under (the script's
// thread-local store and the owner id its lock words record). Everything
// else about the interpreter stays behind QuillmarVM3.h, which no built-in
// includes.
//
// Every function takes the calling thread's own interpreter (the engine's
// GetVM), never another thread's: the pools take no lock.
#ifndef QM_ENGINE_VM_INTERPRETERPOOLS_H
#define QM_ENGINE_VM_INTERPRETERPOOLS_H

#include <cstdint>

#include "ClassObjectGC.h"
#include "HandleGC.h"
#include "QMObjectHandle.h"
#include "QMString.h"

class QuillmarVM3;

// The three pools of one interpreter.
struct InterpreterPools {
  HandleGC& handles;
  StringGC& strings;
  ClassObjectGC& objects;
};

// The pools of vm. Out of line: a caller that makes many values takes them
// once and keeps them.
InterpreterPools PoolsOf(QuillmarVM3& vm);

// True while vm's thread is in kernel mode (a native call runs in it).
bool InKernelMode(const QuillmarVM3& vm);

// Stands at vm's safe point when a full pass is waiting for it: a long fill
// stops here between values, with everything it made reachable.
void StandAtSafePoint(QuillmarVM3& vm);

// The owner id vm's holds record in lock words.
int32_t LockOwnerOf(const QuillmarVM3& vm);

// The script's thread-local store of vm (a handed-out handle the built-ins
// make on first use; null until then). The interpreter releases it when it
// ends and reports it to every full pass.
QMObjectHandle*& LocalStoreOf(QuillmarVM3& vm);

#endif  // QM_ENGINE_VM_INTERPRETERPOOLS_H
