// QuillmarVM3: the interpreter of one attached thread.
//
// Every script function, initialiser and host call that runs on a thread runs
// on that thread's interpreter. The object holds the fixed stacks that the
// dispatch loop and the node handlers share, the thread's three pools, the
// pending exception, the thread-local store of the script, and the fields
// through which the collection thread and the debugger coordinate with the
// running thread. It has no base class and no virtual members.
//
// Threads and the collector:
//  - the interpreter runs only on its own thread; its stacks, pools, epoch
//    copies and held locks are that thread's alone, except that the
//    collection thread reads the stacks and moves the old list while the
//    interpreter stands at its safe point, is outside or blocking, or ended;
//  - the mode (0 outside, 1 kernel, 2 blocking) tells a full pass whom to
//    wait for: only kernel-mode interpreters must stand at their safe point;
//  - safe point: an interpreter that finds the stop flag raised marks itself
//    as standing, sleeps until the flag drops (woken by the drop), clears the mark
//    and looks at the flag once more (a new pass may have been raised in
//    between), parking again when it is up. Every mode change writes the mode
//    first and then does the same. Mode, mark and stop flag are sequentially
//    consistent atomics (see GCShared.h for the handshake);
//  - the debugger's pause is a second reason to stand, with the same mark
//    and handshake (DebugHooks.h): the interpreter stands at its next node
//    or native call, on its way back from blocking mode during a break, and
//    stays standing past a full pass's end until the break ends; a host's
//    entry into kernel mode stands while the debugger reads. So once the
//    debugger, reading, has seen every kernel-mode interpreter standing,
//    none moves until it has read;
//  - the pool passes run here, between two nodes, when the collection thread
//    has advanced an epoch, and when the pools have handed out more than
//    their budget since the last paced pass (AllocationPacer.h); an
//    interpreter not running script runs none.
//
// Roots (the rule every step keeps): a full pass frees every old object it
// does not reach, whatever its reference count, and it reaches objects only
// from the interpreter's stacks (operand, result, CatchInfo, BracketCatch,
// ForEachCatch, argument lists, receivers, locals), its young list and its
// local store, never from C++ locals. So a value a step holds across
// anything that can reach a safe point (a call into script or native code, a
// bracket or container hook, a mode change, an explicit SafePoint) stays on
// an interpreter stack until the step no longer needs it: the step reads it
// in place and pops it afterwards, and a hook's object and argument list sit
// on the this and argument stacks while the hook runs. A reference count
// only keeps an object from the pools' passes.
//
// Running script: CallFunc runs one script function in a frame of its own
// (Dispatch.cpp): it binds the arguments, executes the node list by type code
// through a dense label table (one indirect jump per node, after one poll of
// the attention word), and closes the frame; a call from one script
// function to another opens the callee's frame in a frame slot and runs it
// in the same loop activation, without native recursion. A failing step leaves one
// pending exception; the frame adds a stack line and unwinds to the innermost
// try block it opened (ExceptionError, ControlFlow.cpp), or fails with every
// stack cut back to its entry depths. Node handlers return false after
// storing the pending exception; none of them throws.
//
// What it takes from the engine above it: the interpreter knows neither the
// host nor the built-ins, the debugger or the compiler. The linked program
// arrives as ProgramTables (filled by linking, read-only once script runs);
// natives and hooks receive the engine as the public IQuillmar; a debugger
// is a DebugHooks, which the debugger implements and the host sets; the
// collector's logging goes to an ILogger the host hands it. So this
// folder compiles with only its own, the public and the support library's
// headers (tests/check_includes.sh holds it to that).
//
// Lifecycle: the engine creates one per attached thread (outside mode, index
// and thread id set by the attaching code); when the thread ends it is
// handed to the collection thread, which deletes it: its pools' contents then
// join the collection thread's lists. All stacks are empty between top-level
// calls.
#ifndef QM_ENGINE_VM_QUILLMARVM3_H
#define QM_ENGINE_VM_QUILLMARVM3_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClassObjectGC.h"
#include "CodeBase.h"
#include "DebugHooks.h"
#include "FusedSteps.h"
#include "GCShared.h"
#include "HandleGC.h"
#include "HeldLocks.h"
#include "IQMObject.h"
#include "LockWord.h"
#include "Operators.h"
#include "QMObject.h"
#include "QMString.h"
#include "VMStack.h"

struct BePushValue;
class ClassCode;
class CodeBase;
class CodeCall3;
class CodeCatch3;
class CodeCallBracket3;
class CodeCallBracketSet3;
class CodeEAndEOr3;
class CustomClassCode;
class CodeForEach3;
class CodeFusedElement;
class CodeFusedMath;
class CodeForEachNext3;
class CodeGoto3;
class CodeMath3;
class CodeMathAssign;
class CodeMoveNameObj;
class CodeMoveNameObjConst;
class CodeNew3;
class CodePrint3;
class CodeReturn3;
class CodeSelfAddDec3;
class CodeSuperInit3;
class CodeSwitch3;
class CodeTryCatch3;
class FunctionCode;
class QMObjectList;
struct FuncCallBack;
struct OperandRoot;
struct PropertyBase;

// The thread modes.
enum THREAD_MODE : int32_t {
  THREAD_MODE_OUTSIDE = 0,   // no script running: a full pass does not wait
  THREAD_MODE_KERNEL = 1,    // running script: a full pass waits for the safe point
  THREAD_MODE_BLOCKING = 2,  // blocking native work, no script values: not waited for
  // Ended from another thread (by index) while in outside mode: the
  // interpreter's pools went to the collection thread; its own thread's next
  // mode change answers this value and must not touch the interpreter further.
  THREAD_MODE_ENDED = 3,
};

// One activation of a script function: kept on the native stack of the
// CallFunc that opened it, or, for a script-to-script call the dispatch loop
// runs in the caller's activation, in the interpreter's frame slots.
// Handlers that jump write index; handlers that unwind or return read and
// change the rest.
struct CallFrame {
  CallFrame() = default;
  // Each member is written once when the frame opens.
  CallFrame(FunctionCode* fn, ClassObject* receiver, QMObject* cells, int32_t count, const StackMarks& marks)
      : function(fn), self(receiver), locals(cells), localCount(count), entry(marks) {}

  FunctionCode* function = nullptr;
  ClassObject* self = nullptr;         // the receiving object, or null
  QMObject* locals = nullptr;          // the frame's cells, one per local slot
  int32_t localCount = 0;
  int32_t index = 0;                   // the node being executed
  StackMarks entry;                    // the stacks after the arguments were taken
  int32_t lastLine = 0;                // the line last announced to the debugger
  // A return is passing through the finally parts of enclosing try blocks:
  // its result (if any) waits on the operand stack. The try blocks it passes
  // through are those below returnTryDepth; blocks opened above that depth
  // lie inside a finally part and do not end the return when they catch.
  // A break or continue is passing through the finally parts of the try
  // blocks it leaves: it lands at jumpTarget once the try stack is back at
  // jumpTryDepth. jumpFinallyDepth is the depth of the block whose finally
  // part runs for it; an exception that escapes that part drops the jump, as
  // a return inside it does. The depths and the target are written when the
  // return or jump starts and read only while its flag is set.
  bool returning = false;
  bool jumping = false;
  int32_t returnTryDepth = 0;
  int32_t jumpTarget = 0;
  int32_t jumpTryDepth = 0;
  int32_t jumpFinallyDepth = 0;
  // A frame the loop opened in its caller's activation: the caller's frame
  // (resumed at its index, the call node), the call node (a CodeCall3 whose
  // flags say where the result goes, or the CodeNew3 of a constructor) and
  // the debugger told of the frame. Null for a frame whose end ends the
  // loop's activation.
  CallFrame* caller = nullptr;
  CodeBase* callNode = nullptr;
  DebugHooks* hooks = nullptr;
  // The object a constructor frame builds (it holds the creation
  // reference until LeaveFrame finishes it); null for every other frame.
  // Written by EnterNew only and cleared when that frame leaves, so that
  // opening a frame in a slot need not write it.
  ClassObject* made = nullptr;
};

