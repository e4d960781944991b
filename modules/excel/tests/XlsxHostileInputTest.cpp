// Packages and sheets a peer got wrong or an attacker made: deep trees,
// parts cut short or damaged in the archive, cell and element bombs,
// overlapping column ranges, texts with carriage returns, and sparse sheets
// saved as CSV. Each either gives its data or fails the load or save with
// a problem that names the part.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Excel.h"
#include "ExcelCsv.h"
#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"
#include "XlsxZip.h"

namespace {
namespace QM_FILE_ID {

const char* kSstType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// Restores the module-wide limits a test changes.
struct LimitsScope {
  XlsxReadLimits read = XlsxDataManager::ReadLimits();
  CsvLimits csv = ExcelCsv::Limits();
  ~LimitsScope() {
    XlsxDataManager::ReadLimits() = read;
    ExcelCsv::Limits() = csv;
  }
};

class XlsxHostileInput : public ::testing::Test {
 protected:
  // A package with sheets "S" (data) and "T" (one cell) and a shared-string
  // table of the given XML (none when empty); extra parts are appended.
  std::string Package(const std::string& data, const std::string& sst = "", const Parts& extra = {}) {
    Parts parts = BasicPackage({{"S", "sheet1.xml", data}, {"T", "sheet2.xml", "<row r=\"1\"><c r=\"A1\"><v>9</v></c></row>"}},
                               "",
                               sst.empty() ? "" : "<Relationship Id=\"rId9\" Type=\"" + RelType("sharedStrings") +
                                                      "\" Target=\"sharedStrings.xml\"/>",
                               sst.empty() ? "" : std::string("<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"") +
                                                      kSstType + "\"/>");
    if (!sst.empty()) parts.emplace_back("xl/sharedStrings.xml", sst);
    for (const auto& part : extra) parts.emplace_back(part);
    return peer.Zip("in" + std::to_string(made++) + ".xlsx", parts);
  }
  // Saves book and answers what openpyxl reads of every sheet ("name:
  // A1=v,..." per sheet), or its complaint.
  std::string SavedByPeer(ExcelXlsx& book) {
    const std::string path = peer.Path("out" + std::to_string(made++) + ".xlsx");
    EXPECT_TRUE(book.Save(path.c_str()));
    EXPECT_EQ(peer.Lint(path), "");
    return peer.Openpyxl(path,
                         "for ws in wb.worksheets:\n"
                         "    cells = [c.coordinate + '=' + repr(c.value) for r in ws.iter_rows() for c in r if c.value is not None]\n"
                         "    print(ws.title + ': ' + ','.join(cells))\n");
  }
  XlsxPeer peer{"qm-xlsx-hostile"};
  int made = 0;
};

TEST_F(XlsxHostileInput, DeepTreesFailTheLoadAndNameThePart) {
  const int depth = 5000;
  std::string deep;
  for (int i = 0; i < depth; ++i) deep += "<a>";
  for (int i = 0; i < depth; ++i) deep += "</a>";
  struct Row {
    std::string path;
    std::string part;
  };
  const Row rows[] = {
      {Package("<row r=\"1\"><c r=\"A1\"><f>" + deep + "</f><v>1</v></c></row>"), "xl/worksheets/sheet1.xml"},
      {Package("", "", {{"customXml/item1.xml", "<root>" + deep + "</root>"}}), "customXml/item1.xml"},
  };
  for (const Row& row : rows) {
    ExcelXlsx book;
    EXPECT_FALSE(book.Load(row.path.c_str())) << row.part;
    EXPECT_EQ(book.GetWorksheetCount(), 0);
    EXPECT_EQ(Joined(book.problems), row.part + ": nests elements deeper than 128 levels\n");
  }
  // Nesting as deep as real parts go still loads and keeps the formula.
  std::string shallow;
  for (int i = 0; i < 100; ++i) shallow += "<a>";
  for (int i = 0; i < 100; ++i) shallow += "</a>";
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(Package("<row r=\"1\"><c r=\"A1\"><f>" + shallow + "</f><v>1</v></c></row>").c_str()));
  EXPECT_TRUE(book.problems.empty());
}

TEST_F(XlsxHostileInput, SheetsCutShortKeepTheirCompleteRows) {
  const std::string full = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c>"
                           "<c r=\"B2\"><v>22</v></c></row><row r=\"3\"><c r=\"A3\"><v>3</v></c></row>";
  // The package's sheet part is cut inside row 3's value, in the middle of
  // the part, or replaced by binary bytes.
  struct Row {
    std::string sheetPart;
    std::string cells;  // what openpyxl reads of S after the save
    std::string problem;
  };
  const std::string head = std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + kMainNsText +
                           "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetData>";
  const Row rows[] = {
      {head + full.substr(0, full.find("<v>3") + 4), "S: A1=1,A2=2,B2=22", "kept the rows before the break"},
      {head + full + "</sheetData><pageMargins left=\"0.7\" right=", "S: A1=1,A2=2,B2=22,A3=3",
       "kept the rows before the break"},
      {std::string("\x01\x02\x80\x81 binary \x00 bytes", 19), "S: ", "read as an empty sheet"},
  };
  for (const Row& row : rows) {
    Parts parts = BasicPackage({{"S", "sheet1.xml", ""}, {"T", "sheet2.xml", "<row r=\"1\"><c r=\"A1\"><v>9</v></c></row>"}});
    parts[4].second = row.sheetPart;
    ExcelXlsx book;
    ASSERT_TRUE(book.Load(peer.Zip("cut" + std::to_string(made++) + ".xlsx", parts).c_str()));
    ASSERT_EQ(book.GetWorksheetCount(), 2) << row.problem;
    EXPECT_EQ(book.GetWorksheet(0u)->GetSheetName(), std::string("S"));
    ASSERT_EQ(book.problems.size(), 2u);
    EXPECT_TRUE(Contains(book.problems[0], "xl/worksheets/sheet1.xml: does not parse")) << book.problems[0];
    EXPECT_EQ(book.problems[1], "xl/worksheets/sheet1.xml: " + row.problem);
    EXPECT_EQ(SavedByPeer(book), row.cells + "\nT: A1=9\n");
  }
}

TEST_F(XlsxHostileInput, SharedStringsCutShortLeaveLostTextsEmpty) {
  const std::string sst = std::string("<sst xmlns=\"") + kMainNsText +
                          "\"><si><t>zero</t></si><si><t>one</t></si><si><t>two and more";
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(Package("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
                                "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\"><v>4</v></c></row>",
                                sst)
                            .c_str()));
  ExcelSheetBase* sheet = book.GetWorksheet(0u);
  EXPECT_EQ(Text(sheet, "A1"), "zero");
  EXPECT_EQ(Text(sheet, "B1"), "one");
  EXPECT_EQ(Text(sheet, "C1"), "");
  EXPECT_EQ(Text(sheet, "D1"), "4");
  EXPECT_EQ(book.problems.back(), "xl/sharedStrings.xml: kept the texts before the break; cells naming later ones read as empty");
  EXPECT_EQ(SavedByPeer(book), "S: A1='zero',B1='one',D1=4\nT: A1=9\n");
}

TEST_F(XlsxHostileInput, EntriesFailingTheirChecksumAreNotTrusted) {
  // Stored (not deflated) entries, so that a byte can be changed in place:
  // the sheet's 5 becomes a 7 and a carried image loses a byte's worth.
  Parts parts = BasicPackage({{"S", "sheet1.xml", "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>"},
                              {"T", "sheet2.xml", "<row r=\"1\"><c r=\"A1\"><v>9</v></c></row>"}});
  parts.emplace_back("xl/media/image1.png", "PNGDATA-PNGDATA");
  std::string manifest;
  for (size_t i = 0; i < parts.size(); ++i) {
    peer.scratch.Write(("part" + std::to_string(i)).c_str(), parts[i].second);
    manifest += parts[i].first + "\n";
  }
  peer.scratch.Write("manifest", manifest);
  const std::string path = peer.Path("crc.xlsx");
  int status = -1;
  peer.Python(
      "import sys, zipfile, os\n"
      "d = os.path.dirname(sys.argv[1])\n"
      "names = open(os.path.join(d, 'manifest')).read().split('\\n')[:-1]\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
      "    for i, n in enumerate(names):\n"
      "        z.writestr(n, open(os.path.join(d, 'part%d' % i), 'rb').read())\n"
      "b = open(sys.argv[1], 'rb').read()\n"
      "b = b.replace(b'<v>5</v>', b'<v>7</v>').replace(b'PNGDATA-PNGDATA', b'PNGDATA-PNGDATX')\n"
      "open(sys.argv[1], 'wb').write(b)\n",
      path, &status);
  ASSERT_EQ(status, 0);
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(path.c_str()));
  ASSERT_EQ(book.GetWorksheetCount(), 2);
  EXPECT_EQ(Text(book.GetWorksheet(0u), "A1"), "<none>");
  EXPECT_EQ(Joined(book.problems),
            "xl/worksheets/sheet1.xml: damaged in the archive (checksum mismatch); nothing of it was read\n"
            "xl/media/image1.png: damaged in the archive (checksum mismatch); nothing of it was read\n"
            "xl/worksheets/sheet1.xml: read as an empty sheet\n");
  EXPECT_EQ(SavedByPeer(book), "S: \nT: A1=9\n");
  EXPECT_EQ(PartOf(ReadArchive(peer.Path("out" + std::to_string(made - 1) + ".xlsx")), "xl/media/image1.png"),
            "<missing>");
}

