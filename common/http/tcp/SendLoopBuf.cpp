/*
 * Puts decide whether a chunk goes after the write position or restarts at offset 0. Get hands out
 * the run up to write or data end, and Erase advances read, wrapping at data end.
 */
#include "SendLoopBuf.h"

#include <cstring>

SendLoopBuf::SendLoopBuf(int32_t size)
    : m_capacity(size > 0 ? size : 0), m_buffer(new char[m_capacity > 0 ? m_capacity : 1]), m_dataEnd(m_capacity) {}

bool SendLoopBuf::Fits(int32_t len) const {
  if (len < 0 || m_capacity - m_used < len) return false;
  // Wrapped, only the gap up to the read position is free; write == read
  // means the wrapped ring is full (its unused tail cannot take new bytes).
  if (Wrapped()) return m_read - m_write >= len;
  return m_capacity - m_write >= len || m_read >= len;
}

bool SendLoopBuf::Put(const char* data, int32_t len) {
  if (!Fits(len)) return false;
  if (Wrapped()) {
    std::memcpy(m_buffer.get() + m_write, data, static_cast<size_t>(len));
    m_write += len;
    m_used += len;
    return true;
  }
  m_dataEnd = m_capacity;
  // The tail cannot hold the chunk, so data end marks where bytes stop and the chunk starts at 0.
  // For example, capacity 10, read 4, write 8, len 3: tail 2 < 3 and Fits saw read 4 >= 3, so data
  // end 8 and the chunk fills [0,3).
  if (m_dataEnd - m_write < len) {
    m_dataEnd = m_write;
    m_write = 0;
  }
  std::memcpy(m_buffer.get() + m_write, data, static_cast<size_t>(len));
  m_write += len;
  m_used += len;
  // A chunk ending exactly at data end moves write to 0, so the ring then counts as wrapped.
  if (m_write == m_dataEnd) m_write = 0;
  return true;
}

bool SendLoopBuf::Get(char*& data, int32_t& len) {
  if (m_used <= 0) return false;
  data = m_buffer.get() + m_read;
  len = Wrapped() ? m_dataEnd - m_read : m_write - m_read;
  return true;
}

void SendLoopBuf::Erase(int32_t n) {
  m_read += n;
  m_used -= n;
  // Once empty, every position resets, so the next chunk may use the whole capacity.
  if (m_used <= 0) {
    Clear();
    return;
  }
  if (m_read >= m_dataEnd) {
    m_read = 0;
    m_dataEnd = m_capacity;
  }
}

void SendLoopBuf::Clear() {
  m_write = 0;
  m_read = 0;
  m_used = 0;
  m_dataEnd = m_capacity;
}