// What a control-flow step asks of the loop.
enum class StepResult : uint8_t {
  kNext,        // continue at index + 1
  kFailed,      // an exception is pending: add this frame's line and unwind
  kFinished,    // the function returned: its result is on the operand stack
  kFrameFailed, // unwinding found no try block: fail the frame (line already added)
};

// How a compound assignment or increment reaches the cell it changes, and
// what it holds until it is done: ReleaseTarget gives all of it back (and the
// held-lock list of a path walk), on success and on failure alike.
struct AssignTarget {
  QMObject* cell = nullptr;              // null: the step changes nothing
  LockWord* exclusive = nullptr;         // held exclusively while the cell changes
                                         // (a path's other holds are in heldLocks)
  ClassObject* owner = nullptr;          // an object reference dropped afterwards
  QMObject popped;                       // a popped path root, released afterwards
};

// What a name of a resolving node denotes: the resolved code and the index
// to store in the node's index operand (a plain one, or the index half of
// the node's PropertyBase: exactly one of the two is set).
struct NameLookupResult {
  int32_t code = -1;
  int32_t index = -1;
  std::atomic<int32_t>* indexOperand = nullptr;
  PropertyBase* operand = nullptr;
};

// Which node family resolves a target: the two name a refused member lock
// differently, and a held property (kind 7) is a target of increments only.
enum class TargetUse : uint8_t { kIncrement, kCompound };

class QuillmarVM3 {
 public:
  // Stack capacities, in entries.
  static constexpr int32_t kOperandStackSize = 2048;
  static constexpr int32_t kResultStackSize = 1024;
  static constexpr int32_t kCatchInfoStackSize = 1024;
  static constexpr int32_t kBracketStackSize = 1024;
  static constexpr int32_t kForEachStackSize = 1024;
  static constexpr int32_t kTryCatchStackSize = 2048;
  static constexpr int32_t kArgumentStackSize = 1024;
  static constexpr int32_t kThisStackSize = 1024;
  static constexpr int32_t kLocalStackSize = 1024;
  // Active script frames allowed at once; the next call fails.
  static constexpr int32_t kMaxCallDepth = 666;
  // Cells each activation of the dispatch loop lends to the frames its call
  // steps open: a callee with no more cells than this needs none of its own.
  static constexpr int32_t kSpareCells = 16;
  // Cells shared by the frames the loop opens inside its own activation (a
  // callee that does not fit the room left runs in a frame of its own).
  static constexpr int32_t kFrameArenaCells = 4096;
  // Yields of a newcomer waiting for a lone interpreter to leave lone mode
  // (it does so at its next node) before it sleeps between looks.
  static constexpr int32_t kLoneYields = 1000;

  // Allocates the stacks (empty), builds the pools for gc's engine, points
  // at gc's stop flag; index, thread id, depth, mode, mark and epoch copies
  // 0; no pending exception, no debugger, no local store.
  explicit QuillmarVM3(GCShared& gc);
  // Hands the pools over (HandOver) and frees the stacks.
  ~QuillmarVM3();

  QuillmarVM3(const QuillmarVM3&) = delete;
  QuillmarVM3& operator=(const QuillmarVM3&) = delete;

  // Turns the top of the operand stack into a handed-out handle for a caller
  // outside the interpreter: the value moves into a new handle (no count
  // changes), which is put in state 1 and pins its object; the stack loses
  // its top. Null only when the operand stack is empty (a bug of the caller).
  QMObjectHandle* GetReturn();

  // Stores QMStackFullException as the pending exception (unless one is
  // pending already, which then stays) and answers false, so a handler can
  // write `return RaiseStackFull();` for a full stack.
  bool RaiseStackFull();

  // Pushes entry on one of the stacks; a full stack raises as RaiseStackFull
  // and answers false (nothing pushed: the caller still owns what entry
  // refers to and must release it).
  template <typename T>
  [[nodiscard]] bool CheckedPush(VMStack<T>& stack, const T& entry) {
    if (stack.Push(entry)) [[likely]] return true;
    return RaiseStackFull();
  }

  // Writes the mode, then waits at the safe point while a full pass holds the
  // stop flag, and, entering kernel mode, while the debugger reads a stopped
  // program (back from blocking mode: while it holds one at a break);
  // answers the mode replaced. An ended interpreter keeps its mode:
  // the answer is THREAD_MODE_ENDED and nothing else happens.
  int32_t ChangeMode(int32_t newMode);
  // Marks an interpreter in outside mode as ended (another thread ends it by
  // index). False, with nothing changed, in any other mode: its thread is
  // running script, doing blocking work, or has ended already. The mode is
  // swapped atomically, so the owner's concurrent mode change and this call
  // cannot both succeed.
  bool MarkEnded() {
    int32_t expected = THREAD_MODE_OUTSIDE;
    return mode.compare_exchange_strong(expected, THREAD_MODE_ENDED, std::memory_order_seq_cst);
  }
  bool Ended() const { return mode.load(std::memory_order_seq_cst) == THREAD_MODE_ENDED; }
  // Runs on the collection thread after the thread ended: deletes a pending
  // exception, releases the local store, then hands the object pool, the
  // handle pool and the string pool over to the collection thread, in this
  // order. Running it again does nothing more (the destructor runs it too).
  void HandOver();
  int32_t Mode() const { return mode.load(std::memory_order_seq_cst); }
  // True while the thread stands at its safe point.
  bool AtSafePoint() const { return safePoint.load(std::memory_order_seq_cst) != 0; }

