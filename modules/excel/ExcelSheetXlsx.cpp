#include "ExcelSheetXlsx.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "StringUtil.h"
#include "XlsxDataManager.h"
#include "XlsxNames.h"
#include "XlsxSheetRows.h"
#include "XlsxZip.h"

using namespace xlsx;

namespace {

// The format's last column: no "col" range reaches beyond it.
constexpr int32_t kMaxColumns = 16384;

// a + b with the wrap-round of 32-bit arithmetic: positions read from a file
// may be anything, and the model stores any index.
int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

bool EdgesAreBlank(const std::string& text) {
  return !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) != 0 ||
                           std::isspace(static_cast<unsigned char>(text.back())) != 0);
}

// Whether a cell of this "t" holds text in its value element, written in
// the format's escapes: every type but numbers, truth values and the index
// of a shared string.
bool IsTextValueType(const std::string& type) {
  return !(type.size() == 1 && (type[0] == 'n' || type[0] == 's' || type[0] == 'b'));
}

// Elements that come after "sheetData" and before "mergeCells" in a worksheet.
constexpr const char* kBeforeMerges[] = {"sheetData", "sheetCalcPr", "sheetProtection", "protectedRanges", "scenarios",
                                         "autoFilter", "sortState", "dataConsolidate", "customSheetViews"};

}  // namespace

int32_t ExcelCellXlsx::GetInt() { return valueType == kEmpty ? 0 : ParseInt(GetString()); }

double ExcelCellXlsx::GetDouble() { return valueType == kEmpty ? 0.0 : ParseDouble(GetString()); }

const char* ExcelCellXlsx::GetString() {
  if (valueType == kEmpty) return "";
  if (valueType == kShared && sharedString != nullptr) return sharedString->text.c_str();
  return value.c_str();
}

void ExcelCellXlsx::DropValue() {
  if (valueType == kShared && sharedString != nullptr) manager->DelShardString(sharedString);
  sharedString = nullptr;
  m_kept.reset();
}

bool ExcelCellXlsx::SetInt(int32_t number) {
  DropValue();
  valueType = kNumber;
  return ExcelCellBase::SetInt(number);
}

bool ExcelCellXlsx::SetLong(int64_t number) {
  DropValue();
  valueType = kNumber;
  return ExcelCellBase::SetLong(number);
}

bool ExcelCellXlsx::SetDouble(double number) {
  DropValue();
  valueType = kNumber;
  return ExcelCellBase::SetDouble(number);
}

bool ExcelCellXlsx::SetString(const char* text) {
  // Taken before the old reference goes: setting a cell to its own text
  // must not free the entry on the way.
  SharedString* entry = manager->TakeSharedString(text != nullptr ? text : "");
  DropValue();
  valueType = kShared;
  sharedString = entry;
  return true;
}

void ExcelCellXlsx::CopyOtherCell(ExcelCellBase* src, bool withValue) {
  // A format index means something only within its own workbook.
  if (auto* other = dynamic_cast<ExcelCellXlsx*>(src); other != nullptr && other->manager == manager) {
    styleIndex = other->styleIndex;
  }
  ExcelCellBase::CopyOtherCell(src, withValue);
}

void ExcelCellXlsx::SetStyleIdx(int32_t index) {
  styleIndex = index;
  manager->ApplyFormat(index, style);
}

