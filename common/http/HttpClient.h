// HttpClientRequest, HttpClientResponse and HttpClient: the HTTP/1.1 and
// HTTPS client. One request object is one conversation with one server: it
// holds the next request, keeps at most one connection between exchanges
// when keep-alive is on, and Flush sends the request and reads the answer.
//
// Invariants:
//  - a kept connection is used again only for the scheme, host, port and
//    proxy kind it was opened for, and only when the last answer left its
//    framing intact (the body read whole, nothing left over);
//  - the head and every header, parameter and cookie written come from texts
//    without CR, LF or NUL: otherwise nothing is sent;
//  - a response belongs to its request while its auto-release flag is set;
//    clearing the flag hands it to the caller and the two forget each other;
//  - a connection taken over by another component (TakeConnection) is
//    forgotten by the request at once, never closed or written by it again.
//
// Failures show in the response: status 0, no headers, and the reason as a
// text in its data area (its data length stays 0). An answer that breaks
// off, or that the client refuses (a bad status, a bad or disputed length, a
// bad chunk, a transfer coding it cannot undo, a body over the cap), fails
// the same way, never comes back cut. Nothing is thrown or logged.
#ifndef QM_HTTP_HTTP_CLIENT_H
#define QM_HTTP_HTTP_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ByteSource.h"
#include "FormData.h"
#include "HttpMessage.h"

class ICookie;
class IProxy;
class HttpClientRequest;
struct addrinfo;
typedef struct ssl_ctx_st SSL_CTX;

// Called by slot: the order is fixed and there is no destructor entry.
class IHttpClientResponse {
 public:
  virtual void Release() = 0;
  // Clearing the flag hands the response to the caller: its request forgets it.
  virtual void SetAutoRelease(bool autoRelease) = 0;
  virtual int GetStatus() = 0;
  // "" when absent.
  virtual const char* GetProperty(const char* name) = 0;
  // Never null; NUL-terminated.
  virtual const char* GetData() = 0;
  virtual int GetDataLen() = 0;
  virtual int GetCookieCount() = 0;
  virtual ICookie* GetCookie(int index) = 0;
  virtual bool PropertyBegin() = 0;
  virtual const char* PropertyName() = 0;
  virtual const char* PropertyValue() = 0;
  virtual bool PropertyNext() = 0;

 protected:
  ~IHttpClientResponse() = default;
};

// Called by slot: the order is fixed and there is no destructor entry.
class IHttpClientRequest {
 public:
  static IHttpClientRequest* CreateClientRequest(const char* userAgent);

  virtual void Release() = 0;
  virtual void ReSet(bool all) = 0;
  virtual void Close() = 0;
  virtual void SetOutTime(int seconds) = 0;
  virtual void SetMethod(const char* method) = 0;
  virtual const char* GetMethod() = 0;
  virtual void SetUrl(const char* url) = 0;
  virtual const char* GetUrl() = 0;
  virtual void SetKeepAlive(bool keepAlive) = 0;
  virtual void SetMaxResponseDataLen(unsigned bytes) = 0;
  virtual void AddProperty(const char* name, const char* value) = 0;
  virtual const char* GetProperty(const char* name) = 0;
  virtual void AddParm(const char* name, const char* value) = 0;
  virtual const char* GetParm(const char* name) = 0;
  virtual int GetParmInt(const char* name) = 0;
  virtual void AddData(const char* data, int len) = 0;
  virtual const char* GetData() = 0;
  virtual void AddCookie(ICookie* cookie) = 0;
  virtual int GetCookieCount() = 0;
  virtual ICookie* GetCookie(int index) = 0;
  virtual IFormData* AddFormData(FormEncType type, bool releaseWithRequest) = 0;
  // Null only while a response is outstanding.
  virtual IHttpClientResponse* Flush(IProxy* proxy) = 0;
  virtual bool ParmBegin() = 0;
  virtual const char* ParmName() = 0;
  virtual const char* ParmValue() = 0;
  virtual bool ParmNext() = 0;
  virtual bool PropertyBegin() = 0;
  virtual const char* PropertyName() = 0;
  virtual const char* PropertyValue() = 0;
  virtual bool PropertyNext() = 0;

 protected:
  ~IHttpClientRequest() = default;
};

// 80 for "http" and "ws", 443 for "https" and "wss" (any case), else 0.
int GetWellKnownPort(const char* scheme);

