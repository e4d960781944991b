// Worksheet parts and xlsx cells: what a sheet reads from its part and
// writes back, values of every type, formulas, rows, columns and merges.
#include <gtest/gtest.h>

#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

const char* kSstType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

class XlsxWorksheet : public ::testing::Test {
 protected:
  // Loads a one-sheet package (with a two-entry shared-string table) whose
  // sheet holds data in "sheetData" and extra after it.
  void Load(ExcelXlsx& book, const std::string& data, const std::string& extra = "", const std::string& before = "") {
    Parts parts = BasicPackage({{"S", "sheet1.xml", data, extra}}, "",
                               "<Relationship Id=\"rId9\" Type=\"" + RelType("sharedStrings") +
                                   "\" Target=\"sharedStrings.xml\"/>",
                               std::string("<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"") + kSstType + "\"/>");
    parts.emplace_back("xl/sharedStrings.xml", std::string("<sst xmlns=\"") + kMainNsText +
                                                   "\"><si><t>zero</t></si><si><t>one</t></si></sst>");
    std::string& sheet = parts[4].second;
    sheet.replace(sheet.find("<sheetData>"), 0, before);
    ASSERT_TRUE(book.Load(peer.Zip("in" + std::to_string(loads++) + ".xlsx", parts).c_str()));
  }
  // Saves and answers the sheet part's text.
  std::string SaveSheet(ExcelXlsx& book, const std::string& part = "xl/worksheets/sheet1.xml") {
    const std::string path = peer.Path("out.xlsx");
    EXPECT_TRUE(book.Save(path.c_str()));
    return PartOf(ReadArchive(path), part);
  }
  XlsxPeer peer{"qm-xlsx-sheet"};
  int loads = 0;
};

TEST_F(XlsxWorksheet, AddedSheetWritesItsCells) {
  ExcelXlsx book;
  Load(book, "");
  book.AddWorksheet("Empty");
  book.AddWorksheet("Data")->AddCell("C2")->SetInt(5);
  EXPECT_EQ(SaveSheet(book, "xl/worksheets/sheet3.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">\n"
            "\t<dimension ref=\"A1:C2\" />\n\t<sheetData>\n\t\t<row r=\"2\" spans=\"1:3\">\n"
            "\t\t\t<c r=\"C2\">\n\t\t\t\t<v>5</v>\n\t\t\t</c>\n\t\t</row>\n\t</sheetData>\n</worksheet>\n");
  EXPECT_TRUE(Contains(SaveSheet(book, "xl/worksheets/sheet2.xml"), "<dimension ref=\"A1\" />\n\t<sheetData />"));
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"), "print(wb.sheetnames, wb['Data']['C2'].value)\n"),
            "['S', 'Empty', 'Data'] 5\n");
}

TEST_F(XlsxWorksheet, ValuesOfEveryTypeRoundTrip) {
  ExcelXlsx book;
  Load(book,
       "<row r=\"1\"><c r=\"A1\" t=\"b\"><v>1</v></c><c r=\"B1\"><v>2.5</v></c><c r=\"C1\" t=\"e\"><v>#DIV/0!</v></c>"
       "<c r=\"D1\" t=\"inlineStr\"><is><t>inline</t></is></c><c r=\"E1\" t=\"s\"><v>1</v></c>"
       "<c r=\"F1\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c><c r=\"G1\"><f>B1*2</f><v>5</v></c>"
       "<c r=\"H1\" t=\"d\"><v>2024-03-01T00:00:00</v></c><c r=\"I1\"><v>99</v></c>"
       "<c r=\"J1\" t=\"inlineStr\"><is><r><t>ab</t></r><r><rPr><b/></rPr><t>cd</t></r></is></c><c r=\"K1\"/></row>");
  IExcelSheet* sheet = book.GetWorksheet(0u);
  const std::pair<const char*, const char*> reads[] = {
      {"A1", "1"}, {"B1", "2.5"}, {"C1", "#DIV/0!"}, {"D1", "inline"}, {"E1", "one"}, {"F1", "ab"},
      {"G1", "5"}, {"H1", "2024-03-01T00:00:00"}, {"I1", "99"}, {"J1", "abcd"}, {"K1", ""}};
  for (const auto& [name, text] : reads) EXPECT_STREQ(sheet->GetCell(name)->GetString(), text) << name;
  EXPECT_EQ(sheet->GetCell("B1")->GetDouble(), 2.5);
  EXPECT_EQ(sheet->GetCell("G1")->GetInt(), 5);
  const std::string written = SaveSheet(book);
  const char* cells[] = {
      "<c r=\"A1\" t=\"b\">\n\t\t\t\t<v>1</v>",
      "<c r=\"B1\">\n\t\t\t\t<v>2.5</v>",
      "<c r=\"C1\" t=\"e\">\n\t\t\t\t<v>#DIV/0!</v>",
      "<c r=\"D1\" t=\"inlineStr\">\n\t\t\t\t<is>\n\t\t\t\t\t<t>inline</t>",
      "<c r=\"E1\" t=\"s\">\n\t\t\t\t<v>1</v>",
      // A formula comes back first, with its cached value.
      "<c r=\"F1\" t=\"str\">\n\t\t\t\t<f>\"a\"&amp;\"b\"</f>\n\t\t\t\t<v>ab</v>",
      "<c r=\"G1\">\n\t\t\t\t<f>B1*2</f>\n\t\t\t\t<v>5</v>",
      // Types the model does not know keep their type text.
      "<c r=\"H1\" t=\"d\">\n\t\t\t\t<v>2024-03-01T00:00:00</v>",
      "<c r=\"I1\">\n\t\t\t\t<v>99</v>",
      // Rich-text runs become a plain inline string of their text.
      "<c r=\"J1\" t=\"inlineStr\">\n\t\t\t\t<is>\n\t\t\t\t\t<t>abcd</t>",
      "<c r=\"K1\" />",
  };
  for (const char* cell : cells) EXPECT_TRUE(Contains(written, cell)) << cell << "\n" << written;
  EXPECT_EQ(peer.Lint(peer.Path("out.xlsx")), "");
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"),
                          "s = wb['S']\nprint([s.cell(row=1, column=c).value for c in range(1, 11)])\n"),
            "[True, 2.5, '#DIV/0!', 'inline', 'one', '=\"a\"&\"b\"', '=B1*2', datetime.datetime(2024, 3, 1, 0, 0), 99, "
            "'abcd']\n");

  // Setting a value drops the formula; the shared string's last user lets go.
  sheet->GetCell("G1")->SetInt(7);
  sheet->GetCell("E1")->SetString("fresh");
  const std::string again = SaveSheet(book);
  EXPECT_TRUE(Contains(again, "<c r=\"G1\">\n\t\t\t\t<v>7</v>\n\t\t\t</c>"));
  EXPECT_TRUE(Contains(again, "<c r=\"E1\" t=\"s\">\n\t\t\t\t<v>1</v>"));  // "one" dropped: "fresh" is entry 1
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"), "print(wb['S']['E1'].value, wb['S']['G1'].value)\n"), "fresh 7\n");
}

