// Process and file-system functions: six globals and the module "os". Each
// is a thin native over the platform object or a C library call; failures
// are answered by result (false, null, 0), never raised.
//
// Directory entries reach scripts as objects of the script class
// "os::DirFile" (name, size, time, isDir), which the engine does not define:
// scripts import its definition, and without it no entry can be made.
//
// Signals: only a pid above 0 is ever handed to the platform's kill (-1
// would reach every process the user may signal, 0 the whole group).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "FileSystem.h"
#include "Platform.h"
#include "QMExtend.h"
#include "QMSystem.h"
#include "StringUtil.h"

namespace {
namespace QM_FILE_ID {

bool PlatformKill(uint32_t pid) { return Platform::m_pThis->KillProcess(pid, true); }

ProcessKill g_kill = &PlatformKill;

Platform& ThePlatform() { return *Platform::m_pThis; }

IQMObject* Bool(IQuillmar* engine, bool value) { return engine->CreateQMObject(value); }

// A new os::DirFile for one entry; null when the class is missing or its
// construction fails.
IQMObject* NewDirFile(IQuillmar* engine, const std::string& name, int64_t size, uint32_t time, bool isDir) {
  IQMObject* args[] = {engine->CreateQMObject(name.c_str()), engine->CreateQMObject(size),
                       engine->CreateQMObject(time), engine->CreateQMObject(isDir)};
  IQMObject* made = engine->CreateQMClassObject("os::DirFile", args, 4);
  for (IQMObject* arg : args) engine->ReleaseQMObject(arg);
  return made;
}

// ---- processes ----

IQMObject* SystemName(IQuillmar* engine, IQMObjectList&, IQMException*&) { return engine->CreateQMObject("linux"); }

IQMObject* GetProcessID(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  return engine->CreateQMObject(static_cast<int32_t>(ThePlatform().GetProcessID()));
}

IQMObject* KillProcessByID(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const IQMObject* pid = args.GetQMObject(0);
  if (pid == nullptr) return Bool(engine, false);
  const int32_t type = pid->Type();
  if (type != QM_TYPE_INT && type != QM_TYPE_UINT && type != QM_TYPE_LONG) return Bool(engine, false);
  // IntVal: an int or uint as it is, a long's low 32 bits, read signed.
  const int32_t id = pid->IntVal();
  if (id <= 0) return Bool(engine, false);
  return Bool(engine, g_kill(static_cast<uint32_t>(id)));
}

IQMObject* KillProcessByName(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* name = ArgText(args, 0);
  if (name == nullptr) return engine->CreateQMObject(int32_t{0});
  const int found = ThePlatform().KillProcessByName(name, true);
  return engine->CreateQMObject(static_cast<uint32_t>(found > 0 ? found : 0));
}

IQMObject* GetProcessByName(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* name = ArgText(args, 0);
  if (name == nullptr) return nullptr;
  std::vector<unsigned> pids;
  const int found = ThePlatform().GetProcessByName(name, pids);
  if (found == 0 || (found > 0 && pids.empty())) return nullptr;
  IQMObject* array = engine->CreateQMClassObject("Array", 0);
  if (array == nullptr) return nullptr;
  for (unsigned pid : pids) AddToArray(engine, array, engine->CreateQMObject(static_cast<uint32_t>(pid)));
  return array;
}

IQMObject* SystemCommand(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* command = ArgText(args, 0);
  if (command == nullptr) return nullptr;
  std::string copy(command);  // no script value is touched in blocking mode
  BlockingModeScope blocking(engine);
  (void)std::system(copy.c_str());
  return nullptr;
}

// ---- the file system ----

IQMObject* GetDirList(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* dir = ArgText(args, 0);
  if (dir == nullptr) return nullptr;
  std::vector<Platform::DirFile> entries;
  if (!ThePlatform().GetDirList(dir, entries)) return nullptr;
  IQMObject* array = engine->CreateQMClassObject("Array", 0);
  if (array == nullptr) return nullptr;
  for (const Platform::DirFile& entry : entries) {
    IQMObject* item = NewDirFile(engine, entry.name, entry.size, static_cast<uint32_t>(entry.time), entry.isDir);
    if (item != nullptr) AddToArray(engine, array, item);
  }
  return array;
}

// True when the whole path is a directory afterwards.
IQMObject* Mkdir(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* path = ArgText(args, 0);
  if (path == nullptr) return Bool(engine, false);
  return Bool(engine, MakeDir(path, static_cast<int32_t>(std::string_view(path).size())));
}

IQMObject* Rmdir(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* path = ArgText(args, 0);
  if (path == nullptr) return Bool(engine, false);
  const IQMObject* flag = args.GetQMObject(1);
  const bool recursive =
      flag != nullptr && (flag->Type() == QM_TYPE_LONG ? flag->LongVal() != 0 : CoercedInt(flag) != 0);
  return Bool(engine, recursive ? QMRmDir(path) : ThePlatform().rmdir(path));
}

IQMObject* Access(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* path = ArgText(args, 0);
  return Bool(engine, path != nullptr && ThePlatform().access(path) == 0);
}

IQMObject* Stat(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* text = ArgText(args, 0);
  if (text == nullptr || *text == '\0') return nullptr;
  std::string path(text);
  if (path.back() == '/' || path.back() == '\\') path.pop_back();
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return nullptr;
  // Everything but a regular file counts as a directory (devices and pipes
  // included).
  const bool isDir = (status.st_mode & 0x8000) == 0;
  return NewDirFile(engine, FilePathToFileName(path), static_cast<int64_t>(status.st_size),
                    static_cast<uint32_t>(status.st_mtim.tv_sec), isDir);
}

IQMObject* Remove(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* path = ArgText(args, 0);
  return Bool(engine, path != nullptr && std::remove(path) == 0);
}

IQMObject* Rename(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* from = ArgText(args, 0);
  const char* to = ArgText(args, 1);
  return Bool(engine, from != nullptr && to != nullptr && std::rename(from, to) == 0);
}

constexpr NativeFunctionEntry kGlobals[] = {
    {"SystemName", &SystemName},
    {"GetProcessID", &GetProcessID},
    {"KillProcessByID", &KillProcessByID},
    {"KillProcessByName", &KillProcessByName},
    {"GetProcessByName", &GetProcessByName},
    {"SystemCommand", &SystemCommand},
};

constexpr NativeFunctionEntry kOs[] = {
    {"systemName", &SystemName},
    {"getProcessID", &GetProcessID},
    {"killProcessByID", &KillProcessByID},
    {"killProcessByName", &KillProcessByName},
    {"getProcessByName", &GetProcessByName},
    {"getDirList", &GetDirList},
    {"mkdir", &Mkdir},
    {"rmdir", &Rmdir},
    {"access", &Access},
    {"stat", &Stat},
    {"remove", &Remove},
    {"rename", &Rename},
    {"system", &SystemCommand},
};

}  // namespace QM_FILE_ID
}  // namespace

void SetProcessKillForTests(ProcessKill kill) {
  QM_FILE_ID::g_kill = kill != nullptr ? kill : &QM_FILE_ID::PlatformKill;
}

void RegisterSystem(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  RegisterFunctions(engine, kGlobals, nullptr);
  RegisterFunctions(engine, kOs, "os");
}
