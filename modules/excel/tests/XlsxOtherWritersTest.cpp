// Packages shaped the way other programs write them, and what other
// programs must read back: parts named with namespace prefixes, texts with
// control characters and escaped surrogate pairs, parts in 8-bit encodings
// other than UTF-8. openpyxl reads every saved package.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "Excel.h"
#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

const char* kContentTypesNsText = "http://schemas.openxmlformats.org/package/2006/content-types";
const char* kSstType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// Every cell openpyxl reads, "sheet!A1=repr" a line. Decoded: texts go
// through openpyxl's own reading of the format's "_xHHHH_" escape, which
// its loader leaves to the caller (it only drops the "_x005F_" of literal
// escapes).
std::string CellsScript(bool decoded) {
  return std::string(decoded ? "from openpyxl.utils.escape import unescape\n" : "unescape = lambda v: v\n") +
         "for ws in wb.worksheets:\n"
         "    for r in ws.iter_rows():\n"
         "        for c in r:\n"
         "            v = unescape(c.value) if isinstance(c.value, str) else c.value\n"
         "            if v is not None: print(ws.title + '!' + c.coordinate + '=' + repr(v))\n";
}

class XlsxOtherWriters : public ::testing::Test {
 protected:
  // A package of one sheet "S" with the given rows and a shared-string
  // table (none when empty).
  std::string Package(const std::string& data, const std::string& sst = "") {
    Parts parts = BasicPackage({{"S", "sheet1.xml", data}}, "",
                               sst.empty() ? "" : "<Relationship Id=\"rId9\" Type=\"" + RelType("sharedStrings") +
                                                      "\" Target=\"sharedStrings.xml\"/>",
                               sst.empty() ? "" : std::string("<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"") +
                                                      kSstType + "\"/>");
    if (!sst.empty()) parts.emplace_back("xl/sharedStrings.xml", sst);
    return peer.Zip("in" + std::to_string(made++) + ".xlsx", parts);
  }
  // Saves book, checks every part with xmllint and answers what openpyxl
  // reads of its cells, or its complaint.
  std::string SavedCells(ExcelXlsx& book, bool decoded = false) {
    const std::string path = peer.Path("out" + std::to_string(made++) + ".xlsx");
    EXPECT_TRUE(book.Save(path.c_str()));
    EXPECT_EQ(peer.Lint(path), "");
    last = path;
    return peer.Openpyxl(path, CellsScript(decoded));
  }
  XlsxPeer peer{"qm-xlsx-writers"};
  int made = 0;
  std::string last;  // the package SavedCells wrote last
};

// Every part the module reads, its elements named with a prefix for their
// namespace (a different prefix in each part): one sheet whose rows are
// read as a stream, one whose rows (a comment among them, rich text) need
// the document tree, shared strings, styles, content types and
// relationships.
TEST_F(XlsxOtherWriters, PrefixedPartsAreReadWhateverThePrefix) {
  const std::string main = kMainNsText;
  const std::string worksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  Parts parts;
  parts.emplace_back("[Content_Types].xml",
                     std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ct:Types xmlns:ct=\"") + kContentTypesNsText +
                         "\"><ct:Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
                         "relationships+xml\"/><ct:Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                         "<ct:Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-"
                         "officedocument.spreadsheetml.sheet.main+xml\"/><ct:Override PartName=\"/xl/worksheets/"
                         "sheet1.xml\" ContentType=\"" + worksheetType + "\"/><ct:Override PartName=\"/xl/worksheets/"
                         "sheet2.xml\" ContentType=\"" + worksheetType + "\"/><ct:Override PartName=\"/xl/sharedStrings."
                         "xml\" ContentType=\"" + kSstType + "\"/><ct:Override PartName=\"/xl/styles.xml\" ContentType="
                         "\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></ct:Types>");
  parts.emplace_back("_rels/.rels", std::string("<pr:Relationships xmlns:pr=\"") + kPackageRelNsText +
                                        "\"><pr:Relationship Id=\"rId1\" Type=\"" + RelType("officeDocument") +
                                        "\" Target=\"xl/workbook.xml\"/></pr:Relationships>");
  // The workbook's own default namespace is another one: its unprefixed
  // element stays in it.
  parts.emplace_back("xl/workbook.xml", "<x:workbook xmlns:x=\"" + main + "\" xmlns:r=\"" + kRelNsText +
                                            "\" xmlns=\"urn:example:other\"><x:bookViews><x:workbookView activeTab=\"1\"/>"
                                            "</x:bookViews><x:sheets><x:sheet name=\"Fast\" sheetId=\"1\" r:id=\"rId1\"/>"
                                            "<x:sheet name=\"Tree\" sheetId=\"2\" r:id=\"rId2\" state=\"hidden\"/>"
                                            "</x:sheets><note>kept</note></x:workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels",
                     std::string("<rel:Relationships xmlns:rel=\"") + kPackageRelNsText + "\"><rel:Relationship Id=\"rId1\" "
                         "Type=\"" + RelType("worksheet") + "\" Target=\"worksheets/sheet1.xml\"/><rel:Relationship "
                         "Id=\"rId2\" Type=\"" + RelType("worksheet") + "\" Target=\"worksheets/sheet2.xml\"/>"
                         "<rel:Relationship Id=\"rId3\" Type=\"" + RelType("sharedStrings") + "\" Target=\"sharedStrings.xml\"/>"
                         "<rel:Relationship Id=\"rId4\" Type=\"" + RelType("styles") + "\" Target=\"styles.xml\"/>"
                         "</rel:Relationships>");
  parts.emplace_back("xl/sharedStrings.xml", "<s:sst xmlns:s=\"" + main + "\" count=\"1\" uniqueCount=\"2\"><s:si><s:t>"
                                                 "shared</s:t></s:si><s:si><s:r><s:t>ru</s:t></s:r><s:r><s:t>ns</s:t></s:r>"
                                                 "</s:si></s:sst>");
  parts.emplace_back("xl/styles.xml",
                     "<st:styleSheet xmlns:st=\"" + main + "\"><st:fonts count=\"2\"><st:font><st:sz val=\"11\"/><st:name "
                         "val=\"Calibri\"/></st:font><st:font><st:b/><st:sz val=\"14\"/><st:name val=\"Arial\"/></st:font>"
                         "</st:fonts><st:fills count=\"1\"><st:fill><st:patternFill patternType=\"none\"/></st:fill>"
                         "</st:fills><st:borders count=\"1\"><st:border><st:left/><st:right/><st:top/><st:bottom/>"
                         "<st:diagonal/></st:border></st:borders><st:cellXfs count=\"2\"><st:xf fontId=\"0\"/><st:xf "
                         "fontId=\"1\" applyFont=\"1\"/></st:cellXfs></st:styleSheet>");
  parts.emplace_back("xl/worksheets/sheet1.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<x:worksheet xmlns:x=\"" + main + "\"><x:dimension "
                         "ref=\"A1:C2\"/><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c><x:c r=\"B1\" "
                         "t=\"s\"><x:v>0</x:v></x:c><x:c r=\"C1\" t=\"inlineStr\"><x:is><x:t>inline</x:t></x:is></x:c>"
                         "</x:row><x:row r=\"2\"><x:c r=\"A2\"><x:f>A1*2</x:f><x:v>2</x:v></x:c><x:c r=\"B2\" t=\"s\">"
                         "<x:v>1</x:v></x:c></x:row></x:sheetData><x:mergeCells count=\"1\"><x:mergeCell ref=\"D1:E1\"/>"
                         "</x:mergeCells></x:worksheet>");
  parts.emplace_back("xl/worksheets/sheet2.xml",
                     "<m:worksheet xmlns:m=\"" + main + "\"><m:cols><m:col min=\"1\" max=\"1\" width=\"20\" "
                         "customWidth=\"1\"/></m:cols><m:sheetData><!-- a comment --><m:row r=\"1\"><m:c r=\"A1\" s=\"1\">"
                         "<m:v>5</m:v></m:c><m:c r=\"B1\" t=\"inlineStr\"><m:is><m:r><m:t>ri</m:t></m:r><m:r><m:t>ch"
                         "</m:t></m:r></m:is></m:c></m:row></m:sheetData></m:worksheet>");
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("prefixed.xlsx", parts).c_str()));
  EXPECT_EQ(Joined(book.problems), "");
  ASSERT_EQ(book.GetWorksheetCount(), 2);
  ExcelSheetBase* fast = book.GetWorksheet("Fast");
  ExcelSheetBase* tree = book.GetWorksheet("Tree");
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(Text(fast, "A1") + "|" + Text(fast, "B1") + "|" + Text(fast, "C1") + "|" + Text(fast, "A2") + "|" +
                Text(fast, "B2"),
            "1|shared|inline|2|runs");
  EXPECT_EQ(fast->mergedRegions.size(), 1u);
  EXPECT_EQ(Text(tree, "A1") + "|" + Text(tree, "B1"), "5|rich");
  EXPECT_TRUE(tree->GetCell("A1") != nullptr && static_cast<ExcelCellXlsx*>(tree->GetCell("A1"))->style.fontBold);
  EXPECT_EQ(tree->colWidths.count(0), 1u);
  EXPECT_EQ(book.Store().activeTab, 1);
  // Cells set now are written, with those read.
  fast->AddCell("D2")->SetString("new");
  tree->AddCell("C1")->SetInt(7);
  EXPECT_EQ(SavedCells(book),
            "Fast!A1=1\nFast!B1='shared'\nFast!C1='inline'\nFast!A2='=A1*2'\nFast!B2='runs'\nFast!D2='new'\n"
            "Tree!A1=5\nTree!B1='rich'\nTree!C1=7\n");
  EXPECT_EQ(peer.Openpyxl(last, "ws = wb['Tree']\n"
                                "print(wb.active.title, ws.sheet_state, ws['A1'].font.b, ws['A1'].font.name,"
                                " ws.column_dimensions['A'].width, wb['Fast'].merged_cells.ranges)\n"),
            "Tree hidden True Arial 20.0 [<MergedCellRange D1:E1>]\n");
  const std::string workbook = peer.Entry(last, "xl/workbook.xml");
  EXPECT_TRUE(Contains(workbook, "<note xmlns=\"urn:example:other\">kept</note>")) << workbook;
  // What was written reads again the same way.
  ExcelXlsx again;
  ASSERT_TRUE(again.Load(last.c_str()));
  EXPECT_EQ(Text(again.GetWorksheet("Fast"), "D2") + "|" + Text(again.GetWorksheet("Tree"), "C1"), "new|7");
}

