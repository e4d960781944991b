#include "QuillmarDebugTarget.h"

#include "ProgramTables.h"
#include "Quillmar.h"

const char* QuillmarDebugTarget::Root() { return m_engine.GetRoot(); }

ILogger* QuillmarDebugTarget::KernelLog() { return m_engine.KernelLogFromOutside(); }

bool QuillmarDebugTarget::KernelInterpretersStand() {
  // The asking thread's own interpreter, if it has one, stores nothing while it asks.
  return m_engine.ObjectManager().KernelInterpretersStand(m_engine.GetVM());
}

const ProgramTables& QuillmarDebugTarget::Program() { return m_engine.Program(); }

BuiltinShape QuillmarDebugTarget::ShapeOfClass(int32_t classIndex) {
  if (classIndex < 0) return BuiltinShape::kNone;
  const BuiltinClassIndexes& builtins = m_engine.BuiltinClasses();
  if (classIndex == builtins.array) return BuiltinShape::kArray;
  if (classIndex == builtins.map) return BuiltinShape::kMap;
  if (classIndex == builtins.byteArray) return BuiltinShape::kByteArray;
  // List and Json have no index of their own in the engine's record: looked up by name.
  const ProgramTables& program = m_engine.Program();
  if (classIndex == program.FindClass("List")) return BuiltinShape::kList;
  if (classIndex == program.FindClass("Json")) return BuiltinShape::kJson;
  return BuiltinShape::kNone;
}
