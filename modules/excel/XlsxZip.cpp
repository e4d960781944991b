#include "XlsxZip.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "HugePages.h"

// The archive bytes and a position, seen by minizip through its file-access
// callbacks. One buffer serves one archive.
struct ZipBuilder::Buffer {
  std::string data;
  uint64_t position = 0;
  bool readOnly = false;
  std::string_view view;  // what a reader reads

  size_t Size() const { return readOnly ? view.size() : data.size(); }
};

namespace {

using Buffer = ZipBuilder::Buffer;

// The deflate level of every entry: on the indented XML of a large sheet,
// level 3 takes some 40% of the time of the default level 6 for a package
// some 7% larger.
constexpr int kDeflateLevel = 3;

voidpf ZCALLBACK OpenBuffer(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK ReadBuffer(voidpf, voidpf stream, void* out, uLong size) {
  auto* buffer = static_cast<Buffer*>(stream);
  const uint64_t total = buffer->Size();
  if (buffer->position >= total) return 0;
  const uint64_t n = std::min<uint64_t>(size, total - buffer->position);
  const char* from = buffer->readOnly ? buffer->view.data() : buffer->data.data();
  std::memcpy(out, from + buffer->position, static_cast<size_t>(n));
  buffer->position += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK WriteBuffer(voidpf, voidpf stream, const void* in, uLong size) {
  auto* buffer = static_cast<Buffer*>(stream);
  if (buffer->readOnly) return 0;
  try {
    const auto* bytes = static_cast<const char*>(in);
    // The archive doubles as it grows, a large one on huge pages: it is
    // written once, front to back.
    const uint64_t end = std::max<uint64_t>(buffer->position + size, buffer->data.size());
    if (end > buffer->data.capacity()) {
      ReserveOnHugePages(buffer->data, std::max(static_cast<size_t>(end), buffer->data.capacity() * 2));
    }
    if (buffer->position > buffer->data.size()) buffer->data.resize(static_cast<size_t>(buffer->position));
    const size_t at = static_cast<size_t>(buffer->position);
    const size_t overlap = std::min<size_t>(size, buffer->data.size() - at);
    buffer->data.replace(at, overlap, bytes, size);
  } catch (const std::exception&) {
    return 0;
  }
  buffer->position += size;
  return size;
}

ZPOS64_T ZCALLBACK TellBuffer(voidpf, voidpf stream) { return static_cast<Buffer*>(stream)->position; }

long ZCALLBACK SeekBuffer(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* buffer = static_cast<Buffer*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = buffer->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = buffer->Size(); break;
    default: return -1;
  }
  if (offset > UINT64_MAX - base) return -1;
  const uint64_t to = base + offset;
  // A reader never seeks past the end; a writer only seeks back.
  if (to > buffer->Size()) return -1;
  buffer->position = to;
  return 0;
}

int ZCALLBACK CloseBuffer(voidpf, voidpf) { return 0; }
int ZCALLBACK ErrorBuffer(voidpf, voidpf) { return 0; }

zlib_filefunc64_def Functions(Buffer* buffer) {
  zlib_filefunc64_def functions;
  functions.zopen64_file = OpenBuffer;
  functions.zread_file = ReadBuffer;
  functions.zwrite_file = WriteBuffer;
  functions.ztell64_file = TellBuffer;
  functions.zseek64_file = SeekBuffer;
  functions.zclose_file = CloseBuffer;
  functions.zerror_file = ErrorBuffer;
  functions.opaque = buffer;
  return functions;
}

}  // namespace

ZipBuilder::ZipBuilder() : m_buffer(std::make_unique<Buffer>()) {
  zlib_filefunc64_def functions = Functions(m_buffer.get());
  m_zip = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
  m_failed = m_zip == nullptr;
}

ZipBuilder::~ZipBuilder() {
  if (m_zip != nullptr) zipClose(m_zip, nullptr);
}

bool ZipBuilder::Add(const std::string& name, std::string_view bytes) {
  return Begin(name, bytes.size() >= 0xFFFFFFFFu) && Write(bytes) && End();
}

bool ZipBuilder::Begin(const std::string& name, bool large) {
  if (m_failed) return false;
  zip_fileinfo info;
  std::memset(&info, 0, sizeof info);
  // Entries above 4 GiB need the 64-bit records.
  if (zipOpenNewFileInZip64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            kDeflateLevel, large ? 1 : 0) != ZIP_OK) {
    m_failed = true;
  }
  return !m_failed;
}

