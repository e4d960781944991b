/*
 * Implements the buffer's storage and cursor rules. Every allocation goes through a replaceable
 * function pointer that defaults to calloc, so new and grown memory starts zeroed. All typed
 * writes and reads go through the private Write and Read, which check the bound with Fits and then
 * move their cursor when its auto switch is on; Read also returns both cursors to 0 in queue mode.
 * Integers are laid out byte by byte by Encode and Decode in the selected order, while floats are
 * copied in host order. GetByte, SetByte and Copy ignore the cursors and check against the
 * capacity only.
 */
#include "QMByteBuffer.h"

#include <endian.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {
namespace QM_FILE_ID {

// calloc supplies the zeroed bytes that Create, Expand and the spare terminating byte depend on.
void* ZeroedBytes(size_t bytes) { return std::calloc(bytes, 1); }

// Every allocation in this file goes through this pointer, so a replacement must also answer
// zeroed memory or null.
QMByteBuffer::Allocator g_allocate = &ZeroedBytes;

// The 4 or 8 bytes of value in the selected order.
template <typename T>
void Encode(T value, bool littleEndian, unsigned char* out) {
  // Shifting the unsigned form avoids sign extension; for example, 0x01020304 is written 01 02 03
  // 04 big-endian and 04 03 02 01 little-endian.
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    const size_t at = littleEndian ? i : sizeof(T) - 1 - i;
    out[at] = static_cast<unsigned char>(bits & 0xFF);
    bits >>= 8;
  }
}

// The inverse of Encode: it builds the value from the most significant byte down, reading from the
// far end of the bytes when little-endian.
template <typename T>
T Decode(const unsigned char* in, bool littleEndian) {
  std::make_unsigned_t<T> bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    const size_t at = littleEndian ? sizeof(T) - 1 - i : i;
    bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | in[at]);
  }
  return static_cast<T>(bits);
}

}  // namespace QM_FILE_ID
}  // namespace

// Relies on the htobe64 and be64toh functions from the platform's endian.h.
int64_t hton64(int64_t value) { return static_cast<int64_t>(htobe64(static_cast<uint64_t>(value))); }
int64_t ntoh64(int64_t value) { return static_cast<int64_t>(be64toh(static_cast<uint64_t>(value))); }

void QMByteBuffer::SetAllocatorForTests(Allocator allocate) {
  // Passing null restores the default calloc allocator.
  QM_FILE_ID::g_allocate = allocate != nullptr ? allocate : &QM_FILE_ID::ZeroedBytes;
}

QMByteBuffer* QMByteBuffer::Create(uint32_t capacity) {
  // Capacity 0 becomes 4096; the extra byte allocated is the spare zero after the capacity, and
  // the sum is taken in size_t so that it cannot wrap.
  if (capacity == 0) capacity = 4096;
  auto* buffer = static_cast<char*>(QM_FILE_ID::g_allocate(static_cast<size_t>(capacity) + 1));
  if (buffer == nullptr) return nullptr;
  auto* made = new (std::nothrow) QMByteBuffer(buffer, capacity);
  // If the object cannot be made, the raw bytes are freed here, so a null answer leaves nothing
  // allocated.
  if (made == nullptr) std::free(buffer);
  return made;
}

QMByteBuffer::~QMByteBuffer() { std::free(m_buffer); }

bool QMByteBuffer::SetWritePos(uint32_t pos) {
  if (pos > m_capacity) return false;
  m_writePos = pos;
  return true;
}

bool QMByteBuffer::SetReadPos(uint32_t pos) {
  if (pos > m_capacity) return false;
  m_readPos = pos;
  // A read cursor is accepted anywhere up to the capacity; in queue mode, placing it at or past
  // the write cursor resets both to 0.
  if (m_autoReadPos && m_autoWritePos && m_readPos >= m_writePos) m_readPos = m_writePos = 0;
  return true;
}

void QMByteBuffer::Clear() {
  // The spare byte past the capacity is left alone, and it stays 0.
  std::memset(m_buffer, 0, m_capacity);
  m_readPos = m_writePos = 0;
}

bool QMByteBuffer::Expand(uint32_t size) {
  // Only growth is accepted: a size equal to or below the capacity answers false and leaves the
  // buffer unchanged.
  if (size <= m_capacity) return false;
  auto* grown = static_cast<char*>(QM_FILE_ID::g_allocate(static_cast<size_t>(size) + 1));
  if (grown == nullptr) return false;
  std::memcpy(grown, m_buffer, m_capacity);  // the rest is zero, spare byte included
  std::free(m_buffer);
  m_buffer = grown;
  m_capacity = size;
  return true;
}

