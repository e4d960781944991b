// The sheet of the workbook model: cells keyed by row and column, row heights,
// column widths and merged regions, and the conversions between A1 names and
// indexes.
//
// Rows and columns are 0-based signed indexes and are never range-checked:
// negative ones are stored like any other. The used range (minRow..maxRow,
// minCol..maxCol) only widens as cells are added and starts at (0,0)-(0,0),
// so GetTotalRows reports the largest row index reached, not a count.
//
// Every overload that takes a name or column letters converts it and calls
// the integer form through the interface, so a subclass that replaces the
// integer form serves every form. Cells are owned by their sheet and keep
// their address for the sheet's life: inserting rows or columns moves them
// to new keys without recreating them.
//
// Merged regions never overlap: a region whose rectangle meets an existing
// one is refused.
#ifndef QM_MODULES_EXCEL_EXCELSHEET_H
#define QM_MODULES_EXCEL_EXCELSHEET_H

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ExcelCell.h"

class ExcleBase;

// A sheet's memory for its cells and rows: handed out in order and given
// back only all at once, with the sheet (cells are never removed before
// their sheet). Chunks double up to a bound; from 2 MB on they are whole
// large pages (see ExcelSheetBase::LargeChunks) and hold nothing but what
// was asked for, so a big sheet is filled a large page at a time.
class SheetArena final : public std::pmr::memory_resource {
 public:
  SheetArena() = default;
  ~SheetArena() override;
  SheetArena(const SheetArena&) = delete;
  SheetArena& operator=(const SheetArena&) = delete;

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  struct Chunk {
    void* data;
    size_t size;
  };
  std::vector<Chunk> m_chunks;
  char* m_next = nullptr;  // the free rest of the newest chunk
  size_t m_left = 0;
  size_t m_nextSize = 1024;
};

// Cells live in their sheet's arena: they are never removed before their
// sheet, so nothing is freed one by one, and one allocation serves many
// cells. A cell's owner only destroys it.
struct ExcelCellDelete {
  void operator()(ExcelCellBase* cell) const noexcept { cell->~ExcelCellBase(); }
};
using ExcelCellPtr = std::unique_ptr<ExcelCellBase, ExcelCellDelete>;

// The cells of one row by column, in column order, with the lookups of a
// map. Entries sit in sorted blocks of bounded size: a row costs 16 bytes a
// cell, appending in column order (how files and most scripts fill rows) is
// a push at the end, and a cell added anywhere else moves at most a block,
// whatever order the columns come in. The blocks come from the memory the
// row is given (a sheet's rows: the sheet's arena).
class CellRow {
 public:
  using value_type = std::pair<int32_t, ExcelCellPtr>;
  using Block = std::pmr::vector<value_type>;
  using allocator_type = std::pmr::polymorphic_allocator<value_type>;

  CellRow() = default;
  explicit CellRow(const allocator_type& allocator) : m_blocks(allocator) {}
  CellRow(CellRow&& other, const allocator_type& allocator) : m_blocks(std::move(other.m_blocks), allocator) {}

  template <bool Const>
  class Iter {
   public:
    using Blocks = std::conditional_t<Const, const std::pmr::vector<Block>, std::pmr::vector<Block>>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    Iter() = default;
    Iter(Blocks* blocks, size_t block, size_t at) : m_blocks(blocks), m_block(block), m_at(at) {}
    operator Iter<true>() const
      requires(!Const)
    { return Iter<true>(m_blocks, m_block, m_at); }
    reference operator*() const { return (*m_blocks)[m_block][m_at]; }
    auto* operator->() const { return &**this; }
    Iter& operator++() {
      if (++m_at == (*m_blocks)[m_block].size()) {
        ++m_block;
        m_at = 0;
      }
      return *this;
    }
    bool operator==(const Iter& other) const { return m_block == other.m_block && m_at == other.m_at; }

