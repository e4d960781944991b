// "zip::ZipFile": reads zip archives (walks the entries, reads an entry's
// information into a script zip::ZipFileInfo, its data into a ByteArray, or
// extracts the archive into a directory) and writes them (entries from local
// files, strings or ByteArrays), through minizip.
//
// Archives are outside input. Nothing taken from one sizes a buffer without
// a bound: entries are copied in fixed chunks, and the data an entry really
// holds decides what is written, not the size its header declares. Every
// minizip failure, a CRC mismatch found when an entry is closed included,
// is raised; only the end of the entry list ends an extraction with true.
// Extraction builds each target path from the entry's name one component at
// a time below the target directory: an absolute name, a ".." that would
// rise above the target, an empty or NUL-holding name, and a symbolic link
// met on the way are refused, so no entry is written outside the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "ByteArrayArgument.h"
#include "FileSystem.h"
#include "Platform.h"
#include "QMExtend.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kZipException = "ZipFileException";
constexpr const char* kIoException = "IOException";
constexpr const char* kInfoClass = "zip::ZipFileInfo";
constexpr size_t kNameLimit = 4096;            // longest entry name extraction accepts
constexpr size_t kInfoNameBuffer = 4096;       // getCurrentFileInfo keeps at most 4095 bytes of a name
constexpr size_t kChunk = 64 * 1024;           // bytes moved per read or write
constexpr uint32_t kDirectoryAttribute = 0x10;

struct ZipFileState {
  unzFile reader = nullptr;
  zipFile writer = nullptr;
  bool readMode = false;

  bool IsOpen() const { return reader != nullptr || writer != nullptr; }
};

ZipFileState* StateOf(IClassObject* self) {
  return self != nullptr ? static_cast<ZipFileState*>(self->GetUserParm()) : nullptr;
}

uint32_t SaturatedUint(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// The state of a method that needs an open archive in the given mode; null
// (with the exception stored) otherwise.
ZipFileState* OpenState(IQuillmar* engine, IClassObject* self, IQMException*& exceptionOut, bool reading) {
  ZipFileState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  if (!state->IsOpen()) {
    RaiseError(engine, exceptionOut, kZipException, "zipfile is not open.");
    return nullptr;
  }
  if (state->readMode != reading) {
    RaiseError(engine, exceptionOut, kZipException, reading ? "zipfile can't read." : "zipfile can't write.");
    return nullptr;
  }
  return state;
}

// Closes the archive and marks the object closed; answers minizip's result
// of closing a writing handle (the central directory is written and the
// file flushed there, so a full disk shows up only here).
int CloseArchive(ZipFileState& state) {
  int result = ZIP_OK;
  if (state.reader != nullptr) (void)unzClose(state.reader);
  if (state.writer != nullptr) result = zipClose(state.writer, nullptr);
  state.reader = nullptr;
  state.writer = nullptr;
  return result;
}

// ---- initialiser and release ----

IQMObject* ZipInit(IQuillmar*, IQMObjectList&, IClassObject* self, IQMException*&) {
  self->SetUserParm(new ZipFileState);
  return nullptr;
}

void ZipRelease(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  ZipFileState* state = StateOf(self);
  if (state == nullptr) return;
  CloseArchive(*state);
  delete state;
  self->SetUserParm(nullptr);
}

// ---- open and close ----

// minizip's own stream functions, except that archives open close-on-exec
// (children must not inherit them).
voidpf OpenCloseOnExec(voidpf, const void* path, int mode) {
  const char* fopenMode = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    fopenMode = "rbe";
  } else if ((mode & ZLIB_FILEFUNC_MODE_EXISTING) != 0) {
    fopenMode = "r+be";
  } else if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0) {
    fopenMode = "wbe";
  }
  return path != nullptr && fopenMode != nullptr ? std::fopen(static_cast<const char*>(path), fopenMode) : nullptr;
}

