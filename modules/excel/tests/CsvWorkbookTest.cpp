// The CSV workbook and the facade: bytes to cells and back, Python's csv
// module as a peer, file kinds, conversions and failed saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Excel.h"
#include "ExcelCsv.h"
#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

// Cells as "A1=text" lines in row and column order.
std::string Cells(ExcelSheetBase& sheet) {
  std::string out;
  for (auto& [row, cells] : sheet.rows) {
    for (auto& [col, cell] : cells) out += ExcelSheetBase::GetCellName(row, col) + "=" + cell->GetString() + "\n";
  }
  return out;
}

class CsvFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return scratch.Path(name.c_str()); }
  void Write(const std::string& name, const std::string& bytes) const { scratch.Write(name.c_str(), bytes); }
  std::string Read(const std::string& name) const { return ScratchDir::Read(Path(name)); }
  ScratchDir scratch{"qm-csv"};
  const std::string dir = scratch.Dir().string();
};

TEST(CsvWorkbook, BytesToCells) {
  struct Row {
    std::string bytes;
    std::string cells;
  };
  const Row rows[] = {
      {"", ""},
      {"a,b\r\nc\r\n", "A1=a\nB1=b\nA2=c\n"},
      {"\"x,y\"\r\nz\r\n", "A1=x,y\nA2=z\n"},
      {"\"\"\"\",\"\",e\r\n", "A1=\"\nB1=\nC1=e\n"},
      // LF alone ends a row as CR LF does; inside quotes either is text,
      // and a lone CR is text everywhere.
      {"a,b\n1,2\n3,4\n", "A1=a\nB1=b\nA2=1\nB2=2\nA3=3\nB3=4\n"},
      {"a\nb,c\r\n", "A1=a\nA2=b\nB2=c\n"},
      {"\"x\ny\",z\n\"q\"\nr", "A1=x\ny\nB1=z\nA2=q\nA3=r\n"},
      {"\"x\r\ny\"\n", "A1=x\r\ny\n"},
      {"a\rb\nc\r", "A1=a\rb\nA2=c\r\n"},
      {"a\n\nb\n", "A1=a\nA2=\nA3=b\n"},
      {"ab\"cd\",e\r\n", "A1=cd\nB1=e\n"},  // text before an opening quote is dropped
      {"\"in \"\"quotes\"\" and \r\n lines\"\r\n", "A1=in \"quotes\" and \r\n lines\n"},
      {"\"unclosed,x\r\n", "A1=unclosed\nB1=x\n"},
      {"\xEF\xBB\xBFh,i\r\n", "A1=\xEF\xBB\xBFh\nB1=i\n"},  // a byte-order mark stays in A1
      // A last row without its line end is kept.
      {"a,b", "A1=a\nB1=b\n"},
      {"a,\"x\"", "A1=a\nB1=x\n"},
      {"a,b\r\nc", "A1=a\nB1=b\nA2=c\n"},
      {"a,", "A1=a\nB1=\n"},
      {"\"unclosed", "A1=unclosed\n"},
  };
  for (const Row& row : rows) {
    ExcelCsv book;
    ExcelCsv::Parse(row.bytes, *book.GetWorksheet(0u));
    EXPECT_EQ(Cells(*book.GetWorksheet(0u)), row.cells) << row.bytes;
  }
  // A NUL byte ends a field's text.
  ExcelCsv book;
  ExcelCsv::Parse(std::string("n\0ul,x\r\n", 8), *book.GetWorksheet(0u));
  EXPECT_EQ(Cells(*book.GetWorksheet(0u)), "A1=n\nB1=x\n");
}

TEST(CsvWorkbook, CellsToBytes) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> cells;
    std::string bytes;
  };
  const Row rows[] = {
      {{}, "\r\n"},
      {{{"A1", "a"}, {"B2", "b"}}, "a,\r\n,b\r\n"},
      {{{"A1", "x,y"}, {"B1", "say \"hi\""}, {"C1", "two\nlines"}, {"D1", "cr\r"}, {"E1", ""}},
       "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",\r\n"},
  };
  for (const Row& row : rows) {
    ExcelCsv book;
    for (const auto& [name, text] : row.cells) book.GetWorksheet(0u)->AddCell(name.c_str())->SetString(text.c_str());
    EXPECT_EQ(ExcelCsv::Format(*book.GetWorksheet(0u)), row.bytes);
    // What is written reads back as the same cells.
    ExcelCsv back;
    ExcelCsv::Parse(row.bytes, *back.GetWorksheet(0u));
    for (const auto& [name, text] : row.cells) EXPECT_STREQ(back.GetWorksheet(0u)->GetCell(name.c_str())->GetString(), text.c_str());
  }
  ExcelCsv book;
  ExcelCsv::Parse("a,b\r\nc\r\n", *book.GetWorksheet(0u));
  EXPECT_EQ(ExcelCsv::Format(*book.GetWorksheet(0u)), "a,b\r\nc,\r\n");
}

