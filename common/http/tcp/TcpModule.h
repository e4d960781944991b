// TcpModule: the network module's epoll-based TCP engine.
//
// Threads and what each owns:
//  - the epoll thread waits (edge-triggered) on every connection and queues
//    readiness events to the connection's worker; it takes no slot lock;
//  - the listen thread (only with listening ports) polls the non-blocking
//    listening sockets and adds accepted connections;
//  - N workers each own one event queue; every event of a connection goes to
//    queue[slot % N], so one worker makes all of a connection's OnAccept /
//    OnConnect, OnRecv, writable-event OnSend and OnClose calls, in queue
//    order, under the slot lock. Only that worker runs a connection's close
//    path (OnClose once, then the slot is released and the descriptor closed);
//  - N forwarding threads perform SendData and CloseSocket calls that a
//    worker makes for a connection other than the one it serves, so no
//    worker ever waits for another worker's slot lock;
//  - a shutdown thread finishes a Shutdown requested from inside a callback;
//  - callers of the interface (script threads, the HTTP server's pool
//    threads, threads calling Connect) send, close and add connections.
//
// Lock order: a slot lock, then the table lock; queue mutexes are leaves.
//
// Readiness events are never dropped and never pile up: a slot has at most
// one readable and one writable event queued (its pending bits, set when
// queued, cleared just before the event is handled, so an edge during the
// handling queues anew) besides its single accepted/connected event. The
// queues' capacity (max / N * 4 + 4) therefore always suffices. A readiness
// event is handled for the slot's current connection, and only once that
// connection's accepted/connected event has been handled; that event then
// reads what arrived before it (and drains waiting output), so an edge
// absorbed by an older queued event is never lost.
//
// The can-send flag is false exactly while output waits for EPOLLOUT: it is
// cleared when a send would block and set after a complete drain and by a
// writable event that finds the ring empty.
//
// Lifetime: every structure the threads use lives in the core behind this
// object. Shutdown from outside finishes on the caller; from inside a
// callback (or on a worker) a joinable shutdown thread finishes it. The
// destructor shuts down and waits for that thread; run on one of the core's
// own threads it cannot wait for itself, and hands the freeing of the core
// to the shutdown thread instead.
#ifndef QM_HTTP_TCP_TCP_MODULE_H
#define QM_HTTP_TCP_TCP_MODULE_H

#include <netdb.h>
#include <sys/socket.h>

#include "ITcpModule.h"
#include "SendLoopBuf.h"

class ILogger;
class TcpCore;

class TcpModule : public ITcpModule {
 public:
  explicit TcpModule(ILogger* logger);
  virtual ~TcpModule();

  TcpModule(const TcpModule&) = delete;
  TcpModule& operator=(const TcpModule&) = delete;

  void SetSocketAction(ITcpAction* action) override;
  ITcpAction* GetSocketAction() override;
  void SetWorkThread(int count) override;
  void SetMaxConnectCount(int count) override;
  void SetSockNormalBuflLen(int recvLen, int sendLen) override;
  void AddListenPort(int port, const char* ip) override;
  int Connect(const char* ip, int port) override;
  bool SetSockBuflLen(int id, int recvLen, int sendLen) override;
  bool Start() override;
  bool Shutdown() override;
  int GetSocketCount() override;
  bool SendData(int id, const char* data, int len) override;
  bool CloseSocket(int id) override;
  bool GetSocketRemoteIP(int id, char* out) override;
  int GetSocketRemotePort(int id) override;
  bool SetSocketUserData(int id, void* p) override;
  void* GetSocketUserData(int id) override;
  void SocketOnAdd(unsigned id, int fd) override;

  // Adopts an already connected descriptor: the id, or -1 (also when its
  // peer address cannot be read). With connected the connection gets
  // OnConnect, else OnAccept. On -1 the descriptor stays the caller's, open:
  // the callers that adopt (the HTTP server's door, the WebSocket client)
  // close it themselves.
  int AddSocket(int fd, bool connected);
  // The table size the next Start builds (the size in use while running).
  int MaxConnectCount() const;

 protected:
  // At Shutdown, after every worker has ended: called for each connection
  // still open, before its descriptor is closed, so a subclass frees its
  // per-connection state (no OnClose is made for these). A subclass
  // destroyed from inside one of its own callbacks gets these calls from
  // AwaitShutdown in its destructor (see there).
  virtual void OnShutdownSocket(unsigned id, void* userData);
  // A send, under the slot lock, before its bytes go to the connection's send
  // ring: out and outLen become the bytes to queue (data and len unchanged
  // by default); false refuses the send with nothing queued. A subclass that
  // transforms the bytes checks ring.Fits before doing anything it cannot
  // undo, since a chunk the ring refuses is lost.
  virtual bool PrepareSend(unsigned id, const char* data, int len, const SendLoopBuf& ring, const char*& out,
                           int& outLen);
  // A buffer length set for a connection, under the slot lock, after the
  // core's own buffers took it: a subclass sizes its per-connection state
  // here, where the connection's worker cannot be using it.
  virtual void OnSockBufLen(unsigned id, int recvLen, int sendLen);
  // Waits until a Shutdown that went to the shutdown thread has finished.
  // A subclass whose state the core's threads and hooks reach calls it in
  // its destructor, after Shutdown, before that state goes. On one of the
  // core's own threads (a destructor run inside a callback) it cannot wait:
  // it makes the OnShutdownSocket calls for the connections still open at
  // once instead, while the subclass is whole (it takes each slot's lock in
  // turn), and the shutdown thread only releases them. Callbacks of the
  // ITcpAction may still follow on that thread, so a subclass whose action
  // lives in it must still not be destroyed there.
  void AwaitShutdown();

 private:
  friend class TcpCore;
  friend class SafeSocketThread;
  TcpCore* m_core;  // owned; handed to the shutdown thread by a destructor run on a core thread
};

// Connects a new blocking stream socket to each address of the list in turn
// and answers the first descriptor that connected (close-on-exec), with its
// address copied to used; -1 when none did.
int ConnectFirst(const addrinfo* list, sockaddr_storage& used, socklen_t& usedLength);

#endif  // QM_HTTP_TCP_TCP_MODULE_H
