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
// has none (no such cell is ever made). The text of an object or a function
// value is made into *owned, which the answer then views; without owned
// (null) such a value answers false.
bool TextAfterString(const QMObject& right, char (&number)[kNumberBuffer], std::string* owned,
                     std::string_view& text, const OperatorContext& context) {
  switch (right.type) {
    case QM_TYPE_NULL: text = "null"; return true;
    case QM_TYPE_BOOL: text = right.value.intVal != 0 ? "true" : "false"; return true;
    case QM_TYPE_STRING: text = StringText(right); return true;
    case QM_TYPE_CLASS_OBJECT:
      if (owned == nullptr) return false;
      *owned = ObjectText(right.value.objectVal);
      text = Owned(*owned);
      return true;
    case QM_TYPE_FUNCTION:
      if (owned == nullptr) return false;
      *owned = FunctionText(right.value.funcVal, context);
      text = Owned(*owned);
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
    defined = TextAfterString(right, rightNumber, &rightOwned, rightText, context);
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

// The string head followed by the texts of rest[0, n) as + writes them after
// a string, made into one string (out, one reference). False, with nothing
// made, when a value has no text here (an object or a function value
// without owned, which then holds a text per value) or the joined text
// would pass the longest string.
bool JoinAfterString(const QMObject& head, const QMObject* const* rest, size_t n, std::string* owned, QMObject& out,
                     const OperatorContext& context) {
  char numbers[kMaxChain][kNumberBuffer];
  // Only the first n + 1 texts are ever set or read: the array is not
  // cleared first (a chain is joined on every pass of a building loop).
  union Texts {
    Texts() {}
    std::string_view at[kMaxChain];
  } chain;
  std::string_view* const texts = chain.at;
  texts[0] = StringText(head);
  for (size_t i = 0; i < n; ++i) {
    if (!TextAfterString(*rest[i], numbers[i + 1], owned != nullptr ? &owned[i + 1] : nullptr, texts[i + 1],
                         context)) {
      return false;
    }
  }
  QMString* joined = context.strings->MakeQMStringJoin(texts, n + 1);
  if (joined == nullptr) return false;
  out.SetString(joined);
  return true;
}

// JoinAfterString with room for the made texts of objects and function
// values, out of the common road.
[[gnu::noinline]] bool JoinAfterStringWithMadeTexts(const QMObject& head, const QMObject* const* rest, size_t n,
                                                    QMObject& out, const OperatorContext& context) {
  std::string owned[kMaxChain];
  return JoinAfterString(head, rest, n, owned, out, context);
}

}  // namespace

void AddChain(const QMObject* const* values, size_t count, QMObject& out, const OperatorContext& context) {
  // Until the running value is a string, each + is its own operator. The
  // first value is only read (no reference) until an operator makes one.
  QMObject acc = *values[0];
  bool made = false;
  size_t next = 1;
  const auto addNext = [&] {
    QMObject result;
    ValueAdd(acc, *values[next], result, context);
    if (made) ValueRelease(acc);
    acc = result;
    made = true;
    ++next;
  };
  while (next < count && acc.type != QM_TYPE_STRING) addNext();
  // From a string on every + joins a text: the texts are gathered and the
  // result made once. A kind without a text or a joined text past the limit
  // take the operators one by one.
  if (next < count && context.strings != nullptr && count <= kMaxChain) {
    if (JoinAfterString(acc, values + next, count - next, nullptr, out, context) ||
        JoinAfterStringWithMadeTexts(acc, values + next, count - next, out, context)) {
      if (made) ValueRelease(acc);
      return;
    }
  }
  while (next < count) addNext();
  if (!made) ValueAddRef(acc);  // a single value: the caller's own reference
  out = acc;
}

}  // namespace operator_detail