  // Lone mode. While an interpreter is the only one registered with its
  // engine's collector, no other thread can touch a member's lock word (only
  // interpreters take them, and every thread that touches script values owns
  // one), so the member fast road (MemberAccess.h) checks the word with a
  // plain load and records an exclusive hold with a plain store instead of
  // the locked instructions; the answers and the words are the same. The
  // in-place element road (ElementAccess.h) does the same with container
  // words, which the engine's object-lock operations also take from a
  // thread outside kernel mode: those wait for lone mode to end first
  // (WaitOutLoneHolder).
  //  - Lone mode lasts only while script runs in kernel mode (call depth
  //    above 0): it is entered by the outermost CallFunc, by a return to
  //    kernel mode under a call, and at a node's attention poll; it ends
  //    when the depth drops to 0 and when kernel mode ends. A host thread in
  //    kernel mode between calls may so wait for other threads freely.
  //  - Entering counts the interpreter in gc.loneHolders first and then
  //    checks that gc.interpreters is 1, while a newcomer is counted in
  //    gc.interpreters first and checks gc.loneHolders on its way into
  //    kernel mode; both sequentially consistent, so at least one of the
  //    two sees the other.
  //  - The lone interpreter also leaves at the first attention poll (or
  //    nested kernel entry, or debugger pause step) that finds another
  //    interpreter registered: every change of the count raises every
  //    attention word. Those come between nodes or inside a native, and the
  //    plain steps are straight-line code, so no plain check is in flight;
  //    an exclusive hold taken alone is in the word and stays valid.
  //  - A newcomer that finds a lone holder waits, standing at its safe point
  //    (a full pass the lone interpreter parks for does not wait for it),
  //    until the holder has left (release); everything the holder did
  //    alone happens before the newcomer's first step. Script that waits
  //    for another thread's script must do so in blocking mode, as it must
  //    for a full pass already.
  //  - Re-entry after the others have gone reads the count they lowered, so
  //    their last accesses happen before the plain ones.
  // Counts this interpreter as registered (the collector's registry does,
  // before the interpreter runs script) and takes it back out (on its own
  // thread or, while it is in outside mode, on any), leaving lone mode.
  void JoinEngine();
  void LeaveEngine();
  // True while in lone mode (own thread only).
  bool Lone() const { return lone; }
  // For an attached thread about to change an object's lock word outside
  // kernel mode (the engine's object-lock operations): waits while another
  // interpreter is lone, whose plain checks of container words
  // (ElementAccess.h) must not meet this thread's locked ones. The lone one
  // leaves at its next node: this thread's registration raised its
  // attention word. Registered first, loaded after, as on the way into
  // kernel mode.
  void WaitOutLoneHolder() {
    if (!lone && gc.loneHolders.load(std::memory_order_seq_cst) != 0) [[unlikely]] AwaitNoLoneHolder();
  }
  // One call level less (a frame or a native call ends); lone mode ends
  // with the outermost.
  void DropDepth() {
    if (--callDepth == 0 && lone) [[unlikely]] LeaveLone();
  }

  // Safe point: when a full pass holds the stop flag, stand still until it
  // drops (and, should a break of the debugger have come meanwhile, until
  // that ends too). Called when the attention word is up before a node, and
  // where a step reaches native code.
  void SafePoint() {
    if (stopFlag->load(std::memory_order_seq_cst) != 0) [[unlikely]] Park();
  }
  // The debugger's pause, met before a node or at a native call's entry:
  // while the debugger holds the engine (its initial stop or a break), stand
  // at the safe point, then at the safe point proper. Only with a debugger.
  void StandInPause() {
    if (debugger->Paused()) [[unlikely]] Stand(DebugHold::kPause);
  }

  // Runs the pool passes whose epoch the collection thread has advanced: the
  // young pass for the young epoch; the string, handle, object free-list and
  // small passes, in this order, for the small epoch; then the paced passes
  // when the pools spent their budget (the pacer raises the attention word
  // when they do). Called before a node when the attention word is up.
  void RunDuePasses() {
    const int32_t young = gc.youngEpoch.load(std::memory_order_relaxed);
    if (young != youngEpochCopy) [[unlikely]] {
      youngEpochCopy = young;
      RunYoungPass();
    }
    const int32_t small = gc.smallEpoch.load(std::memory_order_relaxed);
    if (small != smallEpochCopy) [[unlikely]] {
      smallEpochCopy = small;
      RunSmallPasses();
    }
    if (pacer.Due()) [[unlikely]] RunPacedPasses();
  }
  // The passes the pools' allocations call for: a young pass that does not
  // age, then the small passes, in the order of the epoch passes; then a new
  // budget for what is still listed.
  void RunPacedPasses();
  // The young pass of the young epoch, then TellListed (out of the
  // dispatch loop's inlined code).
  void RunYoungPass();
  // Tells the collector how many objects this interpreter's lists hold.
  void TellListed();
  // The same from a full pass while this interpreter stands still (never asks).
  void TellListedFromCollector() {
    const int32_t listed = objectPool.YoungList().Count() + objectPool.OldList().Count();
    gc.listedInPools.fetch_add(listed - toldListed, std::memory_order_relaxed);
    toldListed = listed;
  }

  // Drops the local-store handle, when one is set (the interpreter ends).
  void ReleaseLocalStore();

  // ---- running script (Dispatch.cpp) ----

  // Runs the script function fn with argCount arguments (-1: exactly its
  // parameter count) taken from the top of the operand stack, last argument
  // on top, and self as receiver (null for a function). True: the function
  // completed; when it returns a value (returns-value flag), the value is on
  // the operand stack. False: the exception is pending, every stack is back
  // at its depth on entry minus the arguments, and the frame added one stack
  // line. At the call depth limit no frame opens: the arguments stay on the
  // operand stack for the caller's unwinding.
  bool CallFunc(FunctionCode* fn, int32_t argCount, ClassObject* self);

  // ---- calls (Calls.cpp) ----

  // Calls fn (script or native) with argc arguments on the operand stack,
  // first argument deepest, and self as receiver (null for a function), and
  // delivers its result: dropped when discard is set, onto the result stack
  // when toResultStack is set, else onto the operand stack; a callee that
  // returns nothing delivers null. A native method runs under self's lock
  // word (exclusive for PARM_COUNT_NATIVE_EXCLUSIVE, else shared). False: the
  // exception is pending. At the call depth limit nothing is called and the
  // arguments stay on the operand stack for the caller's unwinding; in every
  // other outcome they are consumed. A native that stores an exception has
  // its returned value delivered before the call fails.
  // spare: the calling loop's spare cells (kSpareCells), which a script
  // callee that fits them takes for its frame; null when there are none.
  bool RunCall(int32_t argc, int32_t line, bool discard, FunctionCode* fn, ClassObject* self,
               bool toResultStack, QMObject* spare = nullptr);

  // Entry for the engine's host and native calls into script: calls fn with
  // the argc state-0 argument handles of args (made from this interpreter's
  // handle pool; all of them consumed, whatever the outcome) and self as
  // receiver. True: *result is a handed-out handle (state 1) the caller
  // releases, or null when fn returns nothing. False: the exception is
  // pending, *result is null and nothing the call made is left behind (the
  // operand stack is back at its depth before the arguments).
  bool CallFunc(FunctionCode* fn, QMObjectHandle** args, int32_t argc, QMObjectHandle** result,
                ClassObject* self);

  // Method calls through the node's property path from a root value (a
  // local, a value taken from the result stack), and from a variable's handle
  // (a global or module variable, a member of this), which is held shared
  // while the path is resolved and given back before the call. The Super
  // forms honour the path's super counts. The receiver holds one reference
  // of the call's own until the call has returned.
  bool RunCallObj(const CodeCall3* node, const QMObject& root);
  bool RunCallObjSuper(const CodeCall3* node, const QMObject& root);
  bool RunCallObjLock(const CodeCall3* node, QMObjectHandle* rootHandle);
  bool RunCallObjSuperLock(const CodeCall3* node, QMObjectHandle* rootHandle);

  // Releases a handed-out handle this interpreter's code received (result of
  // a native function, of GetReturn): drops its pin and reference and returns
  // it to the handle pool.
  void ReleaseHandle(QMObjectHandle* handle);

  // ---- function values (Invoke.cpp) ----

