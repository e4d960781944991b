#include "WebSocketRecvLoopBuf.h"

#include <cstring>

namespace {

constexpr int32_t kOverflowSlack = 20;
constexpr uint32_t kMaskFlag = 0x80000000u;

}  // namespace

WebSocketRecvLoopBuf::WebSocketRecvLoopBuf(int32_t size, int32_t maxMsgs)
    : m_buffer(new char[static_cast<size_t>(size > 0 ? size : 0) * 2 + kOverflowSlack]),
      m_size(size > 0 ? size : 0),
      m_limit(m_size),
      m_capacity(maxMsgs > 0 ? maxMsgs : 1),
      m_table(new Entry[static_cast<size_t>(m_capacity)]),
      m_dataEnd(m_size) {}

void WebSocketRecvLoopBuf::Clear() {
  m_parse = m_write = m_consumed = 0;
  m_dataEnd = m_size;
  m_used = m_unparsed = 0;
  m_queued = m_readIndex = m_writeIndex = 0;
  m_inFragments = false;
  m_held = false;
}

int32_t WebSocketRecvLoopBuf::Room() const {
  if (m_used == 0) return m_size;
  if (m_used >= m_size) return 0;
  // Unwrapped, only the tail: filled to its end, the ring wraps without
  // leaving bytes unused.
  return Wrapped() ? m_consumed - m_write : m_size - m_write;
}

int32_t WebSocketRecvLoopBuf::Put(const char* data, int32_t len) {
  if (len < 0 || m_used >= m_size || m_size - m_used < len) return kRefused;
  if (len == 0) return kNothing;
  if (m_used == 0 && m_queued == 0) Clear();
  char* base = m_buffer.get();
  if (Wrapped()) {
    if (m_consumed - m_write < len) return kRefused;
    std::memcpy(base + m_write, data, static_cast<size_t>(len));
    m_write += len;
  } else {
    m_dataEnd = m_size;
    if (m_size - m_write < len) {
      // The tail cannot hold the bytes: they go to the start, and the data
      // end marks where the tail's bytes stop.
      if (m_consumed < len) return kRefused;
      m_dataEnd = m_write;
      m_write = 0;
      if (m_parse == m_dataEnd) m_parse = 0;
    }
    std::memcpy(base + m_write, data, static_cast<size_t>(len));
    m_write += len;
    if (m_write == m_dataEnd) m_write = 0;
  }
  m_used += len;
  m_unparsed += len;
  return ParseStored();
}

int32_t WebSocketRecvLoopBuf::Resume() { return ParseStored(); }

int32_t WebSocketRecvLoopBuf::ParseStored() {
  m_held = false;
  bool made = false;
  for (;;) {
    switch (ParseFrame()) {
      case Parsed::kMade:
        made = true;
        continue;
      case Parsed::kHeld:
        m_held = true;
        return made ? kMessages : kNothing;
      case Parsed::kIncomplete:
        return made ? kMessages : kNothing;
      case Parsed::kError:
        return kRefused;
    }
  }
}

uint8_t WebSocketRecvLoopBuf::At(int32_t k, int32_t contiguous) const {
  const int32_t at = k < contiguous ? m_parse + k : k - contiguous;
  return static_cast<uint8_t>(m_buffer[static_cast<size_t>(at)]);
}

bool WebSocketRecvLoopBuf::FrameAllowed(uint8_t first, uint8_t second) const {
  const bool final = (first & 0x80) != 0;
  const int32_t opcode = first & 0x0F;
  if ((first & 0x70) != 0) return false;
  // Clients mask every frame, servers none.
  if (((second & 0x80) != 0) != (m_role == Role::kServer)) return false;
  if (opcode >= 8) return (opcode == 9 || opcode == 10) && final && (second & 0x7F) <= 125;
  if (opcode > 2) return false;
  return (opcode == 0) == m_inFragments;
}

