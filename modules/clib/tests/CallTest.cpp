// Outbound calls against C functions compiled by the C compiler: each row is
// called through CCallFunc and again through libffi with the same types and
// values; both must give the callee the same arguments (it records them)
// and the same result, and the result must be the one the callee computes.
// The register probe then shows the registers and stack a call loaded.
#include <gtest/gtest.h>

#include <ffi.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CCallFunc.h"
#include "CallPeer.h"
#include "Descriptors.h"
#include "FfiTypes.h"

namespace {
namespace QM_FILE_ID {

using Fn = void (*)();
template <typename F>
Fn AsFn(F* f) {
  // One function-pointer type lets rows with different signatures share a vector; each call is
  // made through the row's descriptors, never through this type.
  return reinterpret_cast<Fn>(f);
}

// One outbound call: its CCallFunc descriptors, the matching libffi types, the argument storage
// and the checks on the outcome.
struct CallRow {
  const char* name;
  Fn fn;
  std::vector<const CCallParm*> parms;
  const CCallParm* ret;
  std::vector<ffi_type*> ffiParms;
  ffi_type* ffiRet;
  // One entry per parameter: the address of the value, except for pointer kinds, where the entry
  // is the pointer itself.
  std::vector<void*> values;
  // Checks the result bytes and what the callee recorded in qmt_seen.
  std::function<void(const unsigned char*)> check;
  int32_t stackBytes = -1;  // the expected stack block bytes (before rounding to 16), when checked
  // -1 means the callee is not variadic and ffi_prep_cif is used.
  int fixedArgs = -1;       // a variadic callee's fixed parameters
};

// Calls row.fn through libffi; pointer values are the pointers themselves
// in `values`, and libffi wants their addresses.
void CallThroughFfi(CallRow& row, unsigned char* result) {
  ffi_cif cif;
  auto n = static_cast<unsigned>(row.parms.size());
  ffi_status status =
      row.fixedArgs < 0
          ? ffi_prep_cif(&cif, FFI_DEFAULT_ABI, n, row.ffiRet, row.ffiParms.data())
          : ffi_prep_cif_var(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(row.fixedArgs), n, row.ffiRet,
                             row.ffiParms.data());
  // A fatal failure here returns from this helper only; the calling test goes on.
  ASSERT_EQ(status, FFI_OK);
  std::vector<void*> values(row.values);
  for (size_t i = 0; i < values.size(); i++) {
    // Pointer entries are replaced by the address of the row's own entry, because libffi takes a
    // pointer to every value.
    if (row.parms[i]->kind == kCCallPointer) values[i] = &row.values[i];
  }
  ffi_call(&cif, row.fn, result, values.data());
}

TEST(OutboundCall, MatchesTheCompilerAndLibffi) {
  Descriptors d;
  FfiTypes f;
  // Each descriptor structure has a libffi twin built from the same member types in the same
  // order.
  const CCallParmStruct* floatFloat = d.Struct({kFloat, kFloat});
  const CCallParmStruct* doubleInt64 = d.Struct({kDouble, kInt64});
  const CCallParmStruct* int64Double = d.Struct({kInt64, kDouble});
  const CCallParmStruct* big24 = d.Struct({kInt64, kInt64, kInt64});
  const CCallParmStruct* int64Pair = d.Struct({kInt64, kInt64});
  const CCallParmStruct* doubleInt = d.Struct({kDouble, kInt});
  ffi_type* ffiFloatFloat = f.Struct({&ffi_type_float, &ffi_type_float});
  ffi_type* ffiDoubleInt64 = f.Struct({&ffi_type_double, &ffi_type_sint64});
  ffi_type* ffiInt64Double = f.Struct({&ffi_type_sint64, &ffi_type_double});
  ffi_type* ffiBig24 = f.Struct({&ffi_type_sint64, &ffi_type_sint64, &ffi_type_sint64});
  ffi_type* ffiInt64Pair = f.Struct({&ffi_type_sint64, &ffi_type_sint64});
  ffi_type* ffiDoubleInt = f.Struct({&ffi_type_double, &ffi_type_sint32});
  ffi_type* i32 = &ffi_type_sint32;
  ffi_type* i64 = &ffi_type_sint64;
  ffi_type* dbl = &ffi_type_double;

  // ints[7] holds 99 for rows that pass one more int after the first seven.
  int ints[8] = {1, -2, 3, -4, 5, -6, 7, 99};
  double doubles[9] = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5};
  char text[64];
  // The size argument of snprintf is passed as a 64-bit integer.
  int64_t textSize = sizeof text;
  const char* format = "%.2f|%d|%.3f|%d|%d";
  double varDoubles[2] = {1.5, -0.25};
  int varInts[3] = {2, 3, 4};
  FloatFloat pair{1.25f, -2.5f};
  float scale = 4.0f;
  DoubleInt64 di64{2.5, int64_t{1} << 40};
  int add = -7;
  int64_t bigI = -5;
  double nine = 9.0;
  int64_t forty = 40;
  int two = 2;
  Int64Pair p{int64_t{1} << 33, -3};
  int8_t i8[3] = {-7, 100, -128};
  int16_t i16[3] = {-300, -30000, 32767};
  int8_t m8 = -5;
  float mf = 1.5f;
  double md = 2.25;
  int64_t m64 = int64_t{1} << 50;
  DoubleInt mdi{6.5, -8};
  int16_t m16 = -12;
  Big24 b24{1, 2, 3};
  int four = 4;
  double fiveHalf = 5.5;

