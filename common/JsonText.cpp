// JSON text: the lenient, non-recursive reader and the compact writer.
//
// The reader drives three explicit stacks that it does not keep in step:
//   states      0 = inside an object, expecting a key; 2 = inside an array;
//               6 = a colon was read, the next value belongs to the top key;
//   containers  the open object and array nodes; every entry holds one
//               reference of its own, so a container that no parent took over
//               (a duplicate member, an element offered to an object) is
//               still filled and then released when it is closed or when the
//               reading ends, and never leaks;
//   keys        the pending member names.
// Nesting depth costs heap memory for these stacks, never call-stack depth.
#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Charset.h"
#include "Json.h"
#include "StringUtil.h"

namespace QM_CUSTOM_JSON {

namespace {

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool IsFloatingMark(char c) { return c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The value of [at, end) when it is a short plain decimal: an optional minus,
// digits, a point and digits, at most 15 digits in all. Its digits are then
// an integer below 2^53 and its scale a power of ten up to 10^15, both exact
// as doubles, so one division rounds it just as a full conversion does. False
// for any other form (left to the full conversion).
bool ReadShortDecimal(const char* at, const char* end, double& value) {
  static constexpr double kScales[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = at < end && *at == '-';
  if (negative) ++at;
  uint64_t digitsValue = 0;
  int32_t digits = 0;
  int32_t fraction = -1;  // digits after the point; -1 before it
  for (; at < end; ++at) {
    if (*at >= '0' && *at <= '9') {
      if (++digits > 15) return false;
      digitsValue = digitsValue * 10 + static_cast<uint64_t>(*at - '0');
      if (fraction >= 0) ++fraction;
    } else if (*at == '.' && fraction < 0 && digits > 0) {
      fraction = 0;
    } else {
      return false;
    }
  }
  if (fraction <= 0) return false;
  const double magnitude = static_cast<double>(digitsValue) / kScales[fraction];
  value = negative ? -magnitude : magnitude;
  return true;
}

// Four hexadecimal digits at [at, end) into unit; false when there are fewer.
bool ReadHex4(const char* at, const char* end, uint32_t& unit) {
  if (end - at < 4) return false;
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(at[i]);
    if (digit < 0) return false;
    unit = (unit << 4) | static_cast<uint32_t>(digit);
  }
  return true;
}

// The escape \uXXXX, the cursor standing after the u: appends the UTF-8 form
// of the code point. A high surrogate joins the low one of a directly
// following \uXXXX; a surrogate without its partner becomes U+FFFD. Without
// four hexadecimal digits the escape is dropped like any unknown escape and
// what follows is read as text.
void ReadUnicodeEscape(StrPoint& p, std::string& out) {
  uint32_t unit;
  if (!ReadHex4(p.cur, p.end, unit)) return;
  p.cur += 4;
  uint32_t codePoint = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    uint32_t low;
    if (p.end - p.cur >= 6 && p.cur[0] == '\\' && p.cur[1] == 'u' && ReadHex4(p.cur + 2, p.end, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      p.cur += 6;
    } else {
      codePoint = 0xFFFD;
    }
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    codePoint = 0xFFFD;
  }
  char bytes[4];
  out.append(bytes, static_cast<size_t>(EncodeUTF8CodePoint(codePoint, bytes)));
}

// strtod in the "C" locale, so a host's decimal comma never changes a number.
bool ParseDouble(const char* text, double& value) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double d = cLocale != static_cast<locale_t>(0) ? strtod_l(text, &end, cLocale) : std::strtod(text, &end);
  if (end == text) return false;
  value = d;
  return true;
}

// The reader of Json::CreateJson.
class Reader {
 public:
  ~Reader() {
    for (JsonObject* node : containers_) node->Release();
  }

  JsonObject* Run(StrPoint& p) {
    for (;;) {
      SkipSpace(p);
      if (!Step(p, ReadToken(p))) break;
    }
    JsonObject* root = result_;
    result_ = nullptr;
    return root;
  }

