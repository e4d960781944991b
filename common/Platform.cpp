// The POSIX / Linux platform object and its asset-path variant.
//
// Nothing here changes after construction: the only field is the recursive
// mutex attribute every NewLock mutex is initialised from, so every operation
// may run on any thread at once. Failures are answered by result only.
#include "Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "FileSave.h"

Platform* Platform::m_pThis = nullptr;

namespace {

// The loader's buffer for a name with its ".so" suffix, NUL included.
constexpr size_t kDllNameBuffer = 1024;
// Longest link text read from the proc file system.
constexpr size_t kLinkTextMax = 4096;
// OpenProcess: argument vector slots (path, up to 18 arguments, the null end).
constexpr size_t kArgSlots = 20;
constexpr size_t kMaxArgs = kArgSlots - 2;

// Copies text into buf when it fits with its NUL in len bytes.
char* CopyIfFits(const std::string& text, char* buf, int len) {
  if (!buf || len <= 0 || text.size() >= static_cast<size_t>(len)) return nullptr;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return buf;
}

// Splits an argument text by blanks outside '"' quotes. Quotes toggle and are
// dropped; each separating blank ends one argument (so consecutive blanks give
// empty ones); the text after the last blank is one more argument unless it is
// empty. Splitting stops once kMaxArgs arguments are taken.
std::vector<std::string> SplitProcessArgs(const char* args) {
  std::vector<std::string> out;
  if (!args) return out;
  std::string token;
  bool quoted = false;
  for (const char* p = args; *p && out.size() < kMaxArgs; ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (*p == ' ' && !quoted) {
      out.push_back(std::move(token));
      token.clear();
    } else {
      token += *p;
    }
  }
  if (!token.empty() && out.size() < kMaxArgs) out.push_back(std::move(token));
  return out;
}

// Reads the leading decimal digits of a /proc entry name; 0 when there are none.
unsigned LeadingNumber(const char* name) {
  unsigned value = 0;
  for (const char* p = name; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
  return value;
}

// Folds a path that starts with "./" as text (the rules are stated at
// PlatformAndroid in the header).
std::string FoldAssetPath(const char* path) {
  std::string out = "./";
  const char* in = path + 2;
  while (*in) {
    const char* slash = std::strchr(in, '/');
    if (!slash) {
      out.append(in);  // the last component stays as written
      break;
    }
    const size_t n = static_cast<size_t>(slash - in);
    const bool dot = n == 1 && in[0] == '.';
    const bool dotDot = n == 2 && in[0] == '.' && in[1] == '.';
    if (dotDot) {
      // out always ends in '/': cut just after the '/' before its last component.
      if (out.size() > 2) out.resize(out.rfind('/', out.size() - 2) + 1);
    } else if (n > 0 && !dot) {
      out.append(in, n);
      out += '/';
    }
    in = slash + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Factories

PlatformLiunx::PlatformLiunx() {
  pthread_mutexattr_init(&m_recursiveAttr);
  pthread_mutexattr_settype(&m_recursiveAttr, PTHREAD_MUTEX_RECURSIVE);
}

PlatformLiunx* PlatformLiunx::GetPlatform() {
  if (!m_pThis) m_pThis = new PlatformLiunx();
  return dynamic_cast<PlatformLiunx*>(m_pThis);
}

PlatformAndroid* PlatformAndroid::GetPlatform() {
  if (!m_pThis) m_pThis = new PlatformAndroid();
  return dynamic_cast<PlatformAndroid*>(m_pThis);
}

// ---------------------------------------------------------------------------
// Sleeping and ticks

timespec PlatformLiunx::SleepSpan(int ms) {
  timespec span{0, 0};
  if (ms <= 0) return span;
  const int64_t total = ms;
  span.tv_sec = static_cast<time_t>(total / 1000);
  span.tv_nsec = static_cast<long>((total % 1000) * 1000000);
  return span;
}

void PlatformLiunx::Sleep(int ms) {
  timespec left = SleepSpan(ms);
  if (left.tv_sec == 0 && left.tv_nsec == 0) return;
  // nanosleep writes the remaining time back, so a signal only interrupts.
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

int PlatformLiunx::GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<int>(static_cast<uint32_t>(ms));
}

// ---------------------------------------------------------------------------
// Thread-local slots and locks

static_assert(sizeof(pthread_key_t) == sizeof(unsigned), "thread-local keys travel as unsigned");
// Keys are indexes below PTHREAD_KEYS_MAX, so the failure value is no key.
static_assert(PTHREAD_KEYS_MAX < Platform::kNoLocalFlag);

unsigned PlatformLiunx::NewLocalFlag() {
  pthread_key_t key = 0;
  // On failure key is unset: handing out 0 would share another user's slot.
  if (pthread_key_create(&key, nullptr) != 0) return kNoLocalFlag;
  return static_cast<unsigned>(key);
}

void* PlatformLiunx::GetLocalValue(unsigned key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

bool PlatformLiunx::SetLocalValue(unsigned key, void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(key), value) != 0;
}

bool PlatformLiunx::FreeLocalFlag(unsigned key) { return pthread_key_delete(static_cast<pthread_key_t>(key)) != 0; }

// A lock handle is a heap mutex owned by the caller until FreeLock.
void* PlatformLiunx::NewLock() {
  std::unique_ptr<pthread_mutex_t> mutex(new (std::nothrow) pthread_mutex_t);
  if (!mutex || pthread_mutex_init(mutex.get(), &m_recursiveAttr) != 0) return nullptr;
  return mutex.release();
}

void PlatformLiunx::Lock(void* lock) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(lock)); }

void PlatformLiunx::UnLock(void* lock) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock)); }