TEST_F(XlsxWorksheet, RowsColumnsAndMerges) {
  ExcelXlsx book;
  Load(book,
       "<row r=\"2\" ht=\"15.75\" customHeight=\"1\" s=\"0\" outlineLevel=\"1\" customFormat=\"1\" spans=\"1:2\"><c r=\"B2\"><v>1</v></c></row>"
       "<row r=\"3\"><c r=\"B3\"><v>2</v></c></row>",
       "<autoFilter ref=\"A1:B3\"/><mergeCells count=\"2\"><mergeCell ref=\"A5:B6\"/><mergeCell ref=\"B6:C7\"/></mergeCells>"
       "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>",
       "<dimension ref=\"B2:B3\"/><cols><col min=\"2\" max=\"4\" width=\"12.7\" customWidth=\"1\" style=\"0\"/>"
       "<col min=\"6\" max=\"6\" hidden=\"1\"/></cols>");
  ExcelSheetBase* sheet = book.GetWorksheet(0u);
  EXPECT_EQ(sheet->mergedRegions.size(), 2u);  // overlapping regions read are kept
  EXPECT_EQ(sheet->colWidths, (std::map<int32_t, int32_t>{{1, 12}, {2, 12}, {3, 12}}));
  EXPECT_EQ(sheet->rowHeights.at(1), 15);
  const std::string written = SaveSheet(book);
  EXPECT_TRUE(Contains(written, "<dimension ref=\"B2:B3\" />"));
  EXPECT_TRUE(Contains(written, "<row r=\"2\" spans=\"2:2\" ht=\"15\" customHeight=\"1\" customFormat=\"1\" outlineLevel=\"1\" s=\"0\">"));
  EXPECT_TRUE(Contains(written,
                       "<cols>\n\t\t<col min=\"2\" max=\"2\" width=\"12\" customWidth=\"1\" style=\"0\" />\n"
                       "\t\t<col min=\"3\" max=\"3\" width=\"12\" customWidth=\"1\" style=\"0\" />\n"
                       "\t\t<col min=\"4\" max=\"4\" width=\"12\" customWidth=\"1\" style=\"0\" />\n"
                       "\t\t<col min=\"6\" max=\"6\" hidden=\"1\" />\n\t</cols>\n\t<sheetData>"));
  // After the auto filter, before the page margins.
  EXPECT_TRUE(Contains(written, "<autoFilter ref=\"A1:B3\" />\n\t<mergeCells count=\"2\">\n\t\t<mergeCell ref=\"A5:B6\" />\n"
                                "\t\t<mergeCell ref=\"B6:C7\" />\n\t</mergeCells>\n\t<pageMargins"));
  // Saving again: one "cols" and one "mergeCells".
  const std::string again = SaveSheet(book);
  EXPECT_EQ(again, written);

  // Inserting a row and a column moves the kept attributes with them.
  ASSERT_TRUE(sheet->InsertRow(1));
  ASSERT_TRUE(sheet->InsertClo(5));
  const std::string moved = SaveSheet(book);
  EXPECT_TRUE(Contains(moved, "<row r=\"3\" spans=\"2:3\" ht=\"15\" customHeight=\"1\" customFormat=\"1\" outlineLevel=\"1\" s=\"0\">"));
  EXPECT_TRUE(Contains(moved, "<col min=\"7\" max=\"7\" hidden=\"1\" />"));
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"),
                          "s = wb['S']\nprint(s['B3'].value, s.row_dimensions[3].outlineLevel, s.row_dimensions[2].outlineLevel,\n"
                          "      s.column_dimensions['G'].hidden)\n"),
            "1 1 0 True\n");
}

