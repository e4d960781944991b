// HostSteps: the steps that the engine's value operations (ValueOps.cpp) and
// its calls into script (ScriptCalls.cpp) share: copying caller handles into
// argument handles, handing out a copy of a value, the debugger's line frame
// of a host call, and leaving an exception for the caller.
//
// Every step runs on the calling thread's attached interpreter (vm is never
// null here): handles come from and go back to vm's own pool, without locks.
#ifndef QM_ENGINE_HOST_HOSTSTEPS_H
#define QM_ENGINE_HOST_HOSTSTEPS_H

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "IQMObject.h"
#include "QMObject.h"
#include "QMObjectHandle.h"

class FunctionCode;
class Quillmar;
class QuillmarVM3;

// A small array of count entries: on the stack for the common short
// argument lists, on the heap beyond that, so a host call allocates nothing
// in the usual case. Entries start null.
template <typename T>
class SmallArray {
 public:
  explicit SmallArray(int32_t count) : m_count(count > 0 ? count : 0) {
    if (m_count > kInline) {
      m_heap = std::make_unique<T[]>(static_cast<size_t>(m_count));
      m_data = m_heap.get();
    }
  }
  SmallArray(const SmallArray&) = delete;
  SmallArray& operator=(const SmallArray&) = delete;

  T* Data() { return m_data; }
  T& operator[](int32_t i) { return m_data[i]; }
  int32_t Count() const { return m_count; }

 private:
  static constexpr int32_t kInline = 16;
  int32_t m_count;
  T m_inline[kInline] = {};
  std::unique_ptr<T[]> m_heap;
  T* m_data = m_inline;
};

// The count further IQMObject* arguments of a variadic engine operation
// (a negative count reads none).
class VariadicHandles : public SmallArray<IQMObject*> {
 public:
  VariadicHandles(int32_t count, va_list args) : SmallArray<IQMObject*>(count) {
    for (int32_t i = 0; i < Count(); ++i) (*this)[i] = va_arg(args, IQMObject*);
  }
};

// The argument copy of a call: count fresh state-0 handles from vm's pool,
// each holding a copy (one reference more) of the caller's handle at the
// same position; a null caller handle, or a null array, gives a null value.
// The caller's handles stay with their owner. The call the handles are given
// to consumes them (QuillmarVM3::CallFunc), so they are never freed here.
class ArgumentCopy : public SmallArray<QMObjectHandle*> {
 public:
  ArgumentCopy(QuillmarVM3* vm, IQMObject* const* args, int32_t count);
};

// The engine's handles are its only IQMObject implementation.
inline QMObjectHandle* AsHandle(IQMObject* object) { return static_cast<QMObjectHandle*>(object); }

// A new handle from vm's pool holding a copy of value (one reference more),
// handed out (state 1, its object pinned).
QMObjectHandle* HandOutCopy(QuillmarVM3* vm, const QMObject& value);

// Announces a host call of fn to the debugger (a line frame with line 0),
// when vm has one and fn has instructions or is a method of a native class.
void PushLineFrame(QuillmarVM3* vm, const FunctionCode* fn);

// Leaves raised as vm's pending exception for the caller, unless one is
// pending already (raised is then deleted; null raised: a failed step left
// the exception pending itself). With no script frame active
// (vm's call depth 0: a host, not a native inside a script call) nobody
// would consume it, so it is written with PrintExceptionStack and cleared
// at once.
void RaiseForCaller(Quillmar& engine, QuillmarVM3* vm, IQMException* raised);

// Writes one printf-style error line on engine's kernel logger; dropped
// before the first ThreadBegin (there is no kernel logger yet).
void KernelError(const Quillmar& engine, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A C text for formats: null becomes "".
inline const char* TextOf(const char* text) { return text != nullptr ? text : ""; }

#endif  // QM_ENGINE_HOST_HOSTSTEPS_H
