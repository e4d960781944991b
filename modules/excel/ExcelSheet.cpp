/*
 * Implements the sheet model: a bump arena for cells and rows, the large-page resource that backs
 * the arena's chunks, the blocked and sorted row of cells, and the sheet operations. AddCell(row,
 * col) finds or makes the row through AddCell(row), takes the column's slot from
 * CellRow::operator[], fills an empty slot with NewCell (memory from the arena) and then widens
 * the used range. InsertRow and InsertClo move keys up with wrap-round arithmetic in the cells,
 * heights, widths and merged regions. When the new row or column falls inside a merged region,
 * they copy the neighbouring cells into it.
 */
#include "ExcelSheet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>

#include <sys/mman.h>

#include "ExcelWorkbook.h"
#include "StringUtil.h"

namespace {

// a + 1 with the wrap-round of 32-bit arithmetic, never undefined.
int32_t Next(int32_t a) { return static_cast<int32_t>(static_cast<uint32_t>(a) + 1u); }
// a - 1 with the same wrap-round, so Prev(INT32_MIN) is INT32_MAX.
int32_t Prev(int32_t a) { return static_cast<int32_t>(static_cast<uint32_t>(a) - 1u); }

// Row or column bounds of a region, smaller first.
struct Span {
  int32_t low;
  int32_t high;
};
Span Ordered(int32_t a, int32_t b) { return a <= b ? Span{a, b} : Span{b, a}; }
// Closed intervals: {1,3} and {3,5} meet because both hold 3, while {1,2} and {3,5} do not.
bool Meets(Span a, Span b) { return a.low <= b.high && b.low <= a.high; }

// See ExcelSheetBase::LargeChunks.
class LargeChunkResource final : public std::pmr::memory_resource {
 public:
  // The size at which requests stop going to new/delete and become chunks aligned to large pages.
  static constexpr size_t kLargePage = size_t{2} << 20;

