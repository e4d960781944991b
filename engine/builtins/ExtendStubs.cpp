// Registration steps of the built-in library whose classes and functions are
// not built yet. Each keeps its final name and its place in InitQMExtend's
// order; it moves out of this file when its part of the library lands.
#include "QMExtend.h"

void RegisterTime(Quillmar*) {}
void RegisterXml(Quillmar*) {}
void RegisterIni(Quillmar*) {}
void RegisterLogger(Quillmar*) {}
