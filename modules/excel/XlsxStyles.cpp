// XlsxDataManager: the styles part and the pooling of cell styles into its
// fonts, fills, borders and cell formats.
//
// Pooling looks up exactly the record it would append (every field), so a
// style maps to one entry however often it is saved, and a cell whose font
// changes keeps everything else of its old format (number format,
// protection, alignment attributes).
#include <cstring>
#include <optional>

#include "XlsxDataManager.h"
#include "XlsxNames.h"
#include "XlsxZip.h"

using namespace xlsx;

namespace {

constexpr const char* kDefaultFontName = "DengXian";

// Copies every attribute of a colour element: "rgb" sets kind 3 and its text, any other (theme,
// tint, indexed, auto) goes to the map, where a repeated name keeps the last value.
void ReadColor(XlsxColor& color, const pugi::xml_node& node) {
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    if (std::strcmp(attribute.name(), "rgb") == 0) {
      color.kind = 3;
      color.rgb = attribute.value();
    } else {
      color.attributes[attribute.name()] = attribute.value();
    }
  }
}

// An empty rgb is no colour value: the element is written without it (and a
// colour with nothing at all is not written: readers take an empty element
// for a colour of its own).
void SaveColor(const XlsxColor& color, pugi::xml_node node) {
  // A kind-3 colour with an empty rgb writes no "rgb" attribute; the other attributes follow in
  // the map's sorted name order.
  if (color.kind == 3 && !color.rgb.empty()) node.append_attribute("rgb") = color.rgb.c_str();
  for (const auto& [name, value] : color.attributes) node.append_attribute(name.c_str()) = value.c_str();
}

// Turns a cell style's colour text into a record: an empty text gives the default colour (kind 0,
// no attributes), which callers treat as no colour at all.
XlsxColor RgbColor(const std::string& rgb) {
  XlsxColor color;
  if (!rgb.empty()) {
    color.kind = 3;
    color.rgb = rgb;
  }
  return color;
}

// Returns the index of the first pool record equal to wanted in every field (the defaulted
// operator==), appending wanted when none matches. Example: a pool of three fonts with no match
// gets a fourth and returns 3; asking again returns 3 and appends nothing.
template <typename Record>
int32_t FindOrAppend(std::vector<Record>& pool, const Record& wanted) {
  for (size_t i = 0; i < pool.size(); ++i) {
    if (pool[i] == wanted) return static_cast<int32_t>(i);
  }
  pool.push_back(wanted);
  return static_cast<int32_t>(pool.size() - 1);
}

// Bounds-checked lookup: any index outside the pool, including the -1 an absent id is stored as,
// gives null instead of a record.
template <typename Record>
const Record* At(const std::vector<Record>& pool, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < pool.size() ? &pool[static_cast<size_t>(index)] : nullptr;
}

// The cell style's fields of one border side.
struct SideFields {
  std::string UI_FormatStyleTexts::*style;
  std::string UI_FormatStyleTexts::*color;
};
// The entries follow the order of XlsxBorderColor::Side, so kSides[side] and border.sides[side]
// name the same side.
constexpr SideFields kSides[XlsxBorderColor::kSideCount] = {
    {&UI_FormatStyleTexts::leftStyle, &UI_FormatStyleTexts::leftColor},
    {&UI_FormatStyleTexts::rightStyle, &UI_FormatStyleTexts::rightColor},
    {&UI_FormatStyleTexts::topStyle, &UI_FormatStyleTexts::topColor},
    {&UI_FormatStyleTexts::bottomStyle, &UI_FormatStyleTexts::bottomColor},
    {&UI_FormatStyleTexts::diagonalStyle, &UI_FormatStyleTexts::diagonalColor},
};
// Element names of the sides in the same Side order; ReadStyle looks them up and SaveStyle writes
// them in this order.
constexpr const char* kSideNames[XlsxBorderColor::kSideCount] = {"left", "right", "top", "bottom", "diagonal"};