// A request URL taken apart: the scheme before the first ':', the host up to
// the next '/' (a ':' in it ends it and gives the port), the path after that
// '/' up to '?' (without its '/'), and the query's name=value items (the
// name before the item's first '=', the value after its last; items without
// '=' dropped). Nothing is decoded.
struct ClientUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  bool tls = false;
  bool hasPath = false;  // a '/' follows the host
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};
ClientUrl ParseClientUrl(const std::string& url);

// Connects to the addresses in list order and answers the first socket that
// connects (receive time-out outTime seconds when above 0), -1 when none does.
int ConnectAddressList(const addrinfo* list, int outTime);
// Resolves host and port (any family, stream sockets) and connects as above.
int ConnectHost(const std::string& host, int port, int outTime);
// Sends all length bytes, through partial sends and interruptions.
bool SendAll(ByteSource& peer, const char* data, size_t length);

// The client TLS context of the process, made on first use (threads that
// arrive meanwhile wait); null when it cannot be made. It verifies peers
// against the default verify paths (SSL_CERT_FILE and SSL_CERT_DIR count).
SSL_CTX* ClientTlsContext();
// How many times the context was made (0 or 1).
int ClientTlsContextBuilds();

class HttpClientResponse final : public HttpResponse, public IHttpClientResponse {
 public:
  explicit HttpClientResponse(HttpClientRequest* request);
  ~HttpClientResponse();

  void Release() override;
  void SetAutoRelease(bool autoRelease) override;
  int GetStatus() override { return m_status; }
  const char* GetProperty(const char* name) override { return HttpResponse::GetProperty(name); }
  const char* GetData() override { return m_large ? m_large.get() : m_data; }
  int GetDataLen() override { return m_dataLen; }
  int GetCookieCount() override { return static_cast<int>(m_cookies.size()); }
  ICookie* GetCookie(int index) override;
  bool PropertyBegin() override { return HttpResponse::PropertyBegin(); }
  const char* PropertyName() override { return HttpResponse::PropertyName(); }
  const char* PropertyValue() override { return HttpResponse::PropertyValue(); }
  bool PropertyNext() override { return HttpResponse::PropertyNext(); }

  // Reads one answer to a request of method: a body longer than cap bytes
  // fails it. A body with neither length nor chunks runs to the close.
  void Read(ByteSource& peer, const char* method, uint32_t cap);
  void InitHttp(int socket, const char* method, uint32_t cap);
  void InitHttps(SSL* ssl, const char* method, uint32_t cap);
  // Storage for length body bytes and a NUL; the body so far is kept. Null
  // when it cannot be had.
  char* GetBuf(int length);
  // Places text (at most 1023 bytes) in the data area; the length stays 0.
  void SetErrorText(const std::string& text);

  bool IsAutoRelease() const { return m_autoRelease; }
  // The peer closed, or a receive failed, before the status line.
  bool ConnectionClosed() const { return m_connectionClosed; }
  // The connection may carry the next exchange: the answer was framed and
  // read whole, with nothing left over.
  bool Reusable() const { return m_reusable; }
  const char* GetVersion() const { return HttpResponse::GetVersion(); }

 private:
  friend class HttpClientRequest;
  void Reset();
  // Drops what was read and leaves failure as the answer's text.
  void Fail(const char* failure);
  // Reads header lines through line (a line buffer) up to the empty line.
  // Null, or why the head fails: a line too long for the buffer, heads past
  // their limit (headBytes counts the bytes read so far), or, where the head
  // frames a body (framesBody), two different lengths.
  const char* ReadHeaders(ByteSource& peer, char* line, bool& closed, int& headBytes, bool framesBody);
  void ReadChunked(ByteSource& peer, char* line, uint32_t cap);
  // Receives body bytes from up to to; false once the answer failed (the
  // connection ended first, or no memory).
  bool ReceiveBody(ByteSource& peer, int from, int to);
  // One line of a chunked body's framing; false once the answer failed (a
  // line cut by the buffer, or the connection ended first).
  bool ReadChunkLine(ByteSource& peer, char* line);
  void ReadLength(ByteSource& peer, int length);
  void ReadToClose(ByteSource& peer, uint32_t cap);
  void SetBodyLength(int length);

  bool m_connectionClosed = false;
  bool m_autoRelease = false;
  bool m_reusable = false;
  std::unique_ptr<char[]> m_large;   // body beyond the area, or null
  int m_capacity = 0;                // bytes m_large holds before its NUL
  HttpClientRequest* m_request;      // null once handed to the caller
};

class HttpClientRequest final : public HttpRequest, public IHttpClientRequest {
 public:
  static constexpr uint32_t kDefaultMaxResponse = 1048576;

  explicit HttpClientRequest(const char* userAgent);
  ~HttpClientRequest();

