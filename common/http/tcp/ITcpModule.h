// ITcpModule and ITcpAction: the network module's TCP core and the callbacks
// it makes.
//
// Both are called by slot, so their order is fixed; neither has a destructor
// slot: the action belongs to whoever set it, and the core is deleted as the
// TcpModule that CreateTcpModule made. Socket ids cross these interfaces as
// int and keep their unsigned bit pattern (see SocketMaster.h).
#ifndef QM_HTTP_TCP_ITCP_MODULE_H
#define QM_HTTP_TCP_ITCP_MODULE_H

class ILogger;
class TcpModule;

class ITcpAction {
 public:
  // On each worker thread as it starts and as it ends.
  virtual void OnWorkThreadInit() = 0;
  virtual void OnWorkThreadEnd() = 0;
  // Once per port that started listening (the bound port when 0 was asked),
  // on the thread that called Start.
  virtual void OnListen(int port) = 0;
  // A connection was accepted or adopted as accepted.
  virtual void OnAccept(int id) = 0;
  // Data arrived; false makes the core close the connection.
  virtual bool OnRecv(int id, const char* data, int len) = 0;
  // len bytes of queued output were written by one drain.
  virtual void OnSend(int id, int len) = 0;
  // An outgoing (or adopted as connected) connection is ready.
  virtual void OnConnect(int id) = 0;
  // The connection is being closed; id is still current during the call.
  virtual void OnClose(int id) = 0;

 protected:
  ~ITcpAction() = default;
};

class ITcpModule {
 public:
  // A new core with the defaults (2048 connections, 5 workers, send length
  // 8192, receive length 4096); the caller deletes it. logger may be null.
  static TcpModule* CreateTcpModule(ILogger* logger);

  virtual void SetSocketAction(ITcpAction* action) = 0;
  virtual ITcpAction* GetSocketAction() = 0;
  virtual void SetWorkThread(int count) = 0;
  virtual void SetMaxConnectCount(int count) = 0;
  virtual void SetSockNormalBuflLen(int recvLen, int sendLen) = 0;
  virtual void AddListenPort(int port, const char* ip) = 0;
  virtual int Connect(const char* ip, int port) = 0;
  virtual bool SetSockBuflLen(int id, int recvLen, int sendLen) = 0;
  virtual bool Start() = 0;
  virtual bool Shutdown() = 0;
  virtual int GetSocketCount() = 0;
  virtual bool SendData(int id, const char* data, int len) = 0;
  virtual bool CloseSocket(int id) = 0;
  virtual bool GetSocketRemoteIP(int id, char* out) = 0;
  virtual int GetSocketRemotePort(int id) = 0;
  virtual bool SetSocketUserData(int id, void* p) = 0;
  virtual void* GetSocketUserData(int id) = 0;
  virtual void SocketOnAdd(unsigned id, int fd) = 0;

 protected:
  ~ITcpModule() = default;
};

#endif  // QM_HTTP_TCP_ITCP_MODULE_H
