// "File": one file opened through the C standard streams, for reading text,
// lines and bytes, writing the text of any value or raw bytes, seeking, and a
// few operations on the file's path. Failures are "FileException"s whose
// messages carry the stored path.
//
// Locking: reading and writing methods run under the object's shared lock,
// so two threads may use one File at once and the stream's own lock orders
// their transfers. close, remove and rename run under the exclusive lock:
// they free the stream or replace the path, which a method running on
// another thread may be using, so such a call is refused with the sync
// exception while any other call is inside the object.
//
// Every call on the stream may wait (a FIFO, a slow or remote file system),
// so it runs in blocking mode and touches no script value meanwhile: texts
// are copied out before and results made after. The stream is opened
// close-on-exec, so children never inherit it.
//
// Offsets and sizes are 64-bit (ftello / fseeko). Counts given by scripts
// never size a buffer up front: reads grow their result as data arrives, so
// a huge or negative count costs no more than the data there is.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ByteArrayArgument.h"
#include "ClassObject.h"
#include "FileSystem.h"
#include "InterpreterPools.h"
#include "QMExtend.h"
#include "QMObjectHandle.h"
#include "QMString.h"

namespace {
namespace QM_FILE_ID {

// The native state: the stream (null when opening failed or after close)
// and the path the object names, which rename replaces.
struct FileState {
  FILE* stream = nullptr;
  std::string path;
  BuiltinEngine* engine = nullptr;  // the engine that made the object
  std::unique_ptr<char[]> buffer;  // the stream's buffer when it is not the C library's own
};

constexpr const char* kFileException = "FileException";
constexpr size_t kPathLimit = 4096;     // longer paths are refused by the initialiser
constexpr size_t kModeLimit = 15;       // longer modes are cut
constexpr int32_t kDefaultCount = 4096; // read and readLine without a count
constexpr size_t kReadChunk = 64 * 1024;
// The buffer of a regular file opened only for reading: a loop over lines is
// answered from it, entering blocking mode once per buffer, so a larger one
// means fewer reads. Writing streams keep the C library's buffer, so what
// they write reaches the file as often as before.
constexpr size_t kReadBuffer = 64 * 1024;

FileState* StateOf(IClassObject* self) {
  return self != nullptr ? static_cast<FileState*>(self->GetUserParm()) : nullptr;
}

IQMObject* RaiseNotOpen(IQuillmar* engine, IQMException*& exceptionOut, const FileState& state) {
  return RaisePathError(engine, exceptionOut, kFileException, "file open err! path : %s", state.path.c_str());
}

// The state of a method that needs an open stream; null (with the exception
// stored) when the file is not open.
FileState* OpenState(IQuillmar* engine, IClassObject* self, IQMException*& exceptionOut) {
  FileState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  if (state->stream == nullptr) {
    RaiseNotOpen(engine, exceptionOut, *state);
    return nullptr;
  }
  return state;
}

// The count of read and readLine: coerced; 4096 when absent.
int32_t CountArg(IQMObjectList& args) {
  return args.GetQMObject(0) != nullptr ? ArgCoercedInt(args, 0) : kDefaultCount;
}

#if defined(__SANITIZE_THREAD__)
#define QM_FILE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_FILE_TSAN 1
#endif
#endif
#if defined(QM_FILE_TSAN)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

// The thread sanitizer does not know the stream's own lock, which orders
// every transfer's reads and moves of the stream's fields (those of
// getc_unlocked and BufferedLine in this file among them): it is told.
void StreamLockTaken([[maybe_unused]] FILE* stream) {
#if defined(QM_FILE_TSAN)
  __tsan_acquire(stream);
#endif
}
void StreamLockGiven([[maybe_unused]] FILE* stream) {
#if defined(QM_FILE_TSAN)
  __tsan_release(stream);
#endif
}

// The stream's lock for one scope, so a multi-step transfer is not
// interleaved with another thread's.
class StreamLock {
 public:
  explicit StreamLock(FILE* stream) : m_stream(stream) {
    flockfile(stream);
    StreamLockTaken(stream);
  }
  ~StreamLock() {
    StreamLockGiven(m_stream);
    funlockfile(m_stream);
  }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  FILE* m_stream;
};

// The bytes a regular file holds past the stream's position; 0 when that is
// not known (not a regular file, or the position is beyond the end).
size_t BytesLeft(FILE* stream) {
  struct stat info {};
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  const off_t position = ftello(stream);
  return position >= 0 && position < info.st_size ? static_cast<size_t>(info.st_size - position) : 0;
}

// Reads up to count bytes in one pass straight into the room of the result
// string, and answers how many were read. The room is sized from what a
// regular file holds (never from count alone) and grows chunk by chunk past
// that, so a growing file, a FIFO or a device costs only the data that
// arrives. Throws std::bad_alloc when the room cannot grow.
size_t ReadUpTo(FILE* stream, size_t count, StringRoom& room) {
  size_t size = 0;
  StreamLock lock(stream);
  room.Grow(std::min(count, std::max(BytesLeft(stream), kReadChunk)), 0);
  while (size < count) {
    if (size == room.Capacity()) {
      // Full at the size the file had: look for more before growing, so the
      // usual end of file costs no copy of what was read.
      char probe[4096];
      const size_t got = fread(probe, 1, std::min(count - size, sizeof probe), stream);
      if (got == 0) break;
      room.Grow(std::min(std::max(room.Capacity() * 2, size + got), std::max(count, size + got)), size);
      std::memcpy(room.Data() + size, probe, got);
      size += got;
      continue;
    }
    const size_t chunk = std::min(count, room.Capacity()) - size;
    const size_t got = fread(room.Data() + size, 1, chunk, stream);
    size += got;
    if (got < chunk) break;
  }
  return size;
}

// A line as it is read: the usual short line stays in the stack part, a
// longer one moves on into heap text.
struct LineBuffer {
  static constexpr size_t kStackBytes = 4096;
  char stack[kStackBytes + 1];
  size_t used = 0;    // bytes in stack after those in spill
  std::string spill;  // the line's first bytes when it outgrew stack

