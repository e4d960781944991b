// MIME: the fixed table between file extensions and content types.
//
// One instance per process, made by Init (under a once-guard, so first calls
// may race) and never freed; the table is read-only afterwards and read
// without locks. Lookups are exact and case-sensitive, and the texts they
// answer belong to the table for the life of the process.
#ifndef QM_HTTP_MIME_H
#define QM_HTTP_MIME_H

#include <map>
#include <string>

class MIME {
 public:
  // The one instance; null until Init has run.
  static MIME* m_pThis;

  // Creates the instance on the first call; later calls keep it.
  static void Init();

  // The content type of ext; "application/octet-stream" when ext is unknown.
  const char* ExtToMime(const char* ext) const;
  // The extension of a content type; "" when the type is unknown.
  const char* MimeToExt(const char* type) const;

 private:
  MIME();

  std::map<std::string, std::string> m_typeToExt;  // each type to its greatest extension
  std::map<std::string, std::string> m_extToType;  // 52 extensions, lower case
};

#endif  // QM_HTTP_MIME_H
