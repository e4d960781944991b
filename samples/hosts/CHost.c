/* A complete host in plain C, through quillmar_c.h alone: the same steps and
 * the same output as the C++ host, with every interface operation called
 * through its forwarder (SetRoot(engine, ...), IQMObject_IntVal(value)).
 *
 *   c_host ROOT        (ROOT holds greet.qm)
 */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "quillmar_c.h"

/* twice(n): the native global function; answers 2 * n. */
static IQMObject* Twice(IQuillmar* engine, IQMObjectList* args, IQMException** exceptionOut) {
  /* A null or non-int first argument becomes a ParamException through exceptionOut and NULL is
     returned; otherwise the answer is a new int, so twice(21) gives 42. */
  IQMObject* n = IQMObjectList_GetQMObject(args, 0);
  if (n == NULL || IQMObject_Type(n) != QM_TYPE_INT) {
    *exceptionOut = CreateException(engine, "ParamException", "twice takes one int");
    return NULL;
  }
  return CreateQMObjectInt(engine, 2 * IQMObject_IntVal(n));
}

/* pause(ms): waits outside the engine, in blocking mode. */
static IQMObject* Pause(IQuillmar* engine, IQMObjectList* args, IQMException** exceptionOut) {
  IQMObject* ms = IQMObjectList_GetQMObject(args, 0);
  if (ms == NULL || IQMObject_Type(ms) != QM_TYPE_INT) {
    *exceptionOut = CreateException(engine, "ParamException", "pause takes one int");
    return NULL;
  }
  const int32_t wait = IQMObject_IntVal(ms);
  /* Splits milliseconds into seconds and nanoseconds: 1500 gives {1, 500000000}. */
  const struct timespec span = {wait / 1000, (long)(wait % 1000) * 1000000L};
  /* The mode that ThreadBlockingModeBegin returns is handed back to ThreadModeEnd, so the thread
     goes back to the mode it was in; no engine value is touched between the two calls. */
  const int32_t mode = ThreadBlockingModeBegin(engine);
  nanosleep(&span, NULL);
  ThreadModeEnd(engine, mode);
  return NULL;
}

/* Counter: its state, an int64_t, is the object's user parameter. */
static IQMObject* CounterInit(IQuillmar* engine, IQMObjectList* args, IClassObject* self,
                              IQMException** exceptionOut) {
  (void)args;
  /* calloc zeroes the total, so a new Counter starts at 0; if allocation fails, a MemoryException
     is raised and no user parameter is set. */
  int64_t* total = calloc(1, sizeof *total);
  if (total == NULL) {
    *exceptionOut = CreateException(engine, "MemoryException", "no memory for a Counter");
    return NULL;
  }
  IClassObject_SetUserParm(self, total);
  return NULL;
}

static void CounterRelease(IQuillmar* engine, IClassObject* self, int32_t phase) {
  (void)engine;
  /* Only phase 1 frees the total; a call with any other phase leaves it in place. */
  if (phase == 1) free(IClassObject_GetUserParm(self));
}

static IQMObject* CounterAdd(IQuillmar* engine, IQMObjectList* args, IClassObject* self,
                             IQMException** exceptionOut) {
  /* Relies on CounterInit having set the user parameter. Each int is added into the 64-bit total,
     so add(40) followed by add(2) makes total() answer 42. */
  IQMObject* n = IQMObjectList_GetQMObject(args, 0);
  if (n == NULL || IQMObject_Type(n) != QM_TYPE_INT) {
    *exceptionOut = CreateException(engine, "ParamException", "add takes one int");
    return NULL;
  }
  *(int64_t*)IClassObject_GetUserParm(self) += IQMObject_IntVal(n);
  return NULL;
}

static IQMObject* CounterTotal(IQuillmar* engine, IQMObjectList* args, IClassObject* self,
                               IQMException** exceptionOut) {
  (void)args;
  (void)exceptionOut;
  /* Each call answers a new 64-bit object holding the current total. */
  return CreateQMObjectInt64(engine, *(int64_t*)IClassObject_GetUserParm(self));
}

static void PrintLine(QMLOGGER_LEVEL level, const char* text, void* userData) {
  (void)userData;
  /* The level is printed as its integer value. */
  printf("log %d: %s\n", (int)level, text);
}