zlib_filefunc64_def CloseOnExecFiles() {
  zlib_filefunc64_def files{};
  fill_fopen64_filefunc(&files);
  files.zopen64_file = &OpenCloseOnExec;
  return files;
}

IQMObject* Open(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  ZipFileState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  if (state->IsOpen()) return RaiseError(engine, exceptionOut, kZipException, "zipfile is already open.");
  const IQMObject* pathArg = args.GetQMObject(0);
  if (pathArg == nullptr) return RaiseError(engine, exceptionOut, kIoException, "file open failed. null");
  const char* path = ArgText(args, 0);
  if (path == nullptr) {
    char text[64];
    return RaisePathError(engine, exceptionOut, kIoException, "zip file open failed. %s",
                          pathArg->AnyTypeToString(text));
  }
  char mode = 'r';
  if (const IQMObject* modeArg = args.GetQMObject(1); modeArg != nullptr) {
    const char* modeText = ArgText(args, 1);
    mode = modeText != nullptr ? modeText[0] : static_cast<char>(CoercedInt(modeArg) & 0xFF);
  }
  zlib_filefunc64_def files = CloseOnExecFiles();
  switch (mode) {
    case 'r': state->reader = unzOpen2_64(path, &files); break;
    case 'w': state->writer = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &files); break;
    case 'a': state->writer = zipOpen2_64(path, APPEND_STATUS_ADDINZIP, nullptr, &files); break;
    default: return RaiseError(engine, exceptionOut, kZipException, "zipfile open mode err. %c", mode);
  }
  if (!state->IsOpen()) return RaisePathError(engine, exceptionOut, kIoException, "zip file open failed. %s", path);
  state->readMode = mode == 'r';
  return engine->CreateQMObject(true);
}

IQMObject* Close(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  ZipFileState* state = StateOf(self);
  if (state == nullptr) return nullptr;
  if (!state->IsOpen()) return RaiseError(engine, exceptionOut, kZipException, "zipfile is not open.");
  // An archive whose end could not be written is not reported as closed
  // well; the object is closed either way.
  const int err = CloseArchive(*state);
  if (err != ZIP_OK) return RaiseError(engine, exceptionOut, kZipException, "zipfile write file error. errcode: %d", err);
  return nullptr;
}

// ---- reading ----

// Sets one property of a zip::ZipFileInfo and gives the value back.
void SetProperty(IQuillmar* engine, IQMObject* info, const char* name, IQMObject* value) {
  (void)engine->SetQMClassProperty(info, name, value, 0);
  engine->ReleaseQMObject(value);
}

uint32_t FileTime(const tm_unz& date) {
  std::tm local{};
  local.tm_year = static_cast<int>(date.tm_year) - 1900;
  local.tm_mon = static_cast<int>(date.tm_mon);
  local.tm_mday = static_cast<int>(date.tm_mday);
  local.tm_hour = static_cast<int>(date.tm_hour);
  local.tm_min = static_cast<int>(date.tm_min);
  local.tm_sec = static_cast<int>(date.tm_sec);
  local.tm_isdst = -1;  // the C library decides daylight saving time for that date
  return static_cast<uint32_t>(std::mktime(&local));
}

IQMObject* GetCurrentFileInfo(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                              IQMException*& exceptionOut) {
  ZipFileState* state = OpenState(engine, self, exceptionOut, true);
  if (state == nullptr) return nullptr;
  unz_file_info64 info{};
  char name[kInfoNameBuffer] = {};
  const int err = unzGetCurrentFileInfo64(state->reader, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0);
  if (err != UNZ_OK) return RaiseError(engine, exceptionOut, kZipException, "zipfile read error. errcode: %d", err);
  IQMObject* target = args.GetQMObject(0);
  if (IsObjectOfClass(target, engine->FindClass(kInfoClass))) {
    SetProperty(engine, target, "uncompressedSize", engine->CreateQMObject(SaturatedUint(info.uncompressed_size)));
    SetProperty(engine, target, "compressedSize", engine->CreateQMObject(SaturatedUint(info.compressed_size)));
    SetProperty(engine, target, "crc", engine->CreateQMObject(static_cast<uint32_t>(info.crc)));
    SetProperty(engine, target, "fileName", engine->CreateQMObject(static_cast<const char*>(name)));
    SetProperty(engine, target, "isDir", engine->CreateQMObject(info.external_fa == kDirectoryAttribute));
    SetProperty(engine, target, "fileTime", engine->CreateQMObject(FileTime(info.tmu_date)));
  }
  return engine->CreateQMObject(true);
}

