// Logging for scripts: "Logger" objects from logger::getLogger, the output
// classes "logger::LoggerOutputFile" and "logger::LoggerOutputConsole",
// logger::setLoggerLevel and logger::addLoggerOutput. They work on the
// engine's logger manager directly, so scripts may configure logging after
// threads have attached (typically in "@logger").
//
// Ownership and lifetime:
//  - an output object owns its output (ScriptLoggerOutput) until the engine is
//    destroyed; the manager only points at outputs;
//  - an output attached to a logger, and every rename function, is kept by a
//    black handle in the engine's cache (ScriptLoggerCache) and reported to
//    the collector by the cache's GC callback, so it lives as long as the
//    engine;
//  - when the engine is destroyed every file output's rename function is
//    cleared before its rename record is freed, and every attached output is
//    handed to the engine, which deletes it after the collector has stopped:
//    release hooks of the final sweep may still write through a logger;
//  - the cache itself is owned by the engine and freed after the collector
//    has stopped, since a collection may read it until then.
//
// Locking: the cache's lock guards its two vectors (any script thread may
// attach outputs or set rename functions while the collector reads them);
// g_renameLinks guards the links between rename records and output states,
// which an output's release hook (on the collector's thread) and engine
// destruction both cut. Neither lock is held across an engine call.
//
// Writing a line runs in blocking mode: a rollover of a file output may run
// a script rename function on the writing thread while it holds the output's
// lock, and a writer waiting for that lock in kernel mode would keep a full
// collection waiting for ever. The file output's setters change what every
// writer reads, so they take the output's lock too, in blocking mode for the
// same reason, and run under the object's exclusive lock word: two threads
// configuring one output are refused rather than left to interleave the
// rename record's links.
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "Logger.h"
#include "LoggerOutput.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "ScriptLoggerCache.h"

void DeleteScriptLoggerCache(ScriptLoggerCache* cache) { delete cache; }

namespace {
namespace QM_FILE_ID {
// The process-wide index of the globe cache "Logger"; every engine registers
// the same key and gets the same index.
std::atomic<int32_t> g_QuillmarLoggerGlobeIdx{-1};
}  // namespace QM_FILE_ID
}  // namespace

ScriptLoggerCache* ScriptLoggerCacheOf(IQuillmar* engine) {
  return static_cast<ScriptLoggerCache*>(engine->GetGlobeCache(QM_FILE_ID::g_QuillmarLoggerGlobeIdx.load()));
}

