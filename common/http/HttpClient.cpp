#include "HttpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Cookie.h"
#include "HttpDefine.h"
#include "MIME.h"
#include "Proxy.h"

namespace {

// The longest answer line the client takes, the server's own line bound:
// a longer one fails the answer rather than come back in pieces, each read
// as a line of its own.
constexpr int kLineSize = 8192;
// The most bytes an answer's heads (interim ones included) may take.
constexpr int kMaxHeadBytes = 256 * 1024;
// The most bytes a body may have: its NUL must still fit an int.
constexpr int64_t kMaxBody = INT32_MAX - 1;

// Why an answer failed, as its data area tells it.
constexpr const char* kLineTooLong = "answer line too long";
constexpr const char* kBadStatus = "bad status line";
constexpr const char* kCutShort = "answer cut short";
constexpr const char* kTooLarge = "answer body too large";
constexpr const char* kBadLength = "bad Content-Length";
constexpr const char* kBadChunk = "bad chunked body";
constexpr const char* kUnsupportedCoding = "unsupported transfer coding";
constexpr const char* kNoMemory = "out of memory";

SSL_CTX* g_clientSSLCTX = nullptr;
std::once_flag g_Init;
std::atomic<int> g_contextBuilds{0};

// One answer line into line (kLineSize bytes), as GetLine reads it; -1 when
// the line does not fit and came back cut.
int ReadLine(ByteSource& peer, char* line, bool& closed) {
  const int length = GetLine(peer, line, kLineSize, closed);
  return length == kLineSize - 1 && line[length - 1] != '\n' ? -1 : length;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n", 0, 3) != std::string::npos; }

// A Content-Length value: decimal digits only, blanks around allowed. A
// length beyond the body range reads as kMaxBody + 1.
bool ParseLength(const char* text, int64_t& length) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;
  length = 0;
  while (*text >= '0' && *text <= '9') {
    length = std::min<int64_t>(length * 10 + (*text++ - '0'), kMaxBody + 1);
  }
  while (*text == ' ' || *text == '\t') ++text;
  return *text == '\0';
}

// The most body bytes an answer may bring under cap.
int64_t BodyLimit(uint32_t cap) { return std::min<int64_t>(cap, kMaxBody); }

// A status code: exactly three digits; 0 (no status) for anything else.
int ReadStatus(const char* text) {
  for (int i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  return text[3] != '\0' ? 0 : (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

// Whether an answer of status to a request of method ends at its head's
// empty line, whatever its headers say: interim answers, 204, 304, the
// answer to HEAD and a tunnel's acceptance.
bool CarriesNoBody(const char* method, int status) {
  return strcasecmp(method, "HEAD") == 0 || (status >= 100 && status < 200) || status == 204 || status == 304 ||
         (strcasecmp(method, "CONNECT") == 0 && status >= 200 && status < 300);
}

// Whether two Content-Length values name the same length; a value that is
// no length never matches.
bool SameLength(const char* one, const char* other) {
  int64_t first = 0, second = 0;
  return ParseLength(one, first) && ParseLength(other, second) && first == second;
}

// How an answer's Transfer-Encoding list frames its body. Blank items and
// "identity" (no coding at all) are passed over; chunked alone is read;
// any other coding, chunked repeated or not last included, leaves a body
// the client cannot undo.
enum class Coding { kNone, kChunked, kUnsupported };
Coding ReadCoding(const char* list) {
  Coding coding = Coding::kNone;
  while (*list != '\0') {
    const char* end = list + std::strcspn(list, ",");
    const char* first = list;
    while (first < end && (*first == ' ' || *first == '\t')) ++first;
    const char* last = end;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
    list = *end == ',' ? end + 1 : end;
    const size_t length = static_cast<size_t>(last - first);
    if (length == 0 || (length == 8 && strncasecmp(first, "identity", 8) == 0)) continue;
    const bool chunked = length == 7 && strncasecmp(first, "chunked", 7) == 0;
    coding = coding == Coding::kNone && chunked ? Coding::kChunked : Coding::kUnsupported;
  }
  return coding;
}

// A chunk size line: hexadecimal digits, then blanks and an extension (not
// read) after ';' may follow; anything beyond 64 bits counts as the largest
// size. False for any other line: its size is unknown.
bool ParseChunkSize(const char* line, uint64_t& size) {
  size = 0;
  const char* at = line;
  for (;; ++at) {
    int digit;
    if (*at >= '0' && *at <= '9') {
      digit = *at - '0';
    } else if ((*at | 0x20) >= 'a' && (*at | 0x20) <= 'f') {
      digit = (*at | 0x20) - 'a' + 10;
    } else {
      break;
    }
    size = size > (UINT64_MAX >> 4) ? UINT64_MAX : size << 4 | static_cast<uint64_t>(digit);
  }
  if (at == line) return false;
  while (*at == ' ' || *at == '\t') ++at;
  return *at == ';' || *at == '\n' || *at == '\0';
}

// The answer's bytes under one deadline for the whole exchange: each read
// waits at most what is left of the out-time, so a peer that drips bytes
// cannot stretch it. The socket gets its usual receive time-out back after.
class DeadlineSource final : public ByteSource {
 public:
  DeadlineSource(ByteSource& inner, int socket, int outTime, std::chrono::steady_clock::time_point deadline)
      : m_inner(inner), m_socket(socket), m_outTime(outTime), m_deadline(deadline) {}
  ~DeadlineSource() override {
    if (m_armed) SetReceiveTimeout(std::chrono::milliseconds(int64_t{m_outTime} * 1000));
  }
  int Recv(char* buffer, int length) override { return Noted(Arm() ? m_inner.Recv(buffer, length) : -1); }
  int PeekByte(char& byte) override { return Noted(Arm() ? m_inner.PeekByte(byte) : -1); }
  int Peek(char* buffer, int length) override { return Noted(Arm() ? m_inner.Peek(buffer, length) : -1); }
  int Send(const char* buffer, int length) override { return m_inner.Send(buffer, length); }
  // A read failed because the out-time ran out.
  bool TimedOut() const { return m_timedOut; }

 private:
  int Noted(int result) {
    if (result < 0 && m_outTime > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) m_timedOut = true;
    return result;
  }
  bool Arm() {
    if (m_outTime <= 0) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = EAGAIN;
      return false;
    }
    SetReceiveTimeout(left);
    m_armed = true;
    return true;
  }
  void SetReceiveTimeout(std::chrono::milliseconds wait) {
    struct timeval value {};
    value.tv_sec = static_cast<time_t>(wait.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000);
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  }

  ByteSource& m_inner;
  int m_socket;
  int m_outTime;
  std::chrono::steady_clock::time_point m_deadline;
  bool m_armed = false;
  bool m_timedOut = false;
};

bool IsIpLiteral(const std::string& host) {
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

// ---- free functions ---------------------------------------------------------

int GetWellKnownPort(const char* scheme) {
  if (scheme == nullptr) return 0;
  if (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "ws") == 0) return 80;
  if (strcasecmp(scheme, "https") == 0 || strcasecmp(scheme, "wss") == 0) return 443;
  return 0;
}

ClientUrl ParseClientUrl(const std::string& url) {
  ClientUrl parts;
  const size_t colon = url.find(':');
  parts.scheme = url.substr(0, colon);
  parts.port = GetWellKnownPort(parts.scheme.c_str());
  parts.tls = strcasecmp(parts.scheme.c_str(), "https") == 0 || strcasecmp(parts.scheme.c_str(), "wss") == 0;
  if (colon == std::string::npos) return parts;
  size_t at = colon + 1;
  while (at < url.size() && (url[at] == ':' || url[at] == '/')) ++at;
  const size_t slash = url.find('/', at);
  std::string host = url.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
  const size_t portColon = host.find(':');
  if (portColon != std::string::npos) {
    const long long port = std::strtoll(host.c_str() + portColon + 1, nullptr, 10);
    parts.port = static_cast<int>(std::clamp<long long>(port, INT_MIN, INT_MAX));
    host.resize(portColon);
  }
  parts.host = host;
  if (slash == std::string::npos) return parts;
  parts.hasPath = true;
  const size_t question = url.find('?', slash + 1);
  parts.path = url.substr(slash + 1, question == std::string::npos ? std::string::npos : question - slash - 1);
  if (question == std::string::npos) return parts;
  size_t begin = question + 1;
  while (begin <= url.size()) {
    size_t end = url.find('&', begin);
    if (end == std::string::npos) end = url.size();
    const std::string item = url.substr(begin, end - begin);
    const size_t first = item.find('=');
    if (first != std::string::npos) parts.query.emplace_back(item.substr(0, first), item.substr(item.rfind('=') + 1));
    begin = end + 1;
  }
  return parts;
}

int ConnectAddressList(const addrinfo* list, int outTime) {
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    const int socketId = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (socketId < 0) continue;
    if (outTime > 0) {
      struct timeval value {};
      value.tv_sec = outTime;
      setsockopt(socketId, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }
    if (connect(socketId, at->ai_addr, at->ai_addrlen) == 0) return socketId;
    close(socketId);
  }
  return -1;
}

int ConnectHost(const std::string& host, int port, int outTime) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) return -1;
  const int socketId = ConnectAddressList(results, outTime);
  freeaddrinfo(results);
  return socketId;
}

bool SendAll(ByteSource& peer, const char* data, size_t length) {
  while (length > 0) {
    const int piece = static_cast<int>(std::min<size_t>(length, INT_MAX));
    errno = 0;
    const int sent = peer.Send(data, piece);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

SSL_CTX* ClientTlsContext() {
  std::call_once(g_Init, [] {
    // Never with OpenSSL's exit-time cleanup (OpenSSLInit.h).
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    InitOpenSSLMulThread();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context != nullptr) {
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_default_verify_paths(context);
      SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    }
    ERR_clear_error();
    g_clientSSLCTX = context;
    g_contextBuilds.fetch_add(1);
  });
  return g_clientSSLCTX;
}

int ClientTlsContextBuilds() { return g_contextBuilds.load(); }

IHttpClientRequest* IHttpClientRequest::CreateClientRequest(const char* userAgent) {
  return new HttpClientRequest(userAgent);
}

// ---- HttpClientResponse -----------------------------------------------------

// Auto-release from the start: a response that no answer ever filled (a
// failed connect) still belongs to its request, which frees it.
HttpClientResponse::HttpClientResponse(HttpClientRequest* request) : m_autoRelease(true), m_request(request) {
  m_status = 0;
}

HttpClientResponse::~HttpClientResponse() = default;

void HttpClientResponse::Release() {
  if (m_request != nullptr) m_request->ForgetResponse(this);
  delete this;
}

void HttpClientResponse::SetAutoRelease(bool autoRelease) {
  m_autoRelease = autoRelease;
  if (!autoRelease && m_request != nullptr) {
    m_request->ForgetResponse(this);
    m_request = nullptr;
  }
}

ICookie* HttpClientResponse::GetCookie(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_cookies.size()) return nullptr;
  return m_cookies[static_cast<size_t>(index)];
}

void HttpClientResponse::SetErrorText(const std::string& text) {
  const size_t count = std::min<size_t>(text.size(), 1023);
  std::memcpy(m_data, text.data(), count);
  m_data[count] = '\0';
}

void HttpClientResponse::Reset() {
  m_large.reset();
  m_capacity = 0;
  m_connectionClosed = false;
  m_reusable = false;
  m_autoRelease = true;
  m_status = 0;
  m_dataLen = 0;
  m_data[0] = '\0';
  SetVersion("HTTP/1.1");
  m_cursor.Reset();
  m_properties.clear();
  for (Cookie* cookie : m_cookies) {
    if (cookie->IsAutoRelease()) cookie->Release();
  }
  m_cookies.clear();
}

char* HttpClientResponse::GetBuf(int length) {
  if (length < 0 || length > kMaxBody) return nullptr;
  if (!m_large && length < kDataSize) {
    m_data[length] = '\0';
    return m_data;
  }
  if (!m_large || length >= m_capacity) {
    int64_t capacity = m_large ? m_capacity : length;
    while (capacity <= length && m_large) capacity *= 2;
    capacity = std::min<int64_t>(std::max<int64_t>(capacity, length), kMaxBody);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[static_cast<size_t>(capacity) + 1]);
    if (!grown) return nullptr;
    std::memcpy(grown.get(), GetData(), static_cast<size_t>(m_dataLen));
    m_large = std::move(grown);
    m_capacity = static_cast<int>(capacity);
  }
  m_large[length] = '\0';
  return m_large.get();
}