void ExcelCellXlsx::ReadType(const char* type) {
  if (m_kept) m_kept->typeText.clear();
  sharedString = nullptr;
  if (std::strcmp(type, "n") == 0) {
    valueType = value.empty() ? kEmpty : kNumber;
  } else if (std::strcmp(type, "b") == 0) {
    valueType = kBool;
  } else if (std::strcmp(type, "inlineStr") == 0) {
    valueType = kInline;
  } else if (std::strcmp(type, "str") == 0) {
    valueType = kFormulaString;
  } else {
    if (std::strcmp(type, "s") == 0) {
      char* end = nullptr;
      const long long index = std::strtoll(value.c_str(), &end, 10);
      SharedString* entry = !value.empty() && *end == '\0' ? manager->SharedStringAt(index) : nullptr;
      if (entry != nullptr) {
        ++entry->references;
        sharedString = entry;
        valueType = kShared;
        return;
      }
    }
    if (std::strcmp(type, "s") == 0 && manager->SharedStringsDamaged()) {
      // Its text was lost with the damaged part.
      value.clear();
      valueType = kEmpty;
      return;
    }
    valueType = kError;
    if (std::strcmp(type, "e") != 0) SetTypeText(type);
  }
}

ExcelSheetXlsx::ExcelSheetXlsx(int32_t index, XlsxDataManager* manager, ExcleBase* owner)
    : ExcelSheetBase(index, owner), manager(manager) {
  Read();
}

ExcelSheetBase::CellPtr ExcelSheetXlsx::NewCell() {
  constexpr size_t kCell = (sizeof(ExcelCellXlsx) + alignof(ExcelCellXlsx) - 1) / alignof(ExcelCellXlsx) *
                           alignof(ExcelCellXlsx);
  constexpr size_t kMostCells = size_t{1} << 19;
  if (m_slabLeft == 0) {
    const size_t bytes = m_slabCells * kCell;
    m_slab = static_cast<char*>(arena.allocate(bytes, alignof(ExcelCellXlsx)));
    m_slabLeft = m_slabCells;
    m_slabCells = std::min(m_slabCells * 2, kMostCells);
  }
  char* at = m_slab;
  m_slab += kCell;
  --m_slabLeft;
  return CellPtr(new (at) ExcelCellXlsx(manager));
}

XmlDocument* ExcelSheetXlsx::Worksheet() {
  if (index < 0 || static_cast<size_t>(index) >= manager->sheets.size()) return nullptr;
  XlsxDataManager::Sheet& sheet = manager->sheets[static_cast<size_t>(index)];
  return sheet.record.code == XlsxDataManager::kWorksheet ? sheet.document.get() : nullptr;
}

void ExcelSheetXlsx::RegionFormRef(CellRegion& region, const std::string& ref) {
  std::vector<std::string> parts;
  SplitString(ref, ":", parts);
  auto corner = [](const std::string& part, int32_t& row, int32_t& col) {
    const size_t digit = part.find_first_of("0123456789");
    std::string letters = "A";
    row = -1;
    if (digit != std::string::npos) {
      letters = part.substr(0, digit);
      row = Add(static_cast<int32_t>(std::strtol(part.c_str() + digit, nullptr, 10)), -1);
    }
    col = CloNameToIdx(letters);
  };
  corner(parts.empty() ? std::string() : parts[0], region.row1, region.col1);
  if (parts.size() > 1) {
    corner(parts[1], region.row2, region.col2);
  } else {
    region.row2 = region.row1;
    region.col2 = region.col1;
  }
}

std::string ExcelSheetXlsx::RegionToString(const CellRegion& region) {
  const std::string first = GetCellName(region.row1, region.col1);
  const std::string last = GetCellName(region.row2, region.col2);
  return first == last ? first : first + ":" + last;
}

namespace {

// An integer attribute as the document parser's as_int reads it.
int32_t AttributeInt(const std::string& text) {
  if (!text.empty() && text.size() < 10 && text.front() != '0' &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
  }
  // Signs, blanks, leading zeros, hexadecimal and overflow: the parser's own.
  static thread_local XmlDocument scratch;
  pugi::xml_attribute value = scratch.first_child().first_attribute();
  if (!value) value = scratch.append_child("n").append_attribute("v");
  value.set_value(text.c_str());
  return value.as_int();
}

}  // namespace

// Reads rows and cells into the sheet, whichever way the rows arrive.
class ExcelSheetXlsx::RowsReader final : public SheetRowsVisitor {
 public:
  explicit RowsReader(ExcelSheetXlsx& sheet) : m_sheet(sheet) {}

