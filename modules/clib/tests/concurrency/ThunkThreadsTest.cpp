// One thunk entered by eight threads at once, from C code compiled by the C
// compiler: every call must see its own arguments and return its own
// result, as the thunk keeps all per-call state on the entering thread's
// stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "CCallBack.h"
#include "CallPeer.h"
#include "Descriptors.h"
#include "ThunkHarness.h"

namespace {
namespace QM_FILE_ID {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 2000;

TEST(CallbackThunkThreads, EightThreadsThroughOneThunk) {
  Descriptors d;
  const CCallParmStruct* big24 = d.Struct({kInt64, kInt64, kInt64});
  // Each thread passes its own number in the int64 of the callback below,
  // so a slot read from another thread's frame would show.
  TestCallBack ints(std::vector<const CCallParm*>(7, kInt), kInt, [](CCallBackParm& p, char*) {
    int sum = 0;
    for (int i = 0; i < 7; i++) sum += (i + 1) * p.GetParmInt();
    return ReturnBits(sum);
  });
  TestCallBack structs({kInt64, kInt}, big24, [](CCallBackParm& p, char* ret) {
    int64_t a = p.GetParmInt64();
    int b = p.GetParmInt();
    Big24 r{a, a + b, a * b};
    std::memcpy(ret, &r, sizeof r);
    return ret;
  });
  const CCallParm* parms[] = {kInt64, kInt};
  CCallFunc callStructs(reinterpret_cast<void (*)()>(structs.Entry()), 2, parms, big24, CCALL_FUN_CDECL);
  ASSERT_TRUE(callStructs.ok);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; i++) {
        if (qmt_call_seven_ints(ints.Function<int (*)(int, int, int, int, int, int, int)>()) != 28) wrong++;
        int64_t a = int64_t{t} * 1000000 + i;
        int b = t + 1;
        void* values[] = {&a, &b};
        Big24 r{};
        callStructs.Call(values, &r);
        if (r.a != a || r.b != a + b || r.c != a * b) wrong++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ints.calls.load(), kThreads * kCallsPerThread);
  EXPECT_EQ(structs.calls.load(), kThreads * kCallsPerThread);
  EXPECT_EQ(ints.misaligned.load() + structs.misaligned.load(), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