  // Copies the leading bytes of a result into a value of the sample's type, so a row names the
  // return type by the sample it passes.
  auto result = [](const unsigned char* bytes, auto sample) {
    std::memcpy(&sample, bytes, sizeof sample);
    return sample;
  };
  std::vector<CallRow> rows = {
      {"seven ints, the seventh on the stack", AsFn(qmt_seven_ints), std::vector<const CCallParm*>(7, kInt), kInt,
       std::vector<ffi_type*>(7, i32), i32,
       {&ints[0], &ints[1], &ints[2], &ints[3], &ints[4], &ints[5], &ints[6]},
       [&](const unsigned char* r) {
         EXPECT_EQ(result(r, 0), 78);
         // The callee records every argument in qmt_seen, and both routes must leave the same
         // record.
         for (int i = 0; i < 7; i++) EXPECT_EQ(qmt_seen.ints[i], ints[i]);
       },
       88},
      {"nine doubles, the ninth on the stack", AsFn(qmt_nine_doubles), std::vector<const CCallParm*>(9, kDouble),
       kDouble, std::vector<ffi_type*>(9, dbl), dbl,
       {&doubles[0], &doubles[1], &doubles[2], &doubles[3], &doubles[4], &doubles[5], &doubles[6], &doubles[7],
        &doubles[8]},
       [&](const unsigned char* r) {
         double expected = 0;
         // Each double is weighted by its position from 1, so the first, 0.5, counts once and the
         // ninth, 8.5, nine times.
         for (int i = 0; i < 9; i++) expected += (i + 1) * doubles[i];
         EXPECT_EQ(result(r, 0.0), expected);
         for (int i = 0; i < 9; i++) EXPECT_EQ(qmt_seen.doubles[i], doubles[i]);
       }},
      {"variadic snprintf reads doubles by al", AsFn(snprintf),
       {kPointer, kInt64, kPointer, kDouble, kInt, kDouble, kInt, kInt}, kInt,
       {&ffi_type_pointer, i64, &ffi_type_pointer, dbl, i32, dbl, i32, i32}, i32,
       {text, &textSize, const_cast<char*>(format), &varDoubles[0], &varInts[0], &varDoubles[1], &varInts[1],
        &varInts[2]},
       [&](const unsigned char* r) {
         // "1.50|2|-0.250|3|4" is 17 characters, the count snprintf returns; the row's three fixed
         // parameters are buffer, size and format, the other five variadic.
         EXPECT_STREQ(text, "1.50|2|-0.250|3|4");
         EXPECT_EQ(result(r, 0), 17);
       },
       -1, 3},
      {"{float,float} in one vector register, both ways", AsFn(qmt_float_pair), {floatFloat, kFloat}, floatFloat,
       {ffiFloatFloat, &ffi_type_float}, ffiFloatFloat, {&pair, &scale},
       [&](const unsigned char* r) {
         FloatFloat v = result(r, FloatFloat{});
         // 1.25 and -2.5 each times the scale 4.0 give 5.0 and -10.0; the callee records the
         // floats as doubles.
         EXPECT_EQ(v.a, 5.0f);
         EXPECT_EQ(v.b, -10.0f);
         EXPECT_EQ(qmt_seen.doubles[0], 1.25);
         EXPECT_EQ(qmt_seen.doubles[1], -2.5);
         EXPECT_EQ(qmt_seen.doubles[2], 4.0);
       }},
      {"{double,int64} both ways", AsFn(qmt_double_int64), {doubleInt64, kInt}, doubleInt64, {ffiDoubleInt64, i32},
       ffiDoubleInt64, {&di64, &add},
       [&](const unsigned char* r) {
         DoubleInt64 v = result(r, DoubleInt64{});
         EXPECT_EQ(v.d, 5.0);
         // The integer member comes back as 2^40 plus the added -7.
         EXPECT_EQ(v.i, (int64_t{1} << 40) - 7);
         EXPECT_EQ(qmt_seen.ints[0], int64_t{1} << 40);
         EXPECT_EQ(qmt_seen.ints[1], -7);
       }},
      {"{int64,double} returned in rax then xmm0", AsFn(qmt_int64_double), {kInt64, kDouble}, int64Double,
       {i64, dbl}, ffiInt64Double, {&bigI, &nine},
       [&](const unsigned char* r) {
         Int64Double v = result(r, Int64Double{});
         EXPECT_EQ(v.i, -15);
         EXPECT_EQ(v.d, 4.5);
       }},
      {"24-byte structure returned through the hidden pointer", AsFn(qmt_big24), {kInt64, kInt}, big24, {i64, i32},
       ffiBig24, {&forty, &two},
       [&](const unsigned char* r) {
         Big24 v = result(r, Big24{});
         EXPECT_EQ(v.a, 40);
         EXPECT_EQ(v.b, 42);
         EXPECT_EQ(v.c, 80);
       }},
      {"five ints, an INTEGER pair on the stack, an int in r9", AsFn(qmt_five_ints_pair_int),
       {kInt, kInt, kInt, kInt, kInt, int64Pair, kInt}, kInt64, {i32, i32, i32, i32, i32, ffiInt64Pair, i32}, i64,
       {&ints[0], &ints[1], &ints[2], &ints[3], &ints[4], &p, &ints[7]},
       [&](const unsigned char* r) {
         // The pair's members 2^33 and -3, plus 7 times the final argument 99.
         EXPECT_EQ(result(r, int64_t{}), (int64_t{1} << 33) - 3 + 7 * 99);
         EXPECT_EQ(qmt_seen.ints[5], int64_t{1} << 33);
         EXPECT_EQ(qmt_seen.ints[6], -3);
         EXPECT_EQ(qmt_seen.ints[7], 99);
       }},
      {"int8 and int16 in registers and on the stack", AsFn(qmt_narrow),
       {kInt8, kInt16, kInt8, kInt16, kInt, kInt, kInt8, kInt16}, kInt,
       {&ffi_type_sint8, &ffi_type_sint16, &ffi_type_sint8, &ffi_type_sint16, i32, i32, &ffi_type_sint8,
        &ffi_type_sint16},
       i32, {&i8[0], &i16[0], &i8[1], &i16[1], &ints[4], &ints[5], &i8[2], &i16[2]},
       [&](const unsigned char* r) {
         // In the order of the values, narrow and int arguments mixed, each recorded widened with
         // its sign.
         const int64_t expected[8] = {-7, -300, 100, -30000, 5, -6, -128, 32767};
         int64_t sum = 0;
         for (int i = 0; i < 8; i++) {
           EXPECT_EQ(qmt_seen.ints[i], expected[i]) << i;
           sum += expected[i];
         }
         EXPECT_EQ(result(r, 0), sum);
       }},
      {"int8 return", AsFn(qmt_return_int8), {}, kInt8, {}, &ffi_type_sint8, {},
       [&](const unsigned char* r) { EXPECT_EQ(result(r, int8_t{}), -3); }, 32},
      {"int16 return", AsFn(qmt_return_int16), {}, kInt16, {}, &ffi_type_sint16, {},
       [&](const unsigned char* r) { EXPECT_EQ(result(r, int16_t{}), -2); }},
      {"float return", AsFn(qmt_return_float), {}, kFloat, {}, &ffi_type_float, {},
       [&](const unsigned char* r) { EXPECT_EQ(result(r, 0.0f), 1.75f); }},
      {"no parameters", AsFn(qmt_no_args), {}, kInt, {}, i32, {},
       [&](const unsigned char* r) { EXPECT_EQ(result(r, 0), 42); }, 32},
      {"void return", AsFn(qmt_void), {kInt}, kVoid, {i32}, &ffi_type_void, {&ints[7]},
       [&](const unsigned char*) { EXPECT_EQ(qmt_seen.ints[0], 99); }},
      {"every scalar kind and a mixed structure", AsFn(qmt_mixed),
       {kInt8, kFloat, kDouble, kInt64, kPointer, doubleInt, kInt16}, kInt64,
       {&ffi_type_sint8, &ffi_type_float, dbl, i64, &ffi_type_pointer, ffiDoubleInt, &ffi_type_sint16}, i64,
       {&m8, &mf, &md, &m64, &qmt_seen, &mdi, &m16},
       [&](const unsigned char* r) {
         EXPECT_EQ(result(r, int64_t{}), -5 + (int64_t{1} << 50) - 8 - 12);
         EXPECT_EQ(qmt_seen.doubles[0], 1.5);
         EXPECT_EQ(qmt_seen.doubles[1], 2.25);
         // A pointer value is the pointer itself, so the callee records qmt_seen's own address.
         EXPECT_EQ(qmt_seen.ints[2], static_cast<int64_t>(reinterpret_cast<uintptr_t>(&qmt_seen)));
         EXPECT_EQ(qmt_seen.doubles[2], 6.5);
         EXPECT_EQ(qmt_seen.ints[3], -8);
       }},
      {"24-byte structure parameter in memory", AsFn(qmt_big24_sum), {big24, kInt, kDouble}, kDouble,
       {ffiBig24, i32, dbl}, dbl, {&b24, &four, &fiveHalf},
       [&](const unsigned char* r) {
         EXPECT_EQ(result(r, 0.0), 15.5);
         EXPECT_EQ(qmt_seen.ints[3], 4);
       }},
  };

