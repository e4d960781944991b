// The server's request parser over a socket pair: the peer writes a request
// and closes its side, the parser reads through the byte-source seam.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Cookie.h"
#include "FormData.h"
#include "HttpServerRequest.h"
#include "ParkingChannel.h"
#include "SourceChannel.h"

namespace {
namespace QM_FILE_ID {

// The peer's bytes wait in the pair; the parser reads them and then EOF.
class PairFixture {
 public:
  // All bytes are written before anything reads, on this one thread. The 1 MiB send buffer lets
  // inputs of some 70 KiB fit in the pair, where a blocked send would never return.
  explicit PairFixture(const std::string& bytes) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    int room = 1 << 20;
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t sent = send(fds_[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) break;
      at += static_cast<size_t>(sent);
    }
    // A short write would test a truncated request, so it fails the case here instead.
    EXPECT_EQ(at, bytes.size());
    // Shutting the write side gives the reader EOF right after the bytes. Rows like "closemidline"
    // and "shortbody" depend on that end.
    shutdown(fds_[1], SHUT_WR);
  }
  ~PairFixture() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int Reader() const { return fds_[0]; }
  // What the parser left unread.
  std::string Rest() const {
    // The writer is already shut, so this loop ends at EOF. What it returns shows exactly where
    // the parser stopped consuming.
    std::string rest;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fds_[0], buffer, sizeof buffer, 0)) > 0) rest.append(buffer, static_cast<size_t>(got));
    return rest;
  }

 private:
  int fds_[2] = {-1, -1};
};

// One row of the parse table. The parser is fed input, and the other fields are compared with what
// it reports.
struct RequestCase {
  const char* name;
  std::string input;
  const char* method;   // or "close", "err", "max"
  const char* url;
  const char* version;
  // "name=value" parameter, "h:name=value" header, "body=..." or ""; for
  // "err", the status the server answers it with ("" for none).
  const char* check;
  // This is the body limit handed to SourceChannel. Rows that test the limit set it to 5.
  int64_t limit = 512000;
};

