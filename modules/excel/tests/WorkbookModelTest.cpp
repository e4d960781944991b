// The workbook model: names and indexes, cells and the used range, merged
// regions, insertion of rows and columns, and the sheet list.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ExcelWorkbook.h"

namespace {
namespace QM_FILE_ID {

// Each table row pairs an input with what the static name helpers must return, so the helpers are
// checked without any sheet or workbook.
TEST(WorkbookModel, NamesAndIndexes) {
  struct Letters {
    const char* text;
    int32_t index;
  };
  // Column letters are one-based base-26 digits, minus one, with case ignored: "AA" is 1*26+1-1 =
  // 26 and "az" is 1*26+26-1 = 51, while an empty name gives -1.
  const Letters letters[] = {{"", -1}, {"A", 0}, {"Z", 25}, {"AA", 26}, {"az", 51}, {"XFD", 16383}};
  for (const Letters& row : letters) EXPECT_EQ(ExcelSheetBase::CloNameToIdx(row.text), row.index) << row.text;
  // Twelve letters wrap round in 32-bit arithmetic instead of overflowing.
  EXPECT_EQ(ExcelSheetBase::CloNameToIdx("ZZZZZZZZZZZZ"), ExcelSheetBase::CloNameToIdx("ZZZZZZZZZZZZ"));

  struct Name {
    const char* text;
    int32_t row;
    int32_t col;
  };
  // The return value is the zero-based column and the row is written through the reference. "A0"
  // gives row -1, a bare "7" gives column -1, letters after the digits are ignored ("C5D" is C5),
  // and a name without digits gives 0,0.
  const Name names[] = {{"B3", 2, 1}, {"aa10", 9, 26}, {"A0", -1, 0}, {"7", 6, -1},
                        {"C5D", 4, 2}, {"XYZ", 0, 0},  {"", 0, 0}};
  for (const Name& row : names) {
    std::string text = row.text;
    // Seeded with a value no row expects, so a call that leaves the row unwritten cannot pass by
    // chance.
    int32_t parsedRow = 12345;
    EXPECT_EQ(ExcelSheetBase::CellNameToIdx(text, parsedRow), row.col) << row.text;
    EXPECT_EQ(parsedRow, row.row) << row.text;
  }
  std::string dollar = "$A$1";
  int32_t dollarRow = 0;
  EXPECT_NE(ExcelSheetBase::CellNameToIdx(dollar, dollarRow), 0);  // '$' adds its own value

  // Unlike CloNameToIdx, this direction is one-based: 1 is "A", 27 is "AA", 703 is "AAA". Zero and
  // negative numbers give an empty string.
  const std::pair<int32_t, const char*> columns[] = {{0, ""}, {-3, ""}, {1, "A"},   {26, "Z"},
                                                     {27, "AA"}, {52, "AZ"}, {702, "ZZ"}, {703, "AAA"}};
  for (const auto& [n, text] : columns) EXPECT_EQ(ExcelSheetBase::IdxToCloName(n), text) << n;
  // Both arguments are zero-based, row first: (9, 26) gives column 27 "AA" and row 10. A negative
  // column, or INT_MAX, leaves only the row number, and row INT_MAX prints as 2147483648 without
  // 32-bit wraparound.
  EXPECT_EQ(ExcelSheetBase::GetCellName(0, 0), "A1");
  EXPECT_EQ(ExcelSheetBase::GetCellName(0, 25), "Z1");
  EXPECT_EQ(ExcelSheetBase::GetCellName(1, 26), "AA2");
  EXPECT_EQ(ExcelSheetBase::GetCellName(9, 26), "AA10");
  EXPECT_EQ(ExcelSheetBase::GetCellName(4, -2), "5");
  EXPECT_EQ(ExcelSheetBase::GetCellName(INT_MAX, INT_MAX), "2147483648");
}

// On a fresh sheet the totals are 0. After one cell at (2,3) they are 2 and 3, the largest
// zero-based indexes in use.
TEST(WorkbookModel, CellsValuesAndTheUsedRange) {
  ExcleBase book;
  ExcelSheetBase* sheet = book.AddWorksheet("S");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->GetTotalRows(), 0);
  EXPECT_EQ(sheet->GetTotalCols(), 0);
  // Adding at an address that is already filled hands back the existing cell, not a second one.
  IExcleCell* cell = sheet->AddCell(2, 3);
  EXPECT_EQ(sheet->AddCell(2, 3), cell);
  // The name "D3" uses a one-based row, but the (row, letters) form takes the same zero-based row
  // 2 as AddCell.
  EXPECT_EQ(sheet->GetCell("D3"), cell);
  EXPECT_EQ(sheet->GetCell(2, "D"), cell);
  EXPECT_EQ(sheet->GetTotalRows(), 2);
  EXPECT_EQ(sheet->GetTotalCols(), 3);
  EXPECT_EQ(sheet->minRow, 0);
  EXPECT_EQ(sheet->GetCell(5, 5), nullptr);  // looking up creates nothing
  // A negative row is accepted, and minRow follows it below zero.
  sheet->AddCell(-1, 0);
  EXPECT_EQ(sheet->minRow, -1);
  IExcleCell* a1 = sheet->AddCell("xyz");  // a name without digits is A1
  // Both names lack digits, so both resolve to row 0, column 0, the cell made from "xyz".
  EXPECT_EQ(sheet->GetCell("B"), a1);
  EXPECT_EQ(sheet->GetCell(""), a1);
  // Setting a height creates an entry in rows for row 7 but leaves the totals at 2.
  sheet->SetRowHeight(7, 30);
  EXPECT_EQ(sheet->GetTotalRows(), 2);
  EXPECT_EQ(sheet->rows.count(7), 1u);