bool QMByteBuffer::Copy(IQMByteArray* src, uint32_t pos, uint32_t srcPos, uint32_t len) {
  if (src == nullptr || !Fits(pos, len) || static_cast<uint64_t>(srcPos) + len > src->GetSize()) return false;
  // Neither cursor moves.
  std::memmove(m_buffer + pos, src->GetBuf() + srcPos, len);  // overlapping ranges allowed
  return true;
}

bool QMByteBuffer::Write(const void* data, uint32_t len) {
  if (!Fits(m_writePos, len)) return false;
  // A zero-length write skips the copy, so a null data pointer is never dereferenced.
  if (len > 0) std::memmove(m_buffer + m_writePos, data, len);
  // With auto write off, the bytes are stored but the next write lands in the same place.
  if (m_autoWritePos) m_writePos += len;
  return true;
}

const char* QMByteBuffer::Read(uint32_t len) {
  if (!Fits(m_readPos, len)) return nullptr;
  const char* at = m_buffer + m_readPos;
  if (m_autoReadPos) {
    m_readPos += len;
    // Queue mode: once the reader catches up with the writer, both cursors go back to 0 so that
    // the capacity is reused; the returned pointer still addresses the bytes just read.
    if (m_autoWritePos && m_readPos >= m_writePos) m_readPos = m_writePos = 0;
  }
  return at;
}

bool QMByteBuffer::WriteBytes(const char* data, uint32_t len) { return (data != nullptr || len == 0) && Write(data, len); }

bool QMByteBuffer::WriteInt(int32_t value) {
  unsigned char bytes[4];
  QM_FILE_ID::Encode(value, m_littleEndian, bytes);
  return Write(bytes, sizeof bytes);
}

bool QMByteBuffer::WriteInt64(int64_t value) {
  unsigned char bytes[8];
  QM_FILE_ID::Encode(value, m_littleEndian, bytes);
  return Write(bytes, sizeof bytes);
}

// Float bytes are copied in host order, so the little-endian switch has no effect on them.
bool QMByteBuffer::WriteFloat(float value) { return Write(&value, sizeof value); }

bool QMByteBuffer::WriteBool(bool value) {
  const char byte = value ? 1 : 0;
  return Write(&byte, 1);
}

bool QMByteBuffer::WriteByte(char value) { return Write(&value, 1); }

bool QMByteBuffer::WriteString(const char* text) {
  if (text == nullptr) return false;
  const size_t length = std::strlen(text) + 1;
  return length <= UINT32_MAX && Write(text, static_cast<uint32_t>(length));
}

const char* QMByteBuffer::ReadBytes(uint32_t len) { return Read(len); }

bool QMByteBuffer::ReadInt(int32_t& out) {
  const char* at = Read(4);
  if (at == nullptr) return false;
  out = QM_FILE_ID::Decode<int32_t>(reinterpret_cast<const unsigned char*>(at), m_littleEndian);
  return true;
}

bool QMByteBuffer::ReadInt64(int64_t& out) {
  const char* at = Read(8);
  if (at == nullptr) return false;
  out = QM_FILE_ID::Decode<int64_t>(reinterpret_cast<const unsigned char*>(at), m_littleEndian);
  return true;
}

bool QMByteBuffer::ReadFloat(float& out) {
  const char* at = Read(sizeof out);
  if (at == nullptr) return false;
  std::memcpy(&out, at, sizeof out);
  return true;
}

bool QMByteBuffer::ReadBool(bool& out) {
  const char* at = Read(1);
  if (at == nullptr) return false;
  out = *at != 0;
  return true;
}

bool QMByteBuffer::ReadByte(char& out) {
  const char* at = Read(1);
  if (at == nullptr) return false;
  out = *at;
  return true;
}

const char* QMByteBuffer::ReadString() {
  // A read cursor at the capacity has no text to read, so the answer is null.
  if (m_readPos >= m_capacity) return nullptr;
  // The spare byte at the capacity terminates the text at the latest.
  const size_t length = std::strlen(m_buffer + m_readPos);
  const uint64_t withNul = static_cast<uint64_t>(m_readPos) + length + 1;
  // The count includes the NUL when it lies inside the capacity; otherwise it stops at the
  // capacity. For example, with capacity 8 and cursor 5, an unterminated text reads 3 bytes, and a
  // NUL at position 6 gives a count of 2.
  const uint32_t count = withNul < m_capacity ? static_cast<uint32_t>(length + 1) : m_capacity - m_readPos;
  return Read(count);
}

bool QMByteBuffer::GetByte(uint32_t pos, char& out) {
  // Absolute position with no cursor involved; the spare byte at the capacity is out of range.
  if (pos >= m_capacity) return false;
  out = m_buffer[pos];
  return true;
}

bool QMByteBuffer::SetByte(uint32_t pos, char value) {
  if (pos >= m_capacity) return false;
  m_buffer[pos] = value;
  return true;
}
