#include "Ini.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_set>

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
  if (!IsOneLine(key) || !IsOneLine(value)) return false;
  if (key.empty() || key.find('=') != std::string_view::npos || IsBlank(key.back())) return false;
  if (!value.empty() && IsBlank(value.front())) return false;
  if (key.front() == ';' || key.starts_with("//")) return false;
  return !(key.front() == '[' && !value.empty() && value.back() == ']');
}

// A caller's text as a view; false for a null pointer.
bool View(const char* text, std::string_view& out) {
  if (text == nullptr) return false;
  out = text;
  return true;
}

std::string_view TrimTrailingBlanks(std::string_view text) {
  size_t end = text.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view TrimLeadingBlanks(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// Writes all of data to fd; false on any error.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes text over a target that is no regular file (a device, a pipe).
bool WriteInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text);
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Creates a new file beside path under a short unique name, ".ini" and six
// random letters or digits, so that it fits wherever a name of any allowed
// length fits. Its descriptor, or -1; temp receives its path.
int CreateTempBeside(const std::string& path, std::string& temp) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr size_t kCharCount = sizeof kChars - 1;
  static std::atomic<uint64_t> sequence{0};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Randomness keeps names hard to guess; the sequence keeps them apart
    // even when no random bytes come.
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) bits = 0;
    bits ^= sequence.fetch_add(0x9E3779B97F4A7C15u) ^ static_cast<uint64_t>(::getpid());
    temp = dir + ".ini";
    for (int i = 0; i < 6; ++i, bits /= kCharCount) temp += kChars[bits % kCharCount];
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes text into a new file beside path and renames it over path, so the
// old file stays whole until the new one is complete on disk. An existing
// file's permission bits carry over.
bool WriteReplacing(const std::string& path, const std::string& text, const struct stat* existing) {
  std::string temp;
  const int fd = CreateTempBeside(path, temp);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text);
  if (ok && existing != nullptr) ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Saves text to path: regular files (and new ones) by replacement, anything
// else in place. A symbolic link is followed so that the link itself stays.
bool SaveText(const std::string& path, const std::string& text) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    target = resolved;
    std::free(resolved);
  }
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    return WriteReplacing(target, text, nullptr);
  }
  if (S_ISREG(st.st_mode)) return WriteReplacing(target, text, &st);
  if (S_ISDIR(st.st_mode)) return false;
  return WriteInPlace(target, text);
}

// Reads the whole file; false when it cannot be opened or fully read.
bool ReadWholeFile(const std::string& path, std::string& text) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bool ok = false;
  struct stat st;
  if (::fstat(::fileno(file), &st) == 0 && !S_ISDIR(st.st_mode) && std::fseek(file, 0, SEEK_END) == 0) {
    long size = std::ftell(file);
    if (size >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
      try {
        text.assign(static_cast<size_t>(size), '\0');
        ok = size == 0 || std::fread(text.data(), 1, text.size(), file) == text.size();
      } catch (const std::bad_alloc&) {
        ok = false;
      } catch (const std::length_error&) {
        ok = false;
      }
    }
  }
  std::fclose(file);
  return ok;
}

}  // namespace

// ---- IniData ----

int IniData::AddSection(std::string_view name) {
  if (!IsOneLine(name)) return -1;
  auto section = std::make_unique<SectionData>();
  section->name = name;
  m_sections.push_back(std::move(section));
  return static_cast<int>(m_sections.size()) - 1;
}

bool IniData::AddKeyValue(int s, std::string_view key, std::string_view value) {
  if (!IsSavableKey(key, value)) return false;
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
  if (!ValidSection(s) || !IsOneLine(name) || (same >= 0 && same != s)) return false;
  m_sections[s]->name = name;
  return true;
}

int IniData::GetCount() const { return static_cast<int>(m_sections.size()); }

int IniData::FindSection(std::string_view name) const {
  for (size_t i = 0; i < m_sections.size(); ++i) {
    if (m_sections[i]->name == name) return static_cast<int>(i);
  }
  return -1;
}

int IniData::FindKey(int s, std::string_view key) const {
  if (!ValidSection(s)) return -1;
  const auto& keys = m_sections[s]->keys;
  for (size_t i = 0; i < keys.size(); ++i) {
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
  return true;
}

bool IniData::DelKey(int s, int k) {
  if (FindKeyData(s, k) == nullptr) return false;
  auto& keys = m_sections[s]->keys;
  keys.erase(keys.begin() + k);
  return true;
}

void IniData::Clear() { m_sections.clear(); }

// ---- CIni ----

CIni::CIni(const char* fileName) { SetFileName(fileName); }

void CIni::SetFileName(const char* fileName) { m_fileName = fileName != nullptr ? fileName : ""; }

bool CIni::LoadIniFile() {
  m_loaded = false;
  if (m_fileName.empty()) return false;
  m_data.Clear();
  std::string text;
  if (!ReadWholeFile(m_fileName, text)) return false;
  text += "\r\n";  // so that the last line ends

  int current = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() < 2) continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = line.substr(1, line.size() - 2);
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
    if (current < 0) current = m_data.AddSection("");
    m_data.AddKeyValue(current, key, TrimLeadingBlanks(line.substr(eq + 1)));
  }
  m_loaded = true;
  return true;
}

bool CIni::SaveIniFile() const {
  if (m_data.GetCount() == 0 || m_fileName.empty()) return false;
  std::string text;
  std::unordered_set<std::string_view> names;  // two sections of one name would load back as one
  for (int s = 0; s < m_data.GetCount(); ++s) {
    const IniData::SectionData* section = m_data.GetSection(s);
    if (!IsOneLine(section->name) || !names.insert(section->name).second) return false;
    text += '[';
    text += section->name;
    text += "]\n";
    for (const auto& key : section->keys) {
      if (!IsSavableKey(key->key, key->value)) return false;
      text += key->key;
      text += '=';
      text += key->value;
      text += '\n';
    }
    text += '\n';
  }
  return SaveText(m_fileName, text);
}

bool CIni::AddSection(const char* name) {
  std::string_view n;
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
    if (!IsSavableKey(n, m_data.GetKeyValue(s, k))) return false;
  }
  bool renamed = false;
  for (int k : keys) renamed = m_data.SetKeyName(s, k, n) || renamed;
  return renamed;
}

bool CIni::AddKeyValue(int s, const char* key, const char* value) {
  std::string_view k, v;
  if (s < 0 || s >= m_data.GetCount() || !View(key, k) || !View(value, v)) return false;
  return m_data.AddKeyValue(s, k, v);
}

bool CIni::AddKeyValueByName(std::string_view section, std::string_view key, std::string_view value) {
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
    for (const auto& key : section.keys) AddKeyValueByName(section.name, key->key, key->value);
  }
  return sectionCount > 0;
}