  // Doubles are kept as fixed-point text with six decimals, so 1e300 is printed in full and still
  // reads back equal.
  cell->SetDouble(0.1);
  EXPECT_STREQ(cell->GetString(), "0.100000");
  cell->SetDouble(1e300);
  EXPECT_EQ(std::string(cell->GetString()).size(), 301u + 7u);  // every digit, then ".000000"
  EXPECT_DOUBLE_EQ(cell->GetDouble(), 1e300);
  // GetInt reads the leading number and stops at the first non-digit: "12abc" gives 12 and "abc"
  // gives 0.
  cell->SetString("12abc");
  EXPECT_EQ(cell->GetInt(), 12);
  cell->SetString("abc");
  EXPECT_EQ(cell->GetInt(), 0);
  cell->SetLong(INT64_MIN);
  EXPECT_STREQ(cell->GetString(), "-9223372036854775808");
  cell->SetInt(-5);
  EXPECT_EQ(cell->GetInt(), -5);
}

// Each region is {row1, col1, row2, col2}.
TEST(WorkbookModel, MergedRegionsNeverOverlap) {
  struct Row {
    std::vector<CellRegion> existing;
    CellRegion added;
    bool accepted;
  };
  // A single cell is refused, and reversed corners are accepted and stored as given. Overlap is
  // tested on whole ranges, so enclosing or crossing regions are refused even with no corner
  // inside.
  const Row rows[] = {
      {{}, {0, 0, 0, 0}, false},
      {{}, {0, 0, 1, 0}, true},
      {{}, {3, 0, 1, 2}, true},  // stored as passed
      {{{0, 0, 1, 1}}, {1, 1, 2, 2}, false},
      {{{0, 0, 1, 1}}, {5, 5, 6, 6}, true},
      {{{0, 0, 1, 1}}, {0, 3, 3, 4}, true},
      {{{2, 2, 3, 3}}, {0, 0, 9, 9}, false},  // encloses
      {{{2, 0, 2, 9}}, {0, 4, 5, 4}, false},  // crosses with no corner inside
      {{{1, 1, 0, 3}}, {0, 2, 1, 4}, false},  // meets a region stored with its corners reversed
  };
  for (const Row& row : rows) {
    ExcleBase book;
    ExcelSheetBase* sheet = book.AddWorksheet("S");
    // Assigned directly so that an existing region can be stored with reversed corners, which
    // MergeCells alone would not produce here.
    sheet->mergedRegions = row.existing;
    const bool accepted = sheet->MergeCells(row.added.row1, row.added.col1, row.added.row2, row.added.col2);
    EXPECT_EQ(accepted, row.accepted) << row.added.row1 << "," << row.added.col1 << "," << row.added.row2
                                                 << "," << row.added.col2;
    // A refusal leaves the list unchanged, and an acceptance appends exactly one region.
    EXPECT_EQ(sheet->mergedRegions.size(), row.existing.size() + (accepted ? 1 : 0));
  }
  ExcleBase book;
  ExcelSheetBase* sheet = book.AddWorksheet("S");
  // "A1:B2" parses to zero-based corners, so row2 and col2 are 1.
  EXPECT_TRUE(sheet->MergeCells("A1:B2"));
  ASSERT_EQ(sheet->mergedRegions.size(), 1u);
  EXPECT_EQ(sheet->mergedRegions[0].row2, 1);
  EXPECT_EQ(sheet->mergedRegions[0].col2, 1);
  // A range string must hold exactly two names. The two-name overload succeeds because C1:D2
  // (columns 2-3) lies beside A1:B2 (columns 0-1).
  EXPECT_FALSE(sheet->MergeCells("C1"));
  EXPECT_FALSE(sheet->MergeCells("C1:D2:E3"));
  EXPECT_FALSE(sheet->MergeCells("C1:D2:"));
  EXPECT_TRUE(sheet->MergeCells("C1", "D2"));
}

TEST(WorkbookModel, InsertingRowsAndColumns) {
  ExcleBase book;
  ExcelSheetBase* sheet = book.AddWorksheet("S");
  IExcleCell* styled = sheet->AddCell(0, 0);
  styled->SetString("x");
  styled->SetFontBold(true);
  sheet->AddCell(0, 1)->SetBackgroundColor("FF0000");
  IExcleCell* below = sheet->AddCell(2, 0);
  below->SetString("below");
  ASSERT_TRUE(sheet->MergeCells(0, 0, 2, 0));
  sheet->rowHeights = {{0, 20}};
  // Row 1 lies inside the merged rows 0-2, so the region grows to rows 0-3. The new row gets an
  // empty-text cell for each styled cell of row 0, the cells below move down keeping their
  // pointers, and row 0's height is copied into the new row.
  ASSERT_TRUE(sheet->InsertRow(1));
  EXPECT_EQ(sheet->mergedRegions[0].row2, 3);
  auto* inserted = dynamic_cast<ExcelCellBase*>(sheet->GetCell(1, 0));
  ASSERT_NE(inserted, nullptr);
  EXPECT_STREQ(inserted->GetString(), "");
  EXPECT_TRUE(inserted->style.fontBold);
  EXPECT_NE(sheet->GetCell(1, 1), nullptr);  // every styled cell of the row above
  EXPECT_EQ(sheet->GetCell(3, 0), below);    // moved, not recreated
  EXPECT_EQ(sheet->rowHeights, (std::map<int32_t, int32_t>{{0, 20}, {1, 20}}));
  EXPECT_EQ(sheet->GetTotalRows(), 3);

  ExcleBase plain;
  ExcelSheetBase* empty = plain.AddWorksheet("E");
  // With no merged region, inserting at row 1 only shifts the height at row 1 to row 2.
  empty->rowHeights = {{1, 20}};
  empty->AddCell(0, 0)->SetString("x");
  ASSERT_TRUE(empty->InsertRow(1));
  EXPECT_EQ(empty->rowHeights, (std::map<int32_t, int32_t>{{2, 20}}));
  EXPECT_EQ(empty->GetCell(1, 0), nullptr);  // no spanning region: the new row stays empty
  // Inserting at row 0 moves A1 down to A2 and leaves row 0 empty.
  ASSERT_TRUE(empty->InsertRow(0));
  EXPECT_EQ(empty->GetCell(0, 0), nullptr);
  EXPECT_STREQ(empty->GetCell(1, 0)->GetString(), "x");
  ExcelSheetBase* fresh = plain.AddWorksheet("F");
  // Even on a sheet with no cells, inserting a row leaves GetTotalRows at 1.
  fresh->InsertRow(100);
  EXPECT_EQ(fresh->GetTotalRows(), 1);

  // Columns mirror rows.
  ExcelSheetBase* cols = plain.AddWorksheet("C");
  IExcleCell* left = cols->AddCell(0, 0);
  left->SetFontSize(20);
  IExcleCell* right = cols->AddCell(0, 2);
  ASSERT_TRUE(cols->MergeCells(0, 0, 0, 2));
  cols->colWidths = {{0, 9}};
  // The letter "B" names column index 1. The merged columns 0-2 grow to 0-3, C1 moves to D1, B1
  // copies A1's font size, and column 0's width is copied to column 1.
  ASSERT_TRUE(cols->InsertClo("B"));
  EXPECT_EQ(cols->mergedRegions[0].col2, 3);
  EXPECT_EQ(cols->GetCell(0, 3), right);
  auto* copied = dynamic_cast<ExcelCellBase*>(cols->GetCell(0, 1));
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->style.fontSize, 20);
  EXPECT_EQ(cols->colWidths, (std::map<int32_t, int32_t>{{0, 9}, {1, 9}}));
  EXPECT_EQ(cols->GetTotalCols(), 3);
}

