// WebSocketModule: the WebSocket server and client object. It holds the
// configuration, starts a WebSocketTcpModule on demand, adopts connections
// upgraded by the HTTP server's door (OnHttpAccept, on a pool thread),
// upgrades HTTP client requests (Connect, on the calling thread) and builds
// the frames it sends.
//
// Life cycle: configured -> Start -> running -> Shutdown; it is never
// started again. The action is set once, before Start, and belongs to the
// caller. Deleting the module waits until its connection threads are gone
// (also after a Shutdown made inside a callback), so it is never deleted on
// one of those threads or inside one of the action's callbacks; the action
// is deleted after it.
#ifndef QM_HTTP_WEB_SOCKET_MODULE_H
#define QM_HTTP_WEB_SOCKET_MODULE_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "HttpServer.h"
#include "WebSocketTcpModule.h"

class IHttpClientRequest;
class ILogger;
class WebSocketModule;

// Called by slot: the order is fixed and there is no destructor entry.
class IWebSocketModule {
 public:
  static WebSocketModule* CreateWebSocketModule(ILogger* logger);

  virtual bool SetWebSocketAction(IWebSocketAction* action) = 0;
  virtual IWebSocketAction* GetWebSocketAction() = 0;
  virtual void SetWorkThread(int count) = 0;
  virtual void SetMaxConnectCount(int count) = 0;
  virtual void SetSockNormalBuflLen(int recvLen, int sendLen) = 0;
  virtual bool SetSockBuflLen(int id, int recvLen, int sendLen) = 0;
  virtual int Connect(IHttpClientRequest* request) = 0;
  virtual bool Start() = 0;
  virtual bool Shutdown() = 0;
  virtual int GetSocketCount() = 0;
  virtual bool SendData(int id, int opcode, const char* data, int len, bool mask) = 0;
  virtual bool CloseSocket(int id) = 0;
  virtual bool GetIP(int id, char* out) = 0;

 protected:
  ~IWebSocketModule() = default;
};

// Appends one frame (FIN set, the opcode's low 4 bits, the shortest length
// form) carrying len bytes to out; with mask, a random key masks the
// payload. False (out unchanged) when len is not above 0 or the frame would
// not fit an int.
bool BuildWebSocketFrame(int opcode, const char* data, int len, bool mask, std::vector<char>& out);

class WebSocketModule final : public IWebSocketModule, public IWebSocketDoor {
 public:
  explicit WebSocketModule(ILogger* logger);
  ~WebSocketModule();

  WebSocketModule(const WebSocketModule&) = delete;
  WebSocketModule& operator=(const WebSocketModule&) = delete;

  bool SetWebSocketAction(IWebSocketAction* action) override;
  IWebSocketAction* GetWebSocketAction() override { return m_action; }
  void SetWorkThread(int count) override { m_workers = count; }
  void SetMaxConnectCount(int count) override { m_maxConnect = count; }
  void SetSockNormalBuflLen(int recvLen, int sendLen) override {
    m_recvLen = recvLen;
    m_sendLen = sendLen;
  }
  bool SetSockBuflLen(int id, int recvLen, int sendLen) override;
  // Handshake, then AdoptClient; -1 when either fails.
  int Connect(IHttpClientRequest* request) override;
  // The upgrade exchange of Connect on the calling thread: true with the
  // connection taken from request (fd, and ssl for TLS: the caller's now);
  // false, the request closed, when the module is not started or the server
  // does not upgrade.
  bool Handshake(IHttpClientRequest* request, int& fd, SSL*& ssl);
  // Makes the connection of a Handshake one of the module's (its id), after
  // the action's client OnUpgrade with request; -1, the connection closed,
  // when it cannot. Touches nothing of request but passes it on, so a caller
  // that holds the request through Handshake may let it go before this.
  int AdoptClient(IHttpClientRequest* request, int fd, SSL* ssl);
  bool Start() override;
  bool Shutdown() override;
  // After Shutdown, off the module's own threads: waits until a shutdown
  // begun inside a callback has finished as well, so no callback follows.
  void AwaitShutdown();
  int GetSocketCount() override;
  bool SendData(int id, int opcode, const char* data, int len, bool mask) override;
  bool CloseSocket(int id) override;
  bool GetIP(int id, char* out) override;

  // The HTTP server's door: adopts the upgraded connection of request.
  bool OnHttpAccept(HttpServerRequest& request) override;

 private:
  // Set once by Start and kept after Shutdown; read by any thread.
  std::atomic<WebSocketTcpModule*> m_tcp{nullptr};
  IWebSocketAction* m_action = nullptr;  // not owned
  int m_maxConnect = 2048;
  int m_workers = 5;
  int m_sendLen = WSSocketState::kDefaultSendLen;
  int m_recvLen = WSSocketState::kDefaultRecvLen;
  ILogger* m_logger;
};

#endif  // QM_HTTP_WEB_SOCKET_MODULE_H