TEST_F(XlsxHostileInput, CarriageReturnsSurviveTheRoundTrip) {
  const std::string texts[] = {"a\r\nb\rc", "\r", "literal _x000D_ escape", "_x005F_ and _x41_ and _xZZZZ_"};
  ExcelXlsx book;
  ExcelSheetBase* sheet = book.AddWorksheet("S");
  std::string expected;
  int col = 0;
  for (const std::string& text : texts) {
    sheet->AddCell(0, col)->SetString(text.c_str());
    auto* inlineCell = static_cast<ExcelCellXlsx*>(sheet->AddCell(1, col));
    inlineCell->valueType = ExcelCellXlsx::kInline;
    inlineCell->value = text;
    ++col;
  }
  const std::string path = peer.Path("cr.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  ExcelXlsx back;
  ASSERT_TRUE(back.Load(path.c_str()));
  for (int i = 0; i < col; ++i) {
    EXPECT_EQ(back.GetWorksheet(0u)->GetCell(0, i)->GetString(), texts[i]);
    EXPECT_EQ(back.GetWorksheet(0u)->GetCell(1, i)->GetString(), texts[i]);
  }
  // Written in the format's escape, which XML readers leave alone.
  const Parts parts = ReadArchive(path);
  EXPECT_TRUE(Contains(PartOf(parts, "xl/sharedStrings.xml"), "<t>a_x000D_\nb_x000D_c</t>"));
  EXPECT_TRUE(Contains(PartOf(parts, "xl/sharedStrings.xml"), "<t>literal _x005F_x000D_ escape</t>"));
  EXPECT_TRUE(Contains(PartOf(parts, "xl/worksheets/sheet1.xml"), "<t>a_x000D_\nb_x000D_c</t>"));
  EXPECT_EQ(peer.Lint(path), "");
  EXPECT_EQ(peer.Openpyxl(path, "print(wb['S'].max_column)\n"), "4\n");
}

TEST_F(XlsxHostileInput, OverlappingColumnRangesSettleEachColumnOnce) {
  // 20,000 ranges over every column: the first width and the last other
  // attributes win, as for a few ranges.
  std::string cols = "<cols>";
  for (int i = 0; i < 20000; ++i) {
    cols += "<col min=\"1\" max=\"16384\" width=\"" + std::to_string(10 + i % 7) + "\" style=\"" + std::to_string(i) + "\"/>";
  }
  cols += "<col min=\"3\" max=\"4\" customWidth=\"1\"/><col min=\"16000\" max=\"99999\" width=\"3\"/></cols>";
  Parts parts = BasicPackage({{"S", "sheet1.xml", ""}});
  std::string& sheetPart = parts[4].second;
  sheetPart.replace(sheetPart.find("<sheetData>"), 0, cols);
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("cols.xlsx", parts).c_str()));
  auto* sheet = static_cast<ExcelSheetXlsx*>(book.GetWorksheet(0u));
  ASSERT_EQ(sheet->colWidths.size(), 16384u);
  EXPECT_EQ(sheet->colWidths[0], 10);
  EXPECT_EQ(sheet->colWidths[16383], 10);
  EXPECT_EQ(sheet->columnAttributes[0], (ExcelSheetXlsx::RowXml{{"style", "19999"}}));
  EXPECT_EQ(sheet->columnAttributes[2], (ExcelSheetXlsx::RowXml{{"customWidth", "1"}}));
  EXPECT_EQ(sheet->columnAttributes[16383], (ExcelSheetXlsx::RowXml{}));
  EXPECT_EQ(sheet->columnAttributes[16382], (ExcelSheetXlsx::RowXml{}));
  EXPECT_EQ(sheet->columnAttributes[15998], (ExcelSheetXlsx::RowXml{{"style", "19999"}}));
}