void HttpClientResponse::SetBodyLength(int length) {
  m_dataLen = length;
  (m_large ? m_large.get() : m_data)[length] = '\0';
}

void HttpClientResponse::InitHttp(int socket, const char* method, uint32_t cap) {
  SocketByteSource peer(socket);
  Read(peer, method, cap);
}

void HttpClientResponse::InitHttps(SSL* ssl, const char* method, uint32_t cap) {
  SslByteSource peer(ssl);
  Read(peer, method, cap);
}

void HttpClientResponse::Read(ByteSource& peer, const char* method, uint32_t cap) {
  char line[kLineSize];
  bool closed = false;
  int headBytes = 0;
  // Interim answers (1xx, but for 101 which ends HTTP on the connection)
  // come before the final one; their heads are read and dropped.
  for (;;) {
    Reset();
    const int length = ReadLine(peer, line, closed);
    if (length < 0) {
      Fail(kLineTooLong);
      return;
    }
    headBytes += length;
    if (closed) {
      m_connectionClosed = true;
      return;
    }
    if (line[0] == ' ') {
      Fail(kBadStatus);
      return;
    }
    line[strcspn(line, "\n")] = '\0';
    char* blank = std::strchr(line, ' ');
    if (blank == nullptr) {
      SetVersion(line);
    } else {
      *blank = '\0';
      SetVersion(line);
      char* status = blank + 1;
      status[strcspn(status, " ")] = '\0';
      m_status = ReadStatus(status);
    }
    if (const char* failure = ReadHeaders(peer, line, closed, headBytes, !CarriesNoBody(method, m_status))) {
      Fail(failure);
      return;
    }
    if (closed || m_status < 100 || m_status >= 200 || m_status == HTTP_SWITCHING_PROTOCOLS) break;
  }
  // The connection ended the head, not its empty line.
  if (closed) {
    Fail(kCutShort);
    return;
  }
  if (m_status < 100) {
    Fail(kBadStatus);
    return;
  }

  if (CarriesNoBody(method, m_status)) {
    m_reusable = m_status >= 200 || m_status == HTTP_SWITCHING_PROTOCOLS;
    return;
  }
  // The coding frames the body whatever a length says; a coding that is not
  // undone fails the answer at once rather than come back as the body.
  switch (ReadCoding(HttpResponse::GetProperty("transfer-encoding"))) {
    case Coding::kChunked:
      ReadChunked(peer, line, cap);
      return;
    case Coding::kUnsupported:
      Fail(kUnsupportedCoding);
      return;
    case Coding::kNone:
      break;
  }
  const char* lengthText = HttpResponse::GetProperty("content-length");
  if (*lengthText != '\0') {
    int64_t length = 0;
    // An unusable length leaves the body's end unknown.
    if (!ParseLength(lengthText, length)) {
      Fail(kBadLength);
      return;
    }
    if (length > BodyLimit(cap)) {
      Fail(kTooLarge);
      return;
    }
    ReadLength(peer, static_cast<int>(length));
    return;
  }
  // Neither length nor chunks, whatever the version: the body runs to the
  // close, so the connection carries nothing after it.
  ReadToClose(peer, cap);
}