// A prefix bound to another namespace does not make an element the
// module's: such a sheet reads as the empty sheet it is to other readers.
TEST_F(XlsxOtherWriters, PrefixesOfOtherNamespacesAreNotTheModules) {
  Parts parts = BasicPackage({{"S", "sheet1.xml", ""}});
  parts.back().second = std::string("<worksheet xmlns=\"") + kMainNsText +
                        "\" xmlns:o=\"urn:example:other\"><sheetData/><o:sheetData><o:row r=\"1\"><o:c r=\"A1\"><o:v>1"
                        "</o:v></o:c></o:row></o:sheetData></worksheet>";
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("other.xlsx", parts).c_str()));
  ASSERT_EQ(book.GetWorksheetCount(), 1);
  EXPECT_EQ(book.GetWorksheet(0u)->GetCell("A1"), nullptr);
}

// openpyxl's workbook of sheets "Sheet" (A1 'a', B1 2, A2 'c'), "T" and
// "U", with the parts named in `parts` changed by the Python function body
// `change` (text in, text out) and written back as UTF-8, or as UTF-16 with
// a byte-order mark and a declaration saying so.
std::string OpenpyxlWorkbook(XlsxPeer& peer, const std::string& name, const std::string& parts, const std::string& change,
                             bool utf16) {
  const std::string path = peer.Path(name);
  peer.Python("import re, sys, zipfile, openpyxl\n"
              "wb = openpyxl.Workbook(); ws = wb.active; ws['A1'] = 'a'; ws['B1'] = 2; ws['A2'] = 'c'\n"
              "wb.create_sheet('T'); wb.create_sheet('U'); wb.save(sys.argv[1] + '.in')\n"
              "def change(text):\n" + change +
                  "source = zipfile.ZipFile(sys.argv[1] + '.in')\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as out:\n"
                  "    for n in source.namelist():\n"
                  "        data = source.read(n)\n"
                  "        if n in sys.argv[2].split(','):\n"
                  "            text = change(re.sub(r'^<\\?xml[^>]*\\?>', '', data.decode('utf-8')))\n"
                  "            data = ('<?xml version=\"1.0\" encoding=\"UTF-16\"?>' + text).encode('utf-16') if " +
                  (utf16 ? "True" : "False") + " else text.encode('utf-8')\n"
                  "        out.writestr(n, data)\n",
              path + " " + parts);
  return path;
}

