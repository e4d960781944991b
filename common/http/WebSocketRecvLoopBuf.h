// WebSocketRecvLoopBuf: reassembles the incoming WebSocket frames of one
// connection and queues each complete one as a message.
//
// Bytes are stored in a ring of `size` bytes, each Put contiguously (as the
// TCP send ring stores its chunks); frames are parsed as their bytes arrive
// and delivered as pointers into the byte area, unmasked in place. A frame
// that runs past the ring's data end has its continuation copied once into
// the overflow area behind the data end, so every payload is contiguous.
//
// Reader rules: opcode 8 (close), or a payload length of 0 or above the limit
// (the ring size; a 64-bit length is compared before any narrowing) is a
// protocol error; FIN and the reserved bits are ignored, fragments are
// messages of their own.
// A complete frame that finds the message table full is held: its bytes stay
// in the ring unparsed, and Resume parses on once messages were erased. So
// any number of frames may arrive in one read, and the memory stays the
// ring and the table.
// A frame whose bytes (header included) fill the whole ring never completes.
// Once the ring knows which end of the connection it reads (SetRole), a
// frame that breaks the protocol is a protocol error as well: a client's
// frame without a mask or a server's with one, reserved bits (no extension
// is ever agreed), an unknown opcode, a control frame that is fragmented or
// longer than 125 bytes, a continuation with no message begun, or a new
// message while one is still in fragments.
//
// Positions are offsets into the byte area:
//  - consumed: the oldest byte not yet released; write: where the next byte
//    goes; data end: where ring data stops before wrapping (size unless a Put
//    left the tail unused); parse: the next unparsed frame;
//  - wrapped (used > 0 and write <= consumed): the stored bytes lie in
//    [consumed, data end) followed by [0, write).
// Not thread-safe: the connection's slot lock guards it.
#ifndef QM_HTTP_WEB_SOCKET_RECV_LOOP_BUF_H
#define QM_HTTP_WEB_SOCKET_RECV_LOOP_BUF_H

#include <cstdint>
#include <memory>

class WebSocketRecvLoopBuf {
 public:
  static constexpr int32_t kNothing = 0;   // no message completed by this Put
  static constexpr int32_t kMessages = 1;  // at least one did
  static constexpr int32_t kRefused = 2;   // the connection must end

  // Receives a delivered message; false ends the delivery (and the connection).
  using Deliver = bool (*)(void* context, int32_t opcode, const char* payload, int32_t len);

  // Which end reads: kAny checks nothing beyond the reader rules above.
  enum class Role { kAny, kServer, kClient };

  WebSocketRecvLoopBuf(int32_t size, int32_t maxMsgs);

  WebSocketRecvLoopBuf(const WebSocketRecvLoopBuf&) = delete;
  WebSocketRecvLoopBuf& operator=(const WebSocketRecvLoopBuf&) = delete;

  // Stores len bytes and parses what they complete, up to a full table:
  // kNothing, kMessages, or kRefused when they do not fit or a frame is bad
  // (the messages completed before the bad frame stay queued).
  int32_t Put(const char* data, int32_t len);
  // Parses on where a full table held the parsing back: results as Put's.
  int32_t Resume();
  // A complete frame waits for room in the table.
  bool Held() const { return m_held; }
  // The oldest queued message; false when none.
  bool Get(char*& payload, int32_t& opcode, int32_t& len);
  // Releases the oldest message; false when none.
  bool Erase();
  void Clear();
  void SetRole(Role role) { m_role = role; }
  bool IsFull() const { return m_used >= m_size || m_queued >= m_capacity; }
  bool IsEmpty() const { return m_queued == 0; }
  // The most bytes one Put takes now without leaving ring room unused.
  int32_t Room() const;

  // Hands len received bytes over in pieces that fit, delivering and
  // releasing the messages each piece completes (held frames included)
  // before the next; false when
  // the connection must end: a refused piece (after the messages completed
  // before the refusal were delivered), no room left for bytes that remain
  // (a frame larger than the ring), or deliver answering false.
  bool Feed(const char* data, int32_t len, Deliver deliver, void* context);

  // A frame broke the protocol for this ring's role (see SetRole): the
  // connection is failed with a close frame, not just dropped. Kept until
  // the ring is destroyed.
  bool BrokeProtocol() const { return m_brokeProtocol; }

  int32_t Used() const { return m_used; }
  int32_t Queued() const { return m_queued; }

 private:
  enum class Parsed { kMade, kIncomplete, kHeld, kError };
  struct Entry {
    int32_t payload;  // offset of the payload in the byte area
    int32_t opcode;
    uint32_t length;  // payload length, the mask flag in bit 31
    int32_t total;    // header and payload bytes in the ring
    int32_t next;     // the ring offset after the frame
  };

  bool Wrapped() const { return m_used > 0 && m_write <= m_consumed; }
  // Byte k of the unparsed data (k < m_unparsed).
  uint8_t At(int32_t k, int32_t contiguous) const;
  Parsed ParseFrame();
  // Parses frames from the parse position until one is incomplete or held.
  int32_t ParseStored();
  // The first two header bytes obey the protocol for this ring's role.
  bool FrameAllowed(uint8_t first, uint8_t second) const;

  int32_t m_parse = 0;
  std::unique_ptr<char[]> m_buffer;  // 2 * size + 20 bytes: the ring, then the overflow area
  int32_t m_size;
  int32_t m_limit;  // the largest payload accepted
  int32_t m_used = 0;
  int32_t m_capacity;
  int32_t m_queued = 0;
  int32_t m_readIndex = 0;
  int32_t m_writeIndex = 0;
  std::unique_ptr<Entry[]> m_table;
  int32_t m_write = 0;
  int32_t m_consumed = 0;
  int32_t m_dataEnd;
  int32_t m_unparsed = 0;  // stored bytes from the parse position on
  Role m_role = Role::kAny;
  bool m_inFragments = false;  // a data message awaits its continuation frames
  bool m_held = false;         // parsing stopped at a complete frame: the table was full
  bool m_brokeProtocol = false;
};

#endif  // QM_HTTP_WEB_SOCKET_RECV_LOOP_BUF_H
