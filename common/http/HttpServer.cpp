#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "Base64.h"
#include "HttpDefine.h"
#include "ILogger.h"
#include "MIME.h"
#include "Platform.h"
#include "ThreadPool.h"

// Follows a request head byte by byte to the point where the parser can
// decide it: the empty line that ends it, or a byte, line or size the parser
// refuses. The parser's own rules: a CR counts only before its LF, a line
// holds at most kLineSize - 1 bytes, the head at most kMaxHeadBytes, and
// one empty line before the request line is passed over.
struct HeadScan {
  int line = 0;        // bytes of the current line, CRs not counted
  int total = 0;       // bytes of the head so far
  bool carriage = false;
  bool lineEnded = false;  // a line has ended (the first may be empty)
  // Whether the parser can decide the head once these count bytes follow
  // what was scanned before.
  bool Decides(const char* bytes, int count) {
    for (int at = 0; at < count; ++at) {
      const char byte = bytes[at];
      ++total;
      if (byte == '\0' || total > HttpServerRequest::kMaxHeadBytes || (carriage && byte != '\n')) return true;
      carriage = byte == '\r';
      if (carriage) continue;
      if (byte == '\n') {
        if (line == 0 && lineEnded) return true;
        lineEnded = true;
        line = 0;
      } else if (++line >= HttpServerRequest::kLineSize - 1) {
        return true;
      }
    }
    return false;
  }
};

// Who has a connection record.
enum ConnectionState : uint8_t {
  kParked = 0,  // waits in the epoll set for its next event; no thread has it
  kHeld,        // one pool thread serves it
  kHeldWoken,   // as kHeld, and an event came meanwhile: it is served again before it parks
  kSwept,       // the idle sweep looks at it, for a moment, under the list lock
  kClosed,      // off the list; freed once no pool thread can still hold an event naming it
};

// One accepted connection.
struct HttpStruct {
  HttpServer* server = nullptr;
  int socket = -1;
  SSL* ssl = nullptr;
  int tlsState = 0;           // 0 new, 1 accepting, 2 handshaking, 3 ready
  int64_t receiveTimeout = -1;  // milliseconds set on the socket; -1 unknown
  int64_t sendTimeout = -1;
  // Monotonic milliseconds (Now); the sweep reads it while a pool thread
  // may set it.
  std::atomic<int64_t> lastActivity{0};
  // Who has the record (ConnectionState). The epoll set reports it edge-
  // triggered and may report it to any pool thread at any time, also while
  // another thread serves it or after it was closed, so every hand-over goes
  // through this one atomic.
  std::atomic<uint8_t> state{0};
  // The peer has hung up or the socket failed (set by whichever thread took
  // the event); the socket's readiness must be looked at again.
  std::atomic<bool> hangup{false};
  // After a plain pass: no byte is left in the socket that arrived before
  // the event the pass began with (the look-ahead saw the socket empty, or
  // all it saw was taken). Only such a connection may wait for its next
  // event without being armed again: the next byte to arrive brings one.
  bool drained = false;
  HttpStruct* previous = nullptr;  // links in the connection list
  HttpStruct* next = nullptr;
  char remote[64] = {};
  // The start of a request's head, taken out of the connection while the
  // rest had not arrived, so that no thread waits for it (empty between
  // requests); lastActivity is then the request's start.
  std::string partHead;
  HeadScan scan;              // where partHead stands
  // A request whose head has been read while its body arrives: kept here
  // between the passes that read it, so that no thread waits for it.
  std::optional<HttpServerRequest> request;
};

namespace {

// Milliseconds of the monotonic clock: an out-time is kept to the
// millisecond, so that a request complete before it is never cut.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether outTime seconds (0 or less: never) have passed since a moment of
// Now().
bool OutTimePassed(int64_t since, int outTime) { return outTime > 0 && Now() - since >= int64_t{outTime} * 1000; }

void SetTimeout(int socket, int option, int64_t milliseconds) {
  struct timeval value {};
  value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

// Sets the socket's receive and send time-outs (milliseconds, 0 none),
// skipping the calls when the record shows them set already.
void SetTimeouts(HttpStruct* record, int64_t receive, int64_t send) {
  if (record->receiveTimeout != receive) {
    SetTimeout(record->socket, SO_RCVTIMEO, receive);
    record->receiveTimeout = receive;
  }
  if (record->sendTimeout != send) {
    SetTimeout(record->socket, SO_SNDTIMEO, send);
    record->sendTimeout = send;
  }
}

void Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Waits until the socket of a TLS session that asked to be called again is
// ready for what the session wants (to read or to write): false when
// milliseconds (0 or less: no limit) passed first. A TLS socket never
// waits by itself, so that a connection whose next record has not arrived
// goes back to the epoll set; where a call may wait, it waits here.
bool WaitTls(HttpStruct* record, int64_t milliseconds) {
  pollfd ready{record->socket, static_cast<short>(SSL_want_write(record->ssl) ? POLLOUT : POLLIN), 0};
  const int limit = milliseconds > 0 ? static_cast<int>(std::min<int64_t>(milliseconds, INT32_MAX)) : -1;
  int got = 0;
  do {
    got = poll(&ready, 1, limit);
  } while (got < 0 && errno == EINTR);
  return got > 0;
}

// How long an idle pool thread waits for an event before it looks at the
// started flag again (the stop also wakes it at once).
constexpr int kIdleWaitMilliseconds = 1000;
// How often the accept loop looks for connections idle past the out-time.
constexpr int kSweepMilliseconds = 100;
// Bodies up to this size are sent without their own time-outs.
constexpr int64_t kSmallTransfer = 65536;

constexpr int kServedKeepAlive = 3;
// The status of a request whose handler returned without answering.
constexpr int kUnanswered = 500;
// How long and how much a closing connection is drained (LingerClose).
constexpr int kLingerMilliseconds = 1000;
constexpr size_t kLingerBytes = 1 << 20;

const char* const kServedExtensions[] = {"html", "js",  "css", "png", "ico", "txt", "xml", "jpg",
                                         "gif",  "bmp", "swf", "zip", "rar", "7z",  "json"};

// A URL with a ".." segment would leave the web root.
bool HasParentSegment(const std::string& url) {
  size_t begin = 0;
  while (begin <= url.size()) {
    size_t end = url.find_first_of("/\\", begin);
    if (end == std::string::npos) end = url.size();
    if (end - begin == 2 && url.compare(begin, 2, "..") == 0) return true;
    begin = end + 1;
  }
  return false;
}

std::string CutSlash(const char* page) {
  std::string text = page;
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) text.erase(0, 1);
  return text;
}

}  // namespace

