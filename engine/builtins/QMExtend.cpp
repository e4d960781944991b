/*
 * Registers the built-in library on a BuiltinEngine in one fixed order, then stores the engine's
 * indexes of four classes, which BuiltinClasses reads back for whichever engine a built-in is
 * called with.
 */
#include "QMExtend.h"

#include "BuiltinEngine.h"

const BuiltinClassIndexes& BuiltinClasses(IQuillmar* engine) {
  return AsBuiltinEngine(engine)->BuiltinClasses();
}

void InitQMExtend(BuiltinEngine* engine) {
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

  // Looked up only after every registration step, so the whole library is visible; in a confined
  // build "Pipe" is never registered.
  BuiltinClassIndexes indexes;
  indexes.byteArray = engine->FindClass("ByteArray");
  indexes.array = engine->FindClass("Array");
  indexes.map = engine->FindClass("Map");
  indexes.pipe = engine->FindClass("Pipe");
  engine->SetBuiltinClasses(indexes);
}
