/*
 * Wraps a WebSocket TCP core that Start creates once an action is set. Every later call reaches
 * that core through an atomic pointer, so calls made before Start answer false, 0 or -1. Server
 * connections arrive as upgraded HTTP requests through OnHttpAccept. Client connections come from
 * Connect, which runs the opening handshake over an HTTP client request and then gives its socket
 * and TLS session to the core. BuildWebSocketFrame turns each send's data into one final frame.
 */
#include "WebSocketModule.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "Base64.h"
#include "HttpClient.h"
#include "HttpDefine.h"
#include "HttpServerRequest.h"
#include "Platform.h"

WebSocketModule* IWebSocketModule::CreateWebSocketModule(ILogger* logger) { return new WebSocketModule(logger); }

// Appends one final frame to out without clearing it. The head is 2 bytes, 4 with a 16-bit length
// or 10 with a 64-bit one, plus 4 for a mask key: a masked 300-byte payload gets an 8-byte head
// with 126 and then 0x01, 0x2C as its length. An empty payload or null data builds nothing and
// answers false.
bool BuildWebSocketFrame(int opcode, const char* data, int len, bool mask, std::vector<char>& out) {
  if (len <= 0 || data == nullptr) return false;
  const int header = (len <= 125 ? 2 : len <= 65535 ? 4 : 10) + (mask ? 4 : 0);
  // Keeps the whole frame within int, since SendData passes its size on as an int.
  if (len > INT_MAX - header) return false;
  uint8_t head[14];
  head[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  const uint8_t maskBit = mask ? 0x80 : 0;
  int at = 2;
  if (len <= 125) {
    head[1] = static_cast<uint8_t>(maskBit | len);
  } else if (len <= 65535) {
    head[1] = static_cast<uint8_t>(maskBit | 126);
    head[2] = static_cast<uint8_t>(len >> 8);
    head[3] = static_cast<uint8_t>(len);
    at = 4;
  } else {
    head[1] = static_cast<uint8_t>(maskBit | 127);
    const uint64_t length = static_cast<uint64_t>(len);
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  // The key must be unpredictable to anyone on the path.
  if (mask && RAND_bytes(head + at, 4) != 1) return false;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(header) + static_cast<size_t>(len));
  char* frame = out.data() + start;
  std::memcpy(frame, head, static_cast<size_t>(header));
  std::memcpy(frame + header, data, static_cast<size_t>(len));
  if (mask) {
    const uint8_t* key = head + at;
    // Each payload byte is XORed with key byte i mod 4.
    for (int i = 0; i < len; ++i) frame[header + i] = static_cast<char>(frame[header + i] ^ key[i & 3]);
  }
  return true;
}

WebSocketModule::WebSocketModule(ILogger* logger) : m_logger(logger) {
  PlatformLiunx::GetPlatform();  // the TCP core's threads and sleeps
}

WebSocketModule::~WebSocketModule() { delete m_tcp.load(); }

bool WebSocketModule::SetWebSocketAction(IWebSocketAction* action) {
  if (m_action != nullptr || action == nullptr) return false;
  m_action = action;
  return true;
}

// The core is stored before it starts, so after a failed start a second Start still answers false.
bool WebSocketModule::Start() {
  if (m_tcp.load() != nullptr || m_action == nullptr) return false;
  auto* tcp = new WebSocketTcpModule(m_action, m_logger);
  tcp->SetWorkThread(m_workers);
  tcp->SetMaxConnectCount(m_maxConnect);
  tcp->SetSockNormalBuflLen(m_recvLen, m_sendLen);
  m_tcp.store(tcp);
  return tcp->Start();
}

bool WebSocketModule::Shutdown() {
  WebSocketTcpModule* tcp = m_tcp.load();
  return tcp != nullptr && tcp->Shutdown();
}

void WebSocketModule::AwaitShutdown() {
  WebSocketTcpModule* tcp = m_tcp.load();
  if (tcp != nullptr) tcp->AwaitShutdown();
}

int WebSocketModule::GetSocketCount() {
  WebSocketTcpModule* tcp = m_tcp.load();
  return tcp != nullptr ? tcp->GetSocketCount() : 0;
}

bool WebSocketModule::SetSockBuflLen(int id, int recvLen, int sendLen) {
  WebSocketTcpModule* tcp = m_tcp.load();
  return tcp != nullptr && tcp->SetSockBuflLen(id, recvLen, sendLen);
}

bool WebSocketModule::CloseSocket(int id) {
  WebSocketTcpModule* tcp = m_tcp.load();
  return tcp != nullptr && tcp->CloseSocket(id);
}

bool WebSocketModule::GetIP(int id, char* out) {
  WebSocketTcpModule* tcp = m_tcp.load();
  return tcp != nullptr && tcp->GetSocketRemoteIP(id, out);
}

bool WebSocketModule::SendData(int id, int opcode, const char* data, int len, bool mask) {
  WebSocketTcpModule* tcp = m_tcp.load();
  if (tcp == nullptr) return false;
  // Reused by every send of this thread: the frame is copied into the ring.
  thread_local std::vector<char> frame;
  frame.clear();
  if (!BuildWebSocketFrame(opcode, data, len, mask, frame)) return false;
  return tcp->SendData(id, frame.data(), static_cast<int>(frame.size()));
}

bool WebSocketModule::OnHttpAccept(HttpServerRequest& request) {
  WebSocketTcpModule* tcp = m_tcp.load();
  if (tcp == nullptr) return false;
  HandOver handOver;
  handOver.serverRequest = &request;
  handOver.ssl = request.GetSSL();
  // Adopt answers the new connection id, or -1 when the core refuses the socket.
  return tcp->Adopt(handOver, request.GetSocket()) != -1;
}

bool WebSocketModule::Handshake(IHttpClientRequest* request, int& fd, SSL*& ssl) {
  fd = -1;
  ssl = nullptr;
  if (m_tcp.load() == nullptr || request == nullptr) return false;
  request->AddProperty("Upgrade", "websocket");
  request->AddProperty("Connection", "Upgrade");
  unsigned char raw[16];
  // 16 random bytes give a 24-character key. The reply must carry the accept value derived from
  // it, so a reply not made for this request fails.
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  const std::string key = Base64Encode(reinterpret_cast<const char*>(raw), static_cast<int>(sizeof raw));
  request->AddProperty("Sec-WebSocket-Key", key.c_str());
  request->AddProperty("Sec-WebSocket-Version", "13");
  request->SetKeepAlive(true);
  IHttpClientResponse* response = request->Flush(nullptr);
  if (response == nullptr || response->GetStatus() != 101 ||
      WebSocketAcceptValue(key) != response->GetProperty("sec-websocket-accept")) {
    // On any failure the request's connection is closed, fd stays -1 and ssl stays null.
    request->Close();
    return false;
  }
  // From here the request never reuses, writes or closes the connection.
  return static_cast<HttpClientRequest*>(request)->TakeConnection(fd, ssl);
}

int WebSocketModule::AdoptClient(IHttpClientRequest* request, int fd, SSL* ssl) {
  WebSocketTcpModule* tcp = m_tcp.load();
  HandOver handOver;
  handOver.clientRequest = request;
  handOver.ssl = ssl;
  const int id = tcp != nullptr ? tcp->Adopt(handOver, fd) : -1;
  // On refusal the TLS session and the socket are released here, so a failed adoption leaves no
  // descriptor behind.
  if (id == -1) {
    if (ssl != nullptr) SSL_free(ssl);
    close(fd);
  }
  return id;
}

int WebSocketModule::Connect(IHttpClientRequest* request) {
  int fd;
  SSL* ssl;
  if (!Handshake(request, fd, ssl)) return -1;
  return AdoptClient(request, fd, ssl);
}