// Adds a "count" attribute holding the number of records about to be appended to the section.
void SetCount(pugi::xml_node section, size_t count) {
  section.append_attribute("count") = Decimal(static_cast<int64_t>(count)).c_str();
}

}  // namespace

// Seeds the pools a fresh workbook needs, so the ids written by FindFormat point at records. The
// font and the base format are added only when both pools are empty, so a workbook read with
// either keeps its own.
void XlsxDataManager::InitStyle() {
  if (m_fonts.empty() && m_cellFormats.empty()) {
    XlsxFont font;
    font.name = kDefaultFontName;
    font.size = 11;
    font.color.attributes["theme"] = "1";
    font.otherElements["family"] = "<family val=\"2\"/>";
    font.otherElements["scheme"] = "<scheme val=\"minor\"/>";
    m_fonts.push_back(font);
    XlsxFormat format;
    // Only borderId and numFmtId are set; fontId and fillId stay -1, so SaveStyle writes no such
    // attributes for this format.
    format.borderId = 0;
    format.attributes["numFmtId"] = "0";
    m_cellFormats.push_back(format);
  }
  if (m_fills.empty()) {
    // The two fills are kept as plain XML with solid 0, so SaveStyle writes each pattern inside
    // its "fill" unchanged; a solid fill made later gets index 2 or above.
    for (const char* pattern : {"<patternFill patternType=\"none\"/>", "<patternFill patternType=\"gray125\"/>"}) {
      XlsxBackgroundColor fill;
      fill.otherElements.push_back(pattern);
      m_fills.push_back(fill);
    }
  }
  // A default border has every side's style empty, which SaveStyle writes as five empty side
  // elements; the base format's borderId 0 refers to it.
  if (m_borders.empty()) m_borders.emplace_back();
}

