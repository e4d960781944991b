// HTTP dates, the line readers over a socket pair and the Range parser.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "HttpDefine.h"
#include "LineCases.h"
#include "TimeZoneScope.h"

namespace {
namespace QM_FILE_ID {

// Sets TZ (and a non-C locale) for one scope.
class ZoneScope {
 public:
  // Members are built in declaration order, so TZ is set before the current locale is read. The
  // locale name is copied into a std::string because a later setlocale call may overwrite the
  // buffer it returns. The destructor restores the locale first, and m_zone then restores TZ as
  // members are destroyed in reverse order.
  explicit ZoneScope(const char* zone) : m_zone(zone), m_oldLocale(std::setlocale(LC_ALL, nullptr)) {
    std::setlocale(LC_ALL, "C.UTF-8");
  }
  ~ZoneScope() { std::setlocale(LC_ALL, m_oldLocale.c_str()); }

 private:
  TimeZoneScope m_zone;
  std::string m_oldLocale;
};

TEST(HttpDateTest, WritesAndReadsUtcInAnyZone) {
  // The output is always GMT and does not depend on TZ. The third value, 951782400, checks the
  // leap day 29 Feb 2000.
  for (const char* zone : {"Asia/Tokyo", "UTC", "America/New_York"}) {
    ZoneScope scope(zone);
    char text[kHttpTimeStrSize];
    EXPECT_STREQ(GetHttpTimeStr(0, text), "Thu, 01 Jan 1970 00:00:00 GMT") << zone;
    EXPECT_EQ(HttpTimeStrToTime(text), 0) << zone;
    EXPECT_STREQ(GetHttpTimeStr(951782400, text), "Tue, 29 Feb 2000 00:00:00 GMT") << zone;
  }
}

TEST(HttpDateTest, RoundTripsRandomTimes) {
  ZoneScope scope("Asia/Tokyo");
  // The fixed seed makes the 10000 times the same on every run. The first iteration uses INT_MAX
  // so the top of the range is always covered.
  std::mt19937 random(7);
  std::uniform_int_distribution<unsigned> times(0, INT_MAX);
  char text[kHttpTimeStrSize];
  for (int i = 0; i < 10000; ++i) {
    const unsigned t = i == 0 ? INT_MAX : times(random);
    GetHttpTimeStr(t, text);
    // "Thu, 01 Jan 1970 00:00:00 GMT" has 29 characters, so every output is expected to have
    // exactly that width.
    ASSERT_EQ(std::string(text).size(), 29u) << text;
    ASSERT_EQ(HttpTimeStrToTime(text), static_cast<int>(t)) << text;
  }
}

TEST(HttpDateTest, ReadsOnlyTheForm) {
  struct Row {
    const char* text;
    int time;
  };
  // Every parse failure returns 0, which cannot be told apart from the epoch. Times outside the
  // int range are clamped: the year 9999 gives INT_MAX, and one second before INT_MIN gives
  // INT_MIN.
  const Row rows[] = {
      {"thu, 01 jan 1970 00:01:00 gmt", 60},  // names in either case
      {"Thu, 1 Jan 1970 00:00:05", 5},        // nothing after the seconds is read
      {"Fri, 31 Dec 9999 23:59:59 GMT", INT_MAX},
      {"Fri, 13 Dec 1901 20:45:51 GMT", INT_MIN},  // one second before INT_MIN
      {"", 0},
      {"garbage", 0},
      {"Thu 01 Jan 1970 00:00:10 GMT", 0},     // no comma
      {"Thu, 01 Foo 1970 00:00:10 GMT", 0},    // no such month
      {"Thu, 32 Jan 1970 00:00:10 GMT", 0},    // no such day
      {"Thu, 01 Jan 1970 24:00:10 GMT", 0},    // no such hour
      {"Thu, 01 Jan 1970 00:00", 0},           // cut short
      {"Xyz, 01 Jan 1970 00:00:10 GMT", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(HttpTimeStrToTime(row.text), row.time) << row.text;
  EXPECT_EQ(HttpTimeStrToTime(nullptr), 0);
}

// A connected socket pair; the test writes to one end and reads the other.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_ends), 0); }
  ~SocketPair() {
    for (int end : m_ends) {
      // An end set to -1 has already been closed by CloseWriter and is skipped, so it is not
      // closed twice.
      if (end >= 0) close(end);
    }
  }
  int Reader() const { return m_ends[0]; }
  void Write(const std::string& bytes) {
    // The whole write must finish in one call; a short write fails the test.
    ASSERT_EQ(write(m_ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    close(m_ends[1]);
    m_ends[1] = -1;
  }

 private:
  int m_ends[2] = {-1, -1};
};

TEST(GetLineTest, ReadsLinesFromASocket) {
  // Each case gets a fresh pair, and the writer is closed after writing so that end of stream is
  // part of every case.
  for (const LineCase& row : kLineCases) {
    SocketPair pair;
    pair.Write(row.input);
    pair.CloseWriter();
    ExpectLineCase(row, [&](char* buffer, int size, bool& closed) { return GetLine(pair.Reader(), buffer, size, closed); });
  }
}

TEST(GetLineTest, BufferBelowTwoStoresOnlyTheTerminator) {
  SocketPair pair;
  pair.Write("abc");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  bool closed = true;
  // With size 1, only the NUL is stored and the byte after it stays 'x'. With size 0, nothing is
  // written at all. Neither call consumes input, so the later full read still returns all 3 bytes
  // of "abc".
  EXPECT_EQ(GetLine(pair.Reader(), buffer, 1, closed), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_FALSE(closed);
  EXPECT_EQ(GetLine(pair.Reader(), buffer + 1, 0, closed), 0);
  EXPECT_EQ(buffer[1], 'x');
  // Nothing was read.
  EXPECT_EQ(GetLine(pair.Reader(), buffer, sizeof buffer, closed), 3);
}

TEST(GetLineTest, ReadsFromMemoryInPieces) {
  // CR LF comes back as "\n", and the blank line that ends the headers comes back as a lone "\n".
  // The loop stops on a return of 0 or when closed is set.
  MemoryByteSource source("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 3);
  char buffer[32];
  bool closed = false;
  std::string lines;
  while (GetLine(source, buffer, sizeof buffer, closed) > 0 && !closed) lines += std::string(buffer) + "|";
  EXPECT_EQ(lines, "GET / HTTP/1.1\n|Host: a\n|\n|");
}

// Counts the calls that would reach the connection.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(int socket) : m_inner(socket) {}
  // The comma operator counts the call and then returns the result of the wrapped source.
  int Recv(char* buffer, int length) override { return ++calls, m_inner.Recv(buffer, length); }
  int PeekByte(char& byte) override { return ++calls, m_inner.PeekByte(byte); }
  int Peek(char* buffer, int length) override { return ++calls, m_inner.Peek(buffer, length); }
  int Send(const char* buffer, int length) override { return m_inner.Send(buffer, length); }
  int calls = 0;

 private:
  SocketByteSource m_inner;
};

TEST(GetLineTest, ALineTakesAFewCallsAndNothingBeyondIt) {
  SocketPair pair;
  const std::string line = "Set-Cookie: " + std::string(1000, 'v');
  // Each line is 12+1000=1012 characters. The second line ends in a bare CR followed by TAIL, so a
  // lone CR must also end a line. Each call returns 1013, the line plus "\n".
  pair.Write(line + "\r\n" + line + "\rTAIL");
  pair.CloseWriter();
  CountingSource source(pair.Reader());
  char buffer[2048];
  bool closed = false;
  for (int round = 0; round < 2; ++round) {
    source.calls = 0;
    ASSERT_EQ(GetLine(source, buffer, sizeof buffer, closed), static_cast<int>(line.size()) + 1);
    EXPECT_EQ(std::string(buffer), line + "\n");
    EXPECT_FALSE(closed);
    // At most four calls to the source per line shows the bytes are read in blocks, not one at a
    // time.
    EXPECT_LE(source.calls, 4);
  }
  char rest[8] = {};
  // GetLine must not consume past the terminator, so exactly the 4 bytes of TAIL remain in the
  // socket. rest starts zeroed so STREQ sees a terminated string.
  EXPECT_EQ(recv(pair.Reader(), rest, sizeof rest, 0), 4);
  EXPECT_STREQ(rest, "TAIL");
}

TEST(ByteSourceTest, SendingToAClosedPeerFailsWithoutASignal) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  close(ends[1]);
  SocketByteSource source(ends[0]);
  // Send to a closed peer must return a negative value instead of raising SIGPIPE. PeekByte then
  // returns 0 at end of stream.
  EXPECT_LT(source.Send("data", 4), 0);  // a SIGPIPE would end the test run
  char byte = 0;
  EXPECT_EQ(source.PeekByte(byte), 0);
  close(ends[0]);
  MemoryByteSource memory("ab");
  EXPECT_EQ(memory.Send("xyz", 3), 3);
  EXPECT_EQ(memory.Sent(), "xyz");
  // PeekByte does not consume: Left still reports 2 bytes. Sent bytes are recorded, and Send
  // returns their count.
  EXPECT_EQ(memory.PeekByte(byte), 1);
  EXPECT_EQ(byte, 'a');
  EXPECT_EQ(memory.Left(), 2u);
}

TEST(HttpRangeTest, ParsesTheTable) {
  struct Row {
    const char* header;
    bool one;
    std::vector<HttpRange::Range> ranges;
  };
  // Init returns true only when exactly one range is kept. Invalid specs are dropped while valid
  // ones are kept: "--5,0-9" keeps 0-9. An open end is stored as -1, a suffix "-500" as start
  // -500, and an overflowing suffix is clamped to -LLONG_MAX.
  const Row rows[] = {
      {"bytes=0-499", true, {{0, 499}}},
      {"BYTES=100-200", true, {{100, 200}}},
      {"bytes=0-99,200-299", false, {{0, 99}, {200, 299}}},
      {"items=0-5", false, {}},
      {"bytes=0-0", false, {}},
      {"bytes=5-5", false, {}},
      {"bytes=9-3", false, {}},
      {"bytes=500-0", true, {{500, 0}}},
      {"bytes", false, {}},
      {"bytes=0-", true, {{0, -1}}},
      {"bytes=500-", true, {{500, -1}}},
      {"bytes=-500", true, {{-500, -1}}},  // the last 500 bytes
      {"bytes=-0", false, {}},
      {"bytes=-", false, {}},
      {"bytes= 5-10", true, {{5, 10}}},
      {"bytes=0-99, 200-", false, {{0, 99}, {200, -1}}},
      {"bytes=abc", false, {}},
      {"bytes=-99999999999999999999", true, {{-LLONG_MAX, -1}}},
      // A spec with more than one dash or anything but digits names no range.
      {"bytes=--5", false, {}},
      {"bytes=0--5", false, {}},
      {"bytes=5--", false, {}},
      {"bytes=1-2-3", false, {}},
      {"bytes=+5-10", false, {}},
      {"bytes=5-1x", false, {}},
      {"bytes=0x10-20", false, {}},
      {"bytes=--5,0-9", true, {{0, 9}}},
  };
  for (const Row& row : rows) {
    HttpRange range;
    EXPECT_EQ(range.Init(row.header), row.one) << row.header;
    ASSERT_EQ(range.m_ranges.size(), row.ranges.size()) << row.header;
    for (size_t i = 0; i < row.ranges.size(); ++i) {
      EXPECT_EQ(range.m_ranges[i].start, row.ranges[i].start) << row.header;
      EXPECT_EQ(range.m_ranges[i].end, row.ranges[i].end) << row.header;
    }
  }
  HttpRange unit;
  ASSERT_TRUE(unit.Init("BYTES=100-200"));
  // The unit matches in any case but is stored as written.
  EXPECT_EQ(unit.m_unit, "BYTES");
}

}  // namespace QM_FILE_ID
}  // namespace
