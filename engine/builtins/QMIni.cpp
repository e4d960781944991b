// "IniFile": an INI document (CIni) that scripts load, query, edit and save,
// its sections and keys named by index or by name.
//
// Arguments: a section or key reference is an index (int, uint, a float
// truncated, a long's low 32 bits) or a name (a string, looked up; the first
// match wins); other types are refused. Names and values to store or search
// for are texts: a string whole, anything else formatted (null "null",
// numbers, bools "true"/"false", objects and functions "").
//
// Locking: the methods that change the document run under the object's
// exclusive lock word, the readers under the shared one, so a reader and a
// writer on two threads meet a sync exception instead of a half-changed
// document. appendFile also holds the other document's read lock while it
// copies from it.
#include <cstdio>
#include <string>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "Ini.h"
#include "QMExtend.h"
#include "QMException.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kClassName = "IniFile";
constexpr size_t kFormattedText = 128;  // formatted (non-string) texts are cut to 127 bytes

CIni* StateOf(IClassObject* self) { return self != nullptr ? static_cast<CIni*>(self->GetUserParm()) : nullptr; }

// The text of an argument that names or holds something.
std::string TextOf(const IQMObject* value) {
  if (value == nullptr) return "null";
  char buffer[kFormattedText] = {};
  switch (value->Type()) {
    case QM_TYPE_STRING: return value->StringVal();
    case QM_TYPE_NULL: return "null";
    case QM_TYPE_INT: snprintf(buffer, sizeof(buffer), "%d", value->IntVal()); break;
    case QM_TYPE_UINT: snprintf(buffer, sizeof(buffer), "%u", static_cast<uint32_t>(value->IntVal())); break;
    case QM_TYPE_FLOAT: snprintf(buffer, sizeof(buffer), "%g", static_cast<double>(value->FloatVal())); break;
    case QM_TYPE_BOOL: return value->BoolVal() ? "true" : "false";
    case QM_TYPE_LONG: snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value->LongVal())); break;
    default: break;  // objects and functions: ""
  }
  return buffer;
}

// How an argument refers to a section or a key.
enum class RefKind { kMissing, kRefused, kIndex, kName };

struct Reference {
  RefKind kind;
  int32_t index;  // kIndex: the index; kName: the index found (-1 when absent)
};

bool IsIndexType(int32_t type) {
  return type == QM_TYPE_INT || type == QM_TYPE_UINT || type == QM_TYPE_FLOAT || type == QM_TYPE_LONG;
}

// The index an index argument gives: int and uint their 32-bit value, a
// float truncated, a long its low 32 bits.
int32_t IndexOf(const IQMObject* value) { return CoercedInt(value); }

// The section an argument names; for a name, found with lookup.
template <typename Lookup>
Reference ReferenceOf(const IQMObject* value, Lookup lookup) {
  if (value == nullptr) return {RefKind::kMissing, -1};
  if (IsIndexType(value->Type())) return {RefKind::kIndex, IndexOf(value)};
  if (value->Type() == QM_TYPE_STRING) return {RefKind::kName, lookup(value->StringVal())};
  return {RefKind::kRefused, -1};
}

Reference SectionRef(const CIni& ini, const IQMObject* value) {
  return ReferenceOf(value, [&ini](const char* name) { return ini.FindSection(name); });
}

Reference KeyRef(const CIni& ini, int32_t section, const IQMObject* value) {
  return ReferenceOf(value, [&ini, section](const char* name) { return ini.FindKey(section, name); });
}

// The section index of a reference that may be used (an index or a name
// found); -1 otherwise.
int32_t Usable(const Reference& ref) {
  return ref.kind == RefKind::kIndex || ref.kind == RefKind::kName ? ref.index : -1;
}

// Whether a section argument names a section that is not there; the
// changing methods then make it, but only together with the key they add,
// so a refused key leaves no empty section behind.
bool NamesMissingSection(const Reference& ref) { return ref.kind == RefKind::kName && ref.index < 0; }

IQMObject* Bool(IQuillmar* engine, bool value) { return engine->CreateQMObject(value); }
IQMObject* Int(IQuillmar* engine, int32_t value) { return engine->CreateQMObject(value); }
IQMObject* Text(IQuillmar* engine, const char* text) { return engine->CreateQMObject(text != nullptr ? text : ""); }

// ---- initialiser and release ----

IQMObject* QMIni_Init(IQuillmar*, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const char* name = ArgText(args, 0);
  self->SetUserParm(name != nullptr ? new CIni(name) : new CIni());  // freed by QMIni_Release
  return nullptr;
}

void QMIni_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  delete StateOf(self);
  self->SetUserParm(nullptr);
}

// ---- the file ----

IQMObject* QMIni_SetFileName(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  CIni* ini = StateOf(self);
  if (ini == nullptr) return nullptr;
  const char* name = ArgText(args, 0);
  if (name == nullptr) return RaiseError(engine, exceptionOut, "FileException", "file name err!");
  ini->SetFileName(name);
  return nullptr;
}

