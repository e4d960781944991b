/* A native module written in C: it sees only quillmar_c.h and reaches the
 * engine through the functions QueryQuillmarFunc hands its C entry. It
 * registers the module function "QMFixCFace::twice" (twice an int) and the
 * class "QMFixCFace::Counter" with a method "add" that sums into the
 * object's native state; the release hook frees that state and counts.
 * The tests read the counts through the QmCFace* entries. */
#include <stdlib.h>

#include "quillmar_c.h"

static CreateQMObjectInt_Func createInt;
static IQMObjectList_GetQMObject_Func argument;
static IQMObjectList_Size_Func argumentCount;
static IQMObject_IntVal_Func intValue;
static IClassObject_SetUserParm_Func setState;
static IClassObject_GetUserParm_Func getState;
static CreateException_Func createException;

static int g_released;  /* release hooks that freed a state */
static int g_inits;     /* objects made */

QM_EXPORT int QmCFaceReleased(void) { return g_released; }
QM_EXPORT int QmCFaceInits(void) { return g_inits; }

static IQMObject* Twice(IQuillmar* engine, IQMObjectList* args, IQMException** exceptionOut) {
  if (argumentCount(args) < 1) {
    *exceptionOut = createException(engine, "ArgumentException", "twice needs an int");
    return NULL;
  }
  return createInt(engine, 2 * intValue(argument(args, 0)));
}

static IQMObject* CounterInit(IQuillmar* engine, IQMObjectList* args, IClassObject* self,
                              IQMException** exceptionOut) {
  (void)engine;
  (void)args;
  (void)exceptionOut;
  int32_t* sum = calloc(1, sizeof *sum);
  setState(self, sum);
  ++g_inits;
  return NULL;
}

static IQMObject* CounterAdd(IQuillmar* engine, IQMObjectList* args, IClassObject* self,
                             IQMException** exceptionOut) {
  (void)exceptionOut;
  int32_t* sum = getState(self);
  for (int32_t i = 0; i < argumentCount(args); ++i) *sum += intValue(argument(args, (uint32_t)i));
  return createInt(engine, *sum);
}

static void CounterRelease(IQuillmar* engine, IClassObject* self, int32_t phase) {
  (void)engine;
  if (phase != 1) return;
  int32_t* sum = getState(self);
  if (sum == NULL) return;
  free(sum);
  setState(self, NULL);
  ++g_released;
}

QM_EXPORT const char* Quillmar_GetVersion(void) { return "0.3"; }

/* The face answers void*; a function pointer is stored through its
 * object representation, the form POSIX gives for dlsym. */
#define QMC_TAKE(target, interface, name) (*(void**)&(target) = query(interface, name))

QM_EXPORT bool Quillmar_InitQMModule_C(IQuillmar* engine, QueryQuillmarFuncType query) {
  RegisterFunction_Func registerFunction;
  RegisterQMClass_Func registerClass;
  RegisterQMClassFunc_Func registerMethod;
  QMC_TAKE(registerFunction, "IQuillmar", "RegisterFunction");
  QMC_TAKE(registerClass, "IQuillmar", "RegisterQMClass");
  QMC_TAKE(registerMethod, "IQuillmar", "RegisterQMClassFunc");
  QMC_TAKE(createInt, "IQuillmar", "CreateQMObjectInt");
  QMC_TAKE(createException, "IQuillmar", "CreateException");
  QMC_TAKE(argument, "IQMObjectList", "GetQMObject");
  QMC_TAKE(argumentCount, "IQMObjectList", "Size");
  QMC_TAKE(intValue, "IQMObject", "IntVal");
  QMC_TAKE(setState, "IClassObject", "SetUserParm");
  QMC_TAKE(getState, "IClassObject", "GetUserParm");
  if (registerFunction == NULL || registerClass == NULL || registerMethod == NULL || createInt == NULL ||
      createException == NULL || argument == NULL || argumentCount == NULL || intValue == NULL ||
      setState == NULL || getState == NULL) {
    return false;
  }
  return registerFunction(engine, "twice", Twice, "QMFixCFace") &&
         registerClass(engine, "Counter", CounterInit, CounterRelease, "QMFixCFace") &&
         registerMethod(engine, "QMFixCFace::Counter", "add", CounterAdd, false);
}
