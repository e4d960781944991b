// Registration steps of the built-in library whose classes and functions are
// not built yet. Each keeps its final name and its place in InitQMExtend's
// order; it moves out of this file when its part of the library lands.
#include "QMExtend.h"

void RegisterThread(Quillmar*) {}
void RegisterPipe(Quillmar*) {}
void RegisterString(Quillmar*) {}
void RegisterSocket(Quillmar*) {}
