// Calls into script, member access, object locks and exceptions.
#include "Quillmar.h"

IQMObject* Quillmar::CallQMFunc(const char*, int32_t, ...) { return nullptr; }
IQMObject* Quillmar::CallQMFunc(const char*, IQMObject**, int32_t) { return nullptr; }
IQMObject* Quillmar::CallQMFunc(IQMObject*, int32_t, ...) { return nullptr; }
IQMObject* Quillmar::CallQMFunc(IQMObject*, IQMObject**, int32_t) { return nullptr; }
IQMObject* Quillmar::CallQMClassFunc(IQMObject*, const char*, int32_t, ...) { return nullptr; }
IQMObject* Quillmar::CallQMClassFunc(IQMObject*, const char*, IQMObject**, int32_t) { return nullptr; }
bool Quillmar::SetQMClassProperty(IQMObject*, const char*, IQMObject*, int32_t) { return false; }
IQMObject* Quillmar::GetQMClassProperty(IQMObject*, const char*, int32_t) { return nullptr; }
int32_t Quillmar::ReadLockQMClsObject(IClassObject*) { return 0; }
void Quillmar::ReadUnlockQMClsObject(IClassObject*, int32_t) {}
bool Quillmar::WriteLockQMClsObject(IClassObject*) { return false; }
void Quillmar::WriteUnlockQMClsObject(IClassObject*) {}
IQMException* Quillmar::CreateException(const char*, const char*) { return nullptr; }
