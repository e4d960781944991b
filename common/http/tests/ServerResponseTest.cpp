// The response writer's wire bytes (collected by an in-memory source) and
// the static-file rules on a 1000-byte file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "Cookie.h"
#include "HttpServerResponse.h"
#include "ScratchDir.h"
#include "SourceChannel.h"

namespace {
namespace QM_FILE_ID {

// Keeps everything up to and including the blank line that ends the head. If the wire holds no
// "\r\n\r\n", npos + 4 wraps to 3, so Head yields the first three bytes and Body the rest.
std::string Head(const std::string& wire) { return wire.substr(0, wire.find("\r\n\r\n") + 4); }
std::string Body(const std::string& wire) { return wire.substr(wire.find("\r\n\r\n") + 4); }

// Chunked mode: the head is written with the first Write. Flush then adds the zero-length chunk
// that ends the body.
TEST(ServerResponseTest, ChunkedWriteAndFlushOnTheWire) {
  MemoryByteSource source("");
  SourceChannel channel(source, 100);
  HttpServerResponse response(channel, "text/html", true);
  response.AddProperty("X-Test", "1");
  ASSERT_TRUE(response.Write("hello", 5));
  ASSERT_TRUE(response.Flush());
  const std::string wire = source.Sent();
  const std::string head = Head(wire);
  // The head opens with the status line, then connection, content-type and date in that order. The
  // date's value varies, so the match stops at its name.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nconnection:keep-alive\r\ncontent-type:text/html\r\ndate:", 0), 0u) << head;
  // Added property names go out lowercased, after the server line. Transfer-Encoding is the last
  // line before the blank line.
  EXPECT_NE(head.find("\r\nserver:qmtest\r\nx-test:1\r\nTransfer-Encoding: chunked\r\n\r\n"), std::string::npos)
      << head;
  // The chunk size is written in hex ahead of its bytes: "5" for the five bytes of "hello".
  // "0\r\n\r\n" closes the stream.
  EXPECT_EQ(Body(wire), "5\r\nhello\r\n0\r\n\r\n");
}

// A status with no known text is written as "unknow". A 10 KiB header value is kept whole. The
// same cookie added twice is written once.
TEST(ServerResponseTest, StatusTextsLargeHeadsAndCookieLines) {
  MemoryByteSource source("");
  SourceChannel channel(source, 100);
  HttpServerResponse response(channel, "text/html", false);
  response.SetStatus(500);
  const std::string big(10 * 1024, 'v');
  response.AddProperty("X-Big", big.c_str());
  ICookie* cookie = ICookie::CreateCookie();
  cookie->SetName("s");
  cookie->SetValue("1");
  response.AddCookie(cookie);
  response.AddCookie(cookie);  // listed once
  // A zero-length Write still sends the head, but no chunk. With no Flush, not even the closing
  // chunk is sent, so the body stays empty.
  ASSERT_TRUE(response.Write("", 0));
  const std::string head = Head(source.Sent());
  EXPECT_EQ(head.rfind("HTTP/1.1 500 unknow\r\n", 0), 0u);
  EXPECT_NE(head.find("x-big:" + big + "\r\n"), std::string::npos);
  const size_t cookieAt = head.find("Set-Cookie:s=1");
  ASSERT_NE(cookieAt, std::string::npos);
  // Cookie lines come after the Transfer-Encoding line.
  EXPECT_GT(cookieAt, head.find("Transfer-Encoding"));
  // The search starts one byte past the first cookie line to check that no second Set-Cookie line
  // exists.
  EXPECT_EQ(head.find("Set-Cookie:", cookieAt + 1), std::string::npos);
  EXPECT_EQ(Body(source.Sent()), "");
}

// A name or value holding CR or LF drops the whole property rather than cleaning it. Valid
// properties added afterwards are still kept.
TEST(ServerResponseTest, HeadersThatWouldSplitTheHeadAreNotStored) {
  MemoryByteSource source("");
  SourceChannel channel(source, 100);
  HttpServerResponse response(channel, "text/html", true);
  // Stored as given, this value would add its own Set-Cookie line to the head.
  response.AddProperty("X-A", "1\r\nSet-Cookie: x=1");
  response.AddProperty("X-B\n", "1");
  response.AddProperty("X-C", "ok");
  ASSERT_TRUE(response.Flush());
  const std::string head = Head(source.Sent());
  EXPECT_EQ(head.find("x-a"), std::string::npos);
  EXPECT_EQ(head.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(head.find("x-b"), std::string::npos);
  EXPECT_NE(head.find("x-c:ok\r\n"), std::string::npos);
}

// Without chunking the body is buffered and sent with a Content-Length by Flush.
TEST(ServerResponseTest, NonChunkedBodyKeeps2047Bytes) {
  MemoryByteSource source("");
  SourceChannel channel(source, 100);
  HttpServerResponse response(channel, "text/html", true);
  response.SetChunked(false);
  const std::string body(3000, 'b');
  // Write's result is left unchecked here. Only the first 2047 of the 3000 bytes survive, and
  // Content-Length reports that count.
  response.Write(body.c_str(), 3000);
  ASSERT_TRUE(response.Flush());
  EXPECT_NE(Head(source.Sent()).find("Content-Length:2047\r\n"), std::string::npos);
  EXPECT_EQ(Body(source.Sent()), body.substr(0, 2047));
}

// Takes room bytes, then fails every send as a socket whose peer stopped
// reading does once its send time-out has passed; counts the sends tried.
class StalledSource final : public ByteSource {
 public:
  explicit StalledSource(size_t room) : room_(room) {}
  // Reading is never exercised by the writer; both calls report nothing read.
  int Recv(char*, int) override { return 0; }
  int PeekByte(char&) override { return 0; }
  // Example: with room 10, a 1024-byte send returns 10 and leaves room 0. The next send fails with
  // EAGAIN.
  int Send(const char*, int length) override {
    ++tries;
    if (room_ == 0) {
      errno = EAGAIN;
      return -1;
    }
    const size_t taken = std::min(room_, static_cast<size_t>(length));
    room_ -= taken;
    return static_cast<int>(taken);
  }
  // Counts every call to Send, the failing ones included.
  int tries = 0;

 private:
  size_t room_;
};

// Once a send has failed, every later write and flush answers false and
// tries no send: each would wait out the send time-out again.
TEST(ServerResponseTest, NothingIsSentAfterAFailedSend) {
  const std::string small(1024, 's');
  const std::string large(5000, 'l');
  const struct {
    const char* name;
    bool chunked;
    size_t room;  // bytes taken before the sends fail
  } rows[] = {
      {"chunked, the head fails", true, 0},
      {"chunked, a chunk fails", true, 3000},
      {"buffered, the flush fails", false, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StalledSource source(row.room);
    SourceChannel channel(source, 100);
    HttpServerResponse response(channel, "text/html", true);
    response.SetChunked(row.chunked);
    bool failed = false;
    // Writes up to ten 1 KiB pieces and stops at the first refusal. In the buffered row nothing is
    // sent until Flush, so the failure may only show there.
    for (int i = 0; i < 10 && !failed; ++i) failed = !response.Write(small.c_str(), static_cast<int>(small.size()));
    if (!failed) failed = !response.Flush();
    ASSERT_TRUE(failed);
    ASSERT_TRUE(response.Broken());
    // Snapshot of the send count once the failure is known. Every call after it must leave the
    // count unchanged.
    const int tries = source.tries;
    EXPECT_FALSE(response.Write(small.c_str(), static_cast<int>(small.size())));
    EXPECT_FALSE(response.Write(large.c_str(), static_cast<int>(large.size())));
    EXPECT_FALSE(response.Write("", 0));
    EXPECT_FALSE(response.Flush());
    EXPECT_FALSE(response.Flush());
    EXPECT_EQ(source.tries, tries);
    // A response that broke is not reported as ended.
    EXPECT_FALSE(response.Ended());
  }
}

// One row of the decision table: the request headers and the answer DecideFileAnswer should give.
struct DecisionCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> headers;  // "$" stands for the ETag
  int status;
  // The expected byte span of the body; both are zero when no body is sent.
  int64_t start, length;
  // The expected content-range value, or "" when none is sent.
  const char* contentRange;
  bool etag;
};

TEST(ServerResponseTest, FileDecisionTable) {
  const std::string tag = "\"abc\"";
  const DecisionCase rows[] = {
      {"whole", {}, 200, 0, 1000, "", true},
      {"nonematch", {{"if-none-match", "$"}}, 304, 0, 0, "", true},
      {"nonematchupper", {{"if-none-match", "\"ABC\""}}, 304, 0, 0, "", true},
      {"nonematchother", {{"if-none-match", "\"x\""}}, 200, 0, 1000, "", true},
      {"matchother", {{"if-match", "\"x\""}}, 412, 0, 0, "", false},
      {"matchotherrange", {{"if-match", "\"x\""}, {"range", "bytes=0-9"}}, 416, 0, 0, "", false},
      {"ifrangeother", {{"if-range", "\"x\""}, {"range", "bytes=0-9"}}, 200, 0, 1000, "", true},
      {"ifrangesame", {{"if-range", "$"}, {"range", "bytes=0-9"}}, 206, 0, 10, "bytes 0-9/1000", true},
      {"0-99", {{"range", "bytes=0-99"}}, 206, 0, 100, "bytes 0-99/1000", true},
      {"990-2000", {{"range", "bytes=990-2000"}}, 206, 990, 10, "bytes 990-999/1000", true},
      {"-500", {{"range", "bytes=-500"}}, 206, 500, 500, "bytes 500-999/1000", true},
      {"-5000", {{"range", "bytes=-5000"}}, 206, 0, 1000, "bytes 0-999/1000", true},
      {"500-", {{"range", "bytes=500-"}}, 206, 500, 500, "bytes 500-999/1000", true},
      {"0-", {{"range", "bytes=0-"}}, 206, 0, 1000, "bytes 0-999/1000", true},
      {"1000-", {{"range", "bytes=1000-"}}, 416, 0, 0, "bytes */1000", false},
      {"2000-3000", {{"range", "bytes=2000-3000"}}, 416, 0, 0, "bytes */1000", false},
      {"rejected", {{"range", "bytes=5-5"}}, 416, 0, 0, "", false},
      {"tworanges", {{"range", "bytes=0-1,5-9"}}, 416, 0, 0, "", false},
  };
  for (const DecisionCase& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest request;
    // Only the first character is checked; a value starting with '$' is replaced by the quoted
    // tag.
    for (const auto& [name, value] : row.headers) request.AddProperty(name, *value == '$' ? tag.c_str() : value);
    // The file is 1000 bytes long and its tag is "abc" in quotes.
    const FileAnswer answer = DecideFileAnswer(request, 1000, tag, 200);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.start, row.start);
    EXPECT_EQ(answer.length, row.length);
    EXPECT_EQ(answer.contentRange, row.contentRange);
    EXPECT_EQ(answer.sendEtag, row.etag);
  }
}

// Truncates the file while the answer is on its way.
class TruncatingChannel final : public RequestChannel {
 public:
  TruncatingChannel(ByteSource& source, std::string path) : source_(source), path_(std::move(path)) {}
  ByteSource& Source() override { return source_; }
  bool GiveUpAfterFailedRead() override { return true; }
  void Touch() override {}
  int64_t MaxBody() override { return 0; }
  // No real socket lies behind this channel.
  int Socket() override { return -1; }
  bool IsHttps() override { return false; }
  const char* RemoteAddress() override { return ""; }
  ILogger* Logger() override { return nullptr; }
  // Cuts the file to 100 bytes once the transfer begins, when the head already promises 1000.
  void BeginTransfer(int64_t) override { std::filesystem::resize_file(path_, 100); }