// The Python function body that names every element of a part with the
// prefix "x:" for the main namespace.
const char* kPrefixAll =
    "    text = re.sub(r'<(/?)([A-Za-z]+)(?=[ />])', r'<\\1x:\\2', text)\n"
    "    return text.replace('xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"',"
    " 'xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"')\n";

// Every cell openpyxl reads, sheets listed with their cells.
const char* kSheetsScript =
    "for ws in wb.worksheets:\n"
    "    print(ws.title + ':', ','.join(c.coordinate + '=' + repr(c.value) for r in ws.iter_rows() for c in r"
    " if c.value is not None))\n";

// Parts stored as UTF-16, their elements prefixed, read as they read in
// UTF-8: the prefixes are seen in the decoded text.
TEST_F(XlsxOtherWriters, PrefixedPartsInUtf16AreRead) {
  const std::string path = OpenpyxlWorkbook(peer, "utf16.xlsx", "xl/worksheets/sheet1.xml,xl/workbook.xml", kPrefixAll, true);
  ASSERT_EQ(peer.Entry(path, "xl/worksheets/sheet1.xml").compare(0, 6, std::string("\xFF\xFE<\0?\0", 6)), 0);
  const std::string expected = "Sheet: A1='a',B1=2,A2='c'\nT: \nU: \n";
  ASSERT_EQ(peer.Openpyxl(path, kSheetsScript), expected);
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(path.c_str()));
  EXPECT_EQ(Joined(book.problems), "");
  ASSERT_EQ(book.GetWorksheetCount(), 3);
  ExcelSheetBase* sheet = book.GetWorksheet("Sheet");
  EXPECT_EQ(Text(sheet, "A1") + "|" + Text(sheet, "B1") + "|" + Text(sheet, "A2"), "a|2|c");
  sheet->AddCell("C3")->SetString("added");
  EXPECT_EQ(SavedCells(book), "Sheet!A1='a'\nSheet!B1=2\nSheet!A2='c'\nSheet!C3='added'\n");
}