  // Reset once, so a misaligned stack seen by any callee in any row is counted at the end.
  qmt_misaligned = 0;
  for (CallRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row is built as a cdecl call; a refused signature fails the row here.
    CCallFunc call(row.fn, static_cast<int32_t>(row.parms.size()), row.parms.data(), row.ret, CCALL_FUN_CDECL);
    ASSERT_TRUE(call.ok);
    if (row.stackBytes >= 0) {
      EXPECT_EQ(call.stackBytes, row.stackBytes);
    }
    // Cleared before each route so each route's record and output start from zeros.
    std::memset(&qmt_seen, 0, sizeof qmt_seen);
    std::memset(text, 0, sizeof text);
    // 64 aligned bytes hold every result in the rows, the largest being the 24-byte structure.
    alignas(16) unsigned char viaCall[64] = {};
    EXPECT_TRUE(call.Call(row.values.data(), viaCall));
    {
      SCOPED_TRACE("through CCallFunc");
      row.check(viaCall);
    }
    // Kept so that the libffi route's record can be compared with it.
    QmtSeen seenByCall = qmt_seen;
    if (row.fixedArgs < 0) {
      // snprintf is not a peer callee and counts nothing, so only non-variadic rows check the
      // count.
      EXPECT_EQ(seenByCall.calls, 1) << "the peer's callees count their calls";
    }

    std::memset(&qmt_seen, 0, sizeof qmt_seen);
    std::memset(text, 0, sizeof text);
    alignas(16) unsigned char viaFfi[64] = {};
    CallThroughFfi(row, viaFfi);
    {
      SCOPED_TRACE("through libffi");
      row.check(viaFfi);
    }
    EXPECT_EQ(std::memcmp(&seenByCall, &qmt_seen, sizeof qmt_seen), 0) << "the callee saw different arguments";
    // Only ret->size bytes are compared, the bytes the return type fills.
    EXPECT_EQ(std::memcmp(viaCall, viaFfi, static_cast<size_t>(row.ret->size)), 0) << "different results";
  }
  EXPECT_EQ(qmt_misaligned, 0) << "a callee ran on a stack that was not 16-byte aligned";
}

// The result buffer receives exactly the return type's bytes: a void
// return leaves it alone, a narrow return writes only its own bytes.
TEST(OutboundCall, StoresOnlyTheReturnTypesBytes) {
  struct Row {
    const char* name;
    Fn fn;
    const CCallParm* ret;
    size_t written;
  };
  const Row rows[] = {
      {"void", AsFn(qmt_no_args), kVoid, 0},
      {"int8", AsFn(qmt_return_int8), kInt8, 1},
      {"int16", AsFn(qmt_return_int16), kInt16, 2},
      {"int", AsFn(qmt_no_args), kInt, 4},
      {"float", AsFn(qmt_return_float), kFloat, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CCallFunc call(row.fn, 0, nullptr, row.ret, CCALL_FUN_CDECL);
    ASSERT_TRUE(call.ok);
    unsigned char buffer[16];
    // 0xAA marks the bytes the call must not touch.
    std::memset(buffer, 0xAA, sizeof buffer);
    // With no parameters, no value array is needed.
    ASSERT_TRUE(call.Call(nullptr, buffer));
    // Every byte past the return type's width must still be 0xAA, so a void return must leave all
    // 16.
    for (size_t i = row.written; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], 0xAA) << "byte " << i;
  }
}

TEST(OutboundCall, RefusedSignaturesCallNothing) {
  Descriptors d;
  // Never laid out with InitStruct, so it has no layout to call with.
  CCallParmStruct unlaid(0, {kInt});
  const CCallParmArray* array = d.Array(kInt, 4);
  // An int8 array of INT32_MAX elements lays out within 32 bits on its own, but two structures
  // holding it overflow the stack block.
  CCallParmArray huge(kInt8, INT32_MAX);
  CCallParmStruct hugeStruct(0, {&huge});
  ASSERT_TRUE(hugeStruct.InitStruct());
  const SignatureRow rows[] = {
      {"void parameter", {kInt, kVoid}, kInt},
      {"array parameter", {array}, kInt},
      {"structure not laid out", {&unlaid}, kInt},
      {"return structure not laid out", {}, &unlaid},
      {"stack block beyond 32 bits", {&hugeStruct, &hugeStruct}, kVoid},
      {"missing parameter descriptor", {kInt, nullptr}, kInt},
      {"missing return descriptor", {kInt}, nullptr},
  };
  for (const SignatureRow& row : rows) {
    SCOPED_TRACE(row.name);
    CCallFunc call(AsFn(qmt_no_args), static_cast<int32_t>(row.parms.size()), row.parms.data(), row.ret,
                   CCALL_FUN_CDECL);
    EXPECT_FALSE(call.ok);
    std::memset(&qmt_seen, 0, sizeof qmt_seen);
    unsigned char buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    // A refused call returns false without reaching the callee or writing the result.
    EXPECT_FALSE(call.Call(nullptr, buffer));
    EXPECT_EQ(qmt_seen.calls, 0);
    EXPECT_EQ(buffer[0], 0xAA);
  }
}

// What a call loads, seen by the register probe.
TEST(OutboundCall, LoadsTheRegistersAndStackTheConventionAssigns) {
  Descriptors d;
  const CCallParmStruct* big24 = d.Struct({kInt64, kInt64, kInt64});
  const CCallParmStruct* int64Pair = d.Struct({kInt64, kInt64});
  int ints[7] = {1, -2, 3, -4, 5, -6, 7};
  double doubles[9] = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5};
  int8_t minus5 = -5;
  int16_t minus300 = -300;
  int64_t forty = 40;
  Int64Pair pair{11, 12};
  Big24 out{};