// The bytes of one connection: its socket or its TLS session. Records
// whether the last failed read only timed out, which the wait rule needs.
//
// Reads look ahead: one peek fills a window with what has arrived, and the
// parser's peeks and reads are served from it. The bytes taken from the
// window leave the connection in one read when the window is used up or the
// request is read (Settle), so a request head costs two calls, and what
// follows the request stays in the connection for its next reader (the
// next request, or the WebSocket module after an upgrade).
class ConnectionSource final : public ByteSource {
 public:
  explicit ConnectionSource(HttpStruct* record) : m_record(record) {}
  ~ConnectionSource() { m_record->drained = m_left == 0; }
  int Recv(char* buffer, int length) override {
    if (m_broken) return 0;
    if (PrefixLeft() > 0) {
      const int count = std::min(length, PrefixLeft());
      std::memcpy(buffer, m_record->partHead.data() + m_prefixTaken, static_cast<size_t>(count));
      m_prefixTaken += count;
      return count;
    }
    if (m_taken < m_seen) {
      const int count = std::min(length, m_seen - m_taken);
      std::memcpy(buffer, m_window + m_taken, static_cast<size_t>(count));
      m_taken += count;
      if (m_taken == m_seen && !Settle()) return -1;
      return count;
    }
    return RawRecv(buffer, length);
  }
  int PeekByte(char& byte) override { return Peek(&byte, 1); }
  int Peek(char* buffer, int length) override {
    if (m_broken) return 0;
    if (PrefixLeft() > 0) {
      const int count = std::min(length, PrefixLeft());
      std::memcpy(buffer, m_record->partHead.data() + m_prefixTaken, static_cast<size_t>(count));
      return count;
    }
    if (m_taken == m_seen) {
      if (!Settle()) return -1;
      const int seen = RawPeek(m_window, kWindow, false);
      if (seen <= 0) return seen;
      m_seen = seen;
    }
    const int count = std::min(length, m_seen - m_taken);
    std::memcpy(buffer, m_window + m_taken, static_cast<size_t>(count));
    return count;
  }
  int Send(const char* buffer, int length) override {
    if (m_record->ssl == nullptr) return static_cast<int>(send(m_record->socket, buffer, length, MSG_NOSIGNAL));
    for (;;) {
      bool wouldBlock = false;
      const int sent = MapTlsResult(m_record->ssl, SSL_write(m_record->ssl, buffer, length), &wouldBlock);
      if (sent > 0) return sent;
      // A full socket is waited for as a plain send waits, the send
      // time-out at most; a TLS failure is never worth a retry.
      if (!wouldBlock || !WaitTls(m_record, m_record->sendTimeout)) {
        errno = EPIPE;
        return -1;
      }
    }
  }
  // Looks at what has arrived without waiting for more: as Peek.
  int PeekArrived(char& byte) {
    if (m_taken == m_seen) {
      const int seen = RawPeek(m_window, kWindow, true);
      if (seen <= 0) return seen;
      m_seen = seen;
    }
    byte = m_window[m_taken];
    return 1;
  }
  // Takes the bytes read from the window out of the connection; false when
  // that failed (the connection can no longer be read in step).
  bool Settle() {
    if (m_broken) return false;
    int left = m_taken;
    while (left > 0) {
      // The same bytes again, in their place.
      const int got = RawRecv(m_window + (m_taken - left), left);
      if (got <= 0) {
        // Bytes handed out would be read again: the connection ends.
        m_broken = true;
        m_wouldBlock = false;
        return false;
      }
      left -= got;
    }
    m_taken = m_seen = 0;
    return true;
  }
  // The last read failed only because nothing arrived within the time-out.
  bool WouldBlock() const { return m_wouldBlock; }
  // The bytes PeekArrived showed, none of them handed out yet.
  const char* Arrived(int& count) const {
    count = m_seen - m_taken;
    return m_window + m_taken;
  }
  // Takes the bytes PeekArrived showed out of the connection into the
  // record's partial head; false as Settle.
  bool TakeArrived() {
    m_record->partHead.append(m_window + m_taken, static_cast<size_t>(m_seen - m_taken));
    m_taken = m_seen;
    return Settle();
  }
  // Whether the parser read the whole partial head (it reads it first).
  bool PrefixRead() const { return PrefixLeft() == 0; }
  // From now on a read or look that finds nothing arrived returns at once
  // (WouldBlock).
  void SetNoWait() { m_noWait = true; }

 private:
  static constexpr int kWindow = 4096;

  int RawRecv(char* buffer, int length) {
    if (m_record->ssl == nullptr) {
      return Note(static_cast<int>(recv(m_record->socket, buffer, length, m_noWait ? MSG_DONTWAIT : 0)), length,
                  false);
    }
    return TlsRead([&] { return SSL_read(m_record->ssl, buffer, length); }, !m_noWait);
  }
  int RawPeek(char* buffer, int length, bool now) {
    now = now || m_noWait;
    if (m_record->ssl == nullptr) {
      return Note(static_cast<int>(recv(m_record->socket, buffer, length, MSG_PEEK | (now ? MSG_DONTWAIT : 0))),
                  length, true);
    }
    return TlsRead([&] { return SSL_peek(m_record->ssl, buffer, length); }, !now);
  }
  // A TLS read; one that may wait does so as a plain read would, the
  // receive time-out at most.
  template <typename Call>
  int TlsRead(const Call& call, bool wait) {
    for (;;) {
      const int result = NoteTls(call());
      if (result >= 0 || !m_wouldBlock || !wait || !WaitTls(m_record, m_record->receiveTimeout)) return result;
    }
  }
  int Note(int result, int asked, bool peek) {
    const bool empty = result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    m_wouldBlock = empty || (result < 0 && errno == EINTR);
    // What the socket held when the pass began is in it still, or gone:
    // a read or look that found less than it asked for saw all of it.
    if (m_left != 0) {
      if (empty) {
        m_left = 0;
      } else if (result >= 0) {
        if (!peek && m_left > 0) m_left = m_left > result ? m_left - result : 0;
        if (result < asked) m_left = !peek ? 0 : m_left < 0 ? result : m_left;
      }
    }
    return result;
  }
  int NoteTls(int result) { return MapTlsResult(m_record->ssl, result, &m_wouldBlock); }
  int PrefixLeft() const { return static_cast<int>(m_record->partHead.size()) - m_prefixTaken; }