namespace {
namespace QM_FILE_ID {

constexpr const char* kFileClass = "logger::LoggerOutputFile";
constexpr const char* kConsoleClass = "logger::LoggerOutputConsole";

// Guards the links between rename records and output states.
std::mutex g_renameLinks;

LoggerManager& ManagerOf(IQuillmar* engine) { return AsBuiltinEngine(engine)->Loggers(); }

ScriptLoggerOutput* OutputOf(IClassObject* self) {
  return self != nullptr ? static_cast<ScriptLoggerOutput*>(self->GetUserParm()) : nullptr;
}

IQMObject* Answer(IQuillmar* engine, bool value) { return engine->CreateQMObject(value); }

// Keeps handle (painted black) in the cache until the engine is destroyed.
void Keep(IQuillmar* engine, IQMObject* handle) {
  handle->PaintBlack();
  ScriptLoggerCache* cache = ScriptLoggerCacheOf(engine);
  std::lock_guard<std::mutex> hold(cache->lock);
  cache->kept.push_back(handle);
}

// ---- Logger ----

using LogCall = void (ILogger::*)(const char* format, ...);

template <LogCall Call>
IQMObject* WriteLine(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  auto* logger = self != nullptr ? static_cast<ILogger*>(self->GetUserParm()) : nullptr;
  IQMObject* value = args.GetQMObject(0);
  if (logger == nullptr || value == nullptr) return Answer(engine, false);
  char buffer[kHandleTextBuffer];
  int32_t length = 0;
  // The argument keeps the text's string alive through the write.
  const char* text = QMObjectHandleToString(engine, static_cast<QMObjectHandle*>(value), buffer, length);
  {
    BlockingModeScope blocking(engine);
    (logger->*Call)("%s", text);
  }
  return Answer(engine, true);
}

constexpr NativeMethodEntry kLoggerMethods[] = {
    {"debug", &WriteLine<&ILogger::Debug>, false}, {"info", &WriteLine<&ILogger::Info>, false},
    {"warn", &WriteLine<&ILogger::Warn>, false},   {"error", &WriteLine<&ILogger::Error>, false},
    {"fatal", &WriteLine<&ILogger::Fatal>, false},
};

// ---- outputs ----

IQMObject* QMOutputFile_Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const char* path = ArgText(args, 0);
  auto* state = new ScriptLoggerOutput;  // freed by QMOutput_Release
  state->output = ILoggerOutputFile::CreateOutputFile(path != nullptr ? path : engine->GetRoot(), ArgText(args, 1),
                                                      ArgText(args, 2));
  state->isFile = true;
  self->SetUserParm(state);
  return nullptr;
}

IQMObject* QMOutputConsole_Init(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  auto* state = new ScriptLoggerOutput;  // freed by QMOutput_Release
  state->output = ILoggerOutputConsole::CreateOutputConsole();
  self->SetUserParm(state);
  return nullptr;
}

void QMOutput_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  ScriptLoggerOutput* state = OutputOf(self);
  if (phase != 1 || state == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_renameLinks);
    if (state->rename != nullptr) state->rename->owner = nullptr;
  }
  delete state;
  self->SetUserParm(nullptr);
}

// The file output of a method's object, or null; false is the answer then.
ILoggerOutputFile* FileOf(IClassObject* self) {
  const ScriptLoggerOutput* state = OutputOf(self);
  return state != nullptr ? state->File() : nullptr;
}

// A setter taking one coerced number: false without an argument.
template <void (*Apply)(ILoggerOutputFile&, int32_t)>
IQMObject* SetNumber(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ILoggerOutputFile* file = FileOf(self);
  if (file == nullptr || args.GetQMObject(0) == nullptr) return Answer(engine, false);
  const int32_t value = ArgCoercedInt(args, 0);
  {
    BlockingModeScope blocking(engine);
    Apply(*file, value);
  }
  return Answer(engine, true);
}

void ApplyAppend(ILoggerOutputFile& file, int32_t value) { file.SetFileAppend(value != 0); }
void ApplyMaxSize(ILoggerOutputFile& file, int32_t value) { file.SetMaxFileSize(static_cast<uint32_t>(value)); }
void ApplyCheckType(ILoggerOutputFile& file, int32_t value) {
  file.SetCheckFileNameType(static_cast<FILELOG_CHECK_FILENAME_TYPE>(value));
}

// Runs on the thread writing the line, under the output's lock: hands the
// finished file's path to the script function. A thread without an
// interpreter runs no script (both calls answer null).
void LogFileRename(const char* path, void* user) {
  const auto* record = static_cast<const RenameStruct*>(user);
  IQuillmar* engine = record->engine;
  IQMObject* pathHandle = engine->CreateQMObject(path);
  IQMObject* result = engine->CallQMFunc(record->function, 1, pathHandle);
  engine->ReleaseQMObject(result);
  engine->ReleaseQMObject(pathHandle);
}

