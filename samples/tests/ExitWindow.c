// Preloaded into the runner by the exit tests: holds exit() open after
// every static destructor and library finaliser has run, until the script's
// threads have gone on calling into the engine and its modules for a while.
//
// Its constructor registers the exit handler that waits, owned by no
// library. glibc runs exit handlers last to first: first those registered
// while main ran (static objects of function scope, libraries loaded with
// dlopen), then the one that runs every loaded library's finalisers (with
// the static destructors each registered while it was being loaded), and
// only then the ones registered before it, this one among them.
//
// The threads show their progress with a pulse: a call of access() (the
// script's os::access) on the path EXIT_WINDOW_PULSE, which this library
// answers itself. When the handler runs, EXIT_WINDOW_THREADS threads must
// have pulsed (else status 96); it then waits until that many threads have
// each pulsed EXIT_WINDOW_CALLS times more and lets exit() go on. Should
// they not, within EXIT_WINDOW_GUARD_S seconds (a guard against a hang), it
// says so on standard error and ends the process with status 97. A thread
// whose call answered what it should not calls access() on the pulse path
// followed by "/wrong": the process then ends at once with status 98. So a
// call that misbehaves without crashing fails the run, and a window in which
// nothing ran never passes for one that found no fault.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern int __cxa_atexit(void (*function)(void*), void* argument, void* owner);

enum { kSlots = 256 };

// One slot per pulsing thread: its id (0: free) and its pulses so far.
static _Atomic long g_thread[kSlots];
static _Atomic long g_pulses[kSlots];
static const char* g_pulse;  // the pulse path, or null: no window
static size_t g_pulseLength;

static long EnvNumber(const char* name, long fallback) {
  const char* text = getenv(name);
  return text != NULL && *text != '\0' ? atol(text) : fallback;
}

static void Pulse(void) {
  const long self = (long)syscall(SYS_gettid);
  for (int i = 0; i < kSlots; ++i) {
    long seen = atomic_load(&g_thread[i]);
    if (seen == 0 && atomic_compare_exchange_strong(&g_thread[i], &seen, self)) seen = self;
    if (seen == self) {
      atomic_fetch_add(&g_pulses[i], 1);
      return;
    }
  }
}

// Exported whatever the build's visibility preset: it takes the place of
// libc's for the whole process.
__attribute__((visibility("default"))) int access(const char* path, int mode) {
  if (g_pulse != NULL && strncmp(path, g_pulse, g_pulseLength) == 0) {
    if (path[g_pulseLength] == '\0') {
      Pulse();
      errno = ENOENT;
      return -1;
    }
    if (strcmp(path + g_pulseLength, "/wrong") == 0) {
      fprintf(stderr, "exit window: a call answered wrong\n");
      fflush(stderr);
      _exit(98);
    }
  }
  static int (*real)(const char*, int);
  if (real == NULL) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "access");
  return real(path, mode);
}

static void HoldExitOpen(void* unused) {
  (void)unused;
  const long threads = EnvNumber("EXIT_WINDOW_THREADS", 1);
  const long calls = EnvNumber("EXIT_WINDOW_CALLS", 20);
  const long guard = EnvNumber("EXIT_WINDOW_GUARD_S", 120);
  long before[kSlots];
  long running = 0;
  for (int i = 0; i < kSlots; ++i) {
    before[i] = atomic_load(&g_pulses[i]);
    if (before[i] > 0) ++running;
  }
  if (running < threads) {
    fprintf(stderr, "exit window: only %ld of %ld threads called before exit()\n", running, threads);
    fflush(stderr);
    _exit(96);
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    long done = 0;
    for (int i = 0; i < kSlots; ++i) {
      if (atomic_load(&g_pulses[i]) - before[i] >= calls) ++done;
    }
    if (done >= threads) {
      fprintf(stderr, "exit window: %ld threads made %ld calls each after the static destructors\n", done, calls);
      return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > guard) {
      fprintf(stderr, "exit window: only %ld of %ld threads made %ld calls in %ld s\n", done, threads, calls, guard);
      fflush(stderr);
      _exit(97);
    }
    const struct timespec pause = {0, 2000000};
    nanosleep(&pause, NULL);
  }
}

__attribute__((constructor)) static void OpenExitWindow(void) {
  const char* pulse = getenv("EXIT_WINDOW_PULSE");
  if (pulse == NULL || *pulse == '\0') return;
  g_pulseLength = strlen(pulse);
  g_pulse = pulse;
  __cxa_atexit(HoldExitOpen, NULL, NULL);
}
