#include "ExcelWorkbook.h"

#include <algorithm>
#include <string>

#include "ExcelCsv.h"
#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"

bool ExcleBase::Load(const char*) { return false; }
bool ExcleBase::Save(const char*) { return false; }
bool ExcleBase::SaveAsXls(const char*) { return false; }

bool ExcleBase::SaveAsCSV(const char* path) {
  ExcelSheetBase* source = GetWorksheet(0u);
  if (source == nullptr) return false;
  problems.clear();
  // The cells are written from where they are, as a copy of them into a
  // CSV workbook would write them: a copy would double the memory of a
  // large sheet.
  return ExcelCsv::SaveSheet(*source, ExcelCsv::CellExtent(*source), path, problems);
}

int32_t ExcleBase::GetWorksheetCount() { return static_cast<int32_t>(sheets.size()); }

ExcelSheetBase* ExcleBase::GetWorksheet(uint32_t index) {
  return index < sheets.size() ? sheets[index].get() : nullptr;
}

ExcelSheetBase* ExcleBase::GetWorksheet(const char* name) {
  const std::string text = name != nullptr ? name : "";
  for (const auto& sheet : sheets) {
    if (sheet->name == text) return sheet.get();
  }
  return nullptr;
}

ExcelSheetBase* ExcleBase::AddWorksheet(const char* name) {
  if (GetWorksheet(name) != nullptr) return nullptr;
  auto sheet = std::make_unique<ExcelSheetBase>(GetWorksheetCount(), this);
  sheet->name = name != nullptr ? name : "";
  sheets.push_back(std::move(sheet));
  return sheets.back().get();
}

bool ExcleBase::RemoveWorksheet(uint32_t index) {
  if (GetWorksheet(index) == nullptr) return false;
  sheets.erase(sheets.begin() + index);
  for (size_t i = index; i < sheets.size(); ++i) sheets[i]->index = static_cast<int32_t>(i);
  return true;
}

bool ExcleBase::RemoveWorksheet(const char* name) {
  ExcelSheetBase* sheet = GetWorksheet(name);
  return sheet != nullptr && RemoveWorksheet(static_cast<uint32_t>(sheet->index));
}

bool ExcleBase::ChangeWorksheetIndex(ExcelSheetBase* sheet, uint32_t index) {
  if (sheet == nullptr || index >= sheets.size()) return false;
  const auto from = static_cast<size_t>(sheet->index);
  if (from >= sheets.size() || sheets[from].get() != sheet) return false;
  if (from == index) return true;
  std::unique_ptr<ExcelSheetBase> moving = std::move(sheets[from]);
  sheets.erase(sheets.begin() + static_cast<std::ptrdiff_t>(from));
  sheets.insert(sheets.begin() + index, std::move(moving));
  for (size_t i = 0; i < sheets.size(); ++i) sheets[i]->index = static_cast<int32_t>(i);
  return true;
}

bool ExcleBase::SaveAsXlsx(const char* path) {
  if (sheets.empty()) return false;
  ExcelXlsx xlsx;
  for (const auto& source : sheets) {
    auto* target = static_cast<ExcelSheetXlsx*>(xlsx.AddWorksheet(source->name.c_str()));
    // Two sheets of one name cannot both be written.
    if (target == nullptr) return false;
    target->rowHeights = source->rowHeights;
    target->colWidths = source->colWidths;
    // The cells are written from where they are: a copy would double the
    // memory of a large sheet.
    target->WriteCellsOf(source.get());
    for (const CellRegion& region : source->mergedRegions) {
      target->MergeCells(region.row1, region.col1, region.row2, region.col2);
    }
  }
  return xlsx.Save(path);
}
