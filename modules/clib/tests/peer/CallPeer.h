/* CallPeer: a C library compiled by the C compiler, the independent peer of
 * the machine-layer tests. Its structures are laid out by the compiler; its
 * callees record what they received and return known values; its callers
 * call a function pointer (a generated thunk) the way compiled C does; and
 * the register probe (RegisterProbe.S) shows where the compiler put each
 * argument of a call. Shared by the C library and the C++ tests, so both
 * compilers see the same structures. */
#ifndef QM_MODULES_CLIB_TESTS_CALLPEER_H
#define QM_MODULES_CLIB_TESTS_CALLPEER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Structures of the layout table ---- */
struct CharDouble { char c; double d; };
struct CharInt { char c; int i; };
#pragma pack(push, 1)
struct CharIntP1 { char c; int i; };
#pragma pack(pop)
#pragma pack(push, 2)
struct CharIntP2 { char c; int i; };
struct CharDoubleP2 { char c; double d; };
#pragma pack(pop)
#pragma pack(push, 4)
struct CharIntP4 { char c; int i; };
struct Int64IntP4 { int64_t a; int i; };
struct IntInt64P4 { int i; int64_t a; };
#pragma pack(pop)
#pragma pack(push, 8)
struct CharIntP8 { char c; int i; };
#pragma pack(pop)
#pragma pack(push, 16)
struct CharDoubleP16 { char c; double d; };
#pragma pack(pop)
struct FloatFloatInt { float a; float b; int i; };
struct IntFloat { int i; float f; };
struct FloatInt { float f; int i; };
struct DoubleDouble { double a; double b; };
struct Double3 { double a; double b; double c; };
struct IntInt { int a; int b; };
struct ShortIntInt { short s; struct IntInt n; };
struct Int64IntIntInt { int64_t a; struct IntInt n; int i; };
#pragma pack(push, 1)
struct PackedCharInt { char c; int i; };
struct PackedCharShort { char c; short s; };
#pragma pack(pop)
struct PackedFirst { struct PackedCharInt p; int i; };
struct IntPacked { int i; struct PackedCharInt p; };
struct IntPackedShort { int i; struct PackedCharShort p; };
#pragma pack(push, 1)
struct CharsPacked { char a; char b; char c; struct PackedCharInt p; };
struct CharShorts { char c; short s[2]; };
#pragma pack(pop)
struct IntChar3 { int i; char c[3]; };
struct Int3 { int a; int b; int c; };
struct CharInt3x2 { char c; struct Int3 a[2]; };
struct Int64Char { int64_t a; char c; };
struct Float3 { float f[3]; };
struct NarrowInts { int8_t a; int16_t b; int i; };
struct PointerFloat { void* p; float f; };
struct DoubleIntInt { double d; struct IntInt n; };
struct FloatFloat { float a; float b; };
struct CharFloatFloat { char c; struct FloatFloat f; };
struct FloatFloat2 { struct FloatFloat a[2]; };
struct IntCharArray6 { int i; char c[6]; };

/* Every structure above, as X(name). */
#define QMT_LAYOUT_STRUCTS(X) \
  X(CharDouble) X(CharInt) X(CharIntP1) X(CharIntP2) X(CharDoubleP2) X(CharIntP4) X(Int64IntP4) \
  X(IntInt64P4) X(CharIntP8) X(CharDoubleP16) X(FloatFloatInt) X(IntFloat) X(FloatInt) \
  X(DoubleDouble) X(Double3) X(IntInt) X(ShortIntInt) X(Int64IntIntInt) X(PackedCharInt) \
  X(PackedCharShort) X(PackedFirst) X(IntPacked) X(IntPackedShort) X(CharsPacked) X(CharShorts) \
  X(IntChar3) X(Int3) X(CharInt3x2) X(Int64Char) X(Float3) X(NarrowInts) X(PointerFloat) \
  X(DoubleIntInt) X(FloatFloat) X(CharFloatFloat) X(FloatFloat2) X(IntCharArray6)

/* ---- The register probe ----
 * qmt_probe records the six integer argument registers, the low 8 bytes of
 * xmm0-7, rax (al carries the vector-register count of a variadic call)
 * and the 64 bytes above its return address, then returns. */
