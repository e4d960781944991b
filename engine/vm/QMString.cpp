#include "QMString.h"

#include <cstring>
#include <memory>

#include "ConsoleLog.h"
#include "StringHash.h"

namespace {

// The byte-mode interning key of a range of at most kQMStringMaxLength bytes.
uint64_t KeyOf(const char* bytes, uint32_t length) {
  return BKDRHashExt(bytes, static_cast<int32_t>(length));
}

// The text of view up to its first NUL.
std::string_view UpToNul(std::string_view view) {
  const void* nul = view.empty() ? nullptr : std::memchr(view.data(), '\0', view.size());
  return nul == nullptr ? view : view.substr(0, static_cast<const char*>(nul) - view.data());
}

}  // namespace

bool CheckedStringLength(size_t left, size_t right, size_t& total) {
  if (left > kQMStringMaxLength || right > kQMStringMaxLength - left) return false;
  total = left + right;
  return true;
}

// ---------------------------------------------------------------------------
// QMString

QMString::QMString() { m_text.inlineText[0] = '\0'; }

QMString::~QMString() {
  if (m_length > kInlineMax) delete[] m_text.heapText;
}

void QMString::Fill(const char* data, uint32_t length) {
  // The old block is freed last: the new text may be read from it, and a
  // failed allocation leaves the string as it was.
  char* oldBlock = m_length > kInlineMax ? m_text.heapText : nullptr;
  if (length > kInlineMax) {
    char* block = new char[static_cast<size_t>(length) + 1];
    std::memcpy(block, data, length);
    block[length] = '\0';
    m_text.heapText = block;
  } else {
    if (length > 0) std::memmove(m_text.inlineText, data, length);
    m_text.inlineText[length] = '\0';
  }
  m_length = length;
  delete[] oldBlock;
}

void QMString::Adopt(char* block, uint32_t length) {
  if (m_length > kInlineMax) delete[] m_text.heapText;
  m_text.heapText = block;
  m_length = length;
}

bool QMString::SetString(const char* text) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  if (length > kQMStringMaxLength) return false;
  Fill(text, static_cast<uint32_t>(length));
  return true;
}

bool QMString::SetBytes(const char* bytes, int32_t length) {
  if (length < 0) return false;
  Fill(bytes, static_cast<uint32_t>(length));
  m_bytes = 1;
  return true;
}

// ---------------------------------------------------------------------------
// StringList

StringList::~StringList() {
  while (QMString* string = Head()) {
    Remove(string);
    delete string;
  }
}

// ---------------------------------------------------------------------------
// StringGC

std::unique_ptr<QMString> StringGC::MakeString() {
  auto string = std::make_unique<QMString>();
  string->SetRefCount(1);
  return string;
}

QMString* StringGC::Keep(std::unique_ptr<QMString> string) {
  const uint32_t length = string->GetLength();
  m_pacer->Spend(static_cast<int64_t>(sizeof(QMString)) + AllocationPacer::kStringOverhead +
                 (length > QMString::kInlineMax ? static_cast<int64_t>(length) + 1 : 0));
  QMString* made = string.release();
  AddStringList(made);
  return made;
}

// The cached hash lives in padding: a string record is as small as before.
static_assert(sizeof(QMString) == 40, "a string record is a count, its text, its length and two links");

uint32_t StringGC::HashText(std::string_view text) {
  const size_t hash = std::hash<std::string_view>{}(text);
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

QMString* StringGC::InternText(std::string_view text, std::unique_ptr<char[]> block) {
  const uint32_t hash = HashText(text);
  auto found = m_textMap.find(TextKey{text, hash});
  if (found != m_textMap.end()) {
    found->second->AddRef();
    return found->second;
  }
  std::unique_ptr<QMString> string = MakeString();
  if (block != nullptr) {
    string->Adopt(block.release(), static_cast<uint32_t>(text.size()));
  } else {
    string->Fill(text.data(), static_cast<uint32_t>(text.size()));
  }
  string->m_textHash = hash;
  m_textMap.emplace(TextKey{string->View(), hash}, string.get());
  return Keep(std::move(string));
}

QMString* StringGC::InternBytes(const char* bytes, uint32_t length) {
  const uint64_t key = KeyOf(bytes, length);
  auto found = m_keyMap.find(key);
  if (found != m_keyMap.end()) {
    QMString* candidate = found->second;
    if (candidate->GetLength() == length && std::memcmp(candidate->GetText(), bytes, length) == 0) {
      candidate->AddRef();
      return candidate;
    }
  }
  std::unique_ptr<QMString> string = MakeString();
  string->SetBytes(bytes, static_cast<int32_t>(length));
  // A key already taken by other bytes keeps its string: this one is only
  // listed, so interning never finds it.
  if (found == m_keyMap.end()) m_keyMap.emplace(key, string.get());
  return Keep(std::move(string));
}

QMString* StringGC::NewQMString(const char* text, int32_t length) {
  if (length < 0) {
    ConsoleLogPrint(CONSOLE_LOG_ERROR, "quillmar", "NewQMString: negative length %d refused", length);
    return EmptyString();
  }
  if (text == nullptr) return EmptyString();
  if (length > 0) return InternBytes(text, static_cast<uint32_t>(length));
  const size_t textLength = std::strlen(text);
  if (textLength > kQMStringMaxLength) return nullptr;
  return InternText({text, textLength});
}

QMString* StringGC::NewQMStringBytes(const char* bytes, size_t length) {
  if (length == 0 || bytes == nullptr) return EmptyString();
  if (length > kQMStringMaxLength) return nullptr;
  return InternBytes(bytes, static_cast<uint32_t>(length));
}

QMString* StringGC::NewQMStringConcat(std::string_view left, std::string_view right) {
  left = UpToNul(left);
  right = UpToNul(right);
  size_t total = 0;
  if (!CheckedStringLength(left.size(), right.size(), total)) return nullptr;
  if (right.empty()) return InternText(left);
  if (left.empty()) return InternText(right);
  if (total <= QMString::kInlineMax) {
    char joined[QMString::kInlineMax + 1];
    std::memcpy(joined, left.data(), left.size());
    std::memcpy(joined + left.size(), right.data(), right.size());
    return InternText({joined, total});
  }
  // The joined text is written once, into the block the new string keeps;
  // an interned equal text makes the block go again.
  std::unique_ptr<char[]> block(new char[total + 1]);
  std::memcpy(block.get(), left.data(), left.size());
  std::memcpy(block.get() + left.size(), right.data(), right.size());
  block[total] = '\0';
  const std::string_view text(block.get(), total);
  return InternText(text, std::move(block));
}

void StringGC::AddStringList(QMString* string) { m_young.Append(string); }

void StringGC::RemoveStringList(QMString* string) {
  if (string->IsBytes()) {
    auto found = m_keyMap.find(KeyOf(string->GetText(), string->GetLength()));
    if (found != m_keyMap.end() && found->second == string) m_keyMap.erase(found);
  } else {
    auto found = m_textMap.find(TextKey{string->View(), string->m_textHash});
    if (found != m_textMap.end() && found->second == string) m_textMap.erase(found);
  }
  m_young.Remove(string);
}

void StringGC::RunStringGC() {
  m_young.RunPass([this](QMString* string) { RemoveStringList(string); });
}

void StringGC::Clear(StringList& target) {
  target.TakeAll(m_young);
  m_textMap.clear();
  m_keyMap.clear();
}