TEST_F(CsvFiles, PythonCsvModuleReadsAndWritesTheSameRows) {
  // "write DIR" writes the rows with Python's csv writer into DIR/crlf.csv
  // and DIR/lf.csv, each row ended by CR LF or by LF; "check FILE..." reads
  // each FILE with its reader and says whether the rows are the same.
  const std::string script =
      "import csv, sys\n"
      "rows = [['plain', 'with, comma', 'say \"hi\"'], ['multi\\r\\nline', '', 'end'], ['lf\\nonly', 'x', '']]\n"
      "if sys.argv[1] == 'write':\n"
      "    for name, end in (('crlf', '\\r\\n'), ('lf', '\\n')):\n"
      "        with open(sys.argv[2] + '/' + name + '.csv', 'w', newline='') as f:\n"
      "            csv.writer(f, lineterminator=end).writerows(rows)\n"
      "else:\n"
      "    for path in sys.argv[2:]:\n"
      "        with open(path, newline='') as f: got = list(csv.reader(f))\n"
      "        print('same' if got == rows else 'differ: %r' % got)\n";
  Write("peer.py", script);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + Path("peer.py") + " write " + dir).c_str()), 0);
  std::string ours;
  for (const char* end : {"crlf", "lf"}) {
    Excle* book = new Excle();
    ASSERT_TRUE(book->Load(Path(std::string(end) + ".csv").c_str()));
    IExcelSheet* sheet = book->GetWorksheet(0u);
    EXPECT_EQ(sheet->GetTotalRows(), 2) << end;
    EXPECT_STREQ(sheet->GetCell("B1")->GetString(), "with, comma");
    EXPECT_STREQ(sheet->GetCell("C1")->GetString(), "say \"hi\"");
    EXPECT_STREQ(sheet->GetCell("A2")->GetString(), "multi\r\nline");
    EXPECT_STREQ(sheet->GetCell("C2")->GetString(), "end");
    EXPECT_STREQ(sheet->GetCell("A3")->GetString(), "lf\nonly");
    ASSERT_TRUE(book->Save(Path(std::string("ours-") + end + ".csv").c_str()));
    book->Release();
    ours += " " + Path(std::string("ours-") + end + ".csv");
  }
  FILE* check = ::popen(("/usr/bin/python3 " + Path("peer.py") + " check" + ours).c_str(), "r");
  ASSERT_NE(check, nullptr);
  std::string answer;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, check) != nullptr) answer += buffer;
  ::pclose(check);
  EXPECT_EQ(answer, "same\nsame\n");
}

// A file is read a piece at a time: rows, quoted sections and line ends
// (CR LF and LF) that straddle the pieces, and a quote left open for longer than a piece,
// read as the same cells as the whole bytes parsed at once.
TEST_F(CsvFiles, LoadReadsLargeFilesInPiecesAsOneParse) {
  std::string bytes;
  for (int32_t r = 0; bytes.size() < 400000; ++r) {
    bytes += std::to_string(r) + ",\"quoted, \"\"with\"\"\r\nbreak " + std::string(static_cast<size_t>(r % 97), 'q') + "\",";
    bytes += std::string(static_cast<size_t>(r % 13), 'x') + (r % 5 == 0 ? "\r" : "") + (r % 7 == 0 ? "\"" : "") +
             (r % 3 == 0 ? "\n" : "\r\n");
  }
  const size_t tail = bytes.size();
  bytes += "open \"quote";
  bytes += std::string(300000, 'y') + ",\r\nz\r\n";  // never closed: the rest is text
  bytes += "\"last\"";
  ASSERT_GT(tail, size_t{1} << 17);
  Write("big.csv", bytes);
  ExcelCsv loaded;
  ASSERT_TRUE(loaded.Load(Path("big.csv").c_str()));
  ExcelCsv parsed;
  ExcelCsv::Parse(bytes, *parsed.GetWorksheet(0u));
  EXPECT_EQ(Cells(*loaded.GetWorksheet(0u)), Cells(*parsed.GetWorksheet(0u)));
  EXPECT_GT(loaded.GetWorksheet(0u)->GetTotalRows(), 1000);
}