   private:
    Blocks* m_blocks = nullptr;
    size_t m_block = 0;
    size_t m_at = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  iterator begin() { return empty() ? end() : iterator(&m_blocks, 0, 0); }
  iterator end() { return iterator(&m_blocks, m_blocks.size(), 0); }
  const_iterator begin() const { return empty() ? end() : const_iterator(&m_blocks, 0, 0); }
  const_iterator end() const { return const_iterator(&m_blocks, m_blocks.size(), 0); }
  bool empty() const { return m_blocks.empty() || m_blocks.front().empty(); }
  size_t size() const;
  size_t count(int32_t col) const { return find(col) != end() ? 1u : 0u; }
  // The entry of col, or end().
  iterator find(int32_t col);
  const_iterator find(int32_t col) const;
  // The first entry whose column is col or after it.
  iterator lower_bound(int32_t col);
  const_iterator lower_bound(int32_t col) const;
  // The entry of col, made (holding no cell) when missing; valid until the
  // row next changes.
  ExcelCellPtr& operator[](int32_t col);
  // Room for n entries while the row has no cells, so a row filled at once
  // is allocated once and exactly.
  void reserve(size_t n);
  // Moves every column >= from one place up, as inserting a column does; a
  // column that wraps round past the largest index onto one in use is
  // dropped.
  void ShiftFrom(int32_t from);

 private:
  static constexpr size_t kBlockSize = 512;
  // Where col is or would go: the block (its last entry is >= col) and the
  // place in it; the block is m_blocks.size() when col is after every entry.
  std::pair<size_t, size_t> Locate(int32_t col) const;

  // In column order; none empty, but for the one block reserve makes.
  std::pmr::vector<Block> m_blocks;
};

struct CellRegion {
  int32_t row1 = 0;
  int32_t col1 = 0;
  int32_t row2 = 0;
  int32_t col2 = 0;
};

// The sheet interface the script layer reaches sheets through; slot order fixed.
class IExcelSheet {
 public:
  virtual int32_t GetTotalRows() = 0;
  virtual int32_t GetTotalCols() = 0;
  virtual const char* GetSheetName() = 0;
  virtual bool SetSheetName(const char* name) = 0;
  virtual IExcleCell* GetCell(int32_t row, int32_t col) = 0;
  virtual IExcleCell* GetCell(int32_t row, const char* columnLetters) = 0;
  virtual IExcleCell* GetCell(const char* name) = 0;
  virtual IExcleCell* AddCell(int32_t row, int32_t col) = 0;
  virtual IExcleCell* AddCell(int32_t row, const char* columnLetters) = 0;
  virtual IExcleCell* AddCell(const char* name) = 0;
  virtual bool InsertRow(int32_t row) = 0;
  virtual bool InsertClo(int32_t col) = 0;
  virtual bool InsertClo(const char* columnLetters) = 0;
  virtual int32_t GetIndex() = 0;
  virtual bool SetIndex(uint32_t index) = 0;
  virtual bool MergeCells(const char* ref) = 0;
  virtual bool MergeCells(const char* first, const char* second) = 0;
  virtual bool MergeCells(int32_t r1, int32_t c1, int32_t r2, int32_t c2) = 0;
  virtual bool SetRowHeight(int32_t row, int32_t height) = 0;
  virtual bool SetCloWidht(int32_t col, int32_t width) = 0;
  virtual bool SetCloWidht(const char* columnLetters, int32_t width) = 0;

 protected:
  ~IExcelSheet() = default;
};

class ExcelSheetBase : public IExcelSheet {
 public:
  ExcelSheetBase(int32_t index, ExcleBase* owner) : index(index), owner(owner) {}

