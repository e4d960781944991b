/*
 * AddData appends to the writers' array, and GetAllData hands that array to the reader and moves
 * writers to the other.
 */
#include "SocketQueue.h"

SocketQueue::SocketQueue(int32_t capacity) : m_capacity(capacity > 0 ? capacity : 0) {
  for (auto& buffer : m_buffers) buffer.reset(new SocketMsg[m_capacity > 0 ? m_capacity : 1]);
}

bool SocketQueue::AddData(int32_t id, int32_t event) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_count >= m_capacity) return false;
  m_buffers[m_writeIndex][m_count++] = SocketMsg{id, event};
  return true;
}

int32_t SocketQueue::GetAllData(SocketMsg*& msgs) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_count <= 0) return 0;
  msgs = m_buffers[m_writeIndex].get();
  const int32_t taken = m_count;
  // Writers now fill the other array, so the reader's batch stays untouched until its next call
  // flips back.
  m_writeIndex ^= 1;
  m_count = 0;
  return taken;
}

void SocketQueue::Clear() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_count = 0;
}
