// QMDebug: the engine's script debugger: a call stack per interpreter, the
// break points, the stepping state of stopped interpreters, and the pause
// flag (DebugHooks::pauseFlag) that holds all script execution still.
//
// Interpreters report frames and line changes through the DebugHooks
// operations; when a break point or a step rule fires, the debugger raises
// the pause flag and sends a break frame through its connection; a run
// command (continue, next, step into, step out) from the client lowers it.
//
// Invariants:
//  - Every table and every call stack is read and written under m_lock (a
//    recursive platform lock); the pause flag and the stopped interpreter are
//    written under it too and may be read without it.
//  - A run command lowers the pause flag while it still holds the lock: an
//    interpreter that stops after the command is never released by the
//    command's late lowering.
//  - A stop raises the flag to the break level (DebugHooks.h). A watch
//    request counts itself among the readers, then reads script values only
//    after it has seen every kernel-mode interpreter standing
//    (AwaitStandstill, without the lock, which the interpreters' hooks need
//    to get there) and no release since it began (m_releases, under the
//    lock). So a value is never read beside a store in flight, and a
//    watch's holds never refuse a store of the program.
//  - A call stack holds one record per frame: the call-site line travels with
//    its frame, so a frame pushed without a line (a native entered from the
//    host) or a line without a frame can never shift the lines of other
//    frames. Frames past kMaxFrames are counted, not stored, and their pops
//    uncount them; a pop on an empty stack does nothing.
//  - An interpreter that ends takes its records with it (InterpreterEnded),
//    and stops being the stopped interpreter: a later interpreter at the same
//    address starts clean.
//
// Cost: each hook takes the lock and does one or two map lookups; without a
// debugger the interpreter calls none of them.
#ifndef QM_ENGINE_DEBUGGER_QMDEBUG_H
#define QM_ENGINE_DEBUGGER_QMDEBUG_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DebugHooks.h"
#include "DebugTarget.h"
#include "PlatformLock.h"
#include "QMDebugSocket.h"

struct QMObject;

// One frame of an interpreter's call stack.
struct DebugFrameRecord {
  int32_t callLine = 0;              // the caller's line that entered it; 0 from the host or the engine
  FunctionCode* function = nullptr;
  ClassObject* self = nullptr;       // null for a global function
  QMObject* locals = nullptr;        // the frame's local cells; null for a native function
};

// The stepping record of an interpreter that stopped and was not released by
// continue.
struct BreakIngInfo {
  enum Mode : int32_t { kNone = 0, kNext = 1, kStepInto = 2, kStepOut = 3 };
  std::string file;      // the function's file as the compiler recorded it
  std::string function;  // "Class.method" or "function"
  int32_t lastLine = 0;  // the line last reported for this interpreter
  int32_t threadId = 0;  // low 32 bits of the platform thread id (for the wire only)
  int32_t mode = kNone;
  int32_t savedDepth = 0;  // the call depth when the step command arrived
};

// The call stack of one interpreter.
class VMDebugInfo {
 public:
  static constexpr int32_t kMaxFrames = 1024;

  // The calling line of the next frame pushed (kept until then).
  void SetPendingLine(int32_t line) { m_pendingLine = line; }
  void Push(FunctionCode* function, ClassObject* self, QMObject* locals);
  void Pop();
  // Frames pushed and not popped, those beyond kMaxFrames included.
  int32_t Depth() const { return m_top + m_overflow; }
  // The stored frames, outermost first.
  std::vector<DebugFrameRecord> Frames() const;

 private:
  std::array<DebugFrameRecord, kMaxFrames> m_frames{};
  int32_t m_top = 0;       // stored frames
  int32_t m_overflow = 0;  // frames pushed onto a full stack
  int32_t m_pendingLine = 0;
};

class QMDebug final : public DebugHooks, public DebugCommands {
 public:
  // Made for the engine's debug port; target is what it reads of the engine
  // (null in tests of the tables alone: then no watch request reads a
  // value). The pause flag starts down; the engine raises it at once so
  // that linking waits for the first run command.
  QMDebug(int32_t port, std::unique_ptr<DebugTarget> target);
  ~QMDebug();
  QMDebug(const QMDebug&) = delete;
  QMDebug& operator=(const QMDebug&) = delete;

  // ---- interpreter hooks (the interpreter's own thread) ----
  void PushFuncLine(QuillmarVM3* vm, int32_t line) override;
  void PushFunc(QuillmarVM3* vm, FunctionCode* function, ClassObject* self, QMObject* locals) override;
  void PopFuc(QuillmarVM3* vm) override;
  // Stops (pause flag up, stepping record written, break frame sent) when a
  // break point of the function's debug path holds the line, or when the
  // interpreter's stepping record asks for a stop here.
  void CheckBreakPoint(QuillmarVM3* vm, FunctionCode* function, int32_t line, ClassObject* self) override;
  void InterpreterEnded(QuillmarVM3* vm) override;