void PlatformLiunx::FreeLock(void* lock) {
  if (!lock) return;
  std::unique_ptr<pthread_mutex_t> mutex(static_cast<pthread_mutex_t*>(lock));
  pthread_mutex_destroy(mutex.get());
}

// ---------------------------------------------------------------------------
// Dynamic loading

void* PlatformLiunx::LoadDll(const char* name, bool addSuffix) {
  if (!name) return nullptr;
  if (!addSuffix) return dlopen(name, RTLD_LAZY);
  // A name that does not fit the loader's buffer is refused whole: opening a
  // cut-off name could load a different library.
  const size_t length = std::strlen(name);
  if (length + sizeof(".so") > kDllNameBuffer) return nullptr;
  char full[kDllNameBuffer];
  std::memcpy(full, name, length);
  std::memcpy(full + length, ".so", sizeof(".so"));
  return dlopen(full, RTLD_LAZY);
}

void PlatformLiunx::FreeDll(void* lib) {
  if (lib) dlclose(lib);
}

std::string PlatformLiunx::GetDllErr() {
  const char* text = dlerror();
  return text ? text : "";
}

void* PlatformLiunx::GetDllFunc(void* lib, const char* name) {
  if (!lib || !name) return nullptr;
  return dlsym(lib, name);
}

// ---------------------------------------------------------------------------
// Files and directories

int PlatformLiunx::access(const char* path) { return path && ::access(path, F_OK) == 0 ? 0 : -1; }

int PlatformLiunx::mkdir(const char* path) { return path && ::mkdir(path, 0755) == 0 ? 0 : -1; }

bool PlatformLiunx::rmdir(const char* path) { return path && ::rmdir(path) == 0; }

bool PlatformLiunx::ReadDirEntry(int dirFd, const char* name, unsigned char type, DirFile& entry) {
  struct stat status {};
  bool haveStatus = false;
  if (type == DT_UNKNOWN) {
    if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    haveStatus = true;
    if (S_ISDIR(status.st_mode)) {
      type = DT_DIR;
    } else if (S_ISREG(status.st_mode)) {
      type = DT_REG;
    } else {
      return false;
    }
  }
  if (type == DT_DIR) {
    entry = DirFile{name, 0, 0, true};
    return true;
  }
  if (type != DT_REG) return false;
  if (!haveStatus) haveStatus = fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
  // A file whose status cannot be read is still listed, with size and time 0.
  entry = DirFile{name, haveStatus ? static_cast<int64_t>(status.st_size) : 0,
                  haveStatus ? static_cast<int32_t>(status.st_mtim.tv_sec) : 0, false};
  return true;
}

bool PlatformLiunx::GetDirList(const char* dir, std::vector<DirFile>& out) {
  if (!dir) return false;
  DIR* stream = opendir(dir);
  if (!stream) return false;
  // Status is read relative to the open directory, so entry paths are never
  // joined as text and no path length limit applies.
  const int dirFd = dirfd(stream);
  while (const dirent* item = readdir(stream)) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    DirFile entry;
    if (ReadDirEntry(dirFd, item->d_name, item->d_type, entry)) out.push_back(std::move(entry));
  }
  closedir(stream);
  return true;
}

// ---------------------------------------------------------------------------
// Threads

long PlatformLiunx::StartThread(ThreadProc fn, void* arg) {
  if (!fn) return 0;
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, fn, arg) != 0) return 0;
  return static_cast<long>(thread);
}

int64_t PlatformLiunx::GetThreadID(long& handle) { return static_cast<int64_t>(handle); }

int64_t PlatformLiunx::GetThreadID() { return static_cast<int64_t>(static_cast<long>(pthread_self())); }

void PlatformLiunx::WaitThreadEnd(long handle) {
  if (handle) pthread_join(static_cast<pthread_t>(handle), nullptr);
}

void PlatformLiunx::DetachThread(long handle) {
  if (handle) pthread_detach(static_cast<pthread_t>(handle));
}

// ---------------------------------------------------------------------------
// Paths

bool PlatformLiunx::GetProcessPath(char* buf, int len) {
  if (!buf || len <= 0) return false;
  char link[kLinkTextMax];
  const ssize_t n = readlink("/proc/self/exe", link, sizeof(link));
  // The link text and its NUL must fit both buffers.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(link) || n >= len) return false;
  link[n] = '\0';
  if (char* lastSlash = std::strrchr(link, '/')) lastSlash[1] = '\0';
  std::memcpy(buf, link, std::strlen(link) + 1);
  return true;
}

