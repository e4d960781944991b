// A straight-line reader of a whole WebSocket byte stream, the reference
// that the frame ring (WebSocketRecvLoopBuf fed through Feed) is compared
// with: the messages it delivers, and whether the connection ends.
//
// Its rules, for a ring of `size` bytes (the size of its message table
// changes nothing):
// opcode 8, a length of 0 or above size end the connection once their
// header has arrived; a frame of size bytes or more (header included) never
// completes, and ends the connection once more than size bytes from its
// start have arrived.
#ifndef QM_HTTP_FUZZ_FRAME_REFERENCE_H
#define QM_HTTP_FUZZ_FRAME_REFERENCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "WebSocketRecvLoopBuf.h"

struct ReferenceMessage {
  int32_t opcode;
  std::string payload;
  bool operator==(const ReferenceMessage& other) const {
    return opcode == other.opcode && payload == other.payload;
  }
};

struct ReferenceOutcome {
  std::vector<ReferenceMessage> messages;
  bool ends = false;
};

inline ReferenceOutcome ReadFramesReference(const std::string& stream, int32_t size) {
  ReferenceOutcome out;
  size_t at = 0;
  for (;;) {
    const size_t left = stream.size() - at;
    if (left < 2) return out;
    const uint8_t first = static_cast<uint8_t>(stream[at]), second = static_cast<uint8_t>(stream[at + 1]);
    if ((first & 0x0F) == 8) {
      out.ends = true;
      return out;
    }
    const bool masked = (second & 0x80) != 0;
    const int32_t code = second & 0x7F;
    const size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
    const size_t header = 2 + extended + (masked ? 4 : 0);
    if (left < header) return out;
    uint64_t length = static_cast<uint64_t>(code);
    if (extended > 0) {
      length = 0;
      for (size_t i = 0; i < extended; ++i) length = length << 8 | static_cast<uint8_t>(stream[at + 2 + i]);
    }
    if (length < 1 || length > static_cast<uint64_t>(size)) {
      out.ends = true;
      return out;
    }
    const size_t total = header + static_cast<size_t>(length);
    if (total >= static_cast<size_t>(size)) {
      out.ends = left > static_cast<size_t>(size);
      return out;
    }
    if (left < total) return out;
    std::string payload = stream.substr(at + header, static_cast<size_t>(length));
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ stream[at + header - 4 + (i & 3)]);
    }
    out.messages.push_back(ReferenceMessage{first & 0x0F, payload});
    at += total;
  }
}

// What ring delivers of stream handed over in reads of the given sizes (the
// bytes after the last one form one more read), as the connection layer
// hands each read over; no read follows the end of the connection.
inline ReferenceOutcome ReadFramesRing(WebSocketRecvLoopBuf& ring, const std::string& stream,
                                       const std::vector<size_t>& reads) {
  ReferenceOutcome out;
  auto keep = [](void* context, int32_t opcode, const char* payload, int32_t len) {
    static_cast<ReferenceOutcome*>(context)->messages.push_back(
        ReferenceMessage{opcode, std::string(payload, static_cast<size_t>(len))});
    return true;
  };
  size_t at = 0;
  for (size_t i = 0; i <= reads.size() && at < stream.size(); ++i) {
    const size_t n = i < reads.size() && reads[i] < stream.size() - at ? reads[i] : stream.size() - at;
    if (!ring.Feed(stream.data() + at, static_cast<int32_t>(n), keep, &out)) {
      out.ends = true;
      return out;
    }
    at += n;
  }
  return out;
}

#endif  // QM_HTTP_FUZZ_FRAME_REFERENCE_H