TEST_F(CsvFiles, FileKindsLoadAndSave) {
  const std::pair<const char*, int32_t> kinds[] = {
      {"a.csv", Excle::kCsv}, {"A.CSV", Excle::kCsv}, {"a.xlsx", Excle::kXlsx}, {"Book.XLSX", Excle::kXlsx},
      {".csv", Excle::kOther}, {".xlsx", Excle::kOther}, {"x.xls", Excle::kOther}, {"a.xlsm", Excle::kOther},
      {"data.csv.bak", Excle::kOther}, {"", Excle::kOther}};
  for (const auto& [path, kind] : kinds) EXPECT_EQ(Excle::CheckFileName(path), kind) << path;
  EXPECT_EQ(Excle::CheckFileName(nullptr), Excle::kOther);

  IExcel* book = IExcel::CreateExcel();
  EXPECT_FALSE(book->Save(nullptr));
  EXPECT_FALSE(book->Save(Path("new.csv").c_str()));  // no sheet: nothing written
  EXPECT_FALSE(std::filesystem::exists(Path("new.csv")));
  IExcelSheet* first = book->AddWorksheet("first");
  first->AddCell("A1")->SetString("one");
  book->AddWorksheet("second")->AddCell("A1")->SetString("two");
  ASSERT_TRUE(book->Save(Path("new.csv").c_str()));
  EXPECT_EQ(Read("new.csv"), "one\r\n");  // only the first sheet's texts
  EXPECT_FALSE(book->Save(nullptr));  // a workbook made in memory has no path
  EXPECT_FALSE(book->Save(Path("new.xls").c_str()));
  ASSERT_TRUE(book->Save(Path("new.xlsx").c_str()));
  ASSERT_TRUE(book->Load(Path("new.xlsx").c_str()));
  EXPECT_EQ(book->GetWorksheetCount(), 2);
  EXPECT_STREQ(book->GetWorksheet("second")->GetCell("A1")->GetString(), "two");

  Write("notes.txt", "x");
  EXPECT_FALSE(book->Load(Path("notes.txt").c_str()));
  EXPECT_EQ(book->GetWorksheetCount(), 0);
  EXPECT_FALSE(book->Load(Path("missing.csv").c_str()));
  EXPECT_EQ(book->GetWorksheetCount(), 1);  // the CSV workbook's empty sheet
  ASSERT_TRUE(book->Load(Path("new.csv").c_str()));
  book->GetWorksheet(0u)->AddCell("B1")->SetString("more");
  ASSERT_TRUE(book->Save(nullptr));
  EXPECT_EQ(Read("new.csv"), "one,more\r\n");
  book->Release();
}

TEST_F(CsvFiles, FailedSavesLeaveTheEarlierFile) {
  Write("a.csv", "old,file\r\n");
  IExcel* book = IExcel::CreateExcel();
  ASSERT_TRUE(book->Load(Path("a.csv").c_str()));
  // A sheetless workbook is refused before the file is touched.
  ASSERT_TRUE(book->RemoveWorksheet(0u));
  EXPECT_FALSE(book->Save(Path("a.csv").c_str()));
  EXPECT_FALSE(book->Save(nullptr));
  EXPECT_EQ(Read("a.csv"), "old,file\r\n");
  book->AddWorksheet("S")->AddCell("A1")->SetString("x");
  EXPECT_FALSE(book->Save(Path("no/such/dir/a.csv").c_str()));
  book->Release();

  // A file size limit below the output: the save fails and the old file
  // stays byte for byte, for the CSV writer and for the conversion.
  for (const bool viaConversion : {false, true}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {64, 64};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      IExcel* big = viaConversion ? IExcel::CreateExcel() : new Excle((dir + "/a.csv").c_str());
      if (viaConversion) big->AddWorksheet("S");
      for (int32_t row = 0; row < 100; ++row) big->GetWorksheet(0u)->AddCell(row, 0)->SetString("a longer line of text");
      const bool saved = big->Save((dir + "/a.csv").c_str());
      big->Release();
      ::_exit(saved ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save reported success";
    EXPECT_EQ(Read("a.csv"), "old,file\r\n");
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".qm", 0), std::string::npos) << "temporary file left";
  }
}

}  // namespace QM_FILE_ID
}  // namespace