  bool Row(const XmlAttributes& attributes) override {
    // Rows and cells without "r" follow the one before them.
    const std::string* r = FindAttribute(attributes, "r");
    m_row = r != nullptr ? Add(AttributeInt(*r), -1) : Add(m_row, 1);
    m_col = -1;
    m_sheet.AddCell(m_row);
    for (const auto& [name, value] : attributes) {
      if (name == "ht") {
        m_sheet.rowHeights.emplace(m_row, AttributeInt(value));
      } else if (name != "r" && name != "spans" && name != "customHeight") {
        m_sheet.GetRowXml(m_row)[std::string(name)] = value;
      }
    }
    return true;
  }
  bool Cell(const XmlAttributes& attributes) override {
    const uint64_t limit = XlsxDataManager::ReadLimits().sheetCells;
    if (++m_cells > limit) {
      m_sheet.tooLarge = true;
      m_sheet.manager->AddProblem(m_sheet.manager->sheets[static_cast<size_t>(m_sheet.index)].partName,
                                  "holds more than " + Decimal(static_cast<int64_t>(limit)) + " cells");
      return false;
    }
    const std::string* r = FindAttribute(attributes, "r");
    const char* ref = r != nullptr ? r->c_str() : "";
    const size_t letters = std::strcspn(ref, "0123456789");
    m_col = letters > 0 ? CloNameToIdx(std::string(ref, letters)) : Add(m_col, 1);
    m_cell = static_cast<ExcelCellXlsx*>(m_sheet.AddCell(m_row, m_col));
    if (const std::string* s = FindAttribute(attributes, "s"); s != nullptr && !s->empty()) {
      m_cell->SetStyleIdx(AttributeInt(*s));
    }
    const std::string* t = FindAttribute(attributes, "t");
    m_type = t != nullptr ? *t : "n";
    m_textValue = IsTextValueType(m_type);
    return true;
  }
  void Value(std::string& text) override {
    if (m_textValue) UnescapeInPlace(text);
    m_cell->value.swap(text);
  }
  void Formula(std::string_view element) override {
    XmlDocument document;
    document.load_buffer(element.data(), element.size(), kParseOptions);
    // Its prefix, if any, named the main namespace, as the written sheet's
    // own elements do without one.
    pugi::xml_node formula = document.first_child();
    if (const char* colon = std::strchr(formula.name(), ':')) formula.set_name(std::string(colon + 1).c_str());
    FormulaXml(ToXml(formula));
  }
  void FormulaXml(const std::string& xml) { m_cell->AddFormulaXml(xml); }
  void InlineText(std::string& text) override {
    UnescapeInPlace(text);
    m_cell->value.swap(text);
  }
  void Runs(std::string& text) { m_cell->value.swap(text); }
  void CellEnd() override { m_cell->ReadType(m_type.c_str()); }

 private:
  ExcelSheetXlsx& m_sheet;
  int32_t m_row = -1;
  int32_t m_col = -1;
  uint64_t m_cells = 0;
  ExcelCellXlsx* m_cell = nullptr;
  std::string m_type;
  bool m_textValue = false;  // the cell's value is text, in the format's escapes
};

