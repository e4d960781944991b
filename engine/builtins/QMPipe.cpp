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
// Lines: readLine takes from the pipe exactly the bytes of the line it
// answers, before it returns. What follows stays in the pipe for every other
// reader: a later read of any kind is one read of the pipe, a child given
// the read end gets every byte after the line, and a writer finds again the
// room the answered bytes took. To see where a line ends without taking what
// follows, readLine peeks: tee(2) copies the bytes waiting in the pipe,
// without taking them, into a pipe private to the calling thread, from which
// they are read. The copy of one peek (`ahead`) serves the lines after it
// too, so a line costs one read of its own bytes.
//
// The copy only says how many bytes to take; the bytes taken make the line.
// Another process reading the same pipe (a child given the read end) may
// take bytes between the peek and the read, which then ends somewhere else,
// possibly past a line end: the bytes past it are kept on the Pipe (`kept`)
// and answered first by its next read of any kind, so every byte reaches
// exactly one reader. Only that race keeps bytes. A read that disagrees with
// the copy drops it, as does every read or readBytes of the pipe. Where tee
// sees nothing to copy (the end of the stream, or another reader took the
// bytes first) or cannot copy (no pipe), one byte is read instead. The reads
// of one Pipe take turns on the state's mutex (in blocking mode, as they may
// wait for data meanwhile), so no other thread of this process reads between
// a readLine's peek and take.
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

constexpr size_t kFirstPeek = 4 * 1024;   // a readLine's first peek; doubled while its line goes on
constexpr size_t kLineBlock = 16 * 1024;  // the most one peek looks at

// Bytes of which those from `at` on are still to come.
struct HeldBytes {
  std::string data;
  size_t at = 0;

  size_t Left() const { return data.size() - at; }
  const char* Rest() const { return data.data() + at; }
  void Assign(const char* bytes, size_t size) {
    data.assign(bytes, size);
    at = 0;
  }
  void Clear() {
    data.clear();  // the capacity stays for the next copy
    at = 0;
  }
  // Passes count of the bytes to come.
  void Skip(size_t count) {
    at += count;
    if (at == data.size()) Clear();
  }
};

// The native state: the descriptor, -1 once closed, and what readLine holds
// (see Lines above).
struct QMPipeStruct {
  explicit QMPipeStruct(int32_t descriptor) : fd(descriptor) {}

  int32_t fd = -1;
  std::mutex reading;  // held by each read for its whole transfer
  HeldBytes kept;      // under reading: taken from the pipe past a line end, to be answered before its bytes
  HeldBytes ahead;     // under reading: a copy of the pipe's next bytes as last peeked, never taken here
};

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

// One read of at most size bytes into into, as read(2) answers (the state's
// mutex held): the kept bytes when there are any, without a read of the
// pipe; otherwise a read of the pipe, after which the copy of the last peek
// no longer describes it.
ssize_t ReadHeldFirst(QMPipeStruct& state, char* into, size_t size) {
  if (state.kept.Left() > 0) {
    const size_t count = std::min(size, state.kept.Left());
    std::memcpy(into, state.kept.Rest(), count);
    state.kept.Skip(count);
    return static_cast<ssize_t>(count);
  }
  state.ahead.Clear();
  return ReadRetrying(state.fd, into, size);
}

// Whether anything waits: kept bytes, or anything in the pipe. A reader that
// holds the state meanwhile is taking bytes: the pipe is asked as it is.
IQMObject* ReadCheck(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMPipeStruct* state = StateOf(self);
  if (state == nullptr || state->fd == -1) return engine->CreateQMObject(false);
  std::unique_lock<std::mutex> turn(state->reading, std::try_to_lock);
  if (turn.owns_lock() && state->kept.Left() > 0) return engine->CreateQMObject(true);
  return engine->CreateQMObject(CheckPipeRead(state->fd));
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
    got = ReadHeldFirst(state, data.data(), data.size());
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
    got = ReadHeldFirst(state, into, count);
    saved = errno;
  }
  if (got > 0) buffer->Filled(static_cast<uint32_t>(got));
  return Int(engine, ResultCode(got, saved));
}

// The calling thread's pipe that readLine peeks into: made at its first use,
// closed when the thread ends, and empty between uses. Both ends are
// close-on-exec and blocking (a non-blocking end would make tee give up on
// an empty Pipe that may still be written to).
class PeekPipe {
 public:
  ~PeekPipe() { Reset(); }
  // False when no pipe can be had.
  bool Ready() {
    if (m_ends[0] != -1) return true;
    if (pipe2(m_ends, O_CLOEXEC) == 0) return true;
    m_ends[0] = m_ends[1] = -1;
    return false;
  }
  // Given up after a failure, so no stale byte is ever read from it.
  void Reset() {
    for (int& end : m_ends) {
      if (end != -1) ::close(end);
      end = -1;
    }
  }
  int ReadEnd() const { return m_ends[0]; }
  int WriteEnd() const { return m_ends[1]; }