TEST_F(XlsxHostileInput, CellAndElementBombsFailTheLoad) {
  LimitsScope scope;
  XlsxDataManager::ReadLimits().SetMemoryLevel(1);
  ASSERT_EQ(XlsxDataManager::ReadLimits().sheetCells, 131072u);
  ASSERT_EQ(XlsxDataManager::ReadLimits().partNodes, 524288u);
  std::string cells;
  for (int i = 0; i < 200000; ++i) cells += "<c/>";
  std::string elements;
  for (int i = 0; i < 600000; ++i) elements += "<x/>";
  struct Row {
    std::string path;
    std::string problem;
  };
  const Row rows[] = {
      {Package("<row r=\"1\">" + cells + "</row>"), "xl/worksheets/sheet1.xml: holds more than 131072 cells\n"},
      {Package("<row r=\"1\">" + elements + "</row>"), "xl/worksheets/sheet1.xml: holds more than 524288 elements\n"},
  };
  for (const Row& row : rows) {
    ExcelXlsx book;
    EXPECT_FALSE(book.Load(row.path.c_str()));
    EXPECT_EQ(book.GetWorksheetCount(), 0);
    EXPECT_EQ(Joined(book.problems), row.problem);
  }
  // At the default level the same sheet loads.
  XlsxDataManager::ReadLimits().SetMemoryLevel(5);
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(rows[0].path.c_str()));
  EXPECT_EQ(book.GetWorksheet(0u)->GetTotalCols(), 199999);
}

