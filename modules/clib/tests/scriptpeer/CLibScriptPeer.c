// The partner library of the native-call module's script tests: functions of
// several signatures that count their calls and echo what they received, so
// that each script row shows what C got.
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

static int32_t calls;  // threads call in at once: atomic
static void count_call(void) { __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED); }
static char text[] = "static text";
static const wchar_t wide[] = L"abc";

int32_t peer_calls(void) { return __atomic_load_n(&calls, __ATOMIC_RELAXED); }
int32_t peer_echo_int(int32_t value) { count_call(); return value; }
double peer_echo_double(double value) { count_call(); return value; }
int64_t peer_echo_int64(int64_t value) { count_call(); return value; }
int32_t peer_add3(int32_t a, int32_t b, int32_t c) { count_call(); return a * 100 + b * 10 + c; }
unsigned char peer_char_ff(void) { count_call(); return 0xFF; }
unsigned char peer_bool_2(void) { count_call(); return 2; }
int16_t peer_short_m1(void) { count_call(); return -1; }
void peer_nothing(void) { count_call(); }
const char* peer_text(void) { count_call(); return text; }
void peer_change_text(void) { text[0] = 'S'; }
const wchar_t* peer_wide(void) { count_call(); return wide; }
void* peer_null(void) { count_call(); return 0; }
int64_t peer_strlen(const char* s) { count_call(); return (int64_t)strlen(s); }
// The byte a callee declared with a C bool receives (the ABI allows 0 or 1).
int32_t peer_bool_byte(unsigned char b) { count_call(); return b; }
// A float parameter as the callee receives it, truncated.
int64_t peer_float_trunc(float f) { count_call(); return (int64_t)f; }
// Sleeps for ms milliseconds inside C, then answers ms; peer_sleeping tells
// another thread whether a sleep is under way.
static int32_t sleeping;
int32_t peer_sleeping(void) { return __atomic_load_n(&sleeping, __ATOMIC_SEQ_CST); }
int32_t peer_sleep(int32_t ms) {
  __atomic_store_n(&sleeping, 1, __ATOMIC_SEQ_CST);
  usleep((useconds_t)ms * 1000u);
  __atomic_store_n(&sleeping, 0, __ATOMIC_SEQ_CST);
  return ms;
}

// The structures the scripts describe, with their sizes and offsets as the C
// compiler lays them out.
#include <stddef.h>
struct IntCharDouble { int32_t i; char c; double d; };
#pragma pack(push, 1)
struct IntCharDoublePacked { int32_t i; char c; double d; };
#pragma pack(pop)
#pragma pack(push, 2)
struct CharIntPack2 { char c; int32_t i; };
#pragma pack(pop)
struct CharsThenInt { char c[3]; int32_t i; };
struct Nested { char c; struct IntCharDouble inner; short s; };
struct ShortInt64Array { short s; int64_t v[2]; };
struct TwoFloats { float x; float y; };
struct DoubleInt64 { double d; int64_t v; };
struct Three { double a; int64_t b; int32_t c; };

int32_t peer_sizeof(int32_t which) {
  switch (which) {
    case 0: return sizeof(struct IntCharDouble);
    case 1: return sizeof(struct IntCharDoublePacked);
    case 2: return sizeof(struct CharIntPack2);
    case 3: return sizeof(struct CharsThenInt);
    case 4: return sizeof(struct Nested);
    case 5: return sizeof(struct ShortInt64Array);
    case 6: return sizeof(struct TwoFloats);
    case 7: return sizeof(struct DoubleInt64);
    case 8: return sizeof(struct Three);
    default: return -1;
  }
}

int32_t peer_offsetof(int32_t which) {
  switch (which) {
    case 0: return offsetof(struct IntCharDouble, d);
    case 1: return offsetof(struct IntCharDoublePacked, d);
    case 2: return offsetof(struct CharIntPack2, i);
    case 3: return offsetof(struct CharsThenInt, i);
    case 4: return offsetof(struct Nested, s);
    case 5: return offsetof(struct ShortInt64Array, v);
    default: return -1;
  }
}