void ExcelSheetXlsx::Read() {
  XmlDocument* document = Worksheet();
  pugi::xml_node worksheet = document != nullptr ? document->child("worksheet") : pugi::xml_node();
  if (!worksheet) return;
  if (pugi::xml_node dimension = worksheet.child("dimension")) {
    if (pugi::xml_attribute ref = dimension.attribute("ref")) {
      CellRegion used;
      RegionFormRef(used, ref.value());
      minRow = used.row1;
      minCol = used.col1;
      maxRow = used.row2;
      maxCol = used.col2;
    }
    EmptyInPlace(dimension);
  }
  ReadColumns(worksheet);
  RowsReader reader(*this);
  if (pugi::xml_node data = worksheet.child("sheetData")) {
    // Rows the document holds (a part read whole) are read node by node;
    // elements of another namespace than the sheet data's are not the
    // sheet's (the load took the prefixes of its own off; see
    // UnprefixKnownNamespaces).
    const char* ns = DefaultNamespaceAt(data);
    auto own = [ns](const pugi::xml_node& node) {
      if (node.type() != pugi::node_element || std::strchr(node.name(), ':') != nullptr) return false;
      const pugi::xml_attribute declared = node.attribute("xmlns");
      return !declared || std::strcmp(declared.value(), ns) == 0;
    };
    // The first child of the sheet's own named name, or null.
    auto ownChild = [&own](const pugi::xml_node& parent, const char* name) {
      for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling()) {
        if (own(node) && std::strcmp(node.name(), name) == 0) return node;
      }
      return pugi::xml_node();
    };
    XmlAttributes attributes;
    std::string text;
    for (pugi::xml_node row = data.first_child(); row && !tooLarge; row = row.next_sibling()) {
      if (!own(row)) continue;
      attributes.clear();
      for (const pugi::xml_attribute& attribute : row.attributes()) attributes.emplace_back(attribute.name(), attribute.value());
      reader.Row(attributes);
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (!own(c)) continue;
        attributes.clear();
        for (const char* name : {"r", "s", "t"}) {
          if (pugi::xml_attribute attribute = c.attribute(name)) attributes.emplace_back(name, attribute.value());
        }
        if (!reader.Cell(attributes)) break;
        for (pugi::xml_node child = c.first_child(); child; child = child.next_sibling()) {
          if (!own(child)) continue;
          if (std::strcmp(child.name(), "v") == 0) {
            text = child.text().get();
            reader.Value(text);
          } else if (std::strcmp(child.name(), "f") == 0) {
            reader.FormulaXml(ToXml(child));
          } else if (std::strcmp(child.name(), "is") == 0) {
            // A plain text, or the texts of its runs joined.
            if (pugi::xml_node t = ownChild(child, "t")) {
              text = t.text().get();
            } else {
              text.clear();
              for (pugi::xml_node run = child.first_child(); run; run = run.next_sibling()) {
                if (own(run) && std::strcmp(run.name(), "r") == 0) text += UnescapeText(ownChild(run, "t").text().get());
              }
              reader.Runs(text);
              continue;
            }
            reader.InlineText(text);
          }
        }
        reader.CellEnd();
      }
    }
    EmptyInPlace(data);
  }
  // Rows read without a tree (see XlsxSheetRows.h) follow the same steps.
  if (SheetRowsText& text = manager->sheets[static_cast<size_t>(index)].rowsText; !text.text.empty()) {
    ReadSheetRows(text.text, false, &reader, nullptr, text.prefix);
    std::string().swap(text.text);
  }
  if (tooLarge) return;
  if (pugi::xml_node merges = worksheet.child("mergeCells")) {
    for (pugi::xml_node merge = merges.first_child(); merge; merge = merge.next_sibling()) {
      if (merge.type() != pugi::node_element) continue;
      CellRegion region;
      RegionFormRef(region, merge.attribute("ref").value());
      mergedRegions.push_back(region);
    }
    worksheet.remove_child(merges);
  }
}

