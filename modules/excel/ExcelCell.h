// The cell of the workbook model: its value as text and its style record.
//
// A cell stores every value as the text it would show; numbers are printed
// and parsed in the "C" locale whatever locale the host has set, so files
// never depend on the machine that wrote them. Styles are stored exactly as
// passed: the xlsx writer pools them and nothing here validates a colour or
// a name. The four "changed" flags tell that writer which groups (font, fill,
// border, alignment) a cell overrides.
#ifndef QM_MODULES_EXCEL_EXCELCELL_H
#define QM_MODULES_EXCEL_EXCELCELL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The text of a C-string argument; empty for null.
inline std::string TextOf(const char* text) { return text != nullptr ? text : ""; }

// The texts of a style record: names, colours and border styles.
struct UI_FormatStyleTexts {
  std::string fontName;
  std::string fontColor;
  std::string fillColor;
  std::string leftColor;
  std::string leftStyle;
  std::string rightColor;
  std::string rightStyle;
  std::string topColor;
  std::string topStyle;
  std::string bottomColor;
  std::string bottomStyle;
  std::string diagonalColor;
  std::string diagonalStyle;
  std::string horizontal;
  std::string vertical;
  bool operator==(const UI_FormatStyleTexts&) const = default;
};

// A shared block of style texts: one pointer in each record that uses it
// (a shared_ptr would take two), counted atomically because copies of a
// record may end on different threads.
class StyleTextsRef {
 public:
  StyleTextsRef() = default;
  StyleTextsRef(const StyleTextsRef& other) noexcept : m_block(other.m_block) {
    if (m_block != nullptr) m_block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  StyleTextsRef(StyleTextsRef&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
  StyleTextsRef& operator=(StyleTextsRef other) noexcept {
    std::swap(m_block, other.m_block);
    return *this;
  }
  ~StyleTextsRef() {
    if (m_block != nullptr && m_block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_block;
  }
  // A block of its own holding texts.
  static StyleTextsRef Make(const UI_FormatStyleTexts& texts) {
    StyleTextsRef made;
    made.m_block = new Block{texts};
    return made;
  }
  explicit operator bool() const { return m_block != nullptr; }
  bool operator==(const StyleTextsRef& other) const { return m_block == other.m_block; }
  UI_FormatStyleTexts& operator*() const { return m_block->texts; }
  bool Shared() const { return m_block != nullptr && m_block->refs.load(std::memory_order_acquire) > 1; }

 private:
  struct Block {
    UI_FormatStyleTexts texts;
    std::atomic<uint32_t> refs{1};
  };
  Block* m_block = nullptr;
};

// A cell's style record. Cells of one format share one block of texts
// (most cells of a sheet have the same few styles); a record copies the
// block before its first change, so a change never reaches another cell.
struct UI_FormatStyle {
  // Flags as bits: every cell carries a record, so it stays small.
  bool fontChanged : 1 = false;
  bool fontBold : 1 = false;
  bool fontColorSet : 1 = false;
  bool fillChanged : 1 = false;
  bool fillColorSet : 1 = false;
  bool borderChanged : 1 = false;
  bool leftColorSet : 1 = false;
  bool rightColorSet : 1 = false;
  bool topColorSet : 1 = false;
  bool bottomColorSet : 1 = false;
  bool diagonalColorSet : 1 = false;
  bool alignmentChanged : 1 = false;
  int32_t diagonalUp : 2 = 0;  // 0 or 1
  int32_t diagonalDown : 2 = 0;
  int32_t fontSize = 11;

  // kNone is never destroyed: script threads may still read styles while
  // exit() runs the static destructors.
  const UI_FormatStyleTexts& Texts() const {
    static const UI_FormatStyleTexts& kNone = *new UI_FormatStyleTexts();
    return m_texts ? *m_texts : kNone;
  }
  // The texts of this record alone, for a change.
  UI_FormatStyleTexts& EditTexts() {
    if (!m_texts || m_texts.Shared()) m_texts = StyleTextsRef::Make(Texts());
    return *m_texts;
  }
  // Whether the record is what a new cell has.
  bool IsDefault() const {
    return *this == UI_FormatStyle{};
  }
  bool operator==(const UI_FormatStyle& other) const {
    return fontChanged == other.fontChanged && fontBold == other.fontBold && fontSize == other.fontSize &&
           fontColorSet == other.fontColorSet && fillChanged == other.fillChanged &&
           fillColorSet == other.fillColorSet && borderChanged == other.borderChanged &&
           leftColorSet == other.leftColorSet && rightColorSet == other.rightColorSet &&
           topColorSet == other.topColorSet && bottomColorSet == other.bottomColorSet &&
           diagonalColorSet == other.diagonalColorSet && diagonalUp == other.diagonalUp &&
           diagonalDown == other.diagonalDown && alignmentChanged == other.alignmentChanged &&
           (m_texts == other.m_texts || Texts() == other.Texts());
  }

  // Copies every field, flags included; copying onto itself changes nothing.
  void CopyOther(const UI_FormatStyle& other) {
    if (&other != this) *this = other;
  }

 private:
  StyleTextsRef m_texts;  // null: all texts empty
};

// The cell interface the script layer reaches cells through; slot order fixed.
class IExcleCell {
 public:
  virtual int32_t GetInt() = 0;
  virtual double GetDouble() = 0;
  virtual const char* GetString() = 0;
  virtual bool SetInt(int32_t value) = 0;
  virtual bool SetLong(int64_t value) = 0;
  virtual bool SetDouble(double value) = 0;
  virtual bool SetString(const char* text) = 0;
  virtual bool SetFontColor(const char* color) = 0;
  virtual bool SetFontName(const char* name) = 0;
  virtual bool SetFontBold(bool bold) = 0;
  virtual bool SetFontSize(int32_t size) = 0;
  virtual bool SetBackgroundColor(const char* color) = 0;
  virtual bool SetTopBorderColor(const char* color) = 0;
  virtual bool SetTopBorderStyle(const char* style) = 0;
  virtual bool SetBottomBorderColor(const char* color) = 0;
  virtual bool SetBottomBorderStyle(const char* style) = 0;
  virtual bool SetLeftBorderColor(const char* color) = 0;
  virtual bool SetLeftBorderStyle(const char* style) = 0;
  virtual bool SetRightBorderColor(const char* color) = 0;
  virtual bool SetRightBorderStyle(const char* style) = 0;
  virtual bool SetDiagonalBorderColor(const char* color) = 0;
  virtual bool SetDiagonalBorderStyle(const char* style) = 0;
  virtual bool SetDiagonalBorderShow(bool up, bool down) = 0;
  virtual bool SetAlignmentHorizontal(const char* alignment) = 0;
  virtual bool SetAlignmentVertical(const char* alignment) = 0;

 protected:
  ~IExcleCell() = default;
};

class ExcelCellBase : public IExcleCell {
 public:
  int32_t GetInt() override;
  double GetDouble() override;
  const char* GetString() override { return value.c_str(); }
  bool SetInt(int32_t value) override;
  bool SetLong(int64_t value) override;
  bool SetDouble(double value) override;
  bool SetString(const char* text) override;
  bool SetFontColor(const char* color) override;
  bool SetFontName(const char* name) override;
  bool SetFontBold(bool bold) override;
  bool SetFontSize(int32_t size) override;
  bool SetBackgroundColor(const char* color) override;
  bool SetTopBorderColor(const char* color) override;
  bool SetTopBorderStyle(const char* style) override;
  bool SetBottomBorderColor(const char* color) override;
  bool SetBottomBorderStyle(const char* style) override;
  bool SetLeftBorderColor(const char* color) override;
  bool SetLeftBorderStyle(const char* style) override;
  bool SetRightBorderColor(const char* color) override;
  bool SetRightBorderStyle(const char* style) override;
  bool SetDiagonalBorderColor(const char* color) override;
  bool SetDiagonalBorderStyle(const char* style) override;
  bool SetDiagonalBorderShow(bool up, bool down) override;
  bool SetAlignmentHorizontal(const char* alignment) override;
  bool SetAlignmentVertical(const char* alignment) override;

  virtual ~ExcelCellBase() = default;
  // Takes src's style, and its value too when withValue (through SetString,
  // so a subclass stores the text its own way).
  virtual void CopyOtherCell(ExcelCellBase* src, bool withValue);

  // A value text as a number, in the "C" locale (atoi and atof without
  // their undefined cases).
  static int32_t ParseInt(const char* text);
  static double ParseDouble(const char* text);

  std::string value;
  UI_FormatStyle style;
};

#endif  // QM_MODULES_EXCEL_EXCELCELL_H
