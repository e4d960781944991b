// HttpServerRequest: reads and parses one request from a server connection.
//
// The parser sees its connection only through RequestChannel, so the same
// code runs over a plain socket, a TLS session, bytes in memory and a fuzzer.
// The outcome is read from m_method: the method, or "close" (the peer went
// away or timed out inside the request line), "err" (unparseable, or a head
// beyond kMaxHeadBytes or holding a NUL byte) or "max" (a body above the
// channel's limit; the body is then not read, or not all of it). An "err"
// for a head or body the parser refuses (a bad request line or target,
// framing headers, a bare CR, a NUL, an over-long line or head, a malformed
// header line) also sets Refusal: the server answers 400 and closes, so no
// byte of it is taken as the next request. One empty line before the
// request line is passed over.
#ifndef QM_HTTP_HTTP_SERVER_REQUEST_H
#define QM_HTTP_HTTP_SERVER_REQUEST_H

#include <cstdint>
#include <memory>
#include <string>

#include "ByteSource.h"
#include "HttpMessage.h"

class BodyBuffer;
class ICookie;
class IFormData;
class ILogger;

// The view of a request that request handlers get. Called by slot: the order
// is fixed and there is no destructor entry.
class IHttpServerRequest {
 public:
  virtual const char* GetUrl() = 0;
  virtual const char* GetData() = 0;
  virtual int GetDataLen() = 0;
  virtual const char* GetRemoteIP() = 0;
  virtual const char* GetMethod() = 0;
  virtual bool IsKeepAlive() = 0;
  virtual bool IsHttps() = 0;
  virtual int GetSocket() = 0;
  virtual int GetCookieCount() = 0;
  virtual ICookie* GetCookie(int index) = 0;
  // The body as a form (url-encoded or multipart), null when it is neither.
  // owned: the request frees it; otherwise the caller frees it with Release.
  virtual IFormData* GetFormData(bool owned) = 0;
  virtual int GetParmInt(const char* name) = 0;
  virtual const char* GetParm(const char* name) = 0;
  virtual const char* GetProperty(const char* name) = 0;
  virtual bool ParmBegin() = 0;
  virtual const char* ParmName() = 0;
  virtual const char* ParmValue() = 0;
  virtual bool ParmNext() = 0;
  virtual bool PropertyBegin() = 0;
  virtual const char* PropertyName() = 0;
  virtual const char* PropertyValue() = 0;
  virtual bool PropertyNext() = 0;

 protected:
  ~IHttpServerRequest() = default;
};

// What a request needs of its connection besides the bytes.
class RequestChannel {
 public:
  virtual ByteSource& Source() = 0;
  // Called after a failed read: true to give up, false to read again (the
  // server may hand its other connections away first).
  virtual bool GiveUpAfterFailedRead() = 0;
  // The peer showed life: restarts the connection's time-out.
  virtual void Touch() = 0;
  // The request (head and body) has taken longer than the server allows since
  // it began. Asked when a parked body's read found nothing arrived: only the
  // peer's own slowness counts, not how long the request waited for a thread.
  virtual bool RequestOverdue() { return false; }
  // The largest body accepted.
  virtual int64_t MaxBody() = 0;
  // Whether a body (Content-Length or chunked) that has not all arrived may
  // wait with the connection parked: from now on a read returns at once when
  // nothing has arrived (NothingArrived then says so), and the request keeps
  // what it has (BodyPending) until Resume reads on.
  virtual bool ParkBody() { return false; }
  // The last failed read found nothing arrived (only asked after ParkBody).
  virtual bool NothingArrived() { return false; }
  virtual int Socket() = 0;
  virtual bool IsHttps() = 0;
  // The connection's TLS session, null for plain HTTP.
  virtual SSL* Ssl() { return nullptr; }
  virtual const char* RemoteAddress() = 0;
  // May be null.
  virtual ILogger* Logger() = 0;
  // The text of the "Server" header and of the built-in pages.
  virtual const char* ServerName() { return ""; }
  // A static body of length bytes is about to be streamed: the server may
  // hand its other connections away and set the transfer's time-outs.
  virtual void BeginTransfer(int64_t length) { (void)length; }
  // The transfer is over (whether or not it went out whole).
  virtual void EndTransfer() {}

 protected:
  ~RequestChannel() = default;
};

class HttpServerRequest final : public HttpRequest, public IHttpServerRequest {
 public:
  // Bytes of one line buffer, its NUL included; a longer line is refused.
  static constexpr int kLineSize = 8192;
  // The request line and headers together may take at most this many bytes.
  static constexpr int kMaxHeadBytes = 64 * 1024;

  // What RecvData gives when a parked body's read found nothing arrived.
  static constexpr int kDry = -2;

  // Reads and parses the request at once: all of it, or, when the channel
  // parks bodies, what has arrived (BodyPending).
  explicit HttpServerRequest(RequestChannel& channel);
  ~HttpServerRequest();
  HttpServerRequest(const HttpServerRequest&) = delete;
  HttpServerRequest& operator=(const HttpServerRequest&) = delete;