void ExcelSheetXlsx::ReadColumns(pugi::xml_node worksheet) {
  // Ranges may overlap, each as wide as the sheet: a column takes its width
  // from the first range that gives one and its other attributes from the
  // last range over it. Each column is settled once, by skipping over the
  // columns settled already (next[c] leads to the first unsettled one at or
  // after c), so the work follows the ranges plus the sheet's width.
  std::vector<pugi::xml_node> ranges;
  for (pugi::xml_node cols = worksheet.child("cols"); cols; cols = cols.next_sibling("cols")) {
    for (pugi::xml_node col = cols.child("col"); col; col = col.next_sibling("col")) ranges.push_back(col);
  }
  if (ranges.empty()) return;
  std::vector<int32_t> next;
  auto settle = [&next](int32_t first, int32_t last, const auto& apply) {
    auto find = [&next](int32_t c) {
      int32_t root = c;
      while (next[static_cast<size_t>(root)] != root) root = next[static_cast<size_t>(root)];
      while (next[static_cast<size_t>(c)] != root) c = std::exchange(next[static_cast<size_t>(c)], root);
      return root;
    };
    for (int32_t c = find(first); c <= last; c = find(c)) {
      apply(c);
      next[static_cast<size_t>(c)] = c + 1;
    }
  };
  auto reset = [&next] {
    next.resize(kMaxColumns + 1);
    for (int32_t c = 0; c <= kMaxColumns; ++c) next[static_cast<size_t>(c)] = c;
  };
  auto bounds = [](const pugi::xml_node& col) {
    return std::make_pair(std::clamp(col.attribute("min").as_int(), 1, kMaxColumns) - 1,
                          std::clamp(col.attribute("max").as_int(), 1, kMaxColumns) - 1);
  };
  reset();
  for (const pugi::xml_node& col : ranges) {
    pugi::xml_attribute width = col.attribute("width");
    if (!width) continue;
    const auto [first, last] = bounds(col);
    settle(first, last, [&](int32_t c) { colWidths.emplace(c, width.as_int()); });
  }
  reset();
  for (auto col = ranges.rbegin(); col != ranges.rend(); ++col) {
    RowXml attributes;
    for (const pugi::xml_attribute& attribute : col->attributes()) {
      const char* name = attribute.name();
      if (std::strcmp(name, "min") != 0 && std::strcmp(name, "max") != 0 && std::strcmp(name, "width") != 0) {
        attributes[name] = attribute.value();
      }
    }
    const auto [first, last] = bounds(*col);
    settle(first, last, [&](int32_t c) { GetCloXml(c) = attributes; });
  }
  while (worksheet.remove_child("cols")) {
  }
}

int64_t ExcelSheetXlsx::Save() {
  XmlDocument* document = Worksheet();
  pugi::xml_node worksheet = document != nullptr ? document->child("worksheet") : pugi::xml_node();
  if (!worksheet) return 0;
  int64_t sharedCells = m_source != nullptr ? TakeSourceCells() : 0;
  if (pugi::xml_node dimension = worksheet.child("dimension")) {
    dimension.append_attribute("ref") = RegionToString(CellRegion{minRow, minCol, maxRow, maxCol}).c_str();
  }
  worksheet.child("sheetViews").child("sheetView").remove_attribute("tabSelected");
  pugi::xml_node data = worksheet.child("sheetData");
  if (!data) return 0;
  // Formats are pooled now, before the styles part is written; the rows
  // themselves are written later, straight into the archive (WriteRows).
  for (auto& [rowIndex, cells] : rows) {
    for (auto& [colIndex, base] : cells) {
      auto* cell = static_cast<ExcelCellXlsx*>(base.get());
      const UI_FormatStyle& style = cell->style;
      if (style.fontChanged || style.fillChanged || style.borderChanged || style.alignmentChanged) {
        cell->styleIndex = manager->FindFormat(cell->styleIndex, style);
      }
      if (cell->valueType == ExcelCellXlsx::kShared && cell->sharedString != nullptr) ++sharedCells;
    }
  }
  // Columns with a width or attributes of their own, one "col" each.
  std::map<int32_t, bool> columns;
  for (const auto& [col, width] : colWidths) columns[col] = true;
  for (const auto& [col, attributes] : columnAttributes) {
    if (!attributes.empty()) columns[col] = true;
  }
  if (!columns.empty()) {
    pugi::xml_node cols = worksheet.insert_child_before("cols", data);
    for (const auto& [colIndex, unused] : columns) {
      pugi::xml_node col = cols.append_child("col");
      col.append_attribute("min") = Decimal(int64_t{colIndex} + 1).c_str();
      col.append_attribute("max") = Decimal(int64_t{colIndex} + 1).c_str();
      if (auto width = colWidths.find(colIndex); width != colWidths.end()) {
        col.append_attribute("width") = Decimal(width->second).c_str();
      }
      if (auto attributes = columnAttributes.find(colIndex); attributes != columnAttributes.end()) {
        for (const auto& [name, value] : attributes->second) col.append_attribute(name.c_str()) = value.c_str();
      }
    }
  }
  if (!mergedRegions.empty()) {
    pugi::xml_node after = data;
    for (pugi::xml_node child = data.next_sibling(); child; child = child.next_sibling()) {
      for (const char* name : kBeforeMerges) {
        if (std::strcmp(child.name(), name) == 0) after = child;
      }
    }
    pugi::xml_node merges = worksheet.insert_child_after("mergeCells", after);
    merges.append_attribute("count") = Decimal(static_cast<int64_t>(mergedRegions.size())).c_str();
    for (const CellRegion& region : mergedRegions) {
      merges.append_child("mergeCell").append_attribute("ref") = RegionToString(region).c_str();
    }
  }
  return sharedCells;
}

