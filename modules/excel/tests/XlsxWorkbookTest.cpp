// The workbook part, the extended properties and comments, and the xlsx
// backend's sheet operations, seen in the parts a save writes.
#include <gtest/gtest.h>

#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

const char* kAppType = "application/vnd.openxmlformats-officedocument.extended-properties+xml";

class XlsxWorkbook : public ::testing::Test {
 protected:
  // A package of worksheets N0..N<count-1> with sheetIds 1.., extended
  // properties without the variant-types prefix, and the given workbookView.
  std::string Package(int count, const std::string& view = "<workbookView/>", const std::string& states = "") {
    std::vector<SheetPart> sheets;
    for (int i = 0; i < count; ++i) {
      sheets.push_back({"N" + std::to_string(i), "sheet" + std::to_string(i + 1) + ".xml",
                        "<row r=\"1\"><c r=\"A1\"><v>" + std::to_string(i) + "</v></c></row>"});
    }
    Parts parts = BasicPackage(sheets, "", "", std::string("<Override PartName=\"/docProps/app.xml\" ContentType=\"") + kAppType + "\"/>");
    parts[1].second.replace(parts[1].second.find("</Relationships>"), 0,
                            "<Relationship Id=\"rId2\" Type=\"" + RelType("extended-properties") +
                                "\" Target=\"docProps/app.xml\"/>");
    parts[2].second.replace(parts[2].second.find("<workbookView/>"), 15, view);
    if (!states.empty()) parts[2].second.replace(parts[2].second.find("<sheet name=\"N1\""), 16, "<sheet name=\"N1\" " + states);
    parts.emplace_back("docProps/app.xml",
                       "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                       "<Application>Other</Application><Company>Co</Company><TitlesOfParts/></Properties>");
    return peer.Zip("in" + std::to_string(made++) + ".xlsx", parts);
  }
  Parts SaveParts(ExcelXlsx& book) {
    const std::string path = peer.Path("out.xlsx");
    EXPECT_TRUE(book.Save(path.c_str()));
    return ReadArchive(path);
  }
  XlsxPeer peer{"qm-xlsx-book"};
  int made = 0;
};

TEST_F(XlsxWorkbook, ActiveTabHiddenSheetsAndProperties) {
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(Package(3, "<workbookView xWindow=\"10\" activeTab=\"2\"/>", "state=\"hidden\"").c_str()));
  EXPECT_EQ(book.Store().activeTab, 2);
  ASSERT_EQ(book.Store().sheets.size(), 3u);
  EXPECT_TRUE(book.Store().sheets[1].record.hidden);
  Parts out = SaveParts(book);
  const std::string workbook = PartOf(out, "xl/workbook.xml");
  EXPECT_TRUE(Contains(workbook, "<workbookView xWindow=\"10\" activeTab=\"2\" />"));
  EXPECT_TRUE(Contains(workbook, "<sheet name=\"N1\" sheetId=\"2\" state=\"hidden\" r:id=\"rId2\" />"));
  const std::string app = PartOf(out, "docProps/app.xml");
  EXPECT_TRUE(Contains(app, "<Company>Co</Company>"));
  EXPECT_FALSE(Contains(app, "Other"));
  EXPECT_TRUE(Contains(app, "<vt:vector size=\"2\" baseType=\"variant\">"));
  EXPECT_TRUE(Contains(app, "<vt:vector size=\"3\" baseType=\"lpstr\">\n\t\t\t<vt:lpstr>N0</vt:lpstr>\n"
                            "\t\t\t<vt:lpstr>N1</vt:lpstr>\n\t\t\t<vt:lpstr>N2</vt:lpstr>"));
  EXPECT_EQ(peer.Lint(peer.Path("out.xlsx")), "");
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"), "print(wb.active.title, [ws.sheet_state for ws in wb.worksheets])\n"),
            "N2 ['visible', 'hidden', 'visible']\n");
  // Saving again writes the same parts; an active tab of 0 is not written.
  EXPECT_EQ(PartOf(SaveParts(book), "docProps/app.xml"), app);
  book.Store().activeTab = 0;
  EXPECT_TRUE(Contains(PartOf(SaveParts(book), "xl/workbook.xml"), "<workbookView xWindow=\"10\" />"));

  // Any other state reads as visible.
  ExcelXlsx other;
  ASSERT_TRUE(other.Load(Package(2, "<workbookView/>", "state=\"veryHidden\"").c_str()));
  EXPECT_TRUE(Contains(PartOf(SaveParts(other), "xl/workbook.xml"), "<sheet name=\"N1\" sheetId=\"2\" r:id=\"rId2\" />"));
}