  HttpStruct* m_record;
  int m_prefixTaken = 0;  // bytes of the record's partial head handed out
  bool m_wouldBlock = false;
  bool m_broken = false;
  bool m_noWait = false;
  int m_seen = 0;   // bytes in the window, all still in the connection
  int m_taken = 0;  // of those, the bytes handed out
  // Of the bytes the socket held before the pass began, how many may still
  // be in it (-1: not known; once 0 it stays 0, since each byte that
  // arrives later brings an event of its own).
  int64_t m_left = -1;
  char m_window[kWindow];
};

// A request's and response's view of a connection.
class ServerChannel final : public RequestChannel {
 public:
  ServerChannel(HttpServer& server, HttpStruct* record) : m_server(server), m_record(record), m_source(record) {}
  ByteSource& Source() override { return m_source; }
  ConnectionSource& Connection() { return m_source; }
  HttpStruct* Record() { return m_record; }
  bool GiveUpAfterFailedRead() override {
    if (!m_source.WouldBlock()) return true;
    if (OutTimePassed(m_record->lastActivity, m_server.m_outTime.load())) return true;
    return !m_server.IsStarted();
  }
  void Touch() override { m_record->lastActivity = Now(); }
  bool RequestOverdue() override { return OutTimePassed(m_record->lastActivity, m_server.m_outTime.load()); }
  int64_t MaxBody() override { return m_server.m_maxBody.load(); }
  // A body waits parked between its bytes (or TLS records); what a TLS
  // session holds decrypted, which no event announces, is read on at once
  // (ServeLoop).
  bool ParkBody() override {
    m_source.SetNoWait();
    return true;
  }
  bool NothingArrived() override { return m_source.WouldBlock(); }
  int Socket() override { return m_record->socket; }
  bool IsHttps() override { return m_record->ssl != nullptr; }
  SSL* Ssl() override { return m_record->ssl; }
  const char* RemoteAddress() override { return m_record->remote; }
  ILogger* Logger() override { return m_server.m_logger; }
  const char* ServerName() override { return m_server.m_serverName.c_str(); }
  void BeginTransfer(int64_t length) override {
    // A body that fits the socket's buffer goes out under the request's own
    // send time-out.
    if (length <= kSmallTransfer) return;
    // A client that stops reading holds the thread no longer than out-time.
    const int outTime = m_server.m_outTime.load();
    SetTimeouts(m_record, 0, outTime > 0 ? int64_t{outTime} * 1000 : 0);
  }
  void EndTransfer() override { SetTimeouts(m_record, 2000, 2000); }

 private:
  HttpServer& m_server;
  HttpStruct* m_record;
  ConnectionSource m_source;
};

IHttpServer* IHttpServer::CreateHttpServer(const char* serverName, ILogger* logger) {
  return new HttpServer(serverName, logger);
}

std::string CheckDomain(const std::string& text) { return text.substr(0, text.find(':')); }

HttpServer::HttpServer(const char* serverName, ILogger* logger)
    : m_serverName(serverName ? serverName : ""), m_logger(logger) {
  IgnoreSigPipeOnce();
  PlatformLiunx::GetPlatform();  // the pool's threads and locks
  MIME::Init();
  for (const char* ext : kServedExtensions) m_types.emplace_back(ext, MIME::m_pThis->ExtToMime(ext));
}

HttpServer::~HttpServer() {
  for (auto& [url, action] : m_actions) delete action;
  for (auto& [host, info] : m_domains) delete info;
  for (auto& [host, cert] : m_certs) delete cert;
}

HttpServer::Budget HttpServer::ComputeBudget(unsigned threads, int maxTasks) {
  const int count = threads == 0 ? 1 : static_cast<int>(threads);
  Budget budget{maxTasks / count, maxTasks, 0};
  if (budget.tasksPerThread < 20) {
    budget.tasksPerThread = 20;
    budget.maxTasks = count * 20;
  }
  budget.threshold = static_cast<int>(budget.maxTasks * 0.5 + 1);
  return budget;
}

bool HttpServer::AddAction(const char* url, IServerAction* action) {
  if (m_started || url == nullptr || action == nullptr || m_actions.count(url) != 0) return false;
  m_actions[url] = action;
  action->Init(this);
  return true;
}

bool HttpServer::FindAction(const char* url) { return url != nullptr && m_actions.count(url) != 0; }

bool HttpServer::SetWebSocketModule(const char* path, IWebSocketDoor* module) {
  if (m_started || m_webSocket != nullptr || module == nullptr) return false;
  m_webSocket = module;
  m_doorPath = path ? path : "";
  return true;
}

bool HttpServer::GetMIME(int index, char* ext, char* type) {
  if (index < 0 || index >= GetMIMECount()) return false;
  std::snprintf(ext, 128, "%s", m_types[static_cast<size_t>(index)].first.c_str());
  std::snprintf(type, 128, "%s", m_types[static_cast<size_t>(index)].second.c_str());
  return true;
}

bool HttpServer::RemoveMIME(const char* ext) {
  if (m_started || ext == nullptr) return false;
  for (auto at = m_types.begin(); at != m_types.end(); ++at) {
    if (at->first == ext) {
      m_types.erase(at);
      return true;
    }
  }
  return false;
}

bool HttpServer::AddMIME(const char* ext, const char* type) {
  if (m_started || ext == nullptr) return false;
  const std::string mime = type != nullptr ? type : MIME::m_pThis->ExtToMime(ext);
  for (auto& entry : m_types) {
    if (entry.first == ext) {
      entry.second = mime;
      return true;
    }
  }
  m_types.emplace_back(ext, mime);
  return true;
}

void HttpServer::CloseFileService() {
  if (!m_started) m_fileService = false;
}

void HttpServer::SetMaxReqDataLen(unsigned bytes) { m_maxBody.store(bytes > kMaxBodyLimit ? kMaxBodyLimit : bytes); }