 private:
  // Acts on one token; false ends the reading.
  bool Step(StrPoint& p, TokenType token) {
    switch (token) {
      case TOKEN_OBJECT_BEGIN:
      case TOKEN_ARRAY_BEGIN:
        return Open(token == TOKEN_OBJECT_BEGIN);
      case TOKEN_STRING:
        if (states_.empty()) return true;  // only the quote is consumed
        if (states_.back() == TOKEN_OBJECT_BEGIN) {
          keys_.emplace_back();
          ReadString(p, keys_.back());
          return true;
        } else {
          std::string text;
          ReadString(p, text);
          return PlaceValue(new JsonObjectString(std::move(text)));
        }
      case TOKEN_NUMBER: {
        if (!ExpectsValue()) return true;  // only the first character is skipped
        double value = 0.0;
        bool isFloating = false;
        ReadNumber(p, value, isFloating);
        if (isFloating) return PlaceValue(new JsonObjectNumber(value));
        long long integer;
        std::memcpy(&integer, &value, sizeof integer);
        return PlaceValue(new JsonObjectNumber(integer));
      }
      case TOKEN_NULL:
        return ExpectsValue() ? PlaceValue(new JsonObject()) : true;
      case TOKEN_TRUE:
      case TOKEN_FALSE:
        return ExpectsValue() ? PlaceValue(new JsonObjectBool(token == TOKEN_TRUE)) : true;
      case TOKEN_COLON:
        states_.push_back(TOKEN_COLON);
        return true;
      case TOKEN_COMMA:
        return true;
      case TOKEN_OBJECT_END:
      case TOKEN_ARRAY_END:
        // Either bracket closes the innermost container, whatever its kind.
        if (!states_.empty()) states_.pop_back();
        if (!containers_.empty()) {
          containers_.back()->Release();
          containers_.pop_back();
        }
        return true;
      case TOKEN_END:
        break;
    }
    return false;
  }

  // Whether the top state takes a value (inside an array, or after a colon).
  bool ExpectsValue() const {
    return !states_.empty() && (states_.back() == TOKEN_ARRAY_BEGIN || states_.back() == TOKEN_COLON);
  }

  // Places a value node (its one reference is handed over) by the top state,
  // which ExpectsValue() has confirmed. False ends the reading.
  bool PlaceValue(JsonObject* node) {
    if (states_.back() == TOKEN_ARRAY_BEGIN) {
      if (containers_.empty()) {
        node->Release();
        return false;
      }
      // An object takes no elements: the node is dropped, reading goes on.
      if (!containers_.back()->PushJsonObj(node)) node->Release();
      return true;
    }
    return PlaceMember(node);
  }

  // Places node under the top key of the top container (state 6). The node's
  // reference is handed over. A duplicate key keeps the first value and drops
  // this one; a top container that is no object ends the reading.
  bool PlaceMember(JsonObject* node) {
    if (containers_.empty() || keys_.empty()) {
      node->Release();
      return false;
    }
    JsonObject* top = containers_.back();
    if (!top->AddJsonObject(keys_.back(), node) && top->GetType() != JSON_TYPE_OBJECT) return false;
    keys_.pop_back();
    states_.pop_back();
    return true;
  }

