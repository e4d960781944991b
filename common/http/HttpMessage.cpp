/*
 * Implements the request and response records: header names pass through LowerName on both store
 * and lookup, so case never matters, and Lookup answers "" for a missing name instead of null. A
 * MapCursor walks one map at a time for either record. Cleanup, in Clear and the destructors,
 * frees only the cookies flagged auto-release and the form the request owns.
 */
#include "HttpMessage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Cookie.h"
#include "FormData.h"

namespace {

// A null name becomes ""; only ASCII A to Z is lowered, so "Content-Type" becomes "content-type"
// and bytes above 127 stay as they are.
std::string LowerName(const char* name) {
  std::string lower = name ? name : "";
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The pointer returned points into the map's own string, so it stays valid only until that entry
// is replaced or the map is cleared.
const char* Lookup(const HeaderMap& map, const std::string& name) {
  auto found = map.find(name);
  return found == map.end() ? "" : found->second.c_str();
}

// Cookies without the auto-release flag are only dropped from the list, not freed.
void FreeAutoReleaseCookies(std::vector<Cookie*>& cookies) {
  for (Cookie* cookie : cookies) {
    if (cookie->IsAutoRelease()) cookie->Release();
  }
  cookies.clear();
}

}  // namespace

bool MapCursor::Begin(HeaderMap& map) {
  m_map = &map;
  m_at = map.begin();
  return m_at != map.end();
}

// After Reset or at the end, this answers false without moving the iterator.
bool MapCursor::Next() {
  if (m_map == nullptr || m_at == m_map->end()) return false;
  return ++m_at != m_map->end();
}

// ---- HttpRequest ------------------------------------------------------------

HttpRequest::~HttpRequest() { Clear(); }

void HttpRequest::AddProperty(const char* name, const char* value) {
  m_properties[LowerName(name)] = value ? value : "";
}

const char* HttpRequest::GetProperty(const char* name) { return Lookup(m_properties, LowerName(name)); }

// emplace leaves an existing entry untouched, so the first value given for a name is kept.
void HttpRequest::AddParm(const char* name, const char* value) {
  m_parms.emplace(name ? name : "", value ? value : "");
}

const char* HttpRequest::GetParm(const char* name) { return Lookup(m_parms, name ? name : ""); }

int HttpRequest::GetParmInt(const char* name) { return std::atoi(GetParm(name)); }

// Null data or a len of 0 or below gives an empty body: for len -3, count is 0, so GetData is ""
// and GetDataLen is 0.
void HttpRequest::AddData(const char* data, int len) {
  const size_t count = data != nullptr && len > 0 ? static_cast<size_t>(len) : 0;
  m_data = std::make_unique<char[]>(count + 1);
  if (count != 0) std::memcpy(m_data.get(), data, count);
  m_data[count] = '\0';
  m_dataLen = static_cast<int>(count);
}

char* HttpRequest::AllocData(int len) {
  const size_t count = len > 0 ? static_cast<size_t>(len) : 0;
  // The trailing "()" zero-fills the buffer; with nothrow, a failed allocation leaves m_data null,
  // and the length is then set to 0.
  m_data.reset(new (std::nothrow) char[count + 1]());
  m_dataLen = m_data ? static_cast<int>(count) : 0;
  return m_data.get();
}

ICookie* HttpRequest::GetCookie(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_cookies.size()) return nullptr;
  return m_cookies[static_cast<size_t>(index)];
}

void HttpRequest::Clear() {
  m_data.reset();
  m_dataLen = 0;
  FreeAutoReleaseCookies(m_cookies);
  // The cursor is reset before the maps are cleared, so a later Next answers false instead of
  // stepping an iterator into a cleared map.
  m_cursor.Reset();
  m_properties.clear();
  m_parms.clear();
  if (m_formData != nullptr && m_ownsFormData) {
    m_formData->Release();
    m_formData = nullptr;
  }
}

// ---- HttpResponse -----------------------------------------------------------

HttpResponse::HttpResponse() : m_version("HTTP/1.1"), m_data{} {}

ICookie* HttpResponse::GetCookie(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_cookies.size()) return nullptr;
  return m_cookies[static_cast<size_t>(index)];
}

HttpResponse::~HttpResponse() { FreeAutoReleaseCookies(m_cookies); }

void HttpResponse::SetVersion(const char* version) {
  const char* text = version ? version : "";
  // At most 15 characters are copied (kVersionSize - 1), so a 20-character text keeps its first 15
  // and the NUL goes at index 15.
  const size_t count = strnlen(text, kVersionSize - 1);
  std::memcpy(m_version, text, count);
  m_version[count] = '\0';
}

void HttpResponse::AddProperty(const char* name, const char* value) {
  m_properties[LowerName(name)] = value ? value : "";
}

const char* HttpResponse::GetProperty(const char* name) { return Lookup(m_properties, LowerName(name)); }