void HttpServer::SetThreadCount(unsigned count) {
  if (m_started) return;
  m_threadCount = count == 0 ? 1 : (count > 20000 ? 20000 : count);
}

HttpServer::DomainInfo* HttpServer::GetDomainInfo(const char* host, bool create) {
  auto found = m_domains.find(host);
  if (found != m_domains.end()) return found->second;
  if (!create) return nullptr;
  DomainInfo* info = new DomainInfo();
  m_domains[host] = info;
  return info;
}

HttpServer::DomainCert* HttpServer::GetDomainCert(const char* host, bool create) {
  auto found = m_certs.find(host);
  if (found != m_certs.end()) return found->second;
  if (!create) return nullptr;
  DomainCert* cert = new DomainCert();
  m_certs[host] = cert;
  return cert;
}

void HttpServer::SetRoot(const char* dir, const char* domain) {
  if (m_started || dir == nullptr) return;
  std::string root = dir;
  if (root.empty() || (root.back() != '/' && root.back() != '\\')) root += "/";
  root += "webroot/";
  if (domain != nullptr && *domain != '\0') {
    GetDomainInfo(domain, true)->root = root;
  } else {
    m_root = root;
  }
}

void HttpServer::SetNormalAction(const char* page, const char* domain) {
  if (m_started || page == nullptr || *page == '\0') return;
  const std::string text = CutSlash(page);
  if (text.empty()) return;
  if (domain != nullptr && *domain != '\0') {
    GetDomainInfo(domain, true)->defaultPage = text;
  } else {
    m_defaultPage = text;
  }
}

void HttpServer::Set404Action(const char* page, const char* domain) {
  if (m_started || page == nullptr || *page == '\0') return;
  const std::string text = CutSlash(page);
  if (text.empty()) return;
  if (domain != nullptr && *domain != '\0') {
    GetDomainInfo(domain, true)->notFound = text;
  } else {
    m_notFound = text;
  }
}

void HttpServer::SetHttpsCertFile(const char* cert, const char* key, const char* domain) {
  if (m_started) return;
  const std::string certFile = cert ? cert : "";
  const std::string keyFile = key ? key : "";
  if (domain != nullptr && *domain != '\0') {
    DomainCert* record = GetDomainCert(CheckDomain(domain).c_str(), true);
    record->cert = certFile;
    record->key = keyFile;
  } else {
    m_cert = certFile;
    m_key = keyFile;
  }
}

// ---- start, accept loop and stop ---------------------------------------------

void HttpServer::FailStart(int socket, const char* message) {
  if (m_logger != nullptr && message != nullptr) m_logger->Error("%s", message);
  if (socket >= 0) close(socket);
  CloseEpoll();
  // Contexts built before the failing step would otherwise leak.
  ReleaseSSL();
  m_listen.store(-1);
}

bool HttpServer::Listen(int port, const char* ip) {
  if (m_started.exchange(true)) return false;
  m_port.store(port, std::memory_order_relaxed);
  m_address = ip != nullptr ? ip : "0.0.0.0";
  const bool anyV6 = m_address == "*";
  struct addrinfo hints {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(anyV6 ? "::" : m_address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  const int listener = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (listener < 0) {
    freeaddrinfo(found);
    FailStart(-1, "servesocket create err!!!");
    return false;
  }
  const int on = 1, off = 0;
  // Connections this server closed linger in TIME_WAIT on its port.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (anyV6 && found->ai_family == AF_INET6) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const bool bound = bind(listener, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  const char* failure = nullptr;
  if (!bound) {
    failure = "servesocket bind err!!!";
  } else if (listen(listener, SOMAXCONN) != 0) {
    failure = "servesocket listen err!!!";
  } else if (!InitSSL()) {
    failure = "SSL init err!!!";
  } else {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event wake {};
    // Level-triggered and never read: once written it wakes every waiter.
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (m_epoll < 0 || m_wake < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) {
      failure = "servesocket create err!!!";
    }
  }
  if (failure != nullptr) {
    FailStart(listener, failure);
    return false;
  }
  // Accepts that find nothing return at once; the loop waits in poll.
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  m_listen.store(listener);
  if (m_logger != nullptr) m_logger->Info("HttpServer start suc!! prot:%d", port);
  return true;
}

void HttpServer::ListenAhead(int port, const char* ip) {
  (void)Listen(port, ip);
  m_listenedAhead.store(true);
}

void HttpServer::DropListenAhead() {
  if (!m_listenedAhead.exchange(false)) return;
  m_started.store(false);
  const int listener = m_listen.load();
  if (listener >= 0) FailStart(listener, nullptr);
}

void HttpServer::StartServer(int port, const char* ip) {
  if (!m_listenedAhead.exchange(false) && !Listen(port, ip)) return;
  // A listen ahead that failed, or a second start.
  const int listener = m_listen.load();
  if (listener < 0) return;

  const int threads = static_cast<int>(m_threadCount == 0 ? 1 : m_threadCount);
  m_pool = new ThreadPool(threads);
  m_passSlots = m_pool->GetThreadCount();
  m_passes.reset(new Passes[static_cast<size_t>(m_passSlots)]);
  m_nextPassSlot.store(0);
  m_reclaimMark.assign(static_cast<size_t>(m_passSlots), 0);
  int workers = 0;
  auto swept = std::chrono::steady_clock::now();

  while (m_started) {
    // Workers register as free once the pool is complete; each takes the
    // serving job as soon as it does.
    if (workers < m_pool->GetThreadCount()) StartWorkers(workers);
    struct pollfd ready {listener, POLLIN, 0};
    const int events = poll(&ready, 1, workers < m_pool->GetThreadCount() ? 10 : kSweepMilliseconds);
    const auto now = std::chrono::steady_clock::now();
    if (now - swept >= std::chrono::milliseconds(kSweepMilliseconds)) {
      swept = now;
      SweepIdle();
      Reclaim();
    }
    if (events <= 0 || !m_started) continue;
    for (;;) {
      // A TLS socket never waits by itself (WaitTls).
      const int flags = SOCK_CLOEXEC | (m_context != nullptr ? SOCK_NONBLOCK : 0);
      const int accepted = accept4(listener, nullptr, nullptr, flags);
      if (accepted < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || !m_started) break;
        if (errno == ECONNABORTED) continue;
        if (m_logger != nullptr) m_logger->Error("accept socket err!!");
        // With no descriptor left accept fails at once; do not spin.
        Sleep(100);
        break;
      }
      if (m_logger != nullptr) m_logger->Debug("accept a socket %u!!!", static_cast<unsigned>(accepted));
      const int noDelay = 1;  // heads and chunks go out as written
      setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      HttpStruct* record = new HttpStruct();
      record->server = this;
      record->socket = accepted;
      record->lastActivity = Now();
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_connections.Append(record);
      }
      Register(record);
      if (!m_started) break;
    }
  }

  // Wakes every worker; each ends after the request it serves.
  const uint64_t one = 1;
  (void)!write(m_wake, &one, sizeof one);
  delete m_pool;
  m_pool = nullptr;
  // Every pool thread has ended: what is listed is parked, and no event
  // names a retired record any more.
  HttpStruct* left = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    left = m_connections.TakeAll();
    m_reclaiming.Splice(m_retired);
  }
  while (left != nullptr) {
    HttpStruct* next = left->next;
    FreeRecord(left, true);
    left = next;
  }
  for (HttpStruct* record = m_reclaiming.TakeAll(); record != nullptr;) {
    HttpStruct* next = record->next;
    FreeRecord(record, false);
    record = next;
  }
  m_passes.reset();
  m_passSlots = 0;
  CloseEpoll();
  ReleaseSSL();
  close(listener);
  m_listen.store(-1);
}