  // A { or [ token. False ends the reading.
  bool Open(bool isObject) {
    TokenType newState = isObject ? TOKEN_OBJECT_BEGIN : TOKEN_ARRAY_BEGIN;
    if (states_.empty()) {
      // A new top-level container replaces an earlier one as the result.
      JsonObject* node = Make(isObject);
      if (result_ != nullptr) result_->Release();
      result_ = node;
      PushContainer(node);
      states_.push_back(newState);
      return true;
    }
    switch (states_.back()) {
      case TOKEN_OBJECT_BEGIN:
        // Where a key was expected: no node, only the state.
        states_.push_back(newState);
        return true;
      case TOKEN_ARRAY_BEGIN: {
        if (containers_.empty()) return false;
        JsonObject* node = Make(isObject);
        PushContainer(node);
        if (!containers_[containers_.size() - 2]->PushJsonObj(node)) node->Release();
        states_.push_back(newState);
        return true;
      }
      default: {  // after a colon
        if (containers_.empty() || keys_.empty()) return false;
        JsonObject* node = Make(isObject);
        node->AddRef();  // the stack's reference, whatever the parent does
        if (!PlaceMember(node)) {
          node->Release();
          return false;
        }
        containers_.push_back(node);
        states_.push_back(newState);
        return true;
      }
    }
  }

  static JsonObject* Make(bool isObject) {
    if (isObject) return new JsonObjectMap();
    return new JsonObjectArr();
  }

  void PushContainer(JsonObject* node) {
    node->AddRef();
    containers_.push_back(node);
  }

  std::vector<TokenType> states_;
  std::vector<JsonObject*> containers_;  // one reference held on each
  std::vector<std::string> keys_;
  JsonObject* result_ = nullptr;         // one reference, handed to the caller
};

}  // namespace

const char* FindStringStop(const char* from, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - from >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
    if (hits != 0) return from + __builtin_ctz(static_cast<unsigned>(hits));
    from += 16;
  }
#endif
  while (from < end && *from != '"' && *from != '\\') ++from;
  return from;
}

void ReadString(StrPoint& p, std::string& out) {
  const char* run = p.cur;  // start of the plain bytes not yet appended
  while (p.cur < p.end) {
    p.cur = FindStringStop(p.cur, p.end);
    if (p.cur == p.end) break;
    if (*p.cur == '"') {
      out.append(run, static_cast<size_t>(p.cur - run));
      ++p.cur;
      return;
    }
    out.append(run, static_cast<size_t>(p.cur - run));
    ++p.cur;
    if (p.cur >= p.end) return;  // a backslash as the last character
    char escaped = *p.cur++;
    switch (escaped) {
      case '"':
      case '/':
      case '\\': out += escaped; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': ReadUnicodeEscape(p, out); break;
      default: break;  // an unknown escape loses both characters
    }
    run = p.cur;
  }
  out.append(run, static_cast<size_t>(p.cur - run));
}

void ReadNumber(StrPoint& p, double& value, bool& isFloating) {
  const char* start = p.cur - 1;  // ReadToken consumed the first character
  const char* q = start;
  bool floating = false;
  while (q < p.end && IsNumberChar(*q)) {
    if (IsFloatingMark(*q)) floating = true;
    ++q;
  }
  p.cur = q;
  // The longest number at the start of the run is converted, in place; only
  // what from_chars refuses (a value beyond the range of a double, say) goes
  // through strtod on a NUL-terminated copy, which decides as before.
  if (floating) isFloating = true;
  if (!floating) {
    // The usual integer, a minus and at most 18 digits, cannot overflow: its
    // digits are summed as they stand.
    const char* digits = start + (*start == '-' ? 1 : 0);
    if (q > digits && q - digits <= 18) {
      uint64_t magnitude = 0;
      const char* at = digits;
      for (; at < q && *at >= '0' && *at <= '9'; ++at) magnitude = magnitude * 10 + static_cast<uint64_t>(*at - '0');
      if (at == q) {
        const auto integer = static_cast<int64_t>(digits != start ? 0 - magnitude : magnitude);
        std::memcpy(&value, &integer, sizeof value);
        return;
      }
    }
    long long integer = 0;
    const std::from_chars_result r = std::from_chars(start, q, integer);
    if (r.ec == std::errc::invalid_argument) return;
    if (r.ec == std::errc()) {
      std::memcpy(&value, &integer, sizeof value);
      return;
    }
    // Beyond the signed 64-bit range: read as a floating number.
    isFloating = true;
  }
  double d = 0;
  if (ReadShortDecimal(start, q, d)) {
    value = d;
    return;
  }
  const std::from_chars_result r = std::from_chars(start, q, d);
  if (r.ec == std::errc()) {
    value = d;
    return;
  }
  size_t length = static_cast<size_t>(q - start);
  std::string text(start, length);
  if (ParseDouble(text.c_str(), d)) value = d;
}

