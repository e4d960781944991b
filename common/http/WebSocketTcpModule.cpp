#include "WebSocketTcpModule.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HttpServerRequest.h"
#include "WebSocketModule.h"

namespace {

// The connection being adopted on this thread (set for one AddSocket call).
thread_local HandOver* t_handOver = nullptr;

// Messages parsed ahead of their delivery; frames past them wait in the ring.
constexpr int32_t kMessageTable = 128;
constexpr size_t kTlsRecordPlain = 16384;
// Per record: the record header and the most a cipher suite adds.
constexpr size_t kTlsRecordOverhead = 5 + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;

struct DeliverTo {
  IWebSocketAction* action;
  int id;
};

bool DeliverMessage(void* context, int32_t opcode, const char* payload, int32_t len) {
  auto* to = static_cast<DeliverTo*>(context);
  return to->action->OnRecv(to->id, opcode, payload, len);
}

}  // namespace

void WSSocketState::Reset() {
  if (ssl != nullptr) SSL_free(ssl);  // with its buffers
  ssl = nullptr;
  writeBuf = nullptr;
  readBuf = nullptr;
  std::vector<char>().swap(recvScratch);
  std::vector<char>().swap(sendScratch);
  frames.reset();
  id = -1;
  recvLen = kDefaultRecvLen;
  sendLen = kDefaultSendLen;
  role = WebSocketRecvLoopBuf::Role::kAny;
}

bool IsFatalError(SSL* ssl, int ret) {
  const int error = SSL_get_error(ssl, ret);
  switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      return false;
    default:
      break;
  }
  const bool queueEmpty = ERR_peek_error() == 0;
  ERR_clear_error();
  return !(error == SSL_ERROR_SYSCALL && queueEmpty);
}

// ---- WSTcpAction -------------------------------------------------------------

void WSTcpAction::Start(int32_t slotCount) {
  m_states.reset(new WSSocketState[static_cast<size_t>(slotCount > 0 ? slotCount : 0)]);
  m_slotCount = slotCount > 0 ? slotCount : 0;
}

WSSocketState* WSTcpAction::StateOf(uint32_t id) {
  const uint32_t slot = id & 0x1ffffu;
  if (m_states == nullptr || slot >= static_cast<uint32_t>(m_slotCount)) return nullptr;
  return &m_states[slot];
}

void WSTcpAction::SetSocketBufLen(uint32_t id, int32_t recvLen, int32_t sendLen) {
  WSSocketState* state = StateOf(id);
  if (state == nullptr || state->frames != nullptr) return;  // fixed once the buffers exist
  if (recvLen > 0) state->recvLen = recvLen;
  if (sendLen > 0) state->sendLen = sendLen;
}

void WSTcpAction::Init(uint32_t id, SSL* session) {
  WSSocketState* state = StateOf(id);
  if (state == nullptr) return;
  // Left by an adoption whose slot the core gave back without a close.
  state->Reset();
  state->id = static_cast<int32_t>(id);
  state->ssl = session;
}

void WSTcpAction::Forget(uint32_t id) {
  WSSocketState* state = StateOf(id);
  if (state == nullptr) return;
  state->ssl = nullptr;
  state->Reset();
}

void WSTcpAction::Drop(uint32_t id) {
  if (WSSocketState* state = StateOf(id)) state->Reset();
}

void WSTcpAction::MakeBuffers(WSSocketState& state) {
  if (state.frames != nullptr) return;
  state.frames.reset(new WebSocketRecvLoopBuf(state.recvLen, kMessageTable));
  state.frames->SetRole(state.role);
  state.recvScratch.resize(static_cast<size_t>(state.recvLen));
}

bool WSTcpAction::SendReady(uint32_t id, const char* data, int32_t len, const SendLoopBuf& ring, const char*& out,
                            int32_t& outLen) {
  WSSocketState* state = StateOf(id);
  if (state == nullptr) return false;
  MakeBuffers(*state);
  if (state->ssl == nullptr) {
    out = data;
    outLen = len;
    return true;
  }
  // Before OnAccept / OnConnect the session still writes to its old transport.
  if (state->writeBuf == nullptr) return false;
  // Records refused by the ring after encryption would be lost with the
  // session's sequence number already advanced: refuse before encrypting.
  const size_t plain = static_cast<size_t>(len);
  const size_t bound = BIO_ctrl_pending(state->writeBuf) + plain +
                       (plain / kTlsRecordPlain + 1) * kTlsRecordOverhead;
  if (bound > static_cast<size_t>(INT32_MAX) || !ring.Fits(static_cast<int32_t>(bound))) return false;
  const int written = SSL_write(state->ssl, data, len);
  if (written <= 0 && IsFatalError(state->ssl, written)) return false;
  const size_t pending = BIO_ctrl_pending(state->writeBuf);
  if (pending == 0) return false;
  if (state->sendScratch.size() < pending) state->sendScratch.resize(pending);
  size_t taken = 0;
  while (taken < pending) {
    const int got = BIO_read(state->writeBuf, state->sendScratch.data() + taken, static_cast<int>(pending - taken));
    if (got <= 0) break;
    taken += static_cast<size_t>(got);
  }
  if (taken == 0) return false;
  out = state->sendScratch.data();
  outLen = static_cast<int32_t>(taken);
  return true;
}

void WSTcpAction::OnWorkThreadInit() { m_action->OnWorkThreadInit(); }
void WSTcpAction::OnWorkThreadEnd() { m_action->OnWorkThreadEnd(); }
void WSTcpAction::OnListen(int) {}
void WSTcpAction::OnSend(int, int) {}
void WSTcpAction::OnAccept(int id) { Open(id, false); }
void WSTcpAction::OnConnect(int id) { Open(id, true); }

