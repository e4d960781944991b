/* A library preloaded into the runner by script tests that carry a NAME.late
 * file: every thread made with pthread_create exists at once, but its start
 * routine runs QM_LATE_MS milliseconds later (default 300). A loaded machine
 * now and then starts a thread that late; here it happens every time, so a
 * script that depends on when a thread of the engine or a module starts
 * shows it in every run. Built without the sanitizers (it only wraps the
 * call), so it can be preloaded into any build of the runner. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

struct late_start {
  void *(*routine)(void *);
  void *argument;
};

static void *run_late(void *record) {
  struct late_start start = *(struct late_start *)record;
  free(record);
  const char *text = getenv("QM_LATE_MS");
  long ms = text != NULL ? atol(text) : 300;
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  while (ms > 0 && nanosleep(&wait, &wait) != 0) {
  }
  return start.routine(start.argument);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *), void *argument) {
  static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  if (real == NULL) real = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(RTLD_NEXT, "pthread_create");
  struct late_start *start = malloc(sizeof *start);
  if (start == NULL) return real(thread, attributes, routine, argument);
  start->routine = routine;
  start->argument = argument;
  int made = real(thread, attributes, run_late, start);
  if (made != 0) free(start);
  return made;
}
