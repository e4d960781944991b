// SocketQueue: the events the epoll thread (and threads that add
// connections) hand to one worker.
//
// Two fixed arrays switch roles: writers append to one under the mutex while
// the worker works through the batch it took from the other, so a writer
// holds the mutex for one append and the worker for one swap. Any number of
// writers, exactly one reader. The mutex is a leaf lock: nothing else is
// locked while it is held.
#ifndef QM_HTTP_TCP_SOCKET_QUEUE_H
#define QM_HTTP_TCP_SOCKET_QUEUE_H

#include <cstdint>
#include <memory>
#include <mutex>

// Event codes of a queued event.
enum SocketEvent : int32_t {
  SOCKET_ACCEPTED = 0,
  SOCKET_CONNECTED = 1,
  SOCKET_READABLE = 2,
  SOCKET_WRITABLE = 3,
};

// One queued event: the socket id (its bit pattern) and the event code.
struct SocketMsg {
  int32_t id;
  int32_t event;
};

class SocketQueue {
 public:
  explicit SocketQueue(int32_t capacity);

  SocketQueue(const SocketQueue&) = delete;
  SocketQueue& operator=(const SocketQueue&) = delete;

  // Appends the event; false (dropped) when capacity events wait already.
  bool AddData(int32_t id, int32_t event);
  // Hands the reader every waiting event (the answer is their number, 0 and
  // msgs untouched when none wait). The reader must be done with them before
  // its next call, which gives that array back to the writers.
  int32_t GetAllData(SocketMsg*& msgs);
  void Clear();

 private:
  int32_t m_count = 0;  // events in the array being written
  int32_t m_capacity;
  std::unique_ptr<SocketMsg[]> m_buffers[2];
  int32_t m_writeIndex = 0;  // the array writers append to
  std::mutex m_mutex;        // guards the three fields above
};

#endif  // QM_HTTP_TCP_SOCKET_QUEUE_H