int64_t ExcelSheetXlsx::TakeSourceCells() {
  size_t count = 0;
  for (const auto& [row, cells] : m_source->rows) count += cells.size();
  m_sourceCells.clear();
  m_sourceCells.reserve(count);
  manager->ReserveSharedStrings(count);
  // The used range is the cells', as adding them one by one would make it.
  minRow = minCol = maxRow = maxCol = 0;
  // Texts are taken in groups, in cell order (which numbers new entries),
  // so that their lookups overlap.
  constexpr size_t kGroup = 256;
  std::string_view texts[kGroup];
  SharedString* entries[kGroup];
  size_t waiting = 0;  // the last cells listed, without their entries yet
  auto takeTexts = [&] {
    manager->TakeSharedStrings(texts, waiting, entries);
    SourceCell* first = m_sourceCells.data() + (m_sourceCells.size() - waiting);
    for (size_t i = 0; i < waiting; ++i) first[i].text = entries[i];
    waiting = 0;
  };
  for (auto& [row, cells] : m_source->rows) {
    for (auto& [col, cell] : cells) {
      const UI_FormatStyle& style = cell->style;
      int32_t styleIndex = -1;
      if (style.fontChanged || style.fillChanged || style.borderChanged || style.alignmentChanged) {
        styleIndex = manager->FindFormat(-1, style);
      }
      const char* text = cell->GetString();
      texts[waiting++] = text != nullptr ? text : "";
      m_sourceCells.push_back(SourceCell{nullptr, styleIndex});
      if (waiting == kGroup) takeTexts();
      minRow = std::min(minRow, row);
      maxRow = std::max(maxRow, row);
      minCol = std::min(minCol, col);
      maxCol = std::max(maxCol, col);
    }
  }
  takeTexts();
  return static_cast<int64_t>(count);
}

namespace {

// Appends the A1 name of a 0-based position (GetCellName without the
// temporary texts).
void AppendCellName(std::string& out, int32_t row, int32_t col) {
  char letters[8];
  size_t at = sizeof letters;
  for (int32_t n = Add(col, 1); n > 0 && at > 0;) {
    const int32_t r = n % 26;
    letters[--at] = r == 0 ? 'Z' : static_cast<char>('A' + r - 1);
    n = n / 26 - (r == 0 ? 1 : 0);
  }
  out.append(letters + at, sizeof letters - at);
  AppendDecimal(out, int64_t{row} + 1);
}

// Where a piece of the rows goes to the archive: large enough to keep the
// calls few, small beside any sheet worth streaming.
constexpr size_t kRowChunk = size_t{1} << 20;

}  // namespace

