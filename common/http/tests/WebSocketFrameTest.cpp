// The frame format: frames built for sending, and the frame ring against the
// table of its edge cases and against the straight-line reference reader on
// generated streams cut at random read boundaries.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "FrameReference.h"
#include "WebSocketModule.h"
#include "WebSocketRecvLoopBuf.h"

namespace {
namespace QM_FILE_ID {

constexpr int32_t kRing = 4096;  // the default receive length
constexpr int32_t kMessages = 128;

// A frame as a peer may write it. length < 0: the payload's own length;
// form: 0 the shortest length form, 126 or 127 a longer one.
std::string Frame(int opcode, const std::string& payload, bool masked, int64_t length = -1, int form = 0,
                  uint32_t key = 0x11223344u) {
  const uint64_t n = length < 0 ? payload.size() : static_cast<uint64_t>(length);
  if (form == 0) form = n <= 125 ? 0 : n <= 65535 ? 126 : 127;
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (form == 0) {
    out += static_cast<char>(maskBit | static_cast<char>(n));
  } else if (form == 126) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> (56 - 8 * i));
  }
  std::string body = payload;
  if (masked) {
    const char bytes[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                           static_cast<char>(key)};
    out.append(bytes, 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ bytes[i & 3]);
  }
  return out + body;
}

std::string Text(size_t n, char seed = 'a') {
  std::string out(n, ' ');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 23);
  return out;
}

