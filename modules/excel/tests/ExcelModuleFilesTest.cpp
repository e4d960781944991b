// Files written and read by scripts through the spreadsheet classes, checked
// by independent readers: Python's csv module for CSV, openpyxl for xlsx
// (names, values, merges, widths, heights, styles), and a workbook made by
// openpyxl that a script loads and edits.
#include <gtest/gtest.h>

#include <string>

#include "ModuleHost.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

// The host calls two functions. build makes two sheets, then returns one letter per entry of
// results in array order, t for true and f for false. edit loads a file, reads A1 and cell (1, 1),
// then changes A1, adds C3 and a sheet, and saves to target. Indices are zero-based: addCell(0,
// "B") is B1, and setRowHeight(0, 30) is the row openpyxl calls 1.
constexpr const char* kScript = R"qm(import QMExcel.code;
function build(csv, xlsx) {
    var book = new Excel();
    var data = book.addWorksheet("Data");
    book.addWorksheet("Notes").addCell("B3").set("note");
    data.addCell("A1").set("name");
    data.addCell(0, "B").set(42);
    data.addCell(0, 2).set(2.5);
    data.addCell("A2").set(UINT(3000000000));
    data.addCell("B2").set(LONG(5000000000));
    data.addCell("C2").set("a,b \"q\"");
    var styled = data.getCell("A1");
    var results = [data.mergeCells("A4:B5"), data.setColWidth("C", 20), data.setRowHeight(0, 30),
                   styled.setFontBold(1), styled.setFontSize(14), styled.setFontName("Courier New"),
                   styled.setFontColor("FFFF0000"), styled.setBackgroundColor("FF00FF00"),
                   styled.setTopBorderStyle(13), styled.setBottomBorderStyle("13"), styled.setLeftBorderStyle(7),
                   styled.setRightBorderStyle(true), data.getCell("B1").setTopBorderStyle("thin"),
                   styled.setAlignmentHorizontal(2), styled.setAlignmentVertical(4),
                   book.save(csv), book.save(xlsx)];
    var out = "";
    for (var i = 0; i < results.size(); i++) { if (results.get(i)) { out = out + "t"; } else { out = out + "f"; } }
    return out;
}
function edit(path, target) {
    var book = new Excel();
    if (!book.load(path)) return "load failed";
    var sheet = book.getWorksheet("Made");
    var read = sheet.getCell("A1").getString() + "|" + sheet.getCell(1, 1).getInt();
    sheet.getCell("A1").set("edited");
    sheet.addCell("C3").set(LONG(9000000000));
    book.addWorksheet("Added").addCell("A1").set("new");
    return read + "|" + book.save(target);
}
function main() { return 0; }
)qm";

TEST(ExcelModuleFiles, AScriptWritesCsvAndXlsxThatOtherReadersRead) {
  // Both outputs live under the peer's directory, so its Python checks read exactly the files the
  // script wrote.
  XlsxPeer peer("qm-excel-files");
  const std::string csv = peer.Path("out.csv");
  const std::string xlsx = peer.Path("out.xlsx");
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // There are seventeen letters, one for each setter and each save, and every one of those calls
  // must report true.
  EXPECT_EQ(host.Call("build", {csv, xlsx}), "ttttttttttttttttt");
  // Numbers come back as the text the CSV writer made: 2.5 as "2.500000", and 3000000000 and
  // 5000000000 whole, past 32 bits. The field holding a comma and quotes survives Python's csv
  // reader.
  EXPECT_EQ(peer.Python("import csv, sys\nfor row in csv.reader(open(sys.argv[1], newline='')): print(row)\n", csv),
            "['name', '42', '2.500000']\n['3000000000', '5000000000', 'a,b \"q\"']\n");
  // openpyxl sees the sheets in creation order and the same texts. It also sees the merge, width
  // 20 and a height of 30 on row 1. The style line expects 13 and "13" both to give thin, and the
  // name "thin" on B1 to leave no border.
  EXPECT_EQ(peer.Python("import sys, openpyxl\n"
                        "wb = openpyxl.load_workbook(sys.argv[1])\n"
                        "print(wb.sheetnames)\n"
                        "ws = wb['Data']\n"
                        "print([[c.value for c in row] for row in ws.iter_rows(min_row=1, max_row=2, max_col=3)])\n"
                        "print([str(r) for r in ws.merged_cells.ranges], ws.column_dimensions['C'].width,"
                        " ws.row_dimensions[1].height)\n"
                        "a = ws['A1']\n"
                        "print(a.font.b, a.font.sz, a.font.name, a.font.color.rgb, a.fill.fgColor.rgb)\n"
                        "print(a.border.top.style, a.border.bottom.style, a.border.left.style,"
                        " a.border.right.style, a.alignment.horizontal, a.alignment.vertical, ws['B1'].border.top.style)\n"
                        "print(wb['Notes']['B3'].value)\n",
                        xlsx),
            "['Data', 'Notes']\n"
            "[['name', '42', '2.500000'], ['3000000000', '5000000000', 'a,b \"q\"']]\n"
            "['A4:B5'] 20.0 30.0\n"
            "True 14.0 Courier New FFFF0000 FF00FF00\n"
            "thin thin medium dashDot center distributed None\n"
            "note\n");
}

// A workbook written by openpyxl is loaded by the script, edited, saved to a second path, and read
// back by openpyxl.
TEST(ExcelModuleFiles, AScriptEditsAWorkbookMadeByOpenpyxl) {
  XlsxPeer peer("qm-excel-edit");
  const std::string made = peer.Path("made.xlsx");
  const std::string edited = peer.Path("edited.xlsx");
  peer.Python("import sys, openpyxl\n"
              "wb = openpyxl.Workbook()\n"
              "ws = wb.active\n"
              "ws.title = 'Made'\n"
              "ws['A1'] = 'from python'\n"
              "ws['B2'] = 17\n"
              "wb.save(sys.argv[1])\n",
              made);
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // The result joins A1's text, the integer at (1, 1) and save's result, so 17 shows that (1, 1)
  // is B2.
  EXPECT_EQ(host.Call("edit", {made, edited}), "from python|17|true");
  // The loaded sheet stays before the added one, the untouched B2 keeps 17, and C3 holds
  // 9000000000.
  EXPECT_EQ(peer.Python("import sys, openpyxl\n"
                        "wb = openpyxl.load_workbook(sys.argv[1])\n"
                        "print(wb.sheetnames, wb['Made']['A1'].value, wb['Made']['B2'].value,"
                        " wb['Made']['C3'].value, wb['Added']['A1'].value)\n",
                        edited),
            "['Made', 'Added'] edited 17 9000000000 new\n");
}

}  // namespace QM_FILE_ID
}  // namespace
