// ExcleBase: the generic workbook, an ordered list of owned sheets. It has no
// file format of its own (Load and Save answer false); its conversions write
// any workbook as CSV (the first sheet's texts) or as xlsx.
//
// Invariant: a sheet's position in `sheets` always equals its `index`.
#ifndef QM_MODULES_EXCEL_EXCELWORKBOOK_H
#define QM_MODULES_EXCEL_EXCELWORKBOOK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ExcelSheet.h"

class ExcleBase {
 public:
  ExcleBase() = default;
  virtual ~ExcleBase() = default;
  ExcleBase(const ExcleBase&) = delete;
  ExcleBase& operator=(const ExcleBase&) = delete;

  virtual bool Load(const char* path);
  virtual bool Save(const char* path);
  // The first sheet's cell texts as CSV; false for a workbook without sheets
  // (nothing written) or when the writer fails.
  virtual bool SaveAsCSV(const char* path);
  // Always false: the format is not written.
  virtual bool SaveAsXls(const char* path);
  // The workbook as an xlsx package: every sheet with its values (as texts),
  // styles, heights, widths and merged regions. False for a workbook without
  // sheets or with two sheets of one name (nothing written), or when the
  // writer fails.
  virtual bool SaveAsXlsx(const char* path);
  virtual int32_t GetWorksheetCount();
  virtual ExcelSheetBase* GetWorksheet(uint32_t index);
  // The first sheet of that name (byte comparison), or null.
  virtual ExcelSheetBase* GetWorksheet(const char* name);
  // A new sheet at the end; null when the workbook does not accept the
  // name (AcceptsSheetName).
  virtual ExcelSheetBase* AddWorksheet(const char* name);
  virtual bool RemoveWorksheet(uint32_t index);
  virtual bool RemoveWorksheet(const char* name);
  // Moves sheet to position index (the others keep their order); false when
  // index is not below the count.
  virtual bool ChangeWorksheetIndex(ExcelSheetBase* sheet, uint32_t index);

  // Whether a sheet may be made or renamed with name: the format allows it
  // (ValidSheetName) and no other sheet than `renamed` (null when a sheet
  // is made) has the same name, letter case aside. Names read from a file
  // are kept as they are.
  bool AcceptsSheetName(const char* name, const ExcelSheetBase* renamed) const;
  // Whether the format allows name for a sheet: UTF-8 text of 1 to 31
  // characters (a character beyond U+FFFF counts two, as the format's
  // readers count), none of / \ : * ? [ ] nor a control character that XML
  // cannot hold (U+0001 to U+001F other than TAB, LF and CR), and no
  // apostrophe first or last. A null name is the empty one.
  static bool ValidSheetName(const char* name);

  std::vector<std::unique_ptr<ExcelSheetBase>> sheets;
  // What went wrong in the last load or save, one line each ("<part>:
  // <what>"), for the caller to report; a load that kept what it could
  // answers true and still lists what it left out.
  std::vector<std::string> problems;
};

#endif  // QM_MODULES_EXCEL_EXCELWORKBOOK_H
