/*
 * Parses a debugger watch expression into a path of names and subscripts, and sorts subscript text
 * into string, integer, float or other. The constructor copies the expression into a bounded
 * buffer. It has CheckObjPath split the text on '.', '[...]' and '<...>' into names, with a
 * matching kinds list, and then splits an optional two-part '::' prefix off the first name.
 * CheckNum recognises literal forms, and PathIsContainer uses that form to turn a subscript into
 * text or a 64-bit number.
 */
#include "DebugCompile.h"

#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "StringUtil.h"

// Null, empty or over-long input leaves names, kinds and module unset; strnlen never reads past
// kMaxExpression + 1 bytes, so a longer string is rejected without measuring all of it.
DebugCompile::DebugCompile(const char* expression) {
  if (expression == nullptr) return;
  const size_t length = strnlen(expression, kMaxExpression + 1);
  if (length == 0 || length > kMaxExpression) return;
  std::memcpy(m_text, expression, length);
  m_text[length] = '\0';
  m_length = length;
  std::vector<std::string> parsed;
  // On a malformed path both lists are cleared, so names and kinds stay the same length.
  if (!CheckObjPath(parsed)) {
    names.clear();
    kinds.clear();
    return;
  }
  names = std::move(parsed);
  std::vector<std::string> parts;
  SplitString(names.front(), "::", parts);
  // Only an exact two-way split counts as a module prefix; any other split leaves the first name
  // as it was.
  if (parts.size() == 2) {
    hasModule = true;
    module = parts[0];
    names.front() = parts[1];
  }
}

// Walks the text once, cutting a token at each separator. Example: 'this.list[2].x' drops 'this'
// before its dot and gives list, 2, x with kinds NAME, SQUARE, NAME. The '.' after ']' adds
// nothing because justClosed shows the token before it was already stored.
bool DebugCompile::CheckObjPath(std::vector<std::string>& out) {
  kinds.clear();
  size_t tokenStart = 0;
  bool inside = false;
  bool justClosed = false;
  int32_t pending = DEBUG_PATH_NAME;
  auto token = [&](size_t end) { return std::string(m_text + tokenStart, end - tokenStart); };
  auto append = [&](std::string name, int32_t kind) {
    out.push_back(std::move(name));
    kinds.push_back(kind);
  };
  for (size_t i = 0; i < m_length; ++i) {
    const char c = m_text[i];
    if (c == '.') {
      // A leading dot, or a dot inside an open subscript, makes the whole path invalid.
      if (inside || i == 0) return false;
      std::string name = token(i);
      if (!justClosed && name != "this") append(std::move(name), pending);
      pending = DEBUG_PATH_NAME;
      justClosed = false;
      tokenStart = i + 1;
    } else if (c == '[' || c == '<') {
      // A bracket may not open the text, end it, or nest inside another subscript.
      if (inside || i == 0 || i + 1 == m_length) return false;
      std::string name = token(i);
      if (name == "this") return false;
      if (!justClosed) append(std::move(name), pending);
      tokenStart = i + 1;
      inside = true;
    } else if (c == ']' || c == '>') {
      if (!inside) return false;
      std::string subscript = token(i);
      if (subscript == "this") return false;
      // The closing character alone picks the kind, square or angle.
      const int32_t kind = c == ']' ? DEBUG_PATH_SQUARE : DEBUG_PATH_ANGLE;
      append(std::move(subscript), kind);
      pending = kind;
      tokenStart = i + 1;
      justClosed = true;
      inside = false;
    }
  }
  // The trailing token is stored unless the text ended right after a closing bracket.
  if (!justClosed) append(token(m_length), pending);
  return true;
}

namespace {

// Any base other than 2, 8 or 16 falls back to decimal digits; the unsigned char cast keeps
// negative char values away from isxdigit and isdigit.
bool IsDigitOf(char c, int base) {
  switch (base) {
    case 2: return c == '0' || c == '1';
    case 8: return c >= '0' && c <= '7';
    case 16: return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    default: return std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
}

}  // namespace

// Returns 6, 7 or 8 for false, true and null; 2, 3 or 4 for 0b, 0o and 0x literals; 5 for a
// decimal with one dot; 1 for a decimal integer, an empty string or a null pointer; and 0 for
// anything else.
int32_t CheckNum(const char* text) {
  if (text == nullptr) return 1;
  if (std::strcmp(text, "false") == 0) return 6;
  if (std::strcmp(text, "true") == 0) return 7;
  if (std::strcmp(text, "null") == 0) return 8;
  const size_t length = std::strlen(text);
  // A prefix needs at least one digit after it: '0x' alone falls to the decimal check and fails on
  // the 'x', and a sign is never allowed before a prefix.
  if (length >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    const int base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    for (size_t i = 2; i < length; ++i) {
      if (!IsDigitOf(text[i], base)) return 0;
    }
    return base == 16 ? 4 : base == 8 ? 3 : 2;
  }
  size_t i = 0;
  // A lone '-' is rejected; one leading '-' before digits is allowed.
  if (text[0] == '-') {
    if (length == 1) return 0;
    i = 1;
  }
  const size_t first = i;
  bool dot = false;
  for (; i < length; ++i) {
    if (text[i] == '.') {
      // A second dot, or a dot right after the sign, gives 0: '.5' and '-.5' fail, while '5.'
      // returns 5.
      if (dot || i == first) return 0;
      dot = true;
    } else if (!IsDigitOf(text[i], 10)) {
      return 0;
    }
  }
  return dot ? 5 : 1;
}

int32_t PathIsContainer(const std::string& text, std::string& textOut, int64_t& numberOut) {
  // A lone '"' passes as both front and back quote, and the size check turns it into an empty
  // string.
  if (!text.empty() && text.front() == '"' && text.back() == '"') {
    textOut = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    return DEBUG_SUBSCRIPT_STRING;
  }
  switch (CheckNum(text.c_str())) {
    // For example, '010' yields 8 and '-5' yields -5 after the cast.
    case 1:
      // strtoull takes a leading '-' as the two's complement and, with base
      // 0, a leading 0 as octal.
      numberOut = static_cast<int64_t>(std::strtoull(text.c_str(), nullptr, 0));
      return DEBUG_SUBSCRIPT_INTEGER;
    // The two-character prefix is skipped, so strtoull reads only the digits CheckNum already
    // checked for this base.
    case 2: numberOut = static_cast<int64_t>(std::strtoull(text.c_str() + 2, nullptr, 2)); return DEBUG_SUBSCRIPT_INTEGER;
    case 3: numberOut = static_cast<int64_t>(std::strtoull(text.c_str() + 2, nullptr, 8)); return DEBUG_SUBSCRIPT_INTEGER;
    case 4: numberOut = static_cast<int64_t>(std::strtoull(text.c_str() + 2, nullptr, 16)); return DEBUG_SUBSCRIPT_INTEGER;
    case 5: {
      const float value = std::strtof(text.c_str(), nullptr);
      // The float's bit pattern is stored, not its value; a negative float's set sign bit makes
      // the int32_t negative, so widening sign-extends it.
      numberOut = static_cast<int64_t>(std::bit_cast<int32_t>(value));
      return DEBUG_SUBSCRIPT_FLOAT;
    }
    // true, false, null and malformed text all end up here.
    default: return DEBUG_SUBSCRIPT_OTHER;
  }
}
