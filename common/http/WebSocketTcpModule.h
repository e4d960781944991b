// WebSocketTcpModule and WSTcpAction: WebSocket connections over the TCP core.
//
// The layer adopts sockets upgraded by the HTTP server's door or by the HTTP
// client, with their TLS session when there is one, and carries TLS through
// two memory buffers per connection so the TCP core only ever moves
// ciphertext. Incoming frames are reassembled per connection
// (WebSocketRecvLoopBuf) and every complete message goes to the user's
// IWebSocketAction. Outgoing frames are built by WebSocketModule.
//
// Threads: adoption (SocketOnAdd, OnUpgrade) runs on the adopting thread,
// before the connection's first event; every other callback of a connection
// runs on its worker under the slot lock; sends run under the slot lock on
// any thread, so a session's SSL_read and SSL_write never overlap and its
// records reach the send ring in the order the session made them.
//
// Ownership: a connection's TLS session belongs to its WSSocketState from
// adoption on and is freed at OnClose, at Shutdown (OnShutdownSocket) or
// when the slot is adopted again.
#ifndef QM_HTTP_WEB_SOCKET_TCP_MODULE_H
#define QM_HTTP_WEB_SOCKET_TCP_MODULE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "TcpModule.h"
#include "WebSocketRecvLoopBuf.h"

class IHttpClientRequest;
class IHttpServerRequest;
class HttpServerRequest;
class ILogger;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// The user's callbacks. Called by slot: the order is fixed and there is no
// destructor entry.
class IWebSocketAction {
 public:
  virtual void OnWorkThreadInit() = 0;
  virtual void OnWorkThreadEnd() = 0;
  // On the adopting thread, before OnAccept / OnConnect on the worker.
  virtual void OnUpgrade(IHttpServerRequest& request, int id) = 0;
  virtual void OnUpgrade(IHttpClientRequest& request, int id) = 0;
  virtual void OnAccept(int id) = 0;
  virtual void OnConnect(int id) = 0;
  // One message; false ends the connection.
  virtual bool OnRecv(int id, int opcode, const char* data, int len) = 0;
  virtual void OnClose(int id) = 0;

 protected:
  ~IWebSocketAction() = default;
};

// A connection's WebSocket state, one per slot of the TCP table.
struct WSSocketState {
  static constexpr int32_t kDefaultRecvLen = 4096;
  static constexpr int32_t kDefaultSendLen = 8192;

  int32_t id = -1;        // -1 while the slot is not in use by this layer
  SSL* ssl = nullptr;     // null for a plain connection; owned
  BIO* writeBuf = nullptr;  // the session's output (ciphertext to send); owned by ssl
  BIO* readBuf = nullptr;   // received ciphertext; owned by ssl
  std::vector<char> recvScratch;  // decrypted input, the receive length
  std::vector<char> sendScratch;  // encrypted output; grows to what a send needs
  std::unique_ptr<WebSocketRecvLoopBuf> frames;
  int32_t recvLen = kDefaultRecvLen;  // also the frame buffer's ring size and payload limit
  // Which end this is, once the connection is open: the frames it may get.
  WebSocketRecvLoopBuf::Role role = WebSocketRecvLoopBuf::Role::kAny;
  int32_t sendLen = kDefaultSendLen;

  // Frees the session and the buffers and returns to the defaults.
  void Reset();
};

// Whether the result ret of a call on ssl ends the session: every error but
// the would-block kinds, except a system error that left the error queue
// empty. Empties the thread's error queue for the errors it looks at.
bool IsFatalError(SSL* ssl, int ret);

class WSTcpAction final : public ITcpAction {
 public:
  explicit WSTcpAction(IWebSocketAction* action) : m_action(action) {}
  ~WSTcpAction() = default;

  WSTcpAction(const WSTcpAction&) = delete;
  WSTcpAction& operator=(const WSTcpAction&) = delete;

