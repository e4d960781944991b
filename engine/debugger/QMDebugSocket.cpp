#include "QMDebugSocket.h"

#include <chrono>
#include <cstring>

#include "ConsoleLog.h"
#include "DebugNet.h"
#include "DebugTarget.h"
#include "ILogger.h"
#include "Platform.h"

namespace {

int32_t ReadLittle32(const unsigned char* bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

QMDebugSocket::~QMDebugSocket() { Stop(); }

// ---- listening --------------------------------------------------------------------------

void QMDebugSocket::StartListen(int32_t port) {
  std::string failure;
  {
    std::lock_guard<std::mutex> hold(m_stateLock);
    if (m_started || m_stopping) return;
    m_started = true;
    m_port = port;
    // The socket listens before this returns, so a client that connects as
    // soon as the host has set the port waits in the kernel's backlog until
    // the listening thread accepts it, however late that thread first runs.
    const int fd = debugnet::Listen(debugnet::ListenAddress(), port, failure);
    if (fd >= 0) {
      m_listen = fd;
      m_listenThread = Platform::m_pThis->StartThread(&QMDebugSocket::ListenEntry, this);
      if (m_listenThread != 0) {
        m_boundPort = debugnet::LocalPort(fd);
        m_boundAddress = debugnet::LocalAddress(fd);
        m_listenDone = true;
        m_stateChanged.notify_all();
        return;
      }
      // Nobody would ever accept on it: a client must be refused, not left
      // waiting in the backlog.
      m_listen = -1;
      debugnet::Close(fd);
      failure = "no listening thread";
    }
  }
  ReportListenFailure(failure);
  std::lock_guard<std::mutex> hold(m_stateLock);
  m_listenDone = true;
  m_stateChanged.notify_all();
}

void* QMDebugSocket::ListenEntry(void* self) {
  static_cast<QMDebugSocket*>(self)->ListenLoop();
  return nullptr;
}

void QMDebugSocket::Log(bool error, const std::string& text) {
  ILogger* log = m_target != nullptr ? m_target->KernelLog() : nullptr;
  if (log != nullptr) {
    if (error) {
      log->Error("%s", text.c_str());
    } else {
      log->Warn("%s", text.c_str());
    }
  } else {
    ConsoleLogPrint(error ? CONSOLE_LOG_ERROR : CONSOLE_LOG_WARN, "quillmar", "%s", text.c_str());
  }
}

void QMDebugSocket::ReportListenFailure(const std::string& reason) {
  Log(true, "Debugger cannot listen on port " + std::to_string(m_port) + ": " + reason);
  // Nobody can attach: the program runs undebugged rather than wait for ever.
  if (m_debugger != nullptr) m_debugger->ClientGone();
}

void QMDebugSocket::ListenLoop() {
  int fd = -1;
  {
    // A Stop that came before this thread ran has shut the socket down and
    // closes it once this thread has ended.
    std::lock_guard<std::mutex> hold(m_stateLock);
    if (m_stopping) return;
    fd = m_listen;
  }
  for (;;) {
    const int client = debugnet::Accept(fd);
    if (client < 0) break;  // shut down by Stop, or the socket failed
    std::unique_lock<std::mutex> state(m_stateLock);
    if (!TakeSlot(state, client)) {
      debugnet::Close(client);  // one client at a time
      continue;
    }
    debugnet::SetSendTimeout(client, m_sendTimeoutMs.load());
    ++m_connections;
    const long thread = Platform::m_pThis->StartThread(&QMDebugSocket::ConnectionEntry, this);
    if (thread == 0) {
      --m_connections;
      state.unlock();
      EndConnection(client, false);
      continue;
    }
    Platform::m_pThis->DetachThread(thread);
  }
}

bool QMDebugSocket::TakeSlot(std::unique_lock<std::mutex>& state, int client) {
  // A client that has hung up still holds the slot until its connection
  // thread has read the end and let the debugger go: wait for that rather
  // than refuse the debugger that is already reconnecting.
  auto slotFree = [this](bool& leaving) {
    PlatformLockGuard send(m_sendLock);
    leaving = m_client >= 0 && debugnet::PeerHungUp(m_client);
    return m_client < 0;
  };
  bool leaving = false;
  while (!m_stopping && !slotFree(leaving) && leaving) m_stateChanged.wait(state);
  if (m_stopping) return false;
  PlatformLockGuard send(m_sendLock);
  if (m_client >= 0) return false;
  m_client = client;
  return true;
}

void QMDebugSocket::Stop() {
  long listener = 0;
  {
    std::unique_lock<std::mutex> hold(m_stateLock);
    if (m_stopping) return;
    m_stopping = true;
    m_stateChanged.notify_all();       // a listener waiting for the slot
    debugnet::ShutdownBoth(m_listen);  // wakes accept
    listener = m_listenThread;
  }
  if (listener != 0) Platform::m_pThis->WaitThreadEnd(listener);
  {
    PlatformLockGuard send(m_sendLock);
    debugnet::ShutdownBoth(m_client);  // wakes the connection thread's receive
  }
  std::unique_lock<std::mutex> hold(m_stateLock);
  m_stateChanged.wait(hold, [this] { return m_connections == 0; });
  debugnet::Close(m_listen);
  m_listen = -1;
}

int32_t QMDebugSocket::WaitListening(int32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(m_stateLock);
  m_stateChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_listenDone; });
  return m_listenDone ? m_boundPort : 0;
}

