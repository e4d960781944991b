#include "QMDebugSocket.h"

void QMDebugSocket::BreakIng(const char* file, const char* path, const char* function, int32_t line,
                             int32_t threadId) {
  SendMsg payload;
  WriteBreak(payload, file, function, line, path, threadId);
  SendFrame(DEBUG_MSG_BREAK, payload);
}

void QMDebugSocket::SendFrame(int32_t kind, const SendMsg& payload) {
  PlatformLockGuard hold(m_sendLock);
  if (m_sink != nullptr) m_sink->Frame(kind, payload.GetData(), payload.GetSize());
}

void QMDebugSocket::SetSink(DebugFrameSink* sink) {
  PlatformLockGuard hold(m_sendLock);
  m_sink = sink;
}
