// HttpServer: the HTTP/1.1 and HTTPS server. StartServer runs the accept
// loop on the caller's thread (a caller that starts a thread for it listens
// first with ListenAhead); connections are served on the worker pool.
// A connection stays in one epoll set (edge-triggered) from its accept to
// its close, and every pool thread takes the next connection with a request
// waiting from that set, serves that one request and parks the connection
// again, with no system call unless bytes from before its event may remain.
// So each connection is served in turn however many there are, and a
// kept-alive connection holds no thread while it is idle. A request head or
// body (Content-Length or chunked, plain or TLS) that has not all arrived is
// taken into the connection's record and the connection parked again, so a
// thread waits for no peer; the request's deadline (the out-time from its
// start, to the millisecond) ends it when it is found unfinished past it,
// never because it waited for a free thread.
//
// Invariants:
//  - a connection record belongs to one party at a time, as its state says:
//    the accept loop until it is added, the epoll set (parked), the one pool
//    thread that took its event (held; an event taken meanwhile only marks
//    it to be served again), or, for a moment under m_lock, the sweep; only
//    a pool thread closes it, after taking it off the connection list;
//  - an event may still name a closed record, so records are freed only
//    once no pool thread that was between a wait and its decision on the
//    event at the close still is;
//  - the accept loop closes idle connections past the out-time by shutting
//    them down, which wakes their event, never by freeing them itself;
//  - configuration other than the out-time and the body limit is read by pool
//    threads without a lock, so everything that changes it is refused while
//    the server runs; the started flag, out-time and body limit are atomics;
//  - TLS contexts are built before the pool starts and freed after it has
//    stopped, and by every failed start;
//  - every time-out is measured on the monotonic clock.
#ifndef QM_HTTP_HTTP_SERVER_H
#define QM_HTTP_HTTP_SERVER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpServerRequest.h"
#include "HttpServerResponse.h"
#include "IntrusiveList.h"

class ILogger;
class IHttpServer;
class ThreadPool;
typedef struct ssl_ctx_st SSL_CTX;

// A request handler. The server owns every registered action and deletes it
// with itself.
class IServerAction {
 public:
  virtual ~IServerAction() = default;
  virtual void Init(IHttpServer* server) = 0;
  // Answers through the response; both live for this call only.
  virtual void DoAction(IHttpServerRequest& request, IHttpServerResponse& response) = 0;
};

// What the server needs of the WebSocket module (WebSocketModule is one): it
// adopts an upgraded connection after the 101 answer has been flushed
// (true), or declines (false: the server closes the connection).
class IWebSocketDoor {
 public:
  virtual bool OnHttpAccept(HttpServerRequest& request) = 0;

 protected:
  ~IWebSocketDoor() = default;
};

// Called by slot: the order is fixed and there is no destructor entry.
class IHttpServer {
 public:
  static IHttpServer* CreateHttpServer(const char* serverName, ILogger* logger);

  virtual void StartServer(int port, const char* ip) = 0;
  virtual void StopServer() = 0;
  virtual void Close() = 0;
  virtual void SetRequestCloseFunc(void (*callback)(int socket)) = 0;
  virtual bool AddAction(const char* url, IServerAction* action) = 0;
  virtual bool FindAction(const char* url) = 0;
  virtual bool SetWebSocketModule(const char* path, IWebSocketDoor* module) = 0;
  virtual int GetPort() = 0;
  virtual int GetMIMECount() = 0;
  virtual bool GetMIME(int index, char* ext, char* type) = 0;
  virtual bool RemoveMIME(const char* ext) = 0;
  virtual bool AddMIME(const char* ext, const char* type) = 0;
  virtual const char* GetRoot() = 0;
  virtual void CloseFileService() = 0;
  virtual bool IsFileService() = 0;
  virtual void SetMaxReqDataLen(unsigned bytes) = 0;
  virtual unsigned GetMaxReqDataLen() = 0;
  virtual void SetThreadCount(unsigned count) = 0;
  virtual void SetOutTime(int seconds) = 0;
  virtual void SetRoot(const char* dir, const char* domain) = 0;
  virtual void SetNormalAction(const char* page, const char* domain) = 0;
  virtual void Set404Action(const char* page, const char* domain) = 0;
  virtual void SetHttpsCertFile(const char* cert, const char* key, const char* domain) = 0;

 protected:
  ~IHttpServer() = default;
};

struct HttpStruct;
class ServerChannel;

// The script binding derives its server from this class and deletes it as
// the derived type it is (the destructor is not virtual).
class HttpServer : public IHttpServer {
 public:
  // The largest body limit: one below INT32_MAX, so a body's length and its
  // terminating NUL stay within int.
  static constexpr unsigned kMaxBodyLimit = 0x7FFFFFFEu;

