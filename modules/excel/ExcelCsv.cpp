#include "ExcelCsv.h"

#include <cstdio>
#include <new>

#include "FileSave.h"

ExcelCsv::ExcelCsv() { AddWorksheet("1"); }

namespace {

// Stores a field's text; the text ends at its first NUL byte.
void Store(ExcelSheetBase& sheet, int32_t row, int32_t col, const std::string& text) {
  sheet.AddCell(row, col)->SetString(text.c_str());
}

// The text of a quoted section, doubled quotes turned into one.
std::string Unquote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') ++i;
  }
  return out;
}

bool IsCrLf(std::string_view data, size_t at) { return at + 1 < data.size() && data[at] == '\r' && data[at + 1] == '\n'; }

}  // namespace

void ExcelCsv::Parse(std::string_view data, ExcelSheetBase& sheet) {
  const size_t size = data.size();
  int32_t row = 0;
  int32_t col = 0;
  size_t start = 0;     // where the current field's text begins
  bool pending = size > 0;  // bytes since the last row end wait to be stored
  size_t i = 0;
  while (i < size) {
    const char c = data[i];
    if (c == ',') {
      Store(sheet, row, col++, std::string(data.substr(start, i - start)));
      start = ++i;
      pending = true;
    } else if (c == '"') {
      // A quoted section: the field's text starts after the quote, and a
      // quote closes it when ',' , CR LF or the end of the data follows.
      start = i + 1;
      size_t j = i + 1;
      bool closed = false;
      while (j < size) {
        if (data[j] != '"') {
          ++j;
        } else if (j + 1 < size && data[j + 1] == '"') {
          j += 2;
        } else if (j + 1 == size || data[j + 1] == ',' || IsCrLf(data, j + 1)) {
          closed = true;
          break;
        } else {
          ++j;
        }
      }
      if (!closed) {
        // Unclosed: the rest is ordinary text that starts after the quote.
        i = start;
        continue;
      }
      Store(sheet, row, col++, Unquote(data.substr(start, j - start)));
      if (j + 1 == size) {
        i = size;
        pending = false;
      } else if (data[j + 1] == ',') {
        start = i = j + 2;
        pending = true;
      } else {
        ++row;
        col = 0;
        start = i = j + 3;
        pending = i < size;
      }
    } else if (IsCrLf(data, i)) {
      Store(sheet, row, col, std::string(data.substr(start, i - start)));
      ++row;
      col = 0;
      start = i += 2;
      pending = i < size;
    } else {
      ++i;
    }
  }
  // A last row without its line end is stored as if CR LF followed.
  if (pending) Store(sheet, row, col, std::string(data.substr(start < size ? start : size)));
}

bool ExcelCsv::Load(const char* path) {
  ExcelSheetBase* sheet = GetWorksheet(0u);
  std::string data;
  if (sheet == nullptr || path == nullptr || !ReadWholeFile(path, data)) return false;
  Parse(data, *sheet);
  return true;
}

std::string ExcelCsv::Format(ExcelSheetBase& sheet) {
  std::string out;
  const int32_t lastRow = sheet.GetTotalRows();
  const int32_t lastCol = sheet.GetTotalCols();
  for (int32_t row = 0; row <= lastRow; ++row) {
    for (int32_t col = 0; col <= lastCol; ++col) {
      if (IExcleCell* cell = sheet.GetCell(row, col); cell != nullptr) {
        const std::string_view text = cell->GetString();
        if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
          out += text;
        } else {
          out += '"';
          for (char c : text) {
            out += c;
            if (c == '"') out += '"';
          }
          out += '"';
        }
      }
      out += col < lastCol ? "," : "\r\n";
    }
  }
  return out;
}

bool ExcelCsv::Save(const char* path) {
  // Checked before anything is opened: a refused save leaves the file alone.
  ExcelSheetBase* sheet = GetWorksheet(0u);
  if (sheet == nullptr || path == nullptr) return false;
  try {
    return SaveWholeFile(path, Format(*sheet));
  } catch (const std::bad_alloc&) {
    return false;
  }
}
