// ExcelCsv: the workbook backend for comma-separated files, one sheet ("1")
// read into and written from.
//
// Format: rows end with CR LF (the last one too), fields are separated by
// ',', and a field holding ',', '"', CR or LF is written between quotes with
// every quote doubled. Every row written has one field per column up to the
// sheet's last. Bytes pass through unchanged: no character-set conversion,
// and a byte-order mark is part of the first field. When reading, a lone CR
// or LF is field text, and text after the last CR LF is a last row.
//
// Saving writes a new file beside the target and renames it over the target
// only once all of it is written, so a failed save answers false and leaves
// the earlier file as it was.
#ifndef QM_MODULES_EXCEL_EXCELCSV_H
#define QM_MODULES_EXCEL_EXCELCSV_H

#include <string>
#include <string_view>

#include "ExcelWorkbook.h"

class ExcelCsv : public ExcleBase {
 public:
  ExcelCsv();
  ~ExcelCsv() override = default;

  // Reads the file's fields into sheet 0 (adding to what it holds).
  bool Load(const char* path) override;
  // Writes sheet 0; false when there is no sheet (nothing touched) or when
  // the file cannot be written completely.
  bool Save(const char* path) override;
  bool SaveAsCSV(const char* path) override { return Save(path); }

  // Parses CSV bytes into sheet, as Load does with a file's contents.
  static void Parse(std::string_view data, ExcelSheetBase& sheet);
  // The CSV bytes of sheet.
  static std::string Format(ExcelSheetBase& sheet);
};

#endif  // QM_MODULES_EXCEL_EXCELCSV_H
