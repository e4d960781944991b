#include "ExcelWorkbook.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "Charset.h"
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

namespace {

// A name's characters (UTF-32; a byte of a name that is not UTF-8 stands
// for itself), letter case folded to upper case, as the format's readers
// compare sheet names.
std::wstring FoldedName(const char* name) {
  std::wstring wide = Utf8ToWStr(name);
  if (wide.empty()) {
    for (const char* p = name; *p != '\0'; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  }
  // Case mappings beyond ASCII come from the C library's UTF-8 locale.
  static const locale_t kUtf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  for (wchar_t& ch : wide) {
    if (kUtf8 != static_cast<locale_t>(nullptr)) {
      ch = static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(ch), kUtf8));
    } else if (ch >= L'a' && ch <= L'z') {
      ch = static_cast<wchar_t>(ch - L'a' + L'A');
    }
  }
  return wide;
}

}  // namespace

bool ExcleBase::ValidSheetName(const char* name) {
  const std::string_view text = name != nullptr ? name : "";
  if (text.empty() || text.front() == '\'' || text.back() == '\'' || !isLegalUTF8String(text.data(), 0)) return false;
  size_t units = 0;  // UTF-16 units, as the format's readers count characters
  for (const wchar_t ch : Utf8ToWStr(text.data())) {
    if (ch < 0x80 && std::strchr("/\\:*?[]", static_cast<int>(ch)) != nullptr) return false;
    if (ch < 0x20 && ch != L'\t' && ch != L'\n' && ch != L'\r') return false;
    units += ch > 0xFFFF ? 2 : 1;
  }
  return units <= 31;
}

bool ExcleBase::AcceptsSheetName(const char* name, const ExcelSheetBase* renamed) const {
  if (!ValidSheetName(name)) return false;
  const std::wstring folded = FoldedName(name);
  for (const auto& sheet : sheets) {
    if (sheet.get() != renamed && FoldedName(sheet->name.c_str()) == folded) return false;
  }
  return true;
}

ExcelSheetBase* ExcleBase::AddWorksheet(const char* name) {
  if (!AcceptsSheetName(name, nullptr)) return nullptr;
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
  const bool saved = xlsx.Save(path);
  problems = xlsx.problems;
  return saved;
}
