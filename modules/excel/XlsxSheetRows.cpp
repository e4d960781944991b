#include "XlsxSheetRows.h"

#include <cstring>
#include <functional>
#include <set>

#include "ByteSet.h"
#include "XlsxNames.h"

namespace xlsx {

namespace {

// Character classes by table: the reader asks them of every byte.
constexpr ByteSet kBlanks = MakeByteSet(" \t\n\r");

bool IsBlank(char ch) { return InByteSet(kBlanks, ch); }

bool IsNameStart(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == ':';
}

bool IsNameChar(char ch) { return IsNameStart(ch) || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.'; }

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The characters that end a run of plain character data: the stop
// character, and what the decoding must look at (an entity, a line end, a
// blank in an attribute value, and what it refuses: "<" and NUL).
using namespace std::string_view_literals;
constexpr ByteSet kTextStops = MakeByteSet("<&\r\0"sv);
constexpr ByteSet kQuoteStops = MakeByteSet("\"&\r<\0 \t\n"sv);
constexpr ByteSet kApostropheStops = MakeByteSet("'&\r<\0 \t\n"sv);

// A cursor over the text; every step answers false on what is not plain.
class Lexer {
 public:
  // keep: whether attribute values are handed on (a check reads them only).
  Lexer(std::string_view text, bool keep) : m_text(text), m_keep(keep) {}

  size_t Position() const { return m_at; }
  bool AtEnd() const { return m_at >= m_text.size(); }

  void SkipBlanks() {
    while (m_at < m_text.size() && IsBlank(m_text[m_at])) ++m_at;
  }
  // Takes word when the text goes on with it.
  bool Take(std::string_view word) {
    if (m_text.size() - m_at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (m_text[m_at + i] != word[i]) return false;
    }
    m_at += word.size();
    return true;
  }
  // Takes ch when the text goes on with it.
  bool Take(char ch) {
    if (m_at >= m_text.size() || m_text[m_at] != ch) return false;
    ++m_at;
    return true;
  }
  // Takes "<name" followed by a blank, "/" or ">".
  bool TakeOpen(std::string_view name) {
    const size_t at = m_at;
    if (!Take('<') || !Take(name) || AtEnd() || !(IsBlank(m_text[m_at]) || m_text[m_at] == '/' || m_text[m_at] == '>')) {
      m_at = at;
      return false;
    }
    return true;
  }
  // Takes "</name" blanks ">".
  bool TakeClose(std::string_view name) {
    const size_t at = m_at;
    if (!Take("</") || !Take(name)) {
      m_at = at;
      return false;
    }
    SkipBlanks();
    if (Take('>')) return true;
    m_at = at;
    return false;
  }
  // The attributes of a start tag, up to and with its ">" or "/>".
  bool Attributes(XmlAttributes& out, bool& empty) {
    out.clear();
    for (;;) {
      const size_t before = m_at;
      SkipBlanks();
      if (Take("/>")) {
        empty = true;
        return true;
      }
      if (Take('>')) {
        empty = false;
        return true;
      }
      if (m_at == before || AtEnd() || !IsNameStart(m_text[m_at])) return false;
      const size_t nameAt = m_at;
      while (m_at < m_text.size() && IsNameChar(m_text[m_at])) ++m_at;
      const std::string_view name = std::string_view(m_text.data() + nameAt, m_at - nameAt);
      SkipBlanks();
      if (!Take('=')) return false;
      SkipBlanks();
      if (AtEnd() || (m_text[m_at] != '"' && m_text[m_at] != '\'')) return false;
      const char quote = m_text[m_at++];
      std::string* value = m_keep ? &out.emplace_back(name, std::string()).second : nullptr;
      if (!Text(quote, true, value) || !Take(quote)) return false;
    }
  }
  // Character data up to stop (not taken), decoded as the document parser
  // decodes it into out (null: only checked); false on what it would keep
  // as written or refuse.
  bool Text(char stop, bool attribute, std::string* out) {
    const ByteSet& stops = attribute ? (stop == '"' ? kQuoteStops : kApostropheStops) : kTextStops;
    for (;;) {
      const size_t begin = m_at;
      while (m_at < m_text.size() && !InByteSet(stops, m_text[m_at])) ++m_at;
      if (out != nullptr) out->append(m_text.data() + begin, m_at - begin);
      if (AtEnd()) return false;
      const char ch = m_text[m_at];
      if (ch == stop) return true;
      if (ch == '<' || ch == '\0') return false;
      ++m_at;
      if (ch == '&') {
        if (!Entity(out)) return false;
      } else if (ch == '\r') {
        if (m_at < m_text.size() && m_text[m_at] == '\n') ++m_at;
        if (out != nullptr) *out += attribute ? ' ' : '\n';
      } else if (out != nullptr) {
        *out += ' ';  // a blank in an attribute value
      }
    }
  }
  // Skips to the end of an element whose name was taken, with its content
  // of text only; answers the element's text as written.
  bool SkipTextElement(std::string_view name, size_t start, std::string_view& element) {
    XmlAttributes attributes;
    bool empty = false;
    if (!Attributes(attributes, empty)) return false;
    if (!empty && (!Text('<', false, nullptr) || !TakeClose(name))) return false;
    element = std::string_view(m_text.data() + start, m_at - start);
    return true;
  }

 private:
  bool Entity(std::string* out) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    for (const auto& [name, ch] : kNamed) {
      if (Take(name)) {
        if (out != nullptr) *out += ch;
        return true;
      }
    }
    if (!Take('#')) return false;
    const bool hex = Take('x');
    uint32_t code = 0;
    size_t digits = 0;
    for (; m_at < m_text.size() && digits < 8; ++m_at, ++digits) {
      const char ch = m_text[m_at];
      uint32_t digit = 0;
      if (ch >= '0' && ch <= '9') {
        digit = static_cast<uint32_t>(ch - '0');
      } else if (hex && ch >= 'a' && ch <= 'f') {
        digit = static_cast<uint32_t>(ch - 'a' + 10);
      } else if (hex && ch >= 'A' && ch <= 'F') {
        digit = static_cast<uint32_t>(ch - 'A' + 10);
      } else {
        break;
      }
      code = code * (hex ? 16 : 10) + digit;
    }
    if (digits == 0 || code == 0 || code > 0x10FFFF || !Take(';')) return false;
    if (out != nullptr) AppendUtf8(*out, code);
    return true;
  }

  std::string_view m_text;
  size_t m_at = 0;
  bool m_keep;
};

// Skips a comment, a processing instruction or a CDATA section at the
// cursor; false when none is there or it does not end.
bool SkipMarkup(std::string_view text, size_t& at) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"<!--", "-->"}, {"<?", "?>"}, {"<![CDATA[", "]]>"}};
  for (const auto& [open, close] : kKinds) {
    if (text.compare(at, open.size(), open) != 0) continue;
    const size_t end = text.find(close, at + open.size());
    if (end == std::string_view::npos) return false;
    at = end + close.size();
    return true;
  }
  return false;
}

