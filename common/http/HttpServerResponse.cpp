/*
 * Builds and sends a server's HTTP responses over a RequestChannel. The body is either buffered
 * and sent with a Content-Length, sent as chunks as Write is called, or streamed from a file with
 * conditional and range handling. Write, Flush and FlushFile share m_headPending, m_ended and
 * m_broken: the head goes out with the first chunk, the end chunk or the buffered body. Once the
 * response has ended or a send has failed, Write and Flush return false. FlushFile picks status
 * and length through DecideFileAnswer and brackets the stream with BeginTransfer and EndTransfer.
 */
#include "HttpServerResponse.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "Cookie.h"
#include "HttpDefine.h"
#include "MD5.h"

namespace {

// Listed statuses get static text. Any other status is formatted into scratch, so the result lives
// only as long as scratch: 418 gives " 418 unknow\r\n".
const char* StatusLine(int status, char* scratch, size_t size) {
  switch (status) {
    case 101: return " 101 Switching Protocols\r\n";
    case 200: return " 200 OK\r\n";
    case 206: return " 206 Partial Content\r\n";
    case 302: return " 302 Found\r\n";
    case 400: return " 400 Bad Request\r\n";
    case 304: return " 304 Not Modified\r\n";
    case 401: return " 401 Unauthorized\r\n";
    case 404: return " 404 Not Found\r\n";
    case 412: return " 412 Precondition Failed\r\n";
    case 413: return " 413 Request Entity Too Large\r\n";
    case 416: return " 416 Range Not Satisfiable\r\n";
    case 501: return " 501 Not Implemented\r\n";
    default:
      std::snprintf(scratch, size, " %d unknow\r\n", status);
      return scratch;
  }
}

// Null counts as harmless. A CR or LF in a header name or value would end its line early and start
// a header of the peer's choosing.
bool BreaksLine(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

std::string NotFoundPage(const char* serverName) {
  return std::string(
             "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body bgcolor=\"white\">\r\n"
             "<center><h1>404 Not Found</h1></center>\r\n<hr><center>") +
         serverName + " </center>\r\n</body>\r\n</html>";
}

std::string TooLargePage(const char* serverName) {
  return std::string(
             "<html>\r\n<head><title>413 Entity too large</title></head>\r\n<body bgcolor=\"white\">\r\n"
             "<center><h1>413 Entity too large</h1></center>\r\n<hr/><center>") +
         serverName + " </center>\r\n</body>\r\n</html>";
}

// Only 501 and 500 have their own titles; any other status, such as 413, gets the 400 title.
std::string RefusalPage(int status, const char* serverName) {
  const std::string title = status == HTTP_NOT_IMPLEMENTED ? "501 Not Implemented"
                            : status == 500               ? "500 Internal Server Error"
                                                          : "400 Bad Request";
  return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body bgcolor=\"white\">\r\n<center><h1>" + title +
         "</h1></center>\r\n<hr><center>" + serverName + " </center>\r\n</body>\r\n</html>";
}

// If-None-Match wins over If-Match and Range. Tags are compared case-insensitively as whole
// strings, so a list of tags matches only when it equals the one tag. Only the first range is
// served.
FileAnswer DecideFileAnswer(HttpRequest& request, int64_t size, const std::string& etag, int wholeStatus) {
  FileAnswer answer;
  answer.status = wholeStatus;
  answer.length = size;
  answer.announced = size;
  const char* noneMatch = request.GetProperty("if-none-match");
  const char* match = request.GetProperty("if-match");
  const char* rangeHeader = request.GetProperty("range");
  const char* ifRange = request.GetProperty("if-range");
  // With If-None-Match present, a match gives 304 and a mismatch gives the whole file; If-Match
  // and Range are not looked at.
  if (*noneMatch != '\0') {
    if (strcasecmp(noneMatch, etag.c_str()) == 0) {
      answer.status = HTTP_NOT_MODIFIED;
      answer.length = 0;  // the head still announces the size
    }
    return answer;
  }
  // A refused answer carries no ETag and announces a zero length.
  const auto refuse = [&answer](int status) {
    answer.status = status;
    answer.sendEtag = false;
    answer.length = 0;
    answer.announced = 0;
  };
  // An If-Match mismatch gives 416 when a Range was asked, else 412.
  if (*match != '\0' && strcasecmp(match, etag.c_str()) != 0) {
    refuse(*rangeHeader != '\0' ? HTTP_RANGE_NOT_SATISFIABLE : HTTP_PRECONDITION_FAILED);
    return answer;
  }
  if (*rangeHeader == '\0') return answer;
  // An If-Range that differs from the tag means the file changed, so the whole file is sent.
  if (*ifRange != '\0' && strcasecmp(ifRange, etag.c_str()) != 0) return answer;
  HttpRange range;
  if (!range.Init(rangeHeader)) {
    refuse(HTTP_RANGE_NOT_SATISFIABLE);
    return answer;
  }
  // A suffix counts from the end; an open or overlong end stops at the last
  // byte; a start past the end cannot be served.
  int64_t start = range.m_ranges[0].start;
  const int64_t end = range.m_ranges[0].end;
  // A suffix start is counted from the end. With size 1000, -100 gives 900, and -5000 gives 0.
  if (start < 0) start = start < -size ? 0 : size + start;
  if (start >= size) {
    refuse(HTTP_RANGE_NOT_SATISFIABLE);
    answer.contentRange = "bytes */" + std::to_string(size);
    return answer;
  }
  // An end of 0 or below reads as open. With size 1000, start 500 and end 2000 give last 999,
  // length 500 and "bytes 500-999/1000".
  const int64_t last = end <= 0 || end >= size ? size - 1 : end;
  answer.status = HTTP_PARTIAL_CONTENT;
  answer.start = start;
  answer.length = last - start + 1;
  answer.announced = answer.length;
  answer.contentRange =
      "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(size);
  return answer;
}

// The response is chunked until FlushFile switches it. These headers go to the base directly, past
// the line-break check.
HttpServerResponse::HttpServerResponse(RequestChannel& channel, const std::string& contentType, bool keepAlive)
    : m_channel(channel) {
  m_chunked = true;
  HttpResponse::AddProperty("Content-Type", contentType.c_str());
  HttpResponse::AddProperty("Server", channel.ServerName());
  HttpResponse::AddProperty("Connection", keepAlive ? "keep-alive" : "Close");
}

// A name or value that breaks the line is dropped without notice.
void HttpServerResponse::AddProperty(const char* name, const char* value) {
  if (name == nullptr || BreaksLine(name) || BreaksLine(value)) return;
  HttpResponse::AddProperty(name, value);
}

// Marking the cookie makes a second add of the same cookie a no-op. The pointer is kept, so the
// cookie must outlive the response.
void HttpServerResponse::AddCookie(ICookie* cookie) {
  Cookie* held = static_cast<Cookie*>(cookie);
  if (held == nullptr || held->IsReceived()) return;
  held->MarkReceived();
  m_cookies.push_back(held);
}

// Sends go in pieces of at most 1 GiB so the count fits an int. EINTR is retried, and Touch before
// each piece keeps the time-out from firing during a long send. Any other failure, or a zero send,
// marks the response broken.
bool HttpServerResponse::SendAll(const char* data, size_t length) {
  m_begun = true;
  ByteSource& source = m_channel.Source();
  while (length > 0) {
    m_channel.Touch();
    const int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
    const int sent = source.Send(data, chunk);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      m_broken = true;
      return false;
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

void HttpServerResponse::AddDate() {
  char date[kHttpTimeStrSize];
  HttpResponse::AddProperty("Date", GetHttpTimeStr(static_cast<unsigned>(time(nullptr)), date));
}

// A length of 0 means the buffered body's m_dataLen.
std::string HttpServerResponse::CreateHttpHead(int64_t length) {
  char scratch[32];
  std::string head;
  // Built in place: one allocation for a usual head.
  head.reserve(256);
  head += m_version;
  head += StatusLine(m_status, scratch, sizeof scratch);
  for (const auto& [name, value] : m_properties) head.append(name).append(":").append(value).append("\r\n");
  if (m_chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head.append("Content-Length:").append(std::to_string(length == 0 ? m_dataLen : length)).append("\r\n");
  }
  return head;
}

std::string HttpServerResponse::CookieLines() const {
  std::string lines;
  for (Cookie* cookie : m_cookies) lines += cookie->CreateCookieString();  // empty when it would split the head
  return lines;
}

// Date is added here, so it reflects when the head actually leaves.
bool HttpServerResponse::SendHead(const char* more, size_t length) {
  AddDate();
  // What follows the head at once goes out with it, in one packet.
  std::string head = CreateHttpHead(0);
  head.append(CookieLines()).append("\r\n").append(more, length);
  if (!SendAll(head)) return false;
  m_headPending = false;
  return true;
}

bool HttpServerResponse::Write(const char* data, int len) {
  // After a failed send the peer's framing is lost, and a peer that stopped
  // reading would hold the thread a send time-out per call.
  if (m_ended || m_broken) return false;
  // A len below 1 takes the length from strlen, so binary data needs a positive len.
  if (data == nullptr) data = "";
  if (len < 1) len = static_cast<int>(std::strlen(data));
  // A buffered body is cut to kDataSize-1 bytes without notice, and the call still returns true.
  if (!m_chunked) {
    const int room = kDataSize - 1 - m_dataLen;
    const int count = len < room ? len : room;
    if (count > 0) std::memcpy(m_data + m_dataLen, data, static_cast<size_t>(count));
    m_dataLen += count > 0 ? count : 0;
    return true;
  }
  // An empty write or a head-only response sends only the head, if it is still due.
  if (len == 0 || m_headOnly) return !m_headPending || SendHead();
  char size[16];
  // The chunk size is hex, so len 300 gives "12c\r\n".
  const int sizeLength = std::snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(len));
  if (len <= kDataSize) {
    // A small chunk goes out in one piece, with the head when that is due.
    std::string chunk(size, static_cast<size_t>(sizeLength));
    chunk.append(data, static_cast<size_t>(len)).append("\r\n");
    return m_headPending ? SendHead(chunk.data(), chunk.size()) : SendAll(chunk);
  }
  // A large chunk goes in separate sends: head, size line, data, then CR LF.
  if (m_headPending && !SendHead()) return false;
  return SendAll(size, static_cast<size_t>(sizeLength)) && SendAll(data, static_cast<size_t>(len)) &&
         SendAll("\r\n", 2);
}

// The ended flag is set only on success; a failed send sets m_broken, so a retry still returns
// false.
bool HttpServerResponse::Flush() {
  if (m_ended || m_broken) return false;
  bool sent = true;
  if (m_chunked) {
    if (m_headOnly) {
      sent = !m_headPending || SendHead();
    } else {
      // The zero-size chunk ends a chunked body.
      sent = m_headPending ? SendHead("0\r\n\r\n", 5) : SendAll("0\r\n\r\n", 5);
    }
  } else {
    AddDate();
    std::string whole = CreateHttpHead(0) + CookieLines() + "\r\n";
    // A head-only answer still announces the buffered length but omits the bytes.
    if (!m_headOnly) whole.append(m_data, static_cast<size_t>(m_dataLen));
    sent = SendAll(whole);
  }
  m_ended = sent;
  return sent;
}

// False only when the path cannot be opened or is not a regular file, with nothing sent, so the
// caller can answer otherwise. After that the result is true even if the transfer failed; m_ended
// and m_broken tell how it went.
bool HttpServerResponse::FlushFile(const char* path, HttpRequest* request) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // Only regular files: a directory named like a page opens too, and reads
  // nothing of what its head would announce.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  m_chunked = false;
  AddDate();
  const int64_t size = static_cast<int64_t>(info.st_size);
  char tagText[64];
  // The tag depends only on size and modification second, so content changed within both keeps the
  // same tag.
  std::snprintf(tagText, sizeof tagText, "%lld_%u", static_cast<long long>(size),
                static_cast<unsigned>(info.st_mtime));
  const std::string etag = "\"" + MD5(std::string(tagText)).toString() + "\"";
  const FileAnswer answer = DecideFileAnswer(*request, size, etag, m_status);
  m_status = answer.status;
  if (!answer.contentRange.empty()) HttpResponse::AddProperty("Content-Range", answer.contentRange.c_str());
  if (answer.sendEtag) HttpResponse::AddProperty("ETag", etag.c_str());
  HttpResponse::AddProperty("Accept-Ranges", "bytes");

  m_channel.BeginTransfer(answer.announced);
  std::string head = CreateHttpHead(answer.announced);
  // The 304 and refused answers reach this point with zero announced.
  if (answer.announced == 0) {
    // CreateHttpHead reads 0 as "the buffered body"; nothing is buffered.
    head = head.substr(0, head.rfind("Content-Length:")) + "Content-Length:0\r\n";
  }
  head += "\r\n";
  // A head-only answer announces the range or file length but sends none of it.
  int64_t left = m_headOnly ? 0 : answer.length;
  int64_t offset = answer.start;
  // A body that fits one block goes out with the head, in one packet.
  if (left > 0 && left <= kDataSize) {
    // A short read sends what was read with the head and leaves the rest to the loop.
    const ssize_t got = pread(fd, m_data, static_cast<size_t>(left), static_cast<off_t>(offset));
    if (got > 0) {
      head.append(m_data, static_cast<size_t>(got));
      left -= got;
      offset += got;
    }
  }
  bool whole = SendAll(head);
  while (whole && left > 0) {
    const size_t want = left < kDataSize ? static_cast<size_t>(left) : kDataSize;
    const ssize_t got = pread(fd, m_data, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // End of file before the announced length, or a read error, stops the stream.
    if (got <= 0) break;
    whole = SendAll(m_data, static_cast<size_t>(got));
    left -= got;
    offset += got;
  }
  // Fewer bytes than announced leave the client waiting for the rest.
  if (left > 0) m_broken = true;
  m_ended = whole && left == 0;
  close(fd);
  m_channel.EndTransfer();
  return true;
}
