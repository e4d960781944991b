/*
 * Encodes and decodes the debugger's message fields, with every integer written and read
 * little-endian through PutU32 and GetU32, whatever the host's byte order. SendMsg appends fields
 * either to a buffer it owns and grows or to a caller's fixed buffer that it never grows, and each
 * Add reports whether the field fit. RecvMsg reads fields back from a cursor and returns 0, "" or
 * null instead of reading past the end. DebugFrame puts a size-and-kind header in front of a
 * finished payload, and the Write functions lay out particular messages field by field.
 */
#include "DebugWire.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Lengths travel as 32-bit signed counts, so no field may reach INT32_MAX bytes.
constexpr size_t kMaxField = static_cast<size_t>(std::numeric_limits<int32_t>::max());

void PutU32(unsigned char* out, uint32_t value) {
  // The least significant byte goes first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetU32(const char* in) {
  unsigned char bytes[4];
  // Copying into a local array avoids an unaligned multi-byte load from the cursor.
  std::memcpy(bytes, in, sizeof bytes);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

// ---- SendMsg ----------------------------------------------------------------------

SendMsg::SendMsg(size_t capacity) {
  // At least one byte is allocated so that malloc(0) is never called, yet a requested capacity of
  // 0 still records capacity 0, so the first field grows the buffer.
  m_buffer = static_cast<char*>(std::malloc(std::max<size_t>(capacity, 1)));
  m_capacity = m_buffer != nullptr ? capacity : 0;
  m_owned = m_buffer != nullptr;
}

// A caller's buffer is used without ownership: it is never freed or reallocated, and a field that
// does not fit fails.
SendMsg::SendMsg(char* buffer, size_t size) : m_capacity(buffer != nullptr ? size : 0), m_buffer(buffer) {}

SendMsg::~SendMsg() {
  if (m_owned) std::free(m_buffer);
}

bool SendMsg::Reserve(size_t n, size_t floor) {
  if (n <= m_capacity - m_size) return true;
  if (!m_owned) {
    assert(false && "a field does not fit the caller's buffer");
    return false;
  }
  // Example: an owned buffer of capacity 0 adding an int (n 4, floor 4) gets base 4 and grows to 8
  // bytes.
  const size_t base = std::max({m_capacity, floor, n});
  // Growth whose doubled size would overflow size_t is refused.
  if (base > std::numeric_limits<size_t>::max() / 2 - m_size) return false;
  // Doubling what is needed keeps growth geometric however large the field.
  const size_t grown = std::max(2 * base, m_size + n);
  char* moved = static_cast<char*>(std::realloc(m_buffer, grown));
  if (moved == nullptr) return false;
  m_buffer = moved;
  m_capacity = grown;
  return true;
}

bool SendMsg::Append(const void* bytes, size_t n, size_t floor) {
  if (!Reserve(n, floor)) return false;
  // The copy is skipped for n 0, so a null bytes pointer is never passed to memcpy.
  if (n > 0) std::memcpy(m_buffer + m_size, bytes, n);
  m_size += n;
  return true;
}

bool SendMsg::AddInt(int32_t value) {
  unsigned char bytes[4];
  PutU32(bytes, static_cast<uint32_t>(value));
  return Append(bytes, sizeof bytes, 4);
}

bool SendMsg::AddFloat(float value) {
  uint32_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  unsigned char bytes[4];
  PutU32(bytes, bits);
  return Append(bytes, sizeof bytes, 4);
}

bool SendMsg::AddInt64(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  unsigned char bytes[8];
  PutU32(bytes, static_cast<uint32_t>(bits));
  PutU32(bytes + 4, static_cast<uint32_t>(bits >> 32));
  return Append(bytes, sizeof bytes, 8);
}

bool SendMsg::AddString(const char* text) {
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  // The length prefix counts the terminating NUL: "ab" is sent as 03 00 00 00, 'a', 'b', 0, seven
  // bytes in all; a null text is sent as a lone NUL with length 1.
  if (length >= kMaxField) return false;
  const size_t field = 4 + length + 1;
  if (!Reserve(field, field)) return false;
  unsigned char bytes[4];
  PutU32(bytes, static_cast<uint32_t>(length + 1));
  std::memcpy(m_buffer + m_size, bytes, 4);
  if (length > 0) std::memcpy(m_buffer + m_size + 4, text, length);
  m_buffer[m_size + 4 + length] = '\0';
  m_size += field;
  return true;
}

bool SendMsg::AddBytes(const void* bytes, int32_t n) {
  // A negative length or missing data is rejected before anything is written, so a failed field
  // leaves the message unchanged.
  if (n < 0 || (n > 0 && bytes == nullptr)) return false;
  const size_t field = 4 + static_cast<size_t>(n);
  if (!Reserve(field, field)) return false;
  unsigned char length[4];
  PutU32(length, static_cast<uint32_t>(n));
  std::memcpy(m_buffer + m_size, length, 4);
  if (n > 0) std::memcpy(m_buffer + m_size + 4, bytes, static_cast<size_t>(n));
  m_size += field;
  return true;
}

bool SendMsg::AddWidestr(const wchar_t* text) {
  size_t characters = 0;
  if (text != nullptr) {
    while (text[characters] != 0) ++characters;
  }
  // Each character takes one 32-bit unit whatever the width of wchar_t, and the prefix counts
  // bytes including the terminator: L"hi" gives length 12 and a 16-byte field.
  if (characters >= kMaxField / 4) return false;
  const size_t units = characters + 1;
  const size_t field = 4 + 4 * units;
  if (!Reserve(field, field)) return false;
  auto* out = reinterpret_cast<unsigned char*>(m_buffer + m_size);
  PutU32(out, static_cast<uint32_t>(4 * units));
  for (size_t i = 0; i < characters; ++i) PutU32(out + 4 + 4 * i, static_cast<uint32_t>(text[i]));
  PutU32(out + 4 + 4 * characters, 0);
  m_size += field;
  return true;
}

bool SendMsg::MsgUnite(const void* bytes, size_t n) {
  if (n > 0 && bytes == nullptr) return false;
  return Append(bytes, n, n);
}

// Returns room for n more bytes without counting them in the size; null means the room could not
// be made.
char* SendMsg::ExtraBuf(size_t n) { return Reserve(n, n) ? m_buffer + m_size : nullptr; }

// ---- RecvMsg ----------------------------------------------------------------------

RecvMsg::~RecvMsg() {
  if (m_owned) std::free(const_cast<char*>(m_start));
}

RecvMsg::RecvMsg(RecvMsg&& other) noexcept
    : m_start(other.m_start), m_cursor(other.m_cursor), m_end(other.m_end), m_owned(other.m_owned) {
  other.m_owned = false;
}

// Peeks at the next int without advancing the cursor.
int32_t RecvMsg::ReadInt() const { return IsOver() ? 0 : static_cast<int32_t>(GetU32(m_cursor)); }

int32_t RecvMsg::GetInt() {
  if (IsOver()) return 0;
  const auto value = static_cast<int32_t>(GetU32(m_cursor));
  m_cursor += 4;
  return value;
}

float RecvMsg::GetFloat() {
  if (IsOver()) return 0.0f;
  const uint32_t bits = GetU32(m_cursor);
  m_cursor += 4;
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int64_t RecvMsg::GetInt64() {
  // All eight bytes must be present, so a message ending in a lone int yields 0 and leaves the
  // cursor where it was.
  if (Remaining() < 8) return 0;
  const uint64_t low = GetU32(m_cursor);
  const uint64_t high = GetU32(m_cursor + 4);
  m_cursor += 8;
  return static_cast<int64_t>(low | high << 32);
}

const char* RecvMsg::GetString() {
  if (IsOver()) return "";
  const auto n = static_cast<int32_t>(GetU32(m_cursor));
  // n counts the trailing NUL, so a length of 0, or one beyond the remaining bytes, gives "" and
  // leaves the cursor on the length field.
  if (n <= 0 || static_cast<size_t>(n) > Remaining() - 4) return "";
  const char* text = m_cursor + 4;
  // A field without its NUL is skipped only past its length, so the next read starts at its first
  // data byte.
  if (text[n - 1] != '\0') {
    m_cursor += 4;
    return "";
  }
  m_cursor = text + n;
  return text;
}

const char* RecvMsg::GetBytes(int32_t& n) {
  if (IsOver()) return nullptr;
  n = static_cast<int32_t>(GetU32(m_cursor));
  // n is set before the check, so the caller sees the claimed length even when null is returned; a
  // zero or negative length consumes only the length field.
  if (n > 0 && static_cast<size_t>(n) > Remaining() - 4) return nullptr;
  m_cursor += 4;
  if (n <= 0) return nullptr;
  const char* block = m_cursor;
  m_cursor += n;
  return block;
}

// ---- frames and messages ----------------------------------------------------------------

std::string DebugFrame(int32_t kind, const char* payload, size_t size) {
  assert(size <= kMaxField && "a payload longer than a frame can announce");
  // The header holds the payload size and then the kind, four bytes each, written ahead of the
  // payload.
  std::string frame(kDebugFrameHeaderSize + size, '\0');
  auto* header = reinterpret_cast<unsigned char*>(frame.data());
  PutU32(header, static_cast<uint32_t>(size));
  PutU32(header + 4, static_cast<uint32_t>(kind));
  if (size > 0) std::memcpy(frame.data() + kDebugFrameHeaderSize, payload, size);
  return frame;
}

// A hello carries only the protocol version string.
void WriteHello(SendMsg& out) { out.AddString(kDebugProtocolVersion); }

void WriteRoot(SendMsg& out, const char* root) { out.AddString(root); }

void WriteBreak(SendMsg& out, const char* file, const char* function, int32_t line, const char* debugPath,
                int32_t threadId) {
  // A break message's fields follow in this order: file, function, line, debug path, thread id.
  out.AddString(file);
  out.AddString(function);
  out.AddInt(line);
  out.AddString(debugPath);
  out.AddInt(threadId);
}
