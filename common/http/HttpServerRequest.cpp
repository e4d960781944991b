#include "HttpServerRequest.h"

#include <strings.h>

#include <cctype>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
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

// The bytes of host[:port]: a registered name or IPv4 address, an IP
// literal in brackets, a port. Userinfo ("@"), a fragment ("#") and the
// rest are not, and would otherwise reach the action as its Host.
constexpr char kAuthorityBytes[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%!$&'()*+,;=:[]";

// The path and query of a request target, starting with "/": the target
// itself in origin form; the part after the host of an absolute-form target
// ("http://host/path?query"), whose host goes to authority; "/" for the
// "*" of OPTIONS, which is refused for its method. Empty for anything else
// ("echo", "?a=1", an authority that is no host[:port]): read as a path,
// its first byte would be dropped unseen.
std::string OriginForm(const std::string& method, std::string target, std::string& authority) {
  if (!target.empty() && target[0] == '/') return target;
  if (target == "*" && method == "OPTIONS") return "/";
  size_t begin = 0;
  if (strncasecmp(target.c_str(), "http://", 7) == 0) {
    begin = 7;
  } else if (strncasecmp(target.c_str(), "https://", 8) == 0) {
    begin = 8;
  } else {
    return std::string();
  }
  const size_t end = std::min(target.find_first_of("/?", begin), target.size());
  if (end == begin) return std::string();  // no host
  if (target.find_first_not_of(kAuthorityBytes, begin) < end) return std::string();
  authority = target.substr(begin, end - begin);
  return target[end] == '/' ? target.substr(end) : "/" + target.substr(end);
}

}  // namespace

// A body read as it arrives: the memory held follows the bytes received,
// never the length the peer promised.
class BodyBuffer {
 public:
  // Room for at least one more byte, up to want bytes; null when memory is
  // short.
  char* Room(int64_t want, int64_t& room) {
    if (m_size == m_capacity) {
      const int64_t grown = std::min<int64_t>(m_size + want, std::max<int64_t>(m_capacity * 2, kFirst));
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[static_cast<size_t>(grown) + 1]);
      if (!bigger) return nullptr;
      if (m_size > 0) std::memcpy(bigger.get(), m_data.get(), static_cast<size_t>(m_size));
      m_data = std::move(bigger);
      m_capacity = grown;
    }
    room = std::min<int64_t>(want, m_capacity - m_size);
    return m_data.get() + m_size;
  }
  void Grew(int count) { m_size += count; }
  int64_t Size() const { return m_size; }
  void GiveTo(HttpRequest& request) {
    if (!m_data) return;
    m_data[static_cast<size_t>(m_size)] = '\0';
    request.AdoptData(std::move(m_data), static_cast<int>(m_size));
  }

 private:
  static constexpr int64_t kFirst = 64 * 1024;
  std::unique_ptr<char[]> m_data;
  int64_t m_size = 0;
  int64_t m_capacity = 0;
};

namespace {

// How far a body read got.
enum class Fill { kDone, kFailed, kDry };

// Reads count bytes into body, counting them off count; kDry when recv says
// nothing has arrived yet (count then holds what is still due).
template <typename Recv>
Fill ReadInto(BodyBuffer& body, int64_t& count, const Recv& recv) {
  while (count > 0) {
    int64_t room = 0;
    char* at = body.Room(count, room);
    if (at == nullptr) return Fill::kFailed;
    const int got = recv(at, static_cast<int>(std::min<int64_t>(room, INT32_MAX)));
    if (got == HttpServerRequest::kDry) return Fill::kDry;
    if (got <= 0) return Fill::kFailed;
    body.Grew(got);
    count -= got;
  }
  return Fill::kDone;
}

}  // namespace

HttpServerRequest::HttpServerRequest(RequestChannel& channel) : m_channel(&channel) { Init(); }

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
    const int got = m_channel->Source().Recv(buffer, size);
    if (got >= 0) return got;
    if (m_parkBody && m_channel->NothingArrived()) return m_channel->RequestOverdue() ? -1 : kDry;
    if (m_channel->GiveUpAfterFailedRead()) return got;
  }
}

