// ExcelXlsx: the workbook backend of xlsx files. Its sheets are
// ExcelSheetXlsx; its package lives in a store it owns.
//
// Invariant: sheet i of the backend and entry i of the store's sheets
// (record, document, part read from) belong together; every operation that
// adds, removes or moves a sheet changes both.
#ifndef QM_MODULES_EXCEL_EXCELXLSX_H
#define QM_MODULES_EXCEL_EXCELXLSX_H

#include <memory>
#include <string>
#include <string_view>

#include "ExcelWorkbook.h"
#include "XlsxDataManager.h"

class ExcelXlsx : public ExcleBase {
 public:
  ExcelXlsx();
  ~ExcelXlsx() override;

  // Reads a package into this new backend; false leaves no sheets.
  bool Load(const char* path) override;
  bool LoadBytes(std::string_view bytes);
  // Writes the sheets into their documents and the package to path; the
  // earlier file stays as it was when anything fails. False without sheets.
  bool Save(const char* path) override;
  bool SaveBytes(std::string& out);
  bool SaveAsXlsx(const char* path) override { return Save(path); }
  ExcelSheetBase* AddWorksheet(const char* name) override;
  bool RemoveWorksheet(uint32_t index) override;
  using ExcleBase::RemoveWorksheet;
  bool ChangeWorksheetIndex(ExcelSheetBase* sheet, uint32_t index) override;

  XlsxDataManager& Store() { return *m_store; }

 private:
  // False when a sheet holds more cells than the read limits allow (no
  // sheets are left then).
  bool BuildSheets();
  // Readies every sheet for a save and hands the store their row writers;
  // SheetsWritten takes the writers back once the package is written, and
  // takes the save's problems.
  void WriteSheets();
  void SheetsWritten();

  std::unique_ptr<XlsxDataManager> m_store;
};

#endif  // QM_MODULES_EXCEL_EXCELXLSX_H