// Builds an empty styles document once, for a workbook read without one; later calls return at
// once and keep the document and its path.
void XlsxDataManager::EnsureStylesDocument() {
  if (m_stylesDocument) return;
  // A workbook that names a styles part gets it there; otherwise the usual name.
  m_stylesPath = "xl/styles.xml";
  if (auto set = m_relationships.find(m_workbookPath); set != m_relationships.end()) {
    for (const auto& [id, relationship] : set->second) {
      // Only an internal styles relationship (no target mode) gives the path; when several match,
      // the last one visited wins.
      if (relationship.code == kStyles && relationship.targetMode.empty()) {
        m_stylesPath = ResolveTarget(m_workbookPath, relationship.target);
      }
    }
  }
  // The content-type override is registered under the part's absolute name, with a leading slash.
  m_overrides["/" + m_stylesPath] = kStylesType;
  m_stylesDocument = std::make_unique<XmlDocument>();
  pugi::xml_node sheet = NewDocument(*m_stylesDocument, "styleSheet");
  sheet.append_attribute("xmlns") = kMainNs.c_str();
  // The fonts, fills, borders and cellXfs sections start empty: SaveStyle fills them from the
  // pools. The other sections are fixed text with their own counts.
  sheet.append_child("fonts");
  sheet.append_child("fills");
  sheet.append_child("borders");
  AppendXml(sheet, "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" /></cellStyleXfs>");
  sheet.append_child("cellXfs");
  AppendXml(sheet, "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\" /></cellStyles>");
  AppendXml(sheet, "<dxfs count=\"0\" />");
  AppendXml(sheet,
            "<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium2\" defaultPivotStyle=\"PivotStyleMedium9\" />");
}

// Decodes the styles part into the four pools and keeps the parsed document for SaveStyle. False
// when the part was not parsed or has no "styleSheet" root; pools are appended to, not cleared, so
// it is meant for one call per load.
bool XlsxDataManager::ReadStyle(const std::string& part) {
  auto found = m_xmlParts.find(part);
  if (found == m_xmlParts.end()) return false;
  pugi::xml_node sheet = found->second->child("styleSheet");
  if (!sheet) return false;
  // Visits element children only, so comments and text between records never become records and
  // the pool indices match the element positions the ids count.
  auto elements = [](pugi::xml_node parent, auto&& each) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) each(child);
    }
  };
  if (pugi::xml_node fonts = sheet.child("fonts")) {
    elements(fonts, [&](pugi::xml_node node) {
      XlsxFont font;
      // sz, b, color and name are decoded; any other child is kept as XML by element name, so of
      // two children with one name the later is the one kept.
      elements(node, [&](pugi::xml_node child) {
        const char* name = child.name();
        if (std::strcmp(name, "sz") == 0) {
          font.size = child.attribute("val").as_int();
        } else if (std::strcmp(name, "b") == 0) {
          pugi::xml_attribute val = child.attribute("val");
          // A "b" with no "val" means bold; with one, XmlFlag decides.
          font.bold = !val || XmlFlag(val) != 0;
        } else if (std::strcmp(name, "color") == 0) {
          ReadColor(font.color, child);
        } else if (std::strcmp(name, "name") == 0) {
          font.name = child.attribute("val").value();
        } else {
          font.otherElements[name] = ToXml(child);
        }
      });
      m_fonts.push_back(std::move(font));
    });
    EmptyInPlace(fonts);
  }
  if (pugi::xml_node fills = sheet.child("fills")) {
    elements(fills, [&](pugi::xml_node node) {
      XlsxBackgroundColor fill;
      elements(node, [&](pugi::xml_node child) {
        // Only a solid patternFill is decomposed: its fgColor is read, and its other children
        // (such as bgColor) are kept to be written back inside the patternFill. Any other child of
        // the fill is kept whole.
        if (std::strcmp(child.name(), "patternFill") == 0 &&
            std::strcmp(child.attribute("patternType").value(), "solid") == 0) {
          fill.solid = 1;
          elements(child, [&](pugi::xml_node inner) {
            if (std::strcmp(inner.name(), "fgColor") == 0) {
              ReadColor(fill.color, inner);
            } else {
              fill.otherElements.push_back(ToXml(inner));
            }
          });
        } else {
          fill.otherElements.push_back(ToXml(child));
        }
      });
      m_fills.push_back(std::move(fill));
    });
    EmptyInPlace(fills);
  }
  if (pugi::xml_node borders = sheet.child("borders")) {
    elements(borders, [&](pugi::xml_node node) {
      XlsxBorderColor border;
      border.diagonalUp = XmlFlag(node.attribute("diagonalUp"));
      border.diagonalDown = XmlFlag(node.attribute("diagonalDown"));
      // Only the first child of each side name is read, and a side without a "style" attribute
      // stays undrawn with the default colour.
      for (int side = 0; side < XlsxBorderColor::kSideCount; ++side) {
        pugi::xml_node child = node.child(kSideNames[side]);
        if (!child || !child.attribute("style")) continue;
        border.sides[side].style = child.attribute("style").value();
        if (pugi::xml_node color = child.child("color")) ReadColor(border.sides[side].color, color);
      }
      m_borders.push_back(std::move(border));
    });
    EmptyInPlace(borders);
  }
  if (pugi::xml_node formats = sheet.child("cellXfs")) {
    elements(formats, [&](pugi::xml_node node) {
      XlsxFormat format;
      // The ids and apply flags get fields; every other attribute, such as numFmtId or xfId, is
      // kept by name and written back unchanged.
      for (const pugi::xml_attribute& attribute : node.attributes()) {
        const char* name = attribute.name();
        if (std::strcmp(name, "fontId") == 0) {
          format.fontId = attribute.as_int();
        } else if (std::strcmp(name, "fillId") == 0) {
          format.fillId = attribute.as_int();
        } else if (std::strcmp(name, "borderId") == 0) {
          format.borderId = attribute.as_int();
        } else if (std::strcmp(name, "applyFont") == 0) {
          format.applyFont = XmlFlag(attribute);
        } else if (std::strcmp(name, "applyFill") == 0) {
          format.applyFill = XmlFlag(attribute);
        } else if (std::strcmp(name, "applyBorder") == 0) {
          format.applyBorder = XmlFlag(attribute);
        } else if (std::strcmp(name, "applyAlignment") == 0) {
          format.applyAlignment = XmlFlag(attribute);
        } else {
          format.attributes[name] = attribute.value();
        }
      }
      elements(node, [&](pugi::xml_node child) {
        if (std::strcmp(child.name(), "alignment") != 0) {
          format.otherElements.push_back(ToXml(child));
          return;
        }
        // An alignment child is remembered even with no attributes, so SaveStyle writes it back.
        format.hasAlignment = true;
        for (const pugi::xml_attribute& attribute : child.attributes()) {
          if (std::strcmp(attribute.name(), "horizontal") == 0) {
            format.horizontal = attribute.value();
          } else if (std::strcmp(attribute.name(), "vertical") == 0) {
            format.vertical = attribute.value();
          } else {
            format.alignmentAttributes.emplace(attribute.name(), attribute.value());
          }
        }
      });
      m_cellFormats.push_back(std::move(format));
    });
    EmptyInPlace(formats);
  }
  // The document moves out of the parsed parts into the styles slot, and later saves write it back
  // under the name it was read from.
  m_stylesDocument = TakeXmlPart(part);
  m_stylesPath = part;
  return true;
}