namespace {

// What the rows writer needs of one cell, wherever the cell lives.
struct CellView {
  int32_t styleIndex = -1;
  int32_t valueType = ExcelCellXlsx::kEmpty;
  const std::string* text = nullptr;  // the value text
  const SharedString* sharedString = nullptr;
  const std::string* typeText = nullptr;
  const std::string* formulaXml = nullptr;
};

// Appends one "c" element at the rows' layout (see WriteRows). Answers npos,
// or where the cell's text stops being UTF-8 (see AppendCellText).
size_t AppendCell(std::string& out, int32_t rowIndex, int32_t colIndex, const CellView& cell) {
  out += "\n\t\t\t<c r=\"";
  AppendCellName(out, rowIndex, colIndex);
  out += '"';
  if (cell.styleIndex != -1) {
    out += " s=\"";
    AppendDecimal(out, cell.styleIndex);
    out += '"';
  }
  const std::string& text = *cell.text;
  // The type, and the value element's text (null: no value element).
  const char* type = nullptr;
  std::string_view typeText;
  std::string_view value;
  bool hasValue = false;
  bool inlineText = false;
  switch (cell.valueType) {
    case ExcelCellXlsx::kBool: type = "b"; hasValue = !text.empty(); break;
    case ExcelCellXlsx::kNumber: hasValue = !text.empty(); break;
    case ExcelCellXlsx::kError:
      type = "e";
      if (!cell.typeText->empty()) typeText = *cell.typeText;
      hasValue = true;
      break;
    case ExcelCellXlsx::kInline: inlineText = !text.empty(); break;
    case ExcelCellXlsx::kShared: hasValue = cell.sharedString != nullptr; break;
    case ExcelCellXlsx::kFormulaString: type = "str"; hasValue = !text.empty(); break;
    default: break;
  }
  char number[24];
  if (cell.valueType == ExcelCellXlsx::kShared && hasValue) {
    type = "s";
    value = std::string_view(number, static_cast<size_t>(std::to_chars(number, number + sizeof number,
                                                                         cell.sharedString->index).ptr - number));
  } else {
    value = text;
  }
  if (inlineText) {
    out += " t=\"inlineStr\"";
  } else if (hasValue && (type != nullptr || !typeText.empty())) {
    out += " t=\"";
    if (typeText.empty()) {
      out += type;
    } else {
      AppendEscaped(out, typeText, true);
    }
    out += '"';
  }
  const std::string& formulaXml = *cell.formulaXml;
  if (formulaXml.empty() && !hasValue && !inlineText) {
    out += " />";
    return std::string_view::npos;
  }
  out += '>';
  // Formulas keep the element they were read as, at the cell's child level.
  if (!formulaXml.empty()) AppendPrinted(out, formulaXml, 4);
  size_t bad = std::string_view::npos;
  if (inlineText) {
    out += "\n\t\t\t\t<is>\n\t\t\t\t\t<t";
    if (EdgesAreBlank(text)) out += " xml:space=\"preserve\"";
    out += '>';
    bad = AppendCellText(out, text);
    out += "</t>\n\t\t\t\t</is>";
  } else if (hasValue) {
    out += "\n\t\t\t\t<v>";
    // A number, a truth value or a string's index is written as it is; a
    // text value (a formula's text result, an error) in the format's
    // escapes, as it was read.
    if (cell.valueType == ExcelCellXlsx::kFormulaString || cell.valueType == ExcelCellXlsx::kError) {
      bad = AppendCellText(out, value);
    } else {
      AppendEscaped(out, value, false);
    }
    out += "</v>";
  }
  out += "\n\t\t\t</c>";
  return bad;
}

}  // namespace