void HttpServer::Close() {
  m_started.store(false);
  // Shutting the listener down wakes the blocked accept; the accept loop
  // closes it once it has ended.
  const int listener = m_listen.load();
  if (listener >= 0) shutdown(listener, SHUT_RDWR);
}

void HttpServer::StopServer() {
  Close();
  while (m_listen.load() >= 0) Sleep(10);
}

void HttpServer::FreeRecord(HttpStruct* record, bool closeSocket) {
  if (closeSocket) {
    if (record->ssl != nullptr) SSL_free(record->ssl);
    if (record->socket >= 0) close(record->socket);
  }
  delete record;
}

void HttpServer::CloseEpoll() {
  if (m_wake >= 0) close(m_wake);
  if (m_epoll >= 0) close(m_epoll);
  m_wake = m_epoll = -1;
}

void HttpServer::StartWorkers(int& started) {
  while (started < m_pool->GetThreadCount()) {
    PoolThread* worker = m_pool->GetFreeThread();
    if (worker == nullptr) return;
    worker->RunThread(&HttpServer::ServeJob, this);
    ++started;
  }
}

bool HttpServer::Arm(HttpStruct* record, int operation) {
  struct epoll_event event {};
  // Edge-triggered: a connection stays in the set from its accept to its
  // close, and serving a request costs no call to arm it again.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = record;
  return epoll_ctl(m_epoll, operation, record->socket, &event) == 0;
}

void HttpServer::Register(HttpStruct* record) {
  // Parked before it is added: its first event may come at once.
  record->state.store(kParked, std::memory_order_release);
  if (Arm(record, EPOLL_CTL_ADD)) return;
  // Never added, so no event names it: it is freed at once.
  if (m_logger != nullptr) m_logger->Error("socket park err!! %d", record->socket);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_connections.Remove(record);
  }
  FreeRecord(record, true);
}

bool HttpServer::Take(HttpStruct* record, uint32_t events) {
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) record->hangup.store(true, std::memory_order_relaxed);
  uint8_t seen = record->state.load(std::memory_order_acquire);
  for (;;) {
    switch (seen) {
      case kParked:
        if (record->state.compare_exchange_weak(seen, kHeld, std::memory_order_acquire)) return true;
        break;
      case kHeld:
        // The thread serving it looks at it again before it parks it.
        if (record->state.compare_exchange_weak(seen, kHeldWoken, std::memory_order_acq_rel)) return false;
        break;
      case kSwept: {
        // The sweep parks it again before it lets the list lock go.
        { std::lock_guard<std::mutex> guard(m_lock); }
        seen = record->state.load(std::memory_order_acquire);
        break;
      }
      default:  // kHeldWoken, kClosed
        return false;
    }
  }
}

int HttpServer::Release(HttpStruct* record) {
  const bool hungUp = record->hangup.load(std::memory_order_relaxed) && record->hangup.exchange(false);
  // Bytes that came before this pass may still wait in the socket (or in
  // a TLS session's records), and no further event would tell of them; the
  // set looks at the socket again, and reports it at once if so.
  if ((record->ssl != nullptr || !record->drained || hungUp) && !Arm(record, EPOLL_CTL_MOD)) return -1;
  uint8_t held = kHeld;
  if (record->state.compare_exchange_strong(held, kParked, std::memory_order_acq_rel)) return 1;
  record->state.store(kHeld, std::memory_order_relaxed);
  return 0;
}

void HttpServer::Retire(HttpStruct* record, bool closeSocket) {
  // An event taken from here on finds it closed.
  record->state.store(kClosed, std::memory_order_release);
  // Adopted sockets have left the set already and may be closed by now.
  if (closeSocket) epoll_ctl(m_epoll, EPOLL_CTL_DEL, record->socket, nullptr);
  record->request.reset();
  std::string().swap(record->partHead);
  {
    // Off the list before its socket closes: the sweep never touches a
    // descriptor that may already name another file.
    std::lock_guard<std::mutex> guard(m_lock);
    m_connections.Remove(record);
  }
  if (closeSocket) {
    if (record->ssl != nullptr) SSL_free(record->ssl);
    record->ssl = nullptr;
    if (record->socket >= 0) close(record->socket);
    record->socket = -1;
  }
  // Untouched from here: Reclaim may free it at once.
  std::lock_guard<std::mutex> guard(m_lock);
  m_retired.Append(record);
}

void HttpServer::Reclaim() {
  if (!m_reclaiming.Empty()) {
    // A thread that was between a wait and its decision on the event then
    // may hold one naming a retired record until it has decided.
    for (int slot = 0; slot < m_passSlots; ++slot) {
      const uint64_t mark = m_reclaimMark[static_cast<size_t>(slot)];
      if ((mark & 1) != 0 && m_passes[slot].count.load() == mark) return;
    }
    HttpStruct* record = m_reclaiming.TakeAll();
    while (record != nullptr) {
      HttpStruct* next = record->next;
      delete record;
      record = next;
    }
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_reclaiming.Splice(m_retired);
  }
  if (m_reclaiming.Empty()) return;
  for (int slot = 0; slot < m_passSlots; ++slot) m_reclaimMark[static_cast<size_t>(slot)] = m_passes[slot].count.load();
}