// The relationships namespace is known under any prefix, declared on the
// root or on each sheet; a workbook none of whose sheets can be found fails
// the load and says why.
TEST_F(XlsxOtherWriters, RelationshipIdsAreKnownWhereverTheirPrefixIsDeclared) {
  struct Row {
    const char* what;
    std::string change;  // of the workbook part
  };
  const Row rows[] = {
      {"declared on each sheet, renamed", "    return text.replace('xmlns:r=', 'xmlns:rel=').replace(' r:id=', ' rel:id=')\n"},
      {"declared on the root, renamed",
       "    text = text.replace(' xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"', '')\n"
       "    return text.replace(' r:id=', ' q:id=').replace('<workbook ', '<workbook xmlns:q=\"http://schemas."
       "openxmlformats.org/officeDocument/2006/relationships\" ', 1)\n"},
      // The root's "r" names another namespace: the save declares a free one.
      {"\"r\" bound on the root to another namespace",
       "    text = text.replace('xmlns:r=', 'xmlns:rel=').replace(' r:id=', ' rel:id=')\n"
       "    return text.replace('<workbook ', '<workbook xmlns:r=\"urn:example:other\" ', 1)\n"},
  };
  for (const Row& row : rows) {
    const std::string path = OpenpyxlWorkbook(peer, "rel" + std::to_string(made++) + ".xlsx", "xl/workbook.xml", row.change, false);
    ASSERT_EQ(peer.Openpyxl(path, kSheetsScript), "Sheet: A1='a',B1=2,A2='c'\nT: \nU: \n") << row.what;
    ExcelXlsx book;
    ASSERT_TRUE(book.Load(path.c_str())) << row.what;
    EXPECT_EQ(Joined(book.problems), "") << row.what;
    ASSERT_EQ(book.GetWorksheetCount(), 3) << row.what;
    book.GetWorksheet("U")->AddCell("B2")->SetInt(5);
    EXPECT_EQ(SavedCells(book), "Sheet!A1='a'\nSheet!B1=2\nSheet!A2='c'\nU!B2=5\n") << row.what;
  }

  // Ids under a prefix of another namespace name no relationship.
  const std::string foreign = OpenpyxlWorkbook(
      peer, "foreign.xlsx", "xl/workbook.xml",
      "    return re.sub(r'xmlns:r=\"[^\"]*\"', 'xmlns:r=\"urn:example:other\"', text)\n", false);
  ExcelXlsx book;
  EXPECT_FALSE(book.Load(foreign.c_str()));
  EXPECT_EQ(book.GetWorksheetCount(), 0);
  EXPECT_EQ(Joined(book.problems),
            "xl/workbook.xml: sheet \"Sheet\" names no relationship; it is left out\n"
            "xl/workbook.xml: sheet \"T\" names no relationship; it is left out\n"
            "xl/workbook.xml: sheet \"U\" names no relationship; it is left out\n"
            "xl/workbook.xml: none of its sheets can be found\n");
}

