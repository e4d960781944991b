// Cell styles in xlsx: the default styles part, reading a styles part into
// the pools, pooling changed cell styles, and round trips that openpyxl
// compares cell by cell.
#include <gtest/gtest.h>

#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

// Content type for the styles part; the override that StyledPackage writes and the check in
// MissingStylesOrFontsAreBuilt that a saved package still declares "/xl/styles.xml" both use it.
const char* kStylesType = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";

// A one-sheet package with the given styles part (none when empty); the
// sheet's rows are data.
Parts StyledPackage(const std::string& styles, const std::string& data) {
  // An empty styles argument gives a package with no styles part, no styles relationship and no
  // override, so loading it must build all three.
  if (styles.empty()) return BasicPackage({{"S", "sheet1.xml", data}});
  Parts parts = BasicPackage({{"S", "sheet1.xml", data}}, "",
                             "<Relationship Id=\"rId8\" Type=\"" + RelType("styles") + "\" Target=\"styles.xml\"/>",
                             std::string("<Override PartName=\"/xl/styles.xml\" ContentType=\"") + kStylesType + "\"/>");
  // Callers pass only the child elements; they are wrapped in a styleSheet root in the main
  // namespace here.
  parts.emplace_back("xl/styles.xml", std::string("<styleSheet xmlns=\"") + kMainNsText + "\">" + styles + "</styleSheet>");
  return parts;
}

// Prints, per cell of column A, what openpyxl sees of its style.
const char* kDescribe =
    "ws = wb['S']\n"
    "def color(c): return None if c is None else (c.rgb if c.type == 'rgb' else c.type, c.tint)\n"
    "for r in range(1, ws.max_row + 1):\n"
    "    c = ws.cell(row=r, column=1); f = c.font; a = c.alignment; b = c.border\n"
    "    print(r, f.name, f.sz, bool(f.b), color(f.color), c.fill.patternType, color(c.fill.fgColor),\n"
    "          b.left.style, color(b.left.color), b.bottom.style, a.horizontal, a.vertical, bool(a.wrap_text),\n"
    "          c.number_format, c.protection.locked)\n";

// Each test uses the peer for output paths, for zipping input parts, for linting saved files and
// for running openpyxl scripts against them.
class XlsxStyles : public ::testing::Test {
 protected:
  XlsxPeer peer{"qm-xlsx-styles"};
};

