/*
 * Sends every workbook call to one backend chosen by file extension: CheckFileName classifies a
 * path, Load installs a CSV or xlsx backend and then reads the file into it, and Save either
 * writes back to the loaded path or converts by the target's extension.
 */
#include "Excel.h"

#include <strings.h>

#include <cstring>

#include "ExcelCsv.h"
#include "ExcelXlsx.h"

IExcel* IExcel::CreateExcel() { return new Excle(); }

Excle::Excle() : m_backend(std::make_unique<ExcleBase>()) {}

Excle::Excle(const char* path) : m_backend(std::make_unique<ExcleBase>()) {
  // Load can fail after installing a CSV or xlsx backend; replacing it with a fresh one and
  // clearing the path leaves the workbook as Excle() makes it.
  if (!Load(path)) {
    m_backend = std::make_unique<ExcleBase>();
    m_path.clear();
  }
}

int32_t Excle::CheckFileName(const char* path) {
  const size_t length = path != nullptr ? std::strlen(path) : 0;
  auto endsWith = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return length >= n && ::strncasecmp(path + length - n, suffix, n) == 0;
  };
  // A name needs at least one character before its extension, so "a.csv" (5 characters) is CSV
  // while ".xlsx" (5 characters) counts as other.
  if (length < 5) return kOther;
  if (length == 5) return endsWith(".csv") ? kCsv : kOther;
  if (endsWith(".xlsx")) return kXlsx;
  return endsWith(".csv") ? kCsv : kOther;
}

bool Excle::Load(const char* path) {
  m_backend.reset();
  switch (CheckFileName(path)) {
    case kCsv: m_backend = std::make_unique<ExcelCsv>(); break;
    case kXlsx: m_backend = std::make_unique<ExcelXlsx>(); break;
    default:
      m_backend = std::make_unique<ExcleBase>();
      return false;
  }
  if (!m_backend->Load(path)) return false;
  m_path = path;
  return true;
}

bool Excle::Save(const char* path) {
  m_backend->problems.clear();
  if (path == nullptr) return m_path.size() >= 5 && m_backend->Save(m_path.c_str());
  switch (CheckFileName(path)) {
    case kXlsx: return m_backend->SaveAsXlsx(path);
    case kCsv: return m_backend->SaveAsCSV(path);
    case kXls: return m_backend->SaveAsXls(path);
    default: return false;
  }
}