  auto run = [](std::vector<const CCallParm*> parms, const CCallParm* ret, std::vector<void*> values,
                void* result) {
    // Filling the probe record with 0xEE makes any register the call did not load show a value no
    // check expects.
    std::memset(&qmt_regs, 0xEE, sizeof qmt_regs);
    CCallFunc call(AsFn(qmt_probe), static_cast<int32_t>(parms.size()), parms.data(), ret, CCALL_FUN_CDECL);
    ASSERT_TRUE(call.ok);
    unsigned char buffer[32];
    // A fatal failure inside the lambda ends only that run; with no result pointer a local buffer
    // takes the return.
    ASSERT_TRUE(call.Call(values.data(), result ? result : buffer));
  };
  auto stackSlot = [](int i) {
    int64_t v;
    // Reads the i-th 8-byte slot of the stack the probe saw.
    std::memcpy(&v, qmt_regs.stack + 8 * i, 8);
    return v;
  };
  // The low byte of rax, which a variadic callee reads as the number of vector registers used.
  auto al = [] { return qmt_regs.rax & 0xFF; };

  run(std::vector<const CCallParm*>(7, kInt), kInt,
      {&ints[0], &ints[1], &ints[2], &ints[3], &ints[4], &ints[5], &ints[6]}, nullptr);
  // Six ints fill the six integer registers and the seventh goes to stack slot 0; with no doubles
  // al is 0.
  for (int i = 0; i < 6; i++) EXPECT_EQ(static_cast<int64_t>(qmt_regs.gp[i]), ints[i]) << "register " << i;
  EXPECT_EQ(static_cast<int32_t>(stackSlot(0)), 7);
  EXPECT_EQ(al(), 0u);