// Rename type 2: keeps the function and links a new record to the output.
bool SetRenameFunction(IQuillmar* engine, ScriptLoggerOutput& state, IQMObject* function) {
  if (function == nullptr || function->Type() != QM_TYPE_FUNCTION) return false;
  Keep(engine, function);
  auto record = std::make_unique<RenameStruct>(RenameStruct{engine, function, &state});
  RenameStruct* linked = record.get();
  {
    ScriptLoggerCache* cache = ScriptLoggerCacheOf(engine);
    std::lock_guard<std::mutex> hold(cache->lock);
    cache->renames.push_back(std::move(record));
  }
  {
    std::lock_guard<std::mutex> hold(g_renameLinks);
    if (state.rename != nullptr) state.rename->owner = nullptr;
    state.rename = linked;
  }
  BlockingModeScope blocking(engine);
  state.File()->SetRenameFunc(&LogFileRename, linked);
  state.File()->SetRenameType(FILELOG_RENAME_CALLBACK);
  return true;
}

IQMObject* QMOutputFile_SetRenameType(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  ScriptLoggerOutput* state = OutputOf(self);
  const IQMObject* type = args.GetQMObject(0);
  if (state == nullptr || state->File() == nullptr || type == nullptr) return Answer(engine, false);
  ILoggerOutputFile& file = *state->File();
  switch (type->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_FLOAT:
    case QM_TYPE_BOOL:
    case QM_TYPE_STRING:
    case QM_TYPE_LONG: break;
    default: {
      BlockingModeScope blocking(engine);
      file.SetRenameType(FILELOG_RENAME_DELETE);
      return Answer(engine, true);
    }
  }
  const int32_t value = CoercedInt(type);
  if (value == FILELOG_RENAME_CALLBACK) return Answer(engine, SetRenameFunction(engine, *state, args.GetQMObject(1)));
  const IQMObject* count = args.GetQMObject(1);
  const bool backups = value == FILELOG_RENAME_BACKUP && count != nullptr &&
                       (count->Type() == QM_TYPE_INT || count->Type() == QM_TYPE_UINT || count->Type() == QM_TYPE_LONG);
  const auto backupCount = backups ? static_cast<uint32_t>(count->AnyTypeToLong()) : 0;
  {
    BlockingModeScope blocking(engine);
    if (backups) file.SetMaxBackupFileCnt(backupCount);
    file.SetRenameType(static_cast<FILELOG_RENAME_TYPE>(value));
  }
  return Answer(engine, true);
}

constexpr NativeMethodEntry kFileMethods[] = {
    {"setFileAppend", &SetNumber<&ApplyAppend>, true},
    {"setMaxFileSize", &SetNumber<&ApplyMaxSize>, true},
    {"setRenameType", &QMOutputFile_SetRenameType, true},
    {"setCheckFileNameType", &SetNumber<&ApplyCheckType>, true},
};

// ---- module functions ----

IQMObject* QM_GetLogger(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const bool merge = args.GetQMObject(1) == nullptr || ArgCoercedInt(args, 1) != 0;
  ILogger* logger = ManagerOf(engine).GetLogger(ArgText(args, 0), merge);
  IQMObject* object = engine->CreateQMClassObject("Logger", 0);
  if (object != nullptr) object->ClassObjValue()->SetUserParm(logger);
  return object;
}

// A threshold as scripts give it: numbers and texts outside 0..4 are 5
// (everything), a bool 0 or 1, anything else 0 (nothing).
int32_t LevelOf(const IQMObject* value) {
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_FLOAT:
    case QM_TYPE_STRING:
    case QM_TYPE_LONG: {
      const int32_t level = CoercedInt(value);
      return level >= 0 && level <= 4 ? level : LOGGER_DEBUG;
    }
    case QM_TYPE_BOOL: return value->BoolVal() ? 1 : 0;
    default: return 0;
  }
}

IQMObject* QM_SetLoggerLevel(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* name = ArgText(args, 0);
  const IQMObject* level = args.GetQMObject(name != nullptr ? 1 : 0);
  if (level == nullptr) return Answer(engine, false);
  const auto threshold = static_cast<LOGGER_LEVEL>(LevelOf(level));
  LoggerManager& manager = ManagerOf(engine);
  return Answer(engine, name != nullptr ? manager.SetLoggerLevel(name, threshold)
                                        : manager.SetRootLoggerLevel(threshold));
}