  struct DomainInfo {
    std::string root;
    std::string defaultPage;
    std::string notFound;
  };
  struct DomainCert {
    std::string cert;
    std::string key;
    SSL_CTX* context = nullptr;
  };
  struct Budget {
    int tasksPerThread;
    int maxTasks;
    int threshold;
  };

  HttpServer(const char* serverName, ILogger* logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens (unless ListenAhead did) and runs the accept loop on the
  // caller's thread until the server is closed; returns at once when the
  // server was started before or cannot listen (logged).
  void StartServer(int port, const char* ip) override;
  // The listening half of a start, for a caller that runs StartServer on a
  // thread of its own: binds and listens here, so the port takes connections
  // (the kernel holds them until the loop accepts) as soon as this returns,
  // however late that thread runs. The next StartServer only runs the loop;
  // it returns at once when this failed (logged as StartServer would) or a
  // Close came meanwhile, after releasing what this opened.
  void ListenAhead(int port, const char* ip);
  // Undoes a ListenAhead whose StartServer will never run (no thread could
  // be made): closes what it opened; the server no longer counts as started.
  void DropListenAhead();
  void StopServer() override;
  void Close() override;
  void SetRequestCloseFunc(void (*callback)(int socket)) override { m_requestClose = callback; }
  bool AddAction(const char* url, IServerAction* action) override;
  bool FindAction(const char* url) override;
  bool SetWebSocketModule(const char* path, IWebSocketDoor* module) override;
  int GetPort() override { return m_port.load(std::memory_order_relaxed); }
  int GetMIMECount() override { return static_cast<int>(m_types.size()); }
  bool GetMIME(int index, char* ext, char* type) override;
  bool RemoveMIME(const char* ext) override;
  bool AddMIME(const char* ext, const char* type) override;
  const char* GetRoot() override { return m_root.c_str(); }
  void CloseFileService() override;
  bool IsFileService() override { return m_fileService; }
  void SetMaxReqDataLen(unsigned bytes) override;
  unsigned GetMaxReqDataLen() override { return m_maxBody.load(); }
  void SetThreadCount(unsigned count) override;
  void SetOutTime(int seconds) override { m_outTime.store(seconds); }
  void SetRoot(const char* dir, const char* domain) override;
  void SetNormalAction(const char* page, const char* domain) override;
  void Set404Action(const char* page, const char* domain) override;
  void SetHttpsCertFile(const char* cert, const char* key, const char* domain) override;

  // The division of a task budget over a thread count (0 counts as 1). The
  // server itself no longer bounds connections per thread.
  static Budget ComputeBudget(unsigned threads, int maxTasks = 200);
  bool IsStarted() const { return m_started.load(); }
  // Hosts are records only once configured; a request never creates one.
  DomainInfo* GetDomainInfo(const char* host, bool create);
  DomainCert* GetDomainCert(const char* host, bool create);
  size_t DomainCount() const { return m_domains.size(); }
  // Whether the listening socket is open (false after a failed start).
  bool IsListening() const { return m_listen.load() >= 0; }
  // Settings as configured, for the script binding's debugger view.
  unsigned GetThreadCount() const { return m_threadCount; }
  int GetOutTime() const { return m_outTime.load(); }
  const std::string& GetDefaultPage() const { return m_defaultPage; }
  const std::string& Get404Page() const { return m_notFound; }
  const std::string& GetCertFile() const { return m_cert; }
  const std::string& GetKeyFile() const { return m_key; }
  const std::string& GetDoorPath() const { return m_doorPath; }
  const std::map<std::string, DomainInfo*>& Domains() const { return m_domains; }
  const std::map<std::string, DomainCert*>& DomainCerts() const { return m_certs; }
  const std::map<std::string, IServerAction*>& Actions() const { return m_actions; }

 private:
  friend class ServerChannel;

  // A pool thread's job until the stop: serve whichever connection has a
  // request waiting.
  static void ServeJob(void* server);
  void ServeLoop();
  // Gives each pool worker that has become free the serving job.
  void StartWorkers(int& started);
  // Adds a new connection to the epoll set, parked; one that cannot be
  // added is closed and freed.
  void Register(HttpStruct* record);
  // (Re-)registers the connection's socket with the epoll set.
  bool Arm(HttpStruct* record, int operation);
  // Gives the calling pool thread the connection its event names: true when
  // the thread now serves it; false when another thread has it (which then
  // serves it again) or it is closed.
  bool Take(HttpStruct* record, uint32_t events);
  // Parks a served connection: 1 parked, 0 an event came while it was
  // served (it is to be served again), -1 it could not be armed.
  int Release(HttpStruct* record);
  // Takes a held connection off the list and out of the epoll set, frees
  // what it holds (closeSocket: its socket and TLS session too) and leaves
  // the record to Reclaim.
  void Retire(HttpStruct* record, bool closeSocket);
  // Frees the retired records no pool thread can still hold an event for.
  void Reclaim();
  // Shuts down parked connections idle for the out-time.
  void SweepIdle();
  void CloseEpoll();
  void FreeRecord(HttpStruct* record, bool closeSocket);
  int AcceptRequestTls(HttpStruct* record);
  int AcceptRequest(HttpStruct* record);
  int ServeOne(HttpStruct* record);
  // Answers the record's request once it has all arrived (its result as
  // ServeOne's), or keeps it while its body is due (1).
  int Answer(ServerChannel& channel);
  int Answer(ServerChannel& channel, HttpServerRequest& request);
  bool IdleKeep(HttpStruct* record, bool wouldBlock);
  bool RequestIsFile(HttpServerRequest& request, std::string& contentType);
  // Answers a request that is not served with status and page (its head
  // only, for HEAD); without keep-alive the connection is then shut
  // gracefully.
  void Refuse(ServerChannel& channel, int status, const std::string& page, bool keepAlive, bool headOnly = false);
  static void LingerClose(HttpStruct* record);
  void Run404Action(HttpServerRequest& request, HttpServerResponse& response);
  bool RunWebSocketDoor(HttpServerRequest& request, HttpServerResponse& response);
  bool InitSSL();
  void ReleaseSSL();
  bool ConfigureContext(SSL_CTX* context, const std::string& cert, const std::string& key);
  static int ServerNameCallback(struct ssl_st* session, int* alert, void* server);
  std::string GetSSLError();
  // Closes the listener (when not negative), the epoll set and the TLS
  // contexts of a start that goes no further; logs message unless null.
  void FailStart(int socket, const char* message);
  // Binds, listens and prepares the epoll set and TLS contexts; false (the
  // failure logged, everything released) when it cannot, or when the server
  // was started before.
  bool Listen(int port, const char* ip);

  std::atomic<int> m_listen{-1};
  // Written by the start, read by debugger views on any thread.
  std::atomic<int> m_port{8000};
  std::string m_address = "0.0.0.0";
  std::atomic<int> m_outTime{10};
  std::atomic<unsigned> m_maxBody{512000};
  unsigned m_threadCount = 10;
  bool m_fileService = true;
  void (*m_requestClose)(int socket) = nullptr;
  int m_epoll = -1;   // parked connections and the stop wake, while running
  int m_wake = -1;    // eventfd made readable at the stop
  // Every connection from its accept until it is retired, oldest first; a
  // pool thread takes no lock between requests.
  IntrusiveList<HttpStruct> m_connections;
  // Closed connections whose records an event taken before the close may
  // still name: retired since the last Reclaim step, and those waiting for
  // every pool thread to pass m_reclaimMark (only the accept loop uses the
  // second and the mark).
  IntrusiveList<HttpStruct> m_retired;
  IntrusiveList<HttpStruct> m_reclaiming;
  std::vector<uint64_t> m_reclaimMark;
  std::mutex m_lock;  // the connection list and m_retired
  // Per pool thread, a count that is odd from each wait for an event until
  // the thread has taken up or let go the record the event names: a thread
  // whose count was even when a record was retired, or has changed since,
  // holds no event naming it.
  struct alignas(64) Passes {
    std::atomic<uint64_t> count{0};
  };
  std::unique_ptr<Passes[]> m_passes;
  int m_passSlots = 0;
  std::atomic<int> m_nextPassSlot{0};
  ThreadPool* m_pool = nullptr;
  IWebSocketDoor* m_webSocket = nullptr;
  std::string m_doorPath;
  std::vector<std::pair<std::string, std::string>> m_types;  // extension, content type
  std::string m_root = "./webroot/";
  std::string m_defaultPage = "index.html";
  std::string m_notFound;
  std::string m_cert;
  std::string m_key;
  SSL_CTX* m_context = nullptr;
  std::map<std::string, DomainInfo*> m_domains;
  std::map<std::string, DomainCert*> m_certs;
  std::string m_serverName;
  std::map<std::string, IServerAction*> m_actions;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_listenedAhead{false};  // ListenAhead ran; StartServer only loops
  ILogger* m_logger;
};

// The host part of a "host:port" text.
std::string CheckDomain(const std::string& text);

#endif  // QM_HTTP_HTTP_SERVER_H