// Writes each pool into its section of the kept document, saves the part, then empties those
// sections again. False with no document or root.
bool XlsxDataManager::SaveStyle(ZipBuilder& zip) {
  if (!m_stylesDocument) return false;
  pugi::xml_node sheet = m_stylesDocument->child("styleSheet");
  if (!sheet) return false;
  pugi::xml_node fonts = sheet.child("fonts");
  if (fonts) {
    SetCount(fonts, m_fonts.size());
    for (const XlsxFont& font : m_fonts) {
      pugi::xml_node node = fonts.append_child("font");
      // A zero size, a default colour and an empty name are left out; bold is written as a bare
      // "b".
      if (font.size != 0) node.append_child("sz").append_attribute("val") = font.size;
      if (!(font.color == XlsxColor{})) SaveColor(font.color, node.append_child("color"));
      if (!font.name.empty()) node.append_child("name").append_attribute("val") = font.name.c_str();
      if (font.bold) node.append_child("b");
      for (const auto& [name, text] : font.otherElements) AppendXml(node, text);
    }
  }
  pugi::xml_node fills = sheet.child("fills");
  if (fills) {
    SetCount(fills, m_fills.size());
    for (const XlsxBackgroundColor& fill : m_fills) {
      pugi::xml_node node = fills.append_child("fill");
      pugi::xml_node inner = node;
      // A solid fill nests its fgColor and kept children in a new patternFill; a non-solid fill
      // has its kept XML, such as the seeded patterns, written straight inside "fill".
      if (fill.solid == 1) {
        inner = node.append_child("patternFill");
        inner.append_attribute("patternType") = "solid";
        SaveColor(fill.color, inner.append_child("fgColor"));
      }
      for (const std::string& text : fill.otherElements) AppendXml(inner, text);
    }
  }
  pugi::xml_node borders = sheet.child("borders");
  if (borders) {
    SetCount(borders, m_borders.size());
    for (const XlsxBorderColor& border : m_borders) {
      pugi::xml_node node = borders.append_child("border");
      if (border.diagonalUp != 0) node.append_attribute("diagonalUp") = border.diagonalUp;
      if (border.diagonalDown != 0) node.append_attribute("diagonalDown") = border.diagonalDown;
      for (int side = 0; side < XlsxBorderColor::kSideCount; ++side) {
        pugi::xml_node child = node.append_child(kSideNames[side]);
        // The side element is appended before the check, so an undrawn side is still written, just
        // empty.
        if (border.sides[side].style.empty()) continue;
        child.append_attribute("style") = border.sides[side].style.c_str();
        if (!(border.sides[side].color == XlsxColor{})) SaveColor(border.sides[side].color, child.append_child("color"));
      }
    }
  }
  pugi::xml_node formats = sheet.child("cellXfs");
  if (formats) {
    SetCount(formats, m_cellFormats.size());
    for (const XlsxFormat& format : m_cellFormats) {
      pugi::xml_node node = formats.append_child("xf");
      // Ids of -1 are left out; applyFont is written only when positive, the other flags whenever
      // nonzero.
      if (format.fontId >= 0) node.append_attribute("fontId") = format.fontId;
      if (format.applyFont > 0) node.append_attribute("applyFont") = format.applyFont;
      if (format.fillId >= 0) node.append_attribute("fillId") = format.fillId;
      if (format.applyFill != 0) node.append_attribute("applyFill") = format.applyFill;
      if (format.borderId >= 0) node.append_attribute("borderId") = format.borderId;
      if (format.applyBorder != 0) node.append_attribute("applyBorder") = format.applyBorder;
      for (const auto& [name, value] : format.attributes) node.append_attribute(name.c_str()) = value.c_str();
      if (format.applyAlignment != 0) node.append_attribute("applyAlignment") = format.applyAlignment;
      // The alignment element appears when either flag asks for it; empty horizontal or vertical
      // texts are left out of it.
      if (format.applyAlignment != 0 || format.hasAlignment) {
        pugi::xml_node alignment = node.append_child("alignment");
        if (!format.horizontal.empty()) alignment.append_attribute("horizontal") = format.horizontal.c_str();
        if (!format.vertical.empty()) alignment.append_attribute("vertical") = format.vertical.c_str();
        for (const auto& [name, value] : format.alignmentAttributes) {
          alignment.append_attribute(name.c_str()) = value.c_str();
        }
      }
      for (const std::string& text : format.otherElements) AppendXml(node, text);
    }
  }
  const bool ok = SaveDocument(zip, m_stylesPath, *m_stylesDocument);
  // Emptying runs whether or not the save succeeded, so the next save appends from the pools to
  // empty sections again.
  for (pugi::xml_node section : {fonts, fills, borders, formats}) {
    if (section) EmptyInPlace(section);
  }
  return ok;
}