  // Throws std::bad_alloc when the line cannot grow.
  void Push(char c) {
    if (used == kStackBytes) {
      spill.append(stack, used);
      used = 0;
    }
    stack[used++] = c;
  }
  bool Empty() const { return used == 0 && spill.empty(); }
  // The line as text, ending at its first NUL byte (as every line does).
  const char* Text() {
    if (spill.empty()) {
      stack[used] = '\0';
      return stack;
    }
    spill.append(stack, used);
    used = 0;
    return spill.c_str();
  }
};

// One line of at most limit bytes (1 or more), ending after its newline;
// false at the end of the file when nothing was read (as fgets). Throws
// std::bad_alloc when the line cannot grow.
bool ReadLineUpTo(FILE* stream, size_t limit, LineBuffer& line) {
  StreamLock lock(stream);
  if (limit <= LineBuffer::kStackBytes) {
    // The usual line fits the stack part: fgets finds its end in the
    // stream's buffer a block at a time. Its text ends at its first NUL, as
    // every line's does, so the count fgets read is not needed.
    if (fgets_unlocked(line.stack, static_cast<int>(limit + 1), stream) == nullptr) return false;
    line.used = std::strlen(line.stack);
    return true;
  }
  for (size_t taken = 0; taken < limit; ++taken) {
    const int c = getc_unlocked(stream);
    if (c == EOF) return !line.Empty();
    line.Push(static_cast<char>(c));
    if (c == '\n') break;
  }
  return true;
}

// Where a line read ahead ends: the bytes it consumes (through its newline)
// and the length of its text, which ends at its first NUL byte, as every
// line's text does.
struct LineEnd {
  bool newline = false;  // a newline lies within the bytes looked at
  size_t taken = 0;      // through the newline; all bytes looked at without one
  size_t text = 0;       // of the taken bytes, those before the first NUL
};

// The end of the line that starts at bytes, looking at window bytes. One
// pass finds the first newline or NUL, sixteen bytes a step: the usual line
// holds no NUL, so its text needs no second search.
LineEnd FindLineEnd(const char* bytes, size_t window) {
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i newlines = _mm_set1_epi8('\n');
  const __m128i nuls = _mm_setzero_si128();
  for (; at + 16 <= window; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, newlines), _mm_cmpeq_epi8(block, nuls)));
    if (hits != 0) {
      at += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
      break;
    }
  }
