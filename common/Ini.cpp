/*
 * Holds an INI document in memory and moves it to and from a file. IniData keeps each section
 * behind a unique_ptr, so a name string never moves when the vector grows; m_index maps
 * string_views of those names to each name's first index. Any change to section names or their
 * order must therefore update or rebuild the index. CIni adds the file name and the null-pointer
 * and name-based overloads. LoadIniFile parses the text into IniData, and SaveIniFile writes it
 * back only after checking every name, key and value with the same rules the setters apply.
 */
#include "Ini.h"

#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "FileSave.h"

namespace {

// Whether text can be written on one line of the file.
bool IsOneLine(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the line key "=" value loads back as exactly this key and value.
// The loader splits a line at its first "=", drops blanks and TABs before
// and after that "=", ignores a line with nothing before it or starting with
// ";" or "//", and reads a line starting with "[" and ending with "]" as a
// section header. Blanks that lead a key or end a value are kept.
bool IsSavableKey(std::string_view key, std::string_view value) {
  // Example of each refusal: key "a " loads back as "a", and value " x" loads back as "x", because
  // the loader trims blanks around the "=".
  if (!IsOneLine(key) || !IsOneLine(value)) return false;
  if (key.empty() || key.find('=') != std::string_view::npos || IsBlank(key.back())) return false;
  if (!value.empty() && IsBlank(value.front())) return false;
  if (key.front() == ';' || key.starts_with("//")) return false;
  // Example: key "[a" with value "b]" would be saved as "[a=b]", which the loader reads as a
  // header.
  return !(key.front() == '[' && !value.empty() && value.back() == ']');
}

// A caller's text as a view; false for a null pointer.
bool View(const char* text, std::string_view& out) {
  if (text == nullptr) return false;
  out = text;
  return true;
}

std::string_view TrimTrailingBlanks(std::string_view text) {
  // An all-blank text yields an empty view, which the loader treats as no key.
  size_t end = text.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view TrimLeadingBlanks(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace

// ---- IniData ----

int IniData::AddSection(std::string_view name) {
  if (!IsOneLine(name)) return -1;
  auto section = std::make_unique<SectionData>();
  section->name = name;
  m_sections.push_back(std::move(section));
  const int added = static_cast<int>(m_sections.size()) - 1;
  // emplace leaves an existing entry alone, so a repeated name keeps pointing at its first
  // section.
  m_index.emplace(m_sections.back()->name, added);  // an earlier section of that name stays first
  return added;
}

void IniData::Reindex() {
  m_index.clear();
  // Entries go in ascending order and emplace keeps the first, so each name maps to its lowest
  // index.
  for (size_t i = 0; i < m_sections.size(); ++i) m_index.emplace(m_sections[i]->name, static_cast<int>(i));
}

bool IniData::AddKeyValue(int s, std::string_view key, std::string_view value) {
  if (!IsSavableKey(key, value)) return false;
  // Only an empty document gets this implicit section, and s is then replaced by 0. Example:
  // AddKeyValue(5, ...) on an empty document lands in section 0.
  if (m_sections.empty()) s = AddSection("");
  if (!ValidSection(s)) return false;
  m_sections[s]->keys.push_back(std::make_unique<KeyData>(KeyData{std::string(key), std::string(value)}));
  return true;
}

IniData::KeyData* IniData::FindKeyData(int s, int k) const {
  if (!ValidSection(s) || k < 0) return nullptr;
  const auto& keys = m_sections[s]->keys;
  return static_cast<size_t>(k) < keys.size() ? keys[k].get() : nullptr;
}

bool IniData::SetKeyValue(int s, int k, std::string_view value) {
  KeyData* data = FindKeyData(s, k);
  // A new value is checked against the key it will sit beside.
  if (data == nullptr || !IsSavableKey(data->key, value)) return false;
  data->value = value;
  return true;
}

bool IniData::SetKeyName(int s, int k, std::string_view name) {
  KeyData* data = FindKeyData(s, k);
  if (data == nullptr || !IsSavableKey(name, data->value)) return false;
  data->key = name;
  return true;
}

bool IniData::SetSectionName(int s, std::string_view name) {
  // Two sections of one name would load back as one.
  const int same = FindSection(name);
  // Renaming a section to its own name passes, because same equals s.
  if (!ValidSection(s) || !IsOneLine(name) || (same >= 0 && same != s)) return false;
  const auto old = m_index.find(m_sections[s]->name);
  // The entry is erased only when it belongs to s; when an earlier section shares the old name,
  // that entry is the earlier one's.
  if (old != m_index.end() && old->second == s) m_index.erase(old);
  m_sections[s]->name = name;
  // With unique names, the index holds one entry fewer than the sections after the erase. Example:
  // sections A, A, B give index {A:0, B:2}. Renaming 0 to C erases A:0, leaving 1 entry, and 1 + 1
  // < 3, so Reindex maps A to 1.
  if (m_index.size() + 1 < m_sections.size()) {
    Reindex();  // names repeat (sections added without the check): the old name's next one comes first
  } else {
    m_index.emplace(m_sections[s]->name, s);
  }
  return true;
}

int IniData::GetCount() const { return static_cast<int>(m_sections.size()); }

int IniData::FindSection(std::string_view name) const {
  const auto found = m_index.find(name);
  return found != m_index.end() ? found->second : -1;
}

int IniData::FindKey(int s, std::string_view key) const {
  if (!ValidSection(s)) return -1;
  const auto& keys = m_sections[s]->keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Keys are kept in order, so the first match is the earliest key of that name.
    if (keys[i]->key == key) return static_cast<int>(i);
  }
  return -1;
}

int IniData::GetKeyCount(int s) const {
  return ValidSection(s) ? static_cast<int>(m_sections[s]->keys.size()) : 0;
}

const char* IniData::GetSectionName(int s) const { return ValidSection(s) ? m_sections[s]->name.c_str() : ""; }

const char* IniData::GetKeyName(int s, int k) const {
  const KeyData* data = FindKeyData(s, k);
  return data != nullptr ? data->key.c_str() : "";
}

const char* IniData::GetKeyValue(int s, int k) const {
  const KeyData* data = FindKeyData(s, k);
  return data != nullptr ? data->value.c_str() : "";
}

bool IniData::DelSection(int s) {
  if (!ValidSection(s)) return false;
  m_sections.erase(m_sections.begin() + s);
  Reindex();  // every later section moved down by one
  return true;
}

bool IniData::DelKey(int s, int k) {
  if (FindKeyData(s, k) == nullptr) return false;
  auto& keys = m_sections[s]->keys;
  // Every later key of the section moves down by one index.
  keys.erase(keys.begin() + k);
  return true;
}

void IniData::Clear() {
  // Both go together: the index keys view the section names being freed.
  m_index.clear();
  m_sections.clear();
}

// ---- CIni ----

CIni::CIni(const char* fileName) { SetFileName(fileName); }

void CIni::SetFileName(const char* fileName) { m_fileName = fileName != nullptr ? fileName : ""; }

bool CIni::LoadIniFile() {
  // The mark is dropped before any early return, so CheckLoad answers false after every failed
  // load.
  m_loaded = false;
  if (m_fileName.empty()) return false;
  // The document is emptied before the read, so a file that cannot be read leaves it empty. A
  // missing file name returns earlier and keeps it.
  m_data.Clear();
  std::string text;
  if (!ReadWholeFile(m_fileName, text)) return false;
  // The appended line end lets find_first_of always find one, so the last line needs no special
  // case. Example: "a=1" becomes "a=1\r\n".
  text += "\r\n";  // so that the last line ends

  int current = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string_view line(text.data() + pos, end - pos);
    // A CR LF pair leaves an empty line between CR and LF, which the size check below skips.
    pos = end + 1;
    // The check also drops one-character lines and guarantees line[1] exists for the "//" test.
    // "[]" passes and names a section "".
    if (line.size() < 2) continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = line.substr(1, line.size() - 2);
      // A repeated header reuses its first section, so its keys join the earlier ones.
      current = m_data.FindSection(name);
      if (current < 0) current = m_data.AddSection(name);
      continue;
    }
    if (line[0] == ';' || (line[0] == '/' && line[1] == '/')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Nothing but blanks before the "=" is no key, like a leading "=".
    std::string_view key = TrimTrailingBlanks(line.substr(0, eq));
    if (key.empty()) continue;
    // Keys before any header go to a section named "", made on first need.
    if (current < 0) current = m_data.AddSection("");
    m_data.AddKeyValue(current, key, TrimLeadingBlanks(line.substr(eq + 1)));
  }
  m_loaded = true;
  return true;
}

bool CIni::SaveIniFile() const {
  if (m_data.GetCount() == 0 || m_fileName.empty()) return false;
  std::string text;
  // The set views the section names held by m_data, which outlive this loop.
  std::unordered_set<std::string_view> names;  // two sections of one name would load back as one
  for (int s = 0; s < m_data.GetCount(); ++s) {
    const IniData::SectionData* section = m_data.GetSection(s);
    if (!IsOneLine(section->name) || !names.insert(section->name).second) return false;
    text += '[';
    text += section->name;
    text += "]\n";
    for (const auto& key : section->keys) {
      // A document built through the setters passes this check too, but the check runs again
      // before anything is written.
      if (!IsSavableKey(key->key, key->value)) return false;
      text += key->key;
      text += '=';
      text += key->value;
      text += '\n';
    }
    // An empty line follows each section; the loader skips it.
    text += '\n';
  }
  return SaveWholeFile(m_fileName, text);
}

bool CIni::AddSection(const char* name) {
  std::string_view n;
  // Unlike IniData::AddSection, this form refuses a name that already exists.
  if (!View(name, n) || m_data.FindSection(n) >= 0) return false;
  return m_data.AddSection(n) >= 0;
}

int CIni::FindSection(const char* name) const {
  std::string_view n;
  return View(name, n) ? m_data.FindSection(n) : -1;
}

bool CIni::SetSectionName(int s, const char* name) {
  std::string_view n;
  return View(name, n) && m_data.SetSectionName(s, n);
}

bool CIni::SetSectionName(const char* oldName, const char* name) { return SetSectionName(FindSection(oldName), name); }

bool CIni::DelSection(const char* name) { return m_data.DelSection(FindSection(name)); }

int CIni::GetKeyCount(const char* section) const { return m_data.GetKeyCount(FindSection(section)); }

int CIni::FindKey(int s, const char* key) const {
  std::string_view k;
  return View(key, k) ? m_data.FindKey(s, k) : -1;
}

int CIni::FindKey(const char* section, const char* key) const { return FindKey(FindSection(section), key); }

const char* CIni::GetKeyValue(int s, int k, const char* def) const {
  // Only a bad s yields def; a bad k falls through to IniData, which answers "".
  if (s < 0 || s >= m_data.GetCount()) return def;
  return m_data.GetKeyValue(s, k);
}

const char* CIni::GetKeyName(int s, int k, const char* def) const {
  if (s < 0 || s >= m_data.GetCount()) return def;
  return m_data.GetKeyName(s, k);
}

const char* CIni::GetKeyValue(int s, const char* key, const char* def) const {
  int k = FindKey(s, key);
  return k < 0 ? def : m_data.GetKeyValue(s, k);
}

const char* CIni::GetKeyValue(const char* section, const char* key, const char* def) const {
  return GetKeyValue(FindSection(section), key, def);
}

const char* CIni::GetKeyName(const char* section, int k, const char* def) const {
  return GetKeyName(FindSection(section), k, def);
}

bool CIni::SetKeyValue(int s, int k, const char* value) {
  std::string_view v;
  return View(value, v) && m_data.SetKeyValue(s, k, v);
}

bool CIni::SetKeyValue(const char* section, int k, const char* value) {
  return SetKeyValue(FindSection(section), k, value);
}

bool CIni::SetKeyValue(const char* section, const char* key, const char* value) {
  int s = FindSection(section);
  // A missing section gives s -1, then FindKey gives -1, and the set fails without a change.
  return SetKeyValue(s, FindKey(s, key), value);
}

bool CIni::SetKeyName(int s, int k, const char* name) {
  std::string_view n;
  return View(name, n) && m_data.SetKeyName(s, k, n);
}

bool CIni::SetKeyName(const char* section, int k, const char* name) {
  return SetKeyName(FindSection(section), k, name);
}

std::vector<int> CIni::KeysNamed(int s, const char* key) const {
  std::vector<int> found;
  std::string_view k;
  if (!View(key, k)) return found;
  // Walking from the last key down gives descending indexes, and a bad s gives a count of 0 and so
  // an empty list.
  for (int i = m_data.GetKeyCount(s) - 1; i >= 0; --i) {
    if (k == m_data.GetKeyName(s, i)) found.push_back(i);
  }
  return found;
}

bool CIni::SetKeyName(const char* section, const char* key, const char* name) {
  int s = FindSection(section);
  std::string_view n;
  if (!View(name, n)) return false;
  const std::vector<int> keys = KeysNamed(s, key);
  // All or none: the new name must suit the value of every key renamed.
  for (int k : keys) {
    // The values are checked before the first rename, so a refusal leaves every key as it was.
    if (!IsSavableKey(n, m_data.GetKeyValue(s, k))) return false;
  }
  bool renamed = false;
  // SetKeyName stands before the ||, so it runs for every key even after one has succeeded.
  for (int k : keys) renamed = m_data.SetKeyName(s, k, n) || renamed;
  return renamed;
}

bool CIni::AddKeyValue(int s, const char* key, const char* value) {
  std::string_view k, v;
  // The explicit bound check keeps this form from reaching IniData's implicit section on an empty
  // document.
  if (s < 0 || s >= m_data.GetCount() || !View(key, k) || !View(value, v)) return false;
  return m_data.AddKeyValue(s, k, v);
}

bool CIni::AddKeyValueByName(std::string_view section, std::string_view key, std::string_view value) {
  // Checking first means a refused key never leaves a new, empty section behind.
  if (!IsOneLine(section) || !IsSavableKey(key, value)) return false;
  int s = m_data.FindSection(section);
  if (s < 0) s = m_data.AddSection(section);
  return m_data.AddKeyValue(s, key, value);
}

bool CIni::AddKeyValue(const char* section, const char* key, const char* value) {
  std::string_view s, k, v;
  if (!View(section, s) || !View(key, k) || !View(value, v)) return false;
  return AddKeyValueByName(s, k, v);
}

bool CIni::DelKey(const char* section, int k) { return m_data.DelKey(FindSection(section), k); }

bool CIni::DelKey(const char* section, const char* key) {
  int s = FindSection(section);
  bool deleted = false;
  // The indexes descend, so each erase leaves the remaining ones valid.
  for (int k : KeysNamed(s, key)) deleted = m_data.DelKey(s, k) || deleted;
  return deleted;
}

bool CIni::AnnexFile(const CIni& other) {
  int sectionCount = other.m_data.GetCount();
  // A snapshot first: other may be this document.
  std::vector<IniData::SectionData> copies;
  for (int s = 0; s < sectionCount; ++s) {
    const IniData::SectionData* section = other.m_data.GetSection(s);
    IniData::SectionData copy;
    copy.name = section->name;
    for (const auto& key : section->keys) copy.keys.push_back(std::make_unique<IniData::KeyData>(*key));
    copies.push_back(std::move(copy));
  }
  for (const auto& section : copies) {
    // A section with no keys adds nothing, so it is never created here; a key that fails the rules
    // is skipped.
    for (const auto& key : section.keys) AddKeyValueByName(section.name, key->key, key->value);
  }
  return sectionCount > 0;
}
