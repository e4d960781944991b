// Loading script files and linking them into the program tables.
#include "Quillmar.h"

bool Quillmar::CompileScript(const char*, const char*, const char*) { return false; }
bool Quillmar::LoadScript(const char*) { return false; }
bool Quillmar::LinkScript() { return false; }