#endif
  while (at < window && bytes[at] != '\n' && bytes[at] != '\0') ++at;
  LineEnd end;
  if (at < window && bytes[at] == '\0') {
    // A NUL in the line ends its text; the newline (if any) lies further on.
    end.text = at;
    const void* newline = std::memchr(bytes + at, '\n', window - at);
    at = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - bytes) : window;
    end.newline = at < window;
    end.taken = end.newline ? at + 1 : window;
    return end;
  }
  end.newline = at < window;
  end.taken = end.newline ? at + 1 : window;  // the newline belongs to the line
  end.text = end.taken;
  return end;
}

// A line of at most limit bytes that the stream's buffer already holds
// whole: its end (a newline, or the limit) lies within the bytes read ahead.
// It is answered from the buffer, consuming exactly what fgets would, with
// no read of the file and so without blocking mode: a loop over the lines of
// a file enters blocking mode once per buffer, not once per line. The line's
// text (up to its first NUL byte) goes to make, whose result (a string
// value) is answered once the bytes are consumed. Null (with nothing
// consumed) when the buffer cannot answer: its line goes on past what was
// read ahead, another thread holds the stream (waiting for it may take
// long), or the stream is wide-oriented or writing; or when make answers
// null.
template <typename Make>
auto BufferedLine(FILE* stream, size_t limit, Make&& make) -> decltype(make(std::string_view())) {
  decltype(make(std::string_view())) result = nullptr;
#if defined(__GLIBC__)
  if (limit == 0 || stream->_mode > 0 || ftrylockfile(stream) != 0) return nullptr;
  StreamLockTaken(stream);
  try {
    const char* ahead = stream->_IO_read_ptr;
    const auto held = static_cast<size_t>(stream->_IO_read_end - ahead);
    if (held > 0 && stream->_IO_write_ptr <= stream->_IO_write_base) {
      const LineEnd end = FindLineEnd(ahead, std::min(held, limit));
      // Without a newline the line runs to the limit, which the buffer
      // must hold.
      const size_t taken = end.newline ? end.taken : limit;
      if (taken <= held) {
        result = make(std::string_view(ahead, std::min(end.text, taken)));
        // What getc_unlocked does byte by byte.
        if (result != nullptr) stream->_IO_read_ptr += taken;
      }
    }
  } catch (...) {
    StreamLockGiven(stream);
    funlockfile(stream);
    throw;
  }
  StreamLockGiven(stream);
  funlockfile(stream);
#else
  (void)stream;
  (void)limit;
  (void)make;
#endif
  return result;
}

// ---- initialiser and release ----

IQMObject* FileInit(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  const IQMObject* pathArg = args.GetQMObject(0);
  if (pathArg == nullptr) return RaiseError(engine, exceptionOut, kFileException, "file open err! path:null");
  const char* path = ArgText(args, 0);
  if (path == nullptr) return RaiseError(engine, exceptionOut, kFileException, "file open err! path not is string");
  if (strlen(path) > kPathLimit) {
    return RaiseError(engine, exceptionOut, kFileException, "file open err! path is too long");
  }
  const char* modeArg = ArgText(args, 1);
  std::string mode = modeArg != nullptr ? std::string(modeArg).substr(0, kModeLimit) : "r";
  // 'e' (close-on-exec) goes with the mode letters, before a ",ccs=" part.
  mode.insert(std::min(mode.find(','), mode.size()), 1, 'e');
  auto* state = new FileState{nullptr, path, AsBuiltinEngine(engine), nullptr};
  const size_t letters = std::min(mode.find(','), mode.size());
  const bool readOnly = mode[0] == 'r' && mode.find('+') >= letters;
  {
    BlockingModeScope blocking(engine);
    state->stream = fopen(state->path.c_str(), mode.c_str());
    struct stat info {};
    if (state->stream != nullptr && readOnly && fstat(fileno(state->stream), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      // Regular files only: a terminal or a pipe keeps the C library's own
      // buffering. Before any transfer, as the C library requires. Without
      // the memory the stream keeps its own buffer.
      state->buffer.reset(new (std::nothrow) char[kReadBuffer]);
      if (state->buffer != nullptr) setvbuf(state->stream, state->buffer.get(), _IOFBF, kReadBuffer);
    }
  }
  self->SetUserParm(state);
  return nullptr;
}

void FileRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  FileState* state = StateOf(self);
  if (state == nullptr) return;
  if (state->stream != nullptr) fclose(state->stream);
  delete state;
  self->SetUserParm(nullptr);
}

