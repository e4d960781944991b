// HttpRequest and HttpResponse: the message records that the server and the
// client share; their parsers and writers derive from them.
//
// Header names are stored lower-cased (ASCII), so every lookup ignores case
// and every header goes out in lower case. Parameters and headers share one
// iteration cursor: starting one walk abandons the other, and a walk with it
// changes the record. Readers that may run on several threads at once walk
// the maps (Properties, Parms) instead.
//
// Ownership: a record owns its strings, maps and body. A listed cookie is
// freed with the record (or by Clear) only when its auto-release flag is set;
// otherwise its creator frees it. The request frees its form only when it
// owns it.
#ifndef QM_HTTP_HTTP_MESSAGE_H
#define QM_HTTP_HTTP_MESSAGE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

class Cookie;
class FormData;
class ICookie;

// HTTP status codes; the module writes a reason phrase of its own for these.
enum HTTPStatus {
  HTTP_SWITCHING_PROTOCOLS = 101,
  HTTP_OK = 200,
  HTTP_PARTIAL_CONTENT = 206,
  HTTP_FOUND = 302,
  HTTP_NOT_MODIFIED = 304,
  HTTP_BAD_REQUEST = 400,
  HTTP_UNAUTHORIZED = 401,
  HTTP_NOT_FOUND = 404,
  HTTP_PRECONDITION_FAILED = 412,
  HTTP_PAYLOAD_TOO_LARGE = 413,
  HTTP_RANGE_NOT_SATISFIABLE = 416,
  HTTP_NOT_IMPLEMENTED = 501,
};

using HeaderMap = std::map<std::string, std::string>;

// One cursor over one of a record's maps (Begin picks the map).
class MapCursor {
 public:
  bool Begin(HeaderMap& map);
  bool Next();
  // Valid only after a true Begin or Next.
  const char* Name() const { return m_at->first.c_str(); }
  const char* Value() const { return m_at->second.c_str(); }
  void Reset() { m_map = nullptr; }

 private:
  HeaderMap* m_map = nullptr;
  HeaderMap::iterator m_at;
};

class HttpRequest {
 public:
  HttpRequest() = default;
  virtual ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // The last value of a name wins.
  void AddProperty(const char* name, const char* value);
  // "" when absent; never null.
  const char* GetProperty(const char* name);
  // The first value of a name wins; names are case-sensitive.
  void AddParm(const char* name, const char* value);
  const char* GetParm(const char* name);
  // atoi of the value; 0 when absent.
  int GetParmInt(const char* name);
  // The body becomes a copy of len bytes (and a NUL), replacing an earlier one.
  void AddData(const char* data, int len);
  // Replaces the body with len zero bytes (and a NUL) for the caller to fill;
  // null, and no body, when they cannot be allocated.
  char* AllocData(int len);
  // The body becomes data, which holds len bytes and then a NUL.
  void AdoptData(std::unique_ptr<char[]> data, int len) {
    m_data = std::move(data);
    m_dataLen = m_data ? len : 0;
  }
  // No body any more (GetData answers null).
  void DropData() {
    m_data.reset();
    m_dataLen = 0;
  }
  const char* GetData() const { return m_data.get(); }
  int GetDataLen() const { return m_dataLen; }
  int GetCookieCount() const { return static_cast<int>(m_cookies.size()); }
  // Null for an index outside the list.
  ICookie* GetCookie(int index);

  bool ParmBegin() { return m_cursor.Begin(m_parms); }
  bool PropertyBegin() { return m_cursor.Begin(m_properties); }
  // The maps themselves, for walks that must not move the shared cursor
  // (readers on several threads at once).
  const HeaderMap& Properties() const { return m_properties; }
  const HeaderMap& Parms() const { return m_parms; }
  bool ParmNext() { return m_cursor.Next(); }
  bool PropertyNext() { return m_cursor.Next(); }
  const char* ParmName() const { return m_cursor.Name(); }
  const char* ParmValue() const { return m_cursor.Value(); }
  const char* PropertyName() const { return m_cursor.Name(); }
  const char* PropertyValue() const { return m_cursor.Value(); }

  // Frees the body, the auto-release cookies (the list is emptied either
  // way), the headers, the parameters and an owned form (an unowned one stays
  // referenced). Method, URL, version and keep-alive stay.
  void Clear();

  std::string m_method;      // on the server also "close", "err" or "max"
  std::string m_url;         // on the server without its leading "/" and query
  std::string m_version;
  bool m_keepAlive = false;
  std::vector<Cookie*> m_cookies;   // see the ownership note above
  FormData* m_formData = nullptr;   // parsed or built form, or null
  bool m_ownsFormData = true;       // Clear and the destructor free the form

 protected:
  HeaderMap m_properties;  // lower-cased names
  HeaderMap m_parms;       // as received, not decoded
  MapCursor m_cursor;      // shared by both walks

 private:
  std::unique_ptr<char[]> m_data;  // the body and a NUL, or null
  int m_dataLen = 0;
};

class HttpResponse {
 public:
  static constexpr int kVersionSize = 16;
  static constexpr int kDataSize = 2048;

  HttpResponse();
  virtual ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  void SetStatus(HTTPStatus status) { m_status = status; }
  int GetStatus() const { return m_status; }
  // Keeps at most kVersionSize - 1 characters; a longer text is cut.
  void SetVersion(const char* version);
  const char* GetVersion() const { return m_version; }
  void AddProperty(const char* name, const char* value);
  const char* GetProperty(const char* name);
  const char* GetData() const { return m_data; }
  bool IsChunked() const { return m_chunked; }
  int GetCookieCount() const { return static_cast<int>(m_cookies.size()); }
  // Null for an index outside the list.
  ICookie* GetCookie(int index) const;

  bool PropertyBegin() { return m_cursor.Begin(m_properties); }
  bool PropertyNext() { return m_cursor.Next(); }
  const char* PropertyName() const { return m_cursor.Name(); }
  const char* PropertyValue() const { return m_cursor.Value(); }
  // The map itself, for walks that must not move the cursor.
  const HeaderMap& Properties() const { return m_properties; }

 protected:
  bool m_chunked = false;
  int m_status = HTTP_OK;
  char m_version[kVersionSize];
  char m_data[kDataSize];          // body or head buffer of the derived classes
  int m_dataLen = 0;
  std::vector<Cookie*> m_cookies;  // freed with the record when auto-release
  HeaderMap m_properties;          // lower-cased names
  MapCursor m_cursor;
};

#endif  // QM_HTTP_HTTP_MESSAGE_H