 private:
  // kLargePage is a power of two, so masking rounds up to a multiple: 2 MB + 1 byte becomes 4 MB.
  static size_t Rounded(size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }
  void* do_allocate(size_t bytes, size_t alignment) override {
    // do_deallocate chooses its path by the same threshold on the size it is given, so a caller
    // must free with the size it asked for.
    if (bytes < kLargePage) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    // aligned_alloc needs a size that is a multiple of the alignment, which Rounded gives.
    void* chunk = std::aligned_alloc(kLargePage, Rounded(bytes));
    if (chunk == nullptr) throw std::bad_alloc();
    // Advice only: without large pages the chunk works the same.
    ::madvise(chunk, Rounded(bytes), MADV_HUGEPAGE);
    return chunk;
  }
  void do_deallocate(void* chunk, size_t bytes, size_t alignment) override {
    if (bytes < kLargePage) {
      std::pmr::new_delete_resource()->deallocate(chunk, bytes, alignment);
    } else {
      std::free(chunk);
    }
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* ExcelSheetBase::LargeChunks() {
  // Never destroyed: a sheet freed on a thread that outlives main would call
  // a destroyed resource while exit() runs the static destructors.
  static auto* resource = new LargeChunkResource();
  return resource;
}

// Each chunk is freed with the size it was allocated with, so LargeChunks takes the same path
// (new/delete or free) for it.
SheetArena::~SheetArena() {
  for (const Chunk& chunk : m_chunks) {
    ExcelSheetBase::LargeChunks()->deallocate(chunk.data, chunk.size, alignof(std::max_align_t));
  }
}

// Bump allocation: pads m_next up to the alignment, hands out the bytes and moves past them, and
// starts a new chunk when the request does not fit.
void* SheetArena::do_allocate(size_t bytes, size_t alignment) {
  constexpr size_t kLargePage = LargeChunkResource::kLargePage;
  constexpr size_t kMostChunk = size_t{32} << 20;
  // Bytes up to the next multiple of a power-of-two alignment: an address ending in 0x9 with
  // alignment 8 gives 7.
  auto padding = [alignment](const char* at) {
    return static_cast<size_t>(-reinterpret_cast<uintptr_t>(at) & (alignment - 1));
  };
  // The second and third tests are written so m_left - bytes never underflows.
  if (m_next == nullptr || bytes > m_left || padding(m_next) > m_left - bytes) {
    // A new chunk; what the last one has left stays unused (and, past the
    // pages already touched, never takes memory).
    if (bytes > SIZE_MAX / 2 - alignment) throw std::bad_alloc();
    // bytes + alignment leaves room for any padding at the chunk's start: with a next size of
    // 1024, a 5000-byte request at alignment 16 gets 5016.
    size_t size = std::max(m_nextSize, bytes + alignment);
    // Whole large pages, the same size LargeChunkResource would round to, so the arena can use all
    // of it.
    if (size >= kLargePage) size = (size + kLargePage - 1) & ~(kLargePage - 1);
    // Reserving first means push_back cannot throw after the chunk exists, so no chunk goes
    // unrecorded.
    m_chunks.reserve(m_chunks.size() + 1);
    void* data = ExcelSheetBase::LargeChunks()->allocate(size, alignof(std::max_align_t));
    m_chunks.push_back(Chunk{data, size});
    m_next = static_cast<char*>(data);
    m_left = size;
    // The sizes run 1024, 2048 and so on, up to 32 MB.
    m_nextSize = std::min(m_nextSize * 2, kMostChunk);
  }
  const size_t pad = padding(m_next);
  char* at = m_next + pad;
  m_next = at + bytes;
  m_left -= pad + bytes;
  return at;
}

// Linear in the number of blocks, not the number of cells.
size_t CellRow::size() const {
  size_t n = 0;
  for (const Block& block : m_blocks) n += block.size();
  return n;
}

// Two binary searches: one for the first block whose last column is >= col, one for the place
// inside it. With blocks ending at 10 and 40, col 25 gives block 1. The empty() test also covers
// the single empty block that reserve leaves, whose back() would be invalid.
std::pair<size_t, size_t> CellRow::Locate(int32_t col) const {
  if (empty()) return {m_blocks.size(), 0};
  const auto block = std::lower_bound(m_blocks.begin(), m_blocks.end(), col,
                                      [](const Block& b, int32_t key) { return b.back().first < key; });
  if (block == m_blocks.end()) return {m_blocks.size(), 0};
  const auto at = std::lower_bound(block->begin(), block->end(), col,
                                   [](const value_type& entry, int32_t key) { return entry.first < key; });
  return {static_cast<size_t>(block - m_blocks.begin()), static_cast<size_t>(at - block->begin())};
}

CellRow::iterator CellRow::lower_bound(int32_t col) {
  const auto [block, at] = Locate(col);
  return iterator(&m_blocks, block, at);
}

CellRow::const_iterator CellRow::lower_bound(int32_t col) const {
  const auto [block, at] = Locate(col);
  return const_iterator(&m_blocks, block, at);
}

CellRow::iterator CellRow::find(int32_t col) {
  const iterator found = lower_bound(col);
  // lower_bound gives the first column >= col, so this is the entry only when the column matches.
  return found != end() && found->first == col ? found : end();
}

CellRow::const_iterator CellRow::find(int32_t col) const {
  const const_iterator found = lower_bound(col);
  return found != end() && found->first == col ? found : end();
}

// Capped at one block's worth, since later entries go into further blocks.
void CellRow::reserve(size_t n) {
  if (n == 0 || !empty()) return;
  if (m_blocks.empty()) m_blocks.emplace_back();
  m_blocks.front().reserve(std::min(n, kBlockSize));
}

ExcelCellPtr& CellRow::operator[](int32_t col) {
  // After the last entry: appended, in a new block when the last is full.
  if (empty() || m_blocks.back().back().first < col) {
    // The empty block left by reserve is reused here, because its size is below kBlockSize.
    if (m_blocks.empty() || m_blocks.back().size() >= kBlockSize) m_blocks.emplace_back();
    return m_blocks.back().emplace_back(col, nullptr).second;
  }
  auto [block, at] = Locate(col);
  Block* cells = &m_blocks[block];
  // Locate returned a block whose last column is >= col, so at lies inside it.
  if ((*cells)[at].first == col) return (*cells)[at].second;
  cells->emplace(cells->begin() + static_cast<std::ptrdiff_t>(at), col, nullptr);
  // The block now holds 513 entries and splits into 256 and 257. An entry at 300 moves to the next
  // block at 44.
  if (cells->size() > kBlockSize) {
    // A full block splits in two halves, so the next ones land in room.
    const size_t half = cells->size() / 2;
    Block upper(std::make_move_iterator(cells->begin() + static_cast<std::ptrdiff_t>(half)),
                std::make_move_iterator(cells->end()), m_blocks.get_allocator());
    cells->erase(cells->begin() + static_cast<std::ptrdiff_t>(half), cells->end());
    m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(block) + 1, std::move(upper));
    if (at >= half) {
      ++block;
      at -= half;
    }
    // Inserting into m_blocks can move the blocks, so the pointer is taken again.
    cells = &m_blocks[block];
  }
  return (*cells)[at].second;
}

void CellRow::ShiftFrom(int32_t from) {
  if (empty()) return;
  // Only the largest column can wrap round; it leaves the end first.
  std::optional<value_type> wrapped;
  // Only INT32_MAX wraps under Next, to INT32_MIN. After the increment it would sit at the end out
  // of order, so it is taken out first.
  if (m_blocks.back().back().first == INT32_MAX) {
    wrapped.emplace(std::move(m_blocks.back().back()));
    m_blocks.back().pop_back();
    if (m_blocks.back().empty()) m_blocks.pop_back();
  }
  // Incrementing every other column keeps their order, so no re-sorting is needed.
  for (auto entry = lower_bound(from); entry != end(); ++entry) entry->first = Next(entry->first);
  // The wrapped entry goes back only if INT32_MIN is free; otherwise the optional is destroyed
  // along with its cell.
  if (wrapped && find(INT32_MIN) == end()) (*this)[INT32_MIN] = std::move(wrapped->second);
}

// Read from the right in base 26: for "AB", B gives 2 and A gives 1 × 26, so 28 - 1 = 27.
int32_t ExcelSheetBase::CloNameToIdx(const std::string& letters) {
  if (letters.empty()) return -1;
  // Unsigned: long texts wrap round instead of overflowing.
  uint32_t sum = 0;
  uint32_t weight = 1;
  for (auto ch = letters.rbegin(); ch != letters.rend(); ++ch) {
    const int32_t code = static_cast<int32_t>(*ch);
    const int32_t value = (*ch >= 'a' && *ch <= 'z') ? code - 96 : code - 64;
    sum += weight * static_cast<uint32_t>(value);
    weight *= 26u;
  }
  return static_cast<int32_t>(sum - 1u);
}

// "B12": the digits start at 1, so the column is "B" and the row is 11, and the answer is 1. "12"
// leaves an empty column, so the answer is -1. A row "0" gives -1 through the unsigned wrap.
int32_t ExcelSheetBase::CellNameToIdx(std::string& cellName, int32_t& row) {
  std::string column = "A";
  row = 0;
  const size_t digit = cellName.find_first_of("0123456789");
  if (digit != std::string::npos) {
    column = cellName.substr(0, digit);
    const auto number = static_cast<int32_t>(std::strtol(cellName.c_str() + digit, nullptr, 10));
    row = static_cast<int32_t>(static_cast<uint32_t>(number) - 1u);
  }
  return CloNameToIdx(column);
}

// Bijective base 26: 28 gives r = 2 ('B'), then 1 ('A'), so "AB". 26 gives r = 0, which writes 'Z'
// and then stops at 0.
std::string ExcelSheetBase::IdxToCloName(int32_t n) {
  std::string letters;
  while (n > 0) {
    const int32_t r = n % 26;
    letters.insert(letters.begin(), r == 0 ? 'Z' : static_cast<char>('A' + r - 1));
    n = n / 26 - (r == 0 ? 1 : 0);
  }
  return letters;
}

std::string ExcelSheetBase::GetCellName(int32_t row, int32_t col) {
  // The row is widened to 64 bits, so INT32_MAX prints as 2147483648 without overflow.
  return IdxToCloName(Next(col)) + std::to_string(static_cast<int64_t>(row) + 1);
}

bool ExcelSheetBase::SetSheetName(const char* newName) {
  const std::string text = TextOf(newName);
  // With an owner the workbook decides, so it can compare against its other sheets; without one
  // only the format rule applies.
  if (owner != nullptr ? !owner->AcceptsSheetName(text.c_str(), this) : !ExcleBase::ValidSheetName(text.c_str())) {
    return false;
  }
  name = text;
  return true;
}

// A pure lookup: unlike AddCell it never makes a row or a cell, and it answers null when either is
// missing.
IExcleCell* ExcelSheetBase::GetCell(int32_t row, int32_t col) {
  const auto found = rows.find(row);
  if (found == rows.end()) return nullptr;
  const auto cell = found->second.find(col);
  return cell != found->second.end() ? cell->second.get() : nullptr;
}

IExcleCell* ExcelSheetBase::GetCell(int32_t row, const char* columnLetters) {
  return GetCell(row, CloNameToIdx(TextOf(columnLetters)));
}

IExcleCell* ExcelSheetBase::GetCell(const char* cellName) {
  std::string text = TextOf(cellName);
  int32_t row = 0;
  const int32_t col = CellNameToIdx(text, row);
  return GetCell(row, col);
}

IExcleCell* ExcelSheetBase::AddCell(int32_t row, int32_t col) {
  // An existing cell is kept and returned as it is; only an empty slot gets a new one.
  CellPtr& cell = AddCell(row)[col];
  if (!cell) cell = NewCell();
  minRow = std::min(minRow, row);
  maxRow = std::max(maxRow, row);
  minCol = std::min(minCol, col);
  maxCol = std::max(maxCol, col);
  return cell.get();
}

IExcleCell* ExcelSheetBase::AddCell(int32_t row, const char* columnLetters) {
  return AddCell(row, CloNameToIdx(TextOf(columnLetters)));
}

IExcleCell* ExcelSheetBase::AddCell(const char* cellName) {
  std::string text = TextOf(cellName);
  int32_t row = 0;
  const int32_t col = CellNameToIdx(text, row);
  return AddCell(row, col);
}

CellRow& ExcelSheetBase::AddCell(int32_t row) {
  // Sheets mostly grow at their last row: it is tried before a search.
  if (!rows.empty()) {
    const auto last = std::prev(rows.end());
    if (last->first == row) return last->second;
    if (last->first < row) {
      // Rows tend to hold as many cells as the one before: a new last row
      // takes room for that many at once instead of growing step by step.
      // What it leaves unused is at most the cells of the row before.
      const size_t before = last->second.size();
      // The end hint is exact here, since row is past the last key.
      CellRow& made = rows.try_emplace(rows.end(), row)->second;
      made.reserve(before);
      return made;
    }
  }
  // The pmr map builds the CellRow with the arena's allocator.
  return rows[row];
}

// Region rows 2..5 with an insert at 4: row2 becomes 6, row1 stays 2, so row 4 gets copies of row
// 3's cells within minCol..maxCol. An insert at 2 moves row1 to 3, so nothing is copied.
bool ExcelSheetBase::InsertRow(int32_t row) {
  ShiftKeys(rows, row);
  maxRow = Next(maxRow);
  for (CellRegion& region : mergedRegions) {
    if (region.row1 >= row) region.row1 = Next(region.row1);
    if (region.row2 >= row) region.row2 = Next(region.row2);
    if (region.row1 < row && row <= region.row2) {
      // The new row inside a region takes the styles of the row above.
      const auto above = rows.find(Prev(row));
      if (above == rows.end()) continue;
      std::vector<std::pair<int32_t, ExcelCellBase*>> sources;
      for (auto& [col, cell] : above->second) {
        if (col >= minCol && col <= maxCol) sources.emplace_back(col, cell.get());
      }
      for (auto& [col, source] : sources) {
        if (auto* made = dynamic_cast<ExcelCellBase*>(AddCell(row, col)); made != nullptr) {
          made->CopyOtherCell(source, false);
        }
      }
    }
  }
  ShiftKeys(rowHeights, row);
  // ShiftKeys has already moved the old height of this row up by one; the new row takes the height
  // of the row above.
  if (const auto above = rowHeights.find(Prev(row)); above != rowHeights.end()) rowHeights[row] = above->second;
  return true;
}

// The same steps as InsertRow, but for columns: each row shifts through CellRow::ShiftFrom, and
// the copies come from the column on the left.
bool ExcelSheetBase::InsertClo(int32_t col) {
  for (auto& [rowIndex, cells] : rows) ShiftKeys(cells, col);
  maxCol = Next(maxCol);
  for (CellRegion& region : mergedRegions) {
    if (region.col1 >= col) region.col1 = Next(region.col1);
    if (region.col2 >= col) region.col2 = Next(region.col2);
    if (region.col1 < col && col <= region.col2) {
      std::vector<std::pair<int32_t, ExcelCellBase*>> sources;
      for (auto& [rowIndex, cells] : rows) {
        // Only rows within the used range supply cells.
        if (rowIndex < minRow || rowIndex > maxRow) continue;
        if (const auto left = cells.find(Prev(col)); left != cells.end()) {
          sources.emplace_back(rowIndex, left->second.get());
        }
      }
      for (auto& [rowIndex, source] : sources) {
        if (auto* made = dynamic_cast<ExcelCellBase*>(AddCell(rowIndex, col)); made != nullptr) {
          made->CopyOtherCell(source, false);
        }
      }
    }
  }
  ShiftKeys(colWidths, col);
  if (const auto left = colWidths.find(Prev(col)); left != colWidths.end()) colWidths[col] = left->second;
  return true;
}

bool ExcelSheetBase::InsertClo(const char* columnLetters) { return InsertClo(CloNameToIdx(TextOf(columnLetters))); }

bool ExcelSheetBase::SetIndex(uint32_t newIndex) {
  // false without an owner; the workbook does the reordering.
  return owner != nullptr && owner->ChangeWorksheetIndex(this, newIndex);
}

bool ExcelSheetBase::MergeCells(const char* ref) {
  std::vector<std::string> parts;
  SplitString(TextOf(ref), ":", parts);
  // "A1:B2" is split into two names; "A1" and "A1:B2:C3" are refused.
  if (parts.size() != 2) return false;
  return MergeCells(parts[0].c_str(), parts[1].c_str());
}

bool ExcelSheetBase::MergeCells(const char* first, const char* second) {
  std::string a = TextOf(first);
  std::string b = TextOf(second);
  int32_t r1 = 0;
  int32_t r2 = 0;
  const int32_t c1 = CellNameToIdx(a, r1);
  const int32_t c2 = CellNameToIdx(b, r2);
  return MergeCells(r1, c1, r2, c2);
}

bool ExcelSheetBase::MergeCells(int32_t r1, int32_t c1, int32_t r2, int32_t c2) {
  // (0,0,0,0) is a single cell and is refused; (3,3,1,5) passes because c2 > c1, and Ordered then
  // sorts the corners for the overlap test.
  if (r2 <= r1 && c2 <= c1) return false;
  // Regions never overlap: spreadsheet programs report overlapping merges as
  // a damaged file. The corners are stored as passed.
  const Span rows1 = Ordered(r1, r2);
  const Span cols1 = Ordered(c1, c2);
  for (const CellRegion& region : mergedRegions) {
    if (Meets(rows1, Ordered(region.row1, region.row2)) && Meets(cols1, Ordered(region.col1, region.col2))) {
      return false;
    }
  }
  // row1 may exceed row2, and InsertRow and InsertClo shift each corner separately.
  mergedRegions.push_back(CellRegion{r1, c1, r2, c2});
  return true;
}

bool ExcelSheetBase::SetRowHeight(int32_t row, int32_t height) {
  // The row gets an entry even when it has no cells.
  AddCell(row);
  rowHeights[row] = height;
  return true;
}

bool ExcelSheetBase::SetCloWidht(int32_t col, int32_t width) {
  // Unlike SetRowHeight, no row or cell is made.
  colWidths[col] = width;
  return true;
}

bool ExcelSheetBase::SetCloWidht(const char* columnLetters, int32_t width) {
  return SetCloWidht(CloNameToIdx(TextOf(columnLetters)), width);
}