// ---- the stream ----

IQMObject* Flush(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  if (FileState* state = OpenState(engine, self, exceptionOut); state != nullptr) {
    BlockingModeScope blocking(engine);
    fflush(state->stream);
  }
  return nullptr;
}

// Closes the stream when open (writing out what is buffered may wait).
void CloseStream(IQuillmar* engine, FileState& state) {
  if (state.stream == nullptr) return;
  BlockingModeScope blocking(engine);
  fclose(state.stream);
  state.stream = nullptr;
  state.buffer.reset();
}

IQMObject* Close(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  if (FileState* state = StateOf(self); state != nullptr) CloseStream(engine, *state);
  return nullptr;
}

// The file's size; the position is left at the start. Only a regular file
// has one: anything else (a directory, a FIFO, a device) answers -1.
IQMObject* Size(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  FileState* state = OpenState(engine, self, exceptionOut);
  if (state == nullptr) return nullptr;
  int64_t size = -1;
  {
    BlockingModeScope blocking(engine);
    StreamLock lock(state->stream);
    struct stat info {};
    if (fstat(fileno(state->stream), &info) == 0 && S_ISREG(info.st_mode)) {
      fseeko(state->stream, 0, SEEK_END);
      size = ftello(state->stream);
      fseeko(state->stream, 0, SEEK_SET);
    }
  }
  return engine->CreateQMObject(size);
}

IQMObject* Exists(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  FileState* state = StateOf(self);
  return engine->CreateQMObject(state != nullptr && state->stream != nullptr);
}

IQMObject* Seek(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  FileState* state = OpenState(engine, self, exceptionOut);
  if (state == nullptr) return nullptr;
  const IQMObject* origin = args.GetQMObject(1);
  if (args.GetQMObject(0) == nullptr) {
    return RaisePathError(engine, exceptionOut, kFileException, "seek parm1 err! path : %s", state->path.c_str());
  }
  if (origin == nullptr) {
    return RaisePathError(engine, exceptionOut, kFileException, "seek parm2 err! path : %s", state->path.c_str());
  }
  const auto whence = static_cast<uint32_t>(CoercedInt(origin));
  if (whence > 2) {
    return RaisePathError(engine, exceptionOut, kFileException, "seek parm2 err! path : %s", state->path.c_str());
  }
  constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const int64_t offset = ArgLong(args, 0);
  bool done = false;
  {
    BlockingModeScope blocking(engine);  // writes out what is buffered first
    done = fseeko(state->stream, offset, kWhence[whence]) == 0;
  }
  return engine->CreateQMObject(done);
}

// ---- reading ----

// read and readLine: the transfer is given the count; memory that cannot be
// had for the result is a FileException, not an escaping std::bad_alloc.
template <typename Transfer>
IQMObject* ReadCounted(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut,
                       Transfer transfer) {
  FileState* state = OpenState(engine, self, exceptionOut);
  if (state == nullptr) return nullptr;
  const int32_t count = CountArg(args);
  try {
    return transfer(state->stream, count);
  } catch (const std::bad_alloc&) {
    return RaisePathError(engine, exceptionOut, kFileException, "file read err! out of memory! path : %s",
                          state->path.c_str());
  }
}

// The longest line readLine(count) answers: count - 1 bytes, as fgets with
// room for count bytes reads. A count below 2 reads as 2 does, one byte, so
// every call moves on or answers null.
size_t LineLimit(int32_t count) { return count < 2 ? 1 : static_cast<size_t>(count) - 1; }

IQMObject* Read(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  return ReadCounted(engine, args, self, exceptionOut, [engine](FILE* stream, int32_t count) -> IQMObject* {
    if (count < 1) return engine->CreateQMObject("");
    StringRoom room;
    size_t size = 0;
    {
      BlockingModeScope blocking(engine);
      size = ReadUpTo(stream, static_cast<size_t>(count), room);
    }
    return AsBuiltinEngine(engine)->CreateQMString(room, size, true);
  });
}

