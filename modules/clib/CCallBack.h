// CCallBack: a C function pointer, generated at run time, that turns a C
// call of a described signature into a call of one handler.
//
// The generated function (the thunk) takes its arguments by the System V
// convention, spills every argument into a block of 8-byte slots on its own
// stack (declaration order; a scalar takes one slot, a structure its size
// rounded up to 8 - the layout SetParm writes), and calls
//   handler(callback, slots, returnArea)
// with returnArea null for a non-structure return, a zeroed area for a
// structure returned in registers, and the caller's hidden pointer for a
// structure returned in memory. The handler returns in rax the integer or
// pointer value, a float's bits in the low 4 bytes or a double's bits; for
// a structure in registers it fills the area (its result is ignored); for a
// structure in memory it fills the caller's memory and returns that pointer.
// The thunk keeps the stack 16-byte aligned at the handler call.
//
// Invariant: the thunk embeds the CCallBack's address, so a CCallBack never
// moves, and neither it nor its descriptors change while its code is mapped.
// Any number of threads may enter the thunk at once: all per-call state is
// on the entering thread's stack. The code is readable and executable,
// never writable and executable at once, and is unmapped with the object.
#ifndef QM_MODULES_CLIB_CCALLBACK_H
#define QM_MODULES_CLIB_CCALLBACK_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "AsmX64.h"
#include "CCallFunc.h"
#include "CCallParm.h"

struct CCallBack;

using CCallBackHandler = char* (*)(CCallBack* callback, const char* slots, char* returnArea);

// Executable memory for emitted code.
class FunctionNative {
 public:
  // The mapping functions; tests replace them to make a step fail.
  struct MemoryOps {
    void* (*map)(size_t length);                 // readable and writable; null on failure
    int (*protect)(void* code, size_t length);   // to readable and executable; 0 on success
    int (*unmap)(void* code, size_t length);
  };
  static const MemoryOps kSystemMemory;

  explicit FunctionNative(const MemoryOps* memory = &kSystemMemory) : ops_(memory) {}
  ~FunctionNative();
  FunctionNative(const FunctionNative&) = delete;
  FunctionNative& operator=(const FunctionNative&) = delete;

  // Maps a region of the emitted code's length, copies the code in and makes
  // it readable and executable. 0 on success; -1 when there is no code, the
  // region cannot be mapped, or its protection cannot be changed (then the
  // region is unmapped again); code stays null on failure.
  int CompileOver();

  std::unique_ptr<Asm> emitter;  // the emitter that produced the code
  void* code = nullptr;          // the executable copy; the C function pointer

 private:
  const MemoryOps* ops_;
  size_t length_ = 0;
};

struct CCallBack : CCallSignature {
  FunctionNative native;
  CCallBackHandler handler;

  // Stores and checks the signature as CCallFunc does, then emits and maps
  // the thunk whether or not the signature passed (a creator that finds ok
  // false discards the object). Entry() is null when no memory could be had.
  CCallBack(CCallBackHandler callbackHandler, int32_t count, const CCallParm* const* parameters,
            const CCallParm* returnType, CCALL_FUN_TYPE type,
            const FunctionNative::MemoryOps* memory = &FunctionNative::kSystemMemory);
  CCallBack(const CCallBack&) = delete;
  CCallBack& operator=(const CCallBack&) = delete;

  // The C function pointer.
  void* Entry() const { return native.code; }
};

class AsmX64LinuxCCall : public AsmX64 {
 public:
  // Appends the thunk for callback's signature that calls handler.
  void Init_CCallBack(CCallBack* callback, CCallBackHandler handler);
};

// Reads one slot block in declaration order. Each getter reads the current
// parameter when its kind is one the getter accepts and then moves to the
// next; otherwise (or past the last parameter) it answers 0, null or false
// and does not move.
class CCallBackParm {
 public:
  CCallBackParm(const CCallBack* callback, const char* slots) : callback_(callback), slots_(slots) {}

  int32_t GetParmInt();      // int, int64 (low 4 bytes), int8, int16
  int64_t GetParmInt64();    // int, int8, int16 sign-extended; int64
  float GetParmFloat();      // float; double narrowed
  double GetParmDouble();    // float widened; double
  void* GetParmPointer();    // pointer
  void* GetParmCallback();   // callback: the C function pointer passed
  // A structure of exactly `size` bytes: out points at its bytes in the block.
  bool GetParmStruct(const char*& out, int32_t size);

 private:
  // The current parameter's descriptor when its kind is one of `kinds`,
  // else null (also past the last parameter).
  const CCallParm* Take(std::initializer_list<int32_t> kinds) const;
  const char* Here() const { return slots_ + cursor_; }
  void Advance(const CCallParm* parm);

  const CCallBack* callback_;
  const char* slots_;
  int32_t cursor_ = 0;
  int32_t index_ = 0;
};

#endif  // QM_MODULES_CLIB_CCALLBACK_H
