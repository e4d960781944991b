// "Pipe": one end of an anonymous pipe (one descriptor) with reading,
// writing and polling methods; os::pipe makes a connected pair, and
// os::createProcess (also the global CreateProcess) starts a program whose
// standard streams may be Pipe ends.
//
// Waiting: every read and write runs in blocking mode on native memory (a
// copy of the text to write, a buffer for what is read, or a ByteArray's
// buffer under its write lock), so a thread waiting on a pipe never holds up
// a full collection: two script threads talking through a pipe would
// otherwise deadlock the collector.
//
// Descriptors: both ends are made close-on-exec, so a child inherits only
// the three streams chosen for it; a child holding another child's pipe end
// would keep that pipe open for as long as it lives.
//
// A write to a pipe whose reader has gone fails with -1 instead of ending
// the process: the broken-pipe signal is held back on the writing thread and
// taken before it is let through again; the process's disposition is not
// touched.
//
// Lines: readLine reads in blocks and keeps what follows its line in the
// state; every read of any kind hands those bytes out first, so the results
// are those of reading byte by byte. The reads of one Pipe take turns on the
// state's mutex (in blocking mode, as they may wait for data meanwhile).
//
// Locking: every method runs under the object's shared lock except close,
// which takes the exclusive one, so a descriptor is never closed (and its
// number reused by an unrelated file) while another thread reads or writes
// through it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ByteArrayArgument.h"
#include "Platform.h"
#include "QMExtend.h"

namespace {
namespace QM_FILE_ID {

// The native state: the descriptor, -1 once closed, and the bytes a
// readLine read past its line.
struct QMPipeStruct {
  explicit QMPipeStruct(int32_t descriptor) : fd(descriptor) {}

