// Callback thunks against the C compiler and libffi: for each signature a
// C caller compiled by the C compiler calls the generated function pointer,
// and libffi calls it again with the same values; the handler reads the
// slots with CCallBackParm, checks every argument, and returns known values
// that both callers must receive.
#include <gtest/gtest.h>

#include <ffi.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CCallBack.h"
#include "CallPeer.h"
#include "Descriptors.h"
#include "FfiTypes.h"
#include "ThunkHarness.h"

namespace {
namespace QM_FILE_ID {

using Bytes = std::vector<unsigned char>;

// Gives the raw object bytes, so results of any return type compare as byte vectors.
template <typename T>
Bytes BytesOf(T value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}
template <typename T>
T ValueOf(const Bytes& bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// The thunk's signature appears twice: as descriptors for the callback and as libffi types for the
// second caller. The two must describe the same C function.
struct ThunkRow {
  const char* name;
  std::vector<const CCallParm*> parms;
  const CCallParm* ret;
  TestCallBack::Body body;
  std::function<Bytes(const TestCallBack&)> callFromC;  // the C caller, its result as bytes
  std::vector<ffi_type*> ffiParms;
  ffi_type* ffiRet;
  // Pointers to the argument values, one per libffi parameter type, in the same order.
  std::vector<void*> ffiValues;
  Bytes expected;  // what both callers must receive
};

// ffi_prep_cif and ffi_call take non-const arrays, so the row's vectors are copied. The cif keeps
// a pointer to types, so types has to live until ffi_call returns.
Bytes CallThroughFfi(const ThunkRow& row, void* function) {
  ffi_cif cif;
  std::vector<ffi_type*> types(row.ffiParms);
  EXPECT_EQ(ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()), row.ffiRet, types.data()),
            FFI_OK);
  // libffi widens integer returns narrower than a register to a full register-sized slot. The
  // zeroed buffer is large enough for every row, and only the expected number of leading bytes is
  // compared.
  alignas(16) unsigned char result[64] = {};
  std::vector<void*> values(row.ffiValues);
  ffi_call(&cif, reinterpret_cast<void (*)()>(function), result, values.data());
  return Bytes(result, result + row.expected.size());
}

TEST(CallbackThunk, GccAndLibffiCallersReachTheHandler) {
  Descriptors d;
  FfiTypes f;
  // Each descriptor below has a libffi twin with the same members in the same order.
  const CCallParmStruct* floatFloat = d.Struct({kFloat, kFloat});
  const CCallParmStruct* doubleInt = d.Struct({kDouble, kInt});
  const CCallParmStruct* big24 = d.Struct({kInt64, kInt64, kInt64});
  const CCallParmStruct* doubleInt64 = d.Struct({kDouble, kInt64});
  ffi_type* ffiFloatFloat = f.Struct({&ffi_type_float, &ffi_type_float});
  ffi_type* ffiDoubleInt = f.Struct({&ffi_type_double, &ffi_type_sint32});
  ffi_type* ffiBig24 = f.Struct({&ffi_type_sint64, &ffi_type_sint64, &ffi_type_sint64});
  ffi_type* ffiDoubleInt64 = f.Struct({&ffi_type_double, &ffi_type_sint64});
  ffi_type* i32 = &ffi_type_sint32;
  ffi_type* i64 = &ffi_type_sint64;
  ffi_type* dbl = &ffi_type_double;

  // The values the C callers pass (CallPeer.h), for libffi to pass too.
  int ints[8] = {1, -2, 3, -4, 5, -6, 7, 10};
  // Each value's address goes into ffiValues, so every one must stay alive until the rows have
  // run.
  double doubles[9] = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5};
  FloatFloat pair{1.25f, -2.5f};
  float four = 4.0f;
  DoubleInt di{3.75, -9};
  int eleven = 11;
  int fourInt = 4;
  double fiveHalf = 5.5;
  Big24 b123{1, 2, 3};
  Big24 b789{7, 8, 9};
  int intsUpTo6[6] = {1, 2, 3, 4, 5, 6};
  int64_t eleven64 = 11;
  int64_t forty64 = 40;
  int two = 2;
  int six = 6;
  float half = 0.5f;
  double twoQuarter = 2.25;
  int8_t minus7 = -7;
  int16_t minus300 = -300;
  int64_t big = -5000000000LL;
  void* seen = &qmt_seen;
  float sixHalf = 6.5f;
  int twelve = 12;
  // A fixed bit pattern, returned raw through the handler and compared bit for bit.
  const uint64_t piBits = 0x400921FB54442D18;

