// Platform: the one doorway to the operating system.
//
// Every thread, lock, thread-local slot, sleep, tick, dynamically loaded
// library, directory listing and child process in a deliverable goes through
// the deliverable's single platform object, reached as Platform::m_pThis.
// Each deliverable (the engine library and the modules that need one)
// compiles this code in and installs its own instance once, before any other
// thread uses it; the object is never freed.
//
// The virtual operations are called by slot: code compiled against another
// deliverable's copy of this interface depends on their order, so the order
// below is fixed and there is deliberately no virtual destructor.
//
// Conventions kept by every implementation:
//  - locks are recursive: the holder may lock again and unlocks as often;
//  - SetLocalValue and FreeLocalFlag answer true on FAILURE;
//  - thread handles are the pthread handle (0 = no thread) and thread ids are
//    that handle as a signed 64-bit value; identity is always compared on the
//    whole 64 bits;
//  - failures are reported by result only, never by exceptions.
#ifndef QM_COMMON_PLATFORM_H
#define QM_COMMON_PLATFORM_H

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

class Platform {
 public:
  // One directory entry as GetDirList reports it.
  struct DirFile {
    std::string name;   // bare entry name, without the directory
    int64_t size = 0;   // bytes; 0 for directories
    int32_t time = 0;   // modification time, seconds since the epoch
    bool isDir = false;
  };

  // Stream redirection for OpenProcess: descriptors of the calling process
  // that become the child's standard streams; -1 leaves a stream inherited.
  struct StartupInfo {
    int32_t stdIn = -1;
    int32_t stdOut = -1;
    int32_t stdErr = -1;
  };

  // The body of a thread started by StartThread.
  using ThreadProc = void* (*)(void*);

  // What NewLocalFlag answers when no key could be made: never a real key.
  static constexpr unsigned kNoLocalFlag = ~0u;

  // The deliverable's platform object; null until a factory has created it.
  static Platform* m_pThis;

  // slot 0: suspends the calling thread for ms milliseconds; ms <= 0 returns at once.
  virtual void Sleep(int ms) = 0;
  // slot 1: a new thread-local key (no destructor function); kNoLocalFlag
  // when the system cannot make one (callers must check: no key is shared).
  virtual unsigned NewLocalFlag() = 0;
  // slot 2: the calling thread's value for key; null when it never set one.
  virtual void* GetLocalValue(unsigned key) = 0;
  // slot 3: sets the calling thread's value; true on FAILURE.
  virtual bool SetLocalValue(unsigned key, void* value) = 0;
  // slot 4: deletes the key; true on FAILURE.
  virtual bool FreeLocalFlag(unsigned key) = 0;
  // slot 5: a new recursive lock.
  virtual void* NewLock() = 0;
  // slot 6: blocks until the calling thread holds the lock (again).
  virtual void Lock(void* lock) = 0;
  // slot 7: releases one level of ownership.
  virtual void UnLock(void* lock) = 0;
  // slot 8: destroys and frees a lock made by NewLock.
  virtual void FreeLock(void* lock) = 0;
  // slot 9: opens a shared library (lazy binding); with addSuffix, name + ".so".
  // Null on failure, and for a name too long for the loader's buffer.
  virtual void* LoadDll(const char* name, bool addSuffix) = 0;
  // slot 10: closes a library opened by LoadDll.
  virtual void FreeDll(void* lib) = 0;
  // slot 11: the loader's text for its most recent error; "" when there is none.
  virtual std::string GetDllErr() = 0;
  // slot 12: the address of the named symbol; null when absent.
  virtual void* GetDllFunc(void* lib, const char* name) = 0;
  // slot 13: monotonic milliseconds in 32 bits; compare by unsigned differences.
  virtual int GetTickCount() = 0;
  // slot 14: 0 when the path exists, -1 when not.
  virtual int access(const char* path) = 0;
  // slot 15: creates one directory (mode 0755); 0 on success, -1 on failure.
  virtual int mkdir(const char* path) = 0;
  // slot 16: removes an empty directory; true on success.
  virtual bool rmdir(const char* path) = 0;
  // slot 17: appends dir's directories and regular files to out; false when
  // dir cannot be opened (out untouched).
  virtual bool GetDirList(const char* dir, std::vector<DirFile>& out) = 0;
  // slot 18: starts a joinable thread running fn(arg); its handle, 0 on failure.
  virtual long StartThread(ThreadProc fn, void* arg) = 0;
  // slot 19: the id of a started thread (its handle, sign-extended).
  virtual int64_t GetThreadID(long& handle) = 0;
  // slot 20: the calling thread's id; equals slot 19 for the same thread.
  virtual int64_t GetThreadID() = 0;
  // slot 21: waits for the thread's end (join); the exit value is discarded.
  virtual void WaitThreadEnd(long handle) = 0;
  // slot 22: detaches the thread.
  virtual void DetachThread(long handle) = 0;
  // slot 23: the running program's directory, ending in '/'; false on failure.
  virtual bool GetProcessPath(char* buf, int len) = 0;
  // slot 24: the absolute form of path in buf (len bytes); null on failure,
  // including a result that does not fit in len bytes.
  virtual char* AbsPath(const char* path, char* buf, int len) = 0;
  // slot 25: the process id.
  virtual unsigned GetProcessID() = 0;
  // slot 26: starts the program at path with blank-separated args (quotes
  // group; at most 18 arguments); the child's pid, -1 when no process could be
  // created. io's descriptors (-1: inherited) become the child's standard
  // streams, also when they are close-on-exec or themselves 0 to 2. A child
  // that cannot execute path writes "path: <error text>" to its standard
  // error and exits with status 255.
  virtual int OpenProcess(const char* path, const char* args, bool unused, StartupInfo* io) = 0;
  // slot 27: sends SIGKILL to the one process pid; true when the signal was
  // delivered. A pid that reads as 0 or negative (a process group to the
  // system) is refused with false.
  virtual bool KillProcess(unsigned pid, bool unused) = 0;
  // slot 28: kills every process GetProcessByName finds; answers how many were found.
  virtual int KillProcessByName(const char* name, bool unused) = 0;
  // slot 29: appends the pids of running programs called name; the vector's
  // size afterwards, -1 when the process list cannot be read.
  virtual int GetProcessByName(const char* name, std::vector<unsigned>& pids) = 0;
  // slot 30: as slot 26, but each entry of args becomes exactly one argument
  // of the child (after path, its argument 0), as it is: no splitting, no
  // quote handling, no count limit.
  virtual int OpenProcessArgs(const char* path, const std::vector<std::string>& args, StartupInfo* io) = 0;