TEST_F(XlsxWorksheet, ReferencesAndOddParts) {
  // Rows and cells without "r" follow the one before.
  ExcelXlsx book;
  Load(book, "<row><c><v>1</v></c><c><v>2</v></c><c r=\"E1\"><v>5</v></c><c><v>6</v></c></row><row><c><v>7</v></c></row>"
             "<row r=\"5\"><c><v>8</v></c></row>");
  ExcelSheetBase* sheet = book.GetWorksheet(0u);
  const std::pair<const char*, const char*> cells[] = {{"A1", "1"}, {"B1", "2"}, {"E1", "5"}, {"F1", "6"}, {"A2", "7"}, {"A5", "8"}};
  for (const auto& [name, text] : cells) {
    ASSERT_NE(sheet->GetCell(name), nullptr) << name;
    EXPECT_STREQ(sheet->GetCell(name)->GetString(), text) << name;
  }
  EXPECT_EQ(sheet->GetCell(0, -1), nullptr);

  // A shared-string index that names no entry (the table has two) stays as read.
  ExcelXlsx dangling;
  Load(dangling, "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>99</v></c><c r=\"B1\" t=\"s\"><v>-1</v></c></row>");
  EXPECT_STREQ(dangling.GetWorksheet(0u)->GetCell("A1")->GetString(), "99");
  const std::string kept = SaveSheet(dangling);
  EXPECT_TRUE(Contains(kept, "<c r=\"A1\" t=\"s\">\n\t\t\t\t<v>99</v>")) << kept;
  EXPECT_TRUE(Contains(kept, "<c r=\"B1\" t=\"s\">\n\t\t\t\t<v>-1</v>")) << kept;

  // Positions at the edge of the integer range wrap instead of overflowing
  // (the sanitizer build stops on an overflow).
  ExcelXlsx edge;
  Load(edge, "<row r=\"2147483647\"><c r=\"A2147483647\"><v>1</v></c></row><row><c><v>2</v></c></row>",
       "<mergeCells><mergeCell ref=\"A-2147483648:B1\"/></mergeCells>");
  EXPECT_STREQ(edge.GetWorksheet(0u)->GetCell(2147483646, 0)->GetString(), "1");
  edge.Store().highestSheetId = 2147483647;
  ASSERT_NE(edge.AddWorksheet("Next"), nullptr);
  EXPECT_EQ(edge.Store().sheets.back().record.sheetId, -2147483647 - 1);

  // A column range reaching the format's end does not run past it.
  ExcelXlsx wide;
  Load(wide, "", "", "<cols><col min=\"1\" max=\"2147483647\" width=\"9\"/><col min=\"-5\" max=\"3\" width=\"4\"/></cols>");
  EXPECT_EQ(wide.GetWorksheet(0u)->colWidths.size(), 16384u);
  EXPECT_EQ(wide.GetWorksheet(0u)->colWidths.rbegin()->first, 16383);

  // References to regions and back.
  struct Row {
    const char* ref;
    CellRegion region;
    const char* back;
  };
  const Row rows[] = {{"B3", {2, 1, 2, 1}, "B3"}, {"A1:D10", {0, 0, 9, 3}, "A1:D10"}, {"AA7:AB8", {6, 26, 7, 27}, "AA7:AB8"}};
  for (const Row& row : rows) {
    CellRegion region;
    ExcelSheetXlsx::RegionFormRef(region, row.ref);
    EXPECT_EQ(std::make_tuple(region.row1, region.col1, region.row2, region.col2),
              std::make_tuple(row.region.row1, row.region.col1, row.region.row2, row.region.col2))
        << row.ref;
    EXPECT_EQ(ExcelSheetXlsx::RegionToString(region), row.back);
  }
}