std::string Repeat(const std::string& frame, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

TEST(WebSocketFrameTest, BuildsTheShortestFormAndMasksReversibly) {
  struct Case {
    int len;
    bool mask;
    size_t frameSize;
    std::string lengthBytes;  // byte 1 (mask bit cleared) and the extended length
  };
  const Case cases[] = {
      {1, false, 3, std::string("\x01", 1)},
      {125, false, 127, std::string("\x7d", 1)},
      {125, true, 131, std::string("\x7d", 1)},
      {126, false, 130, std::string("\x7e\x00\x7e", 3)},
      {65535, false, 65539, std::string("\x7e\xff\xff", 3)},
      {65536, true, 65550, std::string("\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
      {70000, false, 70010, std::string("\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string payload = Text(static_cast<size_t>(c.len));
    std::vector<char> frame;
    ASSERT_TRUE(BuildWebSocketFrame(2, payload.data(), c.len, c.mask, frame));
    ASSERT_EQ(frame.size(), c.frameSize);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);
    EXPECT_EQ((static_cast<uint8_t>(frame[1]) & 0x80) != 0, c.mask);
    std::string lengthBytes(frame.begin() + 1, frame.begin() + 1 + static_cast<long>(c.lengthBytes.size()));
    lengthBytes[0] = static_cast<char>(lengthBytes[0] & 0x7F);
    EXPECT_EQ(lengthBytes, c.lengthBytes);
    // The reference reader unmasks it back to the payload.
    const ReferenceOutcome read = ReadFramesReference(std::string(frame.begin(), frame.end()), INT32_MAX);
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].opcode, 2);
    EXPECT_EQ(read.messages[0].payload, payload);
  }
  // Two masked frames of the same payload use different keys.
  std::vector<char> a, b;
  const std::string payload(64, 'x');
  ASSERT_TRUE(BuildWebSocketFrame(1, payload.data(), 64, true, a));
  ASSERT_TRUE(BuildWebSocketFrame(1, payload.data(), 64, true, b));
  EXPECT_NE(a, b);
  // Refused: nothing to send, or a frame beyond an int.
  std::vector<char> none;
  EXPECT_FALSE(BuildWebSocketFrame(1, payload.data(), 0, false, none));
  EXPECT_FALSE(BuildWebSocketFrame(1, payload.data(), -5, false, none));
  EXPECT_FALSE(BuildWebSocketFrame(1, payload.data(), INT_MAX - 5, false, none));
  EXPECT_TRUE(none.empty());
}

// The ring as the connection layer uses it (4096 bytes, a table of 128
// messages), fed one read at a time.
TEST(WebSocketFrameTest, RingEdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<ReferenceMessage> delivered;
    bool ends;
  };
  const std::string text200 = Text(200);
  const std::string masked200 = Frame(1, text200, true);
  // A frame of 4000 bytes, then one of 93 and the first 3 header bytes of a
  // masked 200-byte frame fill the ring to its end: that header continues
  // at the start.
  const std::string fill = Frame(2, Text(3992, 'A'), true);
  const std::string mid = Frame(2, Text(91, 'b'), false);
  std::vector<ReferenceMessage> split = {{2, Text(3992, 'A')}, {2, Text(91, 'b')}, {1, text200}};
  std::vector<ReferenceMessage> oneByte128;
  for (int i = 0; i < 128; ++i) oneByte128.push_back({1, "z"});
  std::vector<ReferenceMessage> oneByte129 = oneByte128, oneByte300 = oneByte128;
  oneByte129.push_back({1, "z"});
  oneByte300.resize(300, {1, "z"});
  std::string burst;
  std::vector<ReferenceMessage> burstMessages;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = std::to_string(10 + i % 90);
    burst += Frame(1, text, true);
    burstMessages.push_back({1, text});
  }
  const Case cases[] = {
      {"masked 200-byte text", {masked200}, {{1, text200}}, false},
      {"length bytes 00 c8", {masked200.substr(0, 4)}, {}, false},
      {"split across two reads", {masked200.substr(0, 100), masked200.substr(100)}, {{1, text200}}, false},
      {"header split across the data end", {fill, mid + masked200.substr(0, 3), masked200.substr(3)}, split, false},
      {"4-byte ping", {Frame(9, "ping", false)}, {{9, "ping"}}, false},
      {"empty ping", {Frame(9, "", false)}, {}, true},
      {"empty text after a message", {Frame(1, "a", false) + Frame(1, "", true)}, {{1, "a"}}, true},
      {"close", {Frame(1, "a", false) + Frame(8, "\x03\xe8", false)}, {{1, "a"}}, true},
      {"close without a status", {Frame(8, "", false)}, {}, true},
      {"4087 masked payload bytes", {Frame(2, Text(4087), true)}, {{2, Text(4087)}}, false},
      {"4088 never complete", {Frame(2, Text(4088), true)}, {}, false},
      {"4088 then more data", {Frame(2, Text(4088), true), "x"}, {}, true},
      {"4097 announced", {Frame(2, "", false, 4097).substr(0, 4)}, {}, true},
      {"64-bit length 2^32 + 16", {Frame(2, "", false, (int64_t{1} << 32) + 16) + Text(16)}, {}, true},
      {"64-bit length 2^63 + 16", {Frame(2, "", false, INT64_MIN + 16) + Text(16)}, {}, true},
      {"64-bit length of 16 bytes", {Frame(2, Text(16), false, -1, 127)}, {{2, Text(16)}}, false},
      {"128 one-byte frames", {Repeat(Frame(1, "z", false), 128)}, oneByte128, false},
      // Past the table: the rest wait in the ring until messages have gone.
      {"129 one-byte frames", {Repeat(Frame(1, "z", false), 129)}, oneByte129, false},
      {"1000 masked two-byte frames in one read", {burst}, burstMessages, false},
      {"a bad frame after 300 good ones", {Repeat(Frame(1, "z", false), 300) + Frame(8, "", false)}, oneByte300, true},
      {"reserved bits and FIN ignored", {std::string("\x71\x01q", 3) + std::string("\x02\x01r", 3)},
       {{1, "q"}, {2, "r"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketRecvLoopBuf ring(kRing, kMessages);
    ReferenceOutcome got;
    for (const std::string& read : c.reads) {
      const ReferenceOutcome part = ReadFramesRing(ring, read, {});
      got.messages.insert(got.messages.end(), part.messages.begin(), part.messages.end());
      if (part.ends) {
        got.ends = true;
        break;
      }
    }
    ASSERT_EQ(got.messages.size(), c.delivered.size());
    for (size_t i = 0; i < got.messages.size(); ++i) {
      EXPECT_EQ(got.messages[i].opcode, c.delivered[i].opcode) << i;
      EXPECT_TRUE(got.messages[i].payload == c.delivered[i].payload) << i;
    }
    EXPECT_EQ(got.ends, c.ends);
  }
}

// A sender faster than one frame per read: reads of the core's buffer size
// land while a partial frame is held, so a read does not fit the free room
// in one piece; every frame must still arrive, in order.
TEST(WebSocketFrameTest, TenThousandFramesInFullReadsAllArrive) {
  std::string stream;
  for (int i = 0; i < 10000; ++i) stream += Frame(1, Text(200, static_cast<char>('a' + i % 20)), true, -1, 0, 0x9e3779b9u * static_cast<uint32_t>(i));
  WebSocketRecvLoopBuf ring(kRing, kMessages);
  const ReferenceOutcome got = ReadFramesRing(ring, stream, std::vector<size_t>(stream.size() / 4096 + 1, 4096));
  EXPECT_FALSE(got.ends);
  ASSERT_EQ(got.messages.size(), 10000u);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(got.messages[static_cast<size_t>(i)].payload, Text(200, static_cast<char>('a' + i % 20))) << i;
  }
  EXPECT_EQ(ring.Used(), 0);
  EXPECT_FALSE(ring.IsFull());
}

// A peer that writes lengths in a longer form than needed: the ring releases
// the bytes each frame really took.
TEST(WebSocketFrameTest, LongerLengthFormsReleaseTheirWholeHeader) {
  const std::string stream = Repeat(Frame(1, "hello", true, -1, 127), 3000) + Repeat(Frame(2, "hi", false, -1, 126), 3000);
  WebSocketRecvLoopBuf ring(kRing, kMessages);
  const ReferenceOutcome got = ReadFramesRing(ring, stream, std::vector<size_t>(stream.size() / 500 + 1, 500));
  EXPECT_FALSE(got.ends);
  EXPECT_EQ(got.messages.size(), 6000u);
  EXPECT_EQ(ring.Used(), 0);
}

// Fixed-seed streams of generated frames, cut at random read boundaries,
// give what the reference reader gives, up to the end both predict.
TEST(WebSocketFrameTest, RingEqualsTheReferenceOnGeneratedStreams) {
  std::mt19937 random(20261215);
  const int32_t sizes[] = {16, 64, 300, 4096};
  int ended = 0;
  for (int round = 0; round < 600; ++round) {
    const int32_t size = sizes[round % 4];
    auto pick = [&](int64_t low, int64_t high) {
      return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    std::string stream;
    const int frames = static_cast<int>(pick(1, 60));
    for (int i = 0; i < frames; ++i) {
      const int kind = static_cast<int>(pick(0, 99));
      int opcode = static_cast<int>(pick(0, 15));
      if (opcode == 8 && kind > 2) opcode = 1;
      int64_t length = kind < 70 ? pick(1, size / 8 + 1) : pick(1, size);
      if (kind == 3) length = 0;
      if (kind == 4) length = size + pick(1, 3);
      const int form = kind >= 90 ? (kind % 2 == 0 ? 126 : 127) : 0;
      const std::string payload = length > 0 && length <= size ? Text(static_cast<size_t>(length), static_cast<char>('a' + i % 20)) : "";
      stream += Frame(opcode, payload, pick(0, 1) == 1, length, form, static_cast<uint32_t>(random()));
    }
    std::vector<size_t> reads;
    for (size_t at = 0; at < stream.size();) {
      const size_t n = static_cast<size_t>(pick(1, round % 3 == 0 ? 7 : 2 * size));
      reads.push_back(n);
      at += n;
    }
    SCOPED_TRACE(round);
    // The table's size changes when messages are parsed, never which.
    const int32_t tables[] = {1, 2, 7, kMessages, size};
    WebSocketRecvLoopBuf ring(size, tables[round / 4 % 5]);
    const ReferenceOutcome expected = ReadFramesReference(stream, size);
    const ReferenceOutcome got = ReadFramesRing(ring, stream, reads);
    ASSERT_EQ(got.ends, expected.ends);
    ASSERT_EQ(got.messages.size(), expected.messages.size());
    for (size_t i = 0; i < got.messages.size(); ++i) ASSERT_TRUE(got.messages[i] == expected.messages[i]) << i;
    ended += got.ends ? 1 : 0;
  }
  // Both kinds of outcome were exercised.
  EXPECT_GT(ended, 50);
  EXPECT_LT(ended, 550);
}

}  // namespace QM_FILE_ID
}  // namespace