/* Answers 1 so that callers can write return Fail(...) and use it as the exit status. */
static int Fail(const char* what) {
  fprintf(stderr, "c_host: %s\n", what);
  return 1;
}

static int Run(IQuillmar* engine) {
  IQMObject* args[2] = {CreateQMObjectInt(engine, 2), CreateQMObjectInt(engine, 40)};
  IQMObject* sum = CallQMFunc(engine, "add", args, 2);
  /* The arguments are released as soon as the call returns; only sum is kept, and it is released
     after printing. */
  ReleaseQMObject(engine, args[0]);
  ReleaseQMObject(engine, args[1]);
  if (sum == NULL) return Fail("add failed");
  printf("add(2, 40) = %d\n", IQMObject_IntVal(sum));
  ReleaseQMObject(engine, sum);

  IQMObject* greeting = CreateQMObjectString(engine, "Hi");
  /* greeting is released once the Greeter is built; greeter itself is kept for both greet and the
     property read, then released before their results are checked. */
  IQMObject* greeter = CreateQMClassObject(engine, "Greeter", &greeting, 1);
  ReleaseQMObject(engine, greeting);
  if (greeter == NULL) return Fail("no Greeter");
  IQMObject* name = CreateQMObjectString(engine, "host");
  IQMObject* text = CallQMClassFunc(engine, greeter, "greet", &name, 1);
  ReleaseQMObject(engine, name);
  IQMObject* member = GetQMClassProperty(engine, greeter, "greeting", 0);
  ReleaseQMObject(engine, greeter);
  if (text == NULL || member == NULL) return Fail("greet failed");
  printf("greet: %s (greeting %s)\n", IQMObject_StringVal(text), IQMObject_StringVal(member));
  ReleaseQMObject(engine, text);
  ReleaseQMObject(engine, member);

  IQMObject* total = CallQMFunc(engine, "useNatives", NULL, 0);
  if (total == NULL) return Fail("useNatives failed");
  printf("useNatives() = %lld\n", (long long)IQMObject_LongVal(total));
  ReleaseQMObject(engine, total);

  /* A NULL result alone cannot tell a failure from a function that answers nothing, so
     QuillmarCallFailed must also report the failure. */
  if (CallQMFunc(engine, "absent", NULL, 0) != NULL || !QuillmarCallFailed(engine)) {
    return Fail("a missing function was not reported");
  }
  puts("absent: the call failed");
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: c_host ROOT");
  /* Line buffering is set before any output, so each line is flushed as soon as it is complete. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  IQuillmar* engine = CreateQuillmar();

  /* The root, collector, memory and logger settings come before ThreadBegin, and the natives are
     registered before LinkScript. */
  SetRoot(engine, argv[1]);
  SetYoungGcTime(engine, 2);
  SetSmallGCTime(engine, 30);
  SetFullGCTime(engine, 600);
  SetMemeryOptimizeLevel(engine, 5);
  void* output = CreateLoggerOutputCustom(engine, PrintLine, NULL);
  AddLoggerOutput(engine, "host", output, NULL);
  /* At the INFO threshold the Info call below is written through PrintLine and the Debug call is
     not. */
  SetLoggerLevel(engine, "host", QMLOGGER_INFO);

  RegisterFunction(engine, "twice", Twice, NULL);
  RegisterFunction(engine, "pause", Pause, NULL);
  RegisterQMClass(engine, "Counter", CounterInit, CounterRelease, NULL);
  RegisterQMClassFunc(engine, "Counter", "add", CounterAdd, true);
  RegisterQMClassFunc(engine, "Counter", "total", CounterTotal, false);

  ThreadBegin(engine);
  IQMLogger* log = GetLogger(engine, "host", true);
  IQMLogger_Info(log, "loading %s", "greet.qm");
  /* status stays 1 when load or link fails; LinkScript runs only after LoadScript succeeds. */
  int status = 1;
  if (!LoadScript(engine, "greet.qm") || !LinkScript(engine)) {
    Fail("greet.qm did not load and link");
  } else {
    status = Run(engine);
  }
  IQMLogger_Debug(log, "below the threshold: not written");
  /* ThreadEnd runs on both paths before DestroyQuillmar; a failed destroy returns 1 whatever Run
     answered. */
  ThreadEnd(engine, 0);
  if (!DestroyQuillmar(engine)) return Fail("the engine was not freed");
  puts("c_host: done");
  return status;
}