void WriteString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the plain bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default:
        if (c >= 0x20) continue;
        escape = nullptr;
        break;
    }
    out.append(text, run, i - run);
    run = i + 1;
    if (escape != nullptr) {
      out += escape;
    } else {
      // Other control bytes would make the text invalid JSON.
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(unicode, sizeof unicode);
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void WriteNumber(std::string& out, double value, bool isFloating) {
  // Fixed notation of the largest double: 309 digits, sign, point, 4 decimals.
  char buffer[400];
  std::to_chars_result r;
  if (isFloating) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(value)) {
      out += "null";
      return;
    }
    // The same text as printf "%.4lf", independent of the locale.
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
  } else {
    long long integer;
    std::memcpy(&integer, &value, sizeof integer);
    r = std::to_chars(buffer, buffer + sizeof buffer, integer);
  }
  if (r.ec == std::errc()) out.append(buffer, r.ptr);
}

JsonObject* Json::CreateJson(const char* text) {
  if (text == nullptr) return nullptr;
  StrPoint p{text, text + std::strlen(text)};
  Reader reader;
  return reader.Run(p);
}

std::string Json::CreateString(JsonObject* root) {
  std::string out;
  if (root == nullptr) return out;
  // One stack of (token, node, key) items: the token, node and key stacks of
  // the design kept together. Keys point into the tree, which is only read.
  struct Item {
    WriteToken token;
    const JsonObject* node;
    const std::string* key;
  };
  std::vector<Item> stack;
  stack.push_back({WRITE_ELEMENT, root, nullptr});
  bool comma = false;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.token == WRITE_OBJECT_END) {
      out += '}';
      continue;
    }
    if (item.token == WRITE_ARRAY_END) {
      out += ']';
      continue;
    }
    if (comma) out += ',';
    comma = true;
    if (item.token == WRITE_MEMBER) {
      WriteString(out, *item.key);
      out += ':';
    }
    const JsonObject* node = item.node;
    switch (node->GetType()) {
      case JSON_TYPE_BOOL:
        out += node->AsBool() ? "true" : "false";
        break;
      case JSON_TYPE_NUMBER: {
        const auto* number = static_cast<const JsonObjectNumber*>(node);
        uint64_t bits = number->GetBits();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        WriteNumber(out, value, number->IsDouble());
        break;
      }
      case JSON_TYPE_STRING:
        WriteString(out, static_cast<const JsonObjectString*>(node)->GetText());
        break;
      case JSON_TYPE_OBJECT: {
        const auto& members = static_cast<const JsonObjectMap*>(node)->GetMembers();
        out += '{';
        stack.push_back({WRITE_OBJECT_END, nullptr, nullptr});
        // Pushed in ascending order, so written in descending order.
        for (const auto& member : members) stack.push_back({WRITE_MEMBER, member.second, &member.first});
        if (!members.empty()) comma = false;
        break;
      }
      case JSON_TYPE_ARRAY: {
        int size = node->Size();
        out += '[';
        stack.push_back({WRITE_ARRAY_END, nullptr, nullptr});
        for (int i = size - 1; i >= 0; --i) {
          stack.push_back({WRITE_ELEMENT, node->GetArrayValue(static_cast<unsigned int>(i)), nullptr});
        }
        if (size > 0) comma = false;
        break;
      }
      default:
        out += "null";
        break;
    }
  }
  return out;
}

}  // namespace QM_CUSTOM_JSON
