#include "ExcelCsv.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "ByteSet.h"
#include "FileSave.h"

ExcelCsv::ExcelCsv() { AddWorksheet("1"); }

namespace {

bool IsCrLf(std::string_view data, size_t at) { return at + 1 < data.size() && data[at] == '\r' && data[at + 1] == '\n'; }

// Whether a line end (LF, or CR LF) starts at at.
bool IsLineEnd(std::string_view data, size_t at) { return (at < data.size() && data[at] == '\n') || IsCrLf(data, at); }

// The bytes that end a run of ordinary field text.
constexpr ByteSet kFieldStops = MakeByteSet(",\"\r\n");

// Gathers the fields of one row and stores them together, so that the row
// is allocated once at its size. Texts go through one buffer that is reused
// field after field; a text ends at its first NUL byte.
class RowStore {
 public:
  RowStore(std::string_view data, ExcelSheetBase& sheet) : m_data(data), m_sheet(sheet) {}

  // Small enough to sit in the parser's loop: the list grows apart.
  void Add(int32_t col, size_t start, size_t length, bool quoted) {
    if (m_count == m_fields.size()) Grow();
    m_fields.data()[m_count++] = Field{col, start, length, quoted};
  }
  // Forgets the fields gathered since the last row end.
  void Drop() { m_count = 0; }
  void End(int32_t row) {
    if (m_count == 0) return;
    m_sheet.AddCell(row).reserve(m_count);
    for (size_t i = 0; i < m_count; ++i) {
      const Field& field = m_fields[i];
      const std::string_view text = m_data.substr(field.start, field.length);
      if (field.quoted) {
        Unquote(text);
      } else {
        m_text.assign(text);
      }
      m_sheet.AddCell(row, field.col)->SetString(m_text.c_str());
    }
    m_count = 0;
  }

 private:
  struct Field {
    int32_t col;
    size_t start;
    size_t length;
    bool quoted;
  };
  [[gnu::noinline]] void Grow() { m_fields.resize(m_fields.size() * 2 + 16); }
  // The text of a quoted section, doubled quotes turned into one.
  void Unquote(std::string_view text) {
    m_text.clear();
    for (size_t i = 0; i < text.size(); ++i) {
      m_text.push_back(text[i]);
      if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') ++i;
    }
  }

  std::string_view m_data;
  ExcelSheetBase& m_sheet;
  std::vector<Field> m_fields;  // the first m_count are this row's
  size_t m_count = 0;
  std::string m_text;
};

}  // namespace

namespace {

constexpr size_t kNone = std::string_view::npos;

// Finds where a quoted section closes: the first quote, doubled ones
// skipped, that ',' , a line end or the end of the data follows. Once a search
// fails, every later one starts after it and walks in step with it (to the
// same failure) from the first byte that is not the second quote of one of
// its pairs: so a later search is answered from the failed walk and the
// run of quotes it starts in, and the work stays linear in the data.
class QuoteCloser {
 public:
  explicit QuoteCloser(std::string_view data) : m_data(data) {}

  // Where the section whose text starts at from closes; kNone when nothing
  // closes it.
  size_t Find(size_t from) {
    if (m_failed == kNone) {
      for (size_t j = from; j < m_data.size(); j += IsPair(j) ? 2 : 1) {
        if (m_data[j] == '"' && !IsPair(j) && Closes(j)) return j;
      }
      m_failed = m_step = from;
      return kNone;
    }
    while (m_step < from) m_step += IsPair(m_step) ? 2 : 1;
    if (m_step == from) return kNone;
    // from is the second quote of a pair of the failed walk: out of step
    // until this run of quotes ends, the same way from every such start.
    if (from >= m_runFrom && from < m_runEnd) return m_runClose;
    size_t k = from;
    while (IsPair(k)) k += 2;
    m_runFrom = from;
    m_runEnd = k + 1;
    m_runClose = k < m_data.size() && m_data[k] == '"' && Closes(k) ? k : kNone;
    return m_runClose;
  }

 private:
  bool IsPair(size_t at) const { return at + 1 < m_data.size() && m_data[at] == '"' && m_data[at + 1] == '"'; }
  bool Closes(size_t quote) const {
    return quote + 1 == m_data.size() || m_data[quote + 1] == ',' || IsLineEnd(m_data, quote + 1);
  }