IQMObject* QMIni_GetFileName(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  return Text(engine, ini != nullptr ? ini->GetFileName() : "");
}

// Reading and writing the file may wait (a slow disk, a FIFO): in blocking
// mode, so a full pass need not wait for it; only the native document is
// touched meanwhile.
IQMObject* QMIni_LoadIniFile(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  CIni* ini = StateOf(self);
  bool loaded = false;
  if (ini != nullptr) {
    BlockingModeScope blocking(engine);
    loaded = ini->LoadIniFile();
  }
  return Bool(engine, loaded);
}

IQMObject* QMIni_SaveIniFile(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  bool saved = false;
  if (ini != nullptr) {
    BlockingModeScope blocking(engine);
    saved = ini->SaveIniFile();
  }
  return Bool(engine, saved);
}

IQMObject* QMIni_CheckLoad(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  return Bool(engine, ini != nullptr && ini->CheckLoad());
}

// ---- sections ----

IQMObject* QMIni_FindSection(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  if (ini == nullptr) return Int(engine, -1);
  return Int(engine, ini->FindSection(TextOf(args.GetQMObject(0)).c_str()));
}

IQMObject* QMIni_GetSectionCount(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  return Int(engine, ini != nullptr ? ini->GetSectionCount() : 0);
}

IQMObject* QMIni_GetSectionName(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  const IQMObject* index = args.GetQMObject(0);
  if (ini == nullptr || index == nullptr || !IsIndexType(index->Type())) return Text(engine, "");
  return Text(engine, ini->GetSectionName(IndexOf(index)));
}

IQMObject* QMIni_AddSection(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CIni* ini = StateOf(self);
  return Bool(engine, ini != nullptr && ini->AddSection(TextOf(args.GetQMObject(0)).c_str()));
}

IQMObject* QMIni_SetSectionName(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CIni* ini = StateOf(self);
  if (ini == nullptr) return Bool(engine, false);
  const int32_t s = Usable(SectionRef(*ini, args.GetQMObject(0)));
  return Bool(engine, s >= 0 && ini->SetSectionName(s, TextOf(args.GetQMObject(1)).c_str()));
}

IQMObject* QMIni_DelSection(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CIni* ini = StateOf(self);
  if (ini == nullptr) return Bool(engine, false);
  const int32_t s = Usable(SectionRef(*ini, args.GetQMObject(0)));
  return Bool(engine, s >= 0 && ini->DelSection(s));
}

// ---- keys ----

IQMObject* QMIni_FindKey(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  if (ini == nullptr) return Int(engine, -1);
  const int32_t s = Usable(SectionRef(*ini, args.GetQMObject(0)));
  if (s < 0) return Int(engine, -1);
  return Int(engine, ini->FindKey(s, TextOf(args.GetQMObject(1)).c_str()));
}

IQMObject* QMIni_GetKeyCount(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  if (ini == nullptr) return Int(engine, 0);
  const Reference ref = SectionRef(*ini, args.GetQMObject(0));
  if (ref.kind == RefKind::kMissing) return Int(engine, -1);
  const int32_t s = Usable(ref);
  return Int(engine, s >= 0 ? ini->GetKeyCount(s) : 0);
}

IQMObject* QMIni_GetKeyName(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  if (ini == nullptr) return Text(engine, "");
  const Reference ref = SectionRef(*ini, args.GetQMObject(0));
  if (ref.kind == RefKind::kMissing) return Int(engine, -1);
  const int32_t s = Usable(ref);
  if (s < 0) return Text(engine, "");
  const int32_t k = Usable(KeyRef(*ini, s, args.GetQMObject(1)));
  if (k < 0) return Text(engine, "");
  return Text(engine, ini->GetKeyName(s, k, ""));
}

IQMObject* QMIni_GetKeyValue(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const CIni* ini = StateOf(self);
  // The caller's default comes back as it was passed (null when missing).
  IQMObject* fallback = args.GetQMObject(2);
  if (ini == nullptr) return fallback;
  const int32_t s = Usable(SectionRef(*ini, args.GetQMObject(0)));
  const Reference key = KeyRef(*ini, s, args.GetQMObject(1));
  if (s < 0 || s > ini->GetSectionCount()) return fallback;
  if (key.kind == RefKind::kMissing || key.kind == RefKind::kRefused) return fallback;
  if (key.kind == RefKind::kName && key.index < 0) return fallback;
  if (s == ini->GetSectionCount()) return Text(engine, "");
  return Text(engine, ini->GetKeyValue(s, key.index, ""));
}

