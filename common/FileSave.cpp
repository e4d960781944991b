/*
 * Reads and saves whole files. A save first resolves a symbolic link to its final target, then
 * chooses by file type. A missing or regular target gets a fresh temporary file beside it, which
 * the producer fills; the file then takes the old permission bits, is synced and is renamed over
 * the target. A directory is refused, and any other target is truncated and written in place.
 * ReadWholeFile sizes its buffer by seeking to the end before it reads.
 */
#include "FileSave.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

using Producer = std::function<bool(int fd)>;

// Writes over a target that is no regular file (a device, a pipe).
bool WriteInPlace(const std::string& path, const Producer& produce) {
  // Without O_CREAT, a target that vanished since the stat is not made anew here.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = produce(fd);
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Creates a new file beside path under a short unique name, ".qm" and six
// random letters or digits, so that it fits wherever a name of any allowed
// length fits. Its descriptor, or -1; temp receives its path.
int CreateTempBeside(const std::string& path, std::string& temp) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr size_t kCharCount = sizeof kChars - 1;
  static std::atomic<uint64_t> sequence{0};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Randomness keeps names hard to guess; the sequence keeps them apart
    // even when no random bytes come.
    uint64_t bits = 0;
    // A short or failed read of random bytes leaves bits 0, and the sequence and pid alone then
    // tell the names apart.
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) bits = 0;
    bits ^= sequence.fetch_add(0x9E3779B97F4A7C15u) ^ static_cast<uint64_t>(::getpid());
    temp = dir + ".qm";
    // Each round takes bits modulo 62 for one character, so six rounds give six characters.
    for (int i = 0; i < 6; ++i, bits /= kCharCount) temp += kChars[bits % kCharCount];
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only EEXIST leads to another name, up to 64 tries; any other error is returned as -1 at
    // once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool WriteReplacing(const std::string& path, const Producer& produce, const struct stat* existing) {
  std::string temp;
  const int fd = CreateTempBeside(path, temp);
  if (fd < 0) return false;
  bool ok = produce(fd);
  if (ok && existing != nullptr) ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
  // The data must be on disk before the rename makes this file the target.
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  // After a successful rename the temporary name is gone, so only a failed save removes it.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool WriteAllToFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a refusal; retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SaveWholeFile(const std::string& path, const std::string& bytes) {
  return SaveStreamedFile(path, [&bytes](int fd) { return WriteAllToFd(fd, bytes.data(), bytes.size()); });
}

bool SaveStreamedFile(const std::string& path, const Producer& produce) {
  std::string target = path;
  struct stat st;
  // lstat sees the link itself, and realpath resolves the whole chain, so the rename replaces the
  // final file and the link stays a link.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    target = resolved;
    std::free(resolved);
  }
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    return WriteReplacing(target, produce, nullptr);
  }
  if (S_ISREG(st.st_mode)) return WriteReplacing(target, produce, &st);
  if (S_ISDIR(st.st_mode)) return false;
  return WriteInPlace(target, produce);
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  // The "e" mode opens the stream with close-on-exec.
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  bool ok = false;
  struct stat st;
  if (::fstat(::fileno(file), &st) == 0 && !S_ISDIR(st.st_mode) && std::fseek(file, 0, SEEK_END) == 0) {
    long size = std::ftell(file);
    if (size >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
      try {
        bytes.assign(static_cast<size_t>(size), '\0');
        // fread is skipped for an empty file.
        ok = size == 0 || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
      } catch (const std::bad_alloc&) {
        ok = false;
      } catch (const std::length_error&) {
        ok = false;
      }
    }
  }
  std::fclose(file);
  return ok;
}