  // f.invoke(...) on a value, on a variable's value (the variable's handle
  // held shared only while the value is copied: the variable may be written
  // during the call), and on the value read through the node's path from a
  // root value or a variable's handle. A value that is no function value, or
  // whose target no longer exists, raises QMClassFuncNotFindException
  // (value, "invoke"). The invoked value stays alive through a reference of
  // the call's own.
  bool RunInvokeCall(const CodeCall3* node, const QMObject& value);
  bool RunInvokeCallLock(const CodeCall3* node, QMObjectHandle* variable);
  bool RunInvokeCallObj(const CodeCall3* node, const QMObject& root);
  bool RunInvokeCallObjLock(const CodeCall3* node, QMObjectHandle* rootHandle);
  // The function a function value names: a method by its index through the
  // bound object's class chain, a global function by its index in the
  // program's vector; null when there is none.
  FunctionCode* FunctionOf(const FuncCallBack* function) const;

  // ---- member access through property paths (MemberAccess.cpp) ----
  //
  // The walks leave the shared holds they take in heldLocks; the operation
  // that called them gives them back (HeldLockGuard) before it returns, on
  // success and failure alike. A failed walk has the exception pending and
  // has taken no exclusive hold.

  // The final member's handle of path from root: held shared (read) or
  // exclusively (forWrite; the caller releases it with ReleaseExclusive).
  // ownerOut, when given, receives the object owning that member.
  QMObjectHandle* GetClassProObj(const QMObject& root, const MemberPath& path, bool forWrite,
                                 ClassObject** ownerOut);
  QMObjectHandle* GetClassProObjSuper(const QMObject& root, const MemberPath& path,
                                      const std::vector<int32_t>& superCounts, bool forWrite,
                                      ClassObject** ownerOut);
  // The write walk's answer, with one member of an object taken on the
  // inline road first (MemberAccess.h).
  QMObjectHandle* HoldMemberForWrite(const QMObject& root, const MemberPath& path,
                                     const std::vector<int32_t>& superCounts);
  // The read walk that also accepts a method as the last name: then answers
  // null and stores in *funcOut a new function value (count 0) bound to the
  // object owning the method (which gains one reference).
  QMObjectHandle* GetClassProObjOrFunc(const QMObject& root, const MemberPath& path,
                                       FuncCallBack** funcOut);
  QMObjectHandle* GetClassProObjOrFuncSuper(const QMObject& root, const MemberPath& path,
                                            const std::vector<int32_t>& superCounts, FuncCallBack** funcOut);
  // The method the last name of path denotes in the object the other names
  // reach, found by name from that object's class up. On success the
  // receiver (*receiverOut) has gained one reference, which the caller drops
  // after the call, and heldLocks is already given back.
  FunctionCode* GetClassFunc(const QMObject& root, const MemberPath& path,
                             ClassObject** receiverOut);
  FunctionCode* GetClassFuncSuper(const QMObject& root, const MemberPath& path,
                                  const std::vector<int32_t>& superCounts, ClassObject** receiverOut);

  // Stores through a path from a root value: the value popped from the
  // operand stack (its reference moves into the member) or a constant (no
  // reference). A failed store leaves the popped value on the stack. The
  // forms without super counts are inline (MemberAccess.h).
  bool RunMovObj(const MemberPath& path, const QMObject& root);
  bool RunMovObjSuper(const MemberPath& path, const std::vector<int32_t>& superCounts,
                      const QMObject& root);
  bool RunMovObjConst(const MemberPath& path, const QMObject& constant, const QMObject& root);
  bool RunMovObjConstSuper(const MemberPath& path, const std::vector<int32_t>& superCounts,
                           const QMObject& constant, const QMObject& root);
  // The same from a variable's handle, held shared during the store
  // (conflict: QMSyncException with the node's root name).
  bool RunMovNameObj(const CodeMoveNameObj* node, QMObjectHandle* rootHandle);
  bool RunMovNameObjConst(const CodeMoveNameObjConst* node, QMObjectHandle* rootHandle);

  // Pushes a copy of a variable's value, read under a shared hold of its
  // handle (conflict: QMSyncException with name).
  bool RunPushObject(const std::string& name, QMObjectHandle* variable);
  // Pushes the member (a copy) or bound method value that path reaches from
  // a variable's handle, held shared meanwhile (conflict: rootName).
  bool RunPushObjLock(const std::string& rootName, const MemberPath& path,
                      QMObjectHandle* rootHandle);
  bool RunPushObjLockSuper(const std::string& rootName, const MemberPath& path,
                           const std::vector<int32_t>& superCounts, QMObjectHandle* rootHandle);

  // ---- object creation (ObjectCreate.cpp) ----

  // new (the loop's step): creates the class's object, runs the member
  // initialisers root level first, then the constructor with the node's
  // arguments (without one the arguments are dropped), and pushes the
  // object unless the node discards it; on failure the object is left to
  // the pools. A constructor that is a script function fitting the arena,
  // with no debugger, runs as a frame in a frame slot (the loop runs it;
  // LeaveFrame finishes the object); otherwise the step completes here
  // (answering &caller). Null with the exception pending when it failed.
  [[gnu::noinline]] CallFrame* EnterNew(CodeNew3* node, CallFrame& caller);
  bool RunExtend(const CodeNew3* node);
  // The class a new node names; null with the exception pending when there
  // is none or it is abstract. Its first resolution of the name (-1,
  // raised, when none), and its failure.
  ClassCode* ClassToMake(CodeNew3* node, const FunctionCode* running);
  [[gnu::noinline, gnu::cold]] int32_t ResolveClassToMake(CodeNew3* node, const FunctionCode* running);
  [[gnu::noinline, gnu::cold]] ClassCode* RaiseNotMade(const CodeNew3* node, const ClassCode* cls);
  // The end of new: the object goes onto the operand stack (unless the node
  // discards it) and into the young list; when built is false or the push
  // fails, the creation reference is dropped instead.
  bool FinishNew(const CodeNew3* node, ClassObject* object, bool built);
  // super(...): runs the constructor of the parent of the level self is
  // being constructed as, with self viewed as that parent meanwhile (without
  // one the arguments are dropped).
  bool RunSuperInit(const CodeSuperInit3* node, ClassObject* self, FunctionCode* running);
  // Runs the member initialisers of level and its ancestors, ancestors
  // first, each with object viewed as its own level.
  bool RunClassNewGlobeInitFunc(ClassObject* object, ClassCode* level);

  // ---- print (PrintCapture.cpp) ----

  // Writes one value as one line to the print channel (priority debug, tag
  // "quillmar").
  void RunPrint(const QMObject& value);

  // The depths of every stack a frame or try block cuts back to.
  StackDepths Depths() const {
    return {operandStack.Depth(), resultStack.Depth(),  catchInfoStack.Depth(),
            bracketStack.Depth(), forEachStack.Depth(), tryCatchStack.Depth()};
  }
  // The same as marks, and the depths that marks stand for.
  StackMarks Marks() const {
    return {operandStack.Mark(), resultStack.Mark(),  catchInfoStack.Mark(),
            bracketStack.Mark(), forEachStack.Mark(), tryCatchStack.Mark()};
  }
  StackDepths DepthsAt(const StackMarks& marks) const {
    return {operandStack.DepthAt(marks.operand), resultStack.DepthAt(marks.result),
            catchInfoStack.DepthAt(marks.catchInfo), bracketStack.DepthAt(marks.bracket),
            forEachStack.DepthAt(marks.forEach), tryCatchStack.DepthAt(marks.tryCatch)};
  }

  // Unwinds the pending exception of a failed step at frame.index to the
  // innermost try block of the frame (ControlFlow.cpp): 0 when one takes it
  // (frame.index is set, the loop goes on at index + 1); 1 when none does
  // (the frame fails). The try block's stacks are cut back to their depths.
  int32_t ExceptionError(CallFrame& frame);

