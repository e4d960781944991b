// QMDebugSocket: the debugger's TCP connection: the listening thread, the
// one client at a time, the handshake, the command loop, and the one way
// frames leave the engine.
//
// Threads: the listening thread accepts clients; each accepted client gets a
// connection thread of its own (detached), which owns the receive buffer and
// turns frames into the debugger's commands; any interpreter that stops
// sends its break frame from its own thread.
//
// Invariants:
//  - Every outgoing frame is written whole under the send lock, so frames of
//    different threads never interleave. Lock order: the debugger's lock,
//    then the send lock, never the other way round.
//  - A frame that cannot be written whole (a failed or timed-out send) shuts
//    the client socket down both ways: the connection thread's next receive
//    fails and the connection ends. A half frame is never followed by more.
//  - A received frame is stored only when its payload fits the 1024-byte
//    buffer; any other announced length ends the connection.
//  - The end of a connection gives the debugger back (ClientGone: no break
//    points, no stepping, the pause flag down) before the client slot is
//    freed, so a program nobody watches never stays or gets stopped.
//  - A peer that does not answer the hello within the handshake time-out
//    is logged and closed, and its slot freed: the initial stop keeps
//    waiting for a real client.
//  - A connection that arrives while the client in the slot has already
//    hung up waits for that slot instead of being refused: a debugger that
//    reconnects at once is not turned away by its own last connection.
//  - A listening socket that cannot be set up is reported once (one error
//    line naming the port and the reason) and releases the initial stop.
//
// A frame sink (tests of the core) takes the frames in place of the socket.
#ifndef QM_ENGINE_DEBUGGER_QMDEBUGSOCKET_H
#define QM_ENGINE_DEBUGGER_QMDEBUGSOCKET_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "DebugWire.h"
#include "PlatformLock.h"

class DebugTarget;

// What a client's frames ask of the debugger: the connection turns each
// command frame into one call, on its own thread. The debugger implements
// it, so the connection needs nothing else of it.
class DebugCommands {
 public:
  virtual void AddBreakPoint(const char* path, int32_t line) = 0;
  virtual void ClearBreakPoint(const char* path) = 0;
  virtual void BreakGo() = 0;
  virtual void BreakNext() = 0;
  virtual void BreakStep() = 0;
  virtual void BreakStepOut() = 0;
  virtual void DebugPrint(const char* expression, int32_t frame) = 0;
  virtual void DebugProperty(const char* expression, int32_t frame) = 0;
  virtual void DebugStack() = 0;
  // The client went away, or none can ever attach.
  virtual void ClientGone() = 0;

 protected:
  ~DebugCommands() = default;  // never deleted through the interface
};

// Where whole frames go in place of the socket. Called under the send lock,
// on the thread that sends (an interpreter's thread for a break frame, while
// it holds the debugger's lock): it must not call back into the debugger's
// run commands from there on another thread and wait for them.
class DebugFrameSink {
 public:
  virtual void Frame(int32_t kind, const char* payload, size_t size) = 0;

 protected:
  ~DebugFrameSink() = default;  // not owned by the connection
};

class QMDebugSocket {
 public:
  // The receive buffer: a client frame's payload is at most this long.
  static constexpr int32_t kRecvBufferSize = 1024;
  // How long a send may block before the client counts as gone.
  static constexpr int32_t kDefaultSendTimeoutMs = 5000;
  // How long a new peer has to answer the hello.
  static constexpr int32_t kDefaultHelloTimeoutMs = 10000;

  QMDebugSocket(DebugCommands* debugger, DebugTarget* target) : m_debugger(debugger), m_target(target) {}
  // Stops listening and ends the connection (see Stop).
  ~QMDebugSocket();
  QMDebugSocket(const QMDebugSocket&) = delete;
  QMDebugSocket& operator=(const QMDebugSocket&) = delete;

  // Listens on port (0: one the system picks) at the address
  // debugnet::ListenAddress names and starts the thread that accepts. The
  // socket is listening when this returns (or the failure reported): a
  // client may connect at once, whenever the thread first runs. Only the
  // first call acts.
  void StartListen(int32_t port);
  // Ends the listening thread and the connection and waits for both; the
  // debugger may be freed afterwards. Idempotent.
  void Stop();

