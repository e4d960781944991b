// The workbook part, the extended properties and comments, and the xlsx
// backend's sheet operations, seen in the parts a save writes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

// Content type that the Override in Package registers for docProps/app.xml, so the added part has
// a declared type.
const char* kAppType = "application/vnd.openxmlformats-officedocument.extended-properties+xml";

// Fixture that builds xlsx packages in a scratch directory through XlsxPeer, loads them into
// ExcelXlsx, saves them and checks the saved parts by text, with the linter and with openpyxl.
class XlsxWorkbook : public ::testing::Test {
 protected:
  // A package of worksheets N0..N<count-1> with sheetIds 1.., extended
  // properties without the variant-types prefix, and the given workbookView;
  // states[i] is put in sheet Ni's element.
  std::string Package(int count, const std::string& view = "<workbookView/>", const std::vector<std::string>& states = {}) {
    // Per the parts written below, parts[1] takes the package-level relationship to
    // docProps/app.xml and parts[2] is the workbook part that holds the workbookView and the sheet
    // elements.
    std::vector<SheetPart> sheets;
    for (int i = 0; i < count; ++i) {
      // Sheet i is named Ni, lives in part sheet(i+1).xml and holds i in A1, so i = 2 gives "N2"
      // in sheet3.xml with A1 = 2; tests use the A1 value to check that data stayed with its
      // sheet.
      sheets.push_back({"N" + std::to_string(i), "sheet" + std::to_string(i + 1) + ".xml",
                        "<row r=\"1\"><c r=\"A1\"><v>" + std::to_string(i) + "</v></c></row>"});
    }
    // The extra argument adds an Override to the content types, so the app.xml part added below is
    // declared.
    Parts parts = BasicPackage(sheets, "", "", std::string("<Override PartName=\"/docProps/app.xml\" ContentType=\"") + kAppType + "\"/>");
    // A replace of length 0 inserts the relationship just before the closing tag; a part without
    // that tag makes find return npos and replace throw std::out_of_range.
    parts[1].second.replace(parts[1].second.find("</Relationships>"), 0,
                            "<Relationship Id=\"rId2\" Type=\"" + RelType("extended-properties") +
                                "\" Target=\"docProps/app.xml\"/>");
    // 15 is the length of "<workbookView/>", so the whole placeholder element is swapped for the
    // caller's view.
    parts[2].second.replace(parts[2].second.find("<workbookView/>"), 15, view);
    for (size_t i = 0; i < states.size(); ++i) {
      // The closing quote is part of the match, so "N1" cannot match the element of a sheet named
      // "N10".
      const std::string open = "<sheet name=\"N" + std::to_string(i) + "\"";
      // The element's opening text is put back followed by a space and the state text; an empty
      // state, as for N0 in the first test, adds only a space.
      parts[2].second.replace(parts[2].second.find(open), open.size(), open + " " + states[i]);
    }
    // The Application text "Other" and the empty TitlesOfParts let the tests see which properties
    // a save rewrites and which it keeps.
    parts.emplace_back("docProps/app.xml",
                       "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                       "<Application>Other</Application><Company>Co</Company><TitlesOfParts/></Properties>");
    // Each call gets its own input name (in0.xlsx, in1.xlsx, ...) because some tests build several
    // packages.
    return peer.Zip("in" + std::to_string(made++) + ".xlsx", parts);
  }
  Parts SaveParts(ExcelXlsx& book) {
    // Every call overwrites the same out.xlsx, so Lint and Openpyxl calls that follow always see
    // the most recent save.
    const std::string path = peer.Path("out.xlsx");
    EXPECT_TRUE(book.Save(path.c_str()));
    return ReadArchive(path);
  }
  // Owns the scratch directory that Path, Zip, Lint and the Python runs work in.
  XlsxPeer peer{"qm-xlsx-book"};
  // Counter shared by Package and the scoped-names test so that file names never repeat within one
  // test.
  int made = 0;
};

TEST_F(XlsxWorkbook, ActiveTabHiddenSheetsAndProperties) {
  ExcelXlsx book;
  // The states list covers only N0 (empty) and N1 (hidden), so N2 is left with no state attribute.
  ASSERT_TRUE(book.Load(Package(3, "<workbookView xWindow=\"10\" activeTab=\"2\"/>", {"", "state=\"hidden\""}).c_str()));
  EXPECT_EQ(book.Store().activeTab, 2);
  ASSERT_EQ(book.Store().sheets.size(), 3u);
  EXPECT_EQ(book.Store().sheets[1].record.state, SheetState::kHidden);
  Parts out = SaveParts(book);
  const std::string workbook = PartOf(out, "xl/workbook.xml");
  // The saved view keeps xWindow next to activeTab, so attributes the model does not use survive
  // the round trip.
  EXPECT_TRUE(Contains(workbook, "<workbookView xWindow=\"10\" activeTab=\"2\" />"));
  // The sheetId comes from the record, and the relationship id is the sheet's position plus one.
  EXPECT_TRUE(Contains(workbook, "<sheet name=\"N1\" sheetId=\"2\" state=\"hidden\" r:id=\"rId2\" />"));
  const std::string app = PartOf(out, "docProps/app.xml");
  EXPECT_TRUE(Contains(app, "<Company>Co</Company>"));
  // The Application element is rewritten, so the read value "Other" must not appear, while Company
  // is kept as read.
  EXPECT_FALSE(Contains(app, "Other"));
  // A variant vector of size 2 holds one heading pair: a name and its count.
  EXPECT_TRUE(Contains(app, "<vt:vector size=\"2\" baseType=\"variant\">"));
  // TitlesOfParts is rebuilt from the sheet names in order, so three sheets give a vector of size
  // 3.
  EXPECT_TRUE(Contains(app, "<vt:vector size=\"3\" baseType=\"lpstr\">\n\t\t\t<vt:lpstr>N0</vt:lpstr>\n"
                            "\t\t\t<vt:lpstr>N1</vt:lpstr>\n\t\t\t<vt:lpstr>N2</vt:lpstr>"));
  // An empty string from Lint means the linter reported nothing about the saved file.
  EXPECT_EQ(peer.Lint(peer.Path("out.xlsx")), "");
  // openpyxl takes the active sheet from activeTab 2, so the title it reports is N2.
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"), "print(wb.active.title, [ws.sheet_state for ws in wb.worksheets])\n"),
            "N2 ['visible', 'hidden', 'visible']\n");
  // Saving again writes the same parts; an active tab of 0 is not written.
  EXPECT_EQ(PartOf(SaveParts(book), "docProps/app.xml"), app);
  book.Store().activeTab = 0;
  // With activeTab at 0 the attribute is left out, yet xWindow is still written.
  EXPECT_TRUE(Contains(PartOf(SaveParts(book), "xl/workbook.xml"), "<workbookView xWindow=\"10\" />"));