std::string QMDebugSocket::BoundAddress() {
  std::lock_guard<std::mutex> hold(m_stateLock);
  return m_boundAddress;
}

bool QMDebugSocket::HasClient() {
  PlatformLockGuard send(m_sendLock);
  return m_client >= 0;
}

// ---- the connection -------------------------------------------------------------------------

void* QMDebugSocket::ConnectionEntry(void* self) {
  static_cast<QMDebugSocket*>(self)->OnAccept();
  return nullptr;
}

void QMDebugSocket::OnAccept() {
  int fd = -1;
  {
    PlatformLockGuard send(m_sendLock);
    fd = m_client;
  }
  const bool greeted = Hello();
  if (greeted) {
    for (;;) {
      const int32_t kind = Recv(fd);
      if (!Command(kind, m_recvBuffer, static_cast<size_t>(m_received))) break;
    }
  }
  EndConnection(fd, greeted);
  std::lock_guard<std::mutex> hold(m_stateLock);
  --m_connections;
  m_stateChanged.notify_all();
}

void QMDebugSocket::EndConnection(int fd, bool greeted) {
  // The debugger lets go first: no break points or stepping survive the
  // client, and nothing stays stopped for a client that cannot answer. A
  // peer that never completed the handshake was no client: it could set
  // nothing, and the initial stop still waits for a real one.
  if (greeted && m_debugger != nullptr) m_debugger->ClientGone();
  {
    PlatformLockGuard send(m_sendLock);
    if (m_client == fd) m_client = -1;
    debugnet::ShutdownBoth(fd);
    debugnet::Close(fd);
  }
  std::lock_guard<std::mutex> hold(m_stateLock);
  m_stateChanged.notify_all();  // a listener waiting for the slot
}

bool QMDebugSocket::Hello() {
  SendMsg hello;
  WriteHello(hello);
  SendFrame(DEBUG_MSG_HELLO, hello);
  int fd = -1;
  {
    PlatformLockGuard send(m_sendLock);
    fd = m_client;
  }
  // A peer that never answers must not keep the only slot.
  const int32_t limitMs = m_helloTimeoutMs.load();
  bool timedOut = false;
  const int32_t kind = fd < 0 ? DEBUG_MSG_END
                              : Recv(fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs),
                                     timedOut);
  if (timedOut) {
    Log(false, "Debugger client sent no hello reply within " + std::to_string(limitMs) +
                   " ms: closed, waiting for another client");
  }
  if (kind != DEBUG_MSG_HELLO) return false;
  SendMsg root;
  WriteRoot(root, m_target != nullptr ? m_target->Root() : "");
  SendFrame(DEBUG_MSG_ROOT, root);
  return HasClient();
}

