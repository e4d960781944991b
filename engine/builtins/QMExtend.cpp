#include "QMExtend.h"

void InitQMExtend(Quillmar*) {}
