// Ini: an in-memory INI document that keeps sections and keys in file order,
// allows duplicate keys, and is addressed by names or by indexes.
//
// IniData is the ordered section list; CIni adds the file name, loading and
// saving. Indexes are int, counted from 0; a lookup that finds nothing
// answers -1. Names are compared exactly (byte-wise, case-sensitive) and a
// lookup by name always takes the first match. The document owns every
// section and key; a text pointer that a getter answers stays valid until
// that section or key is changed or deleted, or the document is cleared.
//
// File format (bytes; no character-set handling):
//   [name]        a section header: "[" first and "]" last on the line
//   key=value     a key line: the first "=" splits it; blanks and TABs
//                 before the "=" and after it are dropped
//   ;... //...    comment lines (only at the first character)
// Lines end at CR or LF in any mix; lines shorter than 2 characters, and
// lines with nothing but blanks before the first "=", are ignored; keys
// before the first header go to a section with the empty name.
//
// What is saved loads back unchanged. Nothing is quoted or escaped, so the
// document holds only what the format can carry, and every setter refuses
// anything else (false, -1, no change):
//  - no name, key or value holds CR or LF;
//  - no two sections share a name (they would load back as one);
//  - a key is not empty, holds no "=", does not end in a blank or TAB and
//    does not start with ";" or "//"; a value does not start with a blank or
//    TAB; a key starting with "[" takes no value ending in "]" (the line
//    would read as a header). Blanks leading a key or ending a value stay.
// Saving refuses a document that breaks these rules; one that was loaded
// never does.
//
// Failures are answers (false, -1, the caller's default or an empty text) and
// leave the document unchanged, except loading, which empties the document
// before it opens the file.
#ifndef QM_COMMON_INI_H
#define QM_COMMON_INI_H

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class IniData {
 public:
  struct KeyData {
    std::string key;
    std::string value;
  };
  struct SectionData {
    std::string name;
    std::vector<std::unique_ptr<KeyData>> keys;  // insertion order; names may repeat
  };

  // Appends a section (no duplicate check: saving refuses duplicates); its
  // index, or -1 when the name holds a line break.
  int AddSection(std::string_view name);
  // Appends a key to section s (duplicates allowed). When the document has no
  // section at all, a section with the empty name is made first and used.
  // The setters refuse keys and values the file cannot carry (file comment).
  bool AddKeyValue(int s, std::string_view key, std::string_view value);
  bool SetKeyValue(int s, int k, std::string_view value);
  bool SetKeyName(int s, int k, std::string_view name);
  bool SetSectionName(int s, std::string_view name);
  int GetCount() const;
  int FindSection(std::string_view name) const;
  int FindKey(int s, std::string_view key) const;
  int GetKeyCount(int s) const;
  // Readers answer "" for any bad index.
  const char* GetSectionName(int s) const;
  const char* GetKeyName(int s, int k) const;
  const char* GetKeyValue(int s, int k) const;
  bool DelSection(int s);
  // False when s or k is out of range.
  bool DelKey(int s, int k);
  void Clear();

  const SectionData* GetSection(int s) const { return ValidSection(s) ? m_sections[s].get() : nullptr; }

 private:
  bool ValidSection(int s) const { return s >= 0 && static_cast<size_t>(s) < m_sections.size(); }
  KeyData* FindKeyData(int s, int k) const;
  void Reindex();

  std::vector<std::unique_ptr<SectionData>> m_sections;  // insertion order
  // Each section name's first index, so a load finds a header's section in
  // constant time. Keys view the names of the sections themselves.
  std::unordered_map<std::string_view, int> m_index;
};

class CIni {
 public:
  CIni() = default;
  explicit CIni(const char* fileName);

  void SetFileName(const char* fileName);
  // "" when none.
  const char* GetFileName() const { return m_fileName.c_str(); }

  // Empties the document and reads the file. False with no file name (the
  // document is then kept), or when the file cannot be opened or fully read
  // (the document stays empty). Sets the loaded mark on success only.
  bool LoadIniFile();
  // Writes the document. False when it has no section, there is no file
  // name, it holds what would not load back unchanged (file comment), or
  // anything about the writing fails. A regular file (or a new one) is
  // written to a temporary file in the same directory, with a short name of
  // its own (".ini" and six characters), that then replaces it, so a failed
  // save never damages the file that was there; other targets (devices) are
  // written in place.
  bool SaveIniFile() const;
  // Whether the last load succeeded.
  bool CheckLoad() const { return m_loaded; }

  int GetSectionCount() const { return m_data.GetCount(); }
  // False when a section of that name exists.
  bool AddSection(const char* name);
  int FindSection(const char* name) const;
  const char* GetSectionName(int s) const { return m_data.GetSectionName(s); }
  // Renames; false when another section has that name.
  bool SetSectionName(int s, const char* name);
  bool SetSectionName(const char* oldName, const char* name);
  bool DelSection(int s) { return m_data.DelSection(s); }
  bool DelSection(const char* name);

  int GetKeyCount(int s) const { return m_data.GetKeyCount(s); }
  int GetKeyCount(const char* section) const;
  int FindKey(int s, const char* key) const;
  int FindKey(const char* section, const char* key) const;

  // def when s is not a section index; "" when s is valid and k is not.
  const char* GetKeyValue(int s, int k, const char* def) const;
  const char* GetKeyName(int s, int k, const char* def) const;
  // def when the section or the key is missing.
  const char* GetKeyValue(int s, const char* key, const char* def) const;
  const char* GetKeyValue(const char* section, const char* key, const char* def) const;
  // def when the section is missing; "" for a bad k.
  const char* GetKeyName(const char* section, int k, const char* def) const;

  bool SetKeyValue(int s, int k, const char* value);
  bool SetKeyValue(const char* section, int k, const char* value);
  // Replaces the value of the first key of that name; no key is added.
  bool SetKeyValue(const char* section, const char* key, const char* value);
  bool SetKeyName(int s, int k, const char* name);
  bool SetKeyName(const char* section, int k, const char* name);
  // Renames every key of that name in the first section of that name; true
  // when at least one key was renamed. Nothing is renamed when the new name
  // does not suit the value of every one of them.
  bool SetKeyName(const char* section, const char* key, const char* name);

  // Appends the key to section s; false for a bad index.
  bool AddKeyValue(int s, const char* key, const char* value);
  // Appends the key to the first section of that name, made at the end when
  // missing.
  bool AddKeyValue(const char* section, const char* key, const char* value);

  // False for a missing section or a k out of range.
  bool DelKey(int s, int k) { return m_data.DelKey(s, k); }
  bool DelKey(const char* section, int k);
  // Deletes every key of that name in the first section of that name; true
  // when at least one key was deleted.
  bool DelKey(const char* section, const char* key);

  // Appends every key of other (as other holds them when the call starts) to
  // the section of the same name here, made when missing; sections without
  // keys are not copied. True when other has at least one section.
  bool AnnexFile(const CIni& other);

 private:
  bool AddKeyValueByName(std::string_view section, std::string_view key, std::string_view value);
  // The indexes of the keys named key in section s, last first (so deleting
  // them in that order keeps the rest valid); empty for a null key.
  std::vector<int> KeysNamed(int s, const char* key) const;

  IniData m_data;
  bool m_loaded = false;   // true only after a successful LoadIniFile
  std::string m_fileName;  // empty when none
};

#endif  // QM_COMMON_INI_H