  // A very hidden sheet stays so; any other state reads as visible.
  ExcelXlsx other;
  // Only "veryHidden" and "hidden" are kept; both "visible" and the unknown "shown" are saved with
  // no state attribute.
  ASSERT_TRUE(other.Load(
      Package(4, "<workbookView/>", {"state=\"veryHidden\"", "state=\"hidden\"", "state=\"visible\"", "state=\"shown\""})
          .c_str()));
  EXPECT_TRUE(Contains(PartOf(SaveParts(other), "xl/workbook.xml"),
                       "<sheet name=\"N0\" sheetId=\"1\" state=\"veryHidden\" r:id=\"rId1\" />\n\t\t<sheet name=\"N1\" "
                       "sheetId=\"2\" state=\"hidden\" r:id=\"rId2\" />\n\t\t<sheet name=\"N2\" sheetId=\"3\" "
                       "r:id=\"rId3\" />\n\t\t<sheet name=\"N3\" sheetId=\"4\" r:id=\"rId4\" />"));
  // The A1 values 0 to 3 show that each sheet's data stayed with its own name across the state
  // changes.
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"), "print([(ws.title, ws.sheet_state, ws['A1'].value) for ws in wb.worksheets])\n"),
            "[('N0', 'veryHidden', 0), ('N1', 'hidden', 1), ('N2', 'visible', 2), ('N3', 'visible', 3)]\n");
}