  // Sends the break frame: file, function, line, debug path, thread id.
  void BreakIng(const char* file, const char* path, const char* function, int32_t line, int32_t threadId);
  // Sends one frame to the sink, else to the client; dropped without either.
  void SendFrame(int32_t kind, const SendMsg& payload);
  // The error frame (kind 13, empty).
  void PropertyErr();
  // A frame of kind 15 whatever kind is given (the stack reply).
  void SendData(int32_t kind, const char* data, int32_t len);

  // The frame sink (null: the socket; not owned, it must outlive its use).
  void SetSink(DebugFrameSink* sink);

  // Runs one received frame (kind, payload) as the command loop does; false
  // when it ends the connection (kind -1). For the connection thread and the
  // fuzz target.
  bool Command(int32_t kind, const char* payload, size_t size);

  // ---- for tests ----
  // Waits until StartListen has set the listening socket up or failed: the
  // port actually bound (0 when listening failed or did not start within
  // timeoutMs).
  int32_t WaitListening(int32_t timeoutMs);
  // The address the listening socket is bound to ("" when none).
  std::string BoundAddress();
  // Whether a client holds the slot.
  bool HasClient();
  void SetSendTimeoutMs(int32_t ms) { m_sendTimeoutMs.store(ms); }
  void SetHelloTimeoutMs(int32_t ms) { m_helloTimeoutMs.store(ms); }

  DebugCommands* Debugger() const { return m_debugger; }

 private:
  static void* ListenEntry(void* self);
  static void* ConnectionEntry(void* self);
  void ListenLoop();
  void ReportListenFailure(const std::string& reason);
  // One line on the engine's kernel log (the console when there is none).
  void Log(bool error, const std::string& text);
  void OnAccept();
  bool Hello();
  // One frame into the receive buffer: its kind, or -1 when the receive
  // failed or the announced payload does not fit the buffer. With a
  // deadline the whole frame must have arrived by then (timedOut says it
  // did not).
  int32_t Recv(int fd);
  int32_t Recv(int fd, std::chrono::steady_clock::time_point deadline, bool& timedOut);
  // Writes one frame to the client; on failure the client is shut down.
  void WriteFrame(int32_t kind, const char* payload, size_t size);
  // Frees the client slot; a client that completed the handshake gives the
  // debugger back (DebugCommands::ClientGone).
  void EndConnection(int fd, bool greeted);
  // Listening thread, m_stateLock held: whether the slot is free for a new
  // connection, after waiting for a client that has hung up to be gone.
  bool TakeSlot(std::unique_lock<std::mutex>& state, int client);

  DebugCommands* m_debugger;
  DebugTarget* m_target;  // the debugger's; null in tests of the tables alone
  PlatformLock m_sendLock;            // whole frames, one at a time; guards m_sink and m_client
  DebugFrameSink* m_sink = nullptr;   // m_sendLock
  int m_client = -1;                  // m_sendLock; -1: no client (the slot is free)
  std::atomic<int32_t> m_sendTimeoutMs{kDefaultSendTimeoutMs};
  std::atomic<int32_t> m_helloTimeoutMs{kDefaultHelloTimeoutMs};

  // Connection thread only.
  char m_recvBuffer[kRecvBufferSize] = {};
  int32_t m_received = 0;

  // Thread state, under m_stateLock.
  std::mutex m_stateLock;
  std::condition_variable m_stateChanged;
  int32_t m_port = 0;
  bool m_started = false;
  bool m_stopping = false;
  bool m_listenDone = false;          // the listening socket is set up, or failed
  int m_listen = -1;                  // the listening socket
  int32_t m_boundPort = 0;
  std::string m_boundAddress;
  long m_listenThread = 0;
  int32_t m_connections = 0;          // connection threads not yet ended (one may still be
                                      // finishing after it freed the slot)
};

#endif  // QM_ENGINE_DEBUGGER_QMDEBUGSOCKET_H