void HttpServer::SweepIdle() {
  const int outTime = m_outTime.load();
  if (outTime <= 0) return;
  const int64_t now = Now();
  std::lock_guard<std::mutex> guard(m_lock);
  for (HttpStruct* record = m_connections.Head(); record != nullptr; record = record->next) {
    if (now - record->lastActivity.load(std::memory_order_relaxed) < int64_t{outTime} * 1000 ||
        record->state.load(std::memory_order_relaxed) != kParked) {
      continue;
    }
    // Held while it is looked at, so a pool thread cannot take it up in
    // between (Take waits for the lock).
    uint8_t parked = kParked;
    if (!record->state.compare_exchange_strong(parked, kSwept, std::memory_order_acquire)) continue;
    char byte;
    // A connection whose request has arrived is not idle: it waits for a
    // free pool thread, and a burst that keeps every thread busy for the
    // out-time must not close it unanswered.
    if (recv(record->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      // The end of input brings the record's event; the thread that takes it
      // finds the peer gone and closes the connection.
      shutdown(record->socket, SHUT_RDWR);
    }
    record->state.store(kParked, std::memory_order_release);
  }
}

void HttpServer::ServeJob(void* server) { static_cast<HttpServer*>(server)->ServeLoop(); }

void HttpServer::ServeLoop() {
  const int slot = m_nextPassSlot.fetch_add(1);
  // Every worker has its slot; one beyond them could not be told apart.
  if (slot >= m_passSlots) return;
  std::atomic<uint64_t>& passes = m_passes[slot].count;
  while (m_started) {
    // Odd from the wait until the event is decided: only then may the
    // thread hold an event naming a record closed meanwhile.
    passes.fetch_add(1);
    struct epoll_event event {};
    const int count = epoll_wait(m_epoll, &event, 1, kIdleWaitMilliseconds);
    HttpStruct* record = count > 0 ? static_cast<HttpStruct*>(event.data.ptr) : nullptr;
    const bool mine = record != nullptr && Take(record, event.events);
    passes.fetch_add(1);
    if (!mine) continue;
    for (;;) {
      record->drained = false;
      int result = 1;
      // A TLS session may hold a whole next request that the socket no longer
      // shows; it is served now.
      do {
        result = m_started ? AcceptRequestTls(record) : 0;
      } while (result == 1 && record->tlsState == 3 && record->ssl != nullptr && SSL_pending(record->ssl) > 0);
      if (result != 1) {
        // 0: closed; 2: adopted by its new owner, the socket stays open.
        Retire(record, result == 0);
        break;
      }
      const int released = Release(record);
      if (released > 0) break;
      if (released < 0) {
        if (m_logger != nullptr) m_logger->Error("socket park err!! %d", record->socket);
        Retire(record, true);
        break;
      }
    }
  }
}

// ---- serving a connection ----------------------------------------------------

bool HttpServer::IdleKeep(HttpStruct* record, bool wouldBlock) {
  if (!wouldBlock) return false;
  const int outTime = m_outTime.load();
  return outTime == 0 || Now() - record->lastActivity < int64_t{outTime} * 1000;
}

int HttpServer::AcceptRequestTls(HttpStruct* record) {
  int result = 1;
  if (m_context != nullptr && record->tlsState < 3) {
    if (record->tlsState == 0) {
      if (m_logger != nullptr) m_logger->Error("ssl begin new %d!!", record->socket);
      record->ssl = SSL_new(m_context);
      if (record->ssl == nullptr) {
        if (m_logger != nullptr) m_logger->Error("ssl new err! %s %d!!", GetSSLError().c_str(), record->socket);
        result = 0;
      } else {
        SSL_set_fd(record->ssl, record->socket);
        if (m_logger != nullptr) m_logger->Error("ssl begin accept %d!!", record->socket);
        record->tlsState = 1;
      }
    }
    while (result == 1 && record->tlsState < 3) {
      const bool accepting = record->tlsState == 1;
      const uint64_t written = BIO_number_written(SSL_get_wbio(record->ssl));
      const int done = accepting ? SSL_accept(record->ssl) : SSL_do_handshake(record->ssl);
      // The server's reply went out just now: the peer's time runs from
      // here, however long the connection waited for a thread.
      if (BIO_number_written(SSL_get_wbio(record->ssl)) != written) record->lastActivity = Now();
      if (done == 1) {
        if (m_logger != nullptr) {
          m_logger->Error(accepting ? "ssl end accept %d!!" : "ssl end do handshake %d!!", record->socket);
        }
        ++record->tlsState;
        record->lastActivity = Now();
        continue;
      }
      const int savedErrno = errno;
      const int error = SSL_get_error(record->ssl, done);
      const bool slow = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                        (error == SSL_ERROR_SYSCALL && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK));
      if (IdleKeep(record, slow)) return 1;  // the next pass goes on
      if (m_logger != nullptr) {
        m_logger->Error(accepting ? "ssl accept err! %s %d!!" : "ssl do handshake err! %s %d!!",
                        GetSSLError().c_str(), record->socket);
      }
      ERR_clear_error();
      result = 0;
    }
  }
  if (result == 1) result = AcceptRequest(record);
  return result;
}

int HttpServer::AcceptRequest(HttpStruct* record) {
  const int result = ServeOne(record);
  if (result != kServedKeepAlive) return result;
  // A keep-alive connection that keeps sending must not hold a stopping
  // server.
  if (!m_started) return 0;
  // The next request waits its turn behind the other connections'.
  record->lastActivity = Now();
  return 1;
}