  // ==== state ====
  //
  // Grouped by who may touch it. Within each group the fields the engine's
  // host, built-ins, debugger and tests read or set are public; the rest is
  // private to the interpreter and to the two VM classes that need it (the
  // collector's registry and the object pool, friends below). The
  // declaration order is the object's layout, kept as the dispatch loop was
  // measured with it: the identity and the stacks first.

  // ---- identity ----
  // Written by the attaching code before the interpreter runs script, then
  // only read: index is the owner id in every lock word it takes, so it never
  // changes while a hold of this interpreter may be recorded anywhere.
  int32_t threadId = 0;   // low 32 bits of the owning thread's platform id
  int32_t index = 0;      // 1..65535 once attached; the owner id in lock words

  // ---- frames and stacks ----
  // Own thread only, except that the collection thread reads the root stacks
  // (GCMark.cpp) while the interpreter stands at its safe point, is outside
  // or blocking, or ended. Every value a step holds across a safe point lies
  // on one of these stacks (the roots rule above). All are empty, callDepth is
  // 0, the arena is all free and heldLocks is empty between top-level calls.
  int32_t callDepth = 0;  // active script frames (at most kMaxCallDepth)

  VMStack<QMObject> operandStack{kOperandStackSize};     // expression values, arguments, results
  VMStack<QMObject> resultStack{kResultStackSize};       // values set aside by calls for S2 forms
  VMStack<CatchInfo> catchInfoStack{kCatchInfoStackSize};
  VMStack<BracketCatch> bracketStack{kBracketStackSize};
  VMStack<ForEachCatch> forEachStack{kForEachStackSize};
  VMStack<TryCatchCatch> tryCatchStack{kTryCatchStackSize};
  VMStack<QMObjectList*> argumentStack{kArgumentStackSize};   // native calls in progress (roots)
  VMStack<ClassObject*> thisStack{kThisStackSize};            // receivers of calls in progress (roots)
  VMStack<FrameCells> frameCellStack{kLocalStackSize};        // each active frame's local cells

 private:
  // The frames the loop opens for script-to-script calls: the slot of
  // depth d is that of a frame opened at call depth d (the depth limit
  // bounds them), its cells taken from the arena in call order, so
  // frameArenaTop only moves back to where the frame that took cells found
  // it. Made at the interpreter's first such call (null, with no room,
  // until then).
  std::unique_ptr<CallFrame[]> frameSlots;

 public:
  std::unique_ptr<QMObject[]> frameArena;
  QMObject* frameArenaTop = nullptr;

 private:
  QMObject* frameArenaEnd = nullptr;
  char scratch[64] = {};  // formatting buffer (switch keys of function values)

 public:
  HeldLockList heldLocks;  // shared holds of the property path being walked

  // The pending exception, owned; null when none. Native code stores into
  // this slot through its exception out-parameter.
  IQMException* exception = nullptr;
  // Whether the last call into script that a host made on this thread (with
  // no script running) failed; the engine's QuillmarCallFailed answers it.
  bool hostCallFailed = false;

  // ---- attention and modes ----
  // How the collection thread and the debugger coordinate with the running
  // thread. mode, safePoint and the collector's stop flag are sequentially
  // consistent (the handshake of GCShared.h): the interpreter stores its
  // mode or mark and then loads the flag, so a full pass never reads the
  // roots of an interpreter that runs script. The attention word is up
  // whenever anything here needs a look before the next node (Attention.h):
  // only the loop lowers its transient bit, and the debugger's bit stays for
  // as long as a debugger is set.
 private:
  GCShared& gc;  // the engine's collector side and program tables; outlives this
  // Polled once per node: non-zero when the loop must look at the epochs,
  // the debugger or the stop flag before the node (Attention.h). Raised by
  // the collector's signals and a set debugger; lowered by the loop.
  std::atomic<uint32_t> attention{0};

 public:
  // The engine's debugger, null without a debug port; set when the thread
  // attaches, before it runs script.
  DebuggerSlot debugger{attention};

  std::atomic<int32_t> mode{THREAD_MODE_OUTSIDE};  // THREAD_MODE
  std::atomic<uint8_t> safePoint{0};               // 1 while standing at the safe point
  std::atomic<bool> registered{false};  // counted in gc.interpreters (JoinEngine)

 private:
  bool lone = false;  // in lone mode (JoinEngine); own thread only
  // Links in the collector's interpreter list, under its registry lock.
  QuillmarVM3* collectorNext = nullptr;
  QuillmarVM3* collectorPrev = nullptr;

  // ---- pools ----
  // The thread's three pools and their pacing: own thread only, until the
  // interpreter ends and HandOver gives their contents to the collection
  // thread. A full pass reads the young list only while the interpreter
  // stands still. The epoch copies trail the collector's epochs: a pass runs
  // when they differ (RunDuePasses).
 public:
  AllocationPacer pacer{attention};  // what the pools handed out since the last paced pass
  HandleGC handlePool;
  StringGC stringPool;
  ClassObjectGC objectPool;

  int32_t smallEpochCopy = 0;  // the last small epoch acted on (own thread only)
  int32_t youngEpochCopy = 0;  // the last young epoch acted on (own thread only)

 private:
  // The young and old objects this interpreter last counted into
  // GCShared::listedInPools (its thread, or the collector while it stands still).
  int32_t toldListed = 0;

 public:
  NoticedAtomic<uint8_t>* const stopFlag;  // the collector's stop flag (gc.stopFlag)

  // The script's thread-local store (a handed-out handle made on first use by
  // the built-ins), null until then; released when the interpreter ends. A
  // root of every full pass.
  QMObjectHandle* localStore = nullptr;

 private:
  // ---- caches ----
  // What the operators need beyond their operands: this interpreter's string
  // pool and the program's function lookup, set once by the constructor.
  OperatorContext operators;

  // The collector's registry links interpreters through collectorNext and
  // collectorPrev; the object pool reads the engine's settings and lists
  // through gc when it clears and promotes.
  friend class QMObjectManager;
  friend class ClassObjectGC;

  // ---- the interpreter's own steps ----

  // What of the debugger's keeps a standing interpreter standing, besides
  // the stop flag: its reads of a stopped program; those or a break; those
  // or any pause (its initial stop too).
  enum class DebugHold { kReads, kBreak, kPause };
  bool HeldByDebugger(DebugHold hold) const {
    if (debugger == nullptr) return false;
    if (debugger->Reading()) return true;
    switch (hold) {
      case DebugHold::kBreak: return debugger->AtBreak();
      case DebugHold::kPause: return debugger->pauseFlag.load(std::memory_order_seq_cst) != 0;
      default: return false;
    }
  }
  void Park() { Stand(DebugHold::kBreak); }
  // Stands at the safe point (mark up, touching nothing) while the stop flag
  // is up or the debugger holds it; the mark goes down before the last look
  // at both, as in the collector's handshake.
  void Stand(DebugHold hold);
  // Lone mode's steps (see JoinEngine): entering when this is the only
  // registered interpreter (true when it did), entering for the outermost
  // call, the way into kernel mode (enter under a call, or wait for any
  // lone holder to leave), the poll between nodes, and leaving.
  bool TryEnterLone();
  void EnterLoneAtTop();
  void SettleLone();
  void ReviewLone();
  void LeaveLone();
  void AwaitNoLoneHolder();
  void RunSmallPasses();

