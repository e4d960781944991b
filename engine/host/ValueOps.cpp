// Value handles handed across the engine boundary.
#include "Quillmar.h"

IQMObject* Quillmar::CreateQMObject() { return nullptr; }
IQMObject* Quillmar::CreateQMObject(int32_t) { return nullptr; }
IQMObject* Quillmar::CreateQMObject(uint32_t) { return nullptr; }
IQMObject* Quillmar::CreateQMObject(int64_t) { return nullptr; }
IQMObject* Quillmar::CreateQMObject(float) { return nullptr; }
IQMObject* Quillmar::CreateQMObject(const char*) { return nullptr; }
IQMObject* Quillmar::CreateQMObject(bool) { return nullptr; }
IQMObject* Quillmar::CreateQMObject(const char*, int32_t) { return nullptr; }
IQMObject* Quillmar::CreateQMClassObject(const char*, int32_t, ...) { return nullptr; }
IQMObject* Quillmar::CreateQMClassObject(const char*, IQMObject**, int32_t) { return nullptr; }
IQMObject* Quillmar::CreateQMClassObject(IClassObject*) { return nullptr; }
IQMObject* Quillmar::CloneQMObject(IQMObject*) { return nullptr; }
void Quillmar::ReleaseQMObject(IQMObject*) {}
int32_t Quillmar::FindClass(const char*) { return -1; }
