// IQMByteArray: the byte buffer behind every script "ByteArray" object.
//
// A module reaches a ByteArray's bytes only through this interface: it fetches
// the object's native state with IClassObject::GetUserParm and calls these 31
// operations by vtable slot, so their order is fixed between deliverables
// (append, never reorder). The buffer belongs to its script object and is
// freed by the class's release hook, never through this interface (no
// destructor slot).
//
// Model: a fixed capacity of bytes plus one spare byte that is always 0, an
// independent write cursor and read cursor (both within 0..capacity), a byte
// order for integers (big-endian unless switched) and two switches that make
// writes and reads advance their cursors (both on by default). With both
// switches on the buffer works as a queue: when a read reaches or passes the
// write cursor both cursors return to 0. Reads are bounded by the capacity,
// not by the write cursor. Every bound check is made without 32-bit wrap-round;
// a failing operation returns false or null and changes nothing.
//
// The buffer has no lock: native code that touches the buffer of an object it
// did not receive as self takes IQuillmar::WriteLockQMClsObject first.
#ifndef QM_ENGINE_IQMBYTEARRAY_H
#define QM_ENGINE_IQMBYTEARRAY_H

#include <cstdint>

class IQMByteArray {
 public:
  // slot 0: write cursor := pos; fails when pos > capacity.
  virtual bool SetWritePos(uint32_t pos) = 0;
  // slot 1: the write cursor.
  virtual uint32_t GetWritePos() = 0;
  // slot 2: read cursor := pos (fails when pos > capacity); with both auto
  // switches on and pos at or beyond the write cursor, both cursors := 0.
  virtual bool SetReadPos(uint32_t pos) = 0;
  // slot 3: the read cursor.
  virtual uint32_t GetReadPos() = 0;
  // slot 4: the capacity in bytes.
  virtual uint32_t GetSize() = 0;
  // slot 5: write cursor - read cursor, 0 when the read cursor is ahead.
  virtual uint32_t GetDataSize() = 0;
  // slot 6: buffer start + read cursor.
  virtual char* GetData() = 0;
  // slot 7: zeroes the bytes and both cursors; switches and byte order stay.
  virtual void Clear() = 0;
  // slot 8: grows the capacity to size keeping content and cursors; fails
  // when size <= capacity. Earlier data pointers become invalid.
  virtual bool Expand(uint32_t size) = 0;
  // slot 9: the buffer start.
  virtual char* GetBuf() = 0;
  // slot 10: copies len bytes from src at srcPos to this buffer at pos
  // (src may be this buffer, ranges may overlap); no cursor moves. Fails
  // when either range passes its buffer's capacity.
  virtual bool Copy(IQMByteArray* src, uint32_t pos, uint32_t srcPos, uint32_t len) = 0;
  // slot 11: selects little-endian (true) or big-endian integers.
  virtual void SetLittleEndian(bool littleEndian) = 0;
  // slot 12: the byte-order switch.
  virtual bool IsLittleEndian() = 0;

  // Writes store at the write cursor and fail when write cursor + n exceeds
  // the capacity; with auto write on the cursor advances by n.
  virtual bool WriteBytes(const char* data, uint32_t len) = 0;  // slot 13
  virtual bool WriteInt(int32_t value) = 0;        // slot 14: 4 bytes, selected order
  virtual bool WriteFloat(float value) = 0;        // slot 15: 4 bytes, host order
  virtual bool WriteBool(bool value) = 0;          // slot 16: 1 byte, 1 or 0
  virtual bool WriteByte(char value) = 0;          // slot 17
  virtual bool WriteString(const char* text) = 0;  // slot 18: the text and its NUL

  // Reads take from the read cursor and fail when read cursor + n exceeds the
  // capacity; with auto read on the cursor advances by n, and with auto write
  // also on, both cursors return to 0 once the read cursor reaches the write
  // cursor.
  // slot 19: a pointer to the len bytes inside the buffer; null on failure.
  virtual const char* ReadBytes(uint32_t len) = 0;
  virtual bool ReadInt(int32_t& out) = 0;    // slot 20: 4 bytes, selected order
  virtual bool ReadFloat(float& out) = 0;    // slot 21: 4 bytes, host order
  virtual bool ReadBool(bool& out) = 0;      // slot 22: any nonzero byte is true
  virtual bool ReadByte(char& out) = 0;      // slot 23
  // slot 24: the NUL-terminated text at the read cursor (terminated by the
  // spare byte at the latest); null when the read cursor is at the capacity.
  virtual const char* ReadString() = 0;

  // slot 25 / 26: one byte at pos, no cursor moves; fail when pos >= capacity.
  virtual bool GetByte(uint32_t pos, char& out) = 0;
  virtual bool SetByte(uint32_t pos, char value) = 0;

  virtual bool IsAutoWritePos() = 0;                  // slot 27
  virtual void SetAutoWritePos(bool autoWritePos) = 0;  // slot 28
  virtual bool IsAutoReadPos() = 0;                   // slot 29
  virtual void SetAutoReadPos(bool autoReadPos) = 0;    // slot 30

 protected:
  ~IQMByteArray() = default;
};

#endif  // QM_ENGINE_IQMBYTEARRAY_H
