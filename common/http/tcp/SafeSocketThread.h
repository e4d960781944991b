// SafeSocketThread: one forwarding thread of the TCP core. A worker that
// sends to or closes a connection other than the one it serves posts the
// call here instead of taking a second slot lock; the thread performs the
// posted calls in order, on the module's own SendData and CloseSocket
// (through its virtual table, so a subclass's versions run).
#ifndef QM_HTTP_TCP_SAFE_SOCKET_THREAD_H
#define QM_HTTP_TCP_SAFE_SOCKET_THREAD_H

#include <cstdint>

#include "MsgThread.h"

class ILogger;
class TcpCore;
class TcpModule;

// A forwarded call: kind 1 SendData, 2 CloseSocket.
struct SafeSocketMsg {
  int32_t kind;
  uint32_t id;
  int32_t length;  // 0 for a close
  char* data;      // heap copy owned by a posted record; null for a close
};

class SafeSocketThread final : public MsgThread {
 public:
  // Forwards to module, which must outlive the thread's calls.
  SafeSocketThread(TcpModule* module, ILogger* logger);
  ~SafeSocketThread() override = default;

  // Queues the call (the bytes copied; none when len <= 0).
  void PostMsg(int32_t kind, uint32_t id, const char* data, int32_t len);
  // Performs the same call at once on the calling thread, nothing queued.
  void RunMsg(int32_t kind, uint32_t id, const char* data, int32_t len);

 protected:
  void ThreadInit() override;
  void ThreadEnd() override {}
  void Run(void* msg) override;

 private:
  TcpCore* m_core;
  ILogger* m_logger;
};

#endif  // QM_HTTP_TCP_SAFE_SOCKET_THREAD_H
