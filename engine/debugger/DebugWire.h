// DebugWire: the frames spoken between the engine's debugger and a debugger
// client, and the writer and reader of their fields.
//
// A frame is an int32 payload length, an int32 kind and the payload. The
// payload is a plain run of fields without names:
//   int32 / float   4 bytes (two's complement / IEEE-754 single bits)
//   int64           8 bytes, low word first
//   string          int32 n = text bytes + 1, the text, one NUL
//   byte block      int32 n, n bytes
//   wide string     int32 n = 4 * (characters + 1), 4-byte units, a 4-byte 0
// Every number is little-endian on the wire whatever the host is: fields are
// written and read byte by byte (shifts and memcpy), never through a cast
// pointer, so alignment and byte order of the host never matter.
//
// The reader (RecvMsg) reads bytes that came from the network: it never reads
// past its payload, whatever the lengths inside it say; a missing or
// malformed field reads as 0, 0.0, "" or null as each getter states.
#ifndef QM_ENGINE_DEBUGGER_DEBUGWIRE_H
#define QM_ENGINE_DEBUGGER_DEBUGWIRE_H

#include <cstddef>
#include <cstdint>
#include <string>

// Frame kinds. Engine to client: hello, root, break, error, value, stack;
// client to engine: hello reply (kHello), the commands 3..10, and -1, which
// ends a connection.
enum DebugMsgKind : int32_t {
  DEBUG_MSG_END = -1,
  DEBUG_MSG_HELLO = 1,
  DEBUG_MSG_ROOT = 2,
  DEBUG_MSG_ADD_BREAK_POINT = 3,
  DEBUG_MSG_CLEAR_BREAK_POINT = 4,
  DEBUG_MSG_GO = 5,
  DEBUG_MSG_NEXT = 6,
  DEBUG_MSG_STEP = 7,
  DEBUG_MSG_STEP_OUT = 8,
  DEBUG_MSG_EVALUATE = 9,
  DEBUG_MSG_STACK_REQUEST = 10,
  DEBUG_MSG_BREAK = 12,
  DEBUG_MSG_ERROR = 13,
  DEBUG_MSG_VALUE = 14,
  DEBUG_MSG_STACK = 15,
};

// The protocol version the hello frame announces.
inline constexpr char kDebugProtocolVersion[] = "0.3";
// Bytes of a frame before its payload.
inline constexpr size_t kDebugFrameHeaderSize = 8;

// The growable writer of one payload.
//
// An owned buffer starts at the capacity given (100 bytes by default) and,
// when a field of s bytes does not fit, grows to 2 * max(capacity, s) with its
// contents kept, so a payload costs a logarithmic number of reallocations.
// A writer over a caller's buffer never reallocates (the memory is not its
// own): a field that does not fit is refused whole, and asserted in debug
// builds, since the caller promised to stay within the size.
// Every Add answers whether the field was appended; a refused field leaves
// the contents as they were. Not thread-safe: one writer per payload.
class SendMsg {
 public:
  static constexpr size_t kDefaultCapacity = 100;

  SendMsg() : SendMsg(kDefaultCapacity) {}
  explicit SendMsg(size_t capacity);
  // Over buffer[0, size): neither owned nor freed.
  SendMsg(char* buffer, size_t size);
  ~SendMsg();
  SendMsg(const SendMsg&) = delete;
  SendMsg& operator=(const SendMsg&) = delete;

  bool AddInt(int32_t value);
  bool AddInt64(int64_t value);
  bool AddFloat(float value);
  // The text up to its first NUL; null writes the empty string.
  bool AddString(const char* text);
  // A byte block of n bytes (n < 0 is refused).
  bool AddBytes(const void* bytes, int32_t n);
  // The characters up to the first 0 as 4-byte units; null writes none.
  bool AddWidestr(const wchar_t* text);
  // Raw bytes without a length.
  bool MsgUnite(const void* bytes, size_t n);
  // Room for n more bytes: the write position, or null when refused. The
  // bytes are not counted as written.
  char* ExtraBuf(size_t n);