  // ---- client commands ----
  // '\' in a path reads as '/'; matching is otherwise exact.
  void AddBreakPoint(const char* path, int32_t line) override;
  // A path shorter than 2 characters clears every break point; otherwise
  // that path's (nothing when it has none).
  void ClearBreakPoint(const char* path) override;
  // Continue: the stopped interpreter's stepping record goes.
  void BreakGo() override;
  // Step over, step into, step out: the stopped interpreter's record takes
  // the mode and the interpreter's current depth.
  void BreakNext() override;
  void BreakStep() override;
  void BreakStepOut() override;

  // Raises the pause flag (the engine's initial stop).
  void Pause() { pauseFlag.store(kPauseStart, std::memory_order_seq_cst); }
  // The initial stop, then the listening thread on the debug port.
  void Start();
  // The client went away, or none can ever attach: break points and
  // stepping records go and the pause flag comes down, so a program nobody
  // watches neither stays stopped nor stops again.
  void ClientGone() override;

  // ---- watch requests (the connection thread); each sends one frame ----
  // A path expression in frame f (0 = innermost): a value frame, else the
  // error frame.
  void DebugPrint(const char* expression, int32_t frame) override;
  // A plain name (after leading "super" elements) in frame f.
  void DebugProperty(const char* expression, int32_t frame) override;
  // The stopped interpreter's call stack, innermost first.
  void DebugStack() override;

  // The lock-word owner id with which the connection thread takes shared
  // holds on inspected objects: an interpreter index the engine set aside
  // for the debugger (0: none, nothing is held and contents are not read).
  void SetReaderIndex(int32_t index) { m_readerIndex = index; }
  int32_t ReaderIndex() const { return m_readerIndex; }

  QMDebugSocket& Connection() { return m_connection; }
  int32_t Port() const { return m_port; }
  // The interpreter that stopped last (null: none, or it ended).
  QuillmarVM3* StoppedInterpreter() const { return m_stopped.load(std::memory_order_acquire); }

  // ---- inspection (under the lock) ----
  std::vector<DebugFrameRecord> Frames(QuillmarVM3* vm);
  int32_t Depth(QuillmarVM3* vm);  // 0 without a call stack
  bool HasStack(QuillmarVM3* vm);
  bool HasSteppingRecord(QuillmarVM3* vm);
  // The break points, paths as stored.
  std::map<std::string, std::vector<int32_t>> BreakPoints();

 private:
  VMDebugInfo& StackOf(QuillmarVM3* vm);  // made on first use
  void Stop(QuillmarVM3* vm, FunctionCode* function, int32_t line);
  void SetStepMode(int32_t mode);
  // The command's lowering, under the lock; a release, so that what the
  // debugger read of the stopped interpreter comes before its next step.
  void Release() {
    m_releases.fetch_add(1, std::memory_order_relaxed);
    pauseFlag.store(0, std::memory_order_release);
  }
  // With the caller counted among the readers: waits, without the lock,
  // until a break holds the program and every interpreter in kernel mode
  // stands at its safe point (the calling thread's own aside); from then on
  // none moves while the caller reads, unless a release comes. False when
  // no break holds it, or when one has not stood within kStandstillMs (a
  // long native call that does not wait in blocking mode): the request is
  // then answered with the error frame.
  bool AwaitStandstill();
  // The start of a watch request: whether it may read the stopped program,
  // given the releases counted before its AwaitStandstill. Under the lock.
  bool StillStanding(bool stood, uint64_t releasesBefore) const {
    return stood && m_releases.load(std::memory_order_relaxed) == releasesBefore;
  }
  // The frame an evaluation reads: frame index f counted from the innermost;
  // an index outside the stack selects the innermost. False when no
  // interpreter is stopped with a frame. Under the lock.
  bool SelectFrame(int32_t f, DebugFrameRecord& out);
  // Sends value's record, expanded (kind 14).
  void SendValue(const QMObject& value);

  // How long a watch request waits for the program to stand still.
  static constexpr int32_t kStandstillMs = 5000;

  // Declared before the connection, whose threads call into it: made
  // before them and gone after them. Null in tests of the tables alone.
  std::unique_ptr<DebugTarget> m_target;
  PlatformLock m_lock;
  std::atomic<QuillmarVM3*> m_stopped{nullptr};  // written under m_lock
  std::atomic<uint64_t> m_releases{0};           // pause lowerings; written under m_lock
  QMDebugSocket m_connection;
  std::map<QuillmarVM3*, BreakIngInfo> m_stepping;                   // m_lock
  std::map<QuillmarVM3*, std::unique_ptr<VMDebugInfo>> m_stacks;     // m_lock
  std::map<std::string, std::vector<int32_t>, std::less<>> m_breakPoints;  // m_lock; debug path -> lines
  int32_t m_port;
  int32_t m_readerIndex = 0;
};

#endif  // QM_ENGINE_DEBUGGER_QMDEBUG_H
