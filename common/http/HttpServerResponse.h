// HttpServerResponse: the answer to one server request, written on the
// request's channel. Chunked by default (the head goes out with the first
// Write or Flush); non-chunked answers (files, the upgrade answer) are
// buffered and sent by Flush or FlushFile with a Content-Length.
//
// A connection whose answer went out short (a send failed or timed out, or a
// file gave fewer bytes than its head announced) is marked Broken: its
// framing is lost, so the server closes it instead of keeping it, and Write
// and Flush send nothing more and answer false at once: a peer that stopped
// reading holds the thread one send time-out, not one per call. An answer
// is Ended once it is whole on the wire; nothing is sent after that, since
// the peer would read those bytes as the next request's answer.
#ifndef QM_HTTP_HTTP_SERVER_RESPONSE_H
#define QM_HTTP_HTTP_SERVER_RESPONSE_H

#include <cstdint>
#include <string>

#include "HttpMessage.h"
#include "HttpServerRequest.h"

class ICookie;

// The view of a response that request handlers get. Called by slot: the
// order is fixed and there is no destructor entry.
class IHttpServerResponse {
 public:
  virtual void AddProperty(const char* name, const char* value) = 0;
  virtual void AddCookie(ICookie* cookie) = 0;
  virtual void SetStatus(int status) = 0;
  virtual bool Flush() = 0;
  virtual bool Write(const char* data, int len) = 0;

 protected:
  ~IHttpServerResponse() = default;
};

// What a static-file answer is, decided from the request's headers, the
// file's size and its ETag alone.
struct FileAnswer {
  int status = HTTP_OK;
  bool sendEtag = true;
  int64_t start = 0;         // first body byte
  int64_t length = 0;        // body bytes sent
  int64_t announced = 0;     // the Content-Length of the head
  std::string contentRange;  // empty when none is sent
};

// Conditional and range rules of a static file. wholeStatus is the status
// of a whole-file answer (200, or 404 for a 404 page).
FileAnswer DecideFileAnswer(HttpRequest& request, int64_t size, const std::string& etag, int wholeStatus);

// The built-in pages.
std::string NotFoundPage(const char* serverName);
std::string TooLargePage(const char* serverName);
// The page of a refused request: 400, 501 for a method or coding the
// server does not serve, or 500 for a request its handler left unanswered.
std::string RefusalPage(int status, const char* serverName);

class HttpServerResponse final : public HttpResponse, public IHttpServerResponse {
 public:
  HttpServerResponse(RequestChannel& channel, const std::string& contentType, bool keepAlive);

  bool Flush() override;
  bool Write(const char* data, int len) override;
  void AddCookie(ICookie* cookie) override;
  void SetStatus(int status) override { m_status = status; }
  // A name or value holding CR, LF or NUL would split the head: not stored.
  void AddProperty(const char* name, const char* value) override;

  // Answers with the file at path: false, and nothing sent, when it is not a
  // regular file that can be opened.
  bool FlushFile(const char* path, HttpRequest* request);
  // The head without its final blank line, for a body of length bytes (0 in
  // non-chunked mode: the buffered body's length).
  std::string CreateHttpHead(int64_t length);
  void SetChunked(bool chunked) { m_chunked = chunked; }
  // The answer to a HEAD request: heads go out as they would for GET, body
  // bytes do not.
  void SetHeadOnly() { m_headOnly = true; }
  bool Broken() const { return m_broken; }
  // The answer is whole on the wire (a HEAD answer once its head is).
  bool Ended() const { return m_ended || (m_headOnly && !m_headPending); }
  // Some of the answer has been sent (or a send was tried).
  bool Begun() const { return m_begun; }

 private:
  bool SendAll(const char* data, size_t length);
  bool SendAll(const std::string& text) { return SendAll(text.data(), text.size()); }
  // The Set-Cookie lines of the listed cookies.
  std::string CookieLines() const;
  // Sends the head, then length bytes of more in the same send.
  bool SendHead(const char* more = "", size_t length = 0);
  void AddDate();

  RequestChannel& m_channel;
  bool m_headPending = true;
  bool m_broken = false;
  bool m_headOnly = false;
  bool m_ended = false;
  bool m_begun = false;
};

#endif  // QM_HTTP_HTTP_SERVER_RESPONSE_H