TEST_F(XlsxWorkbook, SheetOperationsKeepRecordsAndDocumentsTogether) {
  // Removing a sheet moves the active tab down when it was at or after it.
  struct Row {
    uint32_t removed;
    int32_t active;
    int32_t after;
  };
  // Traces: removing 0 with active 2 gives 1; removing 3, after the active tab 2, leaves 2;
  // removing 0 with active 0 stays at 0; removing the active sheet 2 itself gives 1.
  const Row rows[] = {{0, 2, 1}, {3, 2, 2}, {0, 0, 0}, {2, 2, 1}};
  for (const Row& row : rows) {
    ExcelXlsx book;
    ASSERT_TRUE(book.Load(Package(4, "<workbookView activeTab=\"" + std::to_string(row.active) + "\"/>").c_str()));
    ASSERT_TRUE(book.RemoveWorksheet(row.removed));
    EXPECT_EQ(book.Store().activeTab, row.after) << row.removed << " " << row.active;
    ASSERT_EQ(book.Store().sheets.size(), 3u);
    // The store's records and the sheet objects must name the same sheet at every index after a
    // removal.
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(book.Store().sheets[i].record.name, book.GetWorksheet(i)->GetSheetName());
  }
  // Removing from a workbook with no sheets fails.
  EXPECT_FALSE(ExcelXlsx().RemoveWorksheet(0u));

  ExcelXlsx book;
  ASSERT_TRUE(book.Load(Package(3).c_str()));
  // New sheetIds continue from highestSheetId and not from the sheet count, so the added sheet
  // gets 6 rather than 4.
  book.Store().highestSheetId = 5;
  ExcelSheetBase* added = book.AddWorksheet("Data");
  ASSERT_NE(added, nullptr);
  // A second sheet with a name already taken is refused, and no record is added for it.
  EXPECT_EQ(book.AddWorksheet("Data"), nullptr);
  EXPECT_EQ(book.Store().sheets.back().record.sheetId, 6);
  added->AddCell("B1")->SetString("added");
  // Sheet 2 moves to the front; sheet 1 gets a new name.
  ASSERT_TRUE(book.GetWorksheet(2u)->SetIndex(0));
  // Index 9 is out of range for four sheets, so the move is refused.
  EXPECT_FALSE(book.GetWorksheet(0u)->SetIndex(9));
  ASSERT_TRUE(book.GetWorksheet("N0")->SetSheetName("Renamed"));
  Parts out = SaveParts(book);
  const std::string workbook = PartOf(out, "xl/workbook.xml");
  // The sheetIds move with their sheets (3, 1, 2, 6), while the r:id values are renumbered by the
  // new position, rId1 to rId4.
  EXPECT_TRUE(Contains(workbook, "<sheet name=\"N2\" sheetId=\"3\" r:id=\"rId1\" />\n\t\t<sheet name=\"Renamed\" sheetId=\"1\" "
                                 "r:id=\"rId2\" />\n\t\t<sheet name=\"N1\" sheetId=\"2\" r:id=\"rId3\" />\n\t\t<sheet "
                                 "name=\"Data\" sheetId=\"6\" r:id=\"rId4\" />"));
  // Worksheet parts are named by position on save, so sheet1.xml now holds N2's value 2.
  EXPECT_TRUE(Contains(PartOf(out, "xl/worksheets/sheet1.xml"), "<v>2</v>"));
  EXPECT_TRUE(Contains(PartOf(out, "docProps/app.xml"), "<vt:lpstr>Renamed</vt:lpstr>"));
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"),
                          "print([(ws.title, ws['A1'].value) for ws in wb.worksheets], wb['Data']['B1'].value)\n"),
            "[('N2', 2), ('Renamed', 0), ('N1', 1), ('Data', None)] added\n");
}