void HttpClientResponse::Fail(const char* failure) {
  Reset();
  SetErrorText(failure);
}

const char* HttpClientResponse::ReadHeaders(ByteSource& peer, char* line, bool& closed, int& headBytes,
                                            bool framesBody) {
  for (;;) {
    const int length = ReadLine(peer, line, closed);
    // A cut line's rest would be read as a header of its own.
    if (length < 0) return kLineTooLong;
    headBytes += length;
    // A head without end would take memory and time without bound.
    if (headBytes > kMaxHeadBytes) return "answer head too large";
    if (length <= 2) break;
    char* colon = std::strchr(line, ':');
    if (colon != nullptr) {
      *colon = '\0';
      char* value = colon + 1;
      if (*value == ' ') ++value;
      value[strcspn(value, "\r\n")] = '\0';
      if (*value != '\0') {
        if (strcasecmp(line, "Set-Cookie") == 0) {
          Cookie* cookie = static_cast<Cookie*>(ICookie::CreateCookie());
          cookie->CreateFromCookieString(value);
          cookie->MarkReceived();
          m_cookies.push_back(cookie);
        } else if (strcasecmp(line, "Content-Length") == 0 && *HttpResponse::GetProperty(line) != '\0') {
          // Two lengths would leave the end of the body, and the start of
          // the next answer on the connection, to whichever the reader
          // believes. A head that frames no body ends at its empty line
          // whatever its lengths say; the first one stays.
          if (framesBody && !SameLength(HttpResponse::GetProperty(line), value)) return kBadLength;
        } else if (strcasecmp(line, "Transfer-Encoding") == 0 && *HttpResponse::GetProperty(line) != '\0') {
          // Repeated, the lines are one list. A line that names no coding
          // changes nothing, nor does any after an unsupported one, so the
          // list never outgrows two lines.
          const char* list = HttpResponse::GetProperty(line);
          if (ReadCoding(value) != Coding::kNone && ReadCoding(list) != Coding::kUnsupported) {
            HttpResponse::AddProperty(line, (std::string(list) + ", " + value).c_str());
          }
        } else {
          HttpResponse::AddProperty(line, value);
        }
      }
    }
    if (closed) break;
  }
  return nullptr;
}