// Reads up to count bytes of the open entry into out, chunk by chunk: the
// count read, or minizip's (negative) error.
int64_t ReadEntry(unzFile reader, char* out, uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<unsigned>(std::min<uint64_t>(count - done, kChunk));
    const int got = unzReadCurrentFile(reader, out + done, chunk);
    if (got < 0) return got;
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// The current entry's data, read by the size its own header declares (not
// what an earlier getCurrentFileInfo saw of another entry); null for an
// empty entry. A size no ByteArray can hold is a read error, not a short
// read.
IQMObject* ReadCurrentFileInfo(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  ZipFileState* state = OpenState(engine, self, exceptionOut, true);
  if (state == nullptr) return nullptr;
  unz_file_info64 info{};
  if (const int err = unzGetCurrentFileInfo64(state->reader, &info, nullptr, 0, nullptr, 0, nullptr, 0);
      err != UNZ_OK) {
    return RaiseError(engine, exceptionOut, kZipException, "zipfile current file read error. errcode: %d", err);
  }
  if (info.uncompressed_size == 0) return nullptr;
  if (info.uncompressed_size > std::numeric_limits<uint32_t>::max()) {
    return RaiseError(engine, exceptionOut, kZipException, "zipfile current file read error.");
  }
  const auto size = static_cast<uint32_t>(info.uncompressed_size);
  if (const int err = unzOpenCurrentFile(state->reader); err != UNZ_OK) {
    return RaiseError(engine, exceptionOut, kZipException, "zipfile current file read error. errcode: %d", err);
  }
  // The bytes go straight into the ByteArray handed out: a size that it
  // cannot be made for is a read error, not an escaping allocation failure.
  IQMObject* capacity = engine->CreateQMObject(size);
  IQMObject* array = engine->CreateQMClassObject("ByteArray", 1, capacity);
  engine->ReleaseQMObject(capacity);
  QMByteBuffer* buffer = array != nullptr ? ByteBufferOf(array->ClassObjValue()) : nullptr;
  const int64_t got = buffer != nullptr ? ReadEntry(state->reader, buffer->GetBuf(), size) : -1;
  const int closed = unzCloseCurrentFile(state->reader);
  if (got != static_cast<int64_t>(size)) {
    engine->ReleaseQMObject(array);
    if (got < 0 && buffer != nullptr) {
      return RaiseError(engine, exceptionOut, kZipException, "zipfile current file read error. errcode: %d",
                        static_cast<int>(got));
    }
    return RaiseError(engine, exceptionOut, kZipException, "zipfile current file read error.");
  }
  if (closed != UNZ_OK) {
    engine->ReleaseQMObject(array);
    return RaiseError(engine, exceptionOut, kZipException, "zipfile current file read error. errcode: %d", closed);
  }
  (void)buffer->SetWritePos(size);
  return array;
}

IQMObject* NextFile(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  ZipFileState* state = OpenState(engine, self, exceptionOut, true);
  if (state == nullptr) return nullptr;
  const int err = unzGoToNextFile(state->reader);
  if (err == UNZ_END_OF_LIST_OF_FILE) return engine->CreateQMObject(false);
  if (err != UNZ_OK) return RaiseError(engine, exceptionOut, kZipException, "zipfile next file error. errcode: %d", err);
  return engine->CreateQMObject(true);
}

// ---- extraction ----

// A file descriptor closed with its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  void Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The components of an entry's name below the target, "." passed over and
// ".." taken back; false when the name is empty, holds a NUL byte, is
// absolute, or has a ".." that would rise above the target. A file entry's
// last component must name a file (not empty, "." or "..").
bool ResolveEntryName(std::string_view name, bool isDir, std::vector<std::string_view>& parts) {
  parts.clear();
  if (name.empty() || name.find('\0') != std::string_view::npos || IsSeparator(name.front())) return false;
  size_t start = 0;
  std::string_view last;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    last = name.substr(start, end - start);
    if (last == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!last.empty() && last != ".") {
      parts.push_back(last);
    }
    start = end + 1;
  }
  return isDir || (!last.empty() && last != "." && last != "..");
}