// Serves one request: 0 drop, 1 keep (nothing arrived), 2 handed over, or
// kServedKeepAlive (answered; the connection stays).
int HttpServer::ServeOne(HttpStruct* record) {
  ServerChannel channel(*this, record);
  ConnectionSource& connection = channel.Connection();
  if (record->request) {
    // The rest of a body; the request's deadline still counts from its
    // start.
    record->request->Resume(channel);
    if (!connection.Settle()) return 0;
    return Answer(channel);
  }
  char first = 0;
  int peeked = connection.PeekArrived(first);
  // Without a partial head this is the idle rule; with one, the request's
  // deadline, counted from its start.
  if (peeked < 0) return IdleKeep(record, connection.WouldBlock()) ? 1 : 0;
  if (peeked == 0) return 0;
  if (record->partHead.empty()) {
    record->lastActivity = Now();  // the request begins
    record->scan = HeadScan();
  }
  const int outTime = m_outTime.load();
  // A head that has not all arrived is kept in the record and the
  // connection parked again: a thread is held only while there are bytes
  // to take, and the parser runs once it can decide without waiting. Only
  // the peer's own slowness counts against the deadline: the head is late
  // when it is found unfinished past it, however long it waited for a
  // thread.
  for (;;) {
    int count = 0;
    const char* bytes = connection.Arrived(count);
    if (record->scan.Decides(bytes, count)) break;
    if (!connection.TakeArrived()) return 0;
    peeked = connection.PeekArrived(first);
    if (peeked == 0) return 0;
    if (peeked < 0) return IdleKeep(record, connection.WouldBlock()) ? 1 : 0;
  }
  const int64_t wait = outTime == 1 || outTime == 2 ? outTime * 1000 : 2000;
  SetTimeouts(record, wait, wait);
  if (record->remote[0] == '\0') {
    struct sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (getpeername(record->socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      const void* address = peer.ss_family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
      inet_ntop(peer.ss_family, address, record->remote, sizeof record->remote);
    }
  }

  record->request.emplace(channel);
  // The request's bytes leave the connection; a failure there would have
  // them read again as the next request. The partial head is all head: a
  // parser that stopped inside it has refused the request.
  if (!connection.Settle() || !connection.PrefixRead()) return 0;
  if (!record->partHead.empty()) std::string().swap(record->partHead);
  return Answer(channel);
}

int HttpServer::Answer(ServerChannel& channel) {
  HttpStruct* record = channel.Record();
  // Parked until more of the body arrives.
  if (record->request->BodyPending()) return 1;
  const int result = Answer(channel, *record->request);
  record->request.reset();
  return result;
}

int HttpServer::Answer(ServerChannel& channel, HttpServerRequest& request) {
  HttpStruct* record = channel.Record();
  const std::string method = request.GetMethod();
  if (method == "close") {
    if (m_logger != nullptr) m_logger->Debug("%s request socket close %d!!", record->remote, record->socket);
    if (m_requestClose != nullptr) m_requestClose(record->socket);
    return 0;
  }
  if (method == "err") {
    if (m_logger != nullptr) m_logger->Error("%s request depack err!!", record->remote);
    if (request.Refusal() != 0) {
      Refuse(channel, request.Refusal(), RefusalPage(request.Refusal(), m_serverName.c_str()), false);
    }
    return 0;
  }
  if (method == "max") {
    // Part of the body may still be unread: the connection ends here.
    Refuse(channel, HTTP_PAYLOAD_TOO_LARGE, TooLargePage(m_serverName.c_str()), false);
    if (m_logger != nullptr) m_logger->Error("url request datalen to long! url:%s", request.GetUrl());
    return 0;
  }
  // GET, POST and the other methods the actions may tell apart are served;
  // HEAD as GET without a body; the rest is refused with an answer.
  const char initial = method[0];
  const bool head = method == "HEAD";
  if (!head && initial != 'G' && initial != 'P' && initial != 'g' && initial != 'p') {
    Refuse(channel, HTTP_NOT_IMPLEMENTED, RefusalPage(HTTP_NOT_IMPLEMENTED, m_serverName.c_str()),
           request.IsKeepAlive());
    return request.IsKeepAlive() ? kServedKeepAlive : 0;
  }
  const std::string host = request.GetProperty("host");
  if (m_logger != nullptr) {
    m_logger->Debug("%s ip look:%s/%s %p", record->remote, host.c_str(), request.GetUrl(),
                    static_cast<void*>(record));
  }
  DomainInfo* info = GetDomainInfo(host.c_str(), false);
  if (request.m_url.empty() || request.m_url == "/") {
    request.m_url = info != nullptr && !info->defaultPage.empty() ? info->defaultPage : m_defaultPage;
  }
  std::string contentType = "text/html";
  const bool isFile = RequestIsFile(request, contentType);
  HttpServerResponse response(channel, contentType, request.IsKeepAlive());
  if (head) response.SetHeadOnly();
  if (isFile) {
    const std::string path = (info != nullptr && !info->root.empty() ? info->root : m_root) + request.m_url;
    if (HasParentSegment(request.m_url) || !response.FlushFile(path.c_str(), &request)) {
      Run404Action(request, response);
      if (m_logger != nullptr) {
        m_logger->Error("can't find %s/%s remoteip:%s", host.c_str(), request.GetUrl(), record->remote);
      }
    }
  } else if (m_webSocket != nullptr && request.m_url == m_doorPath) {
    if (RunWebSocketDoor(request, response)) return 2;
    // Declined after the 101 went out: the peer has left HTTP.
    if (response.GetStatus() == HTTP_SWITCHING_PROTOCOLS) return 0;
  } else {
    auto found = m_actions.find(request.m_url);
    if (found != m_actions.end()) {
      found->second->DoAction(request, response);
    } else {
      Run404Action(request, response);
      if (m_logger != nullptr) {
        m_logger->Error("can't find url:%s/%s remoteip:%s", host.c_str(), request.GetUrl(), record->remote);
      }
    }
  }
  if (response.Broken()) return 0;
  if (!response.Ended()) {
    // An answer left open would have the next request's answer read as its
    // rest: the connection ends with it, and a request nothing was written
    // for is told so.
    if (response.Begun()) {
      LingerClose(record);
    } else {
      Refuse(channel, kUnanswered, RefusalPage(kUnanswered, m_serverName.c_str()), false, head);
    }
    return 0;
  }
  return request.IsKeepAlive() ? kServedKeepAlive : 0;
}

void HttpServer::Refuse(ServerChannel& channel, int status, const std::string& page, bool keepAlive, bool headOnly) {
  HttpServerResponse response(channel, "text/html", keepAlive);
  response.SetStatus(static_cast<HTTPStatus>(status));
  response.SetChunked(false);
  if (headOnly) response.SetHeadOnly();
  // The page goes out whole with its length (the buffered form holds only
  // kDataSize - 1 bytes, which every built-in page fits).
  response.Write(page.c_str(), static_cast<int>(page.size()));
  const bool sent = response.Flush();
  if (!keepAlive && sent) LingerClose(channel.Record());
}

// Closing with unread bytes in the receive queue makes the kernel send a
// reset, which may destroy the answer before the client has read it. So the
// sending side is shut first and what the client still sends is read and
// dropped for a moment, until it closes too.
void HttpServer::LingerClose(HttpStruct* record) {
  if (record->ssl != nullptr) SSL_shutdown(record->ssl);
  shutdown(record->socket, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
  char sink[4096];
  size_t drained = 0;
  while (drained < kLingerBytes && std::chrono::steady_clock::now() < until) {
    // Waited here: a TLS socket never waits by itself.
    pollfd ready{record->socket, POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) continue;
    const ssize_t got = recv(record->socket, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (got > 0) drained += static_cast<size_t>(got);
  }
}

bool HttpServer::RequestIsFile(HttpServerRequest& request, std::string& contentType) {
  if (!m_fileService) return false;
  const std::string& url = request.m_url;
  for (const auto& [ext, type] : m_types) {
    if (url.size() > ext.size() + 1 && url.compare(url.size() - ext.size(), ext.size(), ext) == 0) {
      contentType = type;
      return true;
    }
  }
  return false;
}

void HttpServer::Run404Action(HttpServerRequest& request, HttpServerResponse& response) {
  DomainInfo* info = GetDomainInfo(request.GetProperty("host"), false);
  response.SetStatus(HTTP_NOT_FOUND);
  const std::string& target = info != nullptr && !info->notFound.empty() ? info->notFound : m_notFound;
  const std::string& root = info != nullptr && !info->root.empty() ? info->root : m_root;
  if (!target.empty()) {
    if (target.size() >= 7 && target.compare(target.size() - 5, 5, ".html") == 0 &&
        response.FlushFile((root + target).c_str(), &request)) {
      return;
    }
    auto found = m_actions.find(target);
    if (found != m_actions.end()) found->second->DoAction(request, response);
    return;
  }
  const std::string page = NotFoundPage(m_serverName.c_str());
  response.Write(page.c_str(), static_cast<int>(page.size()));
  response.Flush();
}

bool HttpServer::RunWebSocketDoor(HttpServerRequest& request, HttpServerResponse& response) {
  if (strcasecmp(request.GetProperty("upgrade"), "websocket") != 0) return false;
  response.SetStatus(HTTP_SWITCHING_PROTOCOLS);
  response.AddProperty("Connection", "Upgrade");
  response.AddProperty("Upgrade", "websocket");
  response.AddProperty("Sec-WebSocket-Accept", WebSocketAcceptValue(request.GetProperty("sec-websocket-key")).c_str());
  response.AddProperty("Sec-WebSocket-Version", "13");
  response.SetChunked(false);
  // The socket leaves this server's epoll set before the module may close
  // it (its number could then name a new connection here).
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, request.GetSocket(), nullptr);
  if (!response.Flush()) return false;
  return m_webSocket->OnHttpAccept(request);
}

// ---- TLS ---------------------------------------------------------------------

std::string HttpServer::GetSSLError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "No error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool HttpServer::ConfigureContext(SSL_CTX* context, const std::string& cert, const std::string& key) {
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_SSLv3);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(context);
  if (SSL_CTX_use_certificate_file(context, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return false;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    std::printf("Private key does not match the certificate public keyn");
    std::fflush(stdout);
    return false;
  }
  SSL_CTX_set_cipher_list(context, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
  SSL_CTX_set_verify_depth(context, 9);
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_dh_auto(context, 1);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  unsigned char sessionId[32];
  if (RAND_bytes(sessionId, sizeof sessionId) != 1) return false;
  SSL_CTX_set_session_id_context(context, sessionId, sizeof sessionId);
  return true;
}

bool HttpServer::InitSSL() {
  bool anyHost = false;
  for (const auto& [host, cert] : m_certs) anyHost = anyHost || !cert->cert.empty();
  if (!anyHost && m_cert.empty()) return true;
  // Never with OpenSSL's exit-time cleanup (OpenSSLInit.h).
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr);
  InitOpenSSLMulThread();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return false;
  if (!m_cert.empty() && !ConfigureContext(context, m_cert, m_key)) {
    SSL_CTX_free(context);
    return false;
  }
  m_context = context;
  if (!anyHost) return true;
  SSL_CTX_set_tlsext_servername_callback(m_context, &HttpServer::ServerNameCallback);
  SSL_CTX_set_tlsext_servername_arg(m_context, this);
  for (auto& [host, cert] : m_certs) {
    if (cert->cert.empty() && cert->key.empty()) continue;
    SSL_CTX* hostContext = SSL_CTX_new(TLS_server_method());
    if (hostContext == nullptr) return false;
    if (!ConfigureContext(hostContext, cert->cert, cert->key)) {
      SSL_CTX_free(hostContext);
      return false;
    }
    cert->context = hostContext;
  }
  return true;
}

void HttpServer::ReleaseSSL() {
  if (m_context != nullptr) SSL_CTX_free(m_context);
  m_context = nullptr;
  for (auto& [host, cert] : m_certs) {
    if (cert->context != nullptr) SSL_CTX_free(cert->context);
    cert->context = nullptr;
  }
}

int HttpServer::ServerNameCallback(SSL* session, int* alert, void* argument) {
  (void)alert;
  if (session == nullptr) return SSL_TLSEXT_ERR_NOACK;
  HttpServer* server = static_cast<HttpServer*>(argument);
  SSL_CTX* context = server->m_context;
  const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr) {
    auto found = server->m_certs.find(name);
    if (found != server->m_certs.end() && found->second->context != nullptr) context = found->second->context;
  }
  SSL_set_SSL_CTX(session, context);
  SSL_set_verify(session, SSL_CTX_get_verify_mode(context), SSL_CTX_get_verify_callback(context));
  SSL_set_verify_depth(session, SSL_CTX_get_verify_depth(context));
  SSL_set_options(session, SSL_CTX_get_options(context));
  return SSL_TLSEXT_ERR_OK;
}