// Returns the cellXfs index for the format at index changed by the style's changed groups. Each
// changed group gets a pooled record and its apply flag set to 1; other fields are kept from the
// old format, or taken from a default XlsxFormat when index is out of range.
int32_t XlsxDataManager::FindFormat(int32_t index, const UI_FormatStyle& style) {
  EnsureStylesDocument();
  InitStyle();
  std::optional<XlsxFormat> old;
  if (const XlsxFormat* format = At(m_cellFormats, index)) old = *format;
  XlsxFormat wanted = old.value_or(XlsxFormat{});
  if (style.fontChanged) {
    // Unset parts come from the old font, or from the workbook's first.
    const XlsxFont* reference = old ? At(m_fonts, old->fontId) : nullptr;
    if (reference == nullptr && !m_fonts.empty()) reference = &m_fonts.front();
    XlsxFont font;
    font.bold = style.fontBold;
    font.size = style.fontSize;
    const UI_FormatStyleTexts& texts = style.Texts();
    // An empty font name falls back to the first font's name, then to the default name.
    font.name = !texts.fontName.empty() ? texts.fontName
                : !m_fonts.empty()      ? m_fonts.front().name
                                        : std::string(kDefaultFontName);
    if (style.fontColorSet) {
      font.color = RgbColor(texts.fontColor);
    } else if (reference != nullptr) {
      font.color = reference->color;
    }
    wanted.fontId = FindOrAppend(m_fonts, font);
    wanted.applyFont = 1;
  }
  if (style.fillChanged) {
    XlsxBackgroundColor fill;
    // A changed fill is always solid; with no colour set it keeps the old fill's colour, or none
    // when the old format had no valid fill.
    fill.solid = 1;
    if (style.fillColorSet) {
      fill.color = RgbColor(style.Texts().fillColor);
    } else if (const XlsxBackgroundColor* oldFill = old ? At(m_fills, old->fillId) : nullptr; oldFill != nullptr) {
      fill.color = oldFill->color;
    }
    wanted.fillId = FindOrAppend(m_fills, fill);
    wanted.applyFill = 1;
  }
  if (style.borderChanged) {
    XlsxBorderColor border;
    border.diagonalUp = style.diagonalUp;
    border.diagonalDown = style.diagonalDown;
    for (int side = 0; side < XlsxBorderColor::kSideCount; ++side) {
      const std::string& sideStyle = style.Texts().*kSides[side].style;
      // A side with no style stays undrawn and its colour text is ignored.
      if (sideStyle.empty()) continue;
      border.sides[side].style = sideStyle;
      border.sides[side].color = RgbColor(style.Texts().*kSides[side].color);
    }
    wanted.borderId = FindOrAppend(m_borders, border);
    wanted.applyBorder = 1;
  }
  if (style.alignmentChanged) {
    wanted.applyAlignment = 1;
    wanted.hasAlignment = true;
    wanted.horizontal = style.Texts().horizontal;
    wanted.vertical = style.Texts().vertical;
  }
  // The whole format is pooled too, so saving the same change twice returns the same index.
  return FindOrAppend(m_cellFormats, wanted);
}