// The exact bits of a double argument, so a script sees what C received.
int64_t peer_double_bits(double value) {
  count_call();
  int64_t bits;
  memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Structures by value, in and out: each answers a changed copy, so a script
// sees both what C received and what came back.
struct TwoFloats peer_two_floats(struct TwoFloats v) {
  count_call();
  struct TwoFloats r = {v.x * 2, v.y + 1};
  return r;
}
struct DoubleInt64 peer_double_int64(struct DoubleInt64 v) {
  count_call();
  struct DoubleInt64 r = {v.d / 2, v.v * 3};
  return r;
}
struct Three peer_three(struct Three v) {
  count_call();
  struct Three r = {v.a + 1, v.b - 1, v.c * 2};
  return r;
}

// Callers of script callbacks.
int32_t peer_call_int2(int32_t (*f)(int32_t, int32_t), int32_t a, int32_t b) { return f(a, b); }
int32_t peer_call_bool(unsigned char (*f)(unsigned char), int32_t v) { return f((unsigned char)v); }
double peer_call_int_three(double (*f)(int32_t, struct Three), int32_t i, double a, int64_t b, int32_t c) {
  struct Three v = {a, b, c};
  return f(i, v);
}
// A callback given another C function pointer between two ints.
void* peer_fn_address(void) { return (void*)&peer_echo_int; }
const char* peer_call_with_fn(const char* (*f)(int32_t, void*, int32_t)) { return f(1, (void*)&peer_echo_int, 3); }
// Results of callbacks, handed on as C received them.
int32_t peer_call_ret_int(int32_t (*f)(void)) { return f(); }
int16_t peer_call_ret_short(int16_t (*f)(void)) { return f(); }
signed char peer_call_ret_char(signed char (*f)(void)) { return f(); }
unsigned char peer_call_ret_bool(unsigned char (*f)(void)) { return f(); }
float peer_call_ret_float(float (*f)(void)) { return f(); }
double peer_call_ret_double(double (*f)(void)) { return f(); }
int64_t peer_double_bits_of(double (*f)(void)) { return peer_double_bits(f()); }
int64_t peer_call_ret_int64(int64_t (*f)(void)) { return f(); }
// A structure returned by a callback: the sum of its members.
double peer_call_ret_three(struct Three (*f)(void)) {
  struct Three v = f();
  return v.a + (double)v.b + v.c;
}
// A callback stored in a structure.
struct WithCallback { int32_t v; int32_t (*f)(int32_t); };
int32_t peer_call_stored(const struct WithCallback* s) { return s->f(s->v); }
// A string returned by a callback, read after a second callback ran.
static char kept_text[64];
const char* peer_text_after(const char* (*text)(int32_t), void (*between)(void)) {
  const char* first = text(7);
  between();
  strncpy(kept_text, first, sizeof(kept_text) - 1);
  return kept_text;
}

// Native threads calling one callback: n threads released together, each
// calls f(its number + 1) and ends; answers the sum of the results.
#include <pthread.h>
struct CallerThread { int32_t (*f)(int32_t); int32_t arg; int32_t result; pthread_barrier_t* start; };
static void* caller_thread(void* p) {
  struct CallerThread* t = (struct CallerThread*)p;
  pthread_barrier_wait(t->start);
  t->result = t->f(t->arg);
  return 0;
}
int32_t peer_threads_call(int32_t (*f)(int32_t), int32_t n) {
  if (n < 1 || n > 64) return -1;
  struct CallerThread threads[64];
  pthread_t ids[64];
  pthread_barrier_t start;
  pthread_barrier_init(&start, 0, (unsigned)n);
  for (int32_t i = 0; i < n; ++i) {
    threads[i].f = f;
    threads[i].arg = i + 1;
    threads[i].result = 0;
    threads[i].start = &start;
    pthread_create(&ids[i], 0, caller_thread, &threads[i]);
  }
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    pthread_join(ids[i], 0);
    sum += threads[i].result;
  }
  pthread_barrier_destroy(&start);
  return sum;
}

// One native thread that calls f(5) and then waits until told to end, so a
// test can look at the engine while the thread is alive after its call.
static pthread_t held_thread;
static int32_t held_release;
static int32_t held_result;
static void* held_main(void* p) {
  int32_t (*f)(int32_t) = (int32_t (*)(int32_t))p;
  __atomic_store_n(&held_result, f(5), __ATOMIC_SEQ_CST);
  while (!__atomic_load_n(&held_release, __ATOMIC_SEQ_CST)) usleep(1000);
  return 0;
}
int32_t peer_hold_start(int32_t (*f)(int32_t)) {
  __atomic_store_n(&held_release, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&held_result, -1, __ATOMIC_SEQ_CST);
  return pthread_create(&held_thread, 0, held_main, (void*)f) == 0;
}
int32_t peer_held_result(void) { return __atomic_load_n(&held_result, __ATOMIC_SEQ_CST); }
int32_t peer_hold_finish(void) {
  __atomic_store_n(&held_release, 1, __ATOMIC_SEQ_CST);
  pthread_join(held_thread, 0);
  return __atomic_load_n(&held_result, __ATOMIC_SEQ_CST);
}
