// The lexer of QMCompile3: one pass over the text, no allocation. The token's
// text is copied into the fixed token buffer; a token that would need more
// than 2047 bytes stops with CS_ERROR at that point, its first 2047 bytes in
// the buffer.
//
// Input the parser could not place reliably is reported here, at the line
// where the token began: a token over the length limit, a string or block
// comment that the end of the text leaves open (which would otherwise take
// the rest of the file with it), and an integer literal beyond 64 bits.
// Other lexical errors answer CS_ERROR and the parser names the token.
#include <array>
#include <cstring>

#include "QMCompile3.h"
#include "StringUtil.h"

namespace {

// Bytes that end a word and stay for the next token. ':' (unless "::") and
// '/' (unless in path mode) end a word as well; the word loop tests those.
constexpr std::array<bool, 256> MakeWordStops() {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'\t', '\n', ' ', '"', '%', '&', '(', ')', '*', '+', ',', '-', ';', '<',
                          '=', '>', '[', ']', '^', '{', '|', '}'}) {
    stops[c] = true;
  }
  return stops;
}
constexpr std::array<bool, 256> kWordStops = MakeWordStops();

struct Keyword {
  const char* text;
  COMPILE_STATE code;
};

// In the order they are compared.
constexpr Keyword kKeywords[] = {
    {"var", CS_VAR},
    {"class", CS_CLASS},
    {"function", CS_FUNCTION},
    {"print", CS_PRINT},
    {"if", CS_IF},
    {"else", CS_ELSE},
    {"switch", CS_SWITCH},
    {"case", CS_CASE},
    {"default", CS_DEFAULT},
    {"while", CS_WHILE},
    {"do", CS_DO},
    {"for", CS_FOR},
    {"break", CS_BREAK},
    {"continue", CS_CONTINUE},
    {"foreach", CS_FOREACH},
    {"foreach_reverse", CS_FOREACH_REVERSE},
    {"foreach_del", CS_FOREACH_DEL},
    {"return", CS_RETURN},
    {"new", CS_NEW},
    {"virtual", CS_VIRTUAL},
    {"try", CS_TRY},
    {"catch", CS_CATCH},
    {"finally", CS_FINALLY},
    {"const", CS_CONST},
    {"import", CS_IMPORT},
    {"extends", CS_EXTENDS},
    {"module", CS_MODULE},
    {"super", CS_SUPER},
    {"@jit", CS_JIT},
    {"@logger", CS_LOGGER},
};

