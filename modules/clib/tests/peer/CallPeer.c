/* The C side of the machine-layer tests; see CallPeer.h. */
#include "CallPeer.h"

#include <string.h>

/* These globals are shared by every call and never reset here, so a test must read them right
   after the call it checks. qmt_probe fills qmt_regs; the callees fill qmt_seen. */
struct QmtRegs qmt_regs;
struct QmtSeen qmt_seen;
/* Only check_frame adds to this count, once for each misaligned frame. */
int qmt_misaligned;

/* Each qmt_pass_ function copies the first sizeof(struct) bytes of this table. Every layout
   structure must therefore fit in 64 bytes. */
const unsigned char qmt_pattern[64] = {
  0x81, 0x84, 0x87, 0x8a, 0x8d, 0x90, 0x93, 0x96, 0x99, 0x9c, 0x9f, 0xa2, 0xa5, 0xa8, 0xab, 0xae,
  0xb1, 0xb4, 0xb7, 0xba, 0xbd, 0xc0, 0xc3, 0xc6, 0xc9, 0xcc, 0xcf, 0xd2, 0xd5, 0xd8, 0xdb, 0xde,
  0xe1, 0xe4, 0xe7, 0xea, 0xed, 0xf0, 0xf3, 0xf6, 0xf9, 0xfc, 0xff, 0x02, 0x05, 0x08, 0x0b, 0x0e,
  0x11, 0x14, 0x17, 0x1a, 0x1d, 0x20, 0x23, 0x26, 0x29, 0x2c, 0x2f, 0x32, 0x35, 0x38, 0x3b, 0x3e,
};

/* The probe is cast to a function that takes the structure by value. The C compiler then places
   the argument as its own calling convention says, and qmt_regs records where it went. */
#define QMT_DEFINE_PASS(name)                   \
  void qmt_pass_##name(void* probe) {           \
    struct name value;                          \
    memcpy(&value, qmt_pattern, sizeof value);  \
    ((void (*)(struct name))probe)(value);      \
  }
/* This expands to one qmt_pass_NAME for each structure in QMT_LAYOUT_STRUCTS, matching the
   header's declarations. */
QMT_LAYOUT_STRUCTS(QMT_DEFINE_PASS)

/* The compiler relies on the stack being 16-byte aligned at every call and
 * places this array by that assumption, so its address shows whether the
 * caller kept the rule. The volatile store keeps the check from being
 * folded away. */
__attribute__((noinline)) static void check_frame(void) {
  _Alignas(16) char probe[16];
  volatile uintptr_t at = (uintptr_t)probe;
  if (at & 15) qmt_misaligned++;
}

/* Each callee calls this first. The noinline check_frame then runs one call below the callee's
   frame, and the call is counted. */
static void enter(void) {
  check_frame();
  qmt_seen.calls++;
}

/* Each argument has a different odd weight, so swapped or shifted arguments change the result. For
   example, 1..7 gives 1+6+15+28+55+78+119 = 302. */
int qmt_seven_ints(int a, int b, int c, int d, int e, int f, int g) {
  enter();
  int64_t* s = qmt_seen.ints;
  s[0] = a; s[1] = b; s[2] = c; s[3] = d; s[4] = e; s[5] = f; s[6] = g;
  return a + 3 * b + 5 * c + 7 * d + 11 * e + 13 * f + 17 * g;
}

/* Weights 1..9 expose misordered arguments. Nine 1.0 arguments give 45.0. */
double qmt_nine_doubles(double a, double b, double c, double d, double e, double f, double g,
                        double h, double i) {
  enter();
  double* s = qmt_seen.doubles;
  s[0] = a; s[1] = b; s[2] = c; s[3] = d; s[4] = e; s[5] = f; s[6] = g; s[7] = h; s[8] = i;
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i;
}

/* Both members are scaled, so {1, 2} with scale 3 gives {3, 6}. */
struct FloatFloat qmt_float_pair(struct FloatFloat v, float scale) {
  enter();
  qmt_seen.doubles[0] = v.a; qmt_seen.doubles[1] = v.b; qmt_seen.doubles[2] = scale;
  struct FloatFloat r = {v.a * scale, v.b * scale};
  return r;
}

struct DoubleInt64 qmt_double_int64(struct DoubleInt64 v, int add) {
  enter();
  qmt_seen.doubles[0] = v.d; qmt_seen.ints[0] = v.i; qmt_seen.ints[1] = add;
  struct DoubleInt64 r = {v.d * 2, v.i + add};
  return r;
}

struct Int64Double qmt_int64_double(int64_t i, double d) {
  enter();
  qmt_seen.ints[0] = i; qmt_seen.doubles[0] = d;
  struct Int64Double r = {i * 3, d / 2};
  return r;
}