// A new workbook first writes the fixed default styles part; cells whose changed styles are equal
// then share font and cell-format entries instead of getting one each.
TEST_F(XlsxStyles, NewWorkbookDefaultsAndPooling) {
  ExcelXlsx book;
  IExcelSheet* sheet = book.AddWorksheet("S");
  sheet->AddCell("A1")->SetString("plain");
  const std::string path = peer.Path("plain.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  // The whole text is compared, so the defaults are pinned: one font, two fills ("none" then
  // "gray125"), one empty border, one cell format and the "Normal" cell style.
  EXPECT_EQ(PartOf(ReadArchive(path), "xl/styles.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">\n"
            "\t<fonts count=\"1\">\n\t\t<font>\n\t\t\t<sz val=\"11\" />\n\t\t\t<color theme=\"1\" />\n"
            "\t\t\t<name val=\"DengXian\" />\n\t\t\t<family val=\"2\" />\n\t\t\t<scheme val=\"minor\" />\n\t\t</font>\n\t</fonts>\n"
            "\t<fills count=\"2\">\n\t\t<fill>\n\t\t\t<patternFill patternType=\"none\" />\n\t\t</fill>\n"
            "\t\t<fill>\n\t\t\t<patternFill patternType=\"gray125\" />\n\t\t</fill>\n\t</fills>\n"
            "\t<borders count=\"1\">\n\t\t<border>\n\t\t\t<left />\n\t\t\t<right />\n\t\t\t<top />\n\t\t\t<bottom />\n"
            "\t\t\t<diagonal />\n\t\t</border>\n\t</borders>\n"
            "\t<cellStyleXfs count=\"1\">\n\t\t<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" />\n\t</cellStyleXfs>\n"
            "\t<cellXfs count=\"1\">\n\t\t<xf borderId=\"0\" numFmtId=\"0\" />\n\t</cellXfs>\n"
            "\t<cellStyles count=\"1\">\n\t\t<cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\" />\n\t</cellStyles>\n"
            "\t<dxfs count=\"0\" />\n"
            "\t<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium2\" defaultPivotStyle=\"PivotStyleMedium9\" />\n"
            "</styleSheet>\n");

  // Two bold-only cells share one font (with the first font's colour) and one format.
  sheet->AddCell("A2")->SetFontBold(true);
  // A2 repeats A3's change, so both must end up on the same pooled cell format.
  sheet->AddCell("A3")->SetFontBold(true);
  // Equal explicit fonts share too.
  for (const char* name : {"A4", "A5"}) {
    // A4 and A5 get identical name, size and colour, set separately, so sharing must come from
    // comparing values rather than from reusing one object.
    IExcleCell* cell = sheet->AddCell(name);
    cell->SetFontName("Arial");
    cell->SetFontSize(14);
    cell->SetFontColor("FF0000FF");
  }
  // A border side without a colour; an alignment.
  sheet->AddCell("A6")->SetTopBorderStyle("thin");
  sheet->AddCell("A7")->SetAlignmentHorizontal("center");
  sheet->AddCell("A8")->SetBackgroundColor("FFFFFF00");
  ASSERT_TRUE(book.Save(path.c_str()));
  const Parts out = ReadArchive(path);
  const std::string styles = PartOf(out, "xl/styles.xml");
  // Three fonts: the default at 0, the bold copy of it at 1, and the Arial 14 font; the border,
  // alignment and fill on A6 to A8 add no fonts.
  EXPECT_TRUE(Contains(styles, "<fonts count=\"3\">"));
  EXPECT_TRUE(Contains(styles, "<font>\n\t\t\t<sz val=\"11\" />\n\t\t\t<color theme=\"1\" />\n\t\t\t<name val=\"DengXian\" />\n\t\t\t<b />\n\t\t</font>"));
  // The bold format names only its font and the applyFont flag; fields left at the default are not
  // written.
  EXPECT_TRUE(Contains(styles, "<xf fontId=\"1\" applyFont=\"1\" />"));
  // A border side or font with no colour must write no colour attribute, rather than an empty rgb.
  EXPECT_FALSE(Contains(styles, "rgb=\"\""));
  EXPECT_TRUE(Contains(styles, "<top style=\"thin\" />"));
  const std::string cells = PartOf(out, "xl/worksheets/sheet1.xml");
  // A2 and A3 share format 1, and A4 and A5 share format 2, because equal styles were pooled.
  EXPECT_TRUE(Contains(cells, "<c r=\"A2\" s=\"1\" />"));
  EXPECT_TRUE(Contains(cells, "<c r=\"A3\" s=\"1\" />"));
  EXPECT_TRUE(Contains(cells, "<c r=\"A4\" s=\"2\" />"));
  EXPECT_TRUE(Contains(cells, "<c r=\"A5\" s=\"2\" />"));
  EXPECT_EQ(peer.Lint(path), "");
  EXPECT_EQ(peer.Openpyxl(path, kDescribe),
            "1 DengXian 11.0 False ('theme', 0.0) None ('00000000', 0.0) None None None None None False General True\n"
            "2 DengXian 11.0 True ('theme', 0.0) None ('00000000', 0.0) None None None None None False General True\n"
            "3 DengXian 11.0 True ('theme', 0.0) None ('00000000', 0.0) None None None None None False General True\n"
            "4 Arial 14.0 False ('FF0000FF', 0.0) None ('00000000', 0.0) None None None None None False General True\n"
            "5 Arial 14.0 False ('FF0000FF', 0.0) None ('00000000', 0.0) None None None None None False General True\n"
            "6 DengXian 11.0 False ('theme', 0.0) None ('00000000', 0.0) None None None None None False General True\n"
            "7 DengXian 11.0 False ('theme', 0.0) None ('00000000', 0.0) None None None center None False General True\n"
            "8 DengXian 11.0 False ('theme', 0.0) solid ('FFFFFF00', 0.0) None None None None None False General "
            "True\n");
  // Saving again appends nothing: the styles part is the same text.
  ASSERT_TRUE(book.Save(peer.Path("again.xlsx").c_str()));
  // The second save must produce the same text, so saving does not add pool entries again for
  // cells that were already pooled.
  EXPECT_EQ(PartOf(ReadArchive(peer.Path("again.xlsx")), "xl/styles.xml"), styles);
}

// A styles part in another writer's style must survive a load and save with every cell looking the
// same to openpyxl.
TEST_F(XlsxStyles, ForeignStylesPartRoundTrips) {
  // Booleans as words, formats without apply flags, a non-bold "b", a tinted
  // colour, a fractional size and a date format.
  const std::string styles =
      "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.00%\"/></numFmts>"
      "<fonts count=\"4\"><font><sz val=\"10\"/><name val=\"Arial\"/><family val=\"2\"/></font>"
      "<font><b val=\"true\"/><sz val=\"12\"/><color rgb=\"FFFF0000\" tint=\"0.5\"/><name val=\"Liberation Serif\"/></font>"
      "<font><b val=\"0\"/><sz val=\"11\"/><name val=\"Calibri\"/></font>"
      "<font><sz val=\"10.5\"/><name val=\"Arial\"/></font></fonts>"
      "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF00FF00\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>"
      "<borders count=\"2\"><border diagonalUp=\"false\" diagonalDown=\"false\"><left/><right/><top/><bottom/><diagonal/></border>"
      "<border diagonalUp=\"false\" diagonalDown=\"false\"><left style=\"thin\"><color rgb=\"FF000000\"/></left><right/><top/>"
      "<bottom style=\"double\"><color auto=\"1\"/></bottom><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"6\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"164\" fontId=\"1\" fillId=\"2\" borderId=\"1\" applyFont=\"true\" applyBorder=\"true\" "
      "applyAlignment=\"true\" applyProtection=\"false\" xfId=\"0\"><alignment horizontal=\"center\" vertical=\"top\" "
      "wrapText=\"true\"/><protection locked=\"false\" hidden=\"false\"/></xf>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"1\" xfId=\"0\"><alignment horizontal=\"right\"/></xf>"
      "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"0\" borderId=\"0\" applyFont=\"1\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"3\" fillId=\"0\" borderId=\"0\" applyFont=\"1\" xfId=\"0\"/>"
      "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" applyNumberFormat=\"1\" xfId=\"0\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>";
  std::string data;
  // Row r holds A r with style index r - 1, so each of the six cellXfs entries is used once; for
  // example row 6 takes index 5, the numFmtId 14 entry.
  for (int r = 1; r <= 6; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" s=\"" + std::to_string(r - 1) +
            "\"><v>" + std::to_string(r) + "</v></c></row>";
  }
  const std::string source = peer.Zip("in.xlsx", StyledPackage(styles, data));
  // The source file read by openpyxl is the baseline, so the test does not depend on how openpyxl
  // itself renders each style.
  const std::string before = peer.Openpyxl(source, kDescribe);
  // Font 2 has b val="0", so openpyxl must see A4 as not bold; this checks the baseline before it
  // is trusted.
  ASSERT_TRUE(Contains(before, "4 Calibri 11.0 False")) << before;
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(source.c_str()));
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  // Everything as before; the fractional size loses its fraction.
  std::string expected = before;
  // The 12 characters are exactly "5 Arial 10.5"; only A5's size changes, because the saved size
  // loses its fraction.
  expected.replace(expected.find("5 Arial 10.5"), 12, "5 Arial 10.0");
  EXPECT_EQ(peer.Openpyxl(path, kDescribe), expected);
  EXPECT_EQ(peer.Lint(path), "");

  // The date cell set to a font the pool already has keeps its number format.
  IExcleCell* date = book.GetWorksheet(0u)->GetCell("A6");
  // Arial at size 10 with no colour matches font 0 of the loaded pool; the new cell format for A6
  // must still carry numFmtId 14.
  date->SetFontName("Arial");
  date->SetFontSize(10);
  ASSERT_TRUE(book.Save(path.c_str()));
  const std::string after = peer.Openpyxl(path, kDescribe);
  // "mm-dd-yy" is how openpyxl shows built-in format 14; "None" for the font colour shows that the
  // reused font has no colour element.
  EXPECT_TRUE(Contains(after, "6 Arial 10.0 False None None ('00000000', 0.0) None None None None None False mm-dd-yy True")) << after;
}

TEST_F(XlsxStyles, MissingStylesOrFontsAreBuilt) {
  struct Row {
    std::string styles;
    std::string fontsWritten;
  };
  // Each row gives a styles fragment and the fonts element the saved part must contain after A1 is
  // made bold.
  const Row rows[] = {
      // No styles part at all: one is made, announced and overridden.
      {"", "<fonts count=\"2\">"},
      // Cell formats but no fonts: the bold font is the only one.
      {"<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
       "<cellXfs count=\"1\"><xf numFmtId=\"0\"/></cellXfs>",
       "<fonts count=\"1\">"},
  };
  int n = 0;
  for (const Row& row : rows) {
    std::string styles = row.styles;
    // Only non-empty rows get an empty fonts element in front, so the first row has no styles part
    // at all and the second has one with no fonts.
    if (!styles.empty()) styles = "<fonts/>" + styles;
    ExcelXlsx book;
    // A1 has no style index, so setting bold must build a format on top of whatever the package
    // lacked.
    ASSERT_TRUE(book.Load(peer.Zip("in" + std::to_string(n) + ".xlsx", StyledPackage(styles, "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")).c_str()));
    book.GetWorksheet(0u)->GetCell("A1")->SetFontBold(true);
    // n numbers both the input and output files, so the rows do not overwrite each other's
    // archives.
    const std::string path = peer.Path("out" + std::to_string(n++) + ".xlsx");
    ASSERT_TRUE(book.Save(path.c_str()));
    const Parts out = ReadArchive(path);
    EXPECT_TRUE(Contains(PartOf(out, "xl/styles.xml"), row.fontsWritten)) << PartOf(out, "xl/styles.xml");
    // A part that was built must replace any existing entry, so exactly one "xl/styles.xml" may
    // appear in the archive.
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const auto& part) { return part.first == "xl/styles.xml"; }), 1);
    // The relationship and the content-type override must be present in both cases, including the
    // one where the loaded package had neither.
    EXPECT_TRUE(Contains(PartOf(out, "xl/_rels/workbook.xml.rels"), RelType("styles") + "\" Target=\"styles.xml\""));
    EXPECT_TRUE(Contains(PartOf(out, "[Content_Types].xml"), std::string("\"/xl/styles.xml\" ContentType=\"") + kStylesType));
    // openpyxl must read A1 as bold with its value kept, so the built font and format are usable.
    EXPECT_EQ(peer.Openpyxl(path, "print(wb['S']['A1'].font.b, wb['S']['A1'].value)\n"), "True 1\n");
  }
}

}  // namespace QM_FILE_ID
}  // namespace