char* PlatformLiunx::AbsPath(const char* path, char* buf, int len) {
  if (!path) return nullptr;
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
  if (!resolved) return nullptr;
  return CopyIfFits(resolved.get(), buf, len);
}

bool PlatformAndroid::GetProcessPath(char* buf, int len) { return CopyIfFits("./", buf, len) != nullptr; }

char* PlatformAndroid::AbsPath(const char* path, char* buf, int len) {
  if (!path) return nullptr;
  if (std::strncmp(path, "./", 2) != 0) return PlatformLiunx::AbsPath(path, buf, len);
  return CopyIfFits(FoldAssetPath(path), buf, len);
}

// ---------------------------------------------------------------------------
// Processes

unsigned PlatformLiunx::GetProcessID() { return static_cast<unsigned>(getpid()); }

namespace {

// Forks and executes path with argv (null-ended, argv[0] the path); io's
// descriptors become the child's standard streams. Everything that allocates
// happens before the fork: in a process with several threads the child may
// only use async-signal-safe calls.
int SpawnChild(const char* path, char* const* argv, const Platform::StartupInfo* io) {
  // The child's error line, as perror(path) prints it; the child fills in the
  // error description (a static text) after the prefix.
  constexpr size_t kDescriptionRoom = 256;
  std::string errorLine = std::string(path) + ": ";
  const size_t prefixLength = errorLine.size();
  errorLine.resize(prefixLength + kDescriptionRoom + 1);

  int chosen[3] = {io ? io->stdIn : -1, io ? io->stdOut : -1, io ? io->stdErr : -1};

  const pid_t pid = fork();
  if (pid != 0) return pid < 0 ? -1 : static_cast<int>(pid);

  // Child: fcntl, dup2, execv, write and _exit only. A chosen descriptor
  // that is itself 0, 1 or 2 is first copied above 2, so that no dup2 below
  // replaces a descriptor another stream still needs, and so that every
  // stream is made by a dup2 onto a different number, which leaves it open
  // across exec even when the chosen one is close-on-exec.
  for (int& fd : chosen) {
    if (fd >= 0 && fd <= STDERR_FILENO) fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  }
  for (int target = 0; target < 3; ++target) {
    if (chosen[target] >= 0) dup2(chosen[target], target);
  }
  execv(path, argv);
  const char* description = strerrordesc_np(errno);
  if (!description) description = "Unknown error";
  size_t length = std::strlen(description);
  if (length > kDescriptionRoom) length = kDescriptionRoom;
  char* line = errorLine.data();
  std::memcpy(line + prefixLength, description, length);
  line[prefixLength + length] = '\n';
  WriteAllToFd(STDERR_FILENO, line, prefixLength + length + 1);
  _exit(255);
}

}  // namespace

int PlatformLiunx::OpenProcess(const char* path, const char* args, bool, StartupInfo* io) {
  if (!path) return -1;
  std::vector<std::string> tokens = SplitProcessArgs(args);
  char* argv[kArgSlots] = {};
  argv[0] = const_cast<char*>(path);
  for (size_t i = 0; i < tokens.size(); ++i) argv[i + 1] = tokens[i].data();
  return SpawnChild(path, argv, io);
}

int PlatformLiunx::OpenProcessArgs(const char* path, const std::vector<std::string>& args, StartupInfo* io) {
  if (!path) return -1;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return SpawnChild(path, argv.data(), io);
}

bool PlatformLiunx::KillProcess(unsigned pid, bool) {
  // kill() reads 0 as the caller's process group and negative ids as groups
  // (-1: every process the user may signal); only one process is meant here.
  const pid_t target = static_cast<pid_t>(pid);
  if (target <= 0) return false;
  return kill(target, SIGKILL) == 0;
}

int PlatformLiunx::KillProcessByName(const char* name, bool) {
  std::vector<unsigned> pids;
  GetProcessByName(name, pids);
  for (unsigned pid : pids) KillProcess(pid, false);
  return static_cast<int>(pids.size());
}

int PlatformLiunx::GetProcessByName(const char* name, std::vector<unsigned>& pids) {
  DIR* proc = opendir("/proc");
  if (!proc) {
    std::fputs("cannot open /proc", stdout);
    return -1;
  }
  const size_t nameLength = name ? std::strlen(name) : 0;
  char linkPath[64 + sizeof(dirent::d_name)];
  char link[kLinkTextMax + 1];
  while (const dirent* item = readdir(proc)) {
    const unsigned pid = LeadingNumber(item->d_name);
    if (pid == 0 || !name) continue;
    std::snprintf(linkPath, sizeof(linkPath), "/proc/%s/exe", item->d_name);
    const ssize_t n = readlink(linkPath, link, kLinkTextMax);
    if (n < 0) continue;
    link[n] = '\0';
    const char* lastSlash = std::strrchr(link, '/');
    if (!lastSlash) continue;
    // The base name must be name itself, or name followed by a blank (the
    // kernel marks a deleted executable with " (deleted)").
    const char* base = lastSlash + 1;
    if (std::strncmp(base, name, nameLength) == 0 && (base[nameLength] == '\0' || base[nameLength] == ' ')) {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  return static_cast<int>(pids.size());
}