  std::string_view m_data;
  size_t m_failed = kNone;  // where the failed search started
  size_t m_step = 0;        // a position the failed walk stepped on
  size_t m_runFrom = 0;     // out-of-step starts answered already
  size_t m_runEnd = 0;
  size_t m_runClose = kNone;
};

// Parses the rows at the start of data into sheet from row on, advancing
// row. Unless last, a row whose end data may not hold yet (a quoted section
// still open, a CR as the last byte) is left: answers where the rows left
// begin, and the caller hands them again with more bytes.
size_t ParseRows(std::string_view data, bool last, int32_t& row, ExcelSheetBase& sheet) {
  const size_t size = data.size();
  RowStore store(data, sheet);
  QuoteCloser closer(data);
  int32_t col = 0;
  size_t rowStart = 0;
  size_t start = 0;         // where the current field's text begins
  bool pending = size > 0;  // bytes since the last row end wait to be stored
  size_t i = 0;
  auto endRow = [&](size_t next) {
    store.End(row);
    ++row;
    col = 0;
    rowStart = start = i = next;
    pending = i < size;
  };
  while (i < size) {
    // Ordinary text runs to the next byte that means something.
    while (i < size && !InByteSet(kFieldStops, data[i])) ++i;
    if (i == size) break;
    const char c = data[i];
    if (c == ',') {
      store.Add(col++, start, i - start, false);
      start = ++i;
      pending = true;
    } else if (c == '"') {
      // A quoted section: the field's text starts after the quote, and a
      // quote closes it when ',' , a line end or the end of the data
      // follows.
      start = i + 1;
      const size_t j = closer.Find(start);
      if (!last && (j == kNone || j + 2 >= size)) {
        store.Drop();
        return rowStart;
      }
      if (j == kNone) {
        // Unclosed: the rest is ordinary text that starts after the quote.
        i = start;
        continue;
      }
      store.Add(col++, start, j - start, true);
      if (j + 1 == size) {
        i = size;
        pending = false;
      } else if (data[j + 1] == ',') {
        start = i = j + 2;
        pending = true;
      } else {
        endRow(data[j + 1] == '\n' ? j + 2 : j + 3);
      }
    } else if (IsLineEnd(data, i)) {
      store.Add(col, start, i - start, false);
      endRow(c == '\n' ? i + 1 : i + 2);
    } else if (!last && i + 1 == size) {
      break;
    } else {
      ++i;
    }
  }
  if (!last) {
    store.Drop();
    return rowStart;
  }
  // A last row without its line end is stored as if CR LF followed.
  if (pending) store.Add(col, start < size ? start : size, start < size ? size - start : 0, false);
  store.End(row);
  return size;
}

}  // namespace

void ExcelCsv::Parse(std::string_view data, ExcelSheetBase& sheet) {
  int32_t row = 0;
  ParseRows(data, true, row, sheet);
}

bool ExcelCsv::Load(const char* path) {
  ExcelSheetBase* sheet = GetWorksheet(0u);
  if (sheet == nullptr || path == nullptr) return false;
  std::FILE* file = std::fopen(path, "rbe");
  if (file == nullptr) return false;
  struct stat st;
  bool ok = ::fstat(::fileno(file), &st) == 0 && !S_ISDIR(st.st_mode);
  // Read a piece at a time and parsed as it comes: only the rows not yet
  // complete stay in the buffer. A row longer than the buffer doubles it,
  // so a long row is parsed again only a bounded number of times.
  std::string buffer;
  int32_t row = 0;
  size_t kept = 0;
  try {
    while (ok) {
      const size_t want = std::max<size_t>(size_t{1} << 16, kept);
      buffer.resize(kept + want);
      const size_t got = std::fread(buffer.data() + kept, 1, want, file);
      kept += got;
      if (got < want) {
        ok = std::ferror(file) == 0;
        break;
      }
      const size_t used = ParseRows(std::string_view(buffer.data(), kept), false, row, *sheet);
      buffer.erase(0, used);
      kept -= used;
    }
    if (ok) ParseRows(std::string_view(buffer.data(), kept), true, row, *sheet);
  } catch (const std::bad_alloc&) {
    ok = false;
  } catch (const std::length_error&) {
    ok = false;
  }
  std::fclose(file);
  return ok;
}

CsvLimits& ExcelCsv::Limits() {
  static CsvLimits limits;
  return limits;
}

namespace {

bool NeedsQuotes(std::string_view text) { return text.find_first_of(",\"\r\n") != std::string_view::npos; }

}  // namespace