  // ---- frames (Dispatch.cpp) ----
  bool RunNodes(CallFrame& frame);
  // Runs when the attention word is up before a node at line: the due pool
  // passes, the debugger's line event and pause, the safe point.
  void Attend(CallFrame& frame, int32_t line);
  void DebugStep(CallFrame& frame, int32_t line);
  bool FailStep(CallFrame& frame, int32_t line);
  // A step this interpreter does not have yet fails its statement with
  // "UnsupportedException: <what> has no step in this interpreter".
  bool RaiseUnbuilt(const char* what);
  [[gnu::noinline, gnu::cold]] bool RaiseNoStep(int32_t code);
  bool Raise(IQMException* raised);
  void CloseFrame(CallFrame& frame, bool completed);
  // CloseFrame's cuts for a failed frame, and for a completed one that left
  // entries (a try block or loop a jump left).
  [[gnu::noinline]] void CutFrame(const CallFrame& frame, bool completed);
  // Pops the stacks other than the try stack down to depths, releasing what
  // each popped entry holds.
  void CutStacks(const StackDepths& depths);
  void CutTryBlocks(int32_t depth);
  void EndForEach(ForEachCatch& entry);

  // foreach over native containers (ForEach.cpp). The begin takes its value
  // from the node's source; position is the frame's node index, set to the
  // body or the exit (the dispatch loop advances it by one afterwards).
  bool RunForEach(const CodeForEach3* node, CallFrame& frame);
  bool RunForEach(const CodeForEach3* node, QMObject* locals, const QMObject& value, int32_t& position);
  bool RunForEachNext(const CodeForEachNext3* node, QMObject* locals, int32_t& position);
  // Deletes the current element of the innermost loop, which must have been
  // opened for deletion.
  bool RunForEachDel();
  // Bracket hooks (Brackets.cpp). GetCustomClass answers the native class
  // with a read hook of a class-object value, else raises the "[]"
  // not-found exception and answers null.
  CustomClassCode* GetCustomClass(const QMObject& value);
  bool RunBracketCall(const CodeCallBracket3* node, ClassObject* object, CustomClassCode* cls);
  bool RunBracketCallSet(const CodeCallBracketSet3* node, ClassObject* object, CustomClassCode* cls);
  // The hooks' way of the two above: the key and the value in pool handles,
  // the hook called under the object's lock word.
  bool CallReadHook(const CodeCallBracket3* node, ClassObject* object, CustomClassCode* cls);
  bool CallWriteHook(const CodeCallBracketSet3* node, ClassObject* object, CustomClassCode* cls);
  // Writes the top kept read back through the write hook and drops the entry.
  bool RunBracketCallSetBCatch();
  bool WriteBracket(QMObjectHandle** handles, ClassObject* object, CustomClassCode* cls);
  // The subscripts of a class with in-place elements (ElementAccess.h), for
  // an int key naming an element: the read pops its key and delivers the
  // element as the hook's result would be (cls->inPlaceRead set); the write
  // stores value (a copy, or with move the caller's reference, which the
  // caller then forgets) and drops the element's old value
  // (cls->inPlaceWrite set); WriteNodeInPlace takes key and value as the
  // write node names them.
  // False, with nothing changed, when the key, the hold or the element is
  // not there: the caller then takes the hook's way, which reports it.
  bool ReadInPlace(const CodeCallBracket3* node, ClassObject* object, const ClassCode* cls);
  bool WriteInPlace(ClassObject* object, const ClassCode* cls, const QMObject* keyCell, const QMObject& value,
                    bool move);
  bool WriteNodeInPlace(const CodeCallBracketSet3* node, ClassObject* object, const ClassCode* cls);
  // The same for a root value (the dispatch loop's steps on a local): the
  // plain read (key popped, value pushed in its place; a constant key:
  // value pushed) and any write, when
  // root is an object of an in-place class; false, nothing changed,
  // otherwise (the general step then decides).
  bool ReadElementOf(const CodeCallBracket3* node, const QMObject& root);
  bool WriteElementOf(const CodeCallBracketSet3* node, const QMObject& root);
  // A fused subscript step (ElementSteps.h): true when it ran, index moved
  // to its last node; false, with nothing changed, where the replaced node
  // must run instead.
  bool RunFusedElement(const CodeFusedElement* node, QMObject* locals, int32_t& index);
  // What a read delivers: the kept entry of a read-for-write, and the result.
  void DeliverBracketRead(const CodeCallBracket3* node, ClassObject* object, const QMObject& key,
                          const QMObject& value);
  // The roots of one hook call: its argument list and its object. False
  // (nothing pushed) on a full stack, with the exception pending.
  bool PushHookFrame(QMObjectList& list, ClassObject* object);
  void PopHookFrame();
  void TakeBracketOperand(const std::optional<QMObject>& constant, QMObject& out);
  // The bracket reads (111-130) and writes (142-161) of every root form but
  // a bare local slot: the root found by the code's form, the object by the
  // root's value or the node's path from it, then the read or write hook. A variable at the root (GI,
  // TI) is held shared for the whole step; one at the root of a path only
  // during the walk.
  bool RunBracketRoot(CodeBase* node, int32_t code, const CallFrame& frame);
  // The native object with a read hook that path reaches from root: on
  // success it has gained one reference (the caller drops it) and heldLocks
  // is given back; else null with the walk's or the "[]" not-found
  // exception pending.
  ClassObject* GetObjCustomClassSuper(const QMObject& root, const MemberPath& path,
                                      const std::vector<int32_t>& superCounts);
  // The read (write false, node a CodeCallBracket3) or the write (a
  // CodeCallBracketSet3) on object, on value's object, on a variable's
  // value, and on the object a path reaches from root or rootHandle's value.
  bool RunBracketHook(CodeBase* node, bool write, ClassObject* object, CustomClassCode* cls);
  bool BracketOnValue(CodeBase* node, bool write, const QMObject& value);
  bool BracketOnVariable(CodeBase* node, bool write, QMObjectHandle* variable, const std::string& name);
  bool BracketThroughPath(CodeBase* node, bool write, const PropertyBase& operand, const QMObject* root,
                          QMObjectHandle* rootHandle, const std::vector<int32_t>& superCounts);
  // A loop variable becomes a copy of what the iterator gave (null for none);
  // a handle made for the step is released.
  void SetLoopLocal(QMObject& local, IQMObject* given);

  // ---- node steps ----
  bool RunCallFunc(const CodeCall3* node);

  // Name resolution (NameResolve.cpp). LookupName finds what the name of a
  // node of a resolving code denotes, following the fallback chain, and
  // answers the resolved code and index without changing the node;
  // ResolveName also rewrites the node to them and answers the code.
  bool LookupName(CodeBase* node, int32_t code, const CallFrame& frame, NameLookupResult& result);
  bool ResolveName(CodeBase* node, int32_t code, const CallFrame& frame, int32_t& resolved);
  // The same chain for an operand whose kind lives in its PropertyBase
  // (kinds 2, 4, 5, 10 and 11 by name): member, then the running function's
  // module, then global. Publishes the resolved kind and index together and
  // answers them; false with the exception pending when nothing is found.
  bool LookupVariable(PropertyBase& operand, int32_t kind, const CallFrame& frame, OperandRoot& resolved);
  bool RunMoveVariable(QMObjectHandle* handle, const std::string& name, const QMObject* constant);
  // Writes into a handle this interpreter holds exclusively (the old value
  // released; the constant without a reference, else the popped value) and
  // gives the hold back (inline in MemberAccess.h).
  void StoreAndRelease(QMObjectHandle* handle, const QMObject* constant);
  // The handle of a root resolved to an index: a global (global set) or a
  // member of the frame's receiver; null with the exception pending.
  QMObjectHandle* RootHandle(bool global, int32_t index, const std::string& name, const CallFrame& frame);
  bool RunMoveStackRoot(CodeBase* node, int32_t code);
  // Releases the result-stack entry at depth at (a root its step kept
  // parked while it ran) and moves the entries above it down one.
  void DropParked(int32_t at);
  QMObjectHandle* GlobalHandle(int32_t global, const std::string& name);
  QMObjectHandle* MemberHandle(ClassObject* self, int32_t member, const std::string& name);
  bool PushFunctionValue(ClassObject* bound, int32_t functionIndex);