  std::vector<ThunkRow> rows;
  // A scalar return gets no return area. Reading after the last parameter yields 0 instead of
  // failing.
  rows.push_back({"no parameters, int return", {}, kInt,
                  [](CCallBackParm& p, char* ret) {
                    EXPECT_EQ(ret, nullptr) << "no return area for a scalar return";
                    EXPECT_EQ(p.GetParmInt(), 0) << "past the last parameter";
                    return ReturnBits(42);
                  },
                  [](const TestCallBack& cb) { return BytesOf(qmt_call_no_args(cb.Function<int (*)()>())); },
                  {}, i32, {}, BytesOf(42)});
  // Each argument is weighted by its position, so swapped or shifted arguments change the sum:
  // 1-4+9-16+25-36+49 = 28. Six fit in integer registers; the seventh tests the stack read.
  rows.push_back({"seven ints, the seventh from the caller's stack", std::vector<const CCallParm*>(7, kInt), kInt,
                  [](CCallBackParm& p, char*) {
                    const int expected[7] = {1, -2, 3, -4, 5, -6, 7};
                    int sum = 0;
                    for (int i = 0; i < 7; i++) {
                      int v = p.GetParmInt();
                      EXPECT_EQ(v, expected[i]) << "parameter " << i;
                      sum += (i + 1) * v;
                    }
                    return ReturnBits(sum);
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_seven_ints(cb.Function<int (*)(int, int, int, int, int, int, int)>()));
                  },
                  std::vector<ffi_type*>(7, i32), i32,
                  {&ints[0], &ints[1], &ints[2], &ints[3], &ints[4], &ints[5], &ints[6]},
                  BytesOf(1 - 4 + 9 - 16 + 25 - 36 + 49)});
  // Weighted the same way. Eight doubles fill the vector registers, and the ninth, 8.5 times 9 =
  // 76.5, comes from the stack, for a total of 262.5.
  rows.push_back({"nine doubles, the ninth from the caller's stack", std::vector<const CCallParm*>(9, kDouble),
                  kDouble,
                  [](CCallBackParm& p, char*) {
                    double sum = 0;
                    for (int i = 0; i < 9; i++) {
                      double v = p.GetParmDouble();
                      EXPECT_EQ(v, i + 0.5) << "parameter " << i;
                      sum += (i + 1) * v;
                    }
                    return ReturnBits(sum);
                  },
                  [](const TestCallBack& cb) {
                    using F = double (*)(double, double, double, double, double, double, double, double, double);
                    return BytesOf(qmt_call_nine_doubles(cb.Function<F>()));
                  },
                  std::vector<ffi_type*>(9, dbl), dbl,
                  {&doubles[0], &doubles[1], &doubles[2], &doubles[3], &doubles[4], &doubles[5], &doubles[6],
                   &doubles[7], &doubles[8]},
                  BytesOf(0.5 + 3 + 7.5 + 14 + 22.5 + 33 + 45.5 + 60 + 76.5)});
  // The handler writes the result into the return area and returns 0. Because the expected value
  // is {5, -10} (1.25 and -2.5 times 4), the structure must come from the return area, not from
  // the handler's return value.
  rows.push_back({"{float,float} in one vector register, returned in xmm0", {floatFloat, kFloat}, floatFloat,
                  [](CCallBackParm& p, char* ret) {
                    const char* bytes = nullptr;
                    EXPECT_TRUE(p.GetParmStruct(bytes, 8));
                    FloatFloat v{};
                    if (bytes != nullptr) std::memcpy(&v, bytes, sizeof v);
                    EXPECT_EQ(v.a, 1.25f);
                    EXPECT_EQ(v.b, -2.5f);
                    float scale = p.GetParmFloat();
                    EXPECT_EQ(scale, 4.0f);
                    FloatFloat r{v.a * scale, v.b * scale};
                    EXPECT_NE(ret, nullptr);
                    if (ret != nullptr) std::memcpy(ret, &r, sizeof r);
                    return ReturnBits(0);
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_float_pair(cb.Function<FloatFloat (*)(FloatFloat, float)>()));
                  },
                  {ffiFloatFloat, &ffi_type_float}, ffiFloatFloat, {&pair, &four}, BytesOf(FloatFloat{5.0f, -10.0f})});
  // A refused read with the wrong size must not advance, or the 16-byte read that follows would
  // miss. Only 12 bytes are copied: the double and the int, not the tail padding. 3.75*4 - 9 + 11
  // = 17.
  rows.push_back({"{double,int}: the double from a vector register, the int from an integer one", {doubleInt, kInt},
                  kInt,
                  [](CCallBackParm& p, char*) {
                    const char* bytes = nullptr;
                    EXPECT_FALSE(p.GetParmStruct(bytes, 8)) << "a size other than the descriptor's is refused";
                    EXPECT_TRUE(p.GetParmStruct(bytes, 16));
                    DoubleInt v{};
                    if (bytes != nullptr) std::memcpy(&v, bytes, 12);
                    EXPECT_EQ(v.d, 3.75);
                    EXPECT_EQ(v.i, -9);
                    int add = p.GetParmInt();
                    EXPECT_EQ(add, 11);
                    return ReturnBits(static_cast<int>(v.d * 4) + v.i + add);
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_double_int(cb.Function<int (*)(DoubleInt, int)>()));
                  },
                  {ffiDoubleInt, i32}, i32, {&di, &eleven}, BytesOf(17)});
  // At 24 bytes the structure is passed in memory. The int and double after it still come in
  // registers: 1+2+3+4+5.5 = 15.5.
  rows.push_back({"24-byte structure parameter from the caller's stack", {big24, kInt, kDouble}, kDouble,
                  [](CCallBackParm& p, char*) {
                    const char* bytes = nullptr;
                    EXPECT_TRUE(p.GetParmStruct(bytes, 24));
                    Big24 v{};
                    if (bytes != nullptr) std::memcpy(&v, bytes, sizeof v);
                    int after = p.GetParmInt();
                    double last = p.GetParmDouble();
                    EXPECT_EQ(after, 4);
                    EXPECT_EQ(last, 5.5);
                    return ReturnBits(static_cast<double>(v.a + v.b + v.c + after) + last);
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_big24(cb.Function<double (*)(Big24, int, double)>()));
                  },
                  {ffiBig24, i32, dbl}, dbl, {&b123, &fourInt, &fiveHalf}, BytesOf(15.5)});
  // Six ints fill the integer registers, so the structure and then 10 and 11 are all read from the
  // stack in order: 21+24+10+11 = 66.
  rows.push_back({"stack arguments after a 24-byte structure", {kInt, kInt, kInt, kInt, kInt, kInt, big24, kInt,
                  kInt64}, kInt64,
                  [](CCallBackParm& p, char*) {
                    int64_t sum = 0;
                    for (int i = 1; i <= 6; i++) {
                      int v = p.GetParmInt();
                      EXPECT_EQ(v, i);
                      sum += v;
                    }
                    const char* bytes = nullptr;
                    EXPECT_TRUE(p.GetParmStruct(bytes, 24));
                    Big24 v{};
                    if (bytes != nullptr) std::memcpy(&v, bytes, sizeof v);
                    EXPECT_EQ(v.a, 7);
                    EXPECT_EQ(v.c, 9);
                    int ten = p.GetParmInt();
                    int64_t last = p.GetParmInt64();
                    EXPECT_EQ(ten, 10);
                    EXPECT_EQ(last, 11);
                    return ReturnBits(sum + v.a + v.b + v.c + ten + last);
                  },
                  [](const TestCallBack& cb) {
                    using F = int64_t (*)(int, int, int, int, int, int, Big24, int, int64_t);
                    return BytesOf(qmt_call_big24_late(cb.Function<F>()));
                  },
                  {i32, i32, i32, i32, i32, i32, ffiBig24, i32, i64}, i64,
                  {&intsUpTo6[0], &intsUpTo6[1], &intsUpTo6[2], &intsUpTo6[3], &intsUpTo6[4], &intsUpTo6[5], &b789,
                   &ints[7], &eleven64},
                  BytesOf(int64_t{66})});
  // The hidden result pointer takes the first integer register, which shifts the declared
  // parameters along. The handler returns the area's address, since that pointer is what comes
  // back in rax. 40, 40+2, 40*2.
  rows.push_back({"structure returned in memory through the hidden pointer", {kInt64, kInt}, big24,
                  [](CCallBackParm& p, char* ret) {
                    int64_t a = p.GetParmInt64();
                    int b = p.GetParmInt();
                    EXPECT_EQ(a, 40) << "the first declared parameter comes from rsi";
                    EXPECT_EQ(b, 2);
                    Big24 r{a, a + b, a * b};
                    EXPECT_NE(ret, nullptr);
                    if (ret != nullptr) std::memcpy(ret, &r, sizeof r);
                    return ret;
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_return_big24(cb.Function<Big24 (*)(int64_t, int)>()));
                  },
                  {i64, i32}, ffiBig24, {&forty64, &two}, BytesOf(Big24{40, 42, 80})});
  // The handler returns -1, but 600 must arrive. The 16-byte result is split into a vector half
  // and an integer half taken from the return area: 6*1.5 = 9.0 and 6*100 = 600.
  rows.push_back({"{double,int64} returned in xmm0 and rax", {kInt}, doubleInt64,
                  [](CCallBackParm& p, char* ret) {
                    int n = p.GetParmInt();
                    DoubleInt64 r{n * 1.5, int64_t{n} * 100};
                    EXPECT_NE(ret, nullptr);
                    if (ret != nullptr) std::memcpy(ret, &r, sizeof r);
                    return ReturnBits(-1);
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_return_double_int64(cb.Function<DoubleInt64 (*)(int)>()));
                  },
                  {i32}, ffiDoubleInt64, {&six}, BytesOf(DoubleInt64{9.0, 600})});
  // The handler hands back the bits through its char* return. The thunk must move them to the
  // double return unchanged, which the byte comparison with piBits checks.
  rows.push_back({"double return keeps its exact bits", {kFloat}, kDouble,
                  [piBits](CCallBackParm& p, char*) {
                    EXPECT_EQ(p.GetParmFloat(), 0.5f);
                    return reinterpret_cast<char*>(static_cast<uintptr_t>(piBits));
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_return_double(cb.Function<double (*)(float)>()));
                  },
                  {&ffi_type_float}, dbl, {&half}, BytesOf(piBits)});
  // ReturnBits places the float's four bytes at the bottom of the returned word: 2.25*2 = 4.5.
  rows.push_back({"float return", {kDouble}, kFloat,
                  [](CCallBackParm& p, char*) { return ReturnBits(static_cast<float>(p.GetParmDouble() * 2)); },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_return_float(cb.Function<float (*)(double)>()));
                  },
                  {dbl}, &ffi_type_float, {&twoQuarter}, BytesOf(4.5f)});
  // A pointer read of the int8 gives null and keeps the position. The int8 and int16 are then read
  // with wider getters, which must sign-extend -7 and -300. Only the low byte of -9 is compared
  // for the int8 return.
  rows.push_back({"int8, int16, int64 and pointer parameters, int8 return", {kInt8, kInt16, kInt64, kPointer}, kInt8,
                  [](CCallBackParm& p, char*) {
                    EXPECT_EQ(p.GetParmPointer(), nullptr) << "an int8 is not a pointer";
                    EXPECT_EQ(p.GetParmInt64(), -7);
                    EXPECT_EQ(p.GetParmInt(), -300);
                    EXPECT_EQ(p.GetParmInt64(), -5000000000LL);
                    EXPECT_EQ(p.GetParmPointer(), &qmt_seen);
                    return ReturnBits(int64_t{-9});
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_narrow(cb.Function<int8_t (*)(int8_t, int16_t, int64_t, void*)>()));
                  },
                  {&ffi_type_sint8, &ffi_type_sint16, i64, &ffi_type_pointer}, &ffi_type_sint8,
                  {&minus7, &minus300, &big, &seen}, BytesOf(int8_t{-9})});
  // Getters of the wrong kind return zero and keep the position, so each value is still read by
  // the right getter afterwards: 6.5*2 + 12 = 25.
  rows.push_back({"a getter of the wrong kind does not advance", {kFloat, kInt}, kInt,
                  [](CCallBackParm& p, char*) {
                    EXPECT_EQ(p.GetParmInt(), 0) << "an int read of a float";
                    float f = p.GetParmFloat();
                    EXPECT_EQ(f, 6.5f);
                    EXPECT_EQ(p.GetParmFloat(), 0.0f) << "a float read of an int";
                    int i = p.GetParmInt();
                    EXPECT_EQ(i, 12);
                    EXPECT_EQ(p.GetParmInt(), 0) << "past the last parameter";
                    return ReturnBits(static_cast<int>(f * 2) + i);
                  },
                  [](const TestCallBack& cb) {
                    return BytesOf(qmt_call_float_then_int(cb.Function<int (*)(float, int)>()));
                  },
                  {&ffi_type_float, i32}, i32, {&sixHalf, &twelve}, BytesOf(25)});

  // A fresh callback per row starts its counters at 0. One C call plus one libffi call make
  // exactly 2 handler runs.
  for (ThunkRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestCallBack callback(row.parms, row.ret, row.body);
    ASSERT_TRUE(callback.ok);
    ASSERT_NE(callback.Entry(), nullptr);
    EXPECT_EQ(row.callFromC(callback), row.expected) << "called from C";
    EXPECT_EQ(CallThroughFfi(row, callback.Entry()), row.expected) << "called through libffi";
    EXPECT_EQ(callback.calls.load(), 2);
    EXPECT_EQ(callback.misaligned.load(), 0) << "the handler ran on a stack that was not 16-byte aligned";
  }
}

