// The engine's C-function face: the forwarders, the lookup tables and
// QueryQuillmarFunc, all made from the lists of quillmar_c.h, so a name, its
// forwarder and the operation it reaches are written down once.
//
// The table entries must be the engine's own functions even when the host
// program exports functions of the same names (GetVersion, SetRoot): the
// library is linked with -Bsymbolic-functions, so the addresses taken here
// bind inside the library while the names stay exported for dlsym users.
#include <cstdarg>
#include <cstring>

#include "Logger.h"
#include "quillmar_c.h"

#define QMC_DEFINE(interface, name, forwarder, slot, result, parameters, call) \
  extern "C" QM_EXPORT result forwarder parameters { return self->call; }
QMC_ALL_FUNCS(QMC_DEFINE)
#undef QMC_DEFINE

// The logger handed out by GetLogger is the logging framework's Logger, whose
// WriteLog takes the arguments as a va_list (each output formats its own
// copy of it).
#define QMC_DEFINE_LOG(interface, name, forwarder, level)                                     \
  extern "C" QM_EXPORT void forwarder(IQMLogger* self, const char* format, ...) {             \
    va_list args;                                                                             \
    va_start(args, format);                                                                   \
    static_cast<Logger*>(self)->WriteLog(static_cast<LOGGER_LEVEL>(level), format, args);     \
    va_end(args);                                                                             \
  }
QMC_IQMLOGGER_FUNCS(QMC_DEFINE_LOG)
#undef QMC_DEFINE_LOG

extern "C" QM_EXPORT bool CompileScript(IQuillmar* self, const char* a, const char* b, const char* c) {
  return self->CompileScript(a, b, c);
}

namespace {

struct Entry {
  const char* name;
  void* function;
};

#define QMC_ENTRY(interface, name, forwarder, ...) {#name, reinterpret_cast<void*>(&forwarder)},
const Entry kIQuillmar[] = {QMC_IQUILLMAR_FUNCS(QMC_ENTRY)};
const Entry kIQMObject[] = {QMC_IQMOBJECT_FUNCS(QMC_ENTRY)};
const Entry kIQMObjectList[] = {QMC_IQMOBJECTLIST_FUNCS(QMC_ENTRY)};
const Entry kIGCList[] = {QMC_IGCLIST_FUNCS(QMC_ENTRY)};
const Entry kIClassObject[] = {QMC_ICLASSOBJECT_FUNCS(QMC_ENTRY)};
const Entry kIQMByteArray[] = {QMC_IQMBYTEARRAY_FUNCS(QMC_ENTRY)};
const Entry kIDebugProperty[] = {QMC_IDEBUGPROPERTY_FUNCS(QMC_ENTRY)};
const Entry kIActivityPass[] = {QMC_IACTIVITYPASS_FUNCS(QMC_ENTRY)};
const Entry kIQMLogger[] = {QMC_IQMLOGGER_FUNCS(QMC_ENTRY)};
#undef QMC_ENTRY

// The first entry of table named name; null for none (or no name).
template <size_t N>
void* Find(const Entry (&table)[N], const char* name) {
  if (name == nullptr) return nullptr;
  for (const Entry& entry : table) {
    if (std::strcmp(entry.name, name) == 0) return entry.function;
  }
  return nullptr;
}

}  // namespace

extern "C" {

QM_EXPORT void* QueryIQuillmarFunc(const char* functionName) { return Find(kIQuillmar, functionName); }
QM_EXPORT void* QueryIQMObjectFunc(const char* functionName) { return Find(kIQMObject, functionName); }
QM_EXPORT void* QueryIQMObjectListFunc(const char* functionName) { return Find(kIQMObjectList, functionName); }
QM_EXPORT void* QueryIGCListFunc(const char* functionName) { return Find(kIGCList, functionName); }
QM_EXPORT void* QueryIClassObjectFunc(const char* functionName) { return Find(kIClassObject, functionName); }
QM_EXPORT void* QueryIQMByteArrayFunc(const char* functionName) { return Find(kIQMByteArray, functionName); }
QM_EXPORT void* QueryIDebugPropertyFunc(const char* functionName) { return Find(kIDebugProperty, functionName); }
QM_EXPORT void* QueryIQMLoggerFunc(const char* functionName) { return Find(kIQMLogger, functionName); }
QM_EXPORT void* QueryIActivityPassFunc(const char* functionName) { return Find(kIActivityPass, functionName); }

QM_EXPORT void* QueryQuillmarFunc(const char* interfaceName, const char* functionName) {
  struct Table {
    const char* name;
    void* (*query)(const char*);
  };
  static const Table kTables[] = {
      {"IQuillmar", &QueryIQuillmarFunc},         {"IQMObject", &QueryIQMObjectFunc},
      {"IQMObjectList", &QueryIQMObjectListFunc}, {"IGCList", &QueryIGCListFunc},
      {"IClassObject", &QueryIClassObjectFunc},   {"IQMByteArray", &QueryIQMByteArrayFunc},
      {"IDebugProperty", &QueryIDebugPropertyFunc}, {"IQMLogger", &QueryIQMLoggerFunc},
      {"IActivityPass", &QueryIActivityPassFunc},
  };
  if (interfaceName == nullptr) return nullptr;
  for (const Table& table : kTables) {
    if (std::strcmp(table.name, interfaceName) == 0) return table.query(functionName);
  }
  return nullptr;
}

}  // extern "C"