// Opens the directory name inside parent without following a symbolic link,
// first creating it when create is set.
int OpenChildDir(int parent, const std::string& name, bool create) {
  if (create) (void)::mkdirat(parent, name.c_str(), 0777);
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks parts below the target directory: every component of a directory
// entry is created as needed; a file entry's parents must exist already (an
// archive lists its directories before their files) and its file is created
// (or truncated) in the last of them. No component may be a symbolic link.
// parent receives the directory holding the last component; the answer is
// the created file (file entries) or the directory itself, -1 on failure.
int CreateEntryPath(const std::string& target, const std::vector<std::string_view>& parts, bool isDir, Fd& parent) {
  parent.Reset(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.Get() < 0) return -1;
  const size_t dirCount = isDir ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < dirCount; ++i) {
    const int child = OpenChildDir(parent.Get(), std::string(parts[i]), isDir);
    if (child < 0) return -1;
    if (i + 1 == dirCount && isDir) return child;
    parent.Reset(child);
  }
  if (isDir) return ::fcntl(parent.Get(), F_DUPFD_CLOEXEC, 0);  // the name came back to the target itself
  return ::openat(parent.Get(), std::string(parts.back()).c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(fd, data, length);
    if (wrote <= 0) return false;
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

// How copying one entry to its file ended.
enum class CopyResult { kDone, kReadError, kShortRead, kWriteError };

// Copies the open entry to out in fixed chunks; declared is the size the
// archive claims, which only the data actually read must match. error
// receives minizip's code on a read error.
CopyResult CopyEntry(unzFile reader, int out, uint64_t declared, std::vector<char>& chunk, int& error) {
  uint64_t total = 0;
  for (;;) {
    const int got = unzReadCurrentFile(reader, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (got < 0) {
      error = got;
      return CopyResult::kReadError;
    }
    if (got == 0) break;
    if (!WriteAll(out, chunk.data(), static_cast<size_t>(got))) return CopyResult::kWriteError;
    total += static_cast<uint64_t>(got);
  }
  return total == declared ? CopyResult::kDone : CopyResult::kShortRead;
}

IQMObject* ExtractTo(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  ZipFileState* state = OpenState(engine, self, exceptionOut, true);
  if (state == nullptr) return nullptr;
  const char* dir = ArgText(args, 0);
  if (dir == nullptr) {
    const IQMObject* dirArg = args.GetQMObject(0);
    char text[64];
    return RaisePathError(engine, exceptionOut, kIoException, "dir create failed. %s",
                          dirArg != nullptr ? dirArg->AnyTypeToString(text) : "null");
  }
  const std::string target = std::string(dir) + "/";
  if (Platform::m_pThis->access(target.c_str()) == -1 &&
      !MakeDir(target.c_str(), static_cast<int32_t>(std::min<size_t>(target.size(), kDirPathLimit)))) {
    return RaisePathError(engine, exceptionOut, kIoException, "dir create failed. %s", dir);
  }
  std::vector<char> chunk(kChunk);
  std::vector<std::string_view> parts;
  for (;;) {
    unz_file_info64 info{};
    int err = unzGetCurrentFileInfo64(state->reader, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    std::string name(std::min<uint64_t>(info.size_filename, kNameLimit), '\0');
    if (err == UNZ_OK) {
      err = unzGetCurrentFileInfo64(state->reader, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
    }
    if (err != UNZ_OK) return RaiseError(engine, exceptionOut, kZipException, "zipfile read error. errcode: %d", err);
    const std::string path = target + name.c_str();
    const bool isDir = (info.external_fa & kDirectoryAttribute) != 0;
    if (info.size_filename > kNameLimit || !ResolveEntryName(name, isDir, parts)) {
      return RaisePathError(engine, exceptionOut, kIoException, "file create failed. %s", path.c_str());
    }
    Fd parent;
    if (isDir) {
      Fd made(CreateEntryPath(target, parts, true, parent));
      if (made.Get() < 0) return RaisePathError(engine, exceptionOut, kIoException, "dir create failed. %s", dir);
    } else {
      if ((err = unzOpenCurrentFile(state->reader)) != UNZ_OK) {
        return RaiseError(engine, exceptionOut, kZipException, "zipfile read error. errcode: %d", err);
      }
      Fd out(CreateEntryPath(target, parts, false, parent));
      if (out.Get() < 0) {
        (void)unzCloseCurrentFile(state->reader);
        return RaisePathError(engine, exceptionOut, kIoException, "file create failed. %s", path.c_str());
      }
      const CopyResult copied = CopyEntry(state->reader, out.Get(), info.uncompressed_size, chunk, err);
      const int closed = unzCloseCurrentFile(state->reader);
      if (copied != CopyResult::kDone || closed != UNZ_OK) {
        // The entry's file holds no verified data: it does not stay behind.
        out.Reset(-1);
        (void)::unlinkat(parent.Get(), std::string(parts.back()).c_str(), 0);
        switch (copied) {
          case CopyResult::kReadError:
            return RaiseError(engine, exceptionOut, kZipException, "zipfile read error. errcode: %d", err);
          case CopyResult::kShortRead:
            return RaiseError(engine, exceptionOut, kZipException, "zipfile current file read error.");
          case CopyResult::kWriteError:
            return RaisePathError(engine, exceptionOut, kIoException, "file create failed. %s", path.c_str());
          case CopyResult::kDone:
            return RaiseError(engine, exceptionOut, kZipException, "zipfile read error. errcode: %d", closed);
        }
      }
    }
    err = unzGoToNextFile(state->reader);
    if (err == UNZ_END_OF_LIST_OF_FILE) return engine->CreateQMObject(true);
    if (err != UNZ_OK) return RaiseError(engine, exceptionOut, kZipException, "zipfile read error. errcode: %d", err);
  }
}

// ---- writing ----

// Opens a new entry: deflate at the default level, no time stamp, extra
// fields or comment. Raises and answers false when minizip refuses.
bool OpenEntry(IQuillmar* engine, ZipFileState& state, const char* name, IQMException*& exceptionOut) {
  const int err = zipOpenNewFileInZip(state.writer, name, nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION);
  if (err == ZIP_OK) return true;
  RaiseError(engine, exceptionOut, kZipException, "zipfile new file error. errcode: %d", err);
  return false;
}

// Writes bytes into the open entry and closes it; a write error closes the
// entry first and is raised.
IQMObject* WriteAndCloseEntry(IQuillmar* engine, ZipFileState& state, const char* bytes, size_t length,
                              IQMException*& exceptionOut) {
  while (length > 0) {
    const auto part = static_cast<unsigned>(std::min(length, kChunk));
    const int err = zipWriteInFileInZip(state.writer, bytes, part);
    if (err != ZIP_OK) {
      (void)zipCloseFileInZip(state.writer);
      return RaiseError(engine, exceptionOut, kZipException, "zipfile write file error. errcode: %d", err);
    }
    bytes += part;
    length -= part;
  }
  // The entry's last compressed bytes are written when it closes.
  const int err = zipCloseFileInZip(state.writer);
  if (err != ZIP_OK) return RaiseError(engine, exceptionOut, kZipException, "zipfile write file error. errcode: %d", err);
  return engine->CreateQMObject(true);
}

IQMObject* AddLocalFile(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  ZipFileState* state = OpenState(engine, self, exceptionOut, false);
  if (state == nullptr) return nullptr;
  const char* name = ArgText(args, 0);
  const char* path = ArgText(args, 1);
  if (name == nullptr || path == nullptr) return engine->CreateQMObject(false);
  if (!OpenEntry(engine, *state, name, exceptionOut)) return nullptr;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rbe"), &std::fclose);
  if (file == nullptr) {
    (void)zipCloseFileInZip(state->writer);
    return RaisePathError(engine, exceptionOut, kIoException, "file open failed. %s", path);
  }
  std::vector<char> chunk(kChunk);
  for (;;) {
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (got > 0) {
      const int err = zipWriteInFileInZip(state->writer, chunk.data(), static_cast<unsigned>(got));
      if (err != ZIP_OK) {
        (void)zipCloseFileInZip(state->writer);
        return RaiseError(engine, exceptionOut, kZipException, "zipfile write file error. errcode: %d", err);
      }
    }
    if (got < chunk.size()) break;
  }
  if (std::ferror(file.get()) != 0) {
    (void)zipCloseFileInZip(state->writer);
    return RaisePathError(engine, exceptionOut, kIoException, "file read failed. %s", path);
  }
  const int err = zipCloseFileInZip(state->writer);
  if (err != ZIP_OK) return RaiseError(engine, exceptionOut, kZipException, "zipfile write file error. errcode: %d", err);
  return engine->CreateQMObject(true);
}

IQMObject* AddBytesFile(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  ZipFileState* state = OpenState(engine, self, exceptionOut, false);
  if (state == nullptr) return nullptr;
  const char* name = ArgText(args, 0);
  if (name == nullptr) return engine->CreateQMObject(false);
  if (!OpenEntry(engine, *state, name, exceptionOut)) return nullptr;
  int32_t length = 0;
  if (const char* bytes = ArgBytes(args, 1, length); bytes != nullptr) {
    return WriteAndCloseEntry(engine, *state, bytes, static_cast<size_t>(length), exceptionOut);
  }
  ByteArrayArgument array(engine, args, 1, exceptionOut);
  if (QMByteBuffer* buffer = array.Buffer(); buffer != nullptr) {
    return WriteAndCloseEntry(engine, *state, buffer->GetData(), buffer->GetDataSize(), exceptionOut);
  }
  (void)zipCloseFileInZip(state->writer);
  // A ByteArray whose lock was refused has its sync exception stored.
  return array.IsByteArray() ? nullptr : engine->CreateQMObject(false);
}

struct Method {
  const char* name;
  NativeClassFunc fn;
};

constexpr Method kMethods[] = {
    {"open", &Open},
    {"close", &Close},
    {"getCurrentFileInfo", &GetCurrentFileInfo},
    {"readCurrentFileInfo", &ReadCurrentFileInfo},
    {"nextFile", &NextFile},
    {"extractTo", &ExtractTo},
    {"addLocalFile", &AddLocalFile},
    {"addBytesFile", &AddBytesFile},
};

}  // namespace QM_FILE_ID
}  // namespace

void RegisterZipFile(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  // Results are not checked: a refused duplicate keeps the first registration.
  (void)engine->RegisterQMClass("ZipFile", &ZipInit, &ZipRelease, "zip");
  for (const Method& method : kMethods) {
    // Every method takes the object's exclusive lock.
    (void)engine->RegisterQMClassFunc("zip::ZipFile", method.name, method.fn, true);
  }
}