bool HttpClientResponse::ReceiveBody(ByteSource& peer, int from, int to) {
  char* body = GetBuf(to);
  if (body == nullptr) {
    Fail(kNoMemory);
    return false;
  }
  while (from < to) {
    const int count = peer.Recv(body + from, to - from);
    if (count <= 0) {
      Fail(kCutShort);
      return false;
    }
    from += count;
  }
  SetBodyLength(to);
  return true;
}

bool HttpClientResponse::ReadChunkLine(ByteSource& peer, char* line) {
  bool closed = false;
  // A cut line's rest would be read as framing.
  if (ReadLine(peer, line, closed) < 0) {
    Fail(kLineTooLong);
    return false;
  }
  if (closed) {
    Fail(kCutShort);
    return false;
  }
  return true;
}

void HttpClientResponse::ReadLength(ByteSource& peer, int length) { m_reusable = ReceiveBody(peer, 0, length); }

void HttpClientResponse::ReadToClose(ByteSource& peer, uint32_t cap) {
  const int64_t limit = BodyLimit(cap);
  int room = kDataSize - 1;
  int length = 0;
  char* body = m_data;
  for (;;) {
    if (length == limit) {
      // One byte more tells a body at the bound from a larger one.
      char extra;
      const int more = peer.Recv(&extra, 1);
      if (more != 0) {
        Fail(more > 0 ? kTooLarge : kCutShort);
        return;
      }
      break;
    }
    if (room - length <= 10 && room < limit) {
      m_dataLen = length;
      body = GetBuf(static_cast<int>(std::min<int64_t>(int64_t{room} * 2, limit)));
      if (body == nullptr) {
        Fail(kNoMemory);
        return;
      }
      room = m_capacity;
    }
    const int got = peer.Recv(body + length, static_cast<int>(std::min<int64_t>(room, limit) - length));
    if (got == 0) break;
    // Only the close ends such a body: a failed read leaves it unfinished.
    if (got < 0) {
      Fail(kCutShort);
      return;
    }
    length += got;
  }
  SetBodyLength(length);
}

