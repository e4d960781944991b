// DebugHooks: what the interpreter tells an attached script debugger, and the
// pause flag through which the debugger holds running threads.
//
// The engine's debugger implements this interface; an interpreter holds a
// pointer to it only while a debug port is configured (null otherwise). A
// set debugger keeps its interpreter's attention word up (Attention.h), so
// the loop looks at it before every node; without one a node pays nothing
// for it.
//
// Threads: every hook runs on the interpreter's own thread and must do its own
// locking. The pause flag is written by debugger threads and polled by
// interpreters in 100 ms sleeps. The debugger reads a stopped interpreter's
// frames while the flag is up: lowering it is a release and the poll an
// acquire, so those reads come before anything the interpreter writes once
// it runs on.
//
// The flag has two levels. The engine's initial stop (kPauseStart) holds
// script steps only, so that a host may load and link meanwhile. A break
// (kPauseBreak) holds the program: an interpreter stands at its safe point
// (QuillmarVM3::Stand) at its next node or native call, on its way back
// from blocking work, and past the end of a full pass's stop, until the
// flag drops. While the debugger reads the stopped program's values
// (readers above 0, only during a break) every interpreter that enters
// kernel mode stands too, and the debugger reads only once every
// interpreter in kernel mode stands (QMDebug::AwaitStandstill): no store is
// in flight beside its reads. The flag, the readers and the marks are
// sequentially consistent, as in the collector's handshake (GCShared.h).
#ifndef QM_ENGINE_VM_DEBUGHOOKS_H
#define QM_ENGINE_VM_DEBUGHOOKS_H

#include <atomic>
#include <cstdint>

class ClassObject;
class FunctionCode;
struct QMObject;
class QuillmarVM3;

// The id the debugger names vm's thread by in its frames and break
// records: the low 32 bits of the owning thread's platform id. Defined with
// the interpreter, so the debugger needs nothing else of its state.
int32_t ThreadIdOf(const QuillmarVM3& vm);

class DebugHooks {
 public:
  // Sleep step of an interpreter held by the pause flag, in milliseconds.
  static constexpr int kPauseSleepMs = 100;

  // The calling line of the script frame about to be pushed (0 before an
  // initialiser).
  virtual void PushFuncLine(QuillmarVM3* vm, int32_t line) = 0;
  // A frame opened: its function, receiving object (or null) and local cell
  // array (null for native functions; valid until the matching PopFuc).
  virtual void PushFunc(QuillmarVM3* vm, FunctionCode* function, ClassObject* self,
                        QMObject* locals) = 0;
  // The frame pushed last closed, on success or failure.
  virtual void PopFuc(QuillmarVM3* vm) = 0;
  // The executing line changed to line in function.
  virtual void CheckBreakPoint(QuillmarVM3* vm, FunctionCode* function, int32_t line,
                               ClassObject* self) = 0;
  // The interpreter ended (its thread detached, or it was ended by index);
  // called before it is freed, so nothing keyed by its address outlives it.
  // On the thread that ends it, under the collector's interpreter-list lock.
  virtual void InterpreterEnded(QuillmarVM3*) {}

  // Levels of the pause flag (0: running).
  static constexpr uint8_t kPauseStart = 1;  // the initial stop: script steps wait
  static constexpr uint8_t kPauseBreak = 2;  // a break: every interpreter stands

  // True while the debugger holds the engine stopped.
  bool Paused() const { return pauseFlag.load(std::memory_order_acquire) != 0; }
  // True while an interpreter stopped at a break holds the program.
  bool AtBreak() const { return pauseFlag.load(std::memory_order_seq_cst) == kPauseBreak; }
  // True while the debugger reads the stopped program's values.
  bool Reading() const { return readers.load(std::memory_order_seq_cst) != 0; }

  std::atomic<uint8_t> pauseFlag{0};
  std::atomic<int32_t> readers{0};

 protected:
  DebugHooks() = default;
  ~DebugHooks() = default;  // never deleted through the interface
};

#endif  // QM_ENGINE_VM_DEBUGHOOKS_H
