#include "QMExtend.h"

#include "Quillmar.h"

int32_t g_ByteArrayClassIndex = -1;
int32_t g_ArrayClassIndex = -1;
int32_t g_MapClassIndex = -1;

void InitQMExtend(Quillmar* engine) {
  RegisterCoreFunctions(engine);
  RegisterMath(engine);
  RegisterTime(engine);
  RegiestQMJson(engine);
  RegisterByteArray(engine);
  RegisterSTL(engine);
#ifndef QM_BUILTINS_CONFINED
  RegisterFile(engine);
  RegisterXml(engine);
  RegisterThread(engine);
  RegisterSystem(engine);
  RegisterPipe(engine);
  RegisterIni(engine);
#endif
  RegisterString(engine);
#ifndef QM_BUILTINS_CONFINED
  RegisterSocket(engine);
  RegisterLogger(engine);
  RegisterZipFile(engine);
#endif

  g_ByteArrayClassIndex = engine->FindClass("ByteArray");
  g_ArrayClassIndex = engine->FindClass("Array");
  g_MapClassIndex = engine->FindClass("Map");
}
