// QMHttpServer: the native state of a script "HttpServer", and QMHttpAction,
// the action that hands a routed request to a script object's "DoAction".
//
// Life of a server: made -> started (the accept thread runs StartServer) ->
// stopped -> freed (release phase 1, as the QMHttpServer it is).
//
// Invariants:
//  - the accept thread is joinable and its handle kept; a stop repeats
//    StopServer until that thread has come back from StartServer (a stop can
//    come before the thread has begun to listen) and then joins it, so the
//    server is never freed under a running accept loop;
//  - every interpreter index that ThreadBegin newly gave a pool thread is in
//    m_vms (under m_lock), marked while its thread runs a request, until it
//    is ended. A stopped server ends it as soon as it is idle: the stop ends
//    the idle ones at once, a pool thread ends its own when its request is
//    over. So once the scripts that a stopped server ran have returned, none
//    of its threads keeps the engine from being destroyed, whatever the
//    pool and the stop thread still do;
//  - a stop asked for on one of this server's own pool threads (a "DoAction"
//    that stops or drops its server) cannot wait for that pool: it closes
//    the listener and leaves the rest to a stop thread. The server is then
//    freed only after that thread is done: phase 1 joins it, or, when phase 1
//    itself runs on one of the pool threads, the stop thread frees the server.
//    A later "stopServer" from elsewhere waits until that stop has finished,
//    so a script that stops its server after such a stop does not return
//    while the pool still runs scripts.
#ifndef QM_MODULES_HTTP_QM_HTTP_SERVER_H
#define QM_MODULES_HTTP_QM_HTTP_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "HttpServer.h"
#include "IQuillmar.h"

class WebSocketModule;

// The server is its own WebSocket door: it hands each upgrade to the script's
// module with the pool thread marked as serving it, so that an interpreter
// the upgrade callback attaches there is recorded like a "DoAction"'s.
class QMHttpServer final : public HttpServer, public IWebSocketDoor {
 public:
  QMHttpServer(IQuillmar* engine, ILogger* logger);
  ~QMHttpServer();

  // Starts the accept thread once; false when already started or stopped, or
  // when no thread can be made (the server then counts as started all the
  // same).
  bool Start(int32_t port, const std::string& address);
  // The first stop answers true; later ones false. On one of this server's
  // pool threads the stop completes on a stop thread.
  bool Stop();
  // Waits until the stop begun before has finished: its pool has ended and
  // its interpreters with it. Returns at once on one of this server's own
  // pool threads, which that stop waits for.
  void AwaitStop();
  // Release phase 1: completes a stop that phase 0 did not make, releases the
  // kept script values and frees the server (at once, or by the stop thread).
  void Free(IClassObject* self);

  // Records an interpreter index newly attached on the calling pool thread
  // (also for ids that the WebSocket upgrade attaches), inside a request.
  void AddVmId(int32_t id);
  // Whether the calling thread is running a request of this server.
  bool OnOwnPoolThread() const;
  // The server whose request the calling pool thread runs; null elsewhere.
  static QMHttpServer* Serving();

  // Makes module the WebSocket door of path; false as SetWebSocketModule.
  bool SetDoor(const char* path, WebSocketModule* module);
  bool OnHttpAccept(HttpServerRequest& request) override;

  // The kept WebSocketModule object (a black handle) or null.
  IQMObject* webSocketModule = nullptr;
  // Set once each; scripts may call from several threads at once.
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

 private:
  static void* RunAccept(void* self);
  static void* RunStop(void* self);
  // Waits until the accept loop, and with it the pool, has ended. Must not
  // run on a pool thread of this server.
  void HaltAcceptLoop();
  friend class ServingScope;
  // A request begins or ends on the calling pool thread; the end detaches
  // the thread from the engine once the server has stopped.
  void EnterRequest();
  void LeaveRequest();
  // Ends the interpreters of the pool threads that run no request now.
  void EndIdleVms();
  std::vector<int32_t> TakeVmIds();
  static void EndVms(IQuillmar* engine, const std::vector<int32_t>& ids);
  void ReleaseScriptValues();

  IQuillmar* m_engine;
  ILogger* m_logger;
  WebSocketModule* m_door = nullptr;  // kept by the script object webSocketModule
  void* m_lock;                 // platform lock over m_vms and the hand-over
  struct PoolVm {
    int32_t id;
    int64_t thread;             // the pool thread it was given to
    bool inRequest;             // that thread runs a request: only it ends it
  };
  bool Mine(const PoolVm& vm) const;  // the calling thread's
  std::vector<PoolVm> m_vms;
  int32_t m_port = 8000;
  std::string m_address = "0.0.0.0";
  long m_acceptThread = 0;      // joinable until CompleteStop joins it
  std::atomic<bool> m_acceptReturned{false};
  long m_stopThread = 0;        // the stop thread of a stop on a pool thread
  std::atomic<bool> m_stopDone{false};  // the stop has finished (AwaitStop)
  bool m_freeOnStop = false;    // the stop thread frees the server (under m_lock)
};

// Marks the calling pool thread as serving a server for the life of a
// request's callback ("DoAction", the door's upgrade); made before the
// thread attaches.
class ServingScope {
 public:
  explicit ServingScope(QMHttpServer* server);
  ~ServingScope();

 private:
  QMHttpServer* m_previous;
};

bool InitHttpServerExtend(IQuillmar* engine);

#endif  // QM_MODULES_HTTP_QM_HTTP_SERVER_H
