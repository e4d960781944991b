#include "Operators.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "FunctionCode.h"

namespace operator_detail {

namespace {

// Numbers are formatted into a buffer of this size: the longest text ("%f"
// of the largest float) needs under 50 bytes.
constexpr size_t kNumberBuffer = 64;

// The text of a number as "+" writes it next to a string: "%d" (a bool as 1
// or 0), "%f", "%u", "%lld". False for a cell that is not a number.
bool NumberText(const QMObject& cell, char (&buffer)[kNumberBuffer], std::string_view& text) {
  // Integers are written with to_chars: the same digits as "%d", "%u" and
  // "%lld", without a pass through the printf machinery on every join.
  std::to_chars_result written;
  switch (cell.type) {
    case QM_TYPE_INT:
    case QM_TYPE_BOOL: written = std::to_chars(buffer, buffer + sizeof buffer, cell.value.intVal); break;
    case QM_TYPE_UINT: written = std::to_chars(buffer, buffer + sizeof buffer, cell.value.uintVal); break;
    case QM_TYPE_LONG: written = std::to_chars(buffer, buffer + sizeof buffer, cell.value.longVal); break;
    case QM_TYPE_FLOAT: {
      int length = std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(cell.value.floatVal));
      if (length < 0) length = 0;
      text = std::string_view(buffer, std::min(static_cast<size_t>(length), sizeof buffer - 1));
      return true;
    }
    default: return false;
  }
  text = std::string_view(buffer, static_cast<size_t>(written.ptr - buffer));
  return true;
}

// "[class]Object address" of an object.
std::string ObjectText(ClassObject* object) {
  const char* className = object->GetQMClassName();
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(object));
  std::string text = "[";
  text += className != nullptr ? className : "";
  text += "]Object ";
  text += address;
  return text;
}

// The text of a function value: "[class]Object address [function] name" for
// a method bound to an object, "[function] file name" for a global function.
std::string FunctionText(const FuncCallBack* function, const OperatorContext& context) {
  const FunctionCode* record =
      context.findFunction != nullptr ? context.findFunction(function, context.user) : nullptr;
  std::string text;
  if (function->boundObject != nullptr) {
    text = ObjectText(function->boundObject);
    text += " [function] ";
    if (record != nullptr) text += record->name;
  } else {
    text = "[function] ";
    if (record != nullptr) text += record->file;
    text += ' ';
    if (record != nullptr) text += record->name;
  }
  return text;
}

// The text of a string cell up to its first NUL.
std::string_view StringText(const QMObject& cell) { return cell.value.stringVal->TextView(); }

// A made text up to its first NUL (a name could hold one).
std::string_view Owned(const std::string& text) { return std::string_view(text.c_str()); }

// The text of right as + writes it after a string: false for a kind that
// has none (no such cell is ever made). A made text goes to owned, which the
// answer then views.
bool TextAfterString(const QMObject& right, char (&number)[kNumberBuffer], std::string& owned,
                     std::string_view& text, const OperatorContext& context) {
  switch (right.type) {
    case QM_TYPE_NULL: text = "null"; return true;
    case QM_TYPE_BOOL: text = right.value.intVal != 0 ? "true" : "false"; return true;
    case QM_TYPE_STRING: text = StringText(right); return true;
    case QM_TYPE_CLASS_OBJECT:
      owned = ObjectText(right.value.objectVal);
      text = Owned(owned);
      return true;
    case QM_TYPE_FUNCTION:
      owned = FunctionText(right.value.funcVal, context);
      text = Owned(owned);
      return true;
    default: return NumberText(right, number, text);
  }
}

}  // namespace

void AddText(const QMObject& left, const QMObject& right, QMObject& out,
             const OperatorContext& context) {
  char leftNumber[kNumberBuffer];
  char rightNumber[kNumberBuffer];
  std::string leftOwned;
  std::string rightOwned;
  std::string_view leftText;
  std::string_view rightText;
  bool defined = false;

  if (left.type == QM_TYPE_STRING) {
    leftText = StringText(left);
    defined = TextAfterString(right, rightNumber, rightOwned, rightText, context);
  } else if (right.type == QM_TYPE_STRING) {
    rightText = StringText(right);
    defined = true;
    switch (left.type) {
      case QM_TYPE_NULL: leftText = "null"; break;
      case QM_TYPE_CLASS_OBJECT:
        leftOwned = ObjectText(left.value.objectVal);
        leftText = Owned(leftOwned);
        break;
      case QM_TYPE_FUNCTION: defined = false; break;
      default: defined = NumberText(left, leftNumber, leftText); break;
    }
  } else if (right.type == QM_TYPE_NULL) {
    // A number joined with null: its text followed by "null".
    defined = NumberText(left, leftNumber, leftText);
    rightText = "null";
  } else if (left.type == QM_TYPE_CLASS_OBJECT && right.type == QM_TYPE_CLASS_OBJECT) {
    leftOwned = ObjectText(left.value.objectVal);
    rightOwned = ObjectText(right.value.objectVal);
    leftText = Owned(leftOwned);
    rightText = Owned(rightOwned);
    defined = true;
  }

  QMString* joined = nullptr;
  if (defined && context.strings != nullptr) {
    const std::string_view pieces[] = {leftText, rightText};
    joined = context.strings->MakeQMStringJoin(pieces, 2);
  }
  if (joined != nullptr) {
    out.SetString(joined);
  } else {
    out.SetNull();
  }
}

namespace {

// values[from, count) joined one by one to acc (owned), as separate +.
void AddEach(QMObject& acc, const QMObject* const* values, size_t from, size_t count,
             const OperatorContext& context) {
  for (size_t i = from; i < count; ++i) {
    QMObject next;
    ValueAdd(acc, *values[i], next, context);
    ValueRelease(acc);
    acc = next;
  }
}

}  // namespace

void AddChain(const QMObject* const* values, size_t count, QMObject& out, const OperatorContext& context) {
  // Until the running value is a string, each + is its own operator.
  QMObject acc;
  ValueAdd(*values[0], *values[1], acc, context);
  size_t next = 2;
  for (; next < count && acc.type != QM_TYPE_STRING; ++next) {
    AddEach(acc, values, next, next + 1, context);
  }
  // From a string on every + joins a text: the texts are gathered and the
  // result made once. Too many of them, a kind without a text, or a joined
  // text past the limit take the operators one by one.
  if (next < count && context.strings != nullptr && count <= kMaxChain) {
    char numbers[kMaxChain][kNumberBuffer];
    std::string owned[kMaxChain];
    std::string_view texts[kMaxChain];
    texts[0] = StringText(acc);
    size_t pieces = 1;
    for (size_t i = next; i < count; ++i, ++pieces) {
      if (!TextAfterString(*values[i], numbers[pieces], owned[pieces], texts[pieces], context)) break;
    }
    if (pieces == count - next + 1) {
      if (QMString* joined = context.strings->MakeQMStringJoin(texts, pieces)) {
        ValueRelease(acc);
        out.SetString(joined);
        return;
      }
    }
  }
  AddEach(acc, values, next, count, context);
  out = acc;
}

}  // namespace operator_detail