void HttpClientResponse::ReadChunked(ByteSource& peer, char* line, uint32_t cap) {
  const int64_t limit = BodyLimit(cap);
  int length = 0;
  for (;;) {
    if (!ReadChunkLine(peer, line)) return;
    uint64_t size = 0;
    if (!ParseChunkSize(line, size)) {
      Fail(kBadChunk);
      return;
    }
    if (size == 0) break;
    if (size > static_cast<uint64_t>(limit - length)) {
      Fail(kTooLarge);
      return;
    }
    const int end = length + static_cast<int>(size);
    if (!ReceiveBody(peer, length, end)) return;
    length = end;
    // The line that ends the chunk's data: anything else means the size lied.
    if (!ReadChunkLine(peer, line)) return;
    if (std::strcmp(line, "\n") != 0) {
      Fail(kBadChunk);
      return;
    }
  }
  // The body is whole with its last chunk. The blank line after it ends the
  // answer; trailers would stand there instead, and are not read, so the
  // connection then carries nothing more.
  bool closed = false;
  ReadLine(peer, line, closed);
  m_reusable = !closed && std::strcmp(line, "\n") == 0;
}

// ---- HttpClientRequest ------------------------------------------------------

HttpClientRequest::HttpClientRequest(const char* userAgent) : m_userAgent(userAgent ? userAgent : "") {
  m_version = "HTTP/1.1";
  m_method = "GET";
  m_keepAlive = false;
  HttpRequest::AddProperty("User-Agent", m_userAgent.c_str());
}