  // Builds the state array for the TCP table's slot count (every id -1,
  // default lengths).
  void Start(int32_t slotCount);
  void SetSocketBufLen(uint32_t id, int32_t recvLen, int32_t sendLen);
  // Binds a freshly adopted connection to its slot, with its session or null.
  void Init(uint32_t id, SSL* session);
  // Drops the slot's session without freeing it (an adoption that failed
  // after Init: the adopter still frees it) and its buffers.
  void Forget(uint32_t id);
  // Turns a frame into the bytes to queue: the frame itself on a plain
  // connection; on TLS the records of it, when room (the free room of the
  // send ring, see SendLoopBuf::Fits) surely holds them; false otherwise
  // (nothing encrypted) and on a fatal TLS error.
  bool SendReady(uint32_t id, const char* data, int32_t len, const SendLoopBuf& ring, const char*& out,
                 int32_t& outLen);
  // Frees a slot's state at Shutdown, without calling the user.
  void Drop(uint32_t id);
  IWebSocketAction* Action() const { return m_action; }

  void OnWorkThreadInit() override;
  void OnWorkThreadEnd() override;
  void OnListen(int port) override;
  void OnAccept(int id) override;
  bool OnRecv(int id, const char* data, int len) override;
  void OnSend(int id, int len) override;
  void OnConnect(int id) override;
  void OnClose(int id) override;

  // Set by the owning module: a connection whose held bytes end it is
  // closed through it.
  void SetModule(TcpModule* module) { m_module = module; }

 private:
  WSSocketState* StateOf(uint32_t id);
  void MakeBuffers(WSSocketState& state);
  // Attaches the memory buffers (TLS), calls the user, then hands on what
  // the session already decrypted before the buffers were attached.
  void Open(int id, bool connected);
  // Feeds decrypted or plain bytes to the frame buffer and delivers.
  bool Deliver(WSSocketState& state, const char* data, int32_t len);
  // Tells the peer of a frame that broke the protocol (a close frame with
  // status 1002) before the connection ends.
  void FailConnection(WSSocketState& state);
  // Reads everything the session can decrypt now and delivers it.
  bool DrainSession(WSSocketState& state);

  int32_t m_slotCount = 0;  // of the built array
  std::unique_ptr<WSSocketState[]> m_states;
  IWebSocketAction* m_action;  // not owned
  TcpModule* m_module = nullptr;
};

// A connection being adopted on this thread, for the adoption hook: an
// upgraded request of the HTTP server or of the HTTP client (one of the two
// is set) with its TLS session or null.
struct HandOver {
  HttpServerRequest* serverRequest = nullptr;
  IHttpClientRequest* clientRequest = nullptr;
  SSL* ssl = nullptr;
  bool bound = false;  // the slot has taken the session (under id)
  uint32_t id = 0;
};

class WebSocketTcpModule final : public TcpModule {
 public:
  WebSocketTcpModule(IWebSocketAction* action, ILogger* logger);
  ~WebSocketTcpModule() override;

  bool Start() override;
  void SocketOnAdd(unsigned id, int fd) override;

  // Adopts an upgraded connection of the HTTP server (accepted) or of the
  // HTTP client (connected); the hand-over is visible to SocketOnAdd on this
  // thread for the call. The id, or -1 (the descriptor and session then
  // stay the caller's).
  int Adopt(HandOver& handOver, int fd);

  WSTcpAction& Action() { return m_wsAction; }

  // Waits until a Shutdown made inside a callback has finished too; off the
  // module's own threads, no callback follows once it returns.
  using TcpModule::AwaitShutdown;

 protected:
  void OnShutdownSocket(unsigned id, void* userData) override;
  void OnSockBufLen(unsigned id, int recvLen, int sendLen) override;
  bool PrepareSend(unsigned id, const char* data, int len, const SendLoopBuf& ring, const char*& out,
                   int& outLen) override;

 private:
  WSTcpAction m_wsAction;
};

#endif  // QM_HTTP_WEB_SOCKET_TCP_MODULE_H