// Rows, cells and values of another namespace inside a sheet's data are
// not the sheet's, whatever their prefix: other readers pass over them.
TEST_F(XlsxOtherWriters, RowsOfOtherNamespacesAreNotTheSheets) {
  Parts parts = BasicPackage({{"S", "sheet1.xml", ""}});
  parts.back().second =
      std::string("<x:worksheet xmlns:x=\"") + kMainNsText + "\"><x:dimension ref=\"A1:B1\"/><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v>"
      "</x:c><x:c r=\"B1\"><x:v>2</x:v><x:v xmlns:x=\"urn:example:other\">3</x:v></x:c><c xmlns=\"urn:example:other\" "
      "r=\"C1\"><v>4</v></c></x:row><x:row r=\"9\" xmlns:x=\"urn:example:other\"><x:c r=\"A9\"><x:v>5</x:v></x:c>"
      "</x:row><row xmlns=\"urn:example:other\" r=\"10\"><c r=\"A10\"><v>6</v></c></row></x:sheetData></x:worksheet>";
  const std::string path = peer.Zip("foreign-rows.xlsx", parts);
  ASSERT_EQ(peer.Openpyxl(path, CellsScript(false)), "S!A1=1\nS!B1=2\n");
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(path.c_str()));
  ExcelSheetBase* sheet = book.GetWorksheet(0u);
  EXPECT_EQ(sheet->GetTotalRows(), 0u);
  EXPECT_EQ(sheet->GetTotalCols(), 1u);
  EXPECT_EQ(Text(sheet, "A1") + "|" + Text(sheet, "B1") + "|" + Text(sheet, "C1") + "|" + Text(sheet, "A9") + "|" +
                Text(sheet, "A10"),
            "1|2|<none>|<none>|<none>");
  EXPECT_EQ(SavedCells(book), "S!A1=1\nS!B1=2\n");
  EXPECT_TRUE(Contains(peer.Entry(last, "xl/worksheets/sheet1.xml"), "<dimension ref=\"A1:B1\" />"));
}

