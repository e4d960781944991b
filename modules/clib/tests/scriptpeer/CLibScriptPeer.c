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
