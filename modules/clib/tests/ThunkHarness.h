// ThunkHarness: a callback whose handler runs a test body, for the thunk
// tests. The handler checks that the thunk called it on a 16-byte aligned
// stack and counts its calls.
#ifndef QM_MODULES_CLIB_TESTS_THUNKHARNESS_H
#define QM_MODULES_CLIB_TESTS_THUNKHARNESS_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "CCallBack.h"

// What a test handler returns in rax.
template <typename T>
char* ReturnBits(T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  return reinterpret_cast<char*>(static_cast<uintptr_t>(bits));
}

struct TestCallBack : CCallBack {
  using Body = std::function<char*(CCallBackParm& parms, char* returnArea)>;

  TestCallBack(std::vector<const CCallParm*> parameters, const CCallParm* returnType, Body handlerBody)
      : CCallBack(Handle, static_cast<int32_t>(parameters.size()), parameters.data(), returnType, CCALL_FUN_CDECL),
        kept(std::move(parameters)),
        body(std::move(handlerBody)) {}

  // The signature's descriptor array must outlive the callback; moving the
  // vector keeps its buffer where the head points.
  std::vector<const CCallParm*> kept;
  Body body;
  std::atomic<int> calls{0};
  std::atomic<int> misaligned{0};

  template <typename F>
  F Function() const {
    return reinterpret_cast<F>(Entry());
  }

 private:
  __attribute__((noinline)) static char* Handle(CCallBack* callback, const char* slots, char* returnArea) {
    auto self = static_cast<TestCallBack*>(callback);
    alignas(16) char probe[16];
    volatile uintptr_t at = reinterpret_cast<uintptr_t>(probe);
    if ((at & 15) != 0) self->misaligned++;
    self->calls++;
    CCallBackParm parms(callback, slots);
    return self->body(parms, returnArea);
  }
};

#endif  // QM_MODULES_CLIB_TESTS_THUNKHARNESS_H
