/*
 * Builds and reads cookie header text and seals cookie values. CreateCookieString writes a
 * Set-Cookie line from the fields, while CreateFromCookieString and CreateCookieByRequestCookie
 * fill cookies from received headers. EnCookie and DeCookie wrap a value in an MD5 seal that
 * SealDigest computes over the value, the key and the sealing time. GetValue(key) keeps the opened
 * value in m_decoded, so the pointer it returns outlives the call.
 */
#include "Cookie.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <openssl/crypto.h>

#include "Base64.h"
#include "HttpDefine.h"
#include "MD5.h"
#include "StringUtil.h"
#include "UrlCoding.h"

namespace {

// The digest of a seal: value, then key and its Base64 text when a key is
// given, then the sealing time's text.
std::string SealDigest(const std::string& value, const char* key, const std::string& time) {
  MD5 digest;
  digest.update(value);
  // A null or empty key adds nothing, so such a seal covers only the value and the time.
  if (key != nullptr && key[0] != '\0') {
    digest.update(key, static_cast<unsigned>(std::char_traits<char>::length(key)));
    digest.update(Base64Encode(key, 0));
  }
  digest.update(time);
  return digest.toString();
}

// A field that would end the header line early or split the head.
bool BreaksLine(const std::string& field) { return field.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

std::string HttpDate(int64_t seconds) {
  char text[kHttpTimeStrSize];
  // GetHttpTimeStr takes an unsigned count, so a negative time becomes 0 and a later one stops at
  // UINT32_MAX instead of wrapping.
  const int64_t clamped = std::clamp<int64_t>(seconds, 0, UINT32_MAX);
  return GetHttpTimeStr(static_cast<unsigned>(clamped), text);
}

int ClampToInt(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX)); }

}  // namespace

ICookie* ICookie::CreateCookie() { return new Cookie(); }

void Cookie::Release() { delete this; }

void Cookie::CopyCookie(ICookie* other) {
  if (other == nullptr) return;
  // A self-copy skips the string assignments, which would otherwise read from the strings being
  // assigned.
  if (other != this) {
    m_name = other->GetName();
    m_value = other->GetValue();
    m_path = other->GetPath();
    m_domain = other->GetDomain();
  }
  m_expires = other->GetExpires();
  m_httpOnly = other->GetHttpOnly();
}

void Cookie::SetValue(const char* value, const char* key) { m_value = EnCookie(value ? value : "", key); }

const char* Cookie::GetValue(const char* key) {
  // Each call overwrites m_decoded, so a pointer from an earlier call then shows the new result.
  m_decoded = DeCookie(m_value, key);
  return m_decoded.c_str();
}

std::string Cookie::CreateCookieString() const {
  // One bad field empties the whole line, so no part of the cookie reaches the head.
  if (BreaksLine(m_name) || BreaksLine(m_value) || BreaksLine(m_path) || BreaksLine(m_domain)) return std::string();
  const std::string domainPart = m_domain.empty() ? std::string() : "domain=" + m_domain + ";";
  const char* httpOnlyPart = m_httpOnly ? "HttpOnly" : "";
  const int64_t now = static_cast<int64_t>(time(nullptr));
  std::string line = "Set-Cookie:" + m_name + "=";
  // Example: with m_expires 3600 at time T the line carries the value and a date at T+3600; with
  // -1 it carries the value and no expires attribute.
  if (m_expires == 0) {
    // An empty value and a date long past make the browser drop the cookie.
    line += ";expires=" + HttpDate(now - 1000000);
  } else {
    line += m_value;
    if (m_expires != -1) line += ";expires=" + HttpDate(now + m_expires);
  }
  // The path attribute is always written, even when it is empty.
  line += ";path=" + m_path + ";" + domainPart + httpOnlyPart + "\r\n";
  return line;
}

void Cookie::CreateFromCookieString(const char* text) {
  if (text == nullptr) return;
  // The cookie is marked received even when no item sets a field.
  m_received = true;
  std::vector<std::string> items;
  SplitString(text, ";", items);
  for (const std::string& item : items) {
    std::vector<std::string> pieces;
    SplitString(item, "=", pieces);
    if (pieces.size() == 1) {
      // Servers write the flag after "; " as after any other attribute:
      // its leading blanks are skipped as a name's are.
      const size_t start = item.find_first_not_of(' ');
      if (start != std::string::npos && item.compare(start, std::string::npos, "HttpOnly") == 0) m_httpOnly = true;
      continue;
    }
    if (pieces.size() != 2) continue;
    const size_t start = pieces[0].find_first_not_of(' ');
    const std::string name = start == std::string::npos ? std::string() : pieces[0].substr(start);
    const std::string& value = pieces[1];
    if (strcasecmp(name.c_str(), "expires") == 0) {
      // The date becomes seconds from now, so a past date gives a negative count and a far one is
      // clamped to the int range.
      m_expires = ClampToInt(static_cast<int64_t>(HttpTimeStrToTime(value.c_str())) - time(nullptr));
    } else if (strcasecmp(name.c_str(), "max-age") == 0) {
      // atoi turns a non-numeric max-age into 0, which SetExpires treats as removal.
      m_expires = std::atoi(value.c_str());
    } else if (strcasecmp(name.c_str(), "path") == 0) {
      m_path = value;
    } else if (strcasecmp(name.c_str(), "domain") == 0) {
      m_domain = value;
    } else {
      m_name = name;
      m_value = value;
    }
  }
}

bool Cookie::CreateCookieByRequestCookie(const char* text, std::vector<Cookie*>& list) {
  if (text == nullptr) return true;
  std::vector<std::string> items;
  // Items are cut only at "; ", so two pairs joined by a bare ';' form one item whose '=' pieces
  // do not number two, and it is skipped.
  SplitString(text, "; ", items);
  for (const std::string& item : items) {
    std::vector<std::string> pieces;
    SplitString(item, "=", pieces);
    if (pieces.size() != 2) continue;
    Cookie* cookie = new Cookie();  // owned by the list's holder (auto-release)
    cookie->m_name = pieces[0];
    cookie->m_value = pieces[1];
    cookie->m_received = true;
    list.push_back(cookie);
  }
  return true;
}

std::string Cookie::EnCookie(const std::string& value, const char* key) {
  // The sealing time is written as the text of a 32-bit count of seconds.
  const std::string time = IntToString(static_cast<int32_t>(::time(nullptr)));
  // Example layout: "<md5 hex>,<seconds>,<urlencoded value>", the digest taken over the unencoded
  // value.
  return SealDigest(value, key, time) + "," + time + "," + urlencode(value.c_str());
}

std::string Cookie::DeCookie(const std::string& text, const char* key) {
  // Texts under 30 characters are rejected before any splitting.
  if (text.size() < 30) return std::string();
  std::vector<std::string> pieces;
  SplitString(text, ",", pieces);
  if (pieces.size() != 3) return std::string();
  std::string value = urldecode(pieces[2].c_str());
  const std::string digest = SealDigest(value, key, pieces[1]);
  // The sizes are compared first because CRYPTO_memcmp compares a fixed length; its running time
  // does not depend on where the bytes differ.
  if (digest.size() != pieces[0].size() || CRYPTO_memcmp(digest.data(), pieces[0].data(), digest.size()) != 0) {
    return std::string();
  }
  return value;
}