  void Release() override { delete this; }
  void ReSet(bool all) override;
  void Close() override;
  void SetOutTime(int seconds) override { m_outTime = seconds; }
  void SetMethod(const char* method) override { m_method = method ? method : ""; }
  const char* GetMethod() override { return m_method.c_str(); }
  void SetUrl(const char* url) override { m_url = url ? url : ""; }
  const char* GetUrl() override { return m_url.c_str(); }
  void SetKeepAlive(bool keepAlive) override { m_keepAlive = keepAlive; }
  void SetMaxResponseDataLen(unsigned bytes) override { m_maxResponse = bytes; }
  void AddProperty(const char* name, const char* value) override { HttpRequest::AddProperty(name, value); }
  const char* GetProperty(const char* name) override { return HttpRequest::GetProperty(name); }
  void AddParm(const char* name, const char* value) override { HttpRequest::AddParm(name, value); }
  const char* GetParm(const char* name) override { return HttpRequest::GetParm(name); }
  int GetParmInt(const char* name) override { return HttpRequest::GetParmInt(name); }
  void AddData(const char* data, int len) override;
  const char* GetData() override { return HttpRequest::GetData(); }
  void AddCookie(ICookie* cookie) override;
  int GetCookieCount() override { return HttpRequest::GetCookieCount(); }
  ICookie* GetCookie(int index) override { return HttpRequest::GetCookie(index); }
  IFormData* AddFormData(FormEncType type, bool releaseWithRequest) override;
  IHttpClientResponse* Flush(IProxy* proxy) override;
  bool ParmBegin() override { return HttpRequest::ParmBegin(); }
  const char* ParmName() override { return HttpRequest::ParmName(); }
  const char* ParmValue() override { return HttpRequest::ParmValue(); }
  bool ParmNext() override { return HttpRequest::ParmNext(); }
  bool PropertyBegin() override { return HttpRequest::PropertyBegin(); }
  const char* PropertyName() override { return HttpRequest::PropertyName(); }
  const char* PropertyValue() override { return HttpRequest::PropertyValue(); }
  bool PropertyNext() override { return HttpRequest::PropertyNext(); }

  // Builds the request line, headers and final blank line for the URL and
  // proxy kind (-1: none), after the body from a form; false when a text
  // that goes into the head holds CR, LF or NUL. Sets the Cookie, connection
  // and Host headers and adds the URL's query as parameters.
  bool ComposeHead(int proxyType, std::string& head);

  // Hands the open connection to the caller, who owns it from now on; the
  // request forgets it and opens a new one for its next exchange. False, and
  // both set to none, when no connection is open.
  bool TakeConnection(int& socket, SSL*& ssl);
  // Uses socket (owned by the caller) as a new connection for the next
  // exchange, which is then never retried; DetachConnection gives it back.
  void AdoptConnection(int socket);
  void DetachConnection();

  int Socket() const { return m_socket; }
  SSL* Ssl() const { return m_ssl; }
  int OutTime() const { return m_outTime; }
  uint32_t MaxResponse() const { return m_maxResponse; }
  HttpClientResponse* Outstanding() const { return m_response; }
  // A response that leaves its request (released or handed to the caller).
  void ForgetResponse(HttpClientResponse* response);

 private:
  friend class HttpClient;
  // Opens the connection for host and port (through proxy when given, TLS
  // when tls); false with the reason in response when it fails.
  bool OpenConnection(const std::string& host, int port, IProxy* proxy, bool tls, HttpClientResponse& response);

  HttpClientResponse* m_response = nullptr;
  std::string m_userAgent;
  int m_outTime = 0;
  int m_socket = -1;
  SSL* m_ssl = nullptr;
  uint32_t m_maxResponse = kDefaultMaxResponse;
  bool m_freshConnection = false;  // adopted, not yet used by an exchange
  // What the open connection was made for.
  std::string m_connectedKey;
};

// The two connection routines: send the head (and the request's body) on
// the request's connection, opening one when there is none, and read the
// answer. A kept connection that turns out closed is replaced once.
class HttpClient {
 public:
  static HttpClientResponse* Request(HttpClientRequest& request, const std::string& host, int port,
                                     const char* head, int length, IProxy* proxy);
  static HttpClientResponse* RequestHttps(HttpClientRequest& request, const std::string& host, int port,
                                          const char* head, int length, IProxy* proxy);

 private:
  static HttpClientResponse* Exchange(HttpClientRequest& request, const std::string& host, int port,
                                      const char* head, int length, IProxy* proxy, bool tls);
};

#endif  // QM_HTTP_HTTP_CLIENT_H