HttpClientRequest::~HttpClientRequest() {
  if (m_response != nullptr) {
    HttpClientResponse* response = m_response;
    m_response = nullptr;
    response->m_request = nullptr;
    if (response->IsAutoRelease()) response->Release();
  }
  Close();
}

void HttpClientRequest::ForgetResponse(HttpClientResponse* response) {
  if (m_response == response) m_response = nullptr;
}

void HttpClientRequest::ReSet(bool all) {
  if (m_response != nullptr) {
    HttpClientResponse* response = m_response;
    m_response = nullptr;
    response->m_request = nullptr;
    if (response->IsAutoRelease()) response->Release();
  }
  if (all) {
    Clear();
    HttpRequest::AddProperty("User-Agent", m_userAgent.c_str());
  }
  m_version = "HTTP/1.1";
  m_method = "GET";
  m_keepAlive = false;
}

void HttpClientRequest::Close() {
  if (m_ssl != nullptr) {
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  if (m_socket >= 0) {
    close(m_socket);
    m_socket = -1;
  }
  m_freshConnection = false;
  m_connectedKey.clear();
}

bool HttpClientRequest::TakeConnection(int& socket, SSL*& ssl) {
  socket = m_socket;
  ssl = m_ssl;
  m_socket = -1;
  m_ssl = nullptr;
  m_freshConnection = false;
  m_connectedKey.clear();
  return socket >= 0;
}

void HttpClientRequest::AdoptConnection(int socket) {
  Close();
  m_socket = socket;
  m_freshConnection = true;
}

void HttpClientRequest::DetachConnection() {
  int socket = -1;
  SSL* ssl = nullptr;
  TakeConnection(socket, ssl);
  if (ssl != nullptr) SSL_free(ssl);
}

void HttpClientRequest::AddData(const char* data, int len) {
  if (m_formData != nullptr) return;
  HttpRequest::AddData(data, len);
}

void HttpClientRequest::AddCookie(ICookie* cookie) {
  if (cookie == nullptr) return;
  Cookie* own = static_cast<Cookie*>(cookie);
  if (own->IsReceived()) return;
  m_cookies.push_back(own);
}

IFormData* HttpClientRequest::AddFormData(FormEncType type, bool releaseWithRequest) {
  if (m_formData != nullptr) return m_formData;
  DropData();
  MIME::Init();
  m_formData = new FormData(type);
  m_ownsFormData = releaseWithRequest;
  return m_formData;
}

bool HttpClientRequest::ComposeHead(int proxyType, std::string& head) {
  if (!m_cookies.empty()) {
    std::string joined;
    for (Cookie* cookie : m_cookies) {
      if (!joined.empty()) joined += "; ";
      joined += std::string(cookie->GetName()) + "=" + cookie->GetValue();
    }
    HttpRequest::AddProperty("Cookie", joined.c_str());
  }
  // An upgrade request (the WebSocket client's) must keep its "Upgrade":
  // servers refuse the upgrade without it.
  if (strcasecmp(HttpRequest::GetProperty("connection"), "Upgrade") != 0) {
    HttpRequest::AddProperty(proxyType == 0 ? "Proxy-Connection" : "Connection",
                             m_keepAlive ? "keep-alive" : "close");
  }
  const ClientUrl url = ParseClientUrl(m_url);
  for (const auto& item : url.query) HttpRequest::AddParm(item.first.c_str(), item.second.c_str());
  const std::string host =
      url.port == 80 || url.port == 443 ? url.host : url.host + ":" + std::to_string(url.port);
  HttpRequest::AddProperty("Host", host.c_str());

  if (HasLineBreak(m_method) || HasLineBreak(m_url)) return false;
  head = m_method;
  if (proxyType == 0) {
    head += " " + m_url.substr(0, m_url.find('?'));
    if (!url.hasPath) head += "/";
  } else {
    head += " /" + url.path;
  }
  bool first = true;
  for (const auto& parm : m_parms) {
    if (HasLineBreak(parm.first) || HasLineBreak(parm.second)) return false;
    head += first ? "?" : "&";
    head += parm.first + "=" + parm.second;
    first = false;
  }
  const bool isGet = strcasecmp(m_method.c_str(), "GET") == 0;
  if (isGet && m_formData != nullptr) {
    if (first) head += "?";
    for (int i = 0; i < m_formData->GetTextCnt(); ++i) {
      const std::string name = m_formData->GetTextName(i);
      const std::string value = m_formData->GetTextValue(i);
      if (HasLineBreak(name) || HasLineBreak(value)) return false;
      if (!first || i > 0) head += "&";
      head += name + "=" + value;
    }
  }
  head += " " + m_version + "\r\n";
  if (!isGet && m_formData != nullptr && HttpRequest::GetData() == nullptr) {
    std::string body;
    std::string boundary;
    m_formData->ToData(body, boundary);
    HttpRequest::AddData(body.data(), static_cast<int>(body.size()));
    const std::string type = boundary.empty() ? "application/x-www-form-urlencoded"
                                              : "multipart/form-data; boundary=" + boundary;
    HttpRequest::AddProperty("Content-Type", type.c_str());
  }
  for (const auto& header : m_properties) {
    if (HasLineBreak(header.first) || HasLineBreak(header.second)) return false;
    head += header.first + ":" + header.second + "\r\n";
  }
  if (HttpRequest::GetData() != nullptr) head += "Content-Length:" + std::to_string(GetDataLen()) + "\r\n";
  head += "\r\n";
  return true;
}

IHttpClientResponse* HttpClientRequest::Flush(IProxy* proxy) {
  if (m_response != nullptr) return nullptr;
  IgnoreSigPipeOnce();
  const int proxyType = proxy != nullptr ? proxy->GetType() : -1;
  std::string head;
  if (!ComposeHead(proxyType, head)) {
    m_response = new HttpClientResponse(this);
    m_response->SetErrorText("request holds CR, LF or NUL");
    return m_response;
  }
  const ClientUrl url = ParseClientUrl(m_url);
  // A kept connection serves only the peer it was opened for.
  const std::string key = std::string(url.tls ? "s " : "p ") + std::to_string(proxyType) + " " +
                          std::to_string(url.port) + " " + url.host;
  if (m_socket >= 0 && !m_freshConnection && key != m_connectedKey) Close();
  HttpClientResponse* response;
  if (url.tls) {
    if (m_socket >= 0 && m_ssl == nullptr) Close();
    response = HttpClient::RequestHttps(*this, url.host, url.port, head.data(), static_cast<int>(head.size()), proxy);
  } else {
    if (m_ssl != nullptr) Close();
    response = HttpClient::Request(*this, url.host, url.port, head.data(), static_cast<int>(head.size()), proxy);
  }
  if (m_socket >= 0) m_connectedKey = key;
  if (!m_keepAlive || !response->Reusable()) Close();
  m_response = response;
  return response;
}

bool HttpClientRequest::OpenConnection(const std::string& host, int port, IProxy* proxy, bool tls,
                                       HttpClientResponse& response) {
  SSL_CTX* context = tls ? ClientTlsContext() : nullptr;
  if (tls && context == nullptr) {
    response.SetErrorText("TLS handshake failed");
    return false;
  }
  if (proxy != nullptr) {
    proxy->SetOutTime(m_outTime);
    if (!proxy->Connect()) {
      response.SetErrorText("proxy connect err!");
      return false;
    }
    if (!proxy->Init(host.c_str(), port)) {
      response.SetErrorText(proxy->GetErr());
      return false;
    }
    m_socket = proxy->GetSocketID();
  } else {
    m_socket = ConnectHost(host, port, m_outTime);
  }
  if (m_socket < 0) {
    response.SetErrorText("connect failed");
    return false;
  }
  if (!tls) return true;
  m_ssl = SSL_new(context);
  bool ready = m_ssl != nullptr && SSL_set_fd(m_ssl, m_socket) == 1 && SSL_set1_host(m_ssl, host.c_str()) == 1;
  // Servers pick a host's certificate by the name sent; an address is never sent.
  if (ready && !IsIpLiteral(host)) ready = SSL_set_tlsext_host_name(m_ssl, host.c_str()) == 1;
  if (ready) ready = SSL_connect(m_ssl) == 1;
  ERR_clear_error();
  if (!ready) {
    Close();
    response.SetErrorText("TLS handshake failed");
  }
  return ready;
}

// ---- HttpClient ---------------------------------------------------------------

HttpClientResponse* HttpClient::Request(HttpClientRequest& request, const std::string& host, int port,
                                        const char* head, int length, IProxy* proxy) {
  return Exchange(request, host, port, head, length, proxy, false);
}

HttpClientResponse* HttpClient::RequestHttps(HttpClientRequest& request, const std::string& host, int port,
                                             const char* head, int length, IProxy* proxy) {
  return Exchange(request, host, port, head, length, proxy, true);
}

HttpClientResponse* HttpClient::Exchange(HttpClientRequest& request, const std::string& host, int port,
                                         const char* head, int length, IProxy* proxy, bool tls) {
  HttpClientResponse* response = new HttpClientResponse(&request);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(request.m_outTime, 0));
  bool reused = request.m_socket >= 0 && !request.m_freshConnection;
  request.m_freshConnection = false;
  for (;;) {
    if (request.m_socket < 0) {
      if (!request.OpenConnection(host, port, proxy, tls, *response)) return response;
      reused = false;
    }
    SocketByteSource plain(request.m_socket);
    SslByteSource secure(request.m_ssl);
    ByteSource& peer = request.m_ssl != nullptr ? static_cast<ByteSource&>(secure) : plain;
    const int bodyLength = request.GetDataLen();
    const bool sent = SendAll(peer, head, static_cast<size_t>(length)) &&
                      (bodyLength <= 0 || SendAll(peer, request.HttpRequest::GetData(), static_cast<size_t>(bodyLength)));
    bool timedOut = false;
    if (sent) {
      DeadlineSource timed(peer, request.m_socket, request.m_outTime, deadline);
      response->Read(timed, request.m_method.c_str(), request.m_maxResponse);
      timedOut = timed.TimedOut();
    }
    if (reused && (!sent || response->ConnectionClosed())) {
      request.Close();
      reused = false;
      continue;
    }
    // What the reader could not tell. A failed answer has no body, so its
    // data area holds nothing but the reason.
    if (!sent) {
      response->SetErrorText("send failed");
    } else if (response->GetStatus() == 0 && timedOut) {
      response->SetErrorText("answer timed out");
    } else if (response->ConnectionClosed()) {
      response->SetErrorText("connection closed before the answer");
    }
    return response;
  }
}