IQMObject* QM_AddLoggerOutput(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* name = ArgText(args, 0);
  const uint32_t at = name != nullptr ? 1 : 0;
  IQMObject* outputArg = args.GetQMObject(at);
  IClassObject* object = outputArg != nullptr ? outputArg->ClassObjValue() : nullptr;
  if (object == nullptr) return Answer(engine, false);
  const std::string_view className = object->GetQMClassName();
  if (className != kFileClass && className != kConsoleClass) return Answer(engine, false);
  const ScriptLoggerOutput* state = OutputOf(object);
  if (state == nullptr || state->output == nullptr) return Answer(engine, false);
  if (!ManagerOf(engine).AddLoggerOutput(name, state->output.get(), ArgText(args, at + 1))) {
    return Answer(engine, false);
  }
  Keep(engine, outputArg);
  return Answer(engine, true);
}

constexpr NativeFunctionEntry kModuleFunctions[] = {
    {"getLogger", &QM_GetLogger},
    {"setLoggerLevel", &QM_SetLoggerLevel},
    {"addLoggerOutput", &QM_AddLoggerOutput},
};

// ---- engine hooks ----

void QM_GlobeLoggerOutputGC(IQuillmar* engine, IGCList& out) {
  ScriptLoggerCache* cache = ScriptLoggerCacheOf(engine);
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> hold(cache->lock);
  for (IQMObject* handle : cache->kept) out.AddQMObject(handle);
}

void Logger_QuillmarStateChange(IQuillmar* engine, QUILLMAR_STATE state) {
  if (state != QUILLMAR_STATE_DESTROY) return;
  ScriptLoggerCache* cache = ScriptLoggerCacheOf(engine);
  if (cache == nullptr) return;
  std::vector<IQMObject*> kept;
  std::vector<std::unique_ptr<RenameStruct>> renames;
  {
    std::lock_guard<std::mutex> hold(cache->lock);
    kept.swap(cache->kept);
    renames.swap(cache->renames);
  }
  // No file output may call a record once it is freed.
  {
    std::lock_guard<std::mutex> hold(g_renameLinks);
    for (const auto& record : renames) {
      if (record->owner == nullptr) continue;
      if (record->owner->File() != nullptr) record->owner->File()->SetRenameFunc(nullptr, nullptr);
      record->owner->rename = nullptr;
    }
  }
  renames.clear();
  // Attached outputs go to the engine, which deletes them after the final
  // sweep: release hooks run in it may still write through their loggers.
  auto* quillmar = AsBuiltinEngine(engine);
  for (IQMObject* handle : kept) {
    ScriptLoggerOutput* output = OutputOf(handle->ClassObjValue());
    if (output != nullptr && output->output != nullptr) quillmar->AdoptLoggerOutput(std::move(output->output));
    engine->ReleaseQMObject(handle);
  }
}

}  // namespace QM_FILE_ID
}  // namespace

void RegisterLogger(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  (void)engine->RegisterStateChangeFunc(&Logger_QuillmarStateChange);
  (void)engine->RegisterQMClass("Logger", nullptr, nullptr, nullptr);
  RegisterMethods(engine, "Logger", kLoggerMethods);
  (void)engine->RegisterQMClass("LoggerOutputFile", &QMOutputFile_Init, &QMOutput_Release, "logger");
  RegisterMethods(engine, kFileClass, kFileMethods);
  (void)engine->RegisterQMClass("LoggerOutputConsole", &QMOutputConsole_Init, &QMOutput_Release, "logger");
  RegisterFunctions(engine, kModuleFunctions, "logger");
  (void)engine->RegisterGCFunc(&QM_GlobeLoggerOutputGC);
  auto* cache = new ScriptLoggerCache;
  engine->AdoptScriptLoggerCache(cache);
  const int32_t index = engine->RegisterGlobeCache("Logger", cache);
  if (index >= 0) g_QuillmarLoggerGlobeIdx.store(index);
}