struct QmtRegs {
  uint64_t gp[6];
  uint64_t xmm[8];
  uint64_t rax;
  unsigned char stack[64];
};
extern struct QmtRegs qmt_regs;
void qmt_probe(void);

/* The bytes every probed structure is filled with. */
extern const unsigned char qmt_pattern[64];

/* qmt_pass_NAME(probe): calls probe with one struct NAME argument filled
 * with qmt_pattern, so qmt_regs shows where the compiler passed it. */
#define QMT_DECLARE_PASS(name) void qmt_pass_##name(void* probe);
QMT_LAYOUT_STRUCTS(QMT_DECLARE_PASS)
#undef QMT_DECLARE_PASS

/* ---- Callees for outbound calls ----
 * Each records its arguments in qmt_seen and whether its stack frame was
 * 16-byte aligned (qmt_misaligned counts frames that were not). */
struct QmtSeen {
  int64_t ints[16];
  double doubles[16];
  unsigned char bytes[64];
  int calls;
};
extern struct QmtSeen qmt_seen;
extern int qmt_misaligned;

struct DoubleInt64 { double d; int64_t i; };
struct Int64Double { int64_t i; double d; };
struct Big24 { int64_t a; int64_t b; int64_t c; };
struct Int64Pair { int64_t a; int64_t b; };
struct DoubleInt { double d; int i; };

int qmt_seven_ints(int a, int b, int c, int d, int e, int f, int g);
double qmt_nine_doubles(double a, double b, double c, double d, double e, double f, double g,
                        double h, double i);
struct FloatFloat qmt_float_pair(struct FloatFloat v, float scale);
struct DoubleInt64 qmt_double_int64(struct DoubleInt64 v, int add);
struct Int64Double qmt_int64_double(int64_t i, double d);
struct Big24 qmt_big24(int64_t a, int b);
int64_t qmt_five_ints_pair_int(int a, int b, int c, int d, int e, struct Int64Pair p, int last);
int qmt_narrow(int8_t a, int16_t b, int8_t c, int16_t d, int e, int f, int8_t g, int16_t h);
int8_t qmt_return_int8(void);
int16_t qmt_return_int16(void);
float qmt_return_float(void);
int qmt_no_args(void);
void qmt_void(int a);
int64_t qmt_mixed(int8_t a, float b, double c, int64_t d, void* e, struct DoubleInt f, int16_t g);
double qmt_big24_sum(struct Big24 v, int after, double d);

/* ---- Callers of generated thunks ----
 * Each calls the given function pointer as compiled C does, with fixed
 * arguments (listed with each), and hands back what it returned. */
int qmt_call_no_args(int (*fn)(void));
int qmt_call_seven_ints(int (*fn)(int, int, int, int, int, int, int)); /* 1,-2,3,-4,5,-6,7 */
double qmt_call_nine_doubles(double (*fn)(double, double, double, double, double, double, double,
                                          double, double)); /* 0.5, 1.5, ..., 8.5 */
struct FloatFloat qmt_call_float_pair(struct FloatFloat (*fn)(struct FloatFloat, float)); /* {1.25,-2.5}, 4 */
int qmt_call_double_int(int (*fn)(struct DoubleInt, int)); /* {3.75, -9}, 11 */
double qmt_call_big24(double (*fn)(struct Big24, int, double)); /* {1,2,3}, 4, 5.5 */
int64_t qmt_call_big24_late(int64_t (*fn)(int, int, int, int, int, int, struct Big24, int, int64_t));
  /* 1..6, {7,8,9}, 10, 11 */
struct Big24 qmt_call_return_big24(struct Big24 (*fn)(int64_t, int)); /* 40, 2 */
struct DoubleInt64 qmt_call_return_double_int64(struct DoubleInt64 (*fn)(int)); /* 6 */
double qmt_call_return_double(double (*fn)(float)); /* 0.5f */
float qmt_call_return_float(float (*fn)(double)); /* 2.25 */
int8_t qmt_call_narrow(int8_t (*fn)(int8_t, int16_t, int64_t, void*)); /* -7, -300, -5000000000, &qmt_seen */
int qmt_call_float_then_int(int (*fn)(float, int)); /* 6.5f, 12 */

#ifdef __cplusplus
}
#endif

#endif /* QM_MODULES_CLIB_TESTS_CALLPEER_H */
