/*
 * Implements cell values and styles on top of the shared style record. Values are kept as text:
 * integers are appended as decimals and doubles are printed under a cached "C" locale, and both
 * are read back with strtol or strtod_l. Each style setter raises the flag of the group its change
 * belongs to (font, fill, border or alignment). Setters that store text write it through
 * EditTexts, which first copies a shared text block. The border setters route through one helper
 * that takes a member pointer to the text field.
 */
#include "ExcelCell.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "XlsxNames.h"

// Every cell carries a record: flags, a size and one pointer.
static_assert(sizeof(UI_FormatStyle) <= 16);

namespace {

// The "C" locale, for number texts that do not follow the host's locale.
locale_t CLocale() {
  // Created once, on the first call, and kept for the whole process.
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// Formats under the "C" locale, on the stack when the text fits (it always
// does but for huge numbers in fixed notation: 1e300 prints all of its
// digits).
template <typename... Args>
std::string PrintC(const char* format, Args... args) {
  // uselocale swaps only this thread's locale, and the old one is put back below, so other threads
  // keep the host locale meanwhile.
  const locale_t previous = ::uselocale(CLocale());
  char small[64];
  std::string text;
  int needed = std::snprintf(small, sizeof small, format, args...);
  // snprintf answers the full length; under 64 the stack text is complete, e.g. 2.5 prints as
  // "2.500000" (8 characters).
  if (needed >= 0 && static_cast<size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<size_t>(needed));
  } else if (needed >= 0) {
    // Longer text is printed again into a string of exactly that size; the extra byte passed lets
    // snprintf end it with the NUL that std::string keeps. A negative answer leaves the text
    // empty.
    text.resize(static_cast<size_t>(needed));
    std::snprintf(text.data(), text.size() + 1, format, args...);
  }
  ::uselocale(previous);
  return text;
}

}  // namespace

// Digits are read up to the first other character, so "12abc" gives 12, and text without digits
// gives 0.
int32_t ExcelCellBase::ParseInt(const char* text) {
  // strtol, cut to int.
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// With the "C" locale, "1.5" parses with a dot even where the host writes commas; text that is no
// number gives 0.0.
double ExcelCellBase::ParseDouble(const char* text) { return ::strtod_l(text, nullptr, CLocale()); }

int32_t ExcelCellBase::GetInt() { return ParseInt(value.c_str()); }

double ExcelCellBase::GetDouble() { return ParseDouble(value.c_str()); }

bool ExcelCellBase::SetInt(int32_t number) {
  // As "%d" prints it: no locale has a say in integers.
  value.clear();
  xlsx::AppendDecimal(value, number);
  return true;
}

bool ExcelCellBase::SetLong(int64_t number) {
  value.clear();
  xlsx::AppendDecimal(value, number);
  return true;
}

bool ExcelCellBase::SetDouble(double number) {
  // %lf prints six decimals in fixed notation, so 1e-7 becomes "0.000000" and reads back as 0.
  value = PrintC("%lf", number);
  return true;
}

bool ExcelCellBase::SetString(const char* text) {
  value.assign(text != nullptr ? text : "");
  return true;
}

bool ExcelCellBase::SetFontColor(const char* color) {
  style.fontChanged = true;
  style.fontColorSet = true;
  // The colour counts as set even when the text is empty, as it is for a null colour.
  style.EditTexts().fontColor = TextOf(color);
  return true;
}

bool ExcelCellBase::SetFontName(const char* name) {
  style.fontChanged = true;
  style.EditTexts().fontName = TextOf(name);
  return true;
}

bool ExcelCellBase::SetFontBold(bool bold) {
  style.fontChanged = true;
  style.fontBold = bold;
  return true;
}

bool ExcelCellBase::SetFontSize(int32_t size) {
  style.fontChanged = true;
  style.fontSize = size;
  return true;
}

bool ExcelCellBase::SetBackgroundColor(const char* color) {
  style.fillChanged = true;
  style.fillColorSet = true;
  style.EditTexts().fillColor = TextOf(color);
  return true;
}

namespace {

using TextField = std::string UI_FormatStyleTexts::*;

// A border side's colour or style text; a colour's caller also marks it as
// set (a bit, which has no reference to pass).
bool SetBorderText(UI_FormatStyle& style, TextField field, const char* name) {
  style.borderChanged = true;
  // The member pointer picks which of the record's own texts is replaced.
  style.EditTexts().*field = TextOf(name);
  return true;
}

}  // namespace

bool ExcelCellBase::SetTopBorderColor(const char* color) {
  style.topColorSet = true;
  return SetBorderText(style, &UI_FormatStyleTexts::topColor, color);
}
bool ExcelCellBase::SetTopBorderStyle(const char* name) {
  return SetBorderText(style, &UI_FormatStyleTexts::topStyle, name);
}
bool ExcelCellBase::SetBottomBorderColor(const char* color) {
  style.bottomColorSet = true;
  return SetBorderText(style, &UI_FormatStyleTexts::bottomColor, color);
}
bool ExcelCellBase::SetBottomBorderStyle(const char* name) {
  return SetBorderText(style, &UI_FormatStyleTexts::bottomStyle, name);
}
bool ExcelCellBase::SetLeftBorderColor(const char* color) {
  style.leftColorSet = true;
  return SetBorderText(style, &UI_FormatStyleTexts::leftColor, color);
}
bool ExcelCellBase::SetLeftBorderStyle(const char* name) {
  return SetBorderText(style, &UI_FormatStyleTexts::leftStyle, name);
}
bool ExcelCellBase::SetRightBorderColor(const char* color) {
  style.rightColorSet = true;
  return SetBorderText(style, &UI_FormatStyleTexts::rightColor, color);
}
bool ExcelCellBase::SetRightBorderStyle(const char* name) {
  return SetBorderText(style, &UI_FormatStyleTexts::rightStyle, name);
}
bool ExcelCellBase::SetDiagonalBorderColor(const char* color) {
  style.diagonalColorSet = true;
  return SetBorderText(style, &UI_FormatStyleTexts::diagonalColor, color);
}
bool ExcelCellBase::SetDiagonalBorderStyle(const char* name) {
  return SetBorderText(style, &UI_FormatStyleTexts::diagonalStyle, name);
}

// A signed two-bit field holds -2 to 1, so the stored 1 is kept as 1.
bool ExcelCellBase::SetDiagonalBorderShow(bool up, bool down) {
  style.borderChanged = true;
  style.diagonalUp = up ? 1 : 0;
  style.diagonalDown = down ? 1 : 0;
  return true;
}

bool ExcelCellBase::SetAlignmentHorizontal(const char* alignment) {
  style.alignmentChanged = true;
  style.EditTexts().horizontal = TextOf(alignment);
  return true;
}

bool ExcelCellBase::SetAlignmentVertical(const char* alignment) {
  style.alignmentChanged = true;
  style.EditTexts().vertical = TextOf(alignment);
  return true;
}

// The style copy shares src's block of texts and raises its count; whichever cell is edited later
// copies the block first.
void ExcelCellBase::CopyOtherCell(ExcelCellBase* src, bool withValue) {
  if (src == nullptr) return;
  if (withValue) SetString(src->GetString());
  style.CopyOther(src->style);
}