// Control characters XML cannot hold are written with the format's escape,
// whichever way they came: a CSV field, an escape read from a part.
TEST_F(XlsxOtherWriters, ControlCharactersAreWrittenAsEscapes) {
  peer.scratch.Write("controls.csv", std::string("tab\there,vt\x0Bhere\r\nbell\x07,esc\x1B[0m,cr\rhere\r\n"));
  Excle* csv = new Excle();
  ASSERT_TRUE(csv->Load(peer.Path("controls.csv").c_str()));
  ASSERT_TRUE(csv->Save(peer.Path("controls.xlsx").c_str()));
  csv->Release();
  EXPECT_EQ(peer.Lint(peer.Path("controls.xlsx")), "");
  EXPECT_EQ(peer.Openpyxl(peer.Path("controls.xlsx"), CellsScript(true)),
            "1!A1='tab\\there'\n1!B1='vt\\x0bhere'\n1!A2='bell\\x07'\n1!B2='esc\\x1b[0m'\n1!C2='cr\\rhere'\n");
  const std::string strings = peer.Entry(peer.Path("controls.xlsx"), "xl/sharedStrings.xml");
  EXPECT_TRUE(Contains(strings, "<t>vt_x000B_here</t>")) << strings;
  EXPECT_FALSE(Contains(strings, "&#")) << strings;
  ExcelXlsx back;
  ASSERT_TRUE(back.Load(peer.Path("controls.xlsx").c_str()));
  EXPECT_EQ(Text(back.GetWorksheet(0u), "B1") + Text(back.GetWorksheet(0u), "A2"), "vt\x0Bherebell\x07");

  // Escapes read from a part, in shared strings, inline strings and the
  // value of a formula's text result, stay escapes; a literal escape text
  // stays literal.
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(Package("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>in_x0001_"
                                "</t></is></c><c r=\"C1\" t=\"str\"><f>D1</f><v>v_x0002_</v></c><c r=\"D1\" t=\"s\"><v>1</v>"
                                "</c></row>",
                                std::string("<sst xmlns=\"") + kMainNsText + "\"><si><t>s_x0003_</t></si><si><t>lit"
                                "_x005F_x0041_</t></si></sst>")
                            .c_str()));
  ExcelSheetBase* sheet = book.GetWorksheet(0u);
  EXPECT_EQ(Text(sheet, "A1") + "|" + Text(sheet, "B1") + "|" + Text(sheet, "C1") + "|" + Text(sheet, "D1"),
            "s\x03|in\x01|v\x02|lit_x0041_");
  // openpyxl's loader leaves the escapes to its caller, and drops the
  // "_x005F_" that keeps a literal one literal.
  EXPECT_EQ(SavedCells(book), "S!A1='s_x0003_'\nS!B1='in_x0001_'\nS!C1='=D1'\nS!D1='lit_x0041_'\n");
  const std::string written = peer.Entry(last, "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(Contains(written, "<t>in_x0001_</t>")) << written;
  EXPECT_TRUE(Contains(written, "<v>v_x0002_</v>")) << written;
  EXPECT_TRUE(Contains(peer.Entry(last, "xl/sharedStrings.xml"), "<t>lit_x005F_x0041_</t>"));
}

// A character beyond U+FFFF escaped as its two surrogates reads as the one
// character; a surrogate alone stays the text it was.
TEST_F(XlsxOtherWriters, EscapedSurrogatePairsReadAsOneCharacter) {
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(Package("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>x_xd83d_"
                                "_xDE00_y</t></is></c><c r=\"C1\" t=\"s\"><v>1</v></c><c r=\"D1\" t=\"s\"><v>2</v></c></row>",
                                std::string("<sst xmlns=\"") + kMainNsText + "\"><si><t>_xD83D__xDE00_</t></si><si><t>"
                                "lone _xD83D_ high</t></si><si><t>_xDE00__xD83D_ reversed</t></si></sst>")
                            .c_str()));
  ExcelSheetBase* sheet = book.GetWorksheet(0u);
  EXPECT_EQ(Text(sheet, "A1"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Text(sheet, "B1"), "x\xF0\x9F\x98\x80y");
  EXPECT_EQ(Text(sheet, "C1"), "lone _xD83D_ high");
  EXPECT_EQ(Text(sheet, "D1"), "_xDE00__xD83D_ reversed");
  EXPECT_EQ(SavedCells(book),
            "S!A1='\xF0\x9F\x98\x80'\nS!B1='x\xF0\x9F\x98\x80y'\nS!C1='lone _xD83D_ high'\n"
            "S!D1='_xDE00__xD83D_ reversed'\n");
  EXPECT_TRUE(Contains(peer.Entry(last, "xl/sharedStrings.xml"), "<t>\xF0\x9F\x98\x80</t>"));
}

