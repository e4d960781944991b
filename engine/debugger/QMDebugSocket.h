// QMDebugSocket: the debugger's connection to its client, the one way frames
// leave the engine.
//
// Every outgoing frame (kind and payload) is handed whole to the connection's
// frame sink under the send lock, so frames written by different threads
// never interleave. The lock order is the debugger's lock first, then the
// send lock, never the other way round. Without a sink a frame is dropped:
// a break nobody receives leaves the engine stopped until a run command
// arrives, as with a client that went away.
#ifndef QM_ENGINE_DEBUGGER_QMDEBUGSOCKET_H
#define QM_ENGINE_DEBUGGER_QMDEBUGSOCKET_H

#include <cstddef>
#include <cstdint>

#include "DebugWire.h"
#include "PlatformLock.h"

class IQuillmar;
class QMDebug;

// Where whole frames go. Called under the send lock, on the thread that sends
// (an interpreter's thread for a break frame, while it holds the debugger's
// lock): it must not call back into the debugger's run commands from there
// on another thread and wait for them.
class DebugFrameSink {
 public:
  virtual void Frame(int32_t kind, const char* payload, size_t size) = 0;

 protected:
  ~DebugFrameSink() = default;  // not owned by the connection
};

class QMDebugSocket {
 public:
  QMDebugSocket(QMDebug* debugger, IQuillmar* engine) : m_debugger(debugger), m_engine(engine) {}
  QMDebugSocket(const QMDebugSocket&) = delete;
  QMDebugSocket& operator=(const QMDebugSocket&) = delete;

  // Sends the break frame: file, function, line, debug path, thread id.
  void BreakIng(const char* file, const char* path, const char* function, int32_t line, int32_t threadId);
  // Hands one frame to the sink (dropped without one).
  void SendFrame(int32_t kind, const SendMsg& payload);

  // The frame sink (null: none; not owned, it must outlive its use).
  void SetSink(DebugFrameSink* sink);

  QMDebug* Debugger() const { return m_debugger; }
  IQuillmar* Engine() const { return m_engine; }

 private:
  QMDebug* m_debugger;
  IQuillmar* m_engine;
  PlatformLock m_sendLock;            // whole frames, one at a time
  DebugFrameSink* m_sink = nullptr;   // m_sendLock
};

#endif  // QM_ENGINE_DEBUGGER_QMDEBUGSOCKET_H
