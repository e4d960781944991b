// ExcelSheetXlsx and ExcelCellXlsx: the sheet and cell of an xlsx workbook.
//
// A sheet is built from its parsed worksheet part (the store's document at
// the sheet's index, and the rows text the store kept beside it) and writes
// its used range, columns and merges back into that document before each
// save; its rows go straight into the archive, never into the document.
// Only the used range, column widths, rows with their cells and the merged
// regions are modelled; the rest of the part stays in the document
// untouched. The reader leaves the document with an empty "dimension" and
// "sheetData" and without "cols" and "mergeCells", and every save returns it
// to that state, so saving again writes the same part.
//
// A cell keeps its typed value: a text cell refers to a shared-string entry
// (holding one reference on it), a formula keeps its element as XML text
// until a value is set, and a cell of a type the model does not know keeps
// the type text it was read with. Cells release nothing when they are
// destroyed: the store may already be gone.
#ifndef QM_MODULES_EXCEL_EXCELSHEETXLSX_H
#define QM_MODULES_EXCEL_EXCELSHEETXLSX_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ExcelSheet.h"
#include "XlsxDataManager.h"
#include "XmlExtra.h"


class ExcelCellXlsx : public ExcelCellBase {
 public:
  // Value types; 4 is also every type text the model does not know.
  enum Type : int32_t { kEmpty = 0, kBool = 1, kNumber = 3, kError = 4, kInline = 5, kShared = 6, kFormulaString = 7 };

  explicit ExcelCellXlsx(XlsxDataManager* manager) : manager(manager) {}
  ~ExcelCellXlsx() override = default;

  int32_t GetInt() override;
  double GetDouble() override;
  const char* GetString() override;
  bool SetInt(int32_t number) override;
  bool SetLong(int64_t number) override;
  bool SetDouble(double number) override;
  bool SetString(const char* text) override;
  void CopyOtherCell(ExcelCellBase* src, bool withValue) override;

  // Takes cell format index and copies what it says into the style record.
  void SetStyleIdx(int32_t index);
  // Sets the type from a cell's "t" text, after `value` was read; a shared
  // string index that names no entry keeps its text and type.
  void ReadType(const char* type);

  // Pointers first, then the two numbers side by side: a sheet holds
  // millions of cells, and no padding goes between them.
  XlsxDataManager* manager;  // not owned
  SharedString* sharedString = nullptr;  // while kShared; one reference held
  int32_t valueType = kEmpty;
  int32_t styleIndex = -1;
  // What few cells carry, apart so that the others stay small: the formula
  // element as XML text, and the "t" a kError cell was read with (empty:
  // "e"). Both empty without the block.
  const std::string& FormulaXml() const { return m_kept ? m_kept->formulaXml : Empty(); }
  const std::string& TypeText() const { return m_kept ? m_kept->typeText : Empty(); }
  void AddFormulaXml(const std::string& xml) { Kept().formulaXml += xml; }
  void SetTypeText(const char* text) { Kept().typeText = text; }

 private:
  struct KeptTexts {
    std::string formulaXml;
    std::string typeText;
  };
  // Never destroyed: script threads may still read cells while exit() runs
  // the static destructors.
  static const std::string& Empty() {
    static const std::string& kEmpty = *new std::string();
    return kEmpty;
  }
  KeptTexts& Kept() {
    if (!m_kept) m_kept = std::make_unique<KeptTexts>();
    return *m_kept;
  }
  void DropValue();

  std::unique_ptr<KeptTexts> m_kept;
};

class ExcelSheetXlsx : public ExcelSheetBase {
 public:
  using RowXml = std::map<std::string, std::string>;

  // Reads the store's document at index when it is a worksheet.
  ExcelSheetXlsx(int32_t index, XlsxDataManager* manager, ExcleBase* owner);
  ~ExcelSheetXlsx() override = default;

  bool SetSheetName(const char* newName) override;
  bool InsertRow(int32_t row) override;
  bool InsertClo(int32_t col) override;
  using ExcelSheetBase::InsertClo;

  // Readies the sheet's document for a save (used range, columns, merges)
  // and pools the cells' formats; answers how many cells refer to shared
  // strings. The rows go to the archive through WriteRows.
  int64_t Save();
  // The rows as the text of the document's "sheetData", piece by piece;
  // false when the sink fails, or when a cell's text cannot be written,
  // which the store's problems then name.
  bool WriteRows(const XlsxDataManager::RowSink& sink) const;
  // The first cell of the rows a save writes that holds the shared string
  // entry; false when none does.
  bool FindSharedString(const SharedString* entry, int32_t& row, int32_t& col) const;
  // How a problem names one of the sheet's cells: sheet "S" cell B2.
  std::string CellPlace(int32_t row, int32_t col) const;

  // Makes this new sheet write the cells of a sheet of another workbook
  // (which must outlive the save) as if they had been copied in: each
  // cell's text a shared string, its style pooled, the used range that of
  // the cells. The cells are read where they are, never copied.
  void WriteCellsOf(ExcelSheetBase* source) { m_source = source; }
  // The rows a save writes: the source's when there is one.
  const std::pmr::map<int32_t, Row>& RowsToWrite() const { return m_source != nullptr ? m_source->rows : rows; }

  static void RegionFormRef(CellRegion& region, const std::string& ref);
  static std::string RegionToString(const CellRegion& region);
  RowXml& GetRowXml(int32_t row) { return rowAttributes[row]; }
  RowXml& GetCloXml(int32_t col) { return columnAttributes[col]; }

  XlsxDataManager* manager;  // not owned
  bool tooLarge = false;  // reading stopped at the cell limit: the load fails
  std::map<int32_t, RowXml> rowAttributes;     // unmodelled attributes of a row
  std::map<int32_t, RowXml> columnAttributes;  // unmodelled attributes of a column

 protected:
  CellPtr NewCell() override;

 private:
  class RowsReader;

  // The sheet's document when it is a worksheet, else null.
  XmlDocument* Worksheet();
  void Read();
  // Takes the source's texts into the shared strings and pools its styles,
  // in the order a copy of its cells would have.
  int64_t TakeSourceCells();

  // Cells are cut from slabs the sheet's arena gives (so they live as long
  // as every other cell), each twice the one before up to a bound: a large
  // slab lands in an arena chunk that sits on large pages.
  char* m_slab = nullptr;
  size_t m_slabLeft = 0;   // cells still free in the slab
  size_t m_slabCells = 64;  // cells of the next slab

  ExcelSheetBase* m_source = nullptr;  // not owned
  // Per cell of the source, in row and column order: its shared string and
  // format index, from TakeSourceCells until the rows are written.
  struct SourceCell {
    const SharedString* text;
    int32_t styleIndex;
  };
  std::pmr::vector<SourceCell> m_sourceCells{LargeChunks()};
  void ReadColumns(pugi::xml_node worksheet);
};

#endif  // QM_MODULES_EXCEL_EXCELSHEETXLSX_H