  // The head is parsed and part of the body is still due; the channel given
  // before may be gone.
  bool BodyPending() const { return m_body != nullptr; }
  // Reads on what has arrived of a pending body, through channel from now
  // on; the outcome as after construction (BodyPending again when the
  // rest is still due).
  void Resume(RequestChannel& channel);

  const char* GetUrl() override { return m_url.c_str(); }
  const char* GetData() override { return HttpRequest::GetData(); }
  int GetDataLen() override { return HttpRequest::GetDataLen(); }
  const char* GetMethod() override { return m_method.c_str(); }
  bool IsKeepAlive() override { return m_keepAlive; }
  bool IsHttps() override { return m_channel->IsHttps(); }
  int GetSocket() override { return m_channel->Socket(); }
  const char* GetParm(const char* name) override { return HttpRequest::GetParm(name); }
  int GetParmInt(const char* name) override { return HttpRequest::GetParmInt(name); }
  const char* GetRemoteIP() override { return m_channel->RemoteAddress(); }
  const char* GetProperty(const char* name) override { return HttpRequest::GetProperty(name); }
  int GetCookieCount() override { return HttpRequest::GetCookieCount(); }
  ICookie* GetCookie(int index) override { return HttpRequest::GetCookie(index); }
  IFormData* GetFormData(bool owned) override;
  bool ParmBegin() override { return HttpRequest::ParmBegin(); }
  const char* ParmName() override { return HttpRequest::ParmName(); }
  const char* ParmValue() override { return HttpRequest::ParmValue(); }
  bool ParmNext() override { return HttpRequest::ParmNext(); }
  bool PropertyBegin() override { return HttpRequest::PropertyBegin(); }
  const char* PropertyName() override { return HttpRequest::PropertyName(); }
  const char* PropertyValue() override { return HttpRequest::PropertyValue(); }
  bool PropertyNext() override { return HttpRequest::PropertyNext(); }

  // The connection's TLS session, null for plain HTTP.
  SSL* GetSSL() { return m_channel->Ssl(); }
  // True when the method field holds a parse result rather than a method.
  bool Failed() const { return m_method == "close" || m_method == "err" || m_method == "max"; }
  // The status the server answers a refused request with before it closes
  // (400 for framing, 501 for a transfer coding it cannot read), else 0.
  int Refusal() const { return m_refusal; }
  RequestChannel& Channel() { return *m_channel; }

  // Reads a Content-Length value: decimal digits with blanks around them,
  // at most INT64_MAX; -1 for anything else.
  static int64_t ParseContentLength(const std::string& text);

 private:
  void Init();
  bool ParseRequestLine(const char* line, int length);
  // One line into buffer (kLineSize bytes): a CR LF pair stored as LF, the
  // LF kept. closed is set when the peer went away or the read gave up
  // first. A NUL byte or a head beyond kMaxHeadBytes sets m_headBad; a CR
  // not followed by LF or a line that does not fit also refuses the request.
  // kDry when a parked body's line has not all arrived: the part read is
  // kept, and the next call goes on with it.
  int ReadLine(char* buffer, bool& closed);
  // One read, repeated while the channel says to wait; kDry when a parked
  // body's read found nothing arrived; -1 when it did so past the request's
  // deadline.
  int RecvData(char* buffer, int size);
  // The body of contentLength bytes, or the chunked body (line: a buffer of
  // kLineSize bytes); false after setting the outcome. Both return true
  // with BodyPending when the rest is awaited; the Continue forms read on.
  bool ReadBody(int64_t contentLength);
  bool ContinueBody();
  bool ReadChunkedBody(char* line);
  bool ContinueChunked(char* line);
  // Ends a chunked body: with outcome (a method field result) or, for
  // null, read whole (true).
  bool EndChunked(const char* outcome);
  // Keep-alive and cookies, once the request has been read.
  void Finish();
  void Refuse(int status = 400) {
    m_method = "err";
    m_refusal = status;
  }

  // Where a chunked body's reading stands: the next line is a chunk size,
  // chunk data is due, the CR LF after it, or a trailer line.
  enum class ChunkStep : uint8_t { kNone, kSize, kData, kDataEnd, kTrailer };

  RequestChannel* m_channel;  // rebound by Resume
  std::unique_ptr<BodyBuffer> m_body;  // a body being read
  int64_t m_bodyLength = 0;
  int64_t m_bodyLeft = 0;  // bytes still due of a Content-Length body, or of the current chunk
  ChunkStep m_chunkStep = ChunkStep::kNone;
  bool m_parkBody = false;  // body reads return kDry when dry
  // A line of a parked chunked body read in part: its bytes so far, and
  // whether its last byte was a CR.
  bool m_linePart = false;
  bool m_linePartCarriage = false;
  std::string m_linePartBytes;
  int m_headBytes = 0;
  bool m_headBad = false;
  int m_refusal = 0;
  bool m_codingSeen = false;  // the head has a Transfer-Encoding
  std::string m_authority;    // the host of an absolute-form target
};

#endif  // QM_HTTP_HTTP_SERVER_REQUEST_H
