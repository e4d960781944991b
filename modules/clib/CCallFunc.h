// CCallFunc: an outbound call of a C function at a known address, by the
// x86-64 System V convention, with arguments and result described by
// CCallParm descriptors.
//
// A prepared call checks its signature once and precomputes the size of the
// stack block; each call then needs no allocation: register images and the
// stack block live on the calling thread's stack. A prepared call never
// changes after construction, so several threads may call through one.
//
// Argument values are an array of void*, one per parameter: the address of
// the value for int, int8, int16, int64, float, double; the address of the
// structure's bytes (at least its size) for a structure; the pointer itself
// for a pointer; the CCallBack for a callback (its code address is passed).
// The result buffer holds at least the return size; for a structure
// returned in memory it is the memory the callee fills.
#ifndef QM_MODULES_CLIB_CCALLFUNC_H
#define QM_MODULES_CLIB_CCALLFUNC_H

#include <cstdint>

#include "CCallParm.h"

// The part of a prepared call that a generated callback shares: the
// signature, whether it passed the checks, and the byte counts derived from
// it (all 0 until the checks passed).
struct CCallSignature {
  void (*func)() = nullptr;                    // the C function; null for a callback
  int32_t argc = 0;
  const CCallParm* const* parms = nullptr;     // argc descriptors, borrowed from the creator
  const CCallParm* ret = nullptr;              // borrowed
  bool ok = false;                             // the signature passed the checks
  CCALL_FUN_TYPE callType = CCALL_FUN_CDECL;   // recorded only
  int32_t argBytes = 0;    // sum of the parameters' sizes, each rounded up to 8
  int32_t stackBytes = 0;  // argBytes + 8 per structure parameter + 32
  int32_t retSize = 0;

  // Stores the signature and checks it: every parameter a value type with a
  // size (no void, no array: an array travels as a pointer), the return type
  // void or a value type with a size, and the stack block within 32 bits.
  // ok stays false when a check fails; the creator reports it.
  CCallSignature(void (*function)(), int32_t count, const CCallParm* const* parameters,
                 const CCallParm* returnType, CCALL_FUN_TYPE type);
};

struct CCallFunc : CCallSignature {
  CCallFunc(void (*function)(), int32_t count, const CCallParm* const* parameters, const CCallParm* returnType,
            CCALL_FUN_TYPE type)
      : CCallSignature(function, count, parameters, returnType, type) {}

  // Calls the function with `values` and stores its result in `result`.
  // False, calling nothing and leaving result untouched, when ok is false.
  bool Call(void* const* values, void* result) const;
};

// Performs one call on the calling thread and stores the result by the
// return kind (nothing for void, a structure returned in memory, an array or
// a callback). stackBytes is a prepared call's stackBytes.
void CCall(int32_t argc, const CCallParm* const* parms, void* const* values, int32_t stackBytes,
           const CCallParm* ret, void* result, void* func);

// Packs argument values (as for CCall) one after another into 8-byte slots
// at dest: each slot zero-filled first; 32-bit ints and floats in the low 4
// bytes, int8 and int16 sign-extended to 32 bits in the low 4 bytes, doubles,
// int64s, pointers and callback code addresses in 8 bytes, a structure whole
// in its size rounded up to 8. Arrays and void take no slot. dest holds the
// sum of the rounded sizes.
void SetParm(int32_t count, const CCallParm* const* parms, void* const* values, char* dest);

#endif  // QM_MODULES_CLIB_CCALLFUNC_H
