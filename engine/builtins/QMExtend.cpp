#include "QMExtend.h"

#include "Quillmar.h"

const BuiltinClassIndexes& BuiltinClasses(IQuillmar* engine) {
  // Every engine a built-in is called with is a Quillmar: the built-ins are
  // registered by its constructor only.
  return static_cast<Quillmar*>(engine)->BuiltinClasses();
}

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

  BuiltinClassIndexes indexes;
  indexes.byteArray = engine->FindClass("ByteArray");
  indexes.array = engine->FindClass("Array");
  indexes.map = engine->FindClass("Map");
  indexes.pipe = engine->FindClass("Pipe");
  engine->SetBuiltinClasses(indexes);
}
