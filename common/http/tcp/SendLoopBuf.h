// SendLoopBuf: a connection's output that the kernel has not taken yet.
//
// A ring of fixed capacity in which every stored chunk is contiguous, so a
// chunk can be handed to send() in one piece. When a chunk does not fit in
// the tail it goes to the start (if the room before the read position holds
// it) and the data end marks where the stored bytes stop before wrapping; the
// tail behind the data end is unused until the reader passes it.
//
// State (all positions are offsets from the buffer start):
//  - not wrapped: the bytes lie in [read, write), data end == capacity;
//  - wrapped (used > 0 and write <= read): the bytes lie in [read, dataEnd)
//    followed by [0, write).
// A chunk is stored whole or not at all. Not thread-safe: the owning slot's
// lock guards it.
#ifndef QM_HTTP_TCP_SEND_LOOP_BUF_H
#define QM_HTTP_TCP_SEND_LOOP_BUF_H

#include <cstdint>
#include <memory>

class SendLoopBuf {
 public:
  explicit SendLoopBuf(int32_t size);

  SendLoopBuf(const SendLoopBuf&) = delete;
  SendLoopBuf& operator=(const SendLoopBuf&) = delete;

  // Whether Put of len bytes would succeed now (then so would any shorter Put).
  bool Fits(int32_t len) const;
  // Stores len bytes contiguously; false (nothing stored) when they do not fit.
  bool Put(const char* data, int32_t len);
  // The readable bytes that lie in one piece, oldest first; false (outputs
  // untouched) when the ring is empty.
  bool Get(char*& data, int32_t& len);
  // Drops the n oldest bytes (n never exceeds what Get gave).
  void Erase(int32_t n);
  void Clear();

  int32_t Used() const { return m_used; }
  int32_t Capacity() const { return m_capacity; }

 private:
  bool Wrapped() const { return m_used > 0 && m_write <= m_read; }

  int32_t m_capacity;
  int32_t m_used = 0;
  std::unique_ptr<char[]> m_buffer;  // owned, capacity bytes
  int32_t m_write = 0;
  int32_t m_read = 0;
  int32_t m_dataEnd;  // where stored bytes stop before wrapping
};

#endif  // QM_HTTP_TCP_SEND_LOOP_BUF_H