// None when either last index is negative.
ExcelCsv::Extent ExcelCsv::UsedExtent(ExcelSheetBase& sheet) {
  const int64_t lastRow = sheet.GetTotalRows();
  const int64_t lastCol = sheet.GetTotalCols();
  if (lastRow < 0 || lastCol < 0) return Extent{0, 0};
  return Extent{lastRow + 1, lastCol + 1};
}

// A new sheet's range starts at A1 and widens with every cell added, those
// at negative indexes included.
ExcelCsv::Extent ExcelCsv::CellExtent(ExcelSheetBase& sheet) {
  int32_t lastRow = 0;
  int32_t lastCol = 0;
  for (auto& [row, cells] : sheet.rows) {
    for (auto& [col, cell] : cells) {
      lastRow = std::max(lastRow, row);
      lastCol = std::max(lastCol, col);
    }
  }
  return Extent{int64_t{lastRow} + 1, int64_t{lastCol} + 1};
}

uint64_t ExcelCsv::FormattedSize(ExcelSheetBase& sheet, Extent extent) {
  // Separators and line ends of every row, then the texts of the cells.
  uint64_t size = static_cast<uint64_t>(extent.rows) * static_cast<uint64_t>(extent.cols + 1);
  for (auto& [row, cells] : sheet.rows) {
    if (row < 0 || row >= extent.rows) continue;
    for (auto& [col, cell] : cells) {
      if (col < 0 || col >= extent.cols) continue;
      const std::string_view text = cell->GetString();
      size += text.size();
      if (NeedsQuotes(text)) size += 2 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '"'));
    }
  }
  return size;
}

bool ExcelCsv::Write(ExcelSheetBase& sheet, Extent extent, const std::function<bool(std::string_view)>& emit) {
  constexpr size_t kChunk = 1 << 16;
  std::string out;
  out.reserve(kChunk * 2);
  auto flush = [&](bool always) {
    if (out.size() < kChunk && !always) return true;
    const bool ok = emit(out);
    out.clear();
    return ok;
  };
  // The separators of an empty stretch go out a chunk at a time.
  auto separators = [&](int64_t count) {
    while (count > 0) {
      const auto n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(kChunk)));
      out.append(n, ',');
      count -= static_cast<int64_t>(n);
      if (!flush(false)) return false;
    }
    return true;
  };
  auto next = sheet.rows.lower_bound(0);
  for (int64_t row = 0; row < extent.rows; ++row) {
    if (next != sheet.rows.end() && next->first == row) {
      int64_t col = 0;  // the next field to write
      for (auto cell = next->second.lower_bound(0); cell != next->second.end() && cell->first < extent.cols; ++cell) {
        if (!separators(cell->first - col)) return false;
        const std::string_view text = cell->second->GetString();
        if (!NeedsQuotes(text)) {
          out += text;
        } else {
          out += '"';
          for (char c : text) {
            out += c;
            if (c == '"') out += '"';
          }
          out += '"';
        }
        col = cell->first;
        if (!flush(false)) return false;
      }
      if (!separators(extent.cols - 1 - col)) return false;
      ++next;
    } else if (!separators(extent.cols - 1)) {
      return false;
    }
    out += "\r\n";
    if (!flush(false)) return false;
  }
  return flush(true);
}

std::string ExcelCsv::Format(ExcelSheetBase& sheet) {
  std::string out;
  Write(sheet, UsedExtent(sheet), [&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

bool ExcelCsv::Save(const char* path) {
  ExcelSheetBase* sheet = GetWorksheet(0u);
  if (sheet == nullptr || path == nullptr) return false;
  problems.clear();
  return SaveSheet(*sheet, UsedExtent(*sheet), path, problems);
}

bool ExcelCsv::SaveSheet(ExcelSheetBase& sheet, Extent extent, const char* path, std::vector<std::string>& problems) {
  // Checked before anything is opened: a refused save leaves the file alone.
  if (path == nullptr) return false;
  const uint64_t size = FormattedSize(sheet, extent);
  if (size > Limits().bytes) {
    problems.push_back(std::string(path) + ": the CSV would take " + std::to_string(size) + " bytes, more than " +
                       std::to_string(Limits().bytes));
    return false;
  }
  try {
    return SaveStreamedFile(path, [&sheet, extent](int fd) {
      return Write(sheet, extent,
                   [fd](std::string_view piece) { return WriteAllToFd(fd, piece.data(), piece.size()); });
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
}
