// The client's answer reader over scripted bytes: framing by length, by
// chunks and by the connection's end, the cap, the answers that never carry
// a body, answers that fail and why, and whether the connection may carry
// the next exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ByteSource.h"
#include "Cookie.h"
#include "HttpClient.h"

namespace {
namespace QM_FILE_ID {

// Holds what one Read left behind, so each table row can be compared field by field, including how
// many bytes the peer still holds.
struct Answer {
  int status;
  std::string version;
  std::string body;
  bool reusable;
  size_t left;          // bytes the reader did not take
  std::string failure;  // the reason a failed answer gives
};

// Reads one answer through a MemoryByteSource split by chunk, for the given method and body cap.
// The failure text comes from GetData only when the status is 0, since the data then holds the
// reason in place of a body.
Answer ReadAnswer(const std::string& bytes, const char* method, uint32_t cap, size_t chunk) {
  MemoryByteSource peer(bytes, chunk);
  HttpClientResponse response(nullptr);
  response.Read(peer, method, cap);
  const std::string failure = response.GetStatus() == 0 ? response.GetData() : "";
  return {response.GetStatus(), response.GetVersion(), std::string(response.GetData(), response.GetDataLen()),
          response.Reusable(), peer.Left(), failure};
}

// left shows exactly where reading stopped. Together with reusable, it tells whether the next
// exchange could start on the same connection.
TEST(ClientResponseTest, FramingTable) {
  const std::string big(5000, 'x');
  const std::string chunk4 = "4\r\nabcd\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // forged is a whole answer used as body bytes. When read to close it must stay body, and after
  // conflicting lengths it must stay unread.
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
  const char* const cut = "answer cut short";
  const char* const large = "answer body too large";
  const char* const badLength = "bad Content-Length";
  const char* const badChunk = "bad chunked body";
  const char* const badStatus = "bad status line";
  const char* const uncoded = "unsupported transfer coding";
  const struct {
    const char* name;
    const char* method;
    // With cap 10 and a 5000-byte body read to close, left is 4989, so 11 bytes were taken, one
    // past the cap. Content-Length 11 over cap 10 fails before reading and leaves all 11 bytes.
    // Under cap 10, three 4-byte chunks fail at the third size line, leaving "abcd\r\n" plus
    // "0\r\n\r\n", which is 11.
    uint32_t cap;
    // In "chunk longer than its size", the size line "2" is read, then "ab", then the line "c" up
    // to its LF where CR LF was due, leaving the 5 bytes "0\r\n\r\n". For "ffffffff" and 2^32, the
    // value is refused as too large rather than wrapping in 32 bits.
    std::string bytes;
    int status;
    std::string body;
    // Read-to-close bodies, trailers and a last chunk without its blank line all leave reusable
    // false. 204, 304, HEAD, an established CONNECT and 101 read no body whatever the length says,
    // and leave the rest in the peer.
    bool reusable;
    // The four-digit interim status leaves 38 bytes: "HTTP/1.1 200 OK\r\n" (17), "Content-Length:
    // 0\r\n" (19) and the blank line (2). The bad interim head is thus read whole and nothing
    // after it. The gzip rows leave 14 (a 9-byte chunk plus 5), failing right after the head.
    size_t left;
    // Empty for answers that fail without a reason, such as a close before any status or after an
    // interim answer alone.
    const char* failure;
  } rows[] = {
      {"1.0 read to close", "GET", 1048576, "HTTP/1.0 200 OK\r\n\r\nhello", 200, "hello", false, 0, ""},
      // Whatever the version: the body ends with the connection.
      {"1.1 without length", "GET", 1048576, "HTTP/1.1 200 OK\r\n\r\nhello", 200, "hello", false, 0, ""},
      {"1.1 without length holding an answer", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + forged,
       200, forged, false, 0, ""},
      {"1.0 explicit zero", "GET", 1048576, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nnext", 200, "", true, 4, ""},
      {"length", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcNEXT", 200, "abc", true, 4, ""},
      {"large length", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big, 200, big, true, 0, ""},
      {"large read to close", "GET", 1048576, "HTTP/1.0 200 OK\r\n\r\n" + big, 200, big, false, 0, ""},
      // The byte past the cap is read to tell the two apart.
      {"read to close over the cap", "GET", 10, "HTTP/1.0 200 OK\r\n\r\n" + big, 0, "", false, 4989, large},
      {"read to close at the cap", "GET", 5000, "HTTP/1.1 200 OK\r\n\r\n" + big, 200, big, false, 0, ""},
      {"short body", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, "", false, 0, cut},
      {"head cut short", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 0, "", false, 0, cut},
      {"head", "HEAD", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 200, "", true, 0, ""},
      {"cap exact", "GET", 10, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 200, "0123456789", true, 0, ""},
      {"cap + 1", "GET", 10, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a", 0, "", false, 11, large},
      {"chunked", "GET", 1048576, chunked + chunk4 + "2;x=1\r\nef\r\n0\r\n\r\nN", 200, "abcdef", true, 1, ""},
      {"chunked in capitals", "GET", 1048576,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunk4 + "0\r\n\r\n", 200, "abcd", true, 0, ""},
      {"chunked large", "GET", 1048576, chunked + "1388\r\n" + big + "\r\n1388\r\n" + big + "\r\n0\r\n\r\n", 200,
       big + big, true, 0, ""},
      {"chunks at the cap", "GET", 8, chunked + chunk4 + chunk4 + "0\r\n\r\n", 200, "abcdabcd", true, 0, ""},
      {"chunks cross the cap", "GET", 10, chunked + chunk4 + chunk4 + chunk4 + "0\r\n\r\n", 0, "", false, 11, large},
      {"first chunk over the cap", "GET", 3, chunked + chunk4 + "0\r\n\r\n", 0, "", false, 6 + 5, large},
      {"chunk size ffffffff", "GET", 1048576, chunked + "ffffffff\r\nabc", 0, "", false, 3, large},
      {"chunk size past 64 bits", "GET", 1048576, chunked + "1" + std::string(16, '0') + "\r\nabc", 0, "", false, 3, large},
      {"chunk size not hexadecimal", "GET", 1048576, chunked + "zz\r\nabcd\r\n0\r\n\r\n", 0, "", false, 11, badChunk},
      {"chunk size empty", "GET", 1048576, chunked + "\r\nabcd\r\n0\r\n\r\n", 0, "", false, 11, badChunk},
      {"chunk longer than its size", "GET", 1048576, chunked + "2\r\nabc\r\n0\r\n\r\n", 0, "", false, 5, badChunk},
      {"trailers", "GET", 1048576, chunked + chunk4 + "0\r\nX-T: 1\r\n\r\n", 200, "abcd", false, 2, ""},
      // The body is whole with its last chunk, even when the close comes first.
      {"closed after the last chunk", "GET", 1048576, chunked + chunk4 + "0\r\n", 200, "abcd", false, 0, ""},
      {"chunk cut short", "GET", 1048576, chunked + "9\r\nabc", 0, "", false, 0, cut},
      {"closed before the last chunk", "GET", 1048576, chunked + chunk4, 0, "", false, 0, cut},
      {"304 with length", "GET", 1048576, "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n", 304, "", true, 0,
       ""},
      {"204 with length", "GET", 1048576, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, "", true, 0, ""},
      {"CONNECT established", "CONNECT", 1048576, "HTTP/1.0 200 Connection established\r\n\r\nTUNNEL", 200, "", true, 6,
       ""},
      {"CONNECT refused", "CONNECT", 1048576, "HTTP/1.1 407 No\r\nContent-Length: 6\r\n\r\ndenied", 407, "denied", true,
       0, ""},
      // Interim answers are skipped: the final answer is the one read.
      {"100 continue", "GET", 1048576, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       200, "", true, 0, ""},
      {"interim answers", "POST", 1048576,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nokN",
       201, "ok", true, 1, ""},
      {"interim then close", "GET", 1048576, "HTTP/1.1 100 Continue\r\n\r\n", 0, "", false, 0, ""},
      {"101 switch", "GET", 1048576, "HTTP/1.1 101 Switching\r\nContent-Length: 3\r\n\r\nWS!", 101, "", true, 3, ""},
      {"length 2^32", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nabcd", 0, "", false, 4, large},
      {"length 999999999999999999", "GET", UINT32_MAX,
       "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\nabcd", 0, "", false, 4, large},
      {"length -5", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabcd", 0, "", false, 4, badLength},
      {"length 12abc", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabcd", 0, "", false, 4,
       badLength},
      {"length 0x10", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\nabcd", 0, "", false, 4, badLength},
      {"1.0 bad length", "GET", 1048576, "HTTP/1.0 200 OK\r\nContent-Length: 1e3\r\n\r\nabcd", 0, "", false, 4,
       badLength},
      {"length in blanks", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length:  4 \r\n\r\nabcd", 200, "abcd", true, 0,
       ""},
      // Repeated lengths must agree: otherwise the next answer would start
      // wherever the reader believed the body ended. The head is not read
      // on (its blank line is left).
      {"two lengths", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 45\r\nContent-Length: 3\r\n\r\nabc" + forged, 0,
       "", false, 2 + 3 + forged.size(), badLength},
      {"a length, then a bad one", "GET", 1048576, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: x\r\n\r\nabc",
       0, "", false, 2 + 3, badLength},
      {"the same length twice", "GET", 1048576,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length:  3\r\n\r\nabcNEXT", 200, "abc", true, 4, ""},
      // Chunked as the last coding frames the body; a coding that is not
      // undone fails the answer at once, whatever frames it.
      {"gzip, chunked", "GET", 1048576, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk4 + "0\r\n\r\n",
       0, "", false, 14, uncoded},
      {"gzip and chunked on two lines", "GET", 1048576,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk4 + "0\r\n\r\n", 0, "",
       false, 14, uncoded},
      {"chunked, then gzip", "GET", 1048576,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunk4 + "0\r\n\r\n", 0, "", false, 14, uncoded},
      {"chunked twice", "GET", 1048576,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunk4 + "0\r\n\r\n", 0, "", false, 14, uncoded},
      {"gzip with a length", "GET", 1048576, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
       0, "", false, 4, uncoded},
      {"identity and blank items", "GET", 1048576,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, ,chunked\r\n\r\n" + chunk4 + "0\r\n\r\n", 200, "abcd", true, 0,
       ""},
      {"identity alone", "GET", 1048576, "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 4\r\n\r\nabcd",
       200, "abcd", true, 0, ""},
      {"gzip on a head answer", "HEAD", 1048576, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 200, "",
       true, 0, ""},
      {"closed before status", "GET", 1048576, "", 0, "", false, 0, ""},
      {"blank first", "GET", 1048576, " HTTP/1.1 200 OK\r\n\r\n", 0, "", false, 2, "bad status line"},
      {"status 0", "GET", 1048576, "HTTP/1.1 000 Zero\r\nContent-Length: 2\r\n\r\nab", 0, "", false, 2,
       "bad status line"},
      // A status is three digits and nothing more.
      {"status of four digits", "GET", 1048576, "HTTP/1.1 2000 x\r\nContent-Length: 2\r\n\r\nab", 0, "", false, 2,
       badStatus},
      {"status of two digits", "GET", 1048576, "HTTP/1.1 20 x\r\nContent-Length: 2\r\n\r\nab", 0, "", false, 2, badStatus},
      {"status with a letter", "GET", 1048576, "HTTP/1.1 200x OK\r\nContent-Length: 2\r\n\r\nab", 0, "", false, 2,
       badStatus},
      {"status with a sign", "GET", 1048576, "HTTP/1.1 +200 OK\r\nContent-Length: 2\r\n\r\nab", 0, "", false, 2,
       badStatus},
      {"status without a reason", "GET", 1048576, "HTTP/1.1 201\r\nContent-Length: 2\r\n\r\nab", 201, "ab", true, 0,
       ""},
      {"interim status of four digits", "GET", 1048576,
       "HTTP/1.1 1000 x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", false, 38, badStatus},
  };
  for (const auto& row : rows) {
    // Each row also runs byte by byte, so framing and the bytes left must not depend on read
    // boundaries.
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(row.name) + (chunk ? " byte by byte" : ""));
      const Answer got = ReadAnswer(row.bytes, row.method, row.cap, chunk);
      EXPECT_EQ(got.status, row.status);
      EXPECT_EQ(got.body, row.body);
      EXPECT_EQ(got.reusable, row.reusable);
      EXPECT_EQ(got.left, row.left);
      EXPECT_EQ(got.failure, row.failure);
    }
  }
}

TEST(ClientResponseTest, HeadsAreBounded) {
  // Headers, cookies and interim answers without end: the answer fails
  // once its heads pass their limit, whatever the peer still sends.
  const std::string headers = [] {
    std::string text;
    // Each line adds one cookie, so the head passes 400 KiB with thousands of cookies.
    for (int i = 0; text.size() < 400 * 1024; ++i) text += "Set-Cookie: c" + std::to_string(i) + "=v\r\n";
    return text;
  }();
  std::string interims;
  while (interims.size() < 400 * 1024) interims += "HTTP/1.1 100 Continue\r\nX: y\r\n\r\n";
  for (const std::string& bytes : {"HTTP/1.1 200 OK\r\n" + headers + "\r\nbody", interims + "HTTP/1.1 200 OK\r\n\r\n"}) {
    MemoryByteSource peer(bytes);
    HttpClientResponse response(nullptr);
    response.Read(peer, "GET", 100);
    // On failure no cookie is kept, and over 100 KiB stays unread. The reader stops at its limit
    // instead of draining the peer, and interim answers count toward the same limit.
    EXPECT_EQ(response.GetStatus(), 0);
    EXPECT_EQ(response.GetCookieCount(), 0);
    EXPECT_STREQ(response.GetData(), "answer head too large");
    EXPECT_FALSE(response.Reusable());
    EXPECT_GT(peer.Left(), 100u * 1024);
  }
  // Just below the limit is read.
  MemoryByteSource peer("HTTP/1.1 200 OK\r\n" + headers.substr(0, 200 * 1024 - 100) + "\r\n\r\n");
  HttpClientResponse response(nullptr);
  response.Read(peer, "GET", 100);
  EXPECT_EQ(response.GetStatus(), 200);
  EXPECT_GT(response.GetCookieCount(), 5000);
}

TEST(ClientResponseTest, LinesPastTheBufferFailNeverSplit) {
  // The line buffer holds 8191 bytes with the line's end stored as one LF.
  // A longer line fails the answer: read in pieces, its rest would count as
  // a line of its own (a peer that sets part of a value adds a header).
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  const std::string fits(8190 - 8, 'a');  // "X-Long: " + value + LF = 8191
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string xLong;
    const char* evil;
  } rows[] = {
      {"value at the limit", ok + "X-Long: " + fits + "\r\nEvil: no\r\n\r\n", 200, fits, "no"},
      {"at the limit with LF alone", ok + "X-Long: " + fits + "\nEvil: no\n\n", 200, fits, "no"},
      {"2047 bytes and more", ok + "X-Long: " + std::string(2039, 'a') + "Evil: injected\r\n\r\n", 200,
       std::string(2039, 'a') + "Evil: injected", ""},
      {"one byte past", ok + "X-Long: " + fits + "xEvil: injected\r\n\r\n", 0, "", ""},
      {"far past", ok + "X-Long: " + std::string(20000, 'a') + "\r\nEvil: injected\r\n\r\n", 0, "", ""},
      {"status line past", "HTTP/1.1 200 " + std::string(8200, 'O') + "\r\nEvil: injected\r\n\r\n", 0, "", ""},
      {"interim head past",
       "HTTP/1.1 100 Continue\r\nX: " + std::string(8200, 'a') + "\r\n\r\n" + ok + "Evil: injected\r\n\r\n", 0, "",
       ""},
  };
  for (const auto& row : rows) {
    // Pieces of 1000 bytes split every long line across reads, so the rest of a line must never be
    // parsed as a fresh header.
    for (size_t chunk : {size_t{0}, size_t{1000}}) {
      SCOPED_TRACE(std::string(row.name) + (chunk ? " in pieces" : ""));
      MemoryByteSource peer(row.bytes, chunk);
      HttpClientResponse response(nullptr);
      response.Read(peer, "GET", 100);
      EXPECT_EQ(response.GetStatus(), row.status);
      EXPECT_EQ(response.GetProperty("x-long"), row.xLong);
      EXPECT_STREQ(response.GetProperty("evil"), row.evil);
      if (row.status == 0) {
        EXPECT_STREQ(response.GetData(), "answer line too long");
        EXPECT_FALSE(response.Reusable());
        // A line-too-long failure leaves ConnectionClosed false, which tells it apart from the
        // peer closing.
        EXPECT_FALSE(response.ConnectionClosed());
      } else {
        EXPECT_TRUE(response.Reusable());
      }
    }
  }
}

TEST(ClientResponseTest, ChunkLinesPastTheBufferEndTheBody) {
  // A cut size line or data end line would have its rest read as framing:
  // the answer fails there and the connection is not used again. Past the
  // last chunk the body is whole: a long trailer only ends the connection.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "4;" plus 8188 bytes plus LF is 8191, so the extension fits and the chunk is read, while one
  // byte more fails. "data end past" puts 8191 bytes where the CR LF after the data belongs, so
  // the "4\r\nevil" behind it must never be read as a chunk.
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
    bool reusable;
  } rows[] = {
      {"extension at the limit", head + "4;" + std::string(8188, 'e') + "\r\nabcd\r\n0\r\n\r\n", 200, "abcd", true},
      {"extension past", head + "4;" + std::string(8189, 'e') + "evil\r\n0\r\n\r\n", 0, "", false},
      {"data end past", head + "4\r\nabcd" + std::string(8191, 'x') + "4\r\nevil\r\n0\r\n\r\n", 0, "", false},
      {"trailer past", head + "4\r\nabcd\r\n0\r\nT: " + std::string(8200, 't') + "\r\n\r\n", 200, "abcd", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryByteSource peer(row.bytes);
    HttpClientResponse response(nullptr);
    response.Read(peer, "GET", 1048576);
    EXPECT_EQ(response.GetStatus(), row.status);
    EXPECT_EQ(std::string(response.GetData(), static_cast<size_t>(response.GetDataLen())), row.body);
    // Only the trailer row keeps status 200 and its body, yet it still marks the connection
    // unusable.
    EXPECT_EQ(response.Reusable(), row.reusable);
    if (row.status == 0) {
      EXPECT_STREQ(response.GetData(), "answer line too long");
    }
  }
}

TEST(ClientResponseTest, StatusLineAndHeaders) {
  {
    const Answer got = ReadAnswer("HTTP/1.1 " + std::string(3000, 'x') + "\r\n\r\n", "GET", 100, 0);
    EXPECT_EQ(got.version, "HTTP/1.1");
    // The version keeps at most 15 characters, so 3000 'V' give 15.
    const Answer longVersion = ReadAnswer(std::string(3000, 'V') + " 200 OK\r\n\r\n", "GET", 100, 0);
    EXPECT_EQ(longVersion.version, std::string(15, 'V'));
    // No status: the answer fails after its head, whose length is not read.
    const Answer noBlank = ReadAnswer("HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "GET", 100, 0);
    EXPECT_EQ(noBlank.status, 0);
    EXPECT_EQ(noBlank.failure, "bad status line");
    // The head is read through its blank line, but the body "ab" is left because the status
    // failed.
    EXPECT_EQ(noBlank.left, 2u);
  }
  MemoryByteSource peer(
      "HTTP/1.1 200 OK\r\nA:v\r\nB: v\r\nC:  v\r\nD: first\r\nd: second\r\nE:\r\nnocolon\r\n"
      "Set-Cookie: s=1; Path=/p\r\nset-cookie: t=2\r\n\r\n");
  HttpClientResponse response(nullptr);
  response.Read(peer, "GET", 100);
  // Names match in any case. One blank after the colon is dropped and a second stays, giving " v".
  // A repeated header keeps its last value, and "nocolon" adds nothing.
  EXPECT_STREQ(response.GetProperty("a"), "v");
  EXPECT_STREQ(response.GetProperty("B"), "v");
  EXPECT_STREQ(response.GetProperty("c"), " v");
  EXPECT_STREQ(response.GetProperty("d"), "second");
  EXPECT_STREQ(response.GetProperty("e"), "");
  EXPECT_STREQ(response.GetProperty("absent"), "");
  ASSERT_EQ(response.GetCookieCount(), 2);
  EXPECT_STREQ(response.GetCookie(0)->GetName(), "s");
  EXPECT_STREQ(response.GetCookie(0)->GetPath(), "/p");
  EXPECT_STREQ(response.GetCookie(1)->GetValue(), "2");
  EXPECT_EQ(response.GetCookie(2), nullptr);
  // Set-Cookie lines become cookies in order, with their attributes parsed, and are not kept as
  // headers.
  EXPECT_STREQ(response.GetProperty("set-cookie"), "");

  // The interim answer's headers do not mix with the final one's.
  {
    MemoryByteSource early("HTTP/1.1 103 Early\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HttpClientResponse answer(nullptr);
    answer.Read(early, "GET", 100);
    EXPECT_EQ(answer.GetStatus(), 200);
    // Link belonged to the 103 answer, so the final answer does not have it.
    EXPECT_STREQ(answer.GetProperty("link"), "");
  }

  // A received cookie is never sent back by a request.
  HttpClientRequest request("agent");
  request.AddCookie(response.GetCookie(0));
  // AddCookie leaves the request without the response's cookie, so its count stays 0.
  EXPECT_EQ(request.GetCookieCount(), 0);
}

}  // namespace QM_FILE_ID
}  // namespace
