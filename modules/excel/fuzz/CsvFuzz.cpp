// The CSV reader over arbitrary bytes: no crash, no leak, and what it read
// writes and reads back as the same cells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ExcelCsv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  ExcelCsv book;
  ExcelCsv::Parse(std::string_view(reinterpret_cast<const char*>(bytes), size), *book.GetWorksheet(0u));
  ExcelSheetBase& sheet = *book.GetWorksheet(0u);
  // Rows and columns are bounded by the input, so the writer's grid is too.
  if (sheet.GetTotalRows() > static_cast<int32_t>(size) || sheet.GetTotalCols() > static_cast<int32_t>(size)) std::abort();
  const std::string written = ExcelCsv::Format(sheet);
  ExcelCsv again;
  ExcelCsv::Parse(written, *again.GetWorksheet(0u));
  // Every cell read comes back; the writer adds empty cells to fill its grid.
  for (auto& [row, cells] : sheet.rows) {
    for (auto& [col, cell] : cells) {
      IExcleCell* back = again.GetWorksheet(0u)->GetCell(row, col);
      if (back == nullptr || std::string(back->GetString()) != cell->GetString()) std::abort();
    }
  }
  return 0;
}
