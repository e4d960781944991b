// Native registration: functions, classes, hooks, callbacks, globe caches.
#include "Quillmar.h"

bool Quillmar::RegisterFunction(const char*, NativeFunc, const char*) { return false; }
bool Quillmar::RegisterGCFunc(GCCallback) { return false; }
bool Quillmar::RegisterStateChangeFunc(StateChangeCallback) { return false; }
bool Quillmar::RegisterQMClass(const char*, NativeClassFunc, NativeClassRelease, const char*) { return false; }
bool Quillmar::RegisterQMClassFunc(const char*, const char*, NativeClassFunc, bool) { return false; }
bool Quillmar::RegisterQMClassBracketFunc(const char*, NativeClassFunc) { return false; }
bool Quillmar::RegisterQMClassGCFunc(const char*, NativeClassGCFunc) { return false; }
bool Quillmar::RegisterQMClassDebugFunc(const char*, NativeClassDebugFunc) { return false; }
bool Quillmar::RegisterQMClassForEachFunc(const char*, NativeForEachFunc) { return false; }
bool Quillmar::RegisterQMClassBracketFunc(const char*, NativeClassFunc, NativeClassFunc) { return false; }
int32_t Quillmar::RegisterGlobeCache(const char*, void*) { return -1; }
void* Quillmar::GetGlobeCache(int32_t) { return nullptr; }
