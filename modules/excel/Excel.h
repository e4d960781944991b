// The workbook facade: IExcel, the interface the script class "Excel" works
// through, and Excle, which owns one backend workbook: a generic one made in
// memory, or the CSV or xlsx workbook of a loaded file.
//
// The backend is never null. Load replaces it (the old one goes first,
// whatever the outcome); every sheet and cell pointer taken from it becomes
// invalid then. Save picks the output format by the target's extension and
// converts when the backend's own format is another.
#ifndef QM_MODULES_EXCEL_EXCEL_H
#define QM_MODULES_EXCEL_EXCEL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ExcelWorkbook.h"

class IExcel {
 public:
  // A new empty workbook (no sheets), freed by Release.
  static IExcel* CreateExcel();

  virtual void Release() = 0;
  virtual bool Load(const char* path) = 0;
  // With a path: saves in the format of its extension. With null: saves to
  // the path of the last successful load in the backend's own format.
  virtual bool Save(const char* path) = 0;
  virtual int32_t GetWorksheetCount() = 0;
  virtual IExcelSheet* GetWorksheet(uint32_t index) = 0;
  virtual IExcelSheet* GetWorksheet(const char* name) = 0;
  virtual IExcelSheet* AddWorksheet(const char* name) = 0;
  virtual bool RemoveWorksheet(uint32_t index) = 0;
  virtual bool RemoveWorksheet(const char* name) = 0;

 protected:
  ~IExcel() = default;
};

class Excle final : public IExcel {
 public:
  // File kinds by extension, ASCII letters compared without case.
  enum Kind : int32_t { kOther = 0, kXlsx = 1, kXls = 2, kCsv = 3 };

  Excle();
  // Loads path; on failure holds an empty workbook and an empty path.
  explicit Excle(const char* path);

  void Release() override { delete this; }
  bool Load(const char* path) override;
  bool Save(const char* path) override;
  int32_t GetWorksheetCount() override { return m_backend->GetWorksheetCount(); }
  IExcelSheet* GetWorksheet(uint32_t index) override { return m_backend->GetWorksheet(index); }
  IExcelSheet* GetWorksheet(const char* name) override { return m_backend->GetWorksheet(name); }
  IExcelSheet* AddWorksheet(const char* name) override { return m_backend->AddWorksheet(name); }
  bool RemoveWorksheet(uint32_t index) override { return m_backend->RemoveWorksheet(index); }
  bool RemoveWorksheet(const char* name) override { return m_backend->RemoveWorksheet(name); }

  static int32_t CheckFileName(const char* path);

  const std::string& Path() const { return m_path; }
  // What the last load or save left out or refused, one line each.
  const std::vector<std::string>& Problems() const { return m_backend->problems; }
  ExcleBase& Backend() { return *m_backend; }

 private:
  ~Excle() = default;

  std::string m_path;
  std::unique_ptr<ExcleBase> m_backend;
};

#endif  // QM_MODULES_EXCEL_EXCEL_H
