// The shared-string table: reading every kind of entry, reference counts,
// dropping and renumbering, and what a save writes.
#include <gtest/gtest.h>

#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

const char* kSstType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// A package whose sheet "S" has cells A1.. referring to entries 0.. of the
// given table items, plus extra cells in row 1.
Parts SharedPackage(const std::vector<std::string>& items, const std::string& extraCells = "") {
  std::string rows;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string r = std::to_string(i + 1);
    rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c>" +
            (i == 0 ? extraCells : "") + "</row>";
  }
  Parts parts = BasicPackage({{"S", "sheet1.xml", rows}}, "",
                             "<Relationship Id=\"rId9\" Type=\"" + RelType("sharedStrings") +
                                 "\" Target=\"sharedStrings.xml\"/>",
                             std::string("<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"") + kSstType + "\"/>");
  std::string table = std::string("<sst xmlns=\"") + kMainNsText + "\" count=\"99\" uniqueCount=\"" +
                      std::to_string(items.size()) + "\">";
  for (const std::string& item : items) table += item;
  parts.emplace_back("xl/sharedStrings.xml", table + "</sst>");
  return parts;
}

class XlsxSharedStrings : public ::testing::Test {
 protected:
  XlsxPeer peer{"qm-xlsx-sst"};
};

TEST_F(XlsxSharedStrings, EntriesOfEveryKindRoundTrip) {
  const std::vector<std::string> items = {
      "<si><t xml:space=\"preserve\"> padded </t></si>",
      "<si><r><t>ab</t></r><r><rPr><b/></rPr><t>cd</t></r></si>",
      "<si><t>kanji</t><rPh sb=\"0\" eb=\"1\"><t>k</t></rPh><phoneticPr fontId=\"1\"/></si>",
      "<si/>",
      "<si><t>twin</t></si>",
      "<si><t>twin</t></si>",
      "<si><t> </t></si>",
  };
  ExcelXlsx book;
  // B1 is an inline string of two blanks.
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", SharedPackage(items, "<c r=\"B1\" t=\"inlineStr\"><is><t>  </t></is></c>")).c_str()));
  IExcelSheet* sheet = book.GetWorksheet(0u);
  const char* texts[] = {" padded ", "abcd", "kanji", "", "twin", "twin", " "};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_STREQ(sheet->GetCell(("A" + std::to_string(i + 1)).c_str())->GetString(), texts[i]) << i;
  }
  EXPECT_STREQ(sheet->GetCell("B1")->GetString(), "  ");
  // The later of two equal texts is the one a new cell takes.
  sheet->AddCell("C1")->SetString("twin");
  EXPECT_EQ(static_cast<ExcelCellXlsx*>(sheet->GetCell("C1"))->sharedString->index, 5);

  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  const std::string table = PartOf(ReadArchive(path), "xl/sharedStrings.xml");
  EXPECT_TRUE(Contains(table, "count=\"8\" uniqueCount=\"7\"")) << table;
  EXPECT_TRUE(Contains(table, "<t xml:space=\"preserve\"> padded </t>"));
  // Runs without a "t"; phonetic children after the "t".
  EXPECT_TRUE(Contains(table, "<si>\n\t\t<r>\n\t\t\t<t>ab</t>"));
  EXPECT_TRUE(Contains(table, "<t>kanji</t>\n\t\t<rPh sb=\"0\" eb=\"1\">\n\t\t\t<t>k</t>\n\t\t</rPh>\n\t\t<phoneticPr"));
  EXPECT_EQ(peer.Lint(path), "");
  EXPECT_EQ(peer.Openpyxl(path, "s = wb['S']\nprint([s.cell(row=1, column=1).value] + [s['A%d' % i].value for i in (2, 3, 5, 6, 7)], repr(s['B1'].value), s['C1'].value)\n"),
            "[' padded ', 'abcd', 'kanji', 'twin', 'twin', ' '] '  ' twin\n");
}