// A thunk without parameters and with a scalar return reserves no frame:
// push rbp; mov rbp,rsp; then at once the handler's first argument.
TEST(CallbackThunk, NoParametersReserveNoFrame) {
  // Only the first six bytes are compared. Any frame setup between the prologue and the load of
  // the handler's first argument would shift these bytes and fail.
  TestCallBack callback({}, kInt, [](CCallBackParm&, char*) { return ReturnBits(1); });
  const std::vector<uint8_t>& code = callback.native.emitter->code;
  // Guards the slice below against reading past short code.
  ASSERT_GE(code.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(code.begin(), code.begin() + 6), (std::vector<uint8_t>{0x55, 0x48, 0x8B, 0xEC, 0x48, 0xBF}));
}

// A callback passed to an outbound call goes as its generated entry.
TEST(CallbackThunk, OutboundCallsPassTheEntryOfACallback) {
  // An unweighted sum: the C caller passes 1 to 7 with alternating signs, giving 4.
  TestCallBack callback(std::vector<const CCallParm*>(7, kInt), kInt, [](CCallBackParm& p, char*) {
    int sum = 0;
    for (int i = 0; i < 7; i++) sum += p.GetParmInt();
    return ReturnBits(sum);
  });
  const CCallParm* parms[] = {kCallback};
  CCallFunc call(reinterpret_cast<void (*)()>(qmt_call_seven_ints), 1, parms, kInt, CCALL_FUN_CDECL);
  ASSERT_TRUE(call.ok);
  // The value slot holds the TestCallBack object's address. The outbound call turns a kCallback
  // parameter into the object's generated entry, and the C function then calls back once.
  void* values[] = {&callback};
  int result = 0;
  ASSERT_TRUE(call.Call(values, &result));
  EXPECT_EQ(result, 1 - 2 + 3 - 4 + 5 - 6 + 7);
  EXPECT_EQ(callback.calls.load(), 1);
}

// A refused signature still yields an object with an entry but reports ok false, with no argument
// or stack bytes counted.
TEST(CallbackThunk, RefusedSignaturesStillHaveTheirCodeMapped) {
  Descriptors d;
  const CCallParmArray* array = d.Array(kInt, 2);
  const SignatureRow rows[] = {
      {"void parameter", {kInt, kVoid}, kInt},
      {"array parameter", {array}, kVoid},
      {"missing parameter descriptor", {kInt, nullptr}, kInt},
      {"missing return descriptor", {kInt}, nullptr},
  };
  for (const SignatureRow& row : rows) {
    SCOPED_TRACE(row.name);
    TestCallBack callback(row.parms, row.ret, [](CCallBackParm&, char*) { return ReturnBits(0); });
    EXPECT_FALSE(callback.ok);
    EXPECT_NE(callback.Entry(), nullptr) << "the creator discards it; until then it is an object like any other";
    EXPECT_EQ(callback.argBytes, 0);
    EXPECT_EQ(callback.stackBytes, 0);
  }
}

}  // namespace QM_FILE_ID
}  // namespace
