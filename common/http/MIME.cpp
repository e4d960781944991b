/*
 * Builds two lookup maps from one fixed table: extension to content type, and content type back to
 * one chosen extension. The constructor fills the forward map from every non-null extension, then
 * derives the reverse map from it. Lookups afterwards only read, and answer pointers into the
 * maps' strings.
 */
#include "MIME.h"

#include <mutex>

MIME* MIME::m_pThis = nullptr;

namespace {

// One content type with up to six extensions; slots left out of an initialiser stay null, which
// the constructor skips.
struct TypeExtensions {
  const char* type;
  const char* extensions[6];
};

const TypeExtensions kTable[] = {
    {"video/x-msvideo", {"avi"}},
    {"video/quicktime", {"mov"}},
    {"video/x-sgi-movie", {"movie"}},
    {"video/mpeg", {"mp2", "mpa", "mpe", "mpeg", "mpg", "mpv2"}},
    {"audio/mpeg", {"mp3"}},
    {"audio/x-wav", {"wav"}},
    {"image/bmp", {"bmp"}},
    {"image/gif", {"gif"}},
    {"image/x-icon", {"ico"}},
    {"image/ief", {"ief"}},
    {"image/pipeg", {"jfif"}},
    {"image/jpeg", {"jpe", "jpeg", "jpg"}},
    {"image/svg+xml", {"svg"}},
    {"image/tiff", {"tif", "tiff"}},
    {"image/png", {"png"}},
    {"text/plain", {"txt", "c", "cpp", "h", "m", "mm"}},
    {"text/css", {"css"}},
    {"text/html", {"htm", "html"}},
    {"application/x-javascript", {"js"}},
    {"application/x-x509-ca-cert", {"cer"}},
    {"application/msword", {"doc"}},
    {"application/vnd.ms-powerpoint", {"ppt"}},
    {"application/vnd.ms-excel", {"xls", "xlsx"}},
    {"application/x-gtar", {"gtar"}},
    {"application/x-gzip", {"gz"}},
    {"application/x-tar", {"tar"}},
    {"application/x-compressed", {"tgz"}},
    {"application/zip", {"zip"}},
    {"application/octet-stream", {"rar", "7z", "dmg"}},
    {"application/pdf", {"pdf"}},
    {"application/rtf", {"rtf"}},
    {"application/xml", {"xml"}},
    {"application/json", {"json"}},
    {"application/x-shockwave-flash", {"swf"}},
    {"application/vnd.android.package-archive", {"apk"}},
};

constexpr char kUnknownType[] = "application/octet-stream";

}  // namespace

// For example, image/jpeg lists jpe, jpeg and jpg, so MimeToExt answers jpg. Likewise
// application/octet-stream ends on rar, which is also what the unknown type maps back to.
MIME::MIME() {
  for (const TypeExtensions& row : kTable) {
    for (const char* ext : row.extensions) {
      if (ext != nullptr) m_extToType[ext] = row.type;
    }
  }
  // Visited in ascending order of the extension, so each type keeps the
  // greatest of its extensions.
  for (const auto& [ext, type] : m_extToType) m_typeToExt[type] = ext;
}

void MIME::Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (m_pThis == nullptr) m_pThis = new MIME();  // lives until the process ends
  });
}

const char* MIME::ExtToMime(const char* ext) const {
  if (ext == nullptr) return kUnknownType;
  auto found = m_extToType.find(ext);
  // The answered text stays valid because the map is never changed after construction.
  return found == m_extToType.end() ? kUnknownType : found->second.c_str();
}

const char* MIME::MimeToExt(const char* type) const {
  if (type == nullptr) return "";
  auto found = m_typeToExt.find(type);
  return found == m_typeToExt.end() ? "" : found->second.c_str();
}
