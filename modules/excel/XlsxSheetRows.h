// The rows of a worksheet part read as a stream of cells, never as a tree:
// a sheet of a million cells would otherwise hold a node for every element
// and attribute of them.
//
// Only the plain form that writers produce is read here: "row" elements of
// "c" elements holding "v", "f" and "is" (with one "t"), between blanks,
// all with the prefix of their "sheetData" or none, in UTF-8, every name, entity and character as the document parser takes
// them. Anything else (comments, other elements, text runs, an entity the
// parser would keep as written, a part cut short) answers false, and the
// whole part is read by the document parser instead, with the same results
// every other path gives. The values handed on are the parser's: entities
// replaced, line ends made line feeds, blanks in attribute values spaces.
//
// Nesting is fixed by the form (five levels at most) and the reading is a
// loop over the text, so neither depth nor size of the input recurses.
#ifndef QM_MODULES_EXCEL_XLSXSHEETROWS_H
#define QM_MODULES_EXCEL_XLSXSHEETROWS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xlsx {

using XmlAttributes = std::vector<std::pair<std::string_view, std::string>>;

// The first attribute of that name, or null.
const std::string* FindAttribute(const XmlAttributes& attributes, std::string_view name);

// Where the encoding name of the XML declaration that opens an 8-bit part
// (after a UTF-8 byte-order mark) sits in the part: at, length. False when
// the part opens with no declaration, or with one that names no encoding.
bool DeclaredEncoding(std::string_view part, size_t& at, size_t& length);
// Whether an encoding name is UTF-8's ("UTF-8" or "UTF8", any letter case).
bool IsUtf8Name(std::string_view name);

// Where the first "sheetData" element of a worksheet part's text sits: its
// content runs from contentBegin to contentEnd, and prefix receives the
// prefix (with its ":") its rows are named with, empty when none. False
// when the part is not a plain UTF-8 worksheet with a "sheetData" holding
// rows of the plain form, or when a namespace is declared in the rows. A
// prefix counts only when the root binds it to the main namespace; names
// without one are taken as they are.
bool FindSheetRows(std::string_view part, size_t& contentBegin, size_t& contentEnd, std::string& prefix);

// What the reader meets, in document order: a row with its attributes; a
// cell with its attributes, then its value, formula and inline-text
// children, then its end. Cell answers false to stop the reading.
struct SheetRowsVisitor {
  virtual bool Row(const XmlAttributes& attributes) = 0;
  virtual bool Cell(const XmlAttributes& attributes) = 0;
  virtual void Value(std::string& text) = 0;
  // The formula element as written in the part.
  virtual void Formula(std::string_view element) = 0;
  virtual void InlineText(std::string& text) = 0;
  virtual void CellEnd() = 0;

 protected:
  ~SheetRowsVisitor() = default;
};

// Reads the content of a "sheetData" (as found by FindSheetRows), followed
// by its end tag when closed; false when it is not of the plain form or the
// visitor stopped. Without a visitor it only checks the form. closeAt, when given, receives where the
// content ends (the end tag's position). Every element name carries prefix.
bool ReadSheetRows(std::string_view content, bool closed, SheetRowsVisitor* visitor, size_t* closeAt = nullptr,
                   std::string_view prefix = {});

}  // namespace xlsx

#endif  // QM_MODULES_EXCEL_XLSXSHEETROWS_H
