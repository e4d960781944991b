// Whole workbooks through the xlsx backend and the facade, with openpyxl
// (and LibreOffice, when it is installed) as independent readers and
// writers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Excel.h"
#include "ExcelSheetXlsx.h"
#include "ExcelXlsx.h"
#include "XlsxPeer.h"

namespace {
namespace QM_FILE_ID {

// Fixture for the round-trip tests, with its own scratch directory under this prefix.
class XlsxRoundTrip : public ::testing::Test {
 protected:
  XlsxPeer peer{"qm-xlsx-trip"};
};

// Prints what openpyxl sees of every sheet: state, cells with values and
// styles, merges, widths and heights (whole numbers: the model keeps no
// fractions), and the workbook's active sheet. Cells listed in argv[2] are
// left out.
const char* kDump =
    "skip = set(sys.argv[2].split(',')) if len(sys.argv) > 2 else set()\n"
    "def color(c): return None if c is None else (c.rgb if c.type == 'rgb' else c.type, c.tint)\n"
    "print('active', wb.active.title)\n"
    "for ws in wb.worksheets:\n"
    "    print('sheet', ws.title, ws.sheet_state, sorted(str(r) for r in ws.merged_cells.ranges), ws.freeze_panes)\n"
    "    print(' widths', sorted((k, int(d.width)) for k, d in ws.column_dimensions.items() if d.customWidth))\n"
    "    print(' heights', sorted((k, int(d.height)) for k, d in ws.row_dimensions.items() if d.height))\n"
    "    for row in ws.iter_rows():\n"
    "        for c in row:\n"
    "            if ws.title + '!' + c.coordinate in skip: continue\n"
    "            if c.value is None and not c.has_style: continue\n"
    "            f, a, b = c.font, c.alignment, c.border\n"
    "            def side(s): return (s.style, color(s.color)) if s is not None and s.style else None\n"
    "            print(' ', c.coordinate, repr(c.value), c.number_format, f.name, int(f.sz) if f.sz else f.sz, f.b, f.i, color(f.color),\n"
    "                  c.fill.patternType, color(c.fill.fgColor), [side(getattr(b, s))\n"
    "                  for s in ('left', 'right', 'top', 'bottom', 'diagonal')], b.diagonalUp, b.diagonalDown,\n"
    "                  a.horizontal, a.vertical, a.wrap_text, c.comment.text if c.comment else None,\n"
    "                  c.hyperlink.target if c.hyperlink else None)\n";

// A workbook built only through the model, with values, fonts, fills, borders, alignment, a merge,
// a width, a height, a hidden sheet and an active tab, must read back in openpyxl exactly as in
// the dump, and save twice to the same bytes.
TEST_F(XlsxRoundTrip, WorkbookBuiltThroughTheModel) {
  ExcelXlsx book;
  ExcelSheetBase* data = book.AddWorksheet("Data");
  data->AddCell("A1")->SetInt(42);
  // Built as int64_t so the shift does not overflow int; openpyxl reads 1099511627776.
  data->AddCell("A2")->SetLong(int64_t{1} << 40);
  data->AddCell("A3")->SetDouble(2.5);
  // The same text with "&" and "<" twice: it must be escaped in the package, and A5 shows it
  // without any styles of A4.
  data->AddCell("A4")->SetString("text & <more>");
  data->AddCell("A5")->SetString("text & <more>");
  IExcleCell* a1 = data->GetCell("A1");
  a1->SetFontBold(true);
  a1->SetFontName("Arial");
  a1->SetFontSize(14);
  a1->SetFontColor("FF112233");
  data->GetCell("A2")->SetBackgroundColor("FFFF0000");
  IExcleCell* a3 = data->GetCell("A3");
  a3->SetLeftBorderStyle("thin");
  a3->SetLeftBorderColor("FF00FF00");
  a3->SetBottomBorderStyle("double");
  a3->SetRightBorderStyle("dashed");
  a3->SetTopBorderStyle("medium");
  a3->SetTopBorderColor("FF0000FF");
  IExcleCell* a4 = data->GetCell("A4");
  a4->SetDiagonalBorderStyle("thin");
  a4->SetDiagonalBorderColor("FF999999");
  // The first argument turns on the diagonal up line and the second the down line, read back as
  // diagonalUp True and diagonalDown False.
  a4->SetDiagonalBorderShow(true, false);
  a4->SetAlignmentHorizontal("center");
  a4->SetAlignmentVertical("top");
  ASSERT_TRUE(data->MergeCells("B1:C2"));
  data->SetCloWidht("B", 20);
  // Rows count from zero here: row 2 is openpyxl's row 3, as the expected heights [(3, 30)] show.
  data->SetRowHeight(2, 30);
  book.AddWorksheet("Hidden")->AddCell("A1")->SetString("secret");
  book.AddWorksheet("Third")->AddCell("B2")->SetDouble(-0.125);
  // The sheet state is set on the store directly and reads back as "hidden".
  book.Store().sheets[1].record.state = SheetState::kHidden;
  // Zero-based: index 2 makes Third the active sheet.
  book.Store().activeTab = 2;
  const std::string path = peer.Path("model.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  EXPECT_EQ(peer.Lint(path), "");
  // Cells without their own font read back with DengXian 11 and a theme color, and cells without a
  // fill with pattern None and '00000000'.
  EXPECT_EQ(peer.Openpyxl(path, kDump),
            "active Third\n"
            "sheet Data visible ['B1:C2'] None\n"
            " widths [('B', 20)]\n"
            " heights [(3, 30)]\n"
            "  A1 42 General Arial 14 True False ('FF112233', 0.0) None ('00000000', 0.0) [None, None, None, None, None] False False None None None None None\n"
            "  A2 1099511627776 General DengXian 11 False False ('theme', 0.0) solid ('FFFF0000', 0.0) [None, None, None, None, None] False False None None None None None\n"
            "  A3 2.5 General DengXian 11 False False ('theme', 0.0) None ('00000000', 0.0) [('thin', ('FF00FF00', 0.0)), ('dashed', None), ('medium', ('FF0000FF', 0.0)), ('double', None), None] False False None None None None None\n"
            "  A4 'text & <more>' General DengXian 11 False False ('theme', 0.0) None ('00000000', 0.0) [None, None, None, None, ('thin', ('FF999999', 0.0))] True False center top None None None\n"
            "  A5 'text & <more>' General DengXian 11 False False ('theme', 0.0) None ('00000000', 0.0) [None, None, None, None, None] False False None None None None None\n"
            "sheet Hidden hidden [] None\n"
            " widths []\n"
            " heights []\n"
            "  A1 'secret' General DengXian 11 False False ('theme', 0.0) None ('00000000', 0.0) [None, None, None, None, None] False False None None None None None\n"
            "sheet Third visible [] None\n"
            " widths []\n"
            " heights []\n"
            "  B2 -0.125 General DengXian 11 False False ('theme', 0.0) None ('00000000', 0.0) [None, None, None, None, None] False False None None None None None\n");
  ASSERT_TRUE(book.Save(peer.Path("again.xlsx").c_str()));
  EXPECT_EQ(ScratchDir::Read(path), ScratchDir::Read(peer.Path("again.xlsx")));
}

// A workbook written by openpyxl, loaded, edited in one cell and saved, must read back the same in
// openpyxl apart from that cell.
TEST_F(XlsxRoundTrip, OpenpyxlWorkbookEditedInOneCell) {
  const std::string source = peer.Path("py.xlsx");
  int status = -1;
  // The source covers fonts, fills, borders, alignment, number formats, a comment, a hyperlink, a
  // merge, fractional sizes, frozen panes, a hidden sheet, a formula, a boolean and a date.
  peer.Python(
      "import sys, datetime, openpyxl\n"
      "from openpyxl.styles import Font, PatternFill, Border, Side, Alignment\n"
      "from openpyxl.comments import Comment\n"
      "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Main'\n"
      "ws['A1'] = 'title'; ws['A1'].font = Font(name='Verdana', sz=13.5, b=True, i=True, color='FF0000FF')\n"
      "ws['B2'] = 3; ws['C2'] = 2.25; ws['D2'] = True; ws['E2'] = datetime.datetime(2024, 5, 6, 7, 8)\n"
      "ws['F2'] = '=C2*2'; ws['G2'] = ' lead and trail '\n"
      "ws['A3'] = 'filled'; ws['A3'].fill = PatternFill('solid', fgColor='FFFFFF00')\n"
      "ws['B3'] = 'boxed'; ws['B3'].border = Border(left=Side('thin', color='FF00FF00'), bottom=Side('thick'))\n"
      "ws['C3'] = 'wrapped'; ws['C3'].alignment = Alignment(horizontal='right', vertical='center', wrap_text=True)\n"
      "ws['D3'] = 0.5; ws['D3'].number_format = '0.00%'\n"
      "ws['E3'] = 'noted'; ws['E3'].comment = Comment('a note', 'me')\n"
      "ws['F3'] = 'link'; ws['F3'].hyperlink = 'https://example.org/x'\n"
      "ws.merge_cells('A5:C6'); ws.column_dimensions['B'].width = 17.5; ws.row_dimensions[4].height = 33.75\n"
      "ws.freeze_panes = 'B2'\n"
      "h = wb.create_sheet('Hid'); h['A1'] = 'hidden'; h.sheet_state = 'hidden'\n"
      "o = wb.create_sheet('Other'); o['C4'] = 'other'\n"
      "wb.active = 2\n"
      "wb.save(sys.argv[1])\n",
      source, &status);
  ASSERT_EQ(status, 0);
  // The dump of the untouched source; its status check makes a failing dump script stop the test.
  const std::string before = peer.Openpyxl(source, kDump, &status);
  ASSERT_EQ(status, 0) << before;
  ExcelXlsx book;
  ASSERT_TRUE(book.Load(source.c_str()));
  ASSERT_EQ(book.GetWorksheetCount(), 3);
  // Leading and trailing spaces of a string must survive the load.
  EXPECT_STREQ(book.GetWorksheet(0u)->GetCell("G2")->GetString(), " lead and trail ");
  book.GetWorksheet(0u)->GetCell("B2")->SetString("edited");
  const std::string path = peer.Path("out.xlsx");
  ASSERT_TRUE(book.Save(path.c_str()));
  EXPECT_EQ(peer.Lint(path), "");
  // Everything but the edited cell as before (and sizes without fractions,
  // which the dump drops on both sides).
  EXPECT_EQ(peer.Python(std::string("import sys, openpyxl, warnings\nwarnings.simplefilter('ignore')\n"
                                    "wb = openpyxl.load_workbook(sys.argv[1])\n") + kDump,
                        path + " Main!B2"),
            peer.Python(std::string("import sys, openpyxl, warnings\nwarnings.simplefilter('ignore')\n"
                                    "wb = openpyxl.load_workbook(sys.argv[1])\n") + kDump,
                        source + " Main!B2"));
  // B2 is skipped in both dumps above through the Main!B2 given as argv[2]; here it must read as
  // the new string, no longer the number 3.
  EXPECT_EQ(peer.Openpyxl(path, "print(repr(wb['Main']['B2'].value))\n"), "'edited'\n");
}

// A workbook of another format is written from its own cells: the package
// holds exactly what a copy of every cell into an xlsx workbook writes.
TEST_F(XlsxRoundTrip, AnotherFormatSavesAsItsCopyInXlsx) {
  // A workbook of the base format is saved straight to xlsx and compared with an ExcelXlsx copy of
  // it, part for part.
  ExcleBase book;
  ExcelSheetBase* main = book.AddWorksheet("Main");
  // Rows and columns count from zero: (1, 1) is B2, which openpyxl reads as '  blank edges '.
  main->AddCell(1, 1)->SetString("  blank edges ");
  main->AddCell(1, 2)->SetInt(42);
  main->AddCell(1, 0)->SetDouble(2.5);
  main->AddCell(2, 3)->SetString("");
  IExcleCell* styled = main->AddCell(3, 0);
  styled->SetString("styled");
  styled->SetFontBold(true);
  styled->SetFontColor("FFFF0000");
  styled->SetBackgroundColor("FF00FF00");
  styled->SetTopBorderStyle("thin");
  styled->SetAlignmentHorizontal("center");
  main->AddCell(4, 5)->SetString("styled");  // the same text, shared
  // A cell with only a font size set and no value, read back as G5 with size 14.
  main->AddCell(4, 6)->SetFontSize(14);
  // Row 7 is openpyxl's row 8, with height 30 even though it has no cells.
  main->SetRowHeight(7, 30);  // a row without cells
  // Column 2 is C, width 20.
  main->SetCloWidht(2, 20);
  // Rows 5 to 6 and columns 0 to 2 give the merge A6:C7.
  main->MergeCells(5, 0, 6, 2);
  ExcelSheetBase* second = book.AddWorksheet("Second");
  second->AddCell(0, 0)->SetString("42");
  second->AddCell(0, 1)->SetString("styled");

  ExcelXlsx copy;
  // The copy takes each sheet's heights, widths, rows, cells and merges; a row with no cells is
  // still added, so it exists in the copy too.
  for (const auto& source : book.sheets) {
    ExcelSheetBase* target = copy.AddWorksheet(source->name.c_str());
    target->rowHeights = source->rowHeights;
    target->colWidths = source->colWidths;
    for (auto& [row, cells] : source->rows) {
      if (cells.empty()) target->AddCell(row);
      for (auto& [col, cell] : cells) {
        // The cell is cast to ExcelCellBase to reach CopyOtherCell.
        static_cast<ExcelCellBase*>(target->AddCell(row, col))->CopyOtherCell(cell.get(), true);
      }
    }
    for (const CellRegion& region : source->mergedRegions) {
      target->MergeCells(region.row1, region.col1, region.row2, region.col2);
    }
  }
  ASSERT_TRUE(book.SaveAsXlsx(peer.Path("direct.xlsx").c_str()));
  ASSERT_TRUE(copy.Save(peer.Path("copied.xlsx").c_str()));
  const Parts direct = ReadArchive(peer.Path("direct.xlsx"));
  // Equal entry counts plus each copied entry matching the direct one by name make the two
  // packages hold the same entries with the same bytes; their order is not compared.
  ASSERT_EQ(direct.size(), ReadArchive(peer.Path("copied.xlsx")).size());
  for (const auto& [name, bytes] : ReadArchive(peer.Path("copied.xlsx"))) EXPECT_EQ(PartOf(direct, name), bytes) << name;
  EXPECT_EQ(peer.Lint(peer.Path("direct.xlsx")), "");
  EXPECT_EQ(peer.Openpyxl(peer.Path("direct.xlsx"),
                          "ws = wb['Main']\n"
                          "print(repr(ws['B2'].value), repr(ws['C2'].value), ws['A4'].font.b, ws['A4'].fill.fgColor.rgb,\n"
                          "      ws['A4'].alignment.horizontal, ws['G5'].font.sz, ws.merged_cells.ranges, ws.row_dimensions[8].height,\n"
                          "      ws.column_dimensions['C'].width, wb['Second']['A1'].value)\n"),
            "'  blank edges ' '42' True FF00FF00 center 14.0 [<MergedCellRange A6:C7>] 30.0 20.0 42\n");
}

TEST_F(XlsxRoundTrip, CsvAndXlsxThroughTheFacade) {
  // A quoted field with a comma, and CR LF line ends.
  peer.scratch.Write("in.csv", "a,\"b,c\"\r\n1,2\r\n");
  // The facade object is released at the end of the test through Release.
  IExcel* book = IExcel::CreateExcel();
  ASSERT_TRUE(book->Load(peer.Path("in.csv").c_str()));
  ASSERT_TRUE(book->Save(peer.Path("from-csv.xlsx").c_str()));
  // The CSV sheet is named "1", and its values read back as strings.
  EXPECT_EQ(peer.Openpyxl(peer.Path("from-csv.xlsx"), "print(wb.sheetnames, [[c.value for c in r] for r in wb['1'].iter_rows()])\n"),
            "['1'] [['a', 'b,c'], ['1', '2']]\n");
  // An xlsx file saves back to itself, and converts to CSV with its first sheet only.
  ASSERT_TRUE(book->Load(peer.Path("from-csv.xlsx").c_str()));
  book->AddWorksheet("second")->AddCell("A1")->SetString("not in csv");
  book->GetWorksheet(0u)->GetCell("A2")->SetInt(10);
  // Save(nullptr) writes back to the file last loaded.
  ASSERT_TRUE(book->Save(nullptr));
  // The .csv target gets only the first sheet, with CR LF line ends, the quoted field kept and A2
  // now 10.
  ASSERT_TRUE(book->Save(peer.Path("back.csv").c_str()));
  EXPECT_EQ(ScratchDir::Read(peer.Path("back.csv")), "a,\"b,c\"\r\n10,2\r\n");
  // The xlsx saved back holds both sheets and the edited A2.
  EXPECT_EQ(peer.Openpyxl(peer.Path("from-csv.xlsx"), "print(wb.sheetnames, wb['1']['A2'].value)\n"), "['1', 'second'] 10\n");
  // A failed load leaves an empty workbook; a missing folder fails the save.
  EXPECT_FALSE(book->Load(peer.Path("missing.xlsx").c_str()));
  EXPECT_EQ(book->GetWorksheetCount(), 0);
  // After the failed load there is no earlier file, and Save(nullptr) is expected to fail.
  EXPECT_FALSE(book->Save(nullptr));
  book->AddWorksheet("S");
  EXPECT_FALSE(book->Save(peer.Path("no/such/dir/a.xlsx").c_str()));
  // Two sheets of one name cannot be converted.
  IExcel* twins = IExcel::CreateExcel();
  twins->AddWorksheet("S");
  // Renaming a backend sheet to S directly gives the workbook two sheets with the same name.
  static_cast<Excle*>(twins)->Backend().AddWorksheet("T")->name = "S";
  EXPECT_FALSE(twins->Save(peer.Path("twins.xlsx").c_str()));
  // The failed save must leave nothing in twins.xlsx.
  EXPECT_EQ(ScratchDir::Read(peer.Path("twins.xlsx")), "");
  twins->Release();
  book->Release();
}

// LibreOffice reads a package written by the module, and a package written by LibreOffice goes
// through the module and back; the test is skipped when soffice is absent.
TEST_F(XlsxRoundTrip, LibreOfficeReadsAndWrites) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  ExcelXlsx book;
  book.AddWorksheet("S")->AddCell("A1")->SetString("from us");
  book.GetWorksheet(0u)->AddCell("B1")->SetInt(7);
  ASSERT_TRUE(book.Save(peer.Path("ours.xlsx").c_str()));
  const std::string dir = peer.scratch.Dir().string();
  // HOME is set to the scratch folder so soffice keeps its profile there, and cd makes the
  // converted file land next to its input.
  const std::string convert = "cd " + dir + " && HOME=" + dir + " soffice --headless --convert-to ";
  ASSERT_EQ(std::system((convert + "csv ours.xlsx >/dev/null 2>&1").c_str()), 0);
  // LibreOffice's CSV ends lines with a plain line feed.
  EXPECT_EQ(ScratchDir::Read(peer.Path("ours.csv")), "from us,7\n");
  // A LibreOffice-written package through the module and back.
  peer.scratch.Write("lo.csv", "x,1\ny,2\n");
  ASSERT_EQ(std::system((convert + "xlsx lo.csv >/dev/null 2>&1").c_str()), 0);
  ExcelXlsx lo;
  ASSERT_TRUE(lo.Load(peer.Path("lo.xlsx").c_str()));
  // B2 holds 2 in the LibreOffice-written package; it is overwritten with 20.
  lo.GetWorksheet(0u)->GetCell("B2")->SetInt(20);
  ASSERT_TRUE(lo.Save(peer.Path("lo2.xlsx").c_str()));
  ASSERT_EQ(std::system((convert + "csv lo2.xlsx >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(ScratchDir::Read(peer.Path("lo2.csv")), "x,1\ny,20\n");
}

}  // namespace QM_FILE_ID
}  // namespace