int32_t QMDebugSocket::Recv(int fd) {
  bool timedOut = false;
  return Recv(fd, std::chrono::steady_clock::time_point::max(), timedOut);
}

int32_t QMDebugSocket::Recv(int fd, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  m_received = 0;
  timedOut = false;
  const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
  auto read = [&](void* data, size_t size) {
    return bounded ? debugnet::RecvAllBy(fd, data, size, deadline, timedOut) : debugnet::RecvAll(fd, data, size);
  };
  unsigned char header[kDebugFrameHeaderSize];
  if (fd < 0 || !read(header, sizeof header)) return DEBUG_MSG_END;
  const int32_t length = ReadLittle32(header);
  const int32_t kind = ReadLittle32(header + 4);
  // The length comes from the peer: anything the buffer cannot hold ends
  // the connection (skipping it would trust the peer's length just the same).
  if (length < 0 || length > kRecvBufferSize) return DEBUG_MSG_END;
  if (length > 0 && !read(m_recvBuffer, static_cast<size_t>(length))) return DEBUG_MSG_END;
  m_received = length;
  return kind;
}

bool QMDebugSocket::Command(int32_t kind, const char* payload, size_t size) {
  if (m_debugger == nullptr) return kind != DEBUG_MSG_END;
  RecvMsg reader(payload, size);
  switch (kind) {
    case DEBUG_MSG_END: return false;
    case DEBUG_MSG_ADD_BREAK_POINT: {
      const char* path = reader.GetString();
      const int32_t line = reader.GetInt();
      m_debugger->AddBreakPoint(path, line);
      break;
    }
    case DEBUG_MSG_CLEAR_BREAK_POINT: m_debugger->ClearBreakPoint(reader.GetString()); break;
    case DEBUG_MSG_GO: m_debugger->BreakGo(); break;
    case DEBUG_MSG_NEXT: m_debugger->BreakNext(); break;
    case DEBUG_MSG_STEP: m_debugger->BreakStep(); break;
    case DEBUG_MSG_STEP_OUT: m_debugger->BreakStepOut(); break;
    case DEBUG_MSG_EVALUATE: {
      const char* expression = reader.GetString();
      const int32_t frame = reader.GetInt();
      const int32_t mode = reader.GetInt();
      if (mode != 0) {
        m_debugger->DebugPrint(expression, frame);
      } else {
        m_debugger->DebugProperty(expression, frame);
      }
      break;
    }
    case DEBUG_MSG_STACK_REQUEST: m_debugger->DebugStack(); break;
    default: break;  // unknown kinds get no reply
  }
  return true;
}

// ---- sending ------------------------------------------------------------------------------------

void QMDebugSocket::BreakIng(const char* file, const char* path, const char* function, int32_t line,
                             int32_t threadId) {
  SendMsg payload;
  WriteBreak(payload, file, function, line, path, threadId);
  SendFrame(DEBUG_MSG_BREAK, payload);
}

void QMDebugSocket::SendFrame(int32_t kind, const SendMsg& payload) {
  WriteFrame(kind, payload.GetData(), payload.GetSize());
}

void QMDebugSocket::PropertyErr() { WriteFrame(DEBUG_MSG_ERROR, nullptr, 0); }

void QMDebugSocket::SendData(int32_t, const char* data, int32_t len) {
  WriteFrame(DEBUG_MSG_STACK, data, len > 0 ? static_cast<size_t>(len) : 0);
}

void QMDebugSocket::WriteFrame(int32_t kind, const char* payload, size_t size) {
  PlatformLockGuard hold(m_sendLock);
  if (m_sink != nullptr) {
    m_sink->Frame(kind, payload, size);
    return;
  }
  if (m_client < 0) return;
  const std::string frame = DebugFrame(kind, payload, size);
  // A frame that is not out whole leaves the stream unusable: shut the
  // socket so the connection thread's receive fails and the connection ends.
  if (!debugnet::SendAll(m_client, frame.data(), frame.size())) debugnet::ShutdownBoth(m_client);
}

void QMDebugSocket::SetSink(DebugFrameSink* sink) {
  PlatformLockGuard hold(m_sendLock);
  m_sink = sink;
}
