// Zip archives in memory over minizip: ZipBuilder writes a new archive into
// a string (the caller then replaces the target file in one step), and
// ReadZipEntries lists an archive held in a string.
//
// Both report every failure: a builder that failed once stays failed, and
// the reader stops at the first entry it cannot read in full.
#ifndef QM_MODULES_EXCEL_XLSXZIP_H
#define QM_MODULES_EXCEL_XLSXZIP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class ZipBuilder {
 public:
  ZipBuilder();
  ~ZipBuilder();
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  // Adds one deflated entry (a fast level, no date, attributes or comment).
  bool Add(const std::string& name, std::string_view bytes);
  // An entry written in pieces, for a part too large to hold whole: Begin,
  // any number of Write, then End. large: the entry may pass 4 GiB.
  bool Begin(const std::string& name, bool large);
  bool Write(std::string_view bytes);
  bool End();
  // Ends the archive; its bytes move into out. False when any step failed.
  bool Finish(std::string& out);
  bool Failed() const { return m_failed; }

  // The archive's bytes as minizip's file callbacks see them.
  struct Buffer;

 private:
  std::unique_ptr<Buffer> m_buffer;
  void* m_zip = nullptr;  // minizip's zipFile, closed by Finish or the destructor
  bool m_failed = false;
};

// What ReadZipEntries answers.
enum class ZipReadResult { kDone, kNotAnArchive, kBadEntry, kTooLarge };

// How an entry arrived: whole, or with bytes whose checksum does not match
// the one the archive recorded (the bytes are then not to be trusted).
enum class ZipEntryState { kIntact, kChecksumMismatch };

// Calls visit(name, bytes) for each entry in archive order. Each entry is
// checked against its declared size before anything is read: one above
// entryLimit, or a running total above packageLimit, stops with kTooLarge.
// Never more than the declared size is read.
ZipReadResult ReadZipEntries(std::string_view archive, uint64_t entryLimit, uint64_t packageLimit,
                             const std::function<void(const std::string&, std::string&, ZipEntryState)>& visit);
// The same, for a caller that takes every entry as it comes.
ZipReadResult ReadZipEntries(std::string_view archive, uint64_t entryLimit, uint64_t packageLimit,
                             const std::function<void(const std::string&, std::string&)>& visit);

#endif  // QM_MODULES_EXCEL_XLSXZIP_H
