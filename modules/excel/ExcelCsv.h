// ExcelCsv: the workbook backend for comma-separated files, one sheet ("1")
// read into and written from.
//
// Format: rows end with CR LF (the last one too), fields are separated by
// ',', and a field holding ',', '"', CR or LF is written between quotes with
// every quote doubled. Every row written has one field per column up to the
// sheet's last. Bytes pass through unchanged: no character-set conversion,
// and a byte-order mark is part of the first field. When reading, a row
// ends at CR LF or at LF alone outside quotes; a lone CR, and any line end
// inside quotes, is field text; text after the last line end is a last row.
//
// Saving writes a new file beside the target and renames it over the target
// only once all of it is written, so a failed save answers false and leaves
// the earlier file as it was.
#ifndef QM_MODULES_EXCEL_EXCELCSV_H
#define QM_MODULES_EXCEL_EXCELCSV_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ExcelWorkbook.h"

// The largest file a save writes: rows are written as they are made, but a
// sparse sheet with a far cell stands for a file of every row up to it with
// every column, which no reader would want. Follows the memory level (1 to
// 10, as the engine's): each level doubles it.
struct CsvLimits {
  uint64_t bytes = uint64_t{1} << 30;
  void SetMemoryLevel(int32_t level) {
    if (level >= 1 && level <= 10) bytes = uint64_t{1} << (level + 25);
  }
};

class ExcelCsv : public ExcleBase {
 public:
  ExcelCsv();
  ~ExcelCsv() override = default;

  // Reads the file's fields into sheet 0 (adding to what it holds), a piece
  // at a time as it parses; false when the file cannot be opened, is a
  // directory, or a read fails (the rows read before it stay).
  bool Load(const char* path) override;
  // Writes sheet 0; false when there is no sheet (nothing touched), when
  // the file would exceed the limits (nothing touched, a problem listed) or
  // when the file cannot be written completely.
  bool Save(const char* path) override;
  bool SaveAsCSV(const char* path) override { return Save(path); }

  // Parses CSV bytes into sheet, as Load does with a file's contents.
  static void Parse(std::string_view data, ExcelSheetBase& sheet);

  // What a save writes of a sheet: every row from 0 below `rows`, each with
  // a field per column from 0 below `cols`.
  struct Extent {
    int64_t rows;
    int64_t cols;
  };
  // The sheet's used range: how a CSV workbook writes its own sheet.
  static Extent UsedExtent(ExcelSheetBase& sheet);
  // The range of the cells alone, as copying them into a new CSV sheet
  // would make it: how another workbook's sheet is written.
  static Extent CellExtent(ExcelSheetBase& sheet);
  // The CSV bytes of sheet over its used range.
  static std::string Format(ExcelSheetBase& sheet);
  // The bytes of sheet over extent handed to emit a piece at a time; false
  // when emit refuses.
  static bool Write(ExcelSheetBase& sheet, Extent extent, const std::function<bool(std::string_view)>& emit);
  // How many bytes Write would make, without making them.
  static uint64_t FormattedSize(ExcelSheetBase& sheet, Extent extent);
  // Writes sheet over extent to path as a stream of rows; false when the
  // file would exceed the limits (nothing touched, a problem added) or
  // cannot be written completely.
  static bool SaveSheet(ExcelSheetBase& sheet, Extent extent, const char* path, std::vector<std::string>& problems);
  // The limits every save writes under (one place for the whole module).
  static CsvLimits& Limits();
};

#endif  // QM_MODULES_EXCEL_EXCELCSV_H