TEST_F(XlsxWorkbook, SheetOperationsKeepRecordsAndDocumentsTogether) {
  // Removing a sheet moves the active tab down when it was at or after it.
  struct Row {
    uint32_t removed;
    int32_t active;
    int32_t after;
  };
  const Row rows[] = {{0, 2, 1}, {3, 2, 2}, {0, 0, 0}, {2, 2, 1}};
  for (const Row& row : rows) {
    ExcelXlsx book;
    ASSERT_TRUE(book.Load(Package(4, "<workbookView activeTab=\"" + std::to_string(row.active) + "\"/>").c_str()));
    ASSERT_TRUE(book.RemoveWorksheet(row.removed));
    EXPECT_EQ(book.Store().activeTab, row.after) << row.removed << " " << row.active;
    ASSERT_EQ(book.Store().sheets.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(book.Store().sheets[i].record.name, book.GetWorksheet(i)->GetSheetName());
  }
  EXPECT_FALSE(ExcelXlsx().RemoveWorksheet(0u));

  ExcelXlsx book;
  ASSERT_TRUE(book.Load(Package(3).c_str()));
  book.Store().highestSheetId = 5;
  ExcelSheetBase* added = book.AddWorksheet("Data");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(book.AddWorksheet("Data"), nullptr);
  EXPECT_EQ(book.Store().sheets.back().record.sheetId, 6);
  added->AddCell("B1")->SetString("added");
  // Sheet 2 moves to the front; sheet 1 gets a new name.
  ASSERT_TRUE(book.GetWorksheet(2u)->SetIndex(0));
  EXPECT_FALSE(book.GetWorksheet(0u)->SetIndex(9));
  ASSERT_TRUE(book.GetWorksheet("N0")->SetSheetName("Renamed"));
  Parts out = SaveParts(book);
  const std::string workbook = PartOf(out, "xl/workbook.xml");
  EXPECT_TRUE(Contains(workbook, "<sheet name=\"N2\" sheetId=\"3\" r:id=\"rId1\" />\n\t\t<sheet name=\"Renamed\" sheetId=\"1\" "
                                 "r:id=\"rId2\" />\n\t\t<sheet name=\"N1\" sheetId=\"2\" r:id=\"rId3\" />\n\t\t<sheet "
                                 "name=\"Data\" sheetId=\"6\" r:id=\"rId4\" />"));
  EXPECT_TRUE(Contains(PartOf(out, "xl/worksheets/sheet1.xml"), "<v>2</v>"));
  EXPECT_TRUE(Contains(PartOf(out, "docProps/app.xml"), "<vt:lpstr>Renamed</vt:lpstr>"));
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"),
                          "print([(ws.title, ws['A1'].value) for ws in wb.worksheets], wb['Data']['B1'].value)\n"),
            "[('N2', 2), ('Renamed', 0), ('N1', 1), ('Data', None)] added\n");
}

TEST_F(XlsxWorkbook, ChartsheetsCountInTheProperties) {
  Parts parts = BasicPackage({{"W", "sheet1.xml", ""}});
  parts[2].second.replace(parts[2].second.find("</sheets>"), 0, "<sheet name=\"C\" sheetId=\"2\" r:id=\"rId2\"/>");
  parts[3].second.replace(parts[3].second.find("</Relationships>"), 0,
                          "<Relationship Id=\"rId2\" Type=\"" + RelType("chartsheet") + "\" Target=\"chartsheets/sheet1.xml\"/>");
  parts.emplace_back("xl/chartsheets/sheet1.xml", std::string("<chartsheet xmlns=\"") + kMainNsText + "\"/>");
  parts[1].second.replace(parts[1].second.find("</Relationships>"), 0,
                          "<Relationship Id=\"rId2\" Type=\"" + RelType("extended-properties") + "\" Target=\"docProps/app.xml\"/>");
  parts.emplace_back("docProps/app.xml",
                     "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
                     "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"/>");
  // A workbook part that binds the relationships namespace to another prefix.
  std::string& workbook = parts[2].second;
  while (workbook.find("r:id") != std::string::npos) workbook.replace(workbook.find("r:id"), 4, "rel:id");
  workbook.replace(workbook.find("xmlns:r="), 8, "xmlns:rel=");
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", parts).c_str()));
  ASSERT_EQ(book.GetWorksheetCount(), 2);
  Parts out = SaveParts(book);
  const std::string app = PartOf(out, "docProps/app.xml");
  EXPECT_TRUE(Contains(app, "<vt:vector size=\"4\" baseType=\"variant\">\n\t\t\t<vt:variant>\n\t\t\t\t<vt:lpstr>Worksheets</vt:lpstr>"));
  EXPECT_TRUE(Contains(app, "<vt:lpstr>Chartsheets</vt:lpstr>"));
  EXPECT_TRUE(Contains(PartOf(out, "xl/workbook.xml"), "<sheet name=\"C\" sheetId=\"2\" rel:id=\"rId2\" />"));
  EXPECT_EQ(peer.Lint(peer.Path("out.xlsx")), "");
}

TEST_F(XlsxWorkbook, CommentRunsKeepTheirText) {
  Parts parts = BasicPackage({{"S", "sheet1.xml", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}}, "", "",
                             "<Override PartName=\"/xl/comments1.xml\" "
                             "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml\"/>");
  parts.emplace_back("xl/worksheets/_rels/sheet1.xml.rels",
                     std::string("<Relationships xmlns=\"") + kPackageRelNsText + "\"><Relationship Id=\"rId1\" Type=\"" +
                         RelType("comments") + "\" Target=\"../comments1.xml\"/></Relationships>");
  parts.emplace_back("xl/comments1.xml", std::string("<comments xmlns=\"") + kMainNsText +
                                             "\"><authors><author>a</author></authors><commentList><comment ref=\"A1\" "
                                             "authorId=\"0\"><text><r><t>x</t></r><r><t> </t></r><r><t></t></r>"
                                             "</text></comment></commentList></comments>");
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", parts).c_str()));
  const std::string comments = PartOf(SaveParts(book), "xl/comments1.xml");
  EXPECT_TRUE(Contains(comments, "<t>x</t>")) << comments;
  EXPECT_TRUE(Contains(comments, "<r>\n\t\t\t\t\t<t> </t>\n\t\t\t\t</r>\n\t\t\t\t<r>\n\t\t\t\t\t<t> </t>")) << comments;
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"), "print(repr(wb['S']['A1'].comment.text))\n"), "'x  '\n");
}

}  // namespace QM_FILE_ID
}  // namespace