  const char* GetData() const { return m_buffer; }
  size_t GetSize() const { return m_size; }
  size_t GetCapacity() const { return m_capacity; }
  char* GetNow() { return m_buffer + m_size; }
  // Forgets the contents; the buffer stays.
  void ReSet() { m_size = 0; }

 private:
  // Makes room for n more bytes; growth at least to 2 * max(capacity, floor).
  bool Reserve(size_t n, size_t floor);
  bool Append(const void* bytes, size_t n, size_t floor);

  size_t m_size = 0;      // bytes written
  size_t m_capacity = 0;  // bytes the buffer holds
  char* m_buffer = nullptr;
  bool m_owned = false;   // malloc'ed by this writer, freed with it
};

// The reader over one received payload. The payload is not owned (it must
// outlive the reader) unless AutoDel hands it over. The cursor only moves
// forward and never passes the end.
class RecvMsg {
 public:
  RecvMsg(const char* payload, size_t length) : m_start(payload), m_cursor(payload), m_end(payload + length) {}
  ~RecvMsg();
  // A move hands an owned payload on; copies would free it twice.
  RecvMsg(RecvMsg&& other) noexcept;
  RecvMsg(const RecvMsg&) = delete;
  RecvMsg& operator=(const RecvMsg&) = delete;
  RecvMsg& operator=(RecvMsg&&) = delete;

  // The reader takes the payload over and frees it with itself; the payload
  // must then come from malloc.
  void AutoDel() { m_owned = true; }

  // The next int32 / float; 0 with the cursor unchanged when fewer than 4
  // bytes remain.
  int32_t GetInt();
  float GetFloat();
  // The next int64; 0 with the cursor unchanged when fewer than 8 bytes remain.
  int64_t GetInt64();
  // The next string, pointing into the payload. "" with the cursor unchanged
  // when fewer than 4 bytes remain, n <= 0, or n exceeds the bytes after the
  // length; "" with the cursor past the length alone when the last of the n
  // bytes is not NUL; otherwise the text, the cursor past the field.
  const char* GetString();
  // The next byte block. Null, n unchanged, when fewer than 4 bytes remain;
  // else n := the stored length, and null with the cursor unchanged when n
  // exceeds the bytes that follow, null with the cursor past the length when
  // n <= 0, otherwise its first byte, the cursor past the block.
  const char* GetBytes(int32_t& n);
  // The next int32 without moving (0 when fewer than 4 bytes remain).
  int32_t ReadInt() const;

  const char* GetData() const { return m_cursor; }
  const char* Copy() const { return m_start; }
  size_t GetLen() const { return static_cast<size_t>(m_end - m_start); }
  // The length less the 4 bytes of a leading int32 (negative for a payload
  // shorter than that).
  int64_t GetDataLen() const { return static_cast<int64_t>(GetLen()) - 4; }
  size_t Remaining() const { return static_cast<size_t>(m_end - m_cursor); }
  bool IsOver() const { return Remaining() < 4; }
  void ReSet() { m_cursor = m_start; }

 private:
  const char* m_start;
  const char* m_cursor;
  const char* m_end;
  bool m_owned = false;  // AutoDel: freed with the reader
};

// One whole frame: header (payload length, kind) and the payload bytes.
std::string DebugFrame(int32_t kind, const char* payload, size_t size);
inline std::string DebugFrame(int32_t kind, const SendMsg& payload) {
  return DebugFrame(kind, payload.GetData(), payload.GetSize());
}

// Payloads of the engine's messages (appended to out).
void WriteHello(SendMsg& out);
void WriteRoot(SendMsg& out, const char* root);
void WriteBreak(SendMsg& out, const char* file, const char* function, int32_t line, const char* debugPath,
                int32_t threadId);

#endif  // QM_ENGINE_DEBUGGER_DEBUGWIRE_H