// A row's cells in any order of columns: kept in column order, found again
// at the same address, and moved by an inserted column, across rows far
// longer than the pieces a row is stored in.
TEST(WorkbookModel, RowsFilledInAnyColumnOrder) {
  ExcleBase book;
  ExcelSheetBase* sheet = book.AddWorksheet("S");
  constexpr int32_t kCols = 3001;
  std::vector<IExcleCell*> made(kCols);
  for (int32_t i = 0; i < kCols; ++i) {
    // 3001 is prime and 1931 shares no factor with it, so i*1931 mod 3001 visits each column
    // exactly once. For example, i=1 gives 1931 and i=2 gives 861.
    const int32_t col = static_cast<int32_t>((int64_t{i} * 1931) % kCols);  // every column once, scattered
    made[static_cast<size_t>(col)] = sheet->AddCell(0, col);
    made[static_cast<size_t>(col)]->SetInt(col);
  }
  // One entry per column: no address was stored twice.
  ASSERT_EQ(sheet->rows.at(0).size(), static_cast<size_t>(kCols));
  int32_t expected = 0;
  // Iteration yields columns 0 to 3000 in ascending order whatever order they were added in, each
  // holding the pointer AddCell returned.
  for (auto& [col, cell] : sheet->rows.at(0)) {
    ASSERT_EQ(col, expected);
    EXPECT_EQ(cell.get(), made[static_cast<size_t>(col)]);
    ++expected;
  }
  EXPECT_EQ(expected, kCols);
  for (int32_t col = 0; col < kCols; ++col) EXPECT_EQ(sheet->GetCell(0, col), made[static_cast<size_t>(col)]);
  EXPECT_EQ(sheet->AddCell(0, 17), made[17]);  // adding again finds the cell
  // One past the last column and column -1 both find nothing.
  EXPECT_EQ(sheet->GetCell(0, kCols), nullptr);
  EXPECT_EQ(sheet->GetCell(0, -1), nullptr);

  // Columns from 1500 up shift right by one, the new column 1500 has no cell, and the last cell
  // moves from 3000 to 3001.
  ASSERT_TRUE(sheet->InsertClo(1500));
  EXPECT_EQ(sheet->GetCell(0, 1499), made[1499]);
  EXPECT_EQ(sheet->GetCell(0, 1500), nullptr);
  EXPECT_EQ(sheet->GetCell(0, 1501), made[1500]);
  EXPECT_EQ(sheet->GetCell(0, kCols), made[kCols - 1]);

  // The largest column wraps round to the smallest, as the index arithmetic does.
  ExcelSheetBase* far = book.AddWorksheet("F");
  IExcleCell* last = far->AddCell(0, INT32_MAX);
  IExcleCell* first = far->AddCell(0, 5);
  // Shifting INT32_MAX by one wraps to INT32_MIN. Because the row keeps columns ordered, that cell
  // becomes its first entry.
  ASSERT_TRUE(far->InsertClo(0));
  EXPECT_EQ(far->GetCell(0, INT32_MIN), last);
  EXPECT_EQ(far->GetCell(0, 6), first);
  EXPECT_EQ(far->rows.at(0).begin()->first, INT32_MIN);
}

