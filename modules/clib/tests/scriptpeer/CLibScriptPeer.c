// The partner library of the native-call module's script tests: functions of
// several signatures that count their calls and echo what they received, so
// that each script row shows what C got.
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

static int32_t calls;
static char text[] = "static text";
static const wchar_t wide[] = L"abc";

int32_t peer_calls(void) { return calls; }
int32_t peer_echo_int(int32_t value) { ++calls; return value; }
double peer_echo_double(double value) { ++calls; return value; }
int64_t peer_echo_int64(int64_t value) { ++calls; return value; }
int32_t peer_add3(int32_t a, int32_t b, int32_t c) { ++calls; return a * 100 + b * 10 + c; }
unsigned char peer_char_ff(void) { ++calls; return 0xFF; }
unsigned char peer_bool_2(void) { ++calls; return 2; }
int16_t peer_short_m1(void) { ++calls; return -1; }
void peer_nothing(void) { ++calls; }
const char* peer_text(void) { ++calls; return text; }
void peer_change_text(void) { text[0] = 'S'; }
const wchar_t* peer_wide(void) { ++calls; return wide; }
void* peer_null(void) { ++calls; return 0; }
int64_t peer_strlen(const char* s) { ++calls; return (int64_t)strlen(s); }
// Sleeps for ms milliseconds inside C, then answers ms.
int32_t peer_sleep(int32_t ms) { usleep((useconds_t)ms * 1000u); return ms; }