 private:
  ByteSource& source_;
  std::string path_;
};

TEST(ServerResponseTest, FilesAnswerWithTheirBytesOrNotAtAll) {
  ScratchDir dir("qm-response");
  std::string content;
  // Letters cycle a..z, so a wrong offset shows up as wrong body bytes.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(dir.Path("f.html"), std::ios::binary) << content;
  // A directory with a file-like name must be refused just like a missing path.
  std::filesystem::create_directory(dir.Path("dir.html"));
  HttpRequest request;
  // The range runs past the end of the file and is clamped to 990-999.
  request.AddProperty("range", "bytes=990-2000");
  {
    MemoryByteSource source("");
    SourceChannel channel(source, 0);
    HttpServerResponse response(channel, "text/html", true);
    ASSERT_TRUE(response.FlushFile(dir.Path("f.html").c_str(), &request));
    EXPECT_NE(Head(source.Sent()).find("content-range:bytes 990-999/1000\r\n"), std::string::npos);
    EXPECT_NE(Head(source.Sent()).find("Content-Length:10\r\n"), std::string::npos);
    EXPECT_EQ(Body(source.Sent()), content.substr(990));
    EXPECT_FALSE(response.Broken());
  }
  {
    MemoryByteSource source("");
    SourceChannel channel(source, 0);
    HttpServerResponse response(channel, "text/html", true);
    // Neither a directory nor a missing file sends anything, not even a head.
    EXPECT_FALSE(response.FlushFile(dir.Path("dir.html").c_str(), &request));
    EXPECT_FALSE(response.FlushFile(dir.Path("none.html").c_str(), &request));
    EXPECT_EQ(source.Sent(), "");
  }
  {
    HttpRequest plain;
    MemoryByteSource source("");
    TruncatingChannel channel(source, dir.Path("f.html"));
    HttpServerResponse response(channel, "text/html", true);
    // The plain request takes no range, so the head promises all 1000 bytes.
    ASSERT_TRUE(response.FlushFile(dir.Path("f.html").c_str(), &plain));
    EXPECT_NE(Head(source.Sent()).find("Content-Length:1000\r\n"), std::string::npos);
    // Only the 100 bytes left after the cut are sent. FlushFile still returns true, but the
    // response is then marked broken.
    EXPECT_EQ(Body(source.Sent()).size(), 100u);
    EXPECT_TRUE(response.Broken());
  }
}

}  // namespace QM_FILE_ID
}  // namespace