// The byte a string escape stands for, or 0 when the escape is not decoded.
char StringEscape(char c) {
  switch (c) {
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace

COMPILE_STATE QMCompile3::ReportLexError(const char* format) {
  m_token[m_tokenLength] = '\0';
  SetLastErr(format, m_displayName.c_str(), m_tokenLine, m_token);
  m_lexFailed = true;
  return CS_ERROR;
}

bool QMCompile3::AppendToken(int byte) {
  if (m_tokenLength >= kTokenBufferSize - 1) {
    m_token[m_tokenLength] = '\0';
    static_assert(kTokenBufferSize - 1 == 2047, "the message names the limit");
    ReportLexError("[%s:%d] \"%s\" : token longer than 2047 bytes!");
    return false;
  }
  m_token[m_tokenLength++] = static_cast<char>(byte);
  return true;
}

COMPILE_STATE QMCompile3::ReadCommand(bool pathMode) {
  while (m_cursor < m_end) {
    const char c = *m_cursor;
    if (c == '\n') {
      ++m_line;
    } else if (c != '\t' && c != '\r' && c != ' ') {
      break;
    }
    ++m_cursor;
  }
  // Also at the end: pushing the end back stays at the end.
  m_tokenStart = m_cursor;
  m_tokenLine = m_line;
  if (m_cursor >= m_end) {
    m_token[m_tokenLength] = '\0';
    return CS_END;
  }

  // The byte at offset k from the cursor, or -1 at or past the end.
  auto ahead = [this](ptrdiff_t k) -> int {
    return m_cursor + k < m_end ? static_cast<unsigned char>(m_cursor[k]) : -1;
  };
  // Ends the token text and answers the token's code.
  auto finish = [this](COMPILE_STATE code) {
    m_token[m_tokenLength] = '\0';
    return code;
  };

  const unsigned char first = static_cast<unsigned char>(*m_cursor);
  if (first == '/' && !pathMode) {
    if (!AppendToken('/')) return CS_ERROR;
    ++m_cursor;
    if (m_cursor >= m_end) return finish(CS_ERROR);
    if (*m_cursor == '*') {
      ++m_cursor;
      return finish(CS_BLOCK_COMMENT);
    }
    if (*m_cursor == '/') {
      ++m_cursor;
      return finish(CS_LINE_COMMENT);
    }
    if (*m_cursor == '=') {
      if (!AppendToken('=')) return CS_ERROR;
      ++m_cursor;
      return finish(CS_DIV_ASSIGN);
    }
    return finish(CS_DIV);
  }

  switch (first) {
    case '(': case ')': case ',': case ';': case '[': case ']': case '{': case '}': case '~': {
      if (!AppendToken(first)) return CS_ERROR;
      ++m_cursor;
      switch (first) {
        case '(': return finish(CS_LPAREN);
        case ')': return finish(CS_RPAREN);
        case ',': return finish(CS_COMMA);
        case ';': return finish(CS_SEMICOLON);
        case '[': return finish(CS_LBRACKET);
        case ']': return finish(CS_RBRACKET);
        case '{': return finish(CS_LBRACE);
        case '}': return finish(CS_RBRACE);
        default: return finish(CS_BIT_NOT);
      }
    }
    case '!': case '%': case '*': case '^': case '&': case '|': case '+': case '-': case '=':
    case '<': case '>': {
      // "+", "-" and "=" as the last byte of the text are an error.
      if ((first == '+' || first == '-' || first == '=') && ahead(1) < 0) {
        if (!AppendToken(first)) return CS_ERROR;
        ++m_cursor;
        return finish(CS_ERROR);
      }
      if (!AppendToken(first)) return CS_ERROR;
      ++m_cursor;
      const int second = ahead(0);
      // Takes the second byte into the operator.
      auto take = [&](COMPILE_STATE code) -> COMPILE_STATE {
        if (!AppendToken(second)) return CS_ERROR;
        ++m_cursor;
        return finish(code);
      };
      switch (first) {
        case '!': return second == '=' ? take(CS_NOT_EQUAL) : finish(CS_NOT);
        case '%': return second == '=' ? take(CS_MOD_ASSIGN) : finish(CS_MOD);
        case '*': return second == '=' ? take(CS_MUL_ASSIGN) : finish(CS_MUL);
        case '^': return second == '=' ? take(CS_XOR_ASSIGN) : finish(CS_BIT_XOR);
        case '&':
          if (second == '=') return take(CS_AND_ASSIGN);
          return second == '&' ? take(CS_AND) : finish(CS_BIT_AND);
        case '|':
          if (second == '=') return take(CS_OR_ASSIGN);
          return second == '|' ? take(CS_OR) : finish(CS_BIT_OR);
        case '+':
          if (second == '=') return take(CS_ADD_ASSIGN);
          return second == '+' ? take(CS_INCREMENT) : finish(CS_ADD);
        case '-':
          if (second == '=') return take(CS_SUB_ASSIGN);
          return second == '-' ? take(CS_DECREMENT) : finish(CS_SUB);
        case '=': return second == '=' ? take(CS_EQUAL) : finish(CS_ASSIGN);
        case '<':
          if (second == '<') {
            if (!AppendToken('<')) return CS_ERROR;
            ++m_cursor;
            if (ahead(0) == '=') {
              if (!AppendToken('=')) return CS_ERROR;
              ++m_cursor;
              return finish(CS_SHL_ASSIGN);
            }
            return finish(CS_SHIFT_LEFT);
          }
          return second == '=' ? take(CS_LESS_EQUAL) : finish(CS_LESS);
        default:  // '>'
          if (second == '>') {
            if (!AppendToken('>')) return CS_ERROR;
            ++m_cursor;
            if (ahead(0) == '=') {
              if (!AppendToken('=')) return CS_ERROR;
              ++m_cursor;
              return finish(CS_SHR_ASSIGN);
            }
            return finish(CS_SHIFT_RIGHT);
          }
          return second == '=' ? take(CS_GREATER_EQUAL) : finish(CS_GREATER);
      }
    }
    case ':':
      if (ahead(1) != ':') {
        if (!AppendToken(':')) return CS_ERROR;
        ++m_cursor;
        return finish(CS_COLON);
      }
      break;  // "::" starts a word
    case '"':
      ++m_cursor;
      return ReadString();
    case '\'':
      ++m_cursor;
      return ReadChar();
    default:
      break;
  }

  // A word: everything up to a stop byte. "::" is taken whole; a carriage
  // return is skipped.
  while (m_cursor < m_end) {
    const unsigned char c = static_cast<unsigned char>(*m_cursor);
    if (c == ':') {
      if (ahead(1) != ':') break;
      if (!AppendToken(':')) return CS_ERROR;
      if (!AppendToken(':')) return CS_ERROR;
      m_cursor += 2;
      continue;
    }
    if ((c == '/' && !pathMode) || kWordStops[c]) break;
    if (c != '\r' && !AppendToken(c)) return CS_ERROR;
    ++m_cursor;
  }
  m_token[m_tokenLength] = '\0';
  if (!pathMode) {
    const int32_t kind = CheckNum();
    uint64_t ignored;
    if (kind >= NUM_DECIMAL && kind <= NUM_HEX && !ReadIntegerLiteral(m_token, kind, ignored)) {
      return ReportLexError("[%s:%d] \"%s\" : integer literal beyond 64 bits!");
    }
  }
  return CheckCommand(m_token);
}

COMPILE_STATE QMCompile3::ReadCommandNoNotes() {
  m_tokenLength = 0;
  for (;;) {
    const COMPILE_STATE code = ReadCommand(false);
    if (code == CS_LINE_COMMENT) {
      ReadNotes();
    } else if (code == CS_BLOCK_COMMENT) {
      if (!ReadNotesMulLine()) {
        std::memcpy(m_token, "/*", 3);
        m_tokenLength = 2;
        return ReportLexError("[%s:%d] \"%s\" : comment not closed, \"*/\" is missing!");
      }
    } else {
      m_token[m_tokenLength] = '\0';
      if (code != CS_END) m_lastToken.assign(m_token, static_cast<size_t>(m_tokenLength));
      return code;
    }
    m_tokenLength = 0;
  }
}

COMPILE_STATE QMCompile3::ReadString() {
  m_tokenLength = 0;
  while (m_cursor < m_end) {
    const char c = *m_cursor;
    if (c == '\\') {
      const char decoded = m_cursor + 1 < m_end ? StringEscape(m_cursor[1]) : 0;
      if (decoded != 0) {
        if (!AppendToken(decoded)) return CS_ERROR;
        m_cursor += 2;
      } else {
        if (!AppendToken('\\')) return CS_ERROR;  // kept as it is; the next byte is read normally
        ++m_cursor;
      }
      continue;
    }
    if (c == '"') {
      ++m_cursor;
      m_token[m_tokenLength] = '\0';
      return CS_STRING;
    }
    // A line break inside a string is part of it, and it is a line: the
    // tokens after it report their true line.
    if (!AppendToken(c)) return CS_ERROR;
    if (c == '\n') ++m_line;
    ++m_cursor;
  }
  return ReportLexError("[%s:%d] \"%s\" : string not closed, '\"' is missing!");
}

COMPILE_STATE QMCompile3::ReadChar() {
  m_tokenLength = 0;
  // The literal may look at the two bytes behind the end of the text (they
  // are never a quote) but never further.
  const char* const limit = m_end + 2;
  auto take = [&]() -> int {
    if (m_cursor >= limit) return -1;
    const char c = *m_cursor++;
    if (c == '\n') ++m_line;
    return static_cast<unsigned char>(c);
  };
  const int c0 = take();
  if (c0 < 0) {
    m_token[m_tokenLength] = '\0';
    return CS_ERROR;
  }
  if (!AppendToken(c0)) return CS_ERROR;
  if (c0 == '\\') {
    const int c1 = take();
    if (c1 < 0) {
      m_token[m_tokenLength] = '\0';
      return CS_ERROR;
    }
    if (!AppendToken(c1)) return CS_ERROR;
  }
  const int close = take();
  m_token[m_tokenLength] = '\0';
  return close == '\'' ? CS_CHAR : CS_ERROR;
}

void QMCompile3::ReadNotes() {
  while (m_cursor < m_end) {
    if (*m_cursor++ == '\n') {
      ++m_line;
      return;
    }
  }
}

bool QMCompile3::ReadNotesMulLine() {
  while (m_cursor < m_end) {
    if (m_cursor[0] == '*' && m_cursor + 1 < m_end && m_cursor[1] == '/') {
      m_cursor += 2;
      return true;
    }
    if (*m_cursor == '\n') ++m_line;
    ++m_cursor;
  }
  return false;
}

COMPILE_STATE QMCompile3::CheckCommand(const char* word) {
  for (const Keyword& keyword : kKeywords) {
    if (std::strcmp(word, keyword.text) == 0) return keyword.code;
  }
  return CS_WORD;
}

int32_t QMCompile3::CheckNum(std::string_view text) {
  if (text == "false") return NUM_FALSE;
  if (text == "true") return NUM_TRUE;
  if (text == "null") return NUM_NULL;
  const size_t n = text.size();
  int32_t prefixed = NUM_NONE;
  size_t start = 0;
  if (n >= 3 && text[0] == '0') {
    if (text[1] == 'x') prefixed = NUM_HEX;
    if (text[1] == 'o') prefixed = NUM_OCTAL;
    if (text[1] == 'b') prefixed = NUM_BINARY;
    if (prefixed != NUM_NONE) start = 2;
  }
  bool point = false;
  bool digit = false;
  for (size_t i = start; i < n; ++i) {
    const char c = text[i];
    bool valid;
    switch (prefixed) {
      case NUM_HEX:
        valid = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        break;
      case NUM_OCTAL: valid = c >= '0' && c <= '7'; break;
      case NUM_BINARY: valid = c == '0' || c == '1'; break;
      default:
        if (c >= '0' && c <= '9') {
          valid = true;
        } else if (c == '-' && i == 0 && n >= 2) {
          continue;
        } else if (c == '.' && i != 0 && !point) {
          point = true;
          continue;
        } else {
          valid = false;
        }
        break;
    }
    if (!valid) return NUM_NONE;
    digit = true;
  }
  if (prefixed != NUM_NONE) return prefixed;
  if (!digit && !point) return NUM_NONE;  // an empty text
  return point ? NUM_FLOAT : NUM_DECIMAL;
}

bool QMCompile3::ReadIntegerLiteral(std::string_view text, int32_t numKind, uint64_t& value) {
  uint32_t base = 10;
  if (numKind != NUM_DECIMAL) {
    base = numKind == NUM_HEX ? 16 : numKind == NUM_OCTAL ? 8 : 2;
    text.remove_prefix(text.size() >= 2 ? 2 : text.size());
  }
  value = 0;
  for (char c : text) {
    const int hex = HexValue(c);
    if (hex < 0) continue;
    const uint32_t digit = static_cast<uint32_t>(hex);
    if (value > (UINT64_MAX - digit) / base) {
      value = UINT64_MAX;
      return false;
    }
    value = value * base + digit;
  }
  return true;
}
