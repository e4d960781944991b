// One workbook operation per run (see run.sh):
//   load <file.xlsx|file.csv>        loads and reads every cell's text
//   build <rows> <cols>              builds a sheet of numbers and texts in
//                                    a new workbook, as a script does
//   build-save <rows> <cols> <out>   builds it and saves it (.xlsx or .csv):
//                                    the save's cost is this run's less the
//                                    build's
//   load-save <in> <out>             loads and saves again
//   retype <in.xlsx> <out>           loads, makes every cell a shared text of
//                                    its own, then a number (each text's
//                                    last reference goes), and saves
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Excel.h"

namespace {

// A workbook released when the run ends.
struct Book {
  Excle* book = new Excle();
  ~Book() { book->Release(); }
  Excle* operator->() { return book; }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Load(const char* path) {
  const auto start = std::chrono::steady_clock::now();
  Book book;
  if (!book->Load(path)) {
    std::fprintf(stderr, "load failed: %s\n", path);
    return 1;
  }
  const double loaded = Seconds(start);
  size_t bytes = 0;
  size_t cells = 0;
  for (int32_t s = 0; s < book->GetWorksheetCount(); ++s) {
    auto* sheet = static_cast<ExcelSheetBase*>(book->GetWorksheet(static_cast<uint32_t>(s)));
    for (auto& [row, cellsOfRow] : sheet->rows) {
      for (auto& [col, cell] : cellsOfRow) {
        bytes += std::strlen(cell->GetString());
        ++cells;
      }
    }
  }
  std::printf("load %.3f s, read %.3f s: %zu cells, %zu bytes of text\n", loaded, Seconds(start) - loaded, cells, bytes);
  return 0;
}

// out null: only built.
int BuildSave(int32_t rows, int32_t cols, const char* out) {
  const auto start = std::chrono::steady_clock::now();
  Book book;
  IExcelSheet* sheet = book->AddWorksheet("Sheet");
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      IExcleCell* cell = sheet->AddCell(r, c);
      if (c % 2 == 0) {
        cell->SetInt(r * cols + c);
      } else {
        cell->SetString(("text " + std::to_string(r % 1000) + "-" + std::to_string(c)).c_str());
      }
    }
  }
  const double built = Seconds(start);
  if (out == nullptr) {
    std::printf("build %.3f s\n", built);
    return 0;
  }
  if (!book->Save(out)) {
    std::fprintf(stderr, "save failed: %s\n", out);
    return 1;
  }
  std::printf("build %.3f s, save %.3f s\n", built, Seconds(start) - built);
  return 0;
}

int LoadSave(const char* in, const char* out) {
  const auto start = std::chrono::steady_clock::now();
  Book book;
  if (!book->Load(in)) return 1;
  const double loaded = Seconds(start);
  if (!book->Save(out)) return 1;
  std::printf("load %.3f s, save %.3f s\n", loaded, Seconds(start) - loaded);
  return 0;
}

int Retype(const char* in, const char* out) {
  Book book;
  if (!book->Load(in)) return 1;
  auto* sheet = static_cast<ExcelSheetBase*>(book->GetWorksheet(0u));
  if (sheet == nullptr) return 1;
  for (auto& [row, cells] : sheet->rows) {
    for (auto& [col, cell] : cells) cell->SetString(std::string(cell->GetString()).c_str());
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& [row, cells] : sheet->rows) {
    for (auto& [col, cell] : cells) cell->SetInt(row);
  }
  if (!book->Save(out)) return 1;
  std::printf("retype and save %.3f s\n", Seconds(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "load") == 0) return Load(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "build") == 0) return BuildSave(std::atoi(argv[2]), std::atoi(argv[3]), nullptr);
  if (argc == 5 && std::strcmp(argv[1], "build-save") == 0) return BuildSave(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "load-save") == 0) return LoadSave(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "retype") == 0) return Retype(argv[2], argv[3]);
  std::fprintf(stderr, "usage: excel_bench load FILE | build ROWS COLS | build-save ROWS COLS OUT | load-save IN OUT | retype IN OUT\n");
  return 2;
}
