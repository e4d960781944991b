// The conventions every built-in function and method follows, as small
// helpers, so each native reads its arguments, reports errors and brackets
// its blocking work the same way.
//
// Arguments are read by position; a missing argument reads as absent (null,
// 0), never as an error, and surplus arguments are ignored. Integers are read
// in one of three ways, and each built-in says which:
//   plain    (ArgInt)         IntVal: int and uint unchanged, a long's low 32
//                             bits, every other type 0;
//   coerced  (ArgCoercedInt)  as plain, and also a float truncated toward
//                             zero, a bool 0 or 1, a string through atoi;
//   64-bit   (ArgLong)        IQMObject::AnyTypeToLong.
// Strings are read as text (up to the first NUL byte) or as bytes (every byte
// and the length); the two differ for strings holding NUL bytes.
//
// Errors: a failing native stores the exception CreateException makes for a
// type name and a message ("type: message") in its exception out-parameter
// and returns null; the calling statement then fails. The out-parameter is
// the interpreter's pending-exception slot, so an exception already pending
// there (left by an engine call the native made) is kept and no second one is
// made. Access conflicts store a QMSyncException made directly.
//
// Results: a handle made for the call is handed to the engine, which takes it
// over; a handle the native does not own (an argument, a container's element)
// may be returned too, and the engine copies its value.
#ifndef QM_ENGINE_BUILTINS_BUILTINFRAME_H
#define QM_ENGINE_BUILTINS_BUILTINFRAME_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "FunctionCode.h"  // InPlaceMethodFunc
#include "IQuillmar.h"

class QMObjectHandle;

// ---- registration ----

// One native function of a registration table.
struct NativeFunctionEntry {
  const char* name;
  NativeFunc fn;
};

// Registers the functions in table order, as global functions (module null)
// or as functions of module. A refused registration (a name taken already)
// leaves the first one in place and is otherwise ignored.
void RegisterFunctions(IQuillmar* engine, std::span<const NativeFunctionEntry> functions, const char* module);

// Gives the global function name, registered as fn, its in-place form: the
// interpreter runs call (with a null receiver) where no debugger watches,
// without argument list, pool handles or native frame. Nothing happens when
// name is another native's (a host registered it first) or missing.
void RegisterInPlaceFunction(IQuillmar* engine, const char* name, NativeFunc fn, InPlaceMethodFunc call);

// One method of a native class's registration table.
struct NativeMethodEntry {
  const char* name;
  NativeClassFunc fn;
  bool exclusive;  // true: runs under the object's exclusive lock word
};

// Registers the methods on className in table order; refusals are ignored
// as with RegisterFunctions.
void RegisterMethods(IQuillmar* engine, const char* className, std::span<const NativeMethodEntry> methods);

// ---- arguments ----

// Plain integer: IntVal of the argument; 0 when it is missing.
int32_t ArgInt(IQMObjectList& args, uint32_t index);
// Coerced 32-bit integer of a value: int, uint and long their low 32 bits; a
// float truncated toward zero (NaN and values outside the int range give
// -2147483648); a bool 0 or 1; a string through atoi; everything else, and a
// null handle, 0.
int32_t CoercedInt(const IQMObject* value);
// Coerced integer of the argument; 0 when it is missing.
int32_t ArgCoercedInt(IQMObjectList& args, uint32_t index);
// Float-coerced value: int and uint as signed 32-bit, a float unchanged, a
// bool 0 or 1, a string through atof, a long converted; anything else, and a
// null handle, 0.
float FloatCoerced(const IQMObject* value);
// 64-bit integer: AnyTypeToLong of the argument; 0 when it is missing.
int64_t ArgLong(IQMObjectList& args, uint32_t index);
// The text of a string argument, up to its first NUL byte; null when the
// argument is missing or no string. Valid while the argument list lives.
const char* ArgText(IQMObjectList& args, uint32_t index);
// The bytes of a string argument (NUL bytes included), their count stored in
// length; null (length untouched) when the argument is missing or no string.
const char* ArgBytes(IQMObjectList& args, uint32_t index, int32_t& length);
// The object of a class-object argument; null for anything else.
IClassObject* ArgObject(IQMObjectList& args, uint32_t index);

// Whether value holds an object whose class index is exactly classIndex (an
// object of a class derived from it does not match; a negative classIndex, a
// class not registered, matches nothing).
bool IsObjectOfClass(const IQMObject* value, int32_t classIndex);
// The object of an argument of exactly class classIndex (see
// IsObjectOfClass); null otherwise.
IClassObject* ArgObjectOfClass(IQMObjectList& args, uint32_t index, int32_t classIndex);

