#include "HttpServerRequest.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "Cookie.h"
#include "FormData.h"
#include "ILogger.h"
#include "StringUtil.h"

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits a query into name=value items: the value follows the item's last
// '=', the name precedes its first; items without '=' are dropped.
void AddQuery(HttpRequest& request, const std::string& query) {
  size_t begin = 0;
  while (begin <= query.size()) {
    size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(begin, end - begin);
    const size_t first = item.find('=');
    if (first != std::string::npos) {
      const size_t last = item.rfind('=');
      request.AddParm(item.substr(0, first).c_str(), item.substr(last + 1).c_str());
    }
    begin = end + 1;
  }
}

}  // namespace

HttpServerRequest::HttpServerRequest(RequestChannel& channel) : m_channel(channel) { Init(); }

int64_t HttpServerRequest::ParseContentLength(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  int64_t value = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    const int digit = text[at] - '0';
    if (value > (INT64_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return digits == 0 || at != text.size() ? -1 : value;
}

int HttpServerRequest::RecvData(char* buffer, int size) {
  for (;;) {
    const int got = m_channel.Source().Recv(buffer, size);
    if (got >= 0 || m_channel.GiveUpAfterFailedRead()) return got;
  }
}

int HttpServerRequest::ReadLine(char* buffer, bool& closed) {
  closed = false;
  int count = 0;
  while (count < kLineSize - 1 && (count == 0 || buffer[count - 1] != '\n')) {
    char byte = 0;
    const int got = m_channel.Source().Recv(&byte, 1);
    if (got == 0) {
      closed = true;
      break;
    }
    if (got < 0 || m_channel.HeadOverdue()) {
      if (got > 0 || m_channel.GiveUpAfterFailedRead()) {
        closed = true;
        break;
      }
      continue;
    }
    // A client may not keep a thread reading an endless head.
    if (byte == '\0' || ++m_headBytes > kMaxHeadBytes) {
      m_headBad = true;
      break;
    }
    if (byte != '\r') buffer[count++] = byte;
  }
  buffer[count] = '\0';
  return count;
}

bool HttpServerRequest::ParseRequestLine(const char* line, int length) {
  int at = 0;
  while (at < length && at < 32 && !IsSpace(line[at])) ++at;
  if (at >= length || at >= 32 || at > 10 || at == 0) return false;
  m_method.assign(line, static_cast<size_t>(at));
  while (at < length && IsSpace(line[at])) ++at;
  if (at >= length) return false;  // no URL token
  const int tokenBegin = at;
  while (at < length && !IsSpace(line[at])) ++at;
  const std::string token(line + tokenBegin, static_cast<size_t>(at - tokenBegin));
  const size_t question = token.find('?');
  if (question != std::string::npos) {
    m_url = question > 0 ? token.substr(1, question - 1) : token.substr(1);
    AddQuery(*this, token.substr(question + 1));
  } else {
    m_url = token.substr(1);
  }
  m_version.clear();
  if (at < length && line[at] != '\n') {
    int end = ++at;
    while (end < length && line[end] != '\n') ++end;
    m_version.assign(line + at, static_cast<size_t>(end - at));
  }
  if (m_version.size() > 8) return false;
  for (char c : m_version) {
    if (IsSpace(c)) return false;
  }
  return true;
}

void HttpServerRequest::Init() {
  ILogger* logger = m_channel.Logger();
  std::vector<char> buffer(kLineSize);
  char* line = buffer.data();
  bool closed = false;
  int length = ReadLine(line, closed);
  if (m_headBad || length <= 0) {
    m_method = "err";
    return;
  }
  if (closed) {
    m_method = "close";
    return;
  }
  if (!ParseRequestLine(line, length)) {
    m_method = "err";
    return;
  }

  int64_t contentLength = -1;
  const char* failure = "HttpServerRequest first get property err!!";
  for (;;) {
    length = ReadLine(line, closed);
    if (m_headBad) {
      m_method = "err";
      return;
    }
    if (length <= 0 || closed) {
      if (logger != nullptr) logger->Error("%s", failure);
      m_method = "err";
      return;
    }
    failure = "HttpServerRequest get property err!!";
    if (length < 3) break;
    char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(length)));
    if (colon == nullptr) continue;
    *colon = '\0';
    char* value = colon + 1;
    if (*value == ' ') ++value;
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    if (*value == '\0') continue;
    if (strcasecmp(line, "content-length") == 0) {
      // A second, different length would leave the peers disagreeing on
      // where this body ends and the next request begins.
      const int64_t parsed = ParseContentLength(value);
      if (parsed < 0 || (contentLength >= 0 && parsed != contentLength)) {
        m_method = "err";
        return;
      }
      contentLength = parsed;
    }
    AddProperty(line, value);
  }

  if (contentLength > m_channel.MaxBody()) {
    m_method = "max";
  } else if (contentLength > 0) {
    m_channel.Touch();
    char* body = AllocData(static_cast<int>(contentLength));
    if (body == nullptr) {
      m_method = "max";
    } else {
      int received = 0;
      while (received < contentLength) {
        const int got = RecvData(body + received, static_cast<int>(contentLength - received));
        if (got <= 0) {
          if (logger != nullptr) {
            logger->Error("HttpServerRequest POST data rec err!! %d %d", static_cast<int>(contentLength), received);
          }
          m_method = "err";
          return;
        }
        received += got;
      }
    }
  }

  m_keepAlive = strcasecmp(HttpRequest::GetProperty("connection"), "close") != 0;
  const char* cookie = HttpRequest::GetProperty("cookie");
  if (*cookie != '\0') Cookie::CreateCookieByRequestCookie(cookie, m_cookies);
}

IFormData* HttpServerRequest::GetFormData(bool owned) {
  if (m_formData != nullptr) return m_formData;
  if (HttpRequest::GetData() == nullptr) return nullptr;
  const std::string contentType = HttpRequest::GetProperty("content-type");
  std::vector<std::string> parts;
  if (strcasestr(contentType.c_str(), "application/x-www-form-urlencoded") == nullptr) {
    SplitString(contentType, ";", parts);
    if (parts.size() < 2 || strcasecmp(parts[0].c_str(), "multipart/form-data") != 0) return nullptr;
  }
  m_formData = new FormData(parts, HttpRequest::GetData(), HttpRequest::GetDataLen());
  m_ownsFormData = owned;
  return m_formData;
}