void WSTcpAction::Open(int id, bool connected) {
  WSSocketState* state = StateOf(static_cast<uint32_t>(id));
  if (state != nullptr) {
    state->id = id;
    state->role = connected ? WebSocketRecvLoopBuf::Role::kClient : WebSocketRecvLoopBuf::Role::kServer;
    if (state->frames != nullptr) state->frames->SetRole(state->role);
    if (state->ssl != nullptr && state->readBuf == nullptr) {
      BIO* readBuf = BIO_new(BIO_s_mem());
      BIO* writeBuf = BIO_new(BIO_s_mem());
      if (readBuf != nullptr && writeBuf != nullptr) {
        SSL_set_bio(state->ssl, readBuf, writeBuf);
        state->readBuf = readBuf;
        state->writeBuf = writeBuf;
      } else {
        BIO_free(readBuf);
        BIO_free(writeBuf);
      }
    }
  }
  if (connected) {
    m_action->OnConnect(id);
  } else {
    m_action->OnAccept(id);
  }
  if (state == nullptr || state->ssl == nullptr) return;
  // Bytes the session decrypted while the upgrade was read (a peer's first
  // frame in the record of its 101 answer) wait in the session: no new
  // ciphertext may ever come to release them.
  bool open = state->readBuf != nullptr;
  if (open) {
    MakeBuffers(*state);
    open = DrainSession(*state);
  }
  if (!open && m_module != nullptr) m_module->CloseSocket(id);
}

bool WSTcpAction::Deliver(WSSocketState& state, const char* data, int32_t len) {
  DeliverTo to{m_action, state.id};
  if (state.frames->Feed(data, len, &DeliverMessage, &to)) return true;
  if (state.frames->BrokeProtocol()) FailConnection(state);
  return false;
}

void WSTcpAction::FailConnection(WSSocketState& state) {
  if (m_module == nullptr) return;
  // Status 1002, protocol error; a client masks it like every frame it sends.
  static const char kProtocolError[2] = {0x03, static_cast<char>(0xEA)};
  std::vector<char> frame;
  if (!BuildWebSocketFrame(8, kProtocolError, 2, state.role == WebSocketRecvLoopBuf::Role::kClient, frame)) return;
  // The close path that follows sends it before the connection ends.
  m_module->SendData(state.id, frame.data(), static_cast<int>(frame.size()));
}

bool WSTcpAction::DrainSession(WSSocketState& state) {
  for (;;) {
    const int got = SSL_read(state.ssl, state.recvScratch.data(), static_cast<int>(state.recvScratch.size()));
    if (got <= 0) return !IsFatalError(state.ssl, got);
    if (!Deliver(state, state.recvScratch.data(), got)) return false;
  }
}

bool WSTcpAction::OnRecv(int id, const char* data, int len) {
  WSSocketState* state = StateOf(static_cast<uint32_t>(id));
  if (state == nullptr) return false;
  MakeBuffers(*state);
  if (state->ssl == nullptr) return Deliver(*state, data, len);
  if (state->readBuf == nullptr) return false;
  const int put = BIO_write(state->readBuf, data, len);
  if (put <= 0 && !BIO_should_retry(state->readBuf)) return false;
  return DrainSession(*state);
}

void WSTcpAction::OnClose(int id) {
  m_action->OnClose(id);
  if (WSSocketState* state = StateOf(static_cast<uint32_t>(id))) state->Reset();
}

// ---- WebSocketTcpModule ------------------------------------------------------

WebSocketTcpModule::WebSocketTcpModule(IWebSocketAction* action, ILogger* logger)
    : TcpModule(logger), m_wsAction(action) {
  SetSocketAction(&m_wsAction);
  m_wsAction.SetModule(this);
}

// Shut down while the per-connection hook can still reach this object; a
// shutdown a callback handed to the shutdown thread still calls the workers'
// end callbacks and this object's hook, so it is waited for as well.
WebSocketTcpModule::~WebSocketTcpModule() {
  Shutdown();
  AwaitShutdown();
}

void WebSocketTcpModule::OnSockBufLen(unsigned id, int recvLen, int sendLen) {
  m_wsAction.SetSocketBufLen(static_cast<uint32_t>(id), recvLen, sendLen);
}

bool WebSocketTcpModule::Start() {
  m_wsAction.Start(MaxConnectCount());
  return TcpModule::Start();
}

void WebSocketTcpModule::SocketOnAdd(unsigned id, int) {
  HandOver* handOver = t_handOver;
  if (handOver == nullptr) return;
  t_handOver = nullptr;
  m_wsAction.Init(id, handOver->ssl);
  handOver->bound = true;
  handOver->id = id;
  if (handOver->serverRequest != nullptr) {
    m_wsAction.Action()->OnUpgrade(*static_cast<IHttpServerRequest*>(handOver->serverRequest), static_cast<int>(id));
  } else if (handOver->clientRequest != nullptr) {
    m_wsAction.Action()->OnUpgrade(*handOver->clientRequest, static_cast<int>(id));
  }
}

int WebSocketTcpModule::Adopt(HandOver& handOver, int fd) {
  handOver.bound = false;
  t_handOver = &handOver;
  const int id = AddSocket(fd, handOver.clientRequest != nullptr);
  t_handOver = nullptr;
  if (id == -1 && handOver.bound) m_wsAction.Forget(handOver.id);
  return id;
}

void WebSocketTcpModule::OnShutdownSocket(unsigned id, void*) { m_wsAction.Drop(id); }

bool WebSocketTcpModule::PrepareSend(unsigned id, const char* data, int len, const SendLoopBuf& ring,
                                     const char*& out, int& outLen) {
  return m_wsAction.SendReady(id, data, len, ring, out, outLen);
}