// A double narrowed to float; values beyond the float range become
// infinities of their sign instead of an undefined conversion.
inline float NarrowToFloat(double value) {
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

// ---- results ----

// A new string of exactly bytes (NUL bytes included). A text longer than the
// longest string cannot be a script value: it throws std::bad_alloc, which
// the call raises as "MemoryException: out of memory in native function
// '<name>'" like any memory a native cannot have, so a result never comes
// back cut or empty. The caller holds nothing across it that a scope does not
// give back.
IQMObject* NewStringResult(IQuillmar* engine, std::string_view bytes);
// The same refusal where a native sees that its text would pass the longest
// string before it has built it all.
[[noreturn]] void ThrowTextTooLong();

// Appends element to array through the Array's own "add" (its lock checks
// apply) and releases element and what the call gave.
void AddToArray(IQuillmar* engine, IQMObject* array, IQMObject* element);

// Appends element to an Array the calling native has just made and not yet
// handed out, so no other thread can reach it and no lock is asked: straight
// into the built-in Array's state (as "add" would store it), through
// AddToArray for any other object. The array owns element afterwards; when
// memory runs out element is released and the array keeps what it had.
void AddToNewArray(IQuillmar* engine, IQMObject* array, IQMObject* element);

// ---- errors ----

// Longest message texts: container and general messages, and messages that
// carry a file path.
inline constexpr size_t kMessageLimit = 127;
inline constexpr size_t kPathMessageLimit = 1023;

// Stores CreateException(type, message) in exceptionOut, the message
// formatted from format and cut to kMessageLimit bytes; keeps an exception
// already stored there instead. Returns null for the native to return.
IQMObject* RaiseError(IQuillmar* engine, IQMException*& exceptionOut, const char* type, const char* format,
                      ...) __attribute__((format(printf, 4, 5)));
// As RaiseError, with messages cut to kPathMessageLimit bytes.
IQMObject* RaisePathError(IQuillmar* engine, IQMException*& exceptionOut, const char* type, const char* format,
                          ...) __attribute__((format(printf, 4, 5)));
// Stores a new access-conflict exception for name (kind 0: the named form,
// kind 1: a method of an object of class name, kind 2: a subscript), unless
// exceptionOut holds one already. Returns null.
IQMObject* RaiseSyncError(IQMException*& exceptionOut, const char* name, uint8_t kind);

// ---- locks and modes ----

// Holds another object's write lock (a ByteArray argument whose buffer a
// built-in reads or writes) for one scope. When the lock is refused it stores
// the kind-1 sync exception with the object's class name in exceptionOut and
// Held() is false; the native then returns null.
class ObjectWriteLock {
 public:
  ObjectWriteLock(IQuillmar* engine, IClassObject* object, IQMException*& exceptionOut);
  ~ObjectWriteLock();
  ObjectWriteLock(const ObjectWriteLock&) = delete;
  ObjectWriteLock& operator=(const ObjectWriteLock&) = delete;

  bool Held() const { return m_held; }

 private:
  IQuillmar* m_engine;
  IClassObject* m_object;
  bool m_held;
};

// A thread mode for one scope, entered by Begin; the previous mode is put
// back on every path.
template <int32_t (IQuillmar::*Begin)()>
class ModeScope {
 public:
  explicit ModeScope(IQuillmar* engine) : m_engine(engine), m_previous((engine->*Begin)()) {}
  ~ModeScope() { m_engine->ThreadModeEnd(m_previous); }
  ModeScope(const ModeScope&) = delete;
  ModeScope& operator=(const ModeScope&) = delete;

 private:
  IQuillmar* m_engine;
  int32_t m_previous;
};

// Blocking mode: a native that sleeps, waits or reads input does so inside
// one, so that a full collection need not wait for its thread. Nothing
// inside may touch a script value.
using BlockingModeScope = ModeScope<&IQuillmar::ThreadBlockingModeBegin>;

// Kernel mode, for work that makes script values outside a native call (a
// native already runs in kernel mode).
using KernelModeScope = ModeScope<&IQuillmar::ThreadKernelModeBegin>;

// Kernel mode for work that makes script values straight in the calling
// interpreter's pools, entered unless the thread is in it already (a
// native's work, InKernelMode): then no mode change, and with it no safe
// point, falls inside work whose values only it holds.
class KernelModeUnlessIn {
 public:
  KernelModeUnlessIn(IQuillmar* engine, bool alreadyIn) {
    if (!alreadyIn) m_scope.emplace(engine);
  }

 private:
  std::optional<KernelModeScope> m_scope;
};

// ---- text of any value ----

// The size of the buffer QMObjectHandleToString needs.
inline constexpr size_t kHandleTextBuffer = 256;

// The text of any value, as STRING and the logger bindings show it; length
// receives its byte count:
//   string           its own bytes and length (NUL bytes included);
//   class object     "[Class]Object <address>\n";
//   function value   bound to an object: "[Class]Object <value address>
//                    [function] <file> <Class.method>\n"; otherwise
//                    "[function] <file> <name>\n";
//   type code above 8, or negative: "null";
//   every other type as AnyTypeToString.
// Formatted texts go into buffer (kHandleTextBuffer bytes), cut to 255 bytes.
// Never fails.
const char* QMObjectHandleToString(IQuillmar* engine, QMObjectHandle* handle, char* buffer, int32_t& length);

// The text a stream's write gives a value (File.write, Pipe.write): as
// QMObjectHandleToString, without the line end after an object or function.
const char* ValueWriteText(IQuillmar* engine, IQMObject* value, char* buffer, int32_t& length);

#endif  // QM_ENGINE_BUILTINS_BUILTINFRAME_H