  // Method calls by class-scope name (Calls.cpp).
  bool RunCallTN(CodeCall3* node, const CallFrame& frame);
  bool RunCallMethod(const CodeCall3* node, ClassObject* self, int32_t method);
  bool RunCallVirtual(const CodeCall3* node, ClassObject* self, int32_t method);
  // The method a call on self runs: the method of self's class at index
  // method, or (virtual) the one the receiver's class runs for the call's
  // name; null with the exception pending when there is none.
  FunctionCode* MethodOf(const CodeCall3* node, ClassObject* self, int32_t method);
  FunctionCode* VirtualMethodOf(const CodeCall3* node, ClassObject* self, int32_t method);
  bool CallThroughPath(const CodeCall3* node, const QMObject& root, const std::vector<int32_t>& superCounts);
  bool CallThroughHandle(const CodeCall3* node, QMObjectHandle* rootHandle, const std::vector<int32_t>& superCounts);
  bool CallOnReceiver(const CodeCall3* node, FunctionCode* method, ClassObject* receiver);
  // A native method call (or a native class's construction hook) through
  // its in-place form (FunctionCode::inPlaceCall), where no debugger watches
  // and the depth limit leaves room: argCount arguments on the operand
  // stack, the result dropped (discard) or pushed on the result stack or the
  // operand stack. False, with nothing changed, when the call must take the
  // native protocol instead (which then reports what it must: a refused lock
  // word, the depth); else completed tells whether the call completed.
  bool CallInPlace(int32_t argCount, bool discard, bool toResultStack, const FunctionCode* method,
                   ClassObject* receiver, bool& completed);
  // The receiver's lock word around a native method, taken and given back.
  SharedHold HoldReceiver(const FunctionCode* fn, ClassObject* self);
  void LetGoReceiver(const FunctionCode* fn, ClassObject* self, SharedHold hold);
  // RunCall for a script callee (Dispatch.cpp), and the delivery of its
  // result once it completed (left on the operand stack, or null for a
  // callee that returns nothing: moved, dropped or pushed as RunCall says).
  bool RunScriptCall(int32_t argc, int32_t line, bool discard, FunctionCode* fn, ClassObject* self,
                     bool toResultStack, QMObject* spare);
  // CallFunc with the frame's cells given: localCount of them, uninitialised;
  // hooks is the debugger when fn has a body to announce, else null.
  bool RunFrame(FunctionCode* fn, int32_t argCount, ClassObject* self, QMObject* locals, int32_t localCount,
                DebugHooks* hooks);
  // Opens frame for fn on the given cells: the depth limit, the receiver
  // on the this stack, the arguments bound, the other cells null, the cells
  // listed for the marker. False, with the exception pending and nothing
  // left open (the arguments stay at the depth limit), when it cannot.
  bool OpenFrame(CallFrame& frame, FunctionCode* fn, int32_t argCount, ClassObject* self, QMObject* locals,
                 int32_t localCount);
  // OpenFrame's binding when the argument count is not the parameter
  // count, and its way out when the cell stack is full.
  [[gnu::noinline, gnu::cold]] void BindOtherCounts(const FunctionCode* fn, int32_t argCount, int32_t parmCount,
                                                    QMObject* locals);
  [[gnu::noinline, gnu::cold]] bool AbandonFrame(CallFrame& frame);
  // Closes an opened frame and tells the debugger (hooks, or null).
  void EndFrame(CallFrame& frame, bool completed, DebugHooks* hooks);
  // The loop's call step for callee with receiver self, caller running the
  // call node call: the callee's frame opened in a frame slot (the loop then
  // runs it), or, for a native callee or one whose cells do not fit the
  // arena, the call made as RunCall makes it (answering &caller when it
  // completed); null with the exception pending when the call failed.
  CallFrame* EnterCall(CodeCall3* call, FunctionCode* callee, ClassObject* self,
                                         CallFrame& caller, QMObject* spare);
  [[gnu::noinline, gnu::cold]] CallFrame* EnterCallGeneral(CodeCall3* call, FunctionCode* callee,
                                                           ClassObject* self, CallFrame& caller, QMObject* spare);
  // EnterCall's frame for a callee of cells cells that fit the arena; null
  // with the exception pending when it cannot open.
  CallFrame* OpenCallFrame(CodeBase* call, int32_t argCount, FunctionCode* callee, ClassObject* self,
                           CallFrame& caller, int32_t cells, DebugHooks* hooks);
  // True when a frame of cells cells fits the arena (made here at the
  // interpreter's first such frame).
  bool FrameRoom(int32_t cells);
  // Closes a frame EnterCall opened and, when it completed, delivers its
  // result as its call node says; false when it failed or the delivery did.
  bool LeaveFrame(CallFrame& done, bool completed);
  [[gnu::noinline, gnu::cold]] bool LeaveFrameGeneral(CallFrame& done, bool completed);
  // CallFunc that opens the frame in the caller's spare cells when it fits
  // them (kSpareCells, uninitialised).
  [[gnu::noinline]] bool CallFuncIn(FunctionCode* fn, int32_t argCount, ClassObject* self, QMObject* spare);
  // The cells a frame of fn needs: its locals, at least one per parameter.
  static int32_t FrameCellCount(const FunctionCode* fn);
  // The debugger that hears of fn's frames: null without one, or for a body
  // without nodes.
  DebugHooks* AnnouncedTo(const FunctionCode* fn) const;
  [[gnu::noinline]] bool DeliverScriptResult(const FunctionCode* fn, bool discard, bool toResultStack);
  bool RunNativeCall(int32_t argc, int32_t line, bool discard, FunctionCode* fn, ClassObject* self,
                     bool toResultStack);
  // RunCall for a native callee: a function's in-place form first, else the
  // native protocol (Dispatch.cpp, where the dispatch loop calls it too).
  bool CallNative(int32_t argc, int32_t line, bool discard, FunctionCode* fn, ClassObject* self,
                  bool toResultStack);
  template <typename Deliver>
  bool RunNative(FunctionCode* fn, QMObjectList& args, ClassObject* self, Deliver&& deliver);
  bool RaiseNoBody(const FunctionCode* fn);
  void DropArguments(int32_t argc);

  // Invoke (Invoke.cpp): the value read through the node's path from root,
  // or from rootHandle's value under a shared hold when rootHandle is given.
  bool InvokeThroughPath(const CodeCall3* node, const QMObject* root, QMObjectHandle* rootHandle);