// U+FFFE and U+FFFF, which XML cannot carry, are written with the format's
// escape, whether a script set them or an escape read from a part made
// them. A text that is not UTF-8 has no form in a package: the save fails,
// the problem names the cell, and a file at the path stays as it was.
TEST_F(XlsxOtherWriters, TextsXmlCannotCarryAreEscapedOrFailTheSave) {
  ExcelXlsx made;
  ExcelSheetBase* sheet = made.AddWorksheet("S");
  sheet->AddCell("A1")->SetString("a\xEF\xBF\xBE" "b");
  sheet->AddCell("B1")->SetString("\xEF\xBF\xBF");
  sheet->AddCell("C1")->SetString("\xEF\xBF\xBD\xF0\x9F\x98\x80");  // U+FFFD and U+1F600 are written as they are
  EXPECT_EQ(SavedCells(made, true), "S!A1='a\\ufffeb'\nS!B1='\\uffff'\nS!C1='\xEF\xBF\xBD\xF0\x9F\x98\x80'\n");
  const std::string strings = peer.Entry(last, "xl/sharedStrings.xml");
  EXPECT_TRUE(Contains(strings, "<t>a_xFFFE_b</t>") && Contains(strings, "<t>_xFFFF_</t>")) << strings;
  ExcelXlsx back;
  ASSERT_TRUE(back.Load(last.c_str()));
  EXPECT_EQ(Text(back.GetWorksheet(0u), "A1") + "|" + Text(back.GetWorksheet(0u), "B1"), "a\xEF\xBF\xBE" "b|\xEF\xBF\xBF");

  // Escapes of the two read from an inline text: openpyxl reads the same
  // text after a load and save as before.
  const std::string escaped = Package("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a_xFFFE_b_xFFFF_c</t></is></c></row>");
  const std::string before = peer.Openpyxl(escaped, CellsScript(false));
  EXPECT_EQ(before, "S!A1='a_xFFFE_b_xFFFF_c'\n");
  ExcelXlsx read;
  ASSERT_TRUE(read.Load(escaped.c_str()));
  EXPECT_EQ(Text(read.GetWorksheet(0u), "A1"), "a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c");
  EXPECT_EQ(SavedCells(read), before);

  struct Refused {
    const char* what;
    std::string text;
    int at;  // the first byte that is not UTF-8
  };
  const Refused refused[] = {
      {"Latin-1", "caf\xE9", 3},
      {"an encoded surrogate", "x\xED\xA0\x80", 1},
      {"a lead byte without its follower", "\xC3(", 0},
      {"an overlong form", "/\xC0\xAF", 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"a sequence cut short by the end", "ab\xE2\x82", 2},
  };
  auto problem = [](const std::string& where, int at) {
    return where + ": its text is not UTF-8 (at byte " + std::to_string(at) +
           "), which an xlsx package cannot hold; nothing was saved\n";
  };
  const std::string earlier = peer.scratch.Write("earlier.xlsx", "an earlier file");
  for (const Refused& row : refused) {
    ExcelXlsx book;
    ExcelSheetBase* cells = book.AddWorksheet("S");
    cells->AddCell("A1")->SetString("fine");
    cells->AddCell("B2")->SetString(row.text.c_str());
    EXPECT_FALSE(book.Save(earlier.c_str())) << row.what;
    EXPECT_EQ(Joined(book.problems), problem("sheet \"S\" cell B2", row.at)) << row.what;
    EXPECT_TRUE(ScratchDir::Read(earlier) == "an earlier file") << row.what;
  }
  // A CSV in Latin-1 saved as xlsx: its first cell is the first such text.
  peer.scratch.Write("latin1.csv", "caf\xE9,\xFF\xFE\n1,2\n");
  Excle* csv = new Excle();
  ASSERT_TRUE(csv->Load(peer.Path("latin1.csv").c_str()));
  EXPECT_FALSE(csv->Save(earlier.c_str()));
  EXPECT_EQ(Joined(csv->Problems()), problem("sheet \"1\" cell A1", 3));
  csv->Release();
  EXPECT_TRUE(ScratchDir::Read(earlier) == "an earlier file");
  // Such bytes read from a part, in an inline text, are not written back
  // either.
  ExcelXlsx raw;
  ASSERT_TRUE(raw.Load(Package("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>x\xFFy</t></is></c>"
                               "</row>").c_str()));
  EXPECT_FALSE(raw.Save(earlier.c_str()));
  EXPECT_EQ(Joined(raw.problems), problem("sheet \"S\" cell C1", 1));
  EXPECT_TRUE(ScratchDir::Read(earlier) == "an earlier file");
}