// Skips a tag at the cursor ("<" taken by the caller's check), quoted
// values included; answers whether it was an end tag and an empty one.
bool SkipTag(std::string_view text, size_t& at, bool& end, bool& empty, std::string_view& name) {
  end = text.compare(at, 2, "</") == 0;
  size_t p = at + (end ? 2 : 1);
  const size_t nameAt = p;
  while (p < text.size() && (IsNameChar(text[p]) || static_cast<unsigned char>(text[p]) >= 0x80)) ++p;
  name = text.substr(nameAt, p - nameAt);
  if (name.empty()) return false;
  char quote = 0;
  for (; p < text.size(); ++p) {
    const char ch = text[p];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      empty = !end && text[p - 1] == '/';
      at = p + 1;
      return true;
    } else if (ch == '<') {
      return false;
    }
  }
  return false;
}

}  // namespace

const std::string* FindAttribute(const XmlAttributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool DeclaredEncoding(std::string_view part, size_t& at, size_t& length) {
  size_t p = part.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (part.compare(p, 5, "<?xml") != 0 || p + 5 >= part.size() || !IsBlank(part[p + 5])) return false;
  const size_t end = part.find('?', p + 5);
  const std::string_view declaration = part.substr(0, end == std::string_view::npos ? part.size() : end);
  p = declaration.find("encoding", p + 5);
  if (p == std::string_view::npos) return false;
  p += 8;
  while (p < declaration.size() && IsBlank(declaration[p])) ++p;
  if (p >= declaration.size() || declaration[p] != '=') return false;
  ++p;
  while (p < declaration.size() && IsBlank(declaration[p])) ++p;
  if (p >= declaration.size() || (declaration[p] != '"' && declaration[p] != '\'')) return false;
  const char quote = declaration[p++];
  const size_t nameAt = p;
  while (p < declaration.size() &&
         (IsNameChar(declaration[p]) || static_cast<unsigned char>(declaration[p]) >= 0x80)) {
    ++p;
  }
  if (p >= declaration.size() || declaration[p] != quote) return false;
  at = nameAt;
  length = p - nameAt;
  return true;
}

bool IsUtf8Name(std::string_view name) {
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
  std::string folded;
  for (const char ch : name) folded += lower(ch);
  return folded == "utf-8" || folded == "utf8";
}

bool FindSheetRows(std::string_view part, size_t& contentBegin, size_t& contentEnd, std::string& prefix) {
  // A part in another encoding is left to the parser.
  size_t nameAt = 0;
  size_t nameLength = 0;
  if (DeclaredEncoding(part, nameAt, nameLength) && !IsUtf8Name(part.substr(nameAt, nameLength))) return false;
  if (part.size() >= 2 && (static_cast<unsigned char>(part[0]) == 0xFE || static_cast<unsigned char>(part[0]) == 0xFF ||
                           part[0] == '\0' || part[1] == '\0')) {
    return false;  // UTF-16 or UTF-32
  }
  size_t at = part.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  // Down to the root's children: the first "sheetData" among them. The
  // root's elements may carry a prefix the root binds to the main
  // namespace; names without one are taken as they are.
  uint32_t depth = 0;
  bool root = false;
  std::set<std::string, std::less<>> mainPrefixes;  // each with its ":"
  // The prefixes (each with its ":") that the start tag from tagAt, whose
  // name was read, binds to the main namespace; false when its attributes
  // are not of the plain form.
  auto mainPrefixesOf = [&part](size_t tagAt, std::string_view name, size_t tagEnd, std::set<std::string, std::less<>>& out) {
    const size_t from = tagAt + 1 + name.size();
    Lexer lexer(part.substr(from, tagEnd - from), true);
    XmlAttributes attributes;
    bool empty = false;
    if (!lexer.Attributes(attributes, empty)) return false;
    for (const auto& [attribute, value] : attributes) {
      if (attribute.size() > 6 && attribute.compare(0, 6, "xmlns:") == 0 && value == kMainNs) {
        out.insert(std::string(attribute.substr(6)) + ":");
      }
    }
    return true;
  };
  while (at < part.size()) {
    const size_t lt = part.find('<', at);
    if (lt == std::string_view::npos) return false;
    at = lt;
    if (part.compare(at, 2, "<!") == 0 || part.compare(at, 2, "<?") == 0) {
      if (!SkipMarkup(part, at)) return false;
      continue;
    }
    const size_t tagAt = at;
    bool end = false;
    bool empty = false;
    std::string_view name;
    if (!SkipTag(part, at, end, empty, name)) return false;
    if (end) {
      if (depth == 0) return false;
      if (--depth == 0) return false;  // the root closed without one
      continue;
    }
    if (depth == 0) {
      if (root || empty || !mainPrefixesOf(tagAt, name, at, mainPrefixes)) return false;
      const size_t colon = name.find(':');
      const std::string_view local = name.substr(colon == std::string_view::npos ? 0 : colon + 1);
      const std::string_view rootPrefix = name.substr(0, colon == std::string_view::npos ? 0 : colon + 1);
      if (local != "worksheet" || (!rootPrefix.empty() && mainPrefixes.count(rootPrefix) == 0)) {
        return false;
      }
      root = true;
      depth = 1;
      continue;
    }
    if (depth == 1) {
      const size_t colon = name.find(':');
      const std::string_view local = name.substr(colon == std::string_view::npos ? 0 : colon + 1);
      const std::string_view dataPrefix = name.substr(0, colon == std::string_view::npos ? 0 : colon + 1);
      if (local == "sheetData" && (dataPrefix.empty() || mainPrefixes.count(dataPrefix) != 0)) {
        // A namespace declared in the rows could give their names another
        // meaning: such rows are the parser's.
        if (empty || part.substr(tagAt, at - tagAt).find("xmlns") != std::string_view::npos) return false;
        prefix = std::string(dataPrefix);
        contentBegin = at;
        size_t closeAt = 0;
        if (!ReadSheetRows(part.substr(at), true, nullptr, &closeAt, prefix) ||
            part.substr(at, closeAt).find("xmlns") != std::string_view::npos) {
          return false;
        }
        contentEnd = at + closeAt;
        return true;
      }
    }
    if (!empty) ++depth;
  }
  return false;
}

bool ReadSheetRows(std::string_view content, bool closed, SheetRowsVisitor* visitor, size_t* closeAt,
                   std::string_view prefix) {
  Lexer lexer(content, visitor != nullptr);
  // The names with their prefix, made once; the steps below see views.
  const std::string p(prefix);
  const std::string names[] = {p + "sheetData", p + "row", p + "c", p + "v", p + "f", p + "is", p + "t"};
  const std::string_view sheetData = names[0], row = names[1], c = names[2], v = names[3], f = names[4], is = names[5],
                         t = names[6];
  XmlAttributes attributes;
  std::string text;
  // A check decodes every text without keeping any.
  std::string* const textOut = visitor != nullptr ? &text : nullptr;
  for (;;) {
    lexer.SkipBlanks();
    if (closeAt != nullptr) *closeAt = lexer.Position();
    if (closed ? lexer.TakeClose(sheetData) : lexer.AtEnd()) return true;
    bool empty = false;
    if (!lexer.TakeOpen(row) || !lexer.Attributes(attributes, empty)) return false;
    if (visitor != nullptr && !visitor->Row(attributes)) return false;
    if (empty) continue;
    for (;;) {
      lexer.SkipBlanks();
      if (lexer.TakeClose(row)) break;
      if (!lexer.TakeOpen(c) || !lexer.Attributes(attributes, empty)) return false;
      if (visitor != nullptr && !visitor->Cell(attributes)) return false;
      while (!empty) {
        lexer.SkipBlanks();
        if (lexer.TakeClose(c)) break;
        const size_t start = lexer.Position();
        std::string_view element;
        bool childEmpty = false;
        text.clear();
        if (lexer.TakeOpen(v)) {
          if (!lexer.Attributes(attributes, childEmpty)) return false;
          if (!childEmpty && (!lexer.Text('<', false, textOut) || !lexer.TakeClose(v))) return false;
          if (visitor != nullptr) visitor->Value(text);
        } else if (lexer.TakeOpen(f)) {
          if (!lexer.SkipTextElement(f, start, element)) return false;
          if (visitor != nullptr) visitor->Formula(element);
        } else if (lexer.TakeOpen(is)) {
          if (!lexer.Attributes(attributes, childEmpty)) return false;
          if (!childEmpty) {
            lexer.SkipBlanks();
            if (lexer.TakeOpen(t)) {
              bool textEmpty = false;
              if (!lexer.Attributes(attributes, textEmpty)) return false;
              if (!textEmpty && (!lexer.Text('<', false, textOut) || !lexer.TakeClose(t))) return false;
              lexer.SkipBlanks();
            }
            if (!lexer.TakeClose(is)) return false;
          }
          if (visitor != nullptr) visitor->InlineText(text);
        } else {
          return false;
        }
      }
      if (visitor != nullptr) visitor->CellEnd();
    }
  }
}

}  // namespace xlsx