// Names other readers refuse are refused when a sheet is made or renamed,
// in a workbook made in memory and in an xlsx one alike; what is accepted
// opens in openpyxl under the same names.
TEST_F(XlsxWorkbook, SheetNamesTheFormatForbidsAreRefused) {
  // 31 characters is the longest accepted name, and 32 is refused.
  const std::string longest(31, 'x');
  std::string emoji;  // U+1F600, two units each where names are counted
  // Fifteen of these count as 30 units, so one more ASCII letter (31) is accepted and two (32) are
  // refused.
  for (int i = 0; i < 15; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string accents;  // 31 characters of two bytes each
  // These are 62 bytes but 31 characters, so the limit counts characters, not bytes.
  for (int i = 0; i < 31; ++i) accents += "\xC3\xA9";
  struct Row {
    std::string name;
    bool accepted;
  };
  // The rows refuse names with leading or trailing apostrophes and accept an inner one; control
  // bytes and a truncated UTF-8 sequence are refused; names that differ from "Taken" only in case
  // are refused, while "Taken " with a trailing space is a different name.
  const Row rows[] = {
      {"a/b", false}, {"a\\b", false}, {"a:b", false}, {"a*b", false}, {"a?b", false}, {"a[b", false},
      {"a]b", false}, {"", false}, {longest, true}, {longest + "x", false}, {accents, true}, {accents + "e", false},
      {emoji + "x", true}, {emoji + "xy", false}, {"'ab", false}, {"ab'", false}, {"a'b", true},
      {"a\x0B" "b", false}, {"a\x01", false}, {"not UTF-8 \xC3", false}, {"taken", false}, {"TAKEN", false}, {"Taken ", true},
      {"\xC3\x84rger", false},  // the upper-case form of a taken name
      {"Data (2)", true},
  };
  // The same rows run against the in-memory ExcleBase and against ExcelXlsx, so both paths must
  // apply the same name rules.
  for (const bool xlsx : {false, true}) {
    std::unique_ptr<ExcleBase> book = xlsx ? std::make_unique<ExcelXlsx>() : std::make_unique<ExcleBase>();
    // Two taken names and the sheet to rename, which sits at index 2.
    ASSERT_NE(book->AddWorksheet("Taken"), nullptr);
    ASSERT_NE(book->AddWorksheet("\xC3\xA4rger"), nullptr);
    ExcelSheetBase* renamed = book->AddWorksheet("Renamed");
    ASSERT_NE(renamed, nullptr);
    for (const Row& row : rows) {
      // The count check shows that a refused name leaves no partial sheet behind.
      const size_t count = book->sheets.size();
      ExcelSheetBase* added = book->AddWorksheet(row.name.c_str());
      EXPECT_EQ(added != nullptr, row.accepted) << row.name << " " << xlsx;
      EXPECT_EQ(book->sheets.size(), count + (row.accepted ? 1 : 0));
      if (added != nullptr) {
        // An accepted sheet is removed again so that every row starts from the same three sheets.
        ASSERT_TRUE(book->RemoveWorksheet(static_cast<uint32_t>(added->index)));
      }
      // A refused rename must leave the old name in place.
      EXPECT_EQ(renamed->SetSheetName(row.name.c_str()), row.accepted) << row.name << " " << xlsx;
      EXPECT_EQ(renamed->name, row.accepted ? row.name : "Renamed");
      if (xlsx) {
        // In the xlsx book the stored record has to follow the sheet object's name.
        EXPECT_EQ(static_cast<ExcelXlsx&>(*book).Store().sheets[2].record.name, renamed->name);
      }
      ASSERT_TRUE(renamed->SetSheetName("Renamed"));
    }
    // A sheet may change the case of its own name.
    EXPECT_TRUE(book->GetWorksheet("Taken")->SetSheetName("TAKEN"));
    // A null name is refused like an empty one.
    EXPECT_EQ(book->AddWorksheet(nullptr), nullptr);
    if (!xlsx) continue;
    ASSERT_TRUE(renamed->SetSheetName(emoji.c_str()));
    ASSERT_TRUE(book->Save(peer.Path("names.xlsx").c_str()));
    // The sheet names written for openpyxl are the changed case "TAKEN", the untouched second
    // sheet and the 30-unit emoji name.
    EXPECT_EQ(peer.Openpyxl(peer.Path("names.xlsx"), "print(wb.sheetnames == ['TAKEN', '\\xe4rger', '\\U0001F600' * 15])\n"),
              "True\n");
  }
}

// Names scoped to a sheet (print areas, filters) follow it when sheets
// are removed or moved, and go with a removed sheet.
TEST_F(XlsxWorkbook, SheetScopedNamesFollowTheirSheets) {
  // Sheets A, B and C (one value each, one print area each on B and C, and
  // a global name), or, with a list of names, those names; dropped: the
  // part of sheet B is missing, so that the sheet is left out on load.
  auto package = [this](const std::string& names, bool dropped = false) {
    Parts parts = BasicPackage({{"A", "sheet1.xml", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"},
                                {"B", "sheet2.xml", "<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>"},
                                {"C", "sheet3.xml", "<row r=\"1\"><c r=\"A1\"><v>3</v></c></row>"}},
                               "<definedNames>" + names + "</definedNames>");
    // The second-to-last entry is sheet B's part here, so removing it leaves the workbook naming a
    // sheet whose part is missing.
    if (dropped) parts.erase(parts.end() - 2);
    return peer.Zip("scoped" + std::to_string(made++) + ".xlsx", parts);
  };
  // localSheetId is a sheet position (1 is B, 2 is C), so every removal or move has to renumber
  // these names, and a global name such as Total has none.
  const std::string printAreas =
      "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"1\">B!$A$1:$B$2</definedName>"
      "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"2\">C!$A$1:$C$3</definedName>"
      "<definedName name=\"Total\">C!$A$1</definedName>";
  struct Row {
    std::string what;
    std::string names;
    bool dropped;
    std::function<bool(ExcelXlsx&)> change;
    std::string seen;  // every sheet's value and print area, and the workbook's names, as openpyxl reads them
  };
  // For "remove A", B's print area goes from localSheetId 1 to 0 and C's from 2 to 1; for "B left
  // out on load", the name scoped to 1 goes with B and C's name moves to 1.
  const Row rows[] = {
      {"remove A", printAreas, false, [](ExcelXlsx& book) { return book.RemoveWorksheet(0u); },
       "[('B', 2, ['$A$1:$B$2']), ('C', 3, ['$A$1:$C$3'])] ['Total']"},
      {"remove B", printAreas, false, [](ExcelXlsx& book) { return book.RemoveWorksheet("B"); },
       "[('A', 1, None), ('C', 3, ['$A$1:$C$3'])] ['Total']"},
      {"C first", printAreas, false, [](ExcelXlsx& book) { return book.GetWorksheet(2u)->SetIndex(0); },
       "[('C', 3, ['$A$1:$C$3']), ('A', 1, None), ('B', 2, ['$A$1:$B$2'])] ['Total']"},
      {"B last", printAreas, false, [](ExcelXlsx& book) { return book.GetWorksheet(1u)->SetIndex(2); },
       "[('A', 1, None), ('C', 3, ['$A$1:$C$3']), ('B', 2, ['$A$1:$B$2'])] ['Total']"},
      {"A middle, then C removed", printAreas, false,
       [](ExcelXlsx& book) { return book.GetWorksheet(0u)->SetIndex(1) && book.RemoveWorksheet("C"); },
       "[('B', 2, ['$A$1:$B$2']), ('A', 1, None)] ['Total']"},
      {"B left out on load", printAreas, true, [](ExcelXlsx&) { return true; },
       "[('A', 1, None), ('C', 3, ['$A$1:$C$3'])] ['Total']"},
      // The last scoped name going with its sheet takes the list along.
      {"the last scoped name", "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"0\">A!$A$1</definedName>", false,
       [](ExcelXlsx& book) { return book.RemoveWorksheet(0u); }, "[('B', 2, None), ('C', 3, None)] []"},
  };
  // Paths and expected lines are gathered so that a single Python run can check every row.
  std::string paths;
  std::string seen;
  for (const Row& row : rows) {
    ExcelXlsx book;
    ASSERT_TRUE(book.Load(package(row.names, row.dropped).c_str()));
    ASSERT_TRUE(row.change(book)) << row.what;
    const std::string path = peer.Path("scoped-out" + std::to_string(made++) + ".xlsx");
    ASSERT_TRUE(book.Save(path.c_str()));
    paths += " " + path;
    seen += row.what + ": " + row.seen + "\n";
  }
  // The last row's output is made - 1, and with no scoped name left, no definedName text may
  // remain.
  EXPECT_FALSE(Contains(peer.Entry(peer.Path("scoped-out" + std::to_string(made - 1) + ".xlsx"), "xl/workbook.xml"),
                        "definedName"));
  // openpyxl reads every saved workbook in one run.
  std::string whats;
  for (const Row& row : rows) whats += row.what + "\n";
  // The Python script reads this file from the directory of its first path argument, so the file
  // has to share that scratch directory; zip stops at the shorter list, so the split's trailing
  // empty entry does no harm.
  peer.scratch.Write("whats", whats);
  // paths starts with a space and carries one path for each row, in row order, to line up with the
  // rows in whats.
  EXPECT_EQ(peer.Python("import sys, os, openpyxl, warnings\nwarnings.simplefilter('ignore')\n"
                        "whats = open(os.path.join(os.path.dirname(sys.argv[1]), 'whats')).read().split('\\n')\n"
                        "for what, path in zip(whats, sys.argv[1:]):\n"
                        "    wb = openpyxl.load_workbook(path)\n"
                        "    print(what + ':', [(ws.title, ws['A1'].value, ws.print_area) for ws in wb.worksheets],"
                        " [d.name for d in wb.defined_names.definedName])\n",
                        paths),
            seen);
  // Each row takes two counter values, one for its package and one for its output, so made - 3 is
  // the output of the row before last, "B left out on load".
  EXPECT_EQ(peer.Lint(peer.Path("scoped-out" + std::to_string(made - 3) + ".xlsx")), "");
}

TEST_F(XlsxWorkbook, ChartsheetsCountInTheProperties) {
  Parts parts = BasicPackage({{"W", "sheet1.xml", ""}});
  // Adds a second sheet entry pointing to rId2, which is made a chartsheet relationship below.
  parts[2].second.replace(parts[2].second.find("</sheets>"), 0, "<sheet name=\"C\" sheetId=\"2\" r:id=\"rId2\"/>");
  // parts[3] is the workbook's relationship part, in which rId2 now targets the chartsheet.
  parts[3].second.replace(parts[3].second.find("</Relationships>"), 0,
                          "<Relationship Id=\"rId2\" Type=\"" + RelType("chartsheet") + "\" Target=\"chartsheets/sheet1.xml\"/>");
  parts.emplace_back("xl/chartsheets/sheet1.xml", std::string("<chartsheet xmlns=\"") + kMainNsText + "\"/>");
  // This rId2 lives in the package-level relationship part, separate from the workbook's own rId2.
  parts[1].second.replace(parts[1].second.find("</Relationships>"), 0,
                          "<Relationship Id=\"rId2\" Type=\"" + RelType("extended-properties") + "\" Target=\"docProps/app.xml\"/>");
  parts.emplace_back("docProps/app.xml",
                     "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
                     "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"/>");
  // A workbook part that binds the relationships namespace to another prefix.
  std::string& workbook = parts[2].second;
  while (workbook.find("r:id") != std::string::npos) workbook.replace(workbook.find("r:id"), 4, "rel:id");
  // 8 is the length of "xmlns:r=", so the namespace binding moves to the prefix rel.
  workbook.replace(workbook.find("xmlns:r="), 8, "xmlns:rel=");
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", parts).c_str()));
  // The chartsheet counts among the sheets the book reports.
  ASSERT_EQ(book.GetWorksheetCount(), 2);
  Parts out = SaveParts(book);
  const std::string app = PartOf(out, "docProps/app.xml");
  // Size 4 holds two heading pairs, one for Worksheets and one for Chartsheets.
  EXPECT_TRUE(Contains(app, "<vt:vector size=\"4\" baseType=\"variant\">\n\t\t\t<vt:variant>\n\t\t\t\t<vt:lpstr>Worksheets</vt:lpstr>"));
  EXPECT_TRUE(Contains(app, "<vt:lpstr>Chartsheets</vt:lpstr>"));
  // The saved workbook keeps the rel prefix it read.
  EXPECT_TRUE(Contains(PartOf(out, "xl/workbook.xml"), "<sheet name=\"C\" sheetId=\"2\" rel:id=\"rId2\" />"));
  EXPECT_EQ(peer.Lint(peer.Path("out.xlsx")), "");
}

TEST_F(XlsxWorkbook, CommentRunsKeepTheirText) {
  // The comment has three runs: "x", a single space and an empty text.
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
  // The expected text writes the empty third run as a single space too, so the runs join to "x"
  // followed by two spaces.
  EXPECT_TRUE(Contains(comments, "<r>\n\t\t\t\t\t<t> </t>\n\t\t\t\t</r>\n\t\t\t\t<r>\n\t\t\t\t\t<t> </t>")) << comments;
  // openpyxl joins the runs into one string, and repr shows the two trailing spaces.
  EXPECT_EQ(peer.Openpyxl(peer.Path("out.xlsx"), "print(repr(wb['S']['A1'].comment.text))\n"), "'x  '\n");
}

}  // namespace QM_FILE_ID
}  // namespace
