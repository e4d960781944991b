// The xlsx reader over arbitrary bytes: no crash, no leak, no hang, and a
// package it reads and writes reads back with the same sheets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ExcelXlsx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Small limits: the point is what the parts do, not how much memory a
  // declared size can ask for.
  XlsxDataManager::ReadLimits() = XlsxReadLimits{1u << 20, 4u << 20};
  ExcelXlsx book;
  if (!book.LoadBytes(std::string_view(reinterpret_cast<const char*>(bytes), size))) return 0;
  std::string written;
  if (!book.SaveBytes(written)) return 0;
  ExcelXlsx again;
  if (!again.LoadBytes(written) || again.GetWorksheetCount() != book.GetWorksheetCount()) std::abort();
  for (int32_t i = 0; i < book.GetWorksheetCount(); ++i) {
    if (std::string(again.GetWorksheet(static_cast<uint32_t>(i))->GetSheetName()) !=
        book.GetWorksheet(static_cast<uint32_t>(i))->GetSheetName()) {
      std::abort();
    }
  }
  return 0;
}
