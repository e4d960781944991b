/*
 * AddSocket takes a free slot under the table lock, then fills it under the slot lock. DelSocket
 * closes the slot and queues it again. Lock turns an id into its slot, checking generation and
 * descriptor under the slot lock, so a stale id gets null.
 */
#include "SocketMaster.h"

#include <unistd.h>

#include <cstring>

int32_t Socket::SetSocket(int fd, const char* ip, int32_t port) {
  descriptor = fd;
  std::strncpy(remoteIp, ip != nullptr ? ip : "", sizeof remoteIp - 1);
  remoteIp[sizeof remoteIp - 1] = '\0';
  remotePort = port;
  return generation;
}

bool Socket::SetBufLen(int32_t receive, int32_t sendLen) {
  if (recvLen != 0 || sendSize != 0) return false;
  recvLen = receive;
  // The kernel send size is a third of the ring length: 8192 gives 2730.
  sendSize = sendLen / 3;
  ring.reset(new SendLoopBuf(sendLen));
  return true;
}

bool Socket::SetUserData(void* p) {
  if (userData != nullptr) return false;
  userData = p;
  return true;
}

void Socket::CloseSocket() {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
  recvLen = 0;
  sendSize = 0;
  canSend = true;
  ring.reset();
  userData = nullptr;
  announced = false;
  // Generations run 1..32766, so the generation shifted by 17 still fits 32 bits.
  generation = generation + 1 > SocketMaster::kLastGeneration ? 1 : generation + 1;
}

uint32_t Socket::Id(int32_t slot) const { return SocketMaster::MakeId(slot, generation); }

SocketMaster::SocketMaster(int32_t maxConnect)
    : m_slots(new Socket[maxConnect > 0 ? maxConnect : 1]), m_capacity(maxConnect > 0 ? maxConnect : 0) {
  for (int32_t slot = 0; slot < m_capacity; ++slot) m_free.push_back(slot);
}

int32_t SocketMaster::AddSocket(int fd, const char* ip, int32_t port, int32_t& generation) {
  // An unlocked early answer for a full table; the free-list check under the lock decides.
  if (m_count.load(std::memory_order_relaxed) >= m_capacity) return -1;
  int32_t slot;
  {
    std::lock_guard<std::mutex> guard(m_tableLock);
    if (m_free.empty()) return -1;
    slot = m_free.front();
    m_free.pop_front();
    m_count.fetch_add(1, std::memory_order_relaxed);
  }
  Socket& socket = m_slots[slot];
  std::lock_guard<std::recursive_mutex> guard(socket.lock);
  generation = socket.SetSocket(fd, ip, port);
  return slot;
}

void SocketMaster::DelSocket(int32_t slot) {
  // The generation advances before the slot rejoins the free list, so old ids are stale before
  // reuse.
  m_slots[slot].CloseSocket();
  std::lock_guard<std::mutex> guard(m_tableLock);
  m_free.push_back(slot);
  m_count.fetch_sub(1, std::memory_order_relaxed);
}

Socket* SocketMaster::Lock(uint32_t id) {
  const uint32_t slot = id & kSlotMask;
  if (slot >= static_cast<uint32_t>(m_capacity)) return nullptr;
  Socket& socket = m_slots[slot];
  socket.lock.lock();
  // Slot 5 at generation 3 has id 393221 (393216 + 5); a freed slot's descriptor of -1 also
  // rejects.
  if (static_cast<uint32_t>(socket.generation) != id >> kGenerationShift || socket.descriptor < 0) {
    socket.lock.unlock();
    return nullptr;
  }
  return &socket;
}