bool ExcelSheetXlsx::WriteRows(const XlsxDataManager::RowSink& sink) const {
  // The layout is the document writer's: one element a line, indented by
  // one tab a level, "sheetData" at level 1; every line follows a newline.
  // kNone is never destroyed: script threads may still save while exit()
  // runs the static destructors.
  static const std::string& kNone = *new std::string();
  std::string out;
  out.reserve(kRowChunk + 4096);
  std::string spans;
  AppendDecimal(spans, int64_t{minCol} + 1);
  spans += ':';
  AppendDecimal(spans, int64_t{maxCol} + 1);
  size_t sourceCell = 0;
  for (const auto& [rowIndex, cells] : RowsToWrite()) {
    out += "\n\t\t<row r=\"";
    AppendDecimal(out, int64_t{rowIndex} + 1);
    out += "\" spans=\"";
    out += spans;
    out += '"';
    if (auto height = rowHeights.find(rowIndex); height != rowHeights.end()) {
      out += " ht=\"";
      AppendDecimal(out, height->second);
      out += "\" customHeight=\"1\"";
    }
    if (auto attributes = rowAttributes.find(rowIndex); attributes != rowAttributes.end()) {
      for (const auto& [name, value] : attributes->second) {
        out += ' ';
        out += name;
        out += "=\"";
        AppendEscaped(out, value, true);
        out += '"';
      }
    }
    if (cells.empty()) {
      out += " />";
      continue;
    }
    out += '>';
    for (const auto& [colIndex, base] : cells) {
      CellView view;
      if (m_source != nullptr) {
        // The source's cells as TakeSourceCells found them, in the same order.
        if (sourceCell >= m_sourceCells.size()) return false;
        const SourceCell& taken = m_sourceCells[sourceCell++];
        view = CellView{taken.styleIndex, ExcelCellXlsx::kShared, &kNone, taken.text, &kNone, &kNone};
      } else {
        const auto* cell = static_cast<const ExcelCellXlsx*>(base.get());
        view = CellView{cell->styleIndex, cell->valueType, &cell->value, cell->sharedString, &cell->TypeText(),
                        &cell->FormulaXml()};
      }
      if (const size_t bad = AppendCell(out, rowIndex, colIndex, view); bad != std::string_view::npos) {
        manager->AddUnwritableText(CellPlace(rowIndex, colIndex), bad);
        return false;
      }
    }
    out += "\n\t\t</row>";
    if (out.size() >= kRowChunk) {
      if (!sink(out)) return false;
      out.clear();
    }
  }
  return sink(out);
}

std::string ExcelSheetXlsx::CellPlace(int32_t row, int32_t col) const {
  return "sheet \"" + name + "\" cell " + GetCellName(row, col);
}

bool ExcelSheetXlsx::FindSharedString(const SharedString* entry, int32_t& row, int32_t& col) const {
  size_t sourceCell = 0;
  for (const auto& [rowIndex, cells] : RowsToWrite()) {
    for (const auto& [colIndex, base] : cells) {
      // A source's cells hold their entries apart, in the order they are
      // written (see TakeSourceCells).
      const SharedString* text = nullptr;
      if (m_source != nullptr) {
        text = sourceCell < m_sourceCells.size() ? m_sourceCells[sourceCell++].text : nullptr;
      } else if (const auto* cell = static_cast<const ExcelCellXlsx*>(base.get()); cell->valueType == ExcelCellXlsx::kShared) {
        text = cell->sharedString;
      }
      if (text == entry) {
        row = rowIndex;
        col = colIndex;
        return true;
      }
    }
  }
  return false;
}

bool ExcelSheetXlsx::SetSheetName(const char* newName) {
  if (!ExcelSheetBase::SetSheetName(newName)) return false;
  if (index >= 0 && static_cast<size_t>(index) < manager->sheets.size()) {
    manager->sheets[static_cast<size_t>(index)].record.name = name;
  }
  return true;
}

bool ExcelSheetXlsx::InsertRow(int32_t row) {
  ExcelSheetBase::InsertRow(row);
  ShiftKeys(rowAttributes, row);
  return true;
}

bool ExcelSheetXlsx::InsertClo(int32_t col) {
  ExcelSheetBase::InsertClo(col);
  ShiftKeys(columnAttributes, col);
  return true;
}