IQMObject* ReadLine(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  return ReadCounted(engine, args, self, exceptionOut, [engine](FILE* stream, int32_t count) -> IQMObject* {
    const size_t limit = LineLimit(count);
    IQMObject* buffered = BufferedLine(
        stream, limit, [engine](std::string_view line) { return AsBuiltinEngine(engine)->CreateQMText(line); });
    if (buffered != nullptr) return buffered;
    LineBuffer line;
    bool read = false;
    {
      BlockingModeScope blocking(engine);
      read = ReadLineUpTo(stream, limit, line);
    }
    return read ? engine->CreateQMObject(line.Text()) : nullptr;
  });
}

// What an in-place call throws to decline: nothing changed, and the
// interpreter calls the method instead.
struct DeclinedInPlace {};

// readLine in place, without the native call's argument list, handles and
// frame: a line that the stream's buffer holds whole (see BufferedLine)
// becomes the result, a string of the calling interpreter's pool, as the
// method would make it. Everything else is declined, and the method does it
// as always: a file that is not open (the method raises), a count that is
// not an int, and a line that needs a read of the file, which may wait and
// so runs in blocking mode.
void ReadLineInPlace(ClassObject* self, QMObject* args, int32_t argc, QMObject& result, HandleGC&) {
  const FileState* state = StateOf(self);
  if (state == nullptr || state->stream == nullptr) throw DeclinedInPlace{};
  int32_t count = kDefaultCount;
  if (argc >= 1) {
    if (args[0].type != QM_TYPE_INT) throw DeclinedInPlace{};
    count = args[0].value.intVal;
  }
  QuillmarVM3* vm = state->engine->GetVM();
  if (vm == nullptr) throw DeclinedInPlace{};
  QMString* line = BufferedLine(state->stream, LineLimit(count), [vm](std::string_view text) {
    return PoolsOf(*vm).strings.MakeQMStringJoin(&text, 1);
  });
  if (line == nullptr) throw DeclinedInPlace{};
  result.SetString(line);
}

IQMObject* ReadBytes(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  FileState* state = OpenState(engine, self, exceptionOut);
  if (state == nullptr) return nullptr;
  ByteArrayArgument array(engine, args, 0, exceptionOut);
  if (!array.IsByteArray()) return engine->CreateQMObject(int32_t{0});
  QMByteBuffer* buffer = array.Buffer();
  if (buffer == nullptr) return nullptr;
  const uint32_t space = buffer->Room();
  const auto asked = static_cast<uint32_t>(ArgCoercedInt(args, 1));
  const uint32_t count = args.GetQMObject(1) != nullptr && asked > 0 && asked < space ? asked : space;
  char* into = buffer->GetBuf() + buffer->GetWritePos();
  size_t got = 0;
  {
    BlockingModeScope blocking(engine);  // the buffer stays write-locked meanwhile
    got = fread(into, 1, count, state->stream);
  }
  buffer->Filled(static_cast<uint32_t>(got));
  return engine->CreateQMObject(static_cast<int32_t>(got));
}

// ---- writing ----

IQMObject* RaiseWriteNull(IQuillmar* engine, IQMException*& exceptionOut, const FileState& state) {
  return RaisePathError(engine, exceptionOut, kFileException, "cant,t write null to file! path : %s",
                        state.path.c_str());
}

// Writes a copy of size bytes of a script value in blocking mode.
void WriteCopy(IQuillmar* engine, FILE* stream, const char* bytes, size_t size) {
  const std::string copy(bytes, size);  // no script value inside blocking mode
  BlockingModeScope blocking(engine);
  fwrite(copy.data(), 1, copy.size(), stream);
}

IQMObject* Write(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  FileState* state = OpenState(engine, self, exceptionOut);
  if (state == nullptr) return nullptr;
  IQMObject* value = args.GetQMObject(0);
  if (value == nullptr) return RaiseWriteNull(engine, exceptionOut, *state);
  char buffer[kHandleTextBuffer];
  int32_t length = 0;
  const char* text = ValueWriteText(engine, value, buffer, length);
  if (length > 0) WriteCopy(engine, state->stream, text, static_cast<size_t>(length));
  return nullptr;
}

