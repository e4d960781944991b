// FormData: a form body in either HTML encoding, built by the client or
// parsed from a request by the server, and its multipart parts.
//
// "application/x-www-form-urlencoded" (FORM_WWW_URLENCODED) holds only text
// fields; "multipart/form-data" (FORM_MULTI_PART) also holds a list of parts
// (MultipartData), each with its header parameters and its bytes, where parts
// that share a name are grouped under one part with a nested list. Nothing is
// percent-encoded or decoded. A form owns its parts and every nested list;
// IFormData::Release frees all of it.
//
// Parsing never fails: what does not fit the rules is skipped. Outside input
// chooses how deeply parts nest, so a part nested more than kMaxPartNesting
// lists below the form keeps its bytes as plain data instead of being parsed
// again; the parse is otherwise iterative.
#ifndef QM_HTTP_FORM_DATA_H
#define QM_HTTP_FORM_DATA_H

#include <map>
#include <memory>
#include <string>
#include <vector>

enum FormEncType { FORM_WWW_URLENCODED = 1, FORM_MULTI_PART = 2 };

// The deepest nested part list that a parse makes below the form's own list.
constexpr int kMaxPartNesting = 4;

class IMultipartData {
 public:
  // A header parameter ("name", "filename", "Content-Type", ...); "" when absent.
  virtual const char* GetParm(const char* name) = 0;
  // The bytes ("" when none; a NUL follows them).
  virtual const char* GetData() = 0;
  virtual int GetDataLen() = 0;
  // True with a nested list or a non-empty "filename".
  virtual bool IsFile() = 0;
  // 0 when not a file, the nested count with a nested list, else 1.
  virtual int GetFileCount() = 0;
  // Null when not a file; the nested part of index; the part itself for 0
  // when it has no nested list; else null.
  virtual IMultipartData* GetFile(int index) = 0;

 protected:
  ~IMultipartData() = default;
};

class IFormData {
 public:
  virtual void Release() = 0;
  virtual FormEncType GetType() = 0;
  virtual int GetTextCnt() = 0;
  // The value of the named text field ("" when none; the later of a repeated name).
  virtual const char* GetText(const char* name) = 0;
  virtual const char* GetTextName(int index) = 0;
  virtual const char* GetTextValue(int index) = 0;
  virtual int GetMultiPartCnt() = 0;
  virtual IMultipartData* GetMultiPart(unsigned index) = 0;
  virtual IMultipartData* GetMultiPart(const char* name) = 0;
  // Adds a text field; a multipart form also gets a part whose data are the
  // value (the whole text for length 0, else length - 1 bytes of it, never
  // past its NUL). Answers false.
  virtual bool AddText(const char* name, const char* value, int length) = 0;
  // A url-encoded form gets the text field (name, file name); a multipart
  // form a part with "name", "filename", "Content-Type" (null: from the file
  // name's extension) and a copy of the bytes. Answers false.
  virtual bool AddFile(const char* name, const char* fileName, const char* data, int length,
                       const char* contentType) = 0;

 protected:
  ~IFormData() = default;
};

class BoundaryData;

class MultipartData final : public IMultipartData {
 public:
  MultipartData() = default;
  ~MultipartData();

  const char* GetParm(const char* name) override;
  const char* GetData() override { return m_data.c_str(); }
  int GetDataLen() override { return static_cast<int>(m_data.size()); }
  bool IsFile() override;
  int GetFileCount() override;
  IMultipartData* GetFile(int index) override;

  // The first value of a name wins.
  void AddParm(const std::string& name, const std::string& value) { m_parms.emplace(name, value); }
  const std::map<std::string, std::string>& Parms() const { return m_parms; }
  // Stores the part's bytes; a part whose own "Content-Type" is
  // "multipart/form-data; ..." is parsed into a nested list instead, unless
  // its list would lie deeper than kMaxPartNesting (level: the depth of the
  // list the part belongs to, 0 for the form's).
  void SetData(const char* data, size_t length, int level);
  void SetBytes(const char* data, size_t length) { m_data.assign(data, length); }
  BoundaryData* Nested() { return m_nested.get(); }
  void SetNested(std::unique_ptr<BoundaryData> nested);

 private:
  std::map<std::string, std::string> m_parms;  // header parameters, byte order
  std::string m_data;                          // the bytes
  std::unique_ptr<BoundaryData> m_nested;      // parts of its own, or null
};

// An owning list of parts, and the multipart parser.
class BoundaryData {
 public:
  BoundaryData() = default;
  virtual ~BoundaryData() = default;
  virtual void AddMultipart(std::unique_ptr<MultipartData> part);

  // Parses body (length bytes) as a multipart body whose boundary is in the
  // second of the Content-Type pieces; level is this list's depth.
  void Init(const std::vector<std::string>& contentType, const char* body, size_t length, int level);

  size_t Count() const { return m_parts.size(); }
  MultipartData* At(size_t index) const { return index < m_parts.size() ? m_parts[index].get() : nullptr; }

 protected:
  std::vector<std::unique_ptr<MultipartData>> m_parts;
};

// The form's list: parts of one "name" are grouped under one part.
class BoundaryDataForm : public BoundaryData {
 public:
  void AddMultipart(std::unique_ptr<MultipartData> part) override;
  MultipartData* Find(const std::string& name) const;

 private:
  std::map<std::string, MultipartData*> m_byName;  // into m_parts
};

class FormData final : public IFormData {
 public:
  // A form to build; any encoding but FORM_WWW_URLENCODED is multipart.
  explicit FormData(FormEncType type);
  // A received body: an empty contentType (the Content-Type pieces cut at
  // ';') means url-encoded, otherwise multipart. The body is only read.
  FormData(const std::vector<std::string>& contentType, const char* body, int length);
  ~FormData();

  void Release() override { delete this; }
  FormEncType GetType() override { return m_type; }
  int GetTextCnt() override { return static_cast<int>(m_textList.size()); }
  const char* GetText(const char* name) override;
  const char* GetTextName(int index) override;
  const char* GetTextValue(int index) override;
  int GetMultiPartCnt() override { return m_parts ? static_cast<int>(m_parts->Count()) : 0; }
  IMultipartData* GetMultiPart(unsigned index) override;
  IMultipartData* GetMultiPart(const char* name) override;
  bool AddText(const char* name, const char* value, int length) override;
  bool AddFile(const char* name, const char* fileName, const char* data, int length,
               const char* contentType) override;

  // The body to send and its boundary ("" for url-encoded).
  void ToData(std::string& body, std::string& boundary);

  struct InputText {
    std::string name;
    std::string value;
  };

 private:
  void AddTextField(const std::string& name, const std::string& value);
  void ParseUrlEncoded(const char* body, size_t length);

  std::map<std::string, std::string> m_textMap;  // the later value of a name wins
  std::vector<InputText> m_textList;             // in order, repeats included
  std::unique_ptr<BoundaryDataForm> m_parts;     // multipart only
  FormEncType m_type;
};

#endif  // QM_HTTP_FORM_DATA_H
