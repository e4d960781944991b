#include "ExcelXlsx.h"

#include "ExcelSheetXlsx.h"
#include "XlsxNames.h"

ExcelXlsx::ExcelXlsx() : m_store(std::make_unique<XlsxDataManager>()) {}

// The store goes first; sheets and cells never reach it when destroyed.
ExcelXlsx::~ExcelXlsx() = default;

bool ExcelXlsx::Load(const char* path) {
  const bool loaded = m_store->Load(path) && BuildSheets();
  problems = m_store->Problems();
  return loaded;
}

bool ExcelXlsx::LoadBytes(std::string_view bytes) {
  const bool loaded = m_store->LoadBytes(bytes) && BuildSheets();
  problems = m_store->Problems();
  return loaded;
}

bool ExcelXlsx::BuildSheets() {
  for (size_t i = 0; i < m_store->sheets.size(); ++i) {
    auto sheet = std::make_unique<ExcelSheetXlsx>(static_cast<int32_t>(i), m_store.get(), this);
    if (sheet->tooLarge) {
      sheets.clear();
      return false;
    }
    sheet->name = m_store->sheets[i].record.name;
    sheets.push_back(std::move(sheet));
  }
  return true;
}

void ExcelXlsx::WriteSheets() {
  int64_t sharedCells = 0;
  for (size_t i = 0; i < sheets.size(); ++i) {
    auto* sheet = static_cast<ExcelSheetXlsx*>(sheets[i].get());
    sharedCells += sheet->Save();
    XlsxDataManager::Sheet& entry = m_store->sheets[i];
    if (entry.record.code != XlsxDataManager::kWorksheet || sheet->RowsToWrite().empty()) continue;
    size_t cells = 0;
    for (const auto& [row, cellsOfRow] : sheet->RowsToWrite()) cells += cellsOfRow.size();
    // Some 400 bytes a cell at most, short of a formula of its own.
    entry.large = cells >= (size_t{1} << 23);
    entry.rows = [sheet](const XlsxDataManager::RowSink& sink) { return sheet->WriteRows(sink); };
  }
  m_store->SetSharedStringCells(sharedCells);
}

void ExcelXlsx::SheetsWritten() {
  for (XlsxDataManager::Sheet& entry : m_store->sheets) entry.rows = nullptr;
  // A shared string the save could not write is named by the first cell
  // that holds it (by its place in the table when no cell does).
  size_t at = 0;
  if (const SharedString* text = m_store->UnwritableSharedString(at)) {
    std::string where = "xl/sharedStrings.xml entry " + xlsx::Decimal(text->index);
    int32_t row = 0;
    int32_t col = 0;
    for (const auto& sheet : sheets) {
      const auto* xlsxSheet = static_cast<const ExcelSheetXlsx*>(sheet.get());
      if (xlsxSheet->FindSharedString(text, row, col)) {
        where = xlsxSheet->CellPlace(row, col);
        break;
      }
    }
    m_store->AddUnwritableText(where, at);
  }
  problems = m_store->Problems();
}

// A package without sheets is no workbook to any reader (and after a failed
// load it would replace the file that was asked for with an empty one).
bool ExcelXlsx::Save(const char* path) {
  if (sheets.empty()) return false;
  WriteSheets();
  const bool saved = m_store->Save(path);
  SheetsWritten();
  return saved;
}

bool ExcelXlsx::SaveBytes(std::string& out) {
  if (sheets.empty()) return false;
  WriteSheets();
  const bool saved = m_store->SaveBytes(out);
  SheetsWritten();
  return saved;
}

ExcelSheetBase* ExcelXlsx::AddWorksheet(const char* name) {
  if (!AcceptsSheetName(name, nullptr)) return nullptr;
  XlsxDataManager::Sheet entry;
  entry.record.name = name != nullptr ? name : "";
  // Wraps round rather than overflow on an id read as the largest int.
  m_store->highestSheetId = static_cast<int32_t>(static_cast<uint32_t>(m_store->highestSheetId) + 1u);
  entry.record.sheetId = m_store->highestSheetId;
  entry.record.code = XlsxDataManager::kWorksheet;
  entry.document = std::make_unique<XmlDocument>();
  xlsx::NewWorksheet(*entry.document);
  m_store->sheets.push_back(std::move(entry));
  auto sheet = std::make_unique<ExcelSheetXlsx>(GetWorksheetCount(), m_store.get(), this);
  sheet->name = m_store->sheets.back().record.name;
  sheets.push_back(std::move(sheet));
  return sheets.back().get();
}

bool ExcelXlsx::RemoveWorksheet(uint32_t index) {
  const size_t count = m_store->sheets.size();
  if (!ExcleBase::RemoveWorksheet(index)) return false;
  m_store->sheets.erase(m_store->sheets.begin() + index);
  if (m_store->activeTab > 0 && static_cast<uint32_t>(m_store->activeTab) >= index) --m_store->activeTab;
  std::vector<int32_t> positions(count);
  for (size_t i = 0; i < count; ++i) {
    positions[i] = i < index ? static_cast<int32_t>(i) : i == index ? -1 : static_cast<int32_t>(i - 1);
  }
  m_store->MoveSheetScopes(positions);
  return true;
}

bool ExcelXlsx::ChangeWorksheetIndex(ExcelSheetBase* sheet, uint32_t index) {
  const int32_t from = sheet != nullptr ? sheet->index : -1;
  if (!ExcleBase::ChangeWorksheetIndex(sheet, index)) return false;
  auto& entries = m_store->sheets;
  if (static_cast<uint32_t>(from) == index) return true;
  XlsxDataManager::Sheet moving = std::move(entries[static_cast<size_t>(from)]);
  entries.erase(entries.begin() + from);
  entries.insert(entries.begin() + index, std::move(moving));
  // Every sheet's new position, as the list's own move makes it.
  std::vector<int32_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  order.erase(order.begin() + from);
  order.insert(order.begin() + index, from);
  std::vector<int32_t> positions(entries.size());
  for (size_t i = 0; i < order.size(); ++i) positions[static_cast<size_t>(order[i])] = static_cast<int32_t>(i);
  m_store->MoveSheetScopes(positions);
  return true;
}