 protected:
  Platform() = default;
  ~Platform() = default;  // never deleted through this interface
};

// The POSIX / Linux platform: pthreads, the dynamic loader, the monotonic
// clock, the proc file system, fork and exec.
class PlatformLiunx : public Platform {
 public:
  // Creates the platform object when none exists yet; answers m_pThis (null
  // when the installed object is not a PlatformLiunx).
  // Not synchronised: called once, before other threads use the platform.
  static PlatformLiunx* GetPlatform();

  void Sleep(int ms) override;
  unsigned NewLocalFlag() override;
  void* GetLocalValue(unsigned key) override;
  bool SetLocalValue(unsigned key, void* value) override;
  bool FreeLocalFlag(unsigned key) override;
  void* NewLock() override;
  void Lock(void* lock) override;
  void UnLock(void* lock) override;
  void FreeLock(void* lock) override;
  void* LoadDll(const char* name, bool addSuffix) override;
  void FreeDll(void* lib) override;
  std::string GetDllErr() override;
  void* GetDllFunc(void* lib, const char* name) override;
  int GetTickCount() override;
  int access(const char* path) override;
  int mkdir(const char* path) override;
  bool rmdir(const char* path) override;
  bool GetDirList(const char* dir, std::vector<DirFile>& out) override;
  long StartThread(ThreadProc fn, void* arg) override;
  int64_t GetThreadID(long& handle) override;
  int64_t GetThreadID() override;
  void WaitThreadEnd(long handle) override;
  void DetachThread(long handle) override;
  bool GetProcessPath(char* buf, int len) override;
  char* AbsPath(const char* path, char* buf, int len) override;
  unsigned GetProcessID() override;
  int OpenProcess(const char* path, const char* args, bool unused, StartupInfo* io) override;
  bool KillProcess(unsigned pid, bool unused) override;
  int KillProcessByName(const char* name, bool unused) override;
  int GetProcessByName(const char* name, std::vector<unsigned>& pids) override;
  int OpenProcessArgs(const char* path, const std::vector<std::string>& args, StartupInfo* io) override;

  // The span Sleep(ms) waits: zero for ms <= 0, otherwise ms as whole seconds
  // and nanoseconds, computed in 64 bits so that every int converts exactly.
  static timespec SleepSpan(int ms);

 protected:
  PlatformLiunx();
  ~PlatformLiunx() = default;

  // Decides whether the entry name of the directory open as dirFd belongs in a
  // listing and fills entry when it does. type is the kind the directory
  // stream reported; when the file system reports none (DT_UNKNOWN) the entry
  // is classified by its status, read without following links. Directories
  // and regular files are kept (directories with size 0 and time 0); links,
  // devices, sockets, pipes and entries of unknown kind are not.
  static bool ReadDirEntry(int dirFd, const char* name, unsigned char type, DirFile& entry);

 private:
  pthread_mutexattr_t m_recursiveAttr;  // every NewLock mutex is made from it
};

// The platform for hosts that address packaged script assets by paths that
// start with "./": the program path is "./" and such paths are folded as text,
// without looking at the file system:
//  - runs of '/' collapse to one; a whole component "." followed by '/' is
//    dropped; a whole component ".." followed by '/' removes the component
//    before it, and is dropped when there is none (the result never rises
//    above "./");
//  - names that merely contain dots ("a.", "..b") are ordinary components;
//  - the last component (the text after the last '/') is kept as written,
//    even "." or "..", and a trailing '/' stays.
// Other paths are resolved as PlatformLiunx resolves them.
class PlatformAndroid : public PlatformLiunx {
 public:
  // As PlatformLiunx::GetPlatform, creating a PlatformAndroid; null when
  // another kind of platform object is installed already.
  static PlatformAndroid* GetPlatform();

  bool GetProcessPath(char* buf, int len) override;
  char* AbsPath(const char* path, char* buf, int len) override;

 protected:
  PlatformAndroid() = default;
  ~PlatformAndroid() = default;
};

#endif  // QM_COMMON_PLATFORM_H
