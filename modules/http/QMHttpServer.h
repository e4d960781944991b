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
//    of its threads keeps the engine from being destroyed;
//  - a started server is listed as running until its stop has finished (its
//    pool has ended): while listed, its pool may call its actions, so every
//    full pass keeps them. A pass that does not reach a running server asks
//    it to stop and keeps it, with its actions, until the stop has finished;
//  - neither the collector nor a release ever waits for the pool, which may
//    be inside a "DoAction" for as long as the script likes: a stop they ask
//    for, and one asked for on one of the server's own pool threads, is done
//    by a finisher thread (Finishers.h). A server released (phase 1) while it
//    runs is handed to that finisher, which frees it once the pool has ended;
//    meanwhile a GC callback reports the script values it keeps.
//    A later "stopServer" from elsewhere waits until such a stop has
//    finished, so a script that stops its server after such a stop does not
//    return while the pool still runs scripts.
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
  // owner: the script object whose user parameter this server is.
  QMHttpServer(IQuillmar* engine, ILogger* logger, IClassObject* owner);
  ~QMHttpServer();

  // Starts the accept thread once; false when already started or stopped, or
  // when no thread can be made (the server then counts as started all the
  // same).
  bool Start(int32_t port, const std::string& address);
  // A script's stop: the first answers true; later ones false. On one of
  // this server's pool threads the stop completes on a finisher.
  bool Stop();
  // Waits until the stop begun before has finished: its pool has ended and
  // its interpreters with it. Returns at once on one of this server's own
  // pool threads, which that stop waits for.
  void AwaitStop();
  // Release phase 0: a running server's stop begins on a finisher.
  void BeginStop();
  // Release phase 1: frees a server that no longer runs, with the script
  // values it keeps; a running one goes to its finisher.
  void Free(IClassObject* self);

  // Reports the script values the server keeps (its actions and WebSocket
  // module).
  void ReportScriptValues(IGCList& out);

  // The collector's side (see the invariants): registered once per engine.
  static void KeepRunning(IQuillmar* engine, IActivityPass& pass);
  static void ReportHandedOver(IQuillmar* engine, IGCList& out);
  // An engine being destroyed: every server of it still running stops.
  static void StopAllOf(IQuillmar* engine);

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
  // Not started: the configuration may still change. Once Start has begun,
  // the accept and pool threads read it without a lock.
  bool Configurable() const { return !started.load(); }

 private:
  static void* RunAccept(void* self);
  // The finisher's body: completes the stop, then frees a handed-over server.
  static void* RunStop(void* self);
  // Under the running list's lock: the first stop of a listed server starts
  // its finisher; false when the server was stopped already.
  bool StopOnFinisherLocked();
  // The kept script values, taken out of the server (under the list's lock).
  std::vector<IQMObject*> TakeScriptValuesLocked();
  // Under the list's lock: the stop has finished; the server leaves the list.
  void FinishStopLocked();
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
  long m_acceptThread = 0;      // joinable until HaltAcceptLoop joins it
  std::atomic<bool> m_acceptReturned{false};
  std::atomic<bool> m_stopDone{false};  // the stop has finished (AwaitStop)
  // Under the running list's lock:
  IClassObject* m_owner;        // null once released
  bool m_listed = false;        // started, and its stop has not finished
  bool m_handedOver = false;    // released while listed: the finisher frees it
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
