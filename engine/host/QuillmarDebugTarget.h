// QuillmarDebugTarget: the engine as its debugger reads it (DebugTarget.h),
// made with the debugger when a debug port is set and owned by it.
#ifndef QM_ENGINE_HOST_QUILLMARDEBUGTARGET_H
#define QM_ENGINE_HOST_QUILLMARDEBUGTARGET_H

#include "DebugTarget.h"

class Quillmar;

class QuillmarDebugTarget final : public DebugTarget {
 public:
  explicit QuillmarDebugTarget(Quillmar& engine) : m_engine(engine) {}

  const char* Root() override;
  ILogger* KernelLog() override;
  bool KernelInterpretersStand() override;
  const ProgramTables& Program() override;
  BuiltinShape ShapeOfClass(int32_t classIndex) override;

 private:
  Quillmar& m_engine;  // outlives the debugger, which it can never be destroyed before
};

#endif  // QM_ENGINE_HOST_QUILLMARDEBUGTARGET_H