// Lines "X-H0: v\r\n", "X-H1: v\r\n", and so on are appended until the text reaches at least
// bytes. The result can exceed bytes by up to one line.
std::string Headers(int bytes) {
  std::string out;
  for (int i = 0; static_cast<int>(out.size()) < bytes; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
  return out;
}

// For "lastequals", "a=b=c" yields a=c. For "cl4g", 4294967296 (2^32) is not wrapped to 0; it
// exceeds the limit and gives "max", so the trailing GET is never read as a request. The 20-digit
// "clhuge" value is refused with 400 instead.
const RequestCase kCases[] = {
    {"query", "GET /index.html?x=1&y=2 HTTP/1.1\r\n\r\n", "GET", "index.html", "HTTP/1.1", "y=2"},
    {"root", "GET / HTTP/1.0\r\n\r\n", "GET", "", "HTTP/1.0", ""},
    {"emptyquery", "GET /? HTTP/1.1\r\n\r\n", "GET", "", "HTTP/1.1", ""},
    {"dropitem", "GET /p?a=1&b&c=3 HTTP/1.1\r\n\r\n", "GET", "p", "HTTP/1.1", "c=3"},
    {"lastequals", "GET /p?a=b=c HTTP/1.1\r\n\r\n", "GET", "p", "HTTP/1.1", "a=c"},
    {"firstwins", "GET /p?a=1&a=2 HTTP/1.1\r\n\r\n", "GET", "p", "HTTP/1.1", "a=1"},
    {"notdecoded", "GET /p?a%20b=1 HTTP/1.1\r\n\r\n", "GET", "p", "HTTP/1.1", "a%20b=1"},
    {"noversion", "GET /x\r\n\r\n", "GET", "x", "", ""},
    {"method10", "PPPPPPPPPP / HTTP/1.1\r\n\r\n", "PPPPPPPPPP", "", "HTTP/1.1", ""},
    {"method11", "PPPPPPPPPPP / HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"method32", std::string(40, 'G') + " / HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"version9", "GET / HTTP/1.10\r\n\r\n", "err", "", "", "400"},
    {"versionblank", "GET / A B\r\n\r\n", "err", "", "", "400"},
    {"methodonly", "GET\r\n\r\n", "err", "", "", "400"},
    // One empty line before the request line is passed over, not two.
    {"emptyfirst", "\r\nGET /x HTTP/1.1\r\n\r\n", "GET", "x", "HTTP/1.1", ""},
    {"linefeedfirst", "\nGET /x?a=1 HTTP/1.1\r\n\r\n", "GET", "x", "HTTP/1.1", "a=1"},
    {"twoemptyfirst", "\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    // A target is a path from "/", or an absolute URL whose path is served
    // and whose host stands for the Host header; "*" only for OPTIONS.
    {"noslash", "GET index.html HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"queryonly", "GET ?a=1 HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"doubleslash", "GET //p HTTP/1.1\r\n\r\n", "GET", "/p", "HTTP/1.1", ""},
    {"absolute", "GET http://h1:8080/p?a=1 HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "p", "HTTP/1.1",
     "h:host=h1:8080"},
    {"absolutequery", "GET HTTPS://h/p?a=1 HTTP/1.1\r\n\r\n", "GET", "p", "HTTP/1.1", "a=1"},
    {"absolutenopath", "GET http://h?a=1 HTTP/1.1\r\n\r\n", "GET", "", "HTTP/1.1", "a=1"},
    {"absolutenohost", "GET http:///p HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    // The host is host[:port] and nothing else.
    {"absoluteuserinfo", "GET http://u:p@h/p HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"absolutefragment", "GET http://h#frag/p HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"absolutequote", "GET http://h\"x/p HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"absoluteliteral", "GET http://[::1]:8080/p HTTP/1.1\r\n\r\n", "GET", "p", "HTTP/1.1", "h:host=[::1]:8080"},
    {"absolutesubdelims", "GET http://a-b.c_d~e%41!$&'()*+,;=/p HTTP/1.1\r\n\r\n", "GET", "p", "HTTP/1.1",
     "h:host=a-b.c_d~e%41!$&'()*+,;="},
    {"otherscheme", "GET ftp://h/p HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "", "HTTP/1.1", ""},
    {"asteriskget", "GET * HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"hostnoblank", "GET / HTTP/1.1\r\nHost:host1\r\n\r\n", "GET", "", "HTTP/1.1", "h:host=host1"},
    {"hostblank", "GET / HTTP/1.1\r\nHost: host1\r\n\r\n", "GET", "", "HTTP/1.1", "h:host=host1"},
    {"colonvalue", "GET / HTTP/1.1\r\nX: a:b\r\n\r\n", "GET", "", "HTTP/1.1", "h:x=a:b"},
    {"emptyvalue", "GET / HTTP/1.1\r\nX:\r\n\r\n", "GET", "", "HTTP/1.1", "h:x="},
    {"atlimit", "POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "f", "HTTP/1.1", "body=hello", 5},
    {"pastlimit", "POST /f HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello!", "max", "f", "HTTP/1.1", "", 5},
    {"closemidline", "GET /index", "close", "", "", ""},
    {"closeafterline", "GET / HTTP/1.1\r\n", "err", "", "", ""},
    {"nothing", "", "err", "", "", ""},
    {"shortbody", "POST /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", "err", "", "", ""},
    // Content-Length must be plain decimal digits.
    {"cl", "POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", "POST", "f", "HTTP/1.1", "body=0123456789"},
    {"clblanks", "POST /f HTTP/1.1\r\nContent-Length:  10 \r\n\r\n0123456789", "POST", "f", "HTTP/1.1",
     "body=0123456789"},
    {"clplus", "POST /f HTTP/1.1\r\nContent-Length: +10\r\n\r\n0123456789", "err", "", "", "400"},
    {"clhex", "POST /f HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n0123456789", "err", "", "", "400"},
    {"clminus", "POST /f HTTP/1.1\r\nContent-Length: -1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "err", "", "", "400"},
    {"cl4g", "POST /f HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\nGET / HTTP/1.1\r\n\r\n", "max", "f", "", ""},
    {"clhuge", "POST /f HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "err", "", "", "400"},
    {"cltwoequal", "POST /f HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "POST", "f", "",
     "body=hello"},
    {"cltwodiffer", "POST /f HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 3\r\n\r\nhello", "err", "", "",
     "400"},
    // The head is bounded and holds no NUL.
    {"head60k", "GET / HTTP/1.1\r\n" + Headers(60 * 1024) + "\r\n", "GET", "", "HTTP/1.1", "h:x-h0=v"},
    {"head70k", "GET / HTTP/1.1\r\n" + Headers(70 * 1024) + "\r\n", "err", "", "", "400"},
    {"nulurl", std::string("GET /a\0.html HTTP/1.1\r\n\r\n", 25), "err", "", "", "400"},
    {"nulheader", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), "err", "", "", "400"},
};

// The request parses while it is constructed over the channel, so its method is settled by the
// next line. Each row gets a fresh pair, source and channel.
TEST(ServerRequestTest, ParsesTheTableOfRequests) {
  for (const RequestCase& row : kCases) {
    SCOPED_TRACE(row.name);
    PairFixture pair(row.input);
    SocketByteSource source(pair.Reader());
    SourceChannel channel(source, row.limit);
    HttpServerRequest request(channel);
    // An ASSERT here leaves the whole test, so rows after the first wrong method go unchecked.
    ASSERT_STREQ(request.GetMethod(), row.method);
    if (std::string(row.method) == "err") {
      // atoi("") is 0, so a refusal row with an empty check expects no status at all. That is the
      // case when the peer closed before the request was whole.
      EXPECT_EQ(request.Refusal(), std::atoi(row.check));
    }
    // A refused or closed request carries no URL, version or fields worth comparing.
    if (std::string(row.method) == "err" || std::string(row.method) == "close") continue;
    EXPECT_STREQ(request.GetUrl(), row.url);
    // An empty version means the row does not check it, as in "noversion", "cl4g" and
    // "cltwoequal".
    if (*row.version != 0) {
      EXPECT_EQ(request.m_version, row.version);
    }
    const std::string check = row.check;
    // The first '=' splits the check. For "h:host=h1:8080", equals is 6, the header name is
    // substr(2, 4) = "host", and the value is "h1:8080"; an '=' inside the value is kept.
    const size_t equals = check.find('=');
    if (check.rfind("body=", 0) == 0) {
      EXPECT_EQ(std::string(request.GetData(), static_cast<size_t>(request.GetDataLen())), check.substr(5));
    } else if (check.rfind("h:", 0) == 0) {
      // Header names are looked up in lower case: the "X" header of a row is found as "x".
      EXPECT_STREQ(request.GetProperty(check.substr(2, equals - 2).c_str()), check.substr(equals + 1).c_str());
    } else if (!check.empty()) {
      EXPECT_STREQ(request.GetParm(check.substr(0, equals).c_str()), check.substr(equals + 1).c_str());
    }
  }
}

TEST(ServerRequestTest, DroppedQueryItemsAndLongLinesLeaveTheRestInPlace) {
  {
    PairFixture pair("GET /p?a=1&b&c=3 HTTP/1.1\r\n\r\n");
    SocketByteSource source(pair.Reader());
    SourceChannel channel(source, 100);
    HttpServerRequest request(channel);
    // The valueless item "b" reads as empty, and the item before it is still parsed.
    EXPECT_STREQ(request.GetParm("b"), "");
    EXPECT_STREQ(request.GetParm("a"), "1");
  }
  {
    // A 3000-byte request line is read whole; a line that does not fit the
    // line buffer is refused rather than cut, since its rest would be read
    // as a header of its own.
    PairFixture pair("GET /" + std::string(2995, 'a') + "\r\nX: y\r\n\r\nNEXT");
    SocketByteSource source(pair.Reader());
    SourceChannel channel(source, 100);
    HttpServerRequest request(channel);
    // The limit of 100 bounds only the body, not the 3000-byte line. After the head, with no
    // Content-Length, the parser must stop so that "NEXT" stays in the socket.
    EXPECT_STREQ(request.GetMethod(), "GET");
    EXPECT_EQ(std::string(request.GetUrl()), std::string(2995, 'a'));
    EXPECT_STREQ(request.GetProperty("x"), "y");
    EXPECT_EQ(pair.Rest(), "NEXT");
  }
  // In the second head the run of 'a' runs straight into "Content-Length: 4" with no line end. A
  // line cut at the buffer's size would leave that text to be read as a header, with "NEXT" as its
  // body.
  for (const std::string& head : {"GET /" + std::string(9000, 'a') + "\r\n\r\n",
                                  "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "Content-Length: 4\r\n\r\nNEXT"}) {
    PairFixture pair(head);
    SocketByteSource source(pair.Reader());
    SourceChannel channel(source, 100);
    HttpServerRequest request(channel);
    EXPECT_STREQ(request.GetMethod(), "err");
    EXPECT_EQ(request.Refusal(), 400);
  }
}

// Reads like a socket and notes the process's resident memory at the first
// read past the head: what the parser committed before any body byte came.
class WatchingSource final : public ByteSource {
 public:
  // headSize is the byte count of the head. Reads that start at or past it are body reads.
  explicit WatchingSource(std::string bytes, size_t headSize) : m_inner(std::move(bytes)), m_headSize(headSize) {}
  int Recv(char* buffer, int length) override {
    // Memory is sampled once, at the first Recv that begins after the whole head was consumed. A
    // zero m_residentAtBody marks that no sample has been taken.
    if (m_read >= m_headSize && m_residentAtBody == 0) m_residentAtBody = Resident();
    const int got = m_inner.Recv(buffer, length);
    // A zero (EOF) or negative result does not advance the count.
    if (got > 0) m_read += static_cast<size_t>(got);
    return got;
  }
  int PeekByte(char& byte) override { return m_inner.PeekByte(byte); }
  int Send(const char* buffer, int length) override { return m_inner.Send(buffer, length); }
  // statm's second field is the resident set in pages, multiplied here by the page size. The
  // function returns 0 when the file cannot be read; the test then fails its "greater than 0"
  // check rather than passing without a measure.
  static int64_t Resident() {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
  }
  int64_t m_residentAtBody = 0;

 private:
  MemoryByteSource m_inner;
  size_t m_headSize;
  size_t m_read = 0;
};

// The head promises 900,000,000 bytes under a 1,000,000,000 limit, but only 100,000 follow. Growth
// must stay below 64 << 20 = 67,108,864 bytes, so the promised length cannot be reserved up front.
TEST(ServerRequestTest, ABodyTakesMemoryAsItArrivesNotAsPromised) {
  const std::string head = "POST /f HTTP/1.1\r\nContent-Length: 900000000\r\n\r\n";
  // This is measured before the source is built, so its 100,000-byte copy of the input counts in
  // the growth too.
  const int64_t before = WatchingSource::Resident();
  WatchingSource source(head + std::string(100000, 'x'), head.size());
  SourceChannel channel(source, 1000000000);
  HttpServerRequest request(channel);
  // The body ends 899,900,000 bytes short of its promise.
  EXPECT_STREQ(request.GetMethod(), "err");  // the peer closed early
  ASSERT_GT(source.m_residentAtBody, 0);
  EXPECT_LT(source.m_residentAtBody - before, int64_t{64} << 20);
  // A whole body arrives whole, however it was delivered.
  const std::string body(300000, 'y');
  MemoryByteSource pieces("POST /f HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + body, 7000);
  SourceChannel whole(pieces, 1000000000);
  HttpServerRequest complete(whole);
  ASSERT_STREQ(complete.GetMethod(), "POST");
  // All 300,000 bytes must come through in order, compared byte for byte.
  EXPECT_EQ(std::string(complete.GetData(), static_cast<size_t>(complete.GetDataLen())), body);
}

// Chunk sizes are hex. "A ; x=y" is 10 bytes with its extension ignored, and "14" is 20 bytes.
// Twenty plus one more byte passes the limit of 20 and gives "max". Seventeen F digits overflow 64
// bits and "-1" is no size, so both get 400. A coding after chunked gets 501.
TEST(ServerRequestTest, ChunkedBodiesAreDecodedAndBounded) {
  const struct {
    std::string input;
    const char* method;
    const char* body;
    int refusal;
  } rows[] = {
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nA ; x=y\r\n0123456789\r\n0\r\n\r\n", "POST",
       "hello0123456789", 0},
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n\r\n", "POST", "", 0},
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'z') + "\r\n0\r\n\r\n", "POST",
       "zzzzzzzzzzzzzzzzzzzz", 0},
      // The limit (20) holds for the decoded size, however it is cut.
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'z') + "\r\n1\r\nz\r\n0\r\n\r\n",
       "max", "", 0},
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", "err", "", 400},
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "err", "", 400},
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "err", "", 0},
      {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "err", "", 501},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    // An ASSERT inside the lambda leaves only the lambda, so a wrong method skips the body check
    // but the loop goes on.
    const auto check = [&row](HttpServerRequest& request) {
      ASSERT_STREQ(request.GetMethod(), row.method);
      EXPECT_EQ(request.Refusal(), row.refusal);
      if (std::string(row.method) == "POST") {
        ASSERT_NE(request.GetData(), nullptr);
        EXPECT_EQ(std::string(request.GetData(), static_cast<size_t>(request.GetDataLen())), row.body);
      }
    };
    {
      // The same row is parsed twice: once here in a single go, then parked below. Both runs must
      // agree.
      MemoryByteSource source(row.input, 3);
      SourceChannel channel(source, 20);
      HttpServerRequest request(channel);
      check(request);
    }
    // Parked: the body arrives a byte per pass, and each pass ends when
    // nothing more has arrived, inside a size line, its data or a line end.
    SCOPED_TRACE("parked");
    DripSource source(row.input);
    ParkingChannel channel(source, 20);
    HttpServerRequest request(channel);
    // Each pass releases one more byte and resumes the request on the same channel. The input's
    // size plus one bounds the passes, so a request that never finishes ends the loop and fails
    // the check below instead of hanging.
    for (size_t passes = 0; request.BodyPending() && passes <= row.input.size(); ++passes) {
      source.Release(1);
      request.Resume(channel);
    }
    EXPECT_FALSE(request.BodyPending());
    check(request);
  }
}

// The Connection header decides, but a coded body of an HTTP/1.0 request
// ends its connection.
TEST(ServerRequestTest, KeepAliveFollowsTheConnectionHeaderAndTheFraming) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const struct {
    std::string head;
    bool keepAlive;
  } rows[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"POST / HTTP/1.1\r\n" + chunked, true},
      {"POST / HTTP/1.0\r\n" + chunked, false},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked, false},
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", true},
  };
  for (const auto& row : rows) {
    PairFixture pair(row.head);
    SocketByteSource source(pair.Reader());
    SourceChannel channel(source, 100);
    HttpServerRequest request(channel);
    // As the rows show, an HTTP/1.0 request with no Connection header is still kept alive, and a
    // "keep-alive" header does not save a chunked HTTP/1.0 body.
    EXPECT_EQ(request.IsKeepAlive(), row.keepAlive) << row.head;
  }
}

TEST(ServerRequestTest, CookiesAndFormsComeFromTheirHeaders) {
  PairFixture pair(
      "POST /f HTTP/1.1\r\nCookie: a=1; b=2\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\nx=1&y=2");
  SocketByteSource source(pair.Reader());
  SourceChannel channel(source, 100);
  HttpServerRequest request(channel);
  // "a=1; b=2" splits at "; " into two cookies in header order, so index 1 is b.
  ASSERT_EQ(request.GetCookieCount(), 2);
  EXPECT_STREQ(request.GetCookie(1)->GetValue(), "2");
  IFormData* form = request.GetFormData(true);
  ASSERT_NE(form, nullptr);
  EXPECT_STREQ(form->GetText("y"), "2");
  // A second call returns the same form object, so the form is parsed once and kept by the
  // request.
  EXPECT_EQ(request.GetFormData(true), form);
}

}  // namespace QM_FILE_ID
}  // namespace