bool ZipBuilder::Write(std::string_view bytes) {
  size_t done = 0;
  while (!m_failed && done < bytes.size()) {
    const size_t chunk = std::min<size_t>(bytes.size() - done, size_t{1} << 30);
    if (zipWriteInFileInZip(m_zip, bytes.data() + done, static_cast<unsigned>(chunk)) != ZIP_OK) m_failed = true;
    done += chunk;
  }
  return !m_failed;
}

bool ZipBuilder::End() {
  if (m_zip == nullptr || zipCloseFileInZip(m_zip) != ZIP_OK) m_failed = true;
  return !m_failed;
}

bool ZipBuilder::Finish(std::string& out) {
  if (m_zip == nullptr) return false;
  const int closed = zipClose(m_zip, nullptr);
  m_zip = nullptr;
  if (closed != ZIP_OK) m_failed = true;
  if (m_failed) return false;
  out = std::move(m_buffer->data);
  return true;
}

ZipReadResult ReadZipEntries(std::string_view archive, uint64_t entryLimit, uint64_t packageLimit,
                             const std::function<void(const std::string&, std::string&)>& visit) {
  return ReadZipEntries(archive, entryLimit, packageLimit,
                        [&visit](const std::string& name, std::string& bytes, ZipEntryState) { visit(name, bytes); });
}

ZipReadResult ReadZipEntries(std::string_view archive, uint64_t entryLimit, uint64_t packageLimit,
                             const std::function<void(const std::string&, std::string&, ZipEntryState)>& visit) {
  Buffer buffer;
  buffer.readOnly = true;
  buffer.view = archive;
  zlib_filefunc64_def functions = Functions(&buffer);
  unzFile zip = unzOpen2_64("", &functions);
  if (zip == nullptr) {
    // minizip cannot find an end record at offset 0, which is where an
    // archive without entries has it: that one is read here.
    const bool empty = archive.size() >= 22 && archive.compare(0, 4, "PK\x05\x06") == 0 && archive[10] == 0 &&
                       archive[11] == 0;
    return empty ? ZipReadResult::kDone : ZipReadResult::kNotAnArchive;
  }
  ZipReadResult result = ZipReadResult::kDone;
  uint64_t total = 0;
  std::string name;
  std::string bytes;
  for (int step = unzGoToFirstFile(zip); step == UNZ_OK; step = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    // The whole name, whatever its length (the format allows 65535 bytes).
    name.assign(info.size_filename, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size() + 1), nullptr, 0, nullptr,
                                0) != UNZ_OK) {
      break;
    }
    const uint64_t declared = info.uncompressed_size;
    if (declared > entryLimit || declared > packageLimit - std::min(total, packageLimit)) {
      result = ZipReadResult::kTooLarge;
      break;
    }
    total += declared;
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
      result = ZipReadResult::kBadEntry;
      break;
    }
    // Grows with what really arrives, never beyond the declared size. Room
    // for the declared size is set aside when the stored bytes can inflate
    // to it (deflate expands at most some 1032 times), so a large part is
    // inflated in place, not copied at every growth; pages are only taken
    // as bytes arrive.
    bytes.clear();
    const uint64_t stored = std::min<uint64_t>(info.compressed_size, archive.size());
    const uint64_t room = info.compression_method == 0 ? stored : std::min<uint64_t>(stored, UINT64_MAX / 1032) * 1032;
    if (declared <= room) {
      try {
        bytes.reserve(static_cast<size_t>(declared));
        if (declared >= (uint64_t{8} << 20)) PreferHugePages(bytes.data(), bytes.capacity());
      } catch (const std::bad_alloc&) {
        // No room for the promise under the process's limits: the bytes
        // grow as they arrive instead, and stop where the limits do.
      }
    }
    bool complete = true;
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    while (bytes.size() < declared) {
      const size_t at = bytes.size();
      const uint64_t want = std::min<uint64_t>(kChunk, declared - at);
      bytes.resize(at + static_cast<size_t>(want));
      const int got = unzReadCurrentFile(zip, bytes.data() + at, static_cast<unsigned>(want));
      bytes.resize(at + static_cast<size_t>(std::max(got, 0)));
      if (got <= 0) {
        complete = false;
        break;
      }
    }
    // minizip compares the checksum only once the whole entry was read.
    const int closed = unzCloseCurrentFile(zip);
    if (!complete) {
      result = ZipReadResult::kBadEntry;
      break;
    }
    visit(name, bytes, closed == UNZ_CRCERROR ? ZipEntryState::kChecksumMismatch : ZipEntryState::kIntact);
  }
  unzClose(zip);
  return result;
}