struct Big24 qmt_big24(int64_t a, int b) {
  enter();
  qmt_seen.ints[0] = a; qmt_seen.ints[1] = b;
  struct Big24 r = {a, a + b, a * b};
  return r;
}

/* The five leading ints are only recorded. The cast makes 7 * last a 64-bit product. */
int64_t qmt_five_ints_pair_int(int a, int b, int c, int d, int e, struct Int64Pair p, int last) {
  enter();
  int64_t* s = qmt_seen.ints;
  s[0] = a; s[1] = b; s[2] = c; s[3] = d; s[4] = e; s[5] = p.a; s[6] = p.b; s[7] = last;
  return p.a + p.b + 7 * (int64_t)last;
}

/* Each narrow argument is stored sign-extended into an int64 slot. The sum is taken after integer
   promotion. */
int qmt_narrow(int8_t a, int16_t b, int8_t c, int16_t d, int e, int f, int8_t g, int16_t h) {
  enter();
  int64_t* s = qmt_seen.ints;
  s[0] = a; s[1] = b; s[2] = c; s[3] = d; s[4] = e; s[5] = f; s[6] = g; s[7] = h;
  return a + b + c + d + e + f + g + h;
}

/* These negative values show whether the narrow return was sign-extended. */
int8_t qmt_return_int8(void) { enter(); return -3; }
int16_t qmt_return_int16(void) { enter(); return -2; }
float qmt_return_float(void) { enter(); return 1.75f; }
int qmt_no_args(void) { enter(); return 42; }
void qmt_void(int a) { enter(); qmt_seen.ints[0] = a; }

/* The pointer is stored as its integer value. The floating values are left out of the returned
   sum. */
int64_t qmt_mixed(int8_t a, float b, double c, int64_t d, void* e, struct DoubleInt f, int16_t g) {
  enter();
  qmt_seen.ints[0] = a; qmt_seen.doubles[0] = b; qmt_seen.doubles[1] = c; qmt_seen.ints[1] = d;
  qmt_seen.ints[2] = (int64_t)(uintptr_t)e; qmt_seen.doubles[2] = f.d; qmt_seen.ints[3] = f.i;
  qmt_seen.ints[4] = g;
  return a + d + f.i + g;
}

/* The integer parts are summed as int64 before d is added. For example, {1,2,3}, 4, 5.5 gives
   15.5. */
double qmt_big24_sum(struct Big24 v, int after, double d) {
  enter();
  qmt_seen.ints[0] = v.a; qmt_seen.ints[1] = v.b; qmt_seen.ints[2] = v.c; qmt_seen.ints[3] = after;
  qmt_seen.doubles[0] = d;
  return (double)(v.a + v.b + v.c + after) + d;
}

/* Each caller below passes the fixed arguments listed in the header and returns fn's result
   unchanged. */
int qmt_call_no_args(int (*fn)(void)) { return fn(); }

int qmt_call_seven_ints(int (*fn)(int, int, int, int, int, int, int)) { return fn(1, -2, 3, -4, 5, -6, 7); }

double qmt_call_nine_doubles(double (*fn)(double, double, double, double, double, double, double,
                                          double, double)) {
  return fn(0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5);
}

struct FloatFloat qmt_call_float_pair(struct FloatFloat (*fn)(struct FloatFloat, float)) {
  struct FloatFloat v = {1.25f, -2.5f};
  return fn(v, 4.0f);
}

int qmt_call_double_int(int (*fn)(struct DoubleInt, int)) {
  struct DoubleInt v = {3.75, -9};
  return fn(v, 11);
}

double qmt_call_big24(double (*fn)(struct Big24, int, double)) {
  struct Big24 v = {1, 2, 3};
  return fn(v, 4, 5.5);
}

int64_t qmt_call_big24_late(int64_t (*fn)(int, int, int, int, int, int, struct Big24, int, int64_t)) {
  struct Big24 v = {7, 8, 9};
  return fn(1, 2, 3, 4, 5, 6, v, 10, 11);
}

struct Big24 qmt_call_return_big24(struct Big24 (*fn)(int64_t, int)) { return fn(40, 2); }

struct DoubleInt64 qmt_call_return_double_int64(struct DoubleInt64 (*fn)(int)) { return fn(6); }

double qmt_call_return_double(double (*fn)(float)) { return fn(0.5f); }

float qmt_call_return_float(float (*fn)(double)) { return fn(2.25); }

/* -5000000000 does not fit in 32 bits, so a truncated int64 would show. &qmt_seen is a known
   address that the callback can compare against. */
int8_t qmt_call_narrow(int8_t (*fn)(int8_t, int16_t, int64_t, void*)) {
  return fn(-7, -300, -5000000000LL, &qmt_seen);
}

/* A float comes before an int, so the two go through different argument classes. */
int qmt_call_float_then_int(int (*fn)(float, int)) { return fn(6.5f, 12); }
