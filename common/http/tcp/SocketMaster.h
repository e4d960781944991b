// SocketMaster: the fixed table of connection slots and the socket ids that
// name them.
//
// A socket id is an unsigned 32-bit value: the slot number in bits 0-16 and
// the slot's generation (1..32766) in bits 17-31. Releasing a slot closes its
// descriptor and advances its generation before the slot goes back to the
// free list, so every id issued for the old connection is stale from then
// on and no operation on a stale id reaches the connection that reuses the
// slot. Ids are compared unsigned: an id whose generation is 16384 or more
// reads as negative where an interface carries it as int, and keeps its bits.
//
// Locking: each slot has a recursive lock, held for every operation on the
// slot and across callbacks for it (so a callback may call back for its own
// id). The table lock guards the free list and the count; it is taken only
// inside a slot lock (slot lock, then table lock), never the other way.
// Freed slots are reused in FIFO order, so a slot comes back only after
// every slot freed before it.
#ifndef QM_HTTP_TCP_SOCKET_MASTER_H
#define QM_HTTP_TCP_SOCKET_MASTER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "SendLoopBuf.h"

// One connection slot. Every field but pending is guarded by lock.
struct Socket {
  // Returns the current generation after storing the three values.
  int32_t SetSocket(int fd, const char* ip, int32_t port);
  // Sets the buffer sizes once per connection (receive length, kernel send
  // size sendLen / 3, a send ring of sendLen bytes); false when they were
  // set already.
  bool SetBufLen(int32_t recvLen, int32_t sendLen);
  // Stores p while none is stored; false otherwise.
  bool SetUserData(void* p);
  // Closes the descriptor and returns the slot to its free state with the
  // next generation (after 32766 comes 1).
  void CloseSocket();

  uint32_t Id(int32_t slot) const;

  int descriptor = -1;  // -1 while the slot is free
  std::recursive_mutex lock;
  char remoteIp[64] = {0};  // dotted IPv4 or IPv6 text
  int32_t remotePort = 0;   // host order
  int32_t recvLen = 0;      // 0 until buffer sizes are set
  int32_t sendSize = 0;     // the kernel send size; 0 until set
  // False while output waits in the ring for the kernel to report the
  // descriptor writable (EPOLLOUT registered); true otherwise.
  bool canSend = true;
  std::unique_ptr<SendLoopBuf> ring;  // null until buffer sizes are set
  int32_t generation = 1;
  void* userData = nullptr;
  // The connection's accepted/connected event has been handled: readiness
  // events are delivered only from then on.
  bool announced = false;
  // Readiness events of this slot waiting in its worker's queue (bits
  // kReadPending, kWritePending): set by the epoll thread when it queues
  // one, cleared by the worker just before handling it. Not under the lock.
  std::atomic<uint8_t> pending{0};
};

class SocketMaster {
 public:
  static constexpr uint32_t kSlotMask = 0x1ffff;
  static constexpr uint32_t kGenerationShift = 17;
  static constexpr int32_t kLastGeneration = 32766;
  static constexpr uint8_t kReadPending = 1;
  static constexpr uint8_t kWritePending = 2;

  explicit SocketMaster(int32_t maxConnect);

  SocketMaster(const SocketMaster&) = delete;
  SocketMaster& operator=(const SocketMaster&) = delete;

  // Takes the oldest free slot for the connection: the slot number and its
  // generation, or -1 when the table is full.
  int32_t AddSocket(int fd, const char* ip, int32_t port, int32_t& generation);
  // Releases a slot in use; the caller holds the slot's lock.
  void DelSocket(int32_t slot);
  // The slot of id, locked, when id is current; null (nothing locked) for a
  // stale id or a slot number beyond the table.
  Socket* Lock(uint32_t id);

  bool CanSend(int32_t slot) { return m_slots[slot].canSend; }
  Socket& At(int32_t slot) { return m_slots[slot]; }
  int32_t Count() const { return m_count.load(std::memory_order_relaxed); }
  int32_t Capacity() const { return m_capacity; }

  static int32_t SlotOf(uint32_t id) { return static_cast<int32_t>(id & kSlotMask); }
  static uint32_t MakeId(int32_t slot, int32_t generation) {
    return static_cast<uint32_t>(slot) | static_cast<uint32_t>(generation) << kGenerationShift;
  }

 private:
  std::unique_ptr<Socket[]> m_slots;
  std::atomic<int32_t> m_count{0};  // written under m_tableLock; read freely
  int32_t m_capacity;
  std::deque<int32_t> m_free;  // FIFO of free slot numbers
  std::mutex m_tableLock;
};

#endif  // QM_HTTP_TCP_SOCKET_MASTER_H
