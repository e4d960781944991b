#include "QMCompile3.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

QMCompile3::QMCompile3(CompileHost& host) : m_host(host) {}

// The stacks free what an error left on them; files and modules belong to
// the caches.
QMCompile3::~QMCompile3() = default;

void QMCompile3::SetSource(const char* text, size_t length) {
  std::vector<char> copy;
  copy.reserve(length + 2);
  copy.assign(text, text + length);
  copy.push_back('\r');
  copy.push_back('\n');
  AdoptSource(std::move(copy), length);
}

void QMCompile3::AdoptSource(std::vector<char>&& text, size_t length) {
  m_source = std::move(text);
  m_cursor = m_source.data();
  m_tokenStart = m_cursor;
  m_end = m_cursor + length;
  m_line = 1;
  m_tokenLine = 1;
  m_tokenLength = 0;
  m_token[0] = '\0';
}

void QMCompile3::SetLastErr(const char* format, ...) {
  // The parser's words about the token a lexical error left would replace
  // the reason with a guess.
  if (m_lexFailed) return;
  va_list args;
  va_start(args, format);
  // Compile messages use "%s" and "%d" only; anything else is formatted as
  // it stands.
  bool plain = true;
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p + 2, '%')) {
    if (p[1] != 's' && p[1] != 'd' && p[1] != '%') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    char message[kMessageSize];
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    m_host.SetLastErr(message);
    return;
  }
  // After the "[file:line]" prefix, every text is a quote (a token, a name):
  // a long one is cut so that the reason behind it is never lost.
  const bool prefixed = std::strncmp(format, "[%s:%d]", 7) == 0;
  int32_t texts = 0;
  std::string message;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      message += *p;
      continue;
    }
    ++p;
    if (*p == 'd') {
      message += std::to_string(va_arg(args, int));
    } else if (*p == 's') {
      const char* text = va_arg(args, const char*);
      std::string_view view = text != nullptr ? text : "";
      const bool quote = prefixed && texts++ > 0;  // the first text is the file
      if (quote && view.size() > kMaxQuotedLength) {
        size_t cut = kMaxQuotedLength;
        while (cut > 0 && (static_cast<unsigned char>(view[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        message.append(view.substr(0, cut));
        message += "...";
      } else {
        message.append(view);
      }
    } else {
      message += '%';
    }
  }
  va_end(args);
  if (message.size() >= kMessageSize) message.resize(kMessageSize - 1);
  m_host.SetLastErr(message.c_str());
}

void QMCompile3::ReportTooDeep(int32_t line, const char* text, int32_t limit) {
  SetLastErr("[%s:%d] \"%s\" : nesting too deep, the limit is %d levels!", m_displayName.c_str(), line, text, limit);
}

// ---------------------------------------------------------------------------
// Constants

// A key already present is refused whatever its value: a second definition
// of a constant must not pass as success.
bool QMCompile3::AddConst(const std::string& key, const QMObject& value) {
  return m_host.GetCompileCatch().constants.emplace(key, value).second;
}

const QMObject* QMCompile3::GetConst(const std::string& name) const {
  const std::map<std::string, QMObject>& constants = m_host.GetCompileCatch().constants;
  const size_t separator = name.find("::");
  std::string key;
  if (separator == std::string::npos) {
    key = CurrentModule() != nullptr ? CurrentModule()->name + "::" + name : name;
  } else if (separator == 0) {
    key = name.substr(2);  // "::name": explicitly the global constant
  } else {
    key = name;  // "m::name": module m's constant
  }
  auto found = constants.find(key);
  if (found != constants.end()) return &found->second;
  if (separator == std::string::npos && CurrentModule() != nullptr) {
    found = constants.find(name);
    if (found != constants.end()) return &found->second;
  }
  return nullptr;
}

QMString* QMCompile3::GetConstString(std::string_view text) {
  // A constant string is a text-mode string: it ends at its first NUL.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  auto& pool = m_host.GetCompileCatch().constStrings;
  auto found = pool.find(text);
  if (found != pool.end()) return found->second.get();
  auto string = std::make_unique<QMString>();
  const std::string owned(text);
  string->SetString(owned.c_str());
  QMString* made = string.get();
  pool.emplace(owned, std::move(string));
  return made;
}

// ---------------------------------------------------------------------------
// Work stacks

std::unique_ptr<CompileFuncCode> QMCompile3::PopFunc() {
  std::unique_ptr<CompileFuncCode> top = std::move(m_funcStack.back());
  m_funcStack.pop_back();
  return top;
}

std::unique_ptr<CompileClassCode> QMCompile3::PopClass() {
  std::unique_ptr<CompileClassCode> top = std::move(m_classStack.back());
  m_classStack.pop_back();
  return top;
}

CodeBase* QMCompile3::AddCode(std::unique_ptr<CodeBase> node) {
  return CurrentFunc()->AddCode(std::move(node));
}
