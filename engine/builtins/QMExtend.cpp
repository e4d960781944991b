#include "QMExtend.h"

#include "QMContainers.h"

void InitQMExtend(Quillmar* engine) { RegisterSTL(engine); }