// An out-of-range index leaves the style unchanged.
void XlsxDataManager::ApplyFormat(int32_t index, UI_FormatStyle& style) const {
  const XlsxFormat* format = At(m_cellFormats, index);
  if (format == nullptr) return;
  // A new cell takes the record made once for its format, sharing its texts.
  if (style.IsDefault()) {
    const size_t at = static_cast<size_t>(index);
    if (m_appliedFormats.size() <= at) m_appliedFormats.resize(at + 1);
    std::unique_ptr<UI_FormatStyle>& applied = m_appliedFormats[at];
    if (!applied) {
      applied = std::make_unique<UI_FormatStyle>();
      Overlay(*format, *applied);
    }
    style = *applied;
    return;
  }
  // A style that is not default keeps its own values except those the format overlays.
  Overlay(*format, style);
}

void XlsxDataManager::Overlay(const XlsxFormat& format, UI_FormatStyle& style) const {
  // A held id applies whatever its apply flag says, as spreadsheet programs
  // show it.
  if (const XlsxFont* font = At(m_fonts, format.fontId)) {
    style.EditTexts().fontName = font->name;
    style.fontSize = font->size;
    style.fontBold = font->bold;
    style.EditTexts().fontColor = font->color.rgb;
  }
  // The fill's rgb is copied whether or not the fill is solid.
  if (const XlsxBackgroundColor* fill = At(m_fills, format.fillId)) style.EditTexts().fillColor = fill->color.rgb;
  if (const XlsxBorderColor* border = At(m_borders, format.borderId)) {
    for (int side = 0; side < XlsxBorderColor::kSideCount; ++side) {
      if (border->sides[side].style.empty()) continue;
      style.EditTexts().*kSides[side].style = border->sides[side].style;
      style.EditTexts().*kSides[side].color = border->sides[side].color.rgb;
    }
    // The diagonal flags are taken only when the diagonal side is drawn.
    if (!border->sides[XlsxBorderColor::kDiagonal].style.empty()) {
      style.diagonalUp = border->diagonalUp;
      style.diagonalDown = border->diagonalDown;
    }
  }
  // Both alignment texts are copied, empty ones included, replacing what the style held.
  if (format.applyAlignment > 0 || format.hasAlignment) {
    style.EditTexts().horizontal = format.horizontal;
    style.EditTexts().vertical = format.vertical;
  }
}