  run(std::vector<const CCallParm*>(9, kDouble), kDouble,
      {&doubles[0], &doubles[1], &doubles[2], &doubles[3], &doubles[4], &doubles[5], &doubles[6], &doubles[7],
       &doubles[8]},
      nullptr);
  // Eight doubles fill xmm0..xmm7, the ninth goes to the stack, and al counts the 8 vector
  // registers.
  for (int i = 0; i < 8; i++) {
    double v;
    std::memcpy(&v, &qmt_regs.xmm[i], 8);
    EXPECT_EQ(v, doubles[i]) << "xmm" << i;
  }
  double ninth;
  std::memcpy(&ninth, qmt_regs.stack, 8);
  EXPECT_EQ(ninth, 8.5);
  EXPECT_EQ(al(), 8u);

  run({kPointer, kDouble, kInt, kDouble}, kInt, {nullptr, &doubles[0], &ints[0], &doubles[1]}, nullptr);
  EXPECT_EQ(al(), 2u) << "a variadic callee learns the vector-register count from al";

  // Narrow integers are sign-extended in registers, and to 32 bits on the stack.
  run({kInt8, kInt16, kInt, kInt, kInt, kInt, kInt8, kInt16}, kVoid,
      {&minus5, &minus300, &ints[0], &ints[1], &ints[2], &ints[3], &minus5, &minus300}, nullptr);
  EXPECT_EQ(qmt_regs.gp[0], static_cast<uint64_t>(int64_t{-5}));
  EXPECT_EQ(qmt_regs.gp[1], static_cast<uint64_t>(int64_t{-300}));
  EXPECT_EQ(static_cast<int32_t>(stackSlot(0)), -5);
  EXPECT_EQ(static_cast<int32_t>(stackSlot(1)), -300);