  // Path walks (MemberAccess.cpp).
  bool HoldRoot(QMObjectHandle* handle, const std::string& name);
  bool HoldPathElement(LockWord& word, const MemberPath& path, int32_t count);
  ClassObject* WalkPath(const QMObject& root, const MemberPath& path,
                        const std::vector<int32_t>& superCounts, size_t last);
  QMObjectHandle* MemberOf(ClassObject* object, const MemberPath& path,
                           const std::vector<int32_t>& superCounts, size_t element);
  // A store or push through a path from a root value: a one-name path on
  // an object whose class has the member is served inline (MemberAccess.h);
  // everything else takes the walk.
  bool StoreThroughPath(const MemberPath& path, const std::vector<int32_t>& superCounts,
                        const QMObject* constant, const QMObject& root);
  bool StoreThroughWalk(const MemberPath& path, const std::vector<int32_t>& superCounts,
                        const QMObject* constant, const QMObject& root);
  bool PushPathValue(const QMObject& root, const MemberPath& path,
                     const std::vector<int32_t>& superCounts);
  bool PushPathWalk(const QMObject& root, const MemberPath& path,
                    const std::vector<int32_t>& superCounts);
  // The inline road itself: true when done; false, with nothing changed and
  // nothing raised, when the walk must decide. HoldDirectMember answers the
  // member held exclusively, or null in the same way.
  QMObjectHandle* HoldDirectMember(const QMObject& root, const MemberPath& path);
  bool StoreDirectMember(const MemberPath& path, const QMObject* constant, const QMObject& root);
  bool PushDirectMember(const QMObject& root, const MemberPath& path);
  // The member a one-name path names, its value copied under a read's
  // hold without a reference (for steps that use only numbers,
  // MemberAccess.h); false in the same way.
  bool CopyDirectMember(const QMObject& root, const MemberPath& path, QMObject& out);

  // Print and capture (PrintCapture.cpp).
  bool RunPrint(const CodePrint3* node);
  bool RunCatch(CodeCatch3* node, const CallFrame& frame);
  bool CaptureThroughPath(const QMObject& root, const PropertyBase& operand, CatchInfo& entry);
  bool CaptureVariable(QMObjectHandle* handle, const PropertyBase& operand, bool memberOfThis, CatchInfo& entry);
  template <int32_t Code>
  bool RunMath(const CodeMath3* node);
  // A fused chain of + (FusedSteps.h): false when its result found no room.
  bool RunFusedConcat(const CodeFusedConcat* node, const QMObject* locals);
  // A fused operator step (FusedSteps.h), its results kept in `results`
  // (kSpareCells): null when it ran, index moved to its last node or to its
  // jump's target; else the node that runs instead, index at its position.
  template <int32_t Code>
  CodeBase* RunFusedMath(const CodeFusedMath* node, QMObject* locals, QMObject* results, int32_t& index);
  // A fused step on members of locals' objects (FusedSteps.h) at node
  // index: the index of the last node it stands for, or of its jump's
  // target; kFallBack, with nothing changed, where the replaced node must
  // run instead.
  static constexpr int32_t kFallBack = INT32_MIN;
  template <int32_t Code>
  int32_t RunFusedMember(const CodeFusedMember* node, QMObject* locals, int32_t index);
  // Where an operand of such a step is: a member's value is copied into
  // copy under its hold (null when the inline road refuses it).
  const QMObject* FetchMemberOperand(const CodeFusedMember::Operand& operand, const QMObject* locals,
                                     const QMObject* top, QMObject& copy);
  bool PushResult(QMObject& value);

  // Control flow (ControlFlow.cpp).
  bool RunSwitch(const CodeSwitch3* node, CallFrame& frame);
  StepResult RunReturn(const CodeReturn3* node, CallFrame& frame);
  bool RunTryBegin(const CodeTryCatch3* node, CallFrame& frame);
  StepResult RunTryEnd(CallFrame& frame);
  // Discards this frame's try blocks whose region does not hold node next.
  void LeaveTryBlocks(CallFrame& frame, int32_t next);
  // Pops the innermost try block of the frame as left by a jump: its kept
  // exception and the loops opened inside it go, and so does a return that
  // was passing through it (with its result).
  void DropTryBlock(CallFrame& frame);
  // A break or continue that leaves try blocks (CodeGoto3::leaves).
  void RunJumpOut(const CodeGoto3* node, CallFrame& frame);
  // Takes the pending jump on: runs the next finally part it passes, or lands.
  void ContinueJump(CallFrame& frame);
  bool HasOpenTry(const CallFrame& frame) const { return tryCatchStack.Mark() > frame.entry.tryCatch; }
  StepResult FinishReturn(CallFrame& frame);
  int32_t SwitchKey(const QMObject& value);

  // Unary and logical operators, increments, compound assignments
  // (Assignments.cpp for the operand forms). ResolveTarget finds and locks
  // the cell of an operand, or fails with the exception pending and nothing
  // held; ResolvePathTarget resolves the cell of a write through a property
  // path (the final member held exclusively, the rest in heldLocks).
  bool RunBNot();
  bool RunNotIs();
  bool RunUnary(void (*op)(const QMObject&, QMObject&));
  // && and ||: the node index to go on from (the node's target when the
  // top decides the result and stays, else index with the top popped).
  int32_t RunShortCircuit(const CodeEAndEOr3* node, int32_t index, bool jumpWhen);
  // Pops the condition of a jump and answers its truth value.
  bool PopTruth();
  bool RunSelfAdd(CodeSelfAddDec3* node, CallFrame& frame);
  bool RunSelfDec(CodeSelfAddDec3* node, CallFrame& frame);
  bool RunSelfAdd(QMObject& cell, bool push);
  bool RunSelfDec(QMObject& cell, bool push);
  bool StepCell(QMObject& cell, int32_t delta, bool push);
  bool RunSelfStep(CodeSelfAddDec3* node, CallFrame& frame, int32_t delta);
  bool RunMathAssign(CodeMathAssign* node, CallFrame& frame);
  bool RunMathAssign(const CodeMathAssign* node, QMObject& target);
  // The same on a local's cell, with ints computed in place.
  template <int32_t Code>
  bool RunLocalMathAssign(const CodeMathAssign* node, QMObject& target);
  bool ResolveTarget(PropertyBase& operand, CallFrame& frame, TargetUse use, AssignTarget& target);
  bool ResolvePathTarget(PropertyBase& operand, OperandRoot root, CallFrame& frame, TargetUse use,
                         AssignTarget& target);
  // The path's final member from root, or from rootHandle's value held
  // shared (a refused hold named heldName, else by the operand).
  bool WritePathTarget(const PropertyBase& operand, TargetUse use, const QMObject* root,
                       QMObjectHandle* rootHandle, const char* heldName, AssignTarget& target);
  // A held property (kind 7): the CatchInfo entry is popped and its handle
  // or local cell, or the member its path reaches, becomes the target.
  bool ResolveHeldTarget(const PropertyBase& operand, TargetUse use, AssignTarget& target);
  // The handle of a variable operand (kinds 2, 4, 5, 10, 11) whose kind and
  // index were read together as root, resolving and rewriting its name when
  // unresolved; member tells a member of this from a global. Null with the
  // exception pending.
  QMObjectHandle* VariableOperand(PropertyBase& operand, OperandRoot root, const CallFrame& frame,
                                  bool& member);
  bool TakeRightOperand(const BePushValue& operand, QMObject& right, bool& owned);
  void ReleaseTarget(AssignTarget& target);
};

#endif  // QM_ENGINE_VM_QUILLMARVM3_H
