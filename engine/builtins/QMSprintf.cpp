// "sprintf": a text from a format and script values, with a directive
// language of its own modelled on printf's (flags "+", "-" and a backquote
// that picks the pad character, a width, a precision, one conversion letter,
// and "a", which formats a value by its kind). Values are converted here;
// only single numbers go to snprintf, so no script value can steer the C
// library's variable arguments.
//
// The output never passes the engine's longest string: widths are read
// saturating at that length, and an output that would pass it fails with the
// engine's out-of-memory exception before anything is allocated for it.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "BuiltinFrame.h"
#include "QMString.h"
#include "QMStringFunctions.h"

namespace {
namespace QM_FILE_ID {

// The settings of one directive, set afresh at every "%".
struct Directive {
  bool plus = false;
  bool left = false;
  char pad = ' ';
  size_t width = 0;
  size_t precision = 0;
};

// A run of decimal digits at text[at], advancing at; every value beyond the
// longest string reads as one more than it (no such width can be honoured).
size_t ReadCount(const char* text, size_t& at) {
  constexpr size_t kBeyond = kQMStringMaxLength + 1;
  size_t value = 0;
  while (text[at] >= '0' && text[at] <= '9') {
    value = std::min(kBeyond, value * 10 + static_cast<size_t>(text[at] - '0'));
    ++at;
  }
  return value;
}

// A value's text for one directive and the number of its bytes the width
// counts (a "+" put in front is not counted, "%c" always counts 1).
struct Piece {
  std::string text;
  size_t counted = 0;
};

Piece Plain(std::string text) {
  Piece piece{std::move(text)};
  piece.counted = piece.text.size();
  return piece;
}

// A number with an optional "+" in front of a value above 0.
Piece Signed(const char* digits, bool plus, bool positive) {
  Piece piece = Plain(digits);
  if (plus && positive) piece.text.insert(piece.text.begin(), '+');
  return piece;
}

Piece Integer(const IQMObject* value, bool plus) {
  char buffer[32];
  if (value->Type() == QM_TYPE_LONG) {
    snprintf(buffer, sizeof buffer, "%" PRId64, value->LongVal());
    return Signed(buffer, plus, value->LongVal() > 0);
  }
  const int32_t number = CoercedInt(value);
  snprintf(buffer, sizeof buffer, "%d", number);
  return Signed(buffer, plus, number > 0);
}

Piece Float(const IQMObject* value, const Directive& directive) {
  const double number = static_cast<double>(FloatCoerced(value));
  // Precision 0 (or beyond 99) means the default six decimals. Every float
  // fits the scratch text: the largest has 39 integer digits.
  char buffer[256];
  if (directive.precision >= 1 && directive.precision <= 99) {
    snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(directive.precision), number);
  } else {
    snprintf(buffer, sizeof buffer, "%f", number);
  }
  return Signed(buffer, directive.plus, number > 0);
}

// "u", "x", "X", "o" and "c" of the coerced value.
Piece Unsigned(const IQMObject* value, char letter) {
  const int32_t number = value != nullptr ? CoercedInt(value) : 0;
  const char format[3] = {'%', letter, '\0'};
  char buffer[32];
  if (letter == 'c') {
    Piece piece;
    const auto byte = static_cast<char>(number);  // the low byte; a zero byte has no text
    if (byte != '\0') piece.text.assign(1, byte);
    piece.counted = 1;
    return piece;
  }
  snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(number));
  return Plain(buffer);
}

Piece AnyText(const IQMObject* value) {
  char buffer[64];
  return Plain(value->AnyTypeToString(buffer));
}

// "a": by the value's kind.
Piece ByKind(const IQMObject* value, const Directive& directive) {
  switch (value->Type()) {
    case QM_TYPE_INT:
    case QM_TYPE_LONG: return Integer(value, directive.plus);
    case QM_TYPE_FLOAT: return Float(value, directive);
    case QM_TYPE_BOOL:
    case QM_TYPE_STRING:
    case QM_TYPE_UINT: return AnyText(value);
    default: return Plain("null");
  }
}

// The text of the conversion letter for value (null: the argument is
// missing); false for a letter outside the language, which produces nothing.
bool Convert(char letter, const IQMObject* value, const Directive& directive, Piece& piece) {
  switch (letter) {
    case 'd':
    case 'i': piece = value != nullptr ? Integer(value, directive.plus) : Plain("0"); return true;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c': piece = Unsigned(value, letter); return true;
    case 'f': piece = value != nullptr ? Float(value, directive) : Plain("0.0"); return true;
    case 's': piece = value != nullptr ? AnyText(value) : Plain(""); return true;
    case 'a': piece = value != nullptr ? ByKind(value, directive) : Plain(""); return true;
    default: return false;
  }
}

bool TakesValue(char letter) { return strchr("diuxXocfsa", letter) != nullptr; }

// Appends the piece padded to the directive's width; false, with nothing
// appended, when the output would pass the longest string.
bool AppendPadded(std::string& out, const Piece& piece, const Directive& directive) {
  const size_t pads = directive.width > piece.counted ? directive.width - piece.counted : 0;
  if (pads > kQMStringMaxLength || piece.text.size() > kQMStringMaxLength - pads ||
      out.size() > kQMStringMaxLength - pads - piece.text.size()) {
    return false;
  }
  if (directive.left) out += piece.text;
  out.append(pads, directive.pad);
  if (!directive.left) out += piece.text;
  return true;
}

// Formats into out; false when the output would pass the longest string.
bool Format(const char* format, IQMObjectList& args, std::string& out) {
  uint32_t cursor = 1;
  size_t at = 0;
  while (format[at] != '\0') {
    if (format[at] != '%') {
      const size_t run = strcspn(format + at, "%");
      if (out.size() + run > kQMStringMaxLength) return false;
      out.append(format + at, run);
      at += run;
      continue;
    }
    ++at;
    Directive directive;
    for (;; ++at) {
      if (format[at] == '+') {
        directive.plus = true;
      } else if (format[at] == '-') {
        directive.left = true;
      } else if (format[at] == '`') {
        if (format[at + 1] == '\0') return true;
        directive.pad = format[++at];
      } else {
        break;
      }
    }
    directive.width = ReadCount(format, at);
    if (format[at] == '.') directive.precision = ReadCount(format, ++at);
    const char letter = format[at];
    if (letter == '\0') return true;  // a directive cut off by the format's end
    ++at;
    if (letter == '%') {
      if (out.size() >= kQMStringMaxLength) return false;
      out += '%';
      continue;
    }
    const IQMObject* value = TakesValue(letter) ? args.GetQMObject(cursor++) : nullptr;
    Piece piece;
    if (Convert(letter, value, directive, piece) && !AppendPadded(out, piece, directive)) return false;
  }
  return true;
}

}  // namespace QM_FILE_ID
}  // namespace

IQMObject* QMsprintf(IQuillmar* engine, IQMObjectList& args, IQMException*& exceptionOut) {
  const char* format = ArgText(args, 0);
  if (format == nullptr) return engine->CreateQMObject("");
  bool fits = false;
  std::string out;
  try {
    fits = QM_FILE_ID::Format(format, args, out);
  } catch (const std::bad_alloc&) {
    fits = false;
  }
  if (!fits) return RaiseError(engine, exceptionOut, "MemoryException", "out of memory in native function 'sprintf'");
  return engine->CreateQMObject(out.data(), static_cast<int32_t>(out.size()));
}