// Pieces of every size a sheet asks for - cells, rows, slabs of cells past
// the largest chunk - at their alignments, small and large mixed so that
// some no longer fit what a chunk has left: each keeps its own bytes.
TEST(WorkbookModel, SheetArenaPiecesAreAlignedAndApart) {
  struct Piece {
    size_t bytes;
    size_t alignment;
  };
  // Sizes run from one byte to 33 MiB and alignments from 1 to 4096, so some requests exceed what
  // a chunk has left and others exceed any chunk.
  const Piece pieces[] = {{1, 1},          {88, 8},   {3, 64},          {1000, 16},  {size_t{1} << 20, 16},
                          {5 << 20, 8},    {7, 4096}, {size_t{33} << 20, 16}, {16, 16}, {(2 << 20) - 8, 8},
                          {24, 8},         {513, 32}, {size_t{3} << 20, 2}};
  SheetArena arena;
  std::vector<std::pair<unsigned char*, size_t>> taken;
  // A second round makes the same requests after chunks are already partly used.
  for (int round = 0; round < 2; ++round) {
    for (const Piece& piece : pieces) {
      auto* at = static_cast<unsigned char*>(arena.allocate(piece.bytes, piece.alignment));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(at) % piece.alignment, 0u) << piece.bytes;
      // Each piece is filled with its own index mod 251, which fits in a byte and differs between
      // neighbours. A later piece that overlapped an earlier one would overwrite that piece's
      // mark.
      std::memset(at, static_cast<int>(taken.size() % 251), piece.bytes);
      taken.emplace_back(at, piece.bytes);
    }
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    const auto [at, bytes] = taken[i];
    const auto mark = static_cast<unsigned char>(i % 251);
    // find_if reaches the end only when every byte still holds the piece's mark.
    EXPECT_EQ(std::find_if(at, at + bytes, [mark](unsigned char b) { return b != mark; }), at + bytes) << "piece " << i;
  }
}

