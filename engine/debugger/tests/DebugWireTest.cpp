// The debugger's frame codec, byte for byte: frames and fields as a client
// sees them, the reader over malformed payloads, and the writer's growth and
// its refusal to outgrow a caller's buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DebugWire.h"

namespace {
namespace QM_FILE_ID {

// Byte vectors make gtest print differing bytes one by one.
std::vector<uint8_t> Bytes(const std::string& data) { return std::vector<uint8_t>(data.begin(), data.end()); }
std::vector<uint8_t> Bytes(const SendMsg& msg) {
  return std::vector<uint8_t>(msg.GetData(), msg.GetData() + msg.GetSize());
}

TEST(DebugWireTest, HelloAndErrorFramesAreTheBytesAClientExpects) {
  SendMsg hello;
  WriteHello(hello);
  // The expected frames are fixed byte for byte; an empty payload still produces the eight bytes
  // shown for the error frame.
  EXPECT_EQ(Bytes(DebugFrame(DEBUG_MSG_HELLO, hello)),
            (std::vector<uint8_t>{0x08, 0, 0, 0, 0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x30, 0x2E, 0x33, 0x00}));
  SendMsg empty;
  EXPECT_EQ(Bytes(DebugFrame(DEBUG_MSG_ERROR, empty)), (std::vector<uint8_t>{0, 0, 0, 0, 0x0D, 0, 0, 0}));
}

TEST(DebugWireTest, BreakPayloadHoldsItsFiveFieldsInOrder) {
  SendMsg msg;
  WriteBreak(msg, "a.qm", "C.f", 258, "/r/a.qm", -2);
  // Each string is its length including the NUL, then its bytes and the NUL: "a.qm" is 5 then five
  // bytes; 258 = 0x0102 is 02 01 00 00, and -2 in two's complement is FE FF FF FF.
  EXPECT_EQ(Bytes(msg), (std::vector<uint8_t>{5,   0,   0,   0,   'a', '.', 'q', 'm', 0,   4,   0,   0,   0,
                                              'C', '.', 'f', 0,   2,   1,   0,   0,   8,   0,   0,   0,   '/',
                                              'r', '/', 'a', '.', 'q', 'm', 0,   0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(DebugWireTest, FieldsHaveTheirLittleEndianEncodings) {
  struct Case {
    const char* what;
    std::function<void(SendMsg&)> write;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"int32", [](SendMsg& m) { m.AddInt(0x01020304); }, {4, 3, 2, 1}},
      {"negative int32", [](SendMsg& m) { m.AddInt(-1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"float", [](SendMsg& m) { m.AddFloat(1.0f); }, {0, 0, 0x80, 0x3F}},
      {"int64", [](SendMsg& m) { m.AddInt64(0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"empty string", [](SendMsg& m) { m.AddString(""); }, {1, 0, 0, 0, 0}},
      {"null string", [](SendMsg& m) { m.AddString(nullptr); }, {1, 0, 0, 0, 0}},
      {"byte block", [](SendMsg& m) { m.AddBytes("\x00\x01", 2); }, {2, 0, 0, 0, 0, 1}},
      {"empty block", [](SendMsg& m) { m.AddBytes(nullptr, 0); }, {0, 0, 0, 0}},
      {"raw bytes", [](SendMsg& m) { m.MsgUnite("ab", 2); }, {'a', 'b'}},
      {"wide string", [](SendMsg& m) { m.AddWidestr(L"A\u00e9"); },
       {12, 0, 0, 0, 'A', 0, 0, 0, 0xE9, 0, 0, 0, 0, 0, 0, 0}},
      {"empty wide string", [](SendMsg& m) { m.AddWidestr(L""); }, {4, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SendMsg msg;
    c.write(msg);
    EXPECT_EQ(Bytes(msg), c.bytes) << c.what;
  }
}

TEST(DebugWireTest, EveryReadableFieldRoundTrips) {
  const int64_t bit63 = static_cast<int64_t>(UINT64_C(0x8000000000000001));
  const int64_t bit31 = INT64_C(0x80000000);
  SendMsg msg;
  msg.AddInt(INT32_MIN);
  msg.AddInt(7);
  msg.AddFloat(-2.5f);
  msg.AddFloat(std::nanf(""));
  // bit63 sets the top and bottom bits and bit31 only bit 31, so a read that truncated to 32 bits
  // or sign-extended from them would give a different value.
  msg.AddInt64(bit63);
  msg.AddInt64(bit31);
  msg.AddString("");
  msg.AddString("text with\tspace");
  msg.AddBytes("\x00\xFF\x10", 3);

  RecvMsg reader(msg.GetData(), msg.GetSize());
  EXPECT_EQ(reader.GetInt(), INT32_MIN);
  EXPECT_EQ(reader.ReadInt(), 7) << "ReadInt does not move";
  EXPECT_EQ(reader.GetInt(), 7);
  EXPECT_EQ(reader.GetFloat(), -2.5f);
  EXPECT_TRUE(std::isnan(reader.GetFloat()));
  EXPECT_EQ(reader.GetInt64(), bit63);
  EXPECT_EQ(reader.GetInt64(), bit31);
  EXPECT_STREQ(reader.GetString(), "");
  EXPECT_STREQ(reader.GetString(), "text with\tspace");
  int32_t n = -5;
  const char* block = reader.GetBytes(n);
  ASSERT_EQ(n, 3);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, 3), std::string("\x00\xFF\x10", 3));
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_TRUE(reader.IsOver());
  // After ReSet the cursor is back at the start, which is the buffer Copy returns.
  reader.ReSet();
  EXPECT_EQ(reader.GetData(), reader.Copy());
}

// Little-endian int32 bytes.
std::string Le(int32_t value) {
  std::string out(4, '\0');
  // Casting to uint32 first makes the shift logical, and each char keeps the low byte: -4 gives FC
  // FF FF FF.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
  return out;
}

TEST(DebugWireTest, MalformedFieldsReadAsEmptyWithTheCursorWhereTheRulesSay) {
  enum class Read { kInt, kFloat, kInt64, kString, kBytes };
  struct Case {
    const char* what;
    std::string payload;
    Read read;
    size_t cursorAfter;
    int32_t lengthAfter;  // GetBytes only: n after the call (-99: untouched)
  };
  // A failed read yields 0 or an empty string and leaves the cursor where it was, except that a
  // string lacking its NUL still moves past its length, and a zero or negative byte count moves
  // past the count and reports it in n; a count beyond the payload is reported without moving.
  const std::vector<Case> cases = {
      {"int from 3 bytes", "abc", Read::kInt, 0, -99},
      {"float from 0 bytes", "", Read::kFloat, 0, -99},
      {"int64 from 7 bytes", "1234567", Read::kInt64, 0, -99},
      {"string from 3 bytes", "\x05\x00\x00", Read::kString, 0, -99},
      {"string n = 0", Le(0) + "x", Read::kString, 0, -99},
      {"string n < 0", Le(-4) + "abcd", Read::kString, 0, -99},
      {"string n beyond the payload", Le(6) + "abc", Read::kString, 0, -99},
      {"string without its NUL", Le(3) + "abc" + "tail", Read::kString, 4, -99},
      {"bytes from 2 bytes", "\x01\x00", Read::kBytes, 0, -99},
      {"bytes n beyond the payload", Le(9) + "abc", Read::kBytes, 0, 9},
      {"bytes n = 0", Le(0) + "abc", Read::kBytes, 4, 0},
      {"bytes n < 0", Le(-3) + "abc", Read::kBytes, 4, -3},
  };
  for (const Case& c : cases) {
    RecvMsg reader(c.payload.data(), c.payload.size());
    int32_t n = -99;
    switch (c.read) {
      case Read::kInt: EXPECT_EQ(reader.GetInt(), 0) << c.what; break;
      case Read::kFloat: EXPECT_EQ(reader.GetFloat(), 0.0f) << c.what; break;
      case Read::kInt64: EXPECT_EQ(reader.GetInt64(), 0) << c.what; break;
      case Read::kString: EXPECT_STREQ(reader.GetString(), "") << c.what; break;
      case Read::kBytes: EXPECT_EQ(reader.GetBytes(n), nullptr) << c.what; break;
    }
    EXPECT_EQ(static_cast<size_t>(reader.GetData() - c.payload.data()), c.cursorAfter) << c.what;
    EXPECT_EQ(n, c.lengthAfter) << c.what;
  }
}

TEST(DebugWireTest, ShortPayloadReadsMissingFieldsAsEmpty) {
  // An add-break-point request with its line missing.
  SendMsg msg;
  msg.AddString("/r/a.qm");
  RecvMsg reader(msg.GetData(), msg.GetSize());
  EXPECT_STREQ(reader.GetString(), "/r/a.qm");
  // The missing line reads as 0 and a further string as empty, so a short request is handled with
  // zero values.
  EXPECT_EQ(reader.GetInt(), 0);
  EXPECT_STREQ(reader.GetString(), "");
  EXPECT_EQ(reader.Remaining(), 0u);
}

TEST(DebugWireTest, DataLenIsTheLengthAfterALeadingInt) {
  SendMsg msg;
  msg.AddInt(7);
  msg.AddString("ab");
  RecvMsg reader(msg.GetData(), msg.GetSize());
  // GetLen is the whole payload, 4 bytes of int plus 4 of length and 3 of "ab" with its NUL, 11;
  // GetDataLen is that less the leading int's 4 bytes, 7, and -4 for an empty payload.
  EXPECT_EQ(reader.GetLen(), 11u);
  EXPECT_EQ(reader.GetDataLen(), 7);
  EXPECT_EQ(reader.GetInt(), 7);
  EXPECT_EQ(reader.GetDataLen(), 7) << "a length, not what the cursor has left";
  EXPECT_EQ(RecvMsg(msg.GetData(), 0).GetDataLen(), -4);
}

// An owned payload is freed once, by whichever reader holds it last (the
// sanitizer run reports a leak or a second free).
TEST(DebugWireTest, AnAutoDelReaderFreesItsPayloadOnce) {
  // The payload is malloc'd because an AutoDel reader releases what it holds; moving first into
  // second hands that ownership over, so only second's end may free it.
  SendMsg msg;
  msg.AddString("/r/a.qm");
  msg.AddInt(12);
  auto* payload = static_cast<char*>(std::malloc(msg.GetSize()));
  ASSERT_NE(payload, nullptr);
  std::memcpy(payload, msg.GetData(), msg.GetSize());
  {
    RecvMsg first(payload, msg.GetSize());
    first.AutoDel();
    EXPECT_STREQ(first.GetString(), "/r/a.qm");
    RecvMsg second(std::move(first));
    EXPECT_EQ(second.Copy(), payload);
    EXPECT_EQ(second.GetInt(), 12);
    EXPECT_TRUE(second.IsOver());
  }
  // Without AutoDel the caller's buffer stays the caller's.
  std::string kept("\x05\x00\x00\x00", 4);
  {
    RecvMsg borrowed(kept.data(), kept.size());
    EXPECT_EQ(borrowed.GetInt(), 5);
  }
  EXPECT_EQ(kept.size(), 4u);
}

TEST(DebugWireTest, OwnedWriterGrowsFromItsFirstHundredBytesToAMebibyteIntact) {
  SendMsg msg;
  EXPECT_EQ(msg.GetCapacity(), SendMsg::kDefaultCapacity);
  const size_t target = size_t{1} << 20;
  int32_t next = 0;
  size_t growths = 0;
  size_t capacity = msg.GetCapacity();
  // Ints are added one at a time until the payload reaches 1 MiB; each change in capacity must at
  // least double it, which bounds the number of growths.
  while (msg.GetSize() < target) {
    ASSERT_TRUE(msg.AddInt(next++));
    if (msg.GetCapacity() != capacity) {
      EXPECT_GE(msg.GetCapacity(), 2 * capacity) << "growth at least doubles";
      capacity = msg.GetCapacity();
      ++growths;
    }
  }
  EXPECT_LE(growths, 14u);
  const std::string big(300000, 'x');
  // One add far larger than a single int follows the ints, and reading everything back checks that
  // no growth lost or reordered data.
  ASSERT_TRUE(msg.AddString(big.c_str()));
  RecvMsg reader(msg.GetData(), msg.GetSize());
  for (int32_t k = 0; k < next; ++k) ASSERT_EQ(reader.GetInt(), k) << "at " << k;
  EXPECT_EQ(std::string(reader.GetString()), big);
  EXPECT_EQ(reader.Remaining(), 0u);
  msg.ReSet();
  EXPECT_EQ(msg.GetSize(), 0u);
  EXPECT_EQ(msg.GetCapacity(), capacity) << "the buffer stays";
}

TEST(DebugWireTest, WriterOverACallersBufferRefusesWhatDoesNotFit) {
  // The writer must neither write past the caller's size nor reallocate
  // (free) memory it does not own.
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  {
    // The writer is given 10 of the 16 bytes, so the six bytes after them show any overrun.
    SendMsg msg(buffer, 10);
    ASSERT_TRUE(msg.AddInt(1));
    ASSERT_TRUE(msg.AddString("a"));  // 4 + 6 = 10: exactly full
    EXPECT_EQ(msg.GetData(), buffer);
#ifdef NDEBUG
    EXPECT_FALSE(msg.AddInt(2));
    EXPECT_FALSE(msg.AddString("b"));
    EXPECT_EQ(msg.ExtraBuf(1), nullptr);
#else
    EXPECT_DEATH(msg.AddInt(2), "does not fit");
#endif
    EXPECT_EQ(msg.GetSize(), 10u);
    EXPECT_EQ(msg.GetData(), buffer);
  }
  // The first ten bytes hold the int 1 and the string "a" (length 2, 'a', NUL); the last six are
  // still '#'.
  EXPECT_EQ(std::string(buffer, 10), std::string("\x01\x00\x00\x00\x02\x00\x00\x00" "a", 10));
  EXPECT_EQ(std::string(buffer + 10, 6), "######");
}

}  // namespace QM_FILE_ID
}  // namespace
