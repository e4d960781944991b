// The xlsx package store: entries and their order, carried parts, content
// types and relationships, read limits and failed saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

const char* kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

// Fixture for the package tests: each test gets its own XlsxPeer, whose scratch directory (named
// with this prefix) holds every archive, script and output file the test writes.
class XlsxPackage : public ::testing::Test {
 protected:
  XlsxPeer peer{"qm-xlsx-package"};
};

// A new one-sheet workbook must write exactly these seven entries, in this order and each once,
// pass xmllint and read back in openpyxl; a second save of the same model must give identical
// bytes.
TEST_F(XlsxPackage, NewWorkbookWritesTheListedEntriesOnce) {
  ExcelXlsx book;
  book.AddWorksheet("S")->AddCell("C2")->SetInt(5);
  const std::string path = peer.Path("new.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  // Entries prints one name a line with a line feed after each, so the expected text ends in "\n"
  // and also fixes the archive order, not just the set of names.
  EXPECT_EQ(peer.Entries(path),
            "[Content_Types].xml\n_rels/.rels\nxl/_rels/workbook.xml.rels\ndocProps/app.xml\nxl/workbook.xml\n"
            "xl/styles.xml\nxl/worksheets/sheet1.xml\n");
  // Lint prints only the complaints of xmllint, so an empty string means every .xml and .rels
  // entry parsed.
  EXPECT_EQ(peer.Lint(path), "");
  // ReadArchive uses the module's own zip reader with both read limits at UINT64_MAX, so no part
  // is refused here.
  const Parts parts = ReadArchive(path);
  // Overrides, then the sheets, then the defaults.
  EXPECT_EQ(PartOf(parts, "[Content_Types].xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
            "\t<Override PartName=\"/docProps/app.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\" />\n"
            "\t<Override PartName=\"/xl/styles.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\" />\n"
            "\t<Override PartName=\"/xl/workbook.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\" />\n"
            "\t<Override PartName=\"/xl/worksheets/sheet1.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\" />\n"
            "\t<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />\n"
            "\t<Default Extension=\"xml\" ContentType=\"application/xml\" />\n"
            "</Types>\n");
  EXPECT_EQ(peer.Openpyxl(path, "print(wb.sheetnames, wb['S']['C2'].value)\n"), "['S'] 5\n");
  // The same workbook saved again gives the same bytes.
  ASSERT_TRUE(book.Save(peer.Path("again.xlsx").c_str()));
  // Byte equality of two saves means nothing in the package may vary from save to save; a per-save
  // time stamp or unordered map output would fail this line.
  EXPECT_EQ(ScratchDir::Read(path), ScratchDir::Read(peer.Path("again.xlsx")));
}

// A loaded package keeps parts the model does not use: binary and VML bytes stay as they are,
// core.xml is parsed and written again, the calculation chain is dropped, and the remaining
// workbook relationships get new Ids after the sheet's.
TEST_F(XlsxPackage, CarriedPartsRelationshipsAndCalcChain) {
  // The explicit length of 16 keeps the embedded NUL bytes, which the const char* constructor
  // alone would stop at.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The trailing spaces and CR LF would show any reformatting of a part that must be copied
  // unchanged.
  const std::string vml = "<xml><v:shape id=\"x\"></v:shape></xml>  \r\n";  // not parsed: bytes kept
  const std::string imageRels = std::string("<Relationships xmlns=\"") + kPackageRelNsText +
                                "\"><Relationship Id=\"a\" Type=\"t\" Target=\"x\"/></Relationships>";
  // The extra relationships come in the text order rId10, rId4, rId7, not numeric order, and the
  // extra types start with a lower-case "override" element to test a case-insensitive read.
  Parts parts = BasicPackage(
      {{"S", "sheet1.xml", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}}, "",
      "<Relationship Id=\"rId10\" Type=\"" + RelType("theme") + "\" Target=\"theme/theme1.xml\"/>" +
          "<Relationship Id=\"rId4\" Type=\"" + RelType("connections") + "\" Target=\"connections.xml\"/>" +
          "<Relationship Id=\"rId7\" Type=\"" + RelType("calcChain") + "\" Target=\"calcChain.xml\"/>",
      "<override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
      "<Override PartName=\"/xl/calcChain.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>"
      "<Default Extension=\"png\" ContentType=\"image/png\"/><Default Extension=\"vml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.vmlDrawing\"/>");
  // These entries follow the four package parts and the sheet part that BasicPackage puts first.
  parts.emplace_back("xl/media/image1.png", png);
  parts.emplace_back("xl/media/_rels/image1.png.rels", imageRels);
  parts.emplace_back("xl/drawings/vmlDrawing1.vml", vml);
  parts.emplace_back("docProps/core.xml", "<cp:coreProperties xmlns:cp=\"urn:cp\"><cp:title>T  x</cp:title>"
                                          "<cp:keywords/></cp:coreProperties>");
  parts.emplace_back("xl/theme/theme1.xml", "<a:theme xmlns:a=\"urn:a\" name=\"Office\"/>");
  parts.emplace_back("xl/connections.xml", "<connections xmlns=\"urn:c\"/>");
  parts.emplace_back("xl/calcChain.xml", "<calcChain xmlns=\"urn:m\"><c r=\"A1\" i=\"1\"/></calcChain>");
  const std::string source = peer.Zip("in.xlsx", parts);

  ExcelXlsx book;
  ASSERT_TRUE(book.Load(source.c_str()));
  ASSERT_EQ(book.GetWorksheetCount(), 1);
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  const Parts out = ReadArchive(path);
  EXPECT_EQ(PartOf(out, "xl/media/image1.png"), png);
  EXPECT_EQ(PartOf(out, "xl/drawings/vmlDrawing1.vml"), vml);
  // A relationship part of a part that is no XML part is carried as it is.
  EXPECT_TRUE(Contains(PartOf(out, "xl/media/_rels/image1.png.rels"), "Target=\"x\""));
  // The reparsed core part: a short declaration, tab indentation, " />" on empty elements, and the
  // double space inside the title kept as text.
  EXPECT_EQ(PartOf(out, "docProps/core.xml"),
            "<?xml version=\"1.0\"?>\n<cp:coreProperties xmlns:cp=\"urn:cp\">\n\t<cp:title>T  x</cp:title>\n"
            "\t<cp:keywords />\n</cp:coreProperties>\n");
  // The calculation chain is gone with its override and relationship.
  EXPECT_EQ(PartOf(out, "xl/calcChain.xml"), "<missing>");
  EXPECT_FALSE(Contains(PartOf(out, "[Content_Types].xml"), "calcChain"));
  const std::string rels = PartOf(out, "xl/_rels/workbook.xml.rels");
  EXPECT_FALSE(Contains(rels, "calcChain"));
  // After the sheet: the old Ids in text order ("rId10" before "rId4").
  EXPECT_TRUE(Contains(rels, "Id=\"rId2\" Type=\"" + RelType("theme") + "\" Target=\"theme/theme1.xml\""));
  EXPECT_TRUE(Contains(rels, "Id=\"rId3\" Type=\"" + RelType("connections") + "\""));
  // The lower-case override was read (and is written in the usual case).
  EXPECT_TRUE(Contains(PartOf(out, "[Content_Types].xml"), "<Override PartName=\"/docProps/core.xml\""));
  // The package must stay well-formed with the calcChain removed and the lower-case override
  // rewritten.
  EXPECT_EQ(peer.Lint(path), "");
  EXPECT_EQ(peer.Openpyxl(path, "print(wb['S']['A1'].value)\n"), "1\n");
}

// Sheet parts are named per kind by position in the saved order: the worksheets become
// worksheets/sheet1.xml and sheet2.xml and the chartsheet chartsheets/sheet1.xml, while
// relationship Ids run rId1 to rId3 across all sheets in order.
TEST_F(XlsxPackage, SheetsAreNumberedByKind) {
  // Two worksheets around a chartsheet.
  Parts parts = BasicPackage({{"W1", "a.xml", ""}, {"W2", "b.xml", "<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>"}});
  // parts[2] is xl/workbook.xml in BasicPackage's order; a replace of zero characters inserts the
  // chartsheet entry just before </sheets>, making it third.
  parts[2].second.replace(parts[2].second.find("</sheets>"), 0, "<sheet name=\"C\" sheetId=\"9\" r:id=\"rId9\"/>");
  // parts[3] is the workbook relationships part; the chartsheet's relationship goes in before its
  // closing tag.
  parts[3].second.replace(parts[3].second.find("</Relationships>"), 0,
                          "<Relationship Id=\"rId9\" Type=\"" + RelType("chartsheet") +
                              "\" Target=\"chartsheets/c.xml\"/>");
  parts.emplace_back("xl/chartsheets/c.xml", std::string("<chartsheet xmlns=\"") + kMainNsText + "\"/>");
  // Chartsheet in the middle: move it there through the backend.
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", parts).c_str()));
  // The count includes the chartsheet as well as both worksheets.
  ASSERT_EQ(book.GetWorksheetCount(), 3);
  // SetIndex(1) moves C from third to second place, between W1 and W2.
  ASSERT_TRUE(book.GetWorksheet("C")->SetIndex(1));
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  const Parts out = ReadArchive(path);
  const std::string types = PartOf(out, "[Content_Types].xml");
  EXPECT_TRUE(Contains(types, "PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + std::string(kWorksheetType)));
  EXPECT_TRUE(Contains(types, "PartName=\"/xl/worksheets/sheet2.xml\""));
  EXPECT_TRUE(Contains(types, "PartName=\"/xl/chartsheets/sheet1.xml\""));
  const std::string rels = PartOf(out, "xl/_rels/workbook.xml.rels");
  EXPECT_TRUE(Contains(rels, "Id=\"rId1\" Type=\"" + RelType("worksheet") + "\" Target=\"worksheets/sheet1.xml\""));
  EXPECT_TRUE(Contains(rels, "Id=\"rId2\" Type=\"" + RelType("chartsheet") + "\" Target=\"chartsheets/sheet1.xml\""));
  EXPECT_TRUE(Contains(rels, "Id=\"rId3\" Type=\"" + RelType("worksheet") + "\" Target=\"worksheets/sheet2.xml\""));
  // W2 came from b.xml; its row must now be found in worksheets/sheet2.xml.
  EXPECT_TRUE(Contains(PartOf(out, "xl/worksheets/sheet2.xml"), "<v>2</v>"));
  EXPECT_TRUE(Contains(PartOf(out, "xl/chartsheets/sheet1.xml"), "<chartsheet"));
  const std::string app = PartOf(out, "docProps/app.xml");
  EXPECT_EQ(app, "<missing>");  // the source had no extended properties
  EXPECT_EQ(peer.Lint(path), "");
}

// Relationship targets given from the package root, as openpyxl writes them, and targets with "."
// and ".." segments must resolve to the same part names as plain relative ones.
TEST_F(XlsxPackage, AbsoluteAndDottedTargetsResolve) {
  // openpyxl names every sheet from the package root ("/xl/worksheets/...").
  const std::string made = peer.Path("py.xlsx");
  // Starting at -1 keeps a script that never ran from passing as exit status 0.
  int status = -1;
  peer.Python(
      "import sys, openpyxl\n"
      "wb = openpyxl.Workbook(); a = wb.active; a.title = 'First'; a['A1'] = 'one'; a['B2'] = 2.5\n"
      "b = wb.create_sheet('Second'); b['C3'] = 'three'\n"
      "wb.save(sys.argv[1])\n",
      made, &status);
  ASSERT_EQ(status, 0);
  // Guards the premise: if openpyxl wrote relative targets, this test would not reach the rooted
  // case at all.
  ASSERT_TRUE(Contains(PartOf(ReadArchive(made), "xl/_rels/workbook.xml.rels"), "Target=\"/xl/worksheets/"));
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(made.c_str()));
  ASSERT_EQ(book.GetWorksheetCount(), 2);
  EXPECT_STREQ(book.GetWorksheet(0u)->GetCell("A1")->GetString(), "one");
  EXPECT_EQ(book.GetWorksheet(0u)->GetCell("B2")->GetDouble(), 2.5);
  EXPECT_STREQ(book.GetWorksheet("Second")->GetCell("C3")->GetString(), "three");

  // One case of ResolveTarget: the part holding the relationship, the Target as written, and the
  // part name expected.
  struct Row {
    std::string source;
    std::string target;
    std::string part;
  };
  // Rooted targets drop the leading slash and ignore the source; others resolve against the
  // source's folder; an empty source is the package root; ".." past the root stays at the root, so
  // "../../b.xml" from "a.xml" gives "b.xml".
  const Row rows[] = {
      {"xl/workbook.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "./worksheets/../styles.xml", "xl/styles.xml"},
      {"xl/worksheets/sheet1.xml", "../comments1.xml", "xl/comments1.xml"},
      {"", "xl/workbook.xml", "xl/workbook.xml"},
      {"", "/docProps/app.xml", "docProps/app.xml"},
      {"a.xml", "../../b.xml", "b.xml"},
  };
  for (const Row& row : rows) {
    // On failure, the streamed source and target name the row.
    EXPECT_EQ(XlsxDataManager::ResolveTarget(row.source, row.target), row.part) << row.source << " " << row.target;
  }
}

// Each sheet's own relationships part and comment must follow it when parts are renamed on save,
// and removing a sheet must leave no relationships part under its old name.
TEST_F(XlsxPackage, SheetRelationshipsStayWithTheirSheets) {
  // The author's sheet order differs from the part names, and each sheet has
  // its own comment.
  auto comments = [](const std::string& text) {
    return std::string("<comments xmlns=\"") + kMainNsText +
           "\"><authors><author>a</author></authors><commentList><comment ref=\"A1\" authorId=\"0\"><text><r><t>" +
           text + "</t></r></text></comment></commentList></comments>";
  };
  // N0 lives in sheet3.xml, N1 in sheet1.xml and N2 in sheet2.xml, so sheet order and part names
  // disagree.
  const std::vector<std::string> files = {"sheet3.xml", "sheet1.xml", "sheet2.xml"};
  std::vector<SheetPart> sheets;
  for (size_t i = 0; i < files.size(); ++i) {
    sheets.push_back({"N" + std::to_string(i), files[i], "<row r=\"1\"><c r=\"A1\"><v>" + std::to_string(i) + "</v></c></row>"});
  }
  std::string types;
  Parts parts = BasicPackage(sheets, "", "", "");
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string comment = "comments" + std::to_string(i + 1) + ".xml";
    // Sheet i points at comments(i+1).xml through rId1, so comment numbers do not match the part
    // numbers either (N0 in sheet3.xml has comments1.xml).
    parts.emplace_back("xl/worksheets/_rels/" + files[i] + ".rels",
                       std::string("<Relationships xmlns=\"") + kPackageRelNsText + "\"><Relationship Id=\"rId1\" Type=\"" +
                           RelType("comments") + "\" Target=\"../" + comment + "\"/></Relationships>");
    parts.emplace_back("xl/" + comment, comments("note of N" + std::to_string(i)));
    types += "<Override PartName=\"/xl/" + comment +
             "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml\"/>";
  }
  // parts[0] is [Content_Types].xml; the comment overrides are inserted just before </Types>.
  parts[0].second.replace(parts[0].second.find("</Types>"), 0, types);
  const std::string source = peer.Zip("in.xlsx", parts);
  // Prints each worksheet's title, A1 value and A1 comment text in order, which shows whether
  // every note still sits with its sheet.
  const std::string check =
      "for ws in wb.worksheets: print(ws.title, ws['A1'].value, ws['A1'].comment.text if ws['A1'].comment else None)\n";

  ExcelXlsx book;
  ASSERT_TRUE(book.Load(source.c_str()));
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  EXPECT_EQ(peer.Openpyxl(path, check), "N0 0 note of N0\nN1 1 note of N1\nN2 2 note of N2\n");
  EXPECT_EQ(peer.Lint(path), "");
  // Removing the first sheet leaves no set of it behind under another name.
  ASSERT_TRUE(book.RemoveWorksheet(0u));
  ASSERT_TRUE(book.Save(path.c_str()));
  EXPECT_EQ(peer.Openpyxl(path, check), "N1 1 note of N1\nN2 2 note of N2\n");
  EXPECT_EQ(PartOf(ReadArchive(path), "xl/worksheets/_rels/sheet3.xml.rels"), "<missing>");
}

// A workbook element that refers to a relationship Id is rewritten when the relationships are
// renumbered on save.
TEST_F(XlsxPackage, WorkbookReferencesFollowTheNewIds) {
  const std::string linkType = RelType("externalLink");
  // The source has the sheet at rId1 and the external link at rId3, with the externalReference
  // pointing to rId3.
  Parts parts = BasicPackage({{"S", "sheet1.xml", ""}},
                             "<externalReferences><externalReference r:id=\"rId3\"/></externalReferences>",
                             "<Relationship Id=\"rId3\" Type=\"" + linkType +
                                 "\" Target=\"externalLinks/externalLink1.xml\"/>");
  parts.emplace_back("xl/externalLinks/externalLink1.xml", std::string("<externalLink xmlns=\"") + kMainNsText + "\"/>");
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", parts).c_str()));
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  const Parts out = ReadArchive(path);
  // The sheet takes rId1, the link the next Id, and the reference follows.
  EXPECT_TRUE(Contains(PartOf(out, "xl/_rels/workbook.xml.rels"),
                       "Id=\"rId2\" Type=\"" + linkType + "\" Target=\"externalLinks/externalLink1.xml\""));
  // The serializer writes empty elements with " />", as in the expected text.
  EXPECT_TRUE(Contains(PartOf(out, "xl/workbook.xml"), "<externalReference r:id=\"rId2\" />"));
  // The model keeps the old Id: a second save writes the same.
  ASSERT_TRUE(book.Save(peer.Path("again.xlsx").c_str()));
  EXPECT_EQ(ScratchDir::Read(path), ScratchDir::Read(peer.Path("again.xlsx")));
}

// A sheet whose relationship is missing is dropped on load, and the active tab index is moved to
// keep pointing at the same sheet.
TEST_F(XlsxPackage, SheetsWithoutTheirPartAreDropped) {
  Parts parts = BasicPackage({{"A", "sheet1.xml", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"},
                              {"B", "sheet2.xml", "<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>"},
                              {"C", "sheet3.xml", "<row r=\"1\"><c r=\"A1\"><v>3</v></c></row>"}},
                             "");
  // The second sheet's relationship is missing; the active tab names C.
  std::string& rels = parts[3].second;
  // Erases from the start of rId2's element up to the start of rId3's, removing only sheet B's
  // relationship; B's entry in workbook.xml and its part stay.
  rels.erase(rels.find("<Relationship Id=\"rId2\""), rels.find("<Relationship Id=\"rId3\"") - rels.find("<Relationship Id=\"rId2\""));
  // 15 is the length of "<workbookView/>"; activeTab 2 counts from zero, so it names C, the third
  // sheet.
  parts[2].second.replace(parts[2].second.find("<workbookView/>"), 15, "<workbookView activeTab=\"2\"/>");
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", parts).c_str()));
  ASSERT_EQ(book.GetWorksheetCount(), 2);
  EXPECT_STREQ(book.GetWorksheet(0u)->GetSheetName(), "A");
  EXPECT_STREQ(book.GetWorksheet(1u)->GetSheetName(), "C");
  // A numeric cell read as text gives its value as a string.
  EXPECT_STREQ(book.GetWorksheet(1u)->GetCell("A1")->GetString(), "3");
  // With B dropped, C moves from index 2 to 1 and the active tab follows it.
  EXPECT_EQ(book.Store().activeTab, 1);
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  EXPECT_EQ(peer.Openpyxl(path, "print([(ws.title, ws['A1'].value) for ws in wb.worksheets], wb.active.title)\n"),
            "[('A', 1), ('C', 3)] C\n");
}

// Without the officeDocument relationship to a workbook part, loading still succeeds but gives no
// sheets, and every save fails without creating the file.
TEST_F(XlsxPackage, PackageWithoutWorkbookIsNotSaved) {
  ExcelXlsx book;
  // The archive holds only a core part, so there is no workbook part to find.
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", {{"docProps/core.xml", "<core/>"}}).c_str()));
  EXPECT_EQ(book.GetWorksheetCount(), 0);
  EXPECT_FALSE(book.Save(peer.Path("out.xlsx").c_str()));  // no sheets
  // With a sheet, still no workbook part to list it in.
  book.AddWorksheet("S");
  EXPECT_FALSE(book.Save(peer.Path("out.xlsx").c_str()));
  // Neither failed save may leave a file behind at the target path.
  EXPECT_FALSE(std::filesystem::exists(peer.Path("out.xlsx")));

  // An empty archive, and one without package relationships: no sheets.
  ExcelXlsx empty;
  // An archive with no entries at all also loads.
  ASSERT_TRUE(empty.Load(peer.Zip("empty.xlsx", {}).c_str()));
  EXPECT_EQ(empty.GetWorksheetCount(), 0);
  EXPECT_TRUE(empty.Store().WorkbookPath().empty());
  Parts parts = BasicPackage({{"S", "sheet1.xml", ""}});
  // parts.begin() + 1 is _rels/.rels; xl/workbook.xml stays in the archive but nothing points to
  // it, so no sheets load.
  parts.erase(parts.begin() + 1);
  ExcelXlsx noRels;
  ASSERT_TRUE(noRels.Load(peer.Zip("norels.xlsx", parts).c_str()));
  EXPECT_EQ(noRels.GetWorksheetCount(), 0);
}

// Entry names longer than 255 characters and parts that are not well-formed XML must be copied
// unchanged.
TEST_F(XlsxPackage, LongNamesAndUnparsablePartsAreCarriedWhole) {
  // 10 + 300 + 4 gives a 314-character entry name.
  const std::string longName = "customXml/" + std::string(300, 'n') + ".xml";
  const std::string broken = "<not closed";
  Parts parts = BasicPackage({{"S", "sheet1.xml", ""}});
  parts.emplace_back(longName, "<item>long</item>");
  // Equal to the long name in its first 255 characters, so both entries survive only if names are
  // kept at full length.
  parts.emplace_back(longName.substr(0, 255) + "-other.xml", "<item>other</item>");
  // Not well-formed, so it cannot be parsed; the test expects it byte for byte, and calls no Lint,
  // which would complain about it.
  parts.emplace_back("xl/broken.xml", broken);
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", parts).c_str()));
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  const Parts out = ReadArchive(path);
  EXPECT_TRUE(Contains(PartOf(out, longName), "<item>long</item>"));
  EXPECT_TRUE(Contains(PartOf(out, longName.substr(0, 255) + "-other.xml"), "<item>other</item>"));
  EXPECT_EQ(PartOf(out, "xl/broken.xml"), broken);
}

TEST_F(XlsxPackage, ReadLimitsRefuseLargeEntries) {
  // Restores the process-wide read limits when the test ends, including through an early return
  // from a failed ASSERT, so later tests see the earlier values.
  struct Restore {
    XlsxReadLimits saved = XlsxDataManager::ReadLimits();
    ~Restore() { XlsxDataManager::ReadLimits() = saved; }
  } restore;
  // The first field is the limit per entry (1 MiB = 1048576 bytes), the second the package total
  // (3 << 19 = 1572864 bytes, 1.5 MiB), as the rows below show.
  XlsxDataManager::ReadLimits() = XlsxReadLimits{1u << 20, 3u << 19};
  // A small archive whose entry inflates to 64 MiB.
  const std::string bomb = peer.Path("bomb.xlsx");
  int status = -1;
  // Writes 64 MiB of zero bytes, deflated, into a single entry.
  peer.Python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('xl/big.bin', bytes(64 << 20))\n",
      bomb, &status);
  ASSERT_EQ(status, 0);
  // The archive is under 1 MiB, so a refusal must come from the inflated size, not from the file
  // size.
  ASSERT_LT(std::filesystem::file_size(bomb), 1u << 20);
  struct Row {
    Parts parts;
    bool loads;
  };
  // Rows three and four both total 1.5 MiB in their first two cases: 512 KiB + 1 MiB loads at the
  // package limit, while 1 MiB + 512 KiB + 1 is one byte over it.
  const Row rows[] = {
      {{{"a.bin", std::string(1u << 20, 'a')}}, true},                                   // at the entry limit
      {{{"a.bin", std::string((1u << 20) + 1, 'a')}}, false},                            // one byte above
      {{{"a.bin", std::string(1u << 19, 'a')}, {"b.bin", std::string(1u << 20, 'b')}}, true},   // at the package limit
      {{{"a.bin", std::string(1u << 20, 'a')}, {"b.bin", std::string((1u << 19) + 1, 'b')}}, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    ExcelXlsx book;
    // Each row is zipped under its own file name; the streamed n names the row counting from one.
    EXPECT_EQ(book.Load(peer.Zip("limit" + std::to_string(n++) + ".xlsx", row.parts).c_str()), row.loads) << n;
  }
  ExcelXlsx book;
  // The inflated entry is over the per-entry limit; after the refusal the workbook holds no
  // sheets.
  EXPECT_FALSE(book.Load(bomb.c_str()));
  EXPECT_EQ(book.GetWorksheetCount(), 0);
}

// A failed save must leave the file it targets unchanged and no temporary file in the folder.
TEST_F(XlsxPackage, FailedSaveLeavesTheEarlierFile) {
  Parts parts = BasicPackage({{"S", "sheet1.xml", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}});
  const std::string path = peer.Zip("book.xlsx", parts);
  const std::string before = ScratchDir::Read(path);
  // The parent folder does not exist, so the save is expected to fail.
  EXPECT_FALSE(ExcelXlsx().Save(peer.Path("no/such/dir/a.xlsx").c_str()));
  // A file size limit below the package: the save fails, the file stays.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 2048 bytes as both soft and hard limit, far below the package written below.
    struct rlimit limit = {2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ExcelXlsx book;
    // Exit code 2 marks a failed load, apart from 1 for a save that succeeded and 0 for the
    // expected failure.
    if (!book.Load(path.c_str())) ::_exit(2);
    // 2000 cells with distinct texts make the package exceed the 2048-byte limit.
    for (int32_t row = 0; row < 2000; ++row) book.GetWorksheet(0u)->AddCell(row, 0)->SetString(std::to_string(row * 7919).c_str());
    ::_exit(book.Save(path.c_str()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only exit code 0, meaning Save returned false, passes.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save reported success";
  // The original bytes must be intact, so the file at path may not be truncated before a new
  // package has been written in full.
  EXPECT_EQ(ScratchDir::Read(path), before);
  for (const auto& entry : std::filesystem::directory_iterator(peer.scratch.Dir())) {
    // rfind(".qm", 0) only matches at position 0, so this fails for any file whose name starts
    // with ".qm".
    EXPECT_EQ(entry.path().filename().string().rfind(".qm", 0), std::string::npos) << "temporary file left";
  }
}

}  // namespace QM_FILE_ID
}  // namespace