 private:
  int m_ends[2] = {-1, -1};
};

thread_local PeekPipe t_peekPipe;

// Copies up to size of the first bytes waiting on fd into into, leaving
// them there: their count; 0 when tee copied nothing (the end of the stream,
// or another reader took the bytes first); -1 with errno set on failure
// (EAGAIN: fd is non-blocking and nothing waits; EINVAL: fd is no pipe).
ssize_t Peek(int fd, char* into, size_t size) {
  if (!t_peekPipe.Ready()) {
    errno = EINVAL;
    return -1;
  }
  ssize_t copied;
  do {
    copied = ::tee(fd, t_peekPipe.WriteEnd(), size, 0);
  } while (copied < 0 && errno == EINTR);
  if (copied <= 0) return copied;
  size_t drained = 0;
  while (drained < static_cast<size_t>(copied)) {
    const ssize_t got = ReadRetrying(t_peekPipe.ReadEnd(), into + drained, static_cast<size_t>(copied) - drained);
    if (got <= 0) {
      const int saved = errno;
      t_peekPipe.Reset();
      errno = got < 0 ? saved : EIO;
      return -1;
    }
    drained += static_cast<size_t>(got);
  }
  return copied;
}

// How many of size bytes a line takes that may still store room bytes: up
// to and with its newline, or until room bytes are stored ('\r' is dropped
// and stores nothing); all of them when neither comes.
size_t LineBytes(const char* bytes, size_t size, size_t room) {
  size_t stored = 0;
  for (size_t at = 0; at < size; ++at) {
    if (bytes[at] == '\n') return at + 1;
    if (bytes[at] != '\r' && ++stored == room) return at + 1;
  }
  return size;
}

// Appends size bytes of a line to line, '\r' dropped; true when they end
// with its newline (which is not stored).
bool AppendLine(std::string& line, const char* bytes, size_t size) {
  for (size_t at = 0; at < size; ++at) {
    if (bytes[at] == '\n') return true;
    if (bytes[at] != '\r') line.push_back(bytes[at]);
  }
  return false;
}

// One line of the Pipe into line, at most count bytes stored: it ends
// after a newline (not stored), after count bytes, at the end of the stream,
// or when a non-blocking fd has nothing more. '\r' is dropped. False when a
// read failed otherwise. The state's mutex is held.
//
// Kept bytes come first. Then each piece is taken from the pipe by one read
// of as many bytes as the copy of the last peek says the line still has (a
// new peek once the copy is used up; one byte where none can be had). Bytes
// taken past the line's end are kept for the next call.
bool ReadLineOf(QMPipeStruct& state, size_t count, std::string& line) {
  const int fd = state.fd;
  char block[kLineBlock];
  size_t look = kFirstPeek;
  while (line.size() < count) {
    const size_t room = count - line.size();
    if (state.kept.Left() > 0) {
      const size_t used = LineBytes(state.kept.Rest(), state.kept.Left(), room);
      const bool ended = AppendLine(line, state.kept.Rest(), used);
      state.kept.Skip(used);
      if (ended) return true;
      continue;
    }
    if (state.ahead.Left() == 0) {
      const ssize_t seen = Peek(fd, block, look);
      if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (seen > 0) state.ahead.Assign(block, static_cast<size_t>(seen));
      look = std::min(look * 2, sizeof block);
    }
    const size_t take = state.ahead.Left() > 0 ? LineBytes(state.ahead.Rest(), state.ahead.Left(), room) : 1;
    const ssize_t got = ReadRetrying(fd, block, take);
    if (got == 0) return true;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    const auto size = static_cast<size_t>(got);
    if (size <= state.ahead.Left() && std::memcmp(block, state.ahead.Rest(), size) == 0) {
      state.ahead.Skip(size);
    } else {
      state.ahead.Clear();  // another reader took bytes since the peek
    }
    const size_t used = LineBytes(block, size, room);
    if (used < size) state.kept.Assign(block + used, size - used);
    if (AppendLine(line, block, used)) return true;
  }
  return true;
}

IQMObject* ReadLine(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  const int32_t fd = DescriptorOf(self);
  if (fd == -1) return nullptr;
  const int32_t count = CountArg(args);
  if (count <= 0) return engine->CreateQMObject("");
  QMPipeStruct& state = *StateOf(self);
  std::string line;
  bool read = false;
  {
    BlockingModeScope blocking(engine);
    const std::lock_guard<std::mutex> turn(state.reading);
    read = ReadLineOf(state, static_cast<size_t>(count), line);
  }
  if (!read) return Int(engine, -1);
  return NewStringResult(engine, line);
}

IQMObject* Close(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  QMPipeStruct* state = StateOf(self);
  if (state != nullptr && state->fd != -1) {
    ::close(state->fd);
    state->fd = -1;
    state->kept.Clear();
    state->ahead.Clear();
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