IQMObject* QMIni_AddKeyValue(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CIni* ini = StateOf(self);
  if (ini == nullptr) return Bool(engine, false);
  const IQMObject* section = args.GetQMObject(0);
  const Reference ref = SectionRef(*ini, section);
  const std::string key = TextOf(args.GetQMObject(1));
  const std::string value = TextOf(args.GetQMObject(2));
  if (NamesMissingSection(ref)) {
    return Bool(engine, ini->AddKeyValue(TextOf(section).c_str(), key.c_str(), value.c_str()));
  }
  const int32_t s = Usable(ref);
  return Bool(engine, s >= 0 && ini->AddKeyValue(s, key.c_str(), value.c_str()));
}

IQMObject* QMIni_SetKeyValue(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CIni* ini = StateOf(self);
  const IQMObject* keyArg = args.GetQMObject(1);
  if (ini == nullptr || keyArg == nullptr || (!IsIndexType(keyArg->Type()) && keyArg->Type() != QM_TYPE_STRING)) {
    return Bool(engine, false);
  }
  const IQMObject* section = args.GetQMObject(0);
  const Reference ref = SectionRef(*ini, section);
  const std::string value = TextOf(args.GetQMObject(2));
  if (NamesMissingSection(ref)) {
    // A new section has no key to set: a key named by a string is added.
    return Bool(engine, keyArg->Type() == QM_TYPE_STRING &&
                            ini->AddKeyValue(TextOf(section).c_str(), keyArg->StringVal(), value.c_str()));
  }
  const int32_t s = Usable(ref);
  if (s < 0) return Bool(engine, false);
  const Reference key = KeyRef(*ini, s, keyArg);
  if (key.kind == RefKind::kName && key.index < 0) {
    return Bool(engine, ini->AddKeyValue(s, keyArg->StringVal(), value.c_str()));
  }
  return Bool(engine, key.index >= 0 && ini->SetKeyValue(s, key.index, value.c_str()));
}

IQMObject* QMIni_SetKeyName(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CIni* ini = StateOf(self);
  if (ini == nullptr) return Bool(engine, false);
  const int32_t s = Usable(SectionRef(*ini, args.GetQMObject(0)));
  if (s < 0) return Bool(engine, false);
  const int32_t k = Usable(KeyRef(*ini, s, args.GetQMObject(1)));
  return Bool(engine, k >= 0 && ini->SetKeyName(s, k, TextOf(args.GetQMObject(2)).c_str()));
}

IQMObject* QMIni_DelKey(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  CIni* ini = StateOf(self);
  if (ini == nullptr) return Bool(engine, false);
  const int32_t s = Usable(SectionRef(*ini, args.GetQMObject(0)));
  if (s < 0) return Bool(engine, false);
  const int32_t k = Usable(KeyRef(*ini, s, args.GetQMObject(1)));
  return Bool(engine, k >= 0 && ini->DelKey(s, k));
}

// Appends the other document's keys; its read lock is held while copying
// (answer 2: this very object, already held exclusively by this call).
IQMObject* QMIni_AnnexFile(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  CIni* ini = StateOf(self);
  IClassObject* other = ArgObject(args, 0);
  if (ini == nullptr || other == nullptr || std::string_view(other->GetQMClassName()) != kClassName) {
    return Bool(engine, false);
  }
  const int32_t lock = engine->ReadLockQMClsObject(other);
  if (lock == 0) return RaiseSyncError(exceptionOut, kClassName, QMSyncException::kObjectMethod);
  const CIni* source = StateOf(other);
  const bool appended = source != nullptr && ini->AnnexFile(*source);
  engine->ReadUnlockQMClsObject(other, lock);
  return Bool(engine, appended);
}

constexpr NativeMethodEntry kMethods[] = {
    {"setFileName", &QMIni_SetFileName, true},       {"getFileName", &QMIni_GetFileName, false},
    {"loadIniFile", &QMIni_LoadIniFile, true},       {"saveIniFile", &QMIni_SaveIniFile, false},
    {"checkLoad", &QMIni_CheckLoad, false},          {"findSection", &QMIni_FindSection, false},
    {"getSectionCount", &QMIni_GetSectionCount, false}, {"getSectionName", &QMIni_GetSectionName, false},
    {"findKey", &QMIni_FindKey, false},              {"getKeyCount", &QMIni_GetKeyCount, false},
    {"getKeyName", &QMIni_GetKeyName, false},        {"getKeyValue", &QMIni_GetKeyValue, false},
    {"addSection", &QMIni_AddSection, true},         {"setSectionName", &QMIni_SetSectionName, true},
    {"addKeyValue", &QMIni_AddKeyValue, true},       {"setKeyValue", &QMIni_SetKeyValue, true},
    {"setKeyName", &QMIni_SetKeyName, true},         {"delSection", &QMIni_DelSection, true},
    {"delKey", &QMIni_DelKey, true},                 {"appendFile", &QMIni_AnnexFile, true},
};

}  // namespace QM_FILE_ID
}  // namespace

void RegisterIni(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  (void)engine->RegisterQMClass(kClassName, &QMIni_Init, &QMIni_Release, nullptr);
  RegisterMethods(engine, kClassName, kMethods);
}