  // A 24-byte structure return passes the result address first, shifting 40 and -2 into the second
  // and third registers.
  run({kInt64, kInt}, big24, {&forty, &ints[1]}, &out);
  EXPECT_EQ(qmt_regs.gp[0], reinterpret_cast<uintptr_t>(&out)) << "the hidden pointer goes first";
  EXPECT_EQ(qmt_regs.gp[1], 40u);
  EXPECT_EQ(static_cast<int64_t>(qmt_regs.gp[2]), -2);

  run({kInt, kInt, kInt, kInt, kInt, int64Pair, kInt}, kVoid,
      {&ints[0], &ints[1], &ints[2], &ints[3], &ints[4], &pair, &ints[6]}, nullptr);
  // Five ints leave one integer register, too few for the two-register pair, so the pair goes
  // whole to the stack while the next int still takes the last register.
  EXPECT_EQ(qmt_regs.gp[5], 7u) << "the int after the structure takes r9";
  EXPECT_EQ(stackSlot(0), 11);
  EXPECT_EQ(stackSlot(1), 12);

  // A call with no parameters still sets al to 0.
  run({}, kInt, {}, nullptr);
  EXPECT_EQ(al(), 0u);
}

TEST(SetParm, PacksValuesIntoEightByteSlots) {
  Descriptors d;
  const CCallParmStruct* twelve = d.Struct({kFloat, kFloat, kInt});
  const CCallParmArray* array = d.Array(kInt, 2);
  int8_t c = -2;
  int16_t s = -3;
  int i = -4;
  float f = 1.5f;
  double g = -2.5;
  int64_t l = int64_t{1} << 40;
  FloatFloatInt st{1.0f, 2.0f, 3};
  // An array parameter takes no slot; every other value takes 8 bytes, and the 12-byte structure
  // takes 16.
  std::vector<const CCallParm*> parms = {kInt8, kInt16, kInt, kFloat, array, kDouble, kInt64, kPointer, twelve};
  std::vector<void*> values = {&c, &s, &i, &f, nullptr, &g, &l, &st, &st};
  unsigned char block[96];
  // 0xAA shows which bytes SetParm left alone.
  std::memset(block, 0xAA, sizeof block);
  SetParm(static_cast<int32_t>(parms.size()), parms.data(), values.data(), reinterpret_cast<char*>(block));

  auto slot = [&](int i) {
    uint64_t v;
    std::memcpy(&v, block + 8 * i, 8);
    return v;
  };
  // -2 sign-extended to 32 bits, with the upper four bytes zero.
  EXPECT_EQ(slot(0), 0xFFFFFFFEu) << "int8 sign-extended to 32 bits, the rest zero";
  EXPECT_EQ(slot(1), 0xFFFFFFFDu);
  EXPECT_EQ(slot(2), 0xFFFFFFFCu);
  uint32_t fBits;
  std::memcpy(&fBits, &f, 4);
  EXPECT_EQ(slot(3), fBits);
  double gBack;
  std::memcpy(&gBack, block + 32, 8);
  // The double lands in slot 4 at byte 32, right after the float.
  EXPECT_EQ(gBack, g) << "the array took no slot";
  EXPECT_EQ(slot(5), uint64_t{1} << 40);
  // A pointer value is stored as itself, so the slot holds st's address.
  EXPECT_EQ(slot(6), reinterpret_cast<uintptr_t>(&st));
  // The structure's 12 bytes are copied at byte 56, right after slot 6.
  EXPECT_EQ(std::memcmp(block + 56, &st, 12), 0);
  EXPECT_EQ(block[68], 0) << "the structure's slot is zero-filled to 16 bytes";
  EXPECT_EQ(block[71], 0);
  EXPECT_EQ(block[72], 0xAA) << "nothing written past the last slot";
}

}  // namespace QM_FILE_ID
}  // namespace