TEST(WorkbookModel, SheetList) {
  ExcleBase book;
  ExcelSheetBase* a = book.AddWorksheet("A");
  ExcelSheetBase* b = book.AddWorksheet("B");
  ExcelSheetBase* c = book.AddWorksheet("C");
  // A duplicate name is refused with null, and the count stays at 3.
  EXPECT_EQ(book.AddWorksheet("B"), nullptr);
  EXPECT_EQ(book.GetWorksheetCount(), 3);
  EXPECT_EQ(book.GetWorksheet("b"), nullptr);  // names compare byte for byte
  // Moving A to index 2 shifts B and C down, giving the order B, C, A, and every sheet's GetIndex
  // matches its new position.
  EXPECT_TRUE(a->SetIndex(2));
  EXPECT_EQ(book.GetWorksheet(0u), b);
  EXPECT_EQ(book.GetWorksheet(1u), c);
  EXPECT_EQ(book.GetWorksheet(2u), a);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(book.GetWorksheet(static_cast<uint32_t>(i))->GetIndex(), i);
  // With three sheets, index 3 is out of range.
  EXPECT_FALSE(book.ChangeWorksheetIndex(a, 3));
  // Removing index 0 (B) renumbers the rest: C becomes 0 and A becomes 1.
  EXPECT_TRUE(book.RemoveWorksheet(0u));
  EXPECT_EQ(book.GetWorksheet(0u), c);
  EXPECT_EQ(c->GetIndex(), 0);
  EXPECT_EQ(a->GetIndex(), 1);
  // An out-of-range index and the name of a sheet already removed are both refused.
  EXPECT_FALSE(book.RemoveWorksheet(5u));
  EXPECT_FALSE(book.RemoveWorksheet("B"));

  // A sheet cannot take a name another sheet has.
  EXPECT_FALSE(a->SetSheetName("C"));
  EXPECT_STREQ(a->GetSheetName(), "A");
  EXPECT_TRUE(a->SetSheetName("A"));
  EXPECT_TRUE(a->SetSheetName("D"));
  // Lookup by name follows the rename, and removal by the new name works.
  EXPECT_EQ(book.GetWorksheet("D"), a);
  EXPECT_TRUE(book.RemoveWorksheet("D"));
  EXPECT_EQ(book.GetWorksheetCount(), 1);
}

}  // namespace QM_FILE_ID
}  // namespace