// Writes the unread bytes of a ByteArray (count of them, or all when count
// is not within 1..unread) and consumes exactly those the stream accepted.
void WriteUnread(IQuillmar* engine, FILE* stream, QMByteBuffer& buffer, int32_t count) {
  const uint32_t unread = buffer.GetDataSize();
  const uint32_t wanted = count >= 1 && static_cast<uint32_t>(count) <= unread ? static_cast<uint32_t>(count) : unread;
  if (wanted == 0) return;
  size_t written = 0;
  {
    BlockingModeScope blocking(engine);  // the buffer stays write-locked meanwhile
    written = fwrite(buffer.GetData(), 1, wanted, stream);
  }
  // Advances the read cursor by the read rule (rewinding a drained buffer).
  if (written > 0) (void)buffer.ReadBytes(static_cast<uint32_t>(written));
}

IQMObject* WriteBytes(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  FileState* state = OpenState(engine, self, exceptionOut);
  if (state == nullptr) return nullptr;
  if (args.GetQMObject(0) == nullptr) return RaiseWriteNull(engine, exceptionOut, *state);
  const int32_t count = ArgInt(args, 1);
  int32_t length = 0;
  if (const char* bytes = ArgBytes(args, 0, length); bytes != nullptr) {
    const int32_t wanted = count >= 1 && count <= length ? count : length;
    if (wanted > 0) WriteCopy(engine, state->stream, bytes, static_cast<size_t>(wanted));
    return nullptr;
  }
  ByteArrayArgument array(engine, args, 0, exceptionOut);
  if (array.Buffer() != nullptr) WriteUnread(engine, state->stream, *array.Buffer(), count);
  return nullptr;
}

// ---- the path ----

IQMObject* Rename(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  FileState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  if (args.GetQMObject(0) == nullptr) {
    return RaisePathError(engine, exceptionOut, kFileException, "cant,t rename null to filename! path : %s",
                          state->path.c_str());
  }
  const char* to = ArgText(args, 0);
  const std::string from = state->path;
  if (to == nullptr) {
    return RaisePathError(engine, exceptionOut, kFileException, "cant,t rename type not is string! path : %s",
                          state->path.c_str());
  }
  state->path = to;
  {
    BlockingModeScope blocking(engine);
    (void)rename(from.c_str(), state->path.c_str());
  }
  return nullptr;
}

IQMObject* Mkdir(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  FileState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  if (state->stream != nullptr) {
    return RaisePathError(engine, exceptionOut, kFileException, "file path is exists! path : %s",
                          state->path.c_str());
  }
  bool made = false;
  {
    BlockingModeScope blocking(engine);
    made = CreateDirectoriesBefore(state->path);
  }
  return made ? nullptr : engine->CreateQMObject(false);
}

IQMObject* Remove(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  FileState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  CloseStream(engine, *state);
  BlockingModeScope blocking(engine);
  (void)remove(state->path.c_str());
  return nullptr;
}

struct Method {
  const char* name;
  NativeClassFunc fn;
  bool exclusive;
};

constexpr Method kMethods[] = {
    {"flush", &Flush, false},
    {"close", &Close, true},
    {"size", &Size, false},
    {"read", &Read, false},
    {"readBytes", &ReadBytes, false},
    {"readLine", &ReadLine, false},
    {"write", &Write, false},
    {"writeBytes", &WriteBytes, false},
    {"exists", &Exists, false},
    {"rename", &Rename, true},
    {"mkdir", &Mkdir, false},
    {"remove", &Remove, true},
    {"seek", &Seek, false},
};

}  // namespace QM_FILE_ID
}  // namespace

void RegisterFile(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  // Results are not checked: a refused duplicate keeps the first registration.
  (void)engine->RegisterQMClass("File", &FileInit, &FileRelease, nullptr);
  for (const Method& method : kMethods) {
    (void)engine->RegisterQMClassFunc("File", method.name, method.fn, method.exclusive);
  }
  (void)engine->RegisterInPlaceMethod("File", "readLine", &ReadLine, &ReadLineInPlace);
}
