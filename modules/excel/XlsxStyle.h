// The style records of an xlsx styles part: colours, fonts, fills, borders
// and cell formats, each as much as the workbook model reads and writes,
// with everything else of the element kept (attributes as name-to-text maps,
// child elements as XML text) so that a round trip loses nothing.
//
// Records compare field by field: pooling looks a record up with the same
// fields it would append, so equal styles share one entry and a second save
// appends nothing.
#ifndef QM_MODULES_EXCEL_XLSXSTYLE_H
#define QM_MODULES_EXCEL_XLSXSTYLE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using XmlAttributeMap = std::map<std::string, std::string>;

struct XlsxColor {
  int32_t kind = 0;         // 3: given by "rgb"; 0: otherwise
  std::string rgb;          // the "rgb" text; empty when kind is 0
  XmlAttributeMap attributes;  // every other attribute (theme, tint, indexed, auto)
  bool operator==(const XlsxColor&) const = default;
};

struct XlsxFont {
  std::string name;
  int32_t size = 0;
  XlsxColor color;
  bool bold = false;
  std::map<std::string, std::string> otherElements;  // element name -> XML text
  bool operator==(const XlsxFont&) const = default;
};

struct XlsxBackgroundColor {
  int32_t solid = 0;  // 1: a solid pattern whose colour is `color`
  XlsxColor color;
  std::vector<std::string> otherElements;  // XML texts
  bool operator==(const XlsxBackgroundColor&) const = default;
};

struct XlsxBorderSide {
  std::string style;  // empty: the side is not drawn
  XlsxColor color;
  bool operator==(const XlsxBorderSide&) const = default;
};

struct XlsxBorderColor {
  enum Side { kLeft, kRight, kTop, kBottom, kDiagonal, kSideCount };
  XlsxBorderSide sides[kSideCount];
  int32_t diagonalUp = 0;
  int32_t diagonalDown = 0;
  bool operator==(const XlsxBorderColor&) const = default;
};

// One "xf" of "cellXfs". An id of -1 is absent from the element.
struct XlsxFormat {
  int32_t fontId = -1;
  int32_t applyFont = 0;
  int32_t fillId = -1;
  int32_t applyFill = 0;
  int32_t borderId = -1;
  int32_t applyBorder = 0;
  int32_t applyAlignment = 0;
  bool hasAlignment = false;  // an "alignment" child was read or set
  std::string horizontal;
  std::string vertical;
  XmlAttributeMap alignmentAttributes;
  XmlAttributeMap attributes;  // every other attribute ("numFmtId", "xfId")
  std::vector<std::string> otherElements;
  bool operator==(const XlsxFormat&) const = default;
};

#endif  // QM_MODULES_EXCEL_XLSXSTYLE_H
