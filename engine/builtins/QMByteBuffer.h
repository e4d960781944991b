// QMByteBuffer: the native state of every "ByteArray" object, and the only
// way modules reach a ByteArray's bytes (through IQMByteArray, by slot).
//
// A fixed capacity of bytes plus one spare byte that is always 0, so a text
// read from any position is terminated at the capacity at the latest. Two
// cursors move independently within 0..capacity; with both auto switches on
// the buffer is a queue whose cursors return to 0 once a read reaches the
// write cursor. Reads are bounded by the capacity, not by the written data.
//
// Every bound is checked in 64-bit arithmetic, so no position plus length can
// wrap round. Memory: capacity + 1 bytes are computed in size_t and obtained
// without throwing; a failure makes Create answer null and Expand false, and
// the bytes Expand adds are zeroed (reads past the written data never see
// stale heap contents). No operation takes a lock: callers hold the object's
// lock word.
#ifndef QM_ENGINE_BUILTINS_QMBYTEBUFFER_H
#define QM_ENGINE_BUILTINS_QMBYTEBUFFER_H

#include <cstddef>
#include <cstdint>

#include "IQMByteArray.h"

class QMByteBuffer final : public IQMByteArray {
 public:
  // A zeroed buffer of capacity bytes (0 means 4096), or null when the
  // memory cannot be had.
  static QMByteBuffer* Create(uint32_t capacity);
  ~QMByteBuffer();
  QMByteBuffer(const QMByteBuffer&) = delete;
  QMByteBuffer& operator=(const QMByteBuffer&) = delete;

  bool SetWritePos(uint32_t pos) override;
  uint32_t GetWritePos() override { return m_writePos; }
  bool SetReadPos(uint32_t pos) override;
  uint32_t GetReadPos() override { return m_readPos; }
  uint32_t GetSize() override { return m_capacity; }
  uint32_t GetDataSize() override { return m_writePos > m_readPos ? m_writePos - m_readPos : 0; }
  char* GetData() override { return m_buffer + m_readPos; }
  void Clear() override;
  bool Expand(uint32_t size) override;
  char* GetBuf() override { return m_buffer; }
  bool Copy(IQMByteArray* src, uint32_t pos, uint32_t srcPos, uint32_t len) override;
  void SetLittleEndian(bool littleEndian) override { m_littleEndian = littleEndian; }
  bool IsLittleEndian() override { return m_littleEndian; }
  bool WriteBytes(const char* data, uint32_t len) override;
  bool WriteInt(int32_t value) override;
  bool WriteFloat(float value) override;
  bool WriteBool(bool value) override;
  bool WriteByte(char value) override;
  bool WriteString(const char* text) override;
  const char* ReadBytes(uint32_t len) override;
  bool ReadInt(int32_t& out) override;
  bool ReadFloat(float& out) override;
  bool ReadBool(bool& out) override;
  bool ReadByte(char& out) override;
  const char* ReadString() override;
  bool GetByte(uint32_t pos, char& out) override;
  bool SetByte(uint32_t pos, char value) override;
  bool IsAutoWritePos() override { return m_autoWritePos; }
  void SetAutoWritePos(bool autoWritePos) override { m_autoWritePos = autoWritePos; }
  bool IsAutoReadPos() override { return m_autoReadPos; }
  void SetAutoReadPos(bool autoReadPos) override { m_autoReadPos = autoReadPos; }

  // Room for bytes put straight into the buffer at the write cursor (a read
  // from a file, pipe or socket), and the step after such a put: the write
  // cursor moves past the count bytes put there when auto write is on.
  uint32_t Room() const { return m_capacity - m_writePos; }
  void Filled(uint32_t count) {
    if (m_autoWritePos) (void)SetWritePos(m_writePos + count);
  }

  // 8 bytes in the selected byte order (the script's writeLong / readLong).
  bool WriteInt64(int64_t value);
  bool ReadInt64(int64_t& out);

  // How the buffers get their memory; tests replace it to force a failure.
  // The function answers zeroed bytes (as calloc) or null.
  using Allocator = void* (*)(size_t bytes);
  static void SetAllocatorForTests(Allocator allocate);

 private:
  QMByteBuffer(char* buffer, uint32_t capacity) : m_buffer(buffer), m_capacity(capacity) {}

  // Whether pos + len stays within the capacity, without wrap-round.
  bool Fits(uint32_t pos, uint64_t len) const { return static_cast<uint64_t>(pos) + len <= m_capacity; }
  bool Write(const void* data, uint32_t len);
  // The len bytes at the read cursor, advancing it by the read rule.
  const char* Read(uint32_t len);

  // Field order is what the debugger reads: capacity, cursors, byte order.
  char* m_buffer;  // capacity + 1 bytes, owned; the last is always 0
  uint32_t m_capacity;
  uint32_t m_writePos = 0;
  uint32_t m_readPos = 0;
  bool m_littleEndian = false;
  bool m_autoWritePos = true;
  bool m_autoReadPos = true;
};

// 64-bit values between host order and big-endian (network) order.
int64_t hton64(int64_t value);
int64_t ntoh64(int64_t value);

#endif  // QM_ENGINE_BUILTINS_QMBYTEBUFFER_H