  int32_t GetTotalRows() override { return maxRow; }
  int32_t GetTotalCols() override { return maxCol; }
  const char* GetSheetName() override { return name.c_str(); }
  // Refused (false, nothing changed) when the workbook does not accept the
  // name (ExcleBase::AcceptsSheetName): one the format forbids, or one that
  // another sheet has already, letter case aside.
  bool SetSheetName(const char* newName) override;
  IExcleCell* GetCell(int32_t row, int32_t col) override;
  IExcleCell* GetCell(int32_t row, const char* columnLetters) override;
  IExcleCell* GetCell(const char* cellName) override;
  IExcleCell* AddCell(int32_t row, int32_t col) override;
  IExcleCell* AddCell(int32_t row, const char* columnLetters) override;
  IExcleCell* AddCell(const char* cellName) override;
  bool InsertRow(int32_t row) override;
  bool InsertClo(int32_t col) override;
  bool InsertClo(const char* columnLetters) override;
  int32_t GetIndex() override { return index; }
  bool SetIndex(uint32_t newIndex) override;
  bool MergeCells(const char* ref) override;
  bool MergeCells(const char* first, const char* second) override;
  bool MergeCells(int32_t r1, int32_t c1, int32_t r2, int32_t c2) override;
  bool SetRowHeight(int32_t row, int32_t height) override;
  bool SetCloWidht(int32_t col, int32_t width) override;
  bool SetCloWidht(const char* columnLetters, int32_t width) override;

  virtual ~ExcelSheetBase() = default;

  // Makes sure the row has an entry (with no cells); the used range stays.
  CellRow& AddCell(int32_t row);

  // Column letters to index ("A" 0, "AA" 26); -1 for empty text. Letters of
  // either case count 1 to 26; other characters add their own code values.
  static int32_t CloNameToIdx(const std::string& letters);
  // Parses an A1 name: answers the column, writes the row. A name without
  // digits stands for A1.
  static int32_t CellNameToIdx(std::string& cellName, int32_t& row);
  // A 1-based column number to letters; empty for n <= 0.
  static std::string IdxToCloName(int32_t n);
  // The A1 name of a 0-based position.
  static std::string GetCellName(int32_t row, int32_t col);

  // Where the arena takes its memory: pieces of 2 MB and more are asked to
  // be backed by large pages, so a big sheet is not built one page fault
  // per 4 KB of cells. Such a piece spans whole large pages: a page only
  // partly used still counts whole once touched.
  static std::pmr::memory_resource* LargeChunks();

  using CellDelete = ExcelCellDelete;
  using CellPtr = ExcelCellPtr;
  using Row = CellRow;

  // Moves every key >= from one place up (highest first, so no key
  // collides); how rows and columns make room for an inserted one.
  template <typename Map>
  static void ShiftKeys(Map& map, int32_t from) {
    std::vector<int32_t> keys;
    for (auto it = map.lower_bound(from); it != map.end(); ++it) keys.push_back(it->first);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
      auto node = map.extract(*key);
      node.key() = static_cast<int32_t>(static_cast<uint32_t>(*key) + 1u);
      map.insert(std::move(node));
    }
  }
  static void ShiftKeys(CellRow& row, int32_t from) { row.ShiftFrom(from); }

  std::string name;
  int32_t index;
  int32_t minRow = 0;
  int32_t minCol = 0;
  int32_t maxRow = 0;
  int32_t maxCol = 0;
  SheetArena arena;  // before rows: outlives every cell
  std::pmr::map<int32_t, Row> rows{&arena};
  std::map<int32_t, int32_t> rowHeights;
  std::map<int32_t, int32_t> colWidths;
  std::vector<CellRegion> mergedRegions;
  ExcleBase* owner;  // not owned

 protected:
  // A new empty cell of the sheet's kind, for AddCell.
  virtual CellPtr NewCell() { return MakeCell<ExcelCellBase>(); }
  template <typename Cell, typename... Args>
  CellPtr MakeCell(Args&&... args) {
    return CellPtr(new (arena.allocate(sizeof(Cell), alignof(Cell))) Cell(std::forward<Args>(args)...));
  }
};

#endif  // QM_MODULES_EXCEL_EXCELSHEET_H
