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
    defined = true;
    switch (right.type) {
      case QM_TYPE_NULL: rightText = "null"; break;
      case QM_TYPE_BOOL: rightText = right.value.intVal != 0 ? "true" : "false"; break;
      case QM_TYPE_STRING: rightText = StringText(right); break;
      case QM_TYPE_CLASS_OBJECT:
        rightOwned = ObjectText(right.value.objectVal);
        rightText = Owned(rightOwned);
        break;
      case QM_TYPE_FUNCTION:
        rightOwned = FunctionText(right.value.funcVal, context);
        rightText = Owned(rightOwned);
        break;
      default: defined = NumberText(right, rightNumber, rightText); break;
    }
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
    joined = context.strings->NewQMStringJoin(leftText, rightText);
  }
  if (joined != nullptr) {
    out.SetString(joined);
  } else {
    out.SetNull();
  }
}

}  // namespace operator_detail