// A sheet written as CSV is written as a copy of its cells into a new CSV
// sheet would be: over the range of the cells (a cell at a negative row
// still widens the columns), not over the used range its part recorded.
TEST_F(XlsxWorksheet, SavedAsCsvOverTheRangeOfItsCells) {
  struct Case {
    const char* dimension;
    const char* data;
    const char* csv;
  };
  const Case cases[] = {
      {"A1:E6", "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>1</v></c></row>", ",\r\n,one\r\n"},
      {"A1:E6", "<row r=\"0\"><c r=\"C0\"><v>7</v></c></row><row r=\"2\"><c r=\"B2\"><v>8</v></c></row>",
       ",,\r\n,8,\r\n"},
      {"C3:D4", "", "\r\n"},
      {"A1", "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>0</v></c><c r=\"B3\" t=\"str\"><v>x,\"y\"</v></c></row>",
       ",\r\n,\r\nzero,\"x,\"\"y\"\"\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ExcelXlsx book;
    Load(book, c.data, "", std::string("<dimension ref=\"") + c.dimension + "\"/>");
    const std::string path = peer.Path("out.csv");
    ASSERT_TRUE(book.SaveAsCSV(path.c_str()));
    EXPECT_EQ(ScratchDir::Read(path), c.csv);
  }
}

// Everything the model holds of a sheet's rows, one line a row or cell.
std::string Dump(ExcelXlsx& book) {
  auto* sheet = static_cast<ExcelSheetXlsx*>(book.GetWorksheet(0u));
  std::string out;
  for (auto& [row, cells] : sheet->rows) {
    out += "row " + std::to_string(row);
    if (auto height = sheet->rowHeights.find(row); height != sheet->rowHeights.end()) {
      out += " ht " + std::to_string(height->second);
    }
    for (const auto& [name, value] : sheet->GetRowXml(row)) out += " " + name + "=[" + value + "]";
    out += "\n";
    for (auto& [col, base] : cells) {
      auto* cell = static_cast<ExcelCellXlsx*>(base.get());
      out += "  " + std::to_string(col) + " [" + cell->GetString() + "] type " + std::to_string(cell->valueType) +
             " style " + std::to_string(cell->styleIndex) + " f [" + cell->FormulaXml() + "] t [" + cell->TypeText() + "]\n";
    }
  }
  return out;
}

TEST_F(XlsxWorksheet, RowsReadAsAStreamMatchTheDocumentReader) {
  // Rows of the plain form are read from the part's text; a comment in
  // "sheetData" (or anything else the stream reader does not take) sends
  // the part to the document reader. Both must give the same model and
  // write the same part.
  const std::string odd =
      "<row r=\"3\" ht=\"15.75\" customHeight=\"1\" x:foo=\"a&#10;b\tc\r\nd\" spans=\"1:3\">"
      "<c r=\"A3\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a&amp;b&#xE9;&#233;_x000D_\r\nc\rd </t></is></c>"
      "<c t=\"inlineStr\"><is><r><t>ab</t></r><r><t>cd</t></r></is></c>"
      "<c r=\"D3\" t=\"e\"><v>#N/A</v></c><c r=\"E3\" t=\"d\"><v>2020-01-01</v></c>"
      "<c r=\"F3\" s=\"0x1\"><v>  </v></c><c r=\"G3\" s=\" 007\"><f t=\"shared\" ref=\"G3:G4\" si=\"0\">A1&amp;\"&lt;\"</f>"
      "<v>1</v></c><c r=\"H3\"><v></v></c><c r=\"I3\"/><c r=\"J3\" t=\"s\"><v>1</v></c><c r=\"K3\" t=\"s\"><v>7</v></c>"
      "<c r=\"L3\" t=\"str\"><f>\"a\"</f><v>a</v></c><c r=\"M3\" t=\"b\"><v>1</v></c><c r=\"N3\" t=\"inlineStr\"><is/></c>"
      "</row>\n  <row><c><v>5</v></c>\n</row><row r=\" 0006\" spans=\"1:1\" /><row r=\"99999999999\"><c r=\"A1\"><v>1</v></c></row>"
      "<row r=\"8\" ht=\"1e3\"><c r=\"B8\" s=\"-1\"><v>2.5e-3</v><v>3</v></c></row>";
  const std::string cases[] = {odd, "", "  ", "<row r=\"1\"><c r=\"A1\"><v>&#x1F600;&#65;</v></c></row>"};
  for (const std::string& data : cases) {
    ExcelXlsx stream;
    ExcelXlsx tree;
    Load(stream, data);
    Load(tree, "<!-- -->" + data);
    EXPECT_EQ(Dump(stream), Dump(tree)) << data;
    const std::string written = SaveSheet(stream);
    EXPECT_EQ(written, SaveSheet(tree)) << data;
  }
  // And what they give is the parser's reading: entities replaced, line
  // ends made line feeds, blanks in attribute values spaces.
  ExcelXlsx stream;
  Load(stream, odd);
  auto* sheet = static_cast<ExcelSheetXlsx*>(stream.GetWorksheet(0u));
  EXPECT_STREQ(sheet->GetCell("A3")->GetString(), " a&b\xC3\xA9\xC3\xA9\r\nc\nd ");
  EXPECT_STREQ(sheet->GetCell("B3")->GetString(), "abcd");
  EXPECT_STREQ(sheet->GetCell("K3")->GetString(), "7");
  EXPECT_EQ(sheet->GetRowXml(2).at("x:foo"), "a\nb c d");
  EXPECT_EQ(sheet->rowHeights.at(7), 1);
  EXPECT_STREQ(sheet->GetCell("B8")->GetString(), "3");
}

}  // namespace QM_FILE_ID
}  // namespace