  int32_t fd = -1;
  std::mutex reading;             // held by each read for its whole transfer
  std::string pending;            // under reading
  std::atomic<bool> hasPending{false};  // pending is not empty; read without the mutex by readCheck
};

constexpr size_t kLineBlock = 16 * 1024;  // one read of readLine

constexpr int32_t kDefaultCount = 4096;       // read and readLine without a count
constexpr size_t kNonPipeReadLimit = 1 << 16; // one read of a descriptor that is no pipe

QMPipeStruct* StateOf(IClassObject* self) {
  return self != nullptr ? static_cast<QMPipeStruct*>(self->GetUserParm()) : nullptr;
}

// The descriptor of an open pipe; -1 for a closed one or one made by `new`.
int32_t DescriptorOf(IClassObject* self) {
  const QMPipeStruct* state = StateOf(self);
  return state != nullptr ? state->fd : -1;
}

IQMObject* Int(IQuillmar* engine, int32_t value) { return engine->CreateQMObject(value); }

// The result code of a write or ByteArray read: the count, -2 when a
// non-blocking descriptor would block, -1 for any other failure.
int32_t ResultCode(ssize_t count, int savedErrno) {
  if (count >= 0) return static_cast<int32_t>(count);
  return savedErrno == EAGAIN || savedErrno == EWOULDBLOCK ? -2 : -1;
}

// The count of read and readLine: coerced; 4096 when absent.
int32_t CountArg(IQMObjectList& args) {
  return args.GetQMObject(0) != nullptr ? ArgCoercedInt(args, 0) : kDefaultCount;
}

ssize_t ReadRetrying(int fd, void* into, size_t count) {
  ssize_t got;
  do {
    got = ::read(fd, into, count);
  } while (got < 0 && errno == EINTR);
  return got;
}

// One write of size bytes; a reader that has gone gives -1 with EPIPE
// instead of the signal. The signal raised by this write is directed at the
// calling thread, which holds it back, so it is taken here before the
// thread's mask is put back; one that was pending before stays pending.
ssize_t WriteWithoutSignal(int fd, const char* data, size_t size) {
  sigset_t brokenPipe;
  sigset_t previous;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !pendingBefore) {
    const timespec noWait{};
    while (sigtimedwait(&brokenPipe, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

// Whether anything waits to be read on fd (data, end of stream or an error
// condition; a failing poll counts too); false for a closed pipe.
bool CheckPipeRead(int32_t fd) {
  if (fd == -1) return false;
  pollfd poll{fd, POLLIN, 0};
  return ::poll(&poll, 1, 0) != 0;
}

// The most one read of fd can return: a pipe's capacity; for anything else
// a fixed chunk.
size_t ReadLimit(int fd) {
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  return capacity > 0 ? static_cast<size_t>(capacity) : kNonPipeReadLimit;
}

// ---- release ----

void PipeRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  QMPipeStruct* state = StateOf(self);
  if (state == nullptr) return;
  if (state->fd != -1) ::close(state->fd);
  delete state;
  self->SetUserParm(nullptr);
}

// ---- methods ----

IQMObject* SetBlocking(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  const int32_t fd = DescriptorOf(self);
  if (fd == -1 || args.GetQMObject(0) == nullptr) return nullptr;
  const bool blocking = ArgCoercedInt(args, 0) != 0;
  const int flags = fcntl(fd, F_GETFL);
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (flags == -1 || fcntl(fd, F_SETFL, wanted) == -1) {
    return RaiseError(engine, exceptionOut, "IoException", "setBlock error : %s", strerror(errno));
  }
  return engine->CreateQMObject(true);
}

IQMObject* ReadCheck(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  const QMPipeStruct* state = StateOf(self);
  const bool kept = state != nullptr && state->fd != -1 && state->hasPending.load(std::memory_order_acquire);
  return engine->CreateQMObject(kept || CheckPipeRead(DescriptorOf(self)));
}

// Moves up to count kept bytes to into (the state's mutex held); how many.
size_t TakePending(QMPipeStruct& state, char* into, size_t count) {
  const size_t taken = std::min(count, state.pending.size());
  if (taken == 0) return 0;
  std::memcpy(into, state.pending.data(), taken);
  state.pending.erase(0, taken);
  state.hasPending.store(!state.pending.empty(), std::memory_order_release);
  return taken;
}

// One read of at most count bytes: kept bytes when there are any, else one
// read of the descriptor (the state's mutex held).
ssize_t ReadOnce(QMPipeStruct& state, char* into, size_t count) {
  const size_t taken = TakePending(state, into, count);
  return taken > 0 ? static_cast<ssize_t>(taken) : ReadRetrying(state.fd, into, count);
}

IQMObject* Read(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const int32_t fd = DescriptorOf(self);
  if (fd == -1) return nullptr;
  QMPipeStruct& state = *StateOf(self);
  const int32_t count = CountArg(args);
  if (count < 1) return engine->CreateQMObject("");
  std::string data(std::min(static_cast<size_t>(count), ReadLimit(fd)), '\0');
  ssize_t got;
  int saved;
  {
    BlockingModeScope blocking(engine);
    const std::lock_guard<std::mutex> turn(state.reading);
    got = ReadOnce(state, data.data(), data.size());
    saved = errno;
  }
  if (got < 0) return saved == EAGAIN || saved == EWOULDBLOCK ? nullptr : Int(engine, -1);
  return engine->CreateQMObject(data.data(), static_cast<int32_t>(got));
}

IQMObject* ReadBytes(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  const int32_t fd = DescriptorOf(self);
  if (fd == -1) return nullptr;
  ByteArrayArgument array(engine, args, 0, exceptionOut);
  if (!array.IsByteArray()) return Int(engine, 0);
  QMByteBuffer* buffer = array.Buffer();
  if (buffer == nullptr) return nullptr;
  const uint32_t space = buffer->Room();
  uint32_t count = space;
  if (const IQMObject* max = args.GetQMObject(1);
      max != nullptr && (max->Type() == QM_TYPE_INT || max->Type() == QM_TYPE_UINT)) {
    const auto asked = static_cast<uint32_t>(max->IntVal());
    if (asked >= 1 && asked <= space) count = asked;
  }
  char* into = buffer->GetBuf() + buffer->GetWritePos();
  QMPipeStruct& state = *StateOf(self);
  ssize_t got;
  int saved;
  {
    BlockingModeScope blocking(engine);  // the buffer stays write-locked meanwhile
    const std::lock_guard<std::mutex> turn(state.reading);
    got = ReadOnce(state, into, count);
    saved = errno;
  }
  if (got > 0) buffer->Filled(static_cast<uint32_t>(got));
  return Int(engine, ResultCode(got, saved));
}

IQMObject* ReadLine(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const int32_t fd = DescriptorOf(self);
  if (fd == -1) return nullptr;
  const int32_t count = CountArg(args);
  if (count <= 0) return engine->CreateQMObject("");
  QMPipeStruct& state = *StateOf(self);
  std::string line;
  bool failed = false;
  {
    BlockingModeScope blocking(engine);
    const std::lock_guard<std::mutex> turn(state.reading);
    bool ended = false;
    while (!ended && line.size() < static_cast<size_t>(count)) {
      if (state.pending.empty()) {
        char block[kLineBlock];
        const ssize_t got = ReadRetrying(fd, block, sizeof block);
        if (got == 0) break;
        if (got < 0) {
          failed = errno != EAGAIN && errno != EWOULDBLOCK;
          break;
        }
        state.pending.assign(block, static_cast<size_t>(got));
      }
      // Bytes are used up to the line end or the count; the rest stays kept.
      size_t used = 0;
      while (used < state.pending.size() && line.size() < static_cast<size_t>(count)) {
        const char byte = state.pending[used++];
        if (byte == '\n') {
          ended = true;
          break;
        }
        if (byte != '\r') line.push_back(byte);
      }
      state.pending.erase(0, used);
    }
    state.hasPending.store(!state.pending.empty(), std::memory_order_release);
  }
  if (failed) return Int(engine, -1);
  return engine->CreateQMObject(line.data(), static_cast<int32_t>(line.size()));
}

IQMObject* Close(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMPipeStruct* state = StateOf(self);
  if (state != nullptr && state->fd != -1) {
    ::close(state->fd);
    state->fd = -1;
  }
  return nullptr;
}

// One write of size bytes in blocking mode; data must be native memory.
int32_t WriteCode(IQuillmar* engine, int fd, const char* data, size_t size) {
  ssize_t written;
  int saved;
  {
    BlockingModeScope blocking(engine);
    written = WriteWithoutSignal(fd, data, size);
    saved = errno;
  }
  return ResultCode(written, saved);
}

IQMObject* Write(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const int32_t fd = DescriptorOf(self);
  if (fd == -1) return Int(engine, -1);
  IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return Int(engine, 0);
  char buffer[kHandleTextBuffer];
  int32_t length = 0;
  const char* text = ValueWriteText(engine, value, buffer, length);
  const std::string copy(text, static_cast<size_t>(length));  // no script value inside blocking mode
  return Int(engine, WriteCode(engine, fd, copy.data(), copy.size()));
}

IQMObject* WriteBytes(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  const int32_t fd = DescriptorOf(self);
  if (fd == -1) return Int(engine, -1);
  if (args.GetQMObject(0) == nullptr) return Int(engine, 0);
  const int32_t max = ArgInt(args, 1);
  int32_t length = 0;
  if (const char* bytes = ArgBytes(args, 0, length); bytes != nullptr) {
    const int32_t count = max >= 1 && max <= length ? max : length;
    const std::string copy(bytes, static_cast<size_t>(count));
    return Int(engine, WriteCode(engine, fd, copy.data(), copy.size()));
  }
  ByteArrayArgument array(engine, args, 0, exceptionOut);
  if (!array.IsByteArray()) return Int(engine, 0);
  QMByteBuffer* buffer = array.Buffer();
  if (buffer == nullptr) return nullptr;
  const uint32_t unread = buffer->GetDataSize();
  const uint32_t count = max >= 1 && static_cast<uint32_t>(max) <= unread ? static_cast<uint32_t>(max) : unread;
  if (count == 0) return Int(engine, 0);
  // Only the bytes the pipe took are consumed: a partial write on a
  // non-blocking pipe leaves the rest for the next call.
  const int32_t code = WriteCode(engine, fd, buffer->GetData(), count);
  if (code > 0) (void)buffer->ReadBytes(static_cast<uint32_t>(code));
  return Int(engine, code);
}

// ---- functions ----

// Nobody waits for a child the scripts start, so an ended one would stay a
// zombie for the host's life: a detached thread waits for exactly that child
// and reaps it. Without a thread to spare the child is left as before.
void ReapWhenEnded(pid_t pid) {
  try {
    std::thread([pid]() {
      int status = 0;
      while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

IQMObject* NewPipe(IQuillmar* engine, int fd) {
  IQMObject* made = engine->CreateQMClassObject("Pipe", 0);
  if (made == nullptr) {
    ::close(fd);
    return nullptr;
  }
  made->ClassObjValue()->SetUserParm(new QMPipeStruct(fd));
  return made;
}

IQMObject* MakePipe(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  IQMObject* ends[2] = {NewPipe(engine, fds[0]), NewPipe(engine, fds[1])};
  IQMObject* array = ends[0] != nullptr && ends[1] != nullptr ? engine->CreateQMClassObject("Array", ends, 2) : nullptr;
  for (IQMObject* end : ends) engine->ReleaseQMObject(end);
  return array;
}

// The Pipe results of an os::StartupInfo's stream getters, kept until the
// child has its copies of their descriptors.
class StreamChoices {
 public:
  explicit StreamChoices(IQuillmar* engine) : m_engine(engine) {}
  ~StreamChoices() {
    for (IQMObject* result : m_results) m_engine->ReleaseQMObject(result);
  }
  StreamChoices(const StreamChoices&) = delete;
  StreamChoices& operator=(const StreamChoices&) = delete;

  // Calls getter on info; the descriptor of the Pipe it returns, else -1.
  int32_t Descriptor(IQMObject* info, const char* getter) {
    IQMObject* result = m_engine->CallQMClassFunc(info, getter, 0);
    if (result == nullptr) return -1;
    m_results.push_back(result);
    if (!IsObjectOfClass(result, BuiltinClasses(m_engine).pipe)) return -1;
    return DescriptorOf(result->ClassObjValue());
  }

 private:
  IQuillmar* m_engine;
  std::vector<IQMObject*> m_results;
};

IQMObject* CreateProcess(IQuillmar* engine, IQMObjectList& args, IQMException*&) {
  const char* path = ArgText(args, 0);
  if (path == nullptr) return Int(engine, -1);
  const int32_t count = args.Size();
  int32_t end = count;  // arguments [1, end) are the child's
  IQMObject* info = nullptr;
  if (count >= 2) {
    IQMObject* last = args.GetQMObject(static_cast<uint32_t>(count - 1));
    if (last->Type() == QM_TYPE_BOOL) {
      end = count - 1;
    } else if (last->Type() == QM_TYPE_CLASS_OBJECT) {
      if (!IsObjectOfClass(last, BuiltinClasses(engine).startupInfo)) return Int(engine, -1);
      info = last;
      end = count - 1;
    }
  }
  std::vector<std::string> childArgs;
  for (int32_t i = 1; i < end; ++i) {
    const char* text = ArgText(args, static_cast<uint32_t>(i));
    if (text == nullptr) return Int(engine, -1);
    childArgs.emplace_back(text);
  }
  StreamChoices choices(engine);
  Platform::StartupInfo io;
  if (info != nullptr) {
    // The show flag means nothing here, but the script's getter still runs.
    engine->ReleaseQMObject(engine->CallQMClassFunc(info, "getIsShow", 0));
    io.stdIn = choices.Descriptor(info, "getStdInput");
    io.stdOut = choices.Descriptor(info, "getStdOutput");
    io.stdErr = choices.Descriptor(info, "getStdError");
  }
  const int32_t pid = Platform::m_pThis->OpenProcessArgs(path, childArgs, &io);
  if (pid > 0) ReapWhenEnded(pid);
  return Int(engine, pid);
}

// Linking has merged the scripts: the script class os::StartupInfo, if any
// script defines it, now has its index.
void RegisterPipeLinkOver(IQuillmar* engine, QUILLMAR_STATE state) {
  if (state != QUILLMAR_STATE_LINKED) return;
  auto* quillmar = AsBuiltinEngine(engine);
  BuiltinClassIndexes indexes = quillmar->BuiltinClasses();
  indexes.startupInfo = engine->FindClass("os::StartupInfo");
  indexes.pipe = engine->FindClass("Pipe");
  quillmar->SetBuiltinClasses(indexes);
}

struct Method {
  const char* name;
  NativeClassFunc fn;
  bool exclusive;
};

constexpr Method kMethods[] = {
    {"setBlocking", &SetBlocking, false}, {"readCheck", &ReadCheck, false}, {"read", &Read, false},
    {"readBytes", &ReadBytes, false},     {"readLine", &ReadLine, false},   {"close", &Close, true},
    {"write", &Write, false},             {"writeBytes", &WriteBytes, false},
};

}  // namespace QM_FILE_ID
}  // namespace

void RegisterPipe(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  // Results are not checked: a refused duplicate keeps the first registration.
  (void)engine->RegisterStateChangeFunc(&RegisterPipeLinkOver);
  (void)engine->RegisterQMClass("Pipe", nullptr, &PipeRelease, nullptr);
  for (const Method& method : kMethods) {
    (void)engine->RegisterQMClassFunc("Pipe", method.name, method.fn, method.exclusive);
  }
  (void)engine->RegisterFunction("createProcess", &CreateProcess, "os");
  (void)engine->RegisterFunction("pipe", &MakePipe, "os");
  (void)engine->RegisterFunction("CreateProcess", &CreateProcess, nullptr);
}