// The element bound counts every opening tag ('<' not followed by '/')
// wherever it falls in the part: a part holding exactly the bound loads,
// one element more refuses the load. Leading blanks move the tags across
// every alignment the counting may step by.
TEST_F(XlsxHostileInput, ElementBoundCountsEveryOpeningTag) {
  LimitsScope scope;
  const uint64_t bound = 1001;
  XlsxDataManager::ReadLimits().partNodes = bound;
  for (const size_t shift : {0, 1, 2, 5, 8, 13, 15, 16}) {
    SCOPED_TRACE(shift);
    // The root and bound - 1 children: empty elements and pairs alternate,
    // so a '<' and the '/' after it often straddle two steps.
    std::string body = "<r>" + std::string(shift, ' ');
    for (uint64_t i = 1; i < bound; ++i) body += i % 2 == 0 ? "<x></x>" : "<y/>";
    auto archive = [](const std::string& extra) {
      Parts parts = BasicPackage({{"S", "sheet1.xml", ""}});
      parts.emplace_back("xl/extra.xml", extra);
      ZipBuilder zip;
      for (const auto& [name, bytes] : parts) zip.Add(name, bytes);
      std::string out;
      EXPECT_TRUE(zip.Finish(out));
      return out;
    };
    ExcelXlsx fits;
    EXPECT_TRUE(fits.LoadBytes(archive(body + "</r>"))) << Joined(fits.problems);
    ExcelXlsx refused;
    EXPECT_FALSE(refused.LoadBytes(archive(body + "<z/></r>")));
    EXPECT_EQ(Joined(refused.problems), "xl/extra.xml: holds more than " + std::to_string(bound) + " elements\n");
  }
}

TEST_F(XlsxHostileInput, SparseSheetsAsCsvStreamWithinTheLimit) {
  LimitsScope scope;
  ExcelCsv::Limits().SetMemoryLevel(1);
  ASSERT_EQ(ExcelCsv::Limits().bytes, uint64_t{64} << 20);
  struct Row {
    const char* far;
    bool saved;
  };
  // A1 and a far cell: XFD5000 stands for 5000 rows of 16384 fields (82 MB).
  const Row rows[] = {{"XFD5000", false}, {"D3", true}, {"A2147483647", false}};
  for (const Row& row : rows) {
    std::unique_ptr<Excle, void (*)(Excle*)> held(new Excle(), [](Excle* made) { made->Release(); });
    Excle& book = *held;
    IExcelSheet* sheet = book.AddWorksheet("S");
    sheet->AddCell("A1")->SetString("first");
    sheet->AddCell(row.far)->SetString("far, \"quoted\"");
    const std::string path = peer.Path(std::string(row.far) + ".csv");
    EXPECT_EQ(book.Save(path.c_str()), row.saved) << row.far;
    EXPECT_EQ(std::filesystem::exists(path), row.saved) << row.far;
    if (row.saved) {
      EXPECT_EQ(ScratchDir::Read(path), "first,,,\r\n,,,\r\n,,,\"far, \"\"quoted\"\"\"\r\n");
      EXPECT_TRUE(book.Problems().empty());
    } else {
      ASSERT_EQ(book.Problems().size(), 1u);
      EXPECT_TRUE(Contains(book.Problems()[0], "the CSV would take")) << book.Problems()[0];
    }
  }
}

}  // namespace QM_FILE_ID
}  // namespace