TEST_F(XlsxSharedStrings, DroppingRenumbersAndCountsFollowTheCells) {
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back("<si><t>s" + std::to_string(i) + "</t></si>");
  ExcelXlsx book;
  // Entry 4 is used twice (A5 and B1).
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", SharedPackage(items, "<c r=\"B1\" t=\"s\"><v>4</v></c>")).c_str()));
  IExcelSheet* sheet = book.GetWorksheet(0u);
  const std::string path = peer.Path("out.xlsx");
  auto countOf = [&](const std::string& table) {
    const size_t at = table.find("count=\"");
    return at == std::string::npos ? std::string("none") : table.substr(at + 7, table.find('"', at + 7) - at - 7);
  };
  auto sharedCells = [](const std::string& sheetXml) {
    size_t n = 0;
    for (size_t at = sheetXml.find("t=\"s\""); at != std::string::npos; at = sheetXml.find("t=\"s\"", at + 1)) ++n;
    return std::to_string(n);
  };
  ASSERT_TRUE(book.Save(path.c_str()));
  Parts out = ReadArchive(path);
  EXPECT_EQ(countOf(PartOf(out, "xl/sharedStrings.xml")), sharedCells(PartOf(out, "xl/worksheets/sheet1.xml")));
  EXPECT_EQ(countOf(PartOf(out, "xl/sharedStrings.xml")), "11");

  // The last reference to entry 3 goes: 4..9 become 3..8, and the cells
  // that refer to them write the new numbers.
  sheet->GetCell("A4")->SetInt(3);
  sheet->AddCell("D1")->SetString("new");
  ASSERT_TRUE(book.Save(path.c_str()));
  out = ReadArchive(path);
  const std::string table = PartOf(out, "xl/sharedStrings.xml");
  const std::string cells = PartOf(out, "xl/worksheets/sheet1.xml");
  EXPECT_FALSE(Contains(table, "<t>s3</t>"));
  EXPECT_TRUE(Contains(table, "uniqueCount=\"10\""));  // "new" took the place at the end
  EXPECT_EQ(countOf(table), sharedCells(cells));
  EXPECT_TRUE(Contains(cells, "<c r=\"A5\" t=\"s\">\n\t\t\t\t<v>3</v>"));
  EXPECT_TRUE(Contains(cells, "<c r=\"B1\" t=\"s\">\n\t\t\t\t<v>3</v>"));
  EXPECT_TRUE(Contains(cells, "<c r=\"A10\" t=\"s\">\n\t\t\t\t<v>8</v>"));
  EXPECT_EQ(peer.Openpyxl(path, "s = wb['S']\nprint([s['A%d' % i].value for i in range(1, 11)], s['B1'].value, s['D1'].value)\n"),
            "['s0', 's1', 's2', 3, 's4', 's5', 's6', 's7', 's8', 's9'] s4 new\n");
}

TEST_F(XlsxSharedStrings, EmptiedTableIsNotAnnounced) {
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(peer.Zip("in.xlsx", SharedPackage({"<si><t>a</t></si>", "<si><t>b</t></si>"})).c_str()));
  book.GetWorksheet(0u)->GetCell("A1")->SetInt(1);
  book.GetWorksheet(0u)->GetCell("A2")->SetDouble(2.5);
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  const Parts out = ReadArchive(path);
  EXPECT_EQ(PartOf(out, "xl/sharedStrings.xml"), "<missing>");
  EXPECT_FALSE(Contains(PartOf(out, "xl/_rels/workbook.xml.rels"), "sharedStrings"));
  EXPECT_FALSE(Contains(PartOf(out, "[Content_Types].xml"), "sharedStrings"));
  EXPECT_EQ(peer.Openpyxl(path, "print(wb['S']['A1'].value, wb['S']['A2'].value)\n"), "1 2.5\n");
}


// Enough texts that their lookups share runs of neighbouring slots, dropped
// in patterns that leave holes inside those runs: every text still in the
// table must still be found as its own entry, and every dropped one must
// come back as a new entry in a slot the table hands out again.
TEST_F(XlsxSharedStrings, LargeTableFindsEveryKeptTextAfterDrops) {
  constexpr int kTexts = 20000;
  struct Pattern {
    const char* name;
    bool (*drops)(int);
  };
  const Pattern patterns[] = {
      {"every third", [](int i) { return i % 3 == 0; }},
      {"runs of seven in ten", [](int i) { return i % 10 < 7; }},
      {"all but the last", [](int i) { return i != kTexts - 1; }},
  };
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    XlsxDataManager store;
    std::vector<SharedString*> entries;
    for (int i = 0; i < kTexts; ++i) entries.push_back(store.TakeSharedString("text " + std::to_string(i)));
    for (int i = 0; i < kTexts; ++i) {
      if (pattern.drops(i)) store.DelShardString(entries[static_cast<size_t>(i)]);
    }
    int kept = 0;
    for (int i = 0; i < kTexts; ++i) kept += pattern.drops(i) ? 0 : 1;
    ASSERT_EQ(store.SharedStringCount(), static_cast<size_t>(kept));
    // The numbers close up in table order.
    ASSERT_NE(store.SharedStringAt(kept - 1), nullptr);
    EXPECT_EQ(store.SharedStringAt(kept), nullptr);
    int at = 0;
    for (int i = 0; i < kTexts; ++i) {
      if (pattern.drops(i)) continue;
      SharedString* entry = store.SharedStringAt(at++);
      ASSERT_EQ(entry->text, "text " + std::to_string(i));
    }
    size_t lost = 0;
    size_t revived = 0;
    for (int i = 0; i < kTexts; ++i) {
      const std::string text = "text " + std::to_string(i);
      SharedString* found = store.TakeSharedString(text);
      if (pattern.drops(i)) {
        revived += found->references == 1 && found->text == text && found->index >= kept ? 1 : 0;
      } else {
        lost += found == entries[static_cast<size_t>(i)] && found->references == 2 ? 0 : 1;
      }
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(revived, static_cast<size_t>(kTexts - kept));
    EXPECT_EQ(store.SharedStringCount(), static_cast<size_t>(kTexts));
  }
}

}  // namespace QM_FILE_ID
}  // namespace