int HttpServerRequest::ReadLine(char* buffer, bool& closed) {
  closed = false;
  int count = 0;
  bool carriage = false;
  bool ended = false;
  if (m_linePart) {
    // The start of this line came in an earlier pass.
    count = static_cast<int>(m_linePartBytes.size());
    std::memcpy(buffer, m_linePartBytes.data(), m_linePartBytes.size());
    carriage = m_linePartCarriage;
    m_linePart = false;
    m_linePartBytes.clear();
  }
  while (!ended) {
    if (count == kLineSize - 1) {
      // A cut line would have its rest read as a line of its own.
      m_headBad = true;
      m_refusal = 400;
      break;
    }
    // Look ahead, then take the bytes up to the line's LF: a few calls per
    // line, and nothing of the next request is taken.
    char* at = buffer + count;
    const int seen = m_channel->Source().Peek(at, kLineSize - 1 - count);
    if (seen == 0) {
      closed = true;
      break;
    }
    if (seen < 0) {
      if (m_parkBody && m_channel->NothingArrived()) {
        if (m_channel->RequestOverdue()) {
          closed = true;
          break;
        }
        // Kept until the rest arrives.
        m_linePart = true;
        m_linePartBytes.assign(buffer, static_cast<size_t>(count));
        m_linePartCarriage = carriage;
        return kDry;
      }
      if (m_channel->GiveUpAfterFailedRead()) {
        closed = true;
        break;
      }
      continue;
    }
    const char* lineFeed = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(seen)));
    int take = lineFeed != nullptr ? static_cast<int>(lineFeed - at) + 1 : seen;
    for (int got = 0; got < take;) {
      const int read = m_channel->Source().Recv(at + got, take - got);
      if (read <= 0) {
        closed = true;
        take = got;
        break;
      }
      got += read;
    }
    for (int k = 0; k < take; ++k) {
      const char byte = at[k];
      // A client may not keep a thread reading an endless head.
      if (byte == '\0' || ++m_headBytes > kMaxHeadBytes) {
        m_headBad = true;
        m_refusal = 400;
        ended = true;
        break;
      }
      // A CR only ends a line together with its LF; alone, peers differ on
      // what it means.
      if (carriage && byte != '\n') {
        m_headBad = true;
        m_refusal = 400;
        ended = true;
        break;
      }
      carriage = byte == '\r';
      if (!carriage) buffer[count++] = byte;
      if (byte == '\n') ended = true;
    }
    if (closed) break;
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
  const std::string token = OriginForm(m_method, std::string(line + tokenBegin, static_cast<size_t>(at - tokenBegin)),
                                       m_authority);
  if (token.empty()) return false;
  // The URL is the path without its leading "/".
  const size_t question = token.find('?');
  if (question != std::string::npos) {
    m_url = token.substr(1, question - 1);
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

namespace {

// A header name is a token: no blank, control byte or separator, so
// "Content-Length : 5" is no length and cannot pass as another header.
bool IsTokenName(const char* name) {
  if (*name == '\0') return false;
  for (const char* at = name; *at != '\0'; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c <= ' ' || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

std::string TrimBlanks(const char* text) {
  std::string value = text;
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace

HttpServerRequest::~HttpServerRequest() = default;

bool HttpServerRequest::ReadBody(int64_t contentLength) {
  m_body = std::make_unique<BodyBuffer>();
  m_bodyLength = m_bodyLeft = contentLength;
  m_parkBody = m_channel->ParkBody();
  return ContinueBody();
}

bool HttpServerRequest::ReadChunkedBody(char* line) {
  m_body = std::make_unique<BodyBuffer>();
  m_chunkStep = ChunkStep::kSize;
  m_bodyLeft = 0;
  m_headBytes = 0;
  m_parkBody = m_channel->ParkBody();
  return ContinueChunked(line);
}

bool HttpServerRequest::ContinueBody() {
  const auto recv = [this](char* buffer, int size) { return RecvData(buffer, size); };
  const Fill fill = ReadInto(*m_body, m_bodyLeft, recv);
  if (fill == Fill::kDry) return true;
  if (fill == Fill::kFailed) {
    ILogger* logger = m_channel->Logger();
    if (logger != nullptr) {
      logger->Error("HttpServerRequest POST data rec err!! %d %d", static_cast<int>(m_bodyLength),
                    static_cast<int>(m_body->Size()));
    }
    m_method = "err";
  } else {
    m_body->GiveTo(*this);
  }
  m_body.reset();
  m_bodyLeft = 0;
  m_parkBody = false;
  return fill == Fill::kDone;
}

void HttpServerRequest::Resume(RequestChannel& channel) {
  m_channel = &channel;
  m_parkBody = channel.ParkBody();
  bool read = false;
  if (m_chunkStep != ChunkStep::kNone) {
    const std::unique_ptr<char[]> line(new char[kLineSize]);
    read = ContinueChunked(line.get());
  } else {
    read = ContinueBody();
  }
  // As after a body read at once: a body over the limit still has its
  // connection header read.
  if (read ? !BodyPending() : m_method == "max") Finish();
}

bool HttpServerRequest::ContinueChunked(char* line) {
  const auto recv = [this](char* buffer, int size) { return RecvData(buffer, size); };
  const int64_t limit = m_channel->MaxBody();
  // Each chunk line is bounded on its own; a chunk of at least one byte
  // precedes every further line, so the body limit bounds their number.
  for (;;) {
    if (m_chunkStep == ChunkStep::kData) {
      const Fill fill = ReadInto(*m_body, m_bodyLeft, recv);
      if (fill == Fill::kDry) return true;
      if (fill == Fill::kFailed) return EndChunked("err");
      // The chunk's data ends with its own CR LF.
      m_chunkStep = ChunkStep::kDataEnd;
      m_headBytes = 0;
      continue;
    }
    bool closed = false;
    const int length = ReadLine(line, closed);
    if (length == kDry) return true;
    if (m_chunkStep == ChunkStep::kDataEnd) {
      if (length != 1 || closed || line[0] != '\n') {
        if (!closed) Refuse();
        return EndChunked("err");
      }
      m_chunkStep = ChunkStep::kSize;
      m_headBytes = 0;
      continue;
    }
    if (m_chunkStep == ChunkStep::kTrailer) {
      // Trailer lines, up to the empty line, are read and not kept.
      if (m_headBad || closed || length <= 0) return EndChunked("err");
      if (length > 1) continue;
      m_body->GiveTo(*this);
      if (GetData() == nullptr) AddData("", 0);
      return EndChunked(nullptr);
    }
    if (m_headBad || closed || length <= 0) {
      if (m_refusal == 0 && !closed && length > 0) m_refusal = 400;
      return EndChunked("err");
    }
    int64_t size = 0;
    int at = 0;
    for (; at < length && std::isxdigit(static_cast<unsigned char>(line[at])) != 0; ++at) {
      if (size > (INT64_MAX >> 4)) break;
      size = size * 16 + (std::isdigit(static_cast<unsigned char>(line[at])) != 0 ? line[at] - '0'
                                                                               : (line[at] | 0x20) - 'a' + 10);
    }
    int end = at;
    while (end < length && (line[end] == ' ' || line[end] == '\t')) ++end;
    if (at == 0 || at > 16 || (line[end] != ';' && line[end] != '\n')) {
      Refuse();
      return EndChunked("err");
    }
    if (size == 0) {
      m_chunkStep = ChunkStep::kTrailer;
      m_headBytes = 0;
      continue;
    }
    if (size > limit - m_body->Size()) return EndChunked("max");
    m_bodyLeft = size;
    m_chunkStep = ChunkStep::kData;
  }
}

bool HttpServerRequest::EndChunked(const char* outcome) {
  if (outcome != nullptr) m_method = outcome;
  m_body.reset();
  m_bodyLeft = 0;
  m_chunkStep = ChunkStep::kNone;
  m_parkBody = false;
  return outcome == nullptr;
}

void HttpServerRequest::Init() {
  ILogger* logger = m_channel->Logger();
  // Not zero-filled: every line read is terminated.
  const std::unique_ptr<char[]> buffer(new char[kLineSize]);
  char* line = buffer.get();
  bool closed = false;
  int length = ReadLine(line, closed);
  // One empty line before the request line is passed over: some clients
  // end a body with an extra CR LF.
  if (!m_headBad && !closed && length == 1) length = ReadLine(line, closed);
  if (m_headBad || length <= 0) {
    m_method = "err";
    return;
  }
  if (closed) {
    m_method = "close";
    return;
  }
  if (!ParseRequestLine(line, length)) {
    Refuse();
    return;
  }

  int64_t contentLength = -1;
  std::string transferCoding;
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
    if (length == 1) break;  // the empty line
    line[length - 1] = '\0';
    // A folded line, a line without a colon or a name that is no token is
    // read differently by different peers.
    char* colon = std::strchr(line, ':');
    if (line[0] == ' ' || line[0] == '\t' || colon == nullptr) {
      Refuse();
      return;
    }
    *colon = '\0';
    if (!IsTokenName(line)) {
      Refuse();
      return;
    }
    char* value = colon + 1;
    if (strcasecmp(line, "content-length") == 0) {
      // A second, different length would leave the peers disagreeing on
      // where this body ends and the next request begins.
      const int64_t parsed = ParseContentLength(value);
      if (parsed < 0 || (contentLength >= 0 && parsed != contentLength)) {
        Refuse();
        return;
      }
      contentLength = parsed;
    } else if (strcasecmp(line, "transfer-encoding") == 0) {
      if (m_codingSeen) {
        Refuse();
        return;
      }
      m_codingSeen = true;
      transferCoding = TrimBlanks(value);
    }
    if (*value == ' ') ++value;
    if (*value == '\0') continue;
    AddProperty(line, value);
  }
  // The host of an absolute-form target stands for the Host header.
  if (!m_authority.empty()) AddProperty("host", m_authority.c_str());

  // A body framed two ways would be read one way here and another way by a
  // proxy in front.
  if (m_codingSeen && contentLength >= 0) {
    Refuse();
    return;
  }
  if (m_codingSeen) {
    if (strcasecmp(transferCoding.c_str(), "chunked") != 0) {
      Refuse(501);
      return;
    }
    const bool read = ReadChunkedBody(line);
    // Failed, or the rest of the body is awaited; a body over the limit
    // still has its connection header read.
    if (read ? BodyPending() : m_method != "max") return;
  } else if (contentLength > m_channel->MaxBody()) {
    m_method = "max";
  } else if (contentLength > 0 && (!ReadBody(contentLength) || BodyPending())) {
    return;  // failed, or the rest of the body is awaited
  }
  Finish();
}

void HttpServerRequest::Finish() {
  // A coded body from a peer older than HTTP/1.1 may be framed otherwise
  // by the hops before this one: the connection carries nothing more.
  m_keepAlive = strcasecmp(HttpRequest::GetProperty("connection"), "close") != 0 &&
                (!m_codingSeen || m_version == "HTTP/1.1");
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