// Parts declared in an 8-bit encoding are converted, whatever the
// encoding, and saved as UTF-8; a part the converter cannot read fails
// the load and is named.
TEST_F(XlsxOtherWriters, EightBitEncodingsAreConverted) {
  struct Row {
    std::string encoding;
    std::string bytes;  // in that encoding
    std::string text;   // in UTF-8
  };
  const Row rows[] = {
      {"windows-1252", "caf\xE9 \x80 \x93q\x94", "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"ISO-8859-15", "\xA4 \xBD", "\xE2\x82\xAC \xC5\x93"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"iso-8859-1", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      // Not an 8-bit encoding, while the part is written in 8-bit units: its
      // bytes are read as what they are, UTF-8.
      {"UTF-16", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // One sheet per encoding, its part in that encoding; the shared strings
  // in the first one.
  std::vector<SheetPart> sheets;
  for (size_t i = 0; i < std::size(rows); ++i) {
    sheets.push_back({"S" + std::to_string(i), "sheet" + std::to_string(i + 1) + ".xml", ""});
  }
  Parts parts = BasicPackage(sheets, "",
                             "<Relationship Id=\"rId99\" Type=\"" + RelType("sharedStrings") + "\" Target=\"sharedStrings.xml\"/>",
                             std::string("<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"") + kSstType + "\"/>");
  auto declaration = [](const std::string& encoding) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n";
  };
  std::string expected;
  for (size_t i = 0; i < std::size(rows); ++i) {
    parts[parts.size() - std::size(rows) + i].second =
        declaration(rows[i].encoding) + "<worksheet xmlns=\"" + kMainNsText + "\"><sheetData><row r=\"1\"><c r=\"A1\" "
        "t=\"inlineStr\"><is><t>" + rows[i].bytes + "</t></is></c><c r=\"B1\" t=\"s\"><v>0</v></c></row></sheetData>"
        "</worksheet>";
    expected += "S" + std::to_string(i) + "!A1='" + rows[i].text + "'\nS" + std::to_string(i) + "!B1='" + rows[0].text + "!'\n";
  }
  parts.emplace_back("xl/sharedStrings.xml", declaration(rows[0].encoding) + "<sst xmlns=\"" + kMainNsText + "\"><si><t>" +
                                                 rows[0].bytes + "!</t></si></sst>");
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("encodings.xlsx", parts).c_str()));
  EXPECT_EQ(Joined(book.problems), "");
  ASSERT_EQ(book.GetWorksheetCount(), static_cast<int32_t>(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    ExcelSheetBase* sheet = book.GetWorksheet(static_cast<uint32_t>(i));
    EXPECT_EQ(Text(sheet, "A1"), rows[i].text) << rows[i].encoding;
    EXPECT_EQ(Text(sheet, "B1"), rows[0].text + "!") << rows[i].encoding;
  }
  EXPECT_EQ(SavedCells(book), expected);

  struct Refused {
    std::string encoding;
    std::string bytes;
    std::string problem;
  };
  const Refused refused[] = {
      {"x-no-such-charset", "abc", "declares the encoding \"x-no-such-charset\", which cannot be converted"},
      {"US-ASCII", "caf\xE9", "is not valid US-ASCII text (at byte "},
  };
  for (const Refused& row : refused) {
    Parts parts = BasicPackage({{"S", "sheet1.xml", ""}});
    parts.back().second = "<?xml version=\"1.0\" encoding=\"" + row.encoding + "\"?><worksheet xmlns=\"" + kMainNsText +
                          "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + row.bytes +
                          "</t></is></c></row></sheetData></worksheet>";
    ExcelXlsx book;
    EXPECT_FALSE(book.Load(peer.Zip("bad" + std::to_string(made++) + ".xlsx", parts).c_str())) << row.encoding;
    EXPECT_EQ(book.GetWorksheetCount(), 0);
    ASSERT_EQ(book.problems.size(), 1u) << Joined(book.problems);
    EXPECT_TRUE(Contains(book.problems[0], "xl/worksheets/sheet1.xml: " + row.problem)) << book.problems[0];
  }
}

}  // namespace QM_FILE_ID
}  // namespace