WebSocketRecvLoopBuf::Parsed WebSocketRecvLoopBuf::ParseFrame() {
  const int32_t available = m_unparsed;
  if (available < 2) return Parsed::kIncomplete;
  // The bytes that lie in one piece from the parse position; the rest
  // continue at the start.
  const bool inTail = Wrapped() && m_parse >= m_consumed;
  const int32_t contiguous = inTail && m_dataEnd - m_parse < available ? m_dataEnd - m_parse : available;
  const uint8_t first = At(0, contiguous), second = At(1, contiguous);
  const int32_t opcode = first & 0x0F;
  if (opcode == 8) return Parsed::kError;
  if (m_role != Role::kAny && !FrameAllowed(first, second)) {
    m_brokeProtocol = true;
    return Parsed::kError;
  }
  const bool masked = (second & 0x80) != 0;
  const int32_t code = second & 0x7F;
  const int32_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
  const int32_t header = 2 + lengthBytes + (masked ? 4 : 0);
  if (available < header) return Parsed::kIncomplete;
  uint64_t length = static_cast<uint64_t>(code);
  if (lengthBytes > 0) {
    length = 0;
    for (int32_t i = 0; i < lengthBytes; ++i) length = length << 8 | At(2 + i, contiguous);
  }
  // Compared as read: a 64-bit length must not wrap to a small one.
  if (length < 1 || length > static_cast<uint64_t>(m_limit)) return Parsed::kError;
  const int32_t len = static_cast<int32_t>(length);
  const int32_t total = header + len;
  // A frame that fills the ring to its last byte is never completed: the
  // ring refuses the next bytes.
  if (total >= m_size || available < total) return Parsed::kIncomplete;
  // The frame stays in the ring until a message leaves the table.
  if (m_queued >= m_capacity) return Parsed::kHeld;

  char* base = m_buffer.get();
  int32_t payload;
  int32_t next;
  if (header >= contiguous) {
    // The header reaches the data end: the payload lies at the start.
    payload = header - contiguous;
    next = total - contiguous;
  } else {
    payload = m_parse + header;
    if (total > contiguous) {
      // The payload crosses the data end: its continuation follows it in
      // the overflow area.
      std::memcpy(base + m_dataEnd, base, static_cast<size_t>(total - contiguous));
      next = total - contiguous;
    } else {
      next = total == contiguous && inTail ? 0 : m_parse + total;
    }
  }
  if (payload + len > 2 * m_size + kOverflowSlack) return Parsed::kError;
  if (masked) {
    uint8_t key[4];
    for (int32_t i = 0; i < 4; ++i) key[i] = At(header - 4 + i, contiguous);
    char* bytes = base + payload;
    for (int32_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i & 3]);
  }
  m_table[static_cast<size_t>(m_writeIndex)] =
      Entry{payload, opcode, static_cast<uint32_t>(len) | (masked ? kMaskFlag : 0u), total, next};
  m_writeIndex = m_writeIndex + 1 == m_capacity ? 0 : m_writeIndex + 1;
  ++m_queued;
  if (opcode < 8) m_inFragments = (first & 0x80) == 0;
  m_unparsed -= total;
  m_parse = next;
  return Parsed::kMade;
}

bool WebSocketRecvLoopBuf::Get(char*& payload, int32_t& opcode, int32_t& len) {
  if (m_queued == 0) return false;
  const Entry& entry = m_table[static_cast<size_t>(m_readIndex)];
  payload = m_buffer.get() + entry.payload;
  opcode = entry.opcode;
  len = static_cast<int32_t>(entry.length & ~kMaskFlag);
  return true;
}

bool WebSocketRecvLoopBuf::Erase() {
  if (m_queued == 0) return false;
  const Entry& entry = m_table[static_cast<size_t>(m_readIndex)];
  // The frame's own header length: a peer that did not use the shortest
  // length form must not make the ring look fuller than it is.
  m_used -= entry.total;
  // Back at the start: the tail is released whole.
  if (entry.next < m_consumed) m_dataEnd = m_size;
  m_consumed = entry.next;
  m_readIndex = m_readIndex + 1 == m_capacity ? 0 : m_readIndex + 1;
  --m_queued;
  if (m_used <= 0 && m_queued == 0) Clear();
  return true;
}

bool WebSocketRecvLoopBuf::Feed(const char* data, int32_t len, Deliver deliver, void* context) {
  bool refused = false;
  for (;;) {
    char* payload;
    int32_t opcode, size;
    while (Get(payload, opcode, size)) {
      const bool go = deliver(context, opcode, payload, size);
      Erase();
      if (!go) return false;
    }
    if (refused) return false;
    // Frames a full table held back come before any new byte.
    if (m_held) {
      refused = Resume() == kRefused;
      continue;
    }
    if (len == 0) return true;
    const int32_t room = Room();
    if (room <= 0) return false;
    const int32_t piece = len < room ? len : room;
    refused = Put(data, piece) == kRefused;
    data += piece;
    len -= piece;
  }
}
