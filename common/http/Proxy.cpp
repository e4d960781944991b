/*
 * Implements the three proxy kinds behind IProxy. All share ProxyBase's address, account, time-out
 * and socket, and differ only in Init, which turns the socket Connect made into a path to the
 * target. The forward kind does nothing in Init; the CONNECT kind sends one request over the
 * socket through HttpClient and wants a 200; the SOCKS5 kind runs Socks5Negotiate over a byte
 * source wrapping the socket. Every failure goes through Fail, which records the text and closes
 * the socket.
 */
#include "Proxy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Base64.h"
#include "HttpClient.h"

namespace {

// Reply texts indexed by the reply byte of the connect answer, 0 to 9; larger bytes are reported
// as a number instead.
const char* const kSocks5Replies[] = {"succeeded",
                                      "general SOCKS server failure",
                                      "connection not allowed by ruleset",
                                      "Network unreachable",
                                      "Host unreachable",
                                      "Connection refused",
                                      "TTL expired",
                                      "Command not supported",
                                      "Address type not supported",
                                      "to 0xff unassigned"};

constexpr size_t kMaxSocks5Field = 255;

bool SendText(ByteSource& peer, const std::string& bytes) { return SendAll(peer, bytes.data(), bytes.size()); }

}  // namespace

IProxy* IProxy::CreateProxy(int type) {
  switch (type) {
    case PROXY_FORWARD:
      return new ProxyBase();
    case PROXY_HTTP_CONNECT:
      return new HttpProxy();
    case PROXY_SOCKS5:
      return new ProxySocket5();
    default:
      return nullptr;
  }
}

void ProxyBase::SetProxyServer(const char* host, int port) {
  m_host = host ? host : "";
  m_port = port;
  m_socket = -1;
}

void ProxyBase::SetAccount(const char* user, const char* password) {
  m_user = user ? user : "";
  m_password = password ? password : "";
}

bool ProxyBase::Connect() {
  m_socket = ConnectHost(m_host, m_port, m_outTime);
  return m_socket >= 0;
}

bool ProxyBase::Init(const char* host, int port) {
  (void)host;
  (void)port;
  return true;
}

// Leaves m_socket at -1, so GetSocketID after a failed Init answers -1 and a later Fail closes
// nothing.
bool ProxyBase::Fail(const std::string& text) {
  m_error = text;
  if (m_socket >= 0) close(m_socket);
  m_socket = -1;
  return false;
}

// A negative count with EINTR is retried without losing what was already read; any other negative
// count, or 0 from a closed peer, ends the read with -1, even after partial data.
int RecvData(ByteSource& peer, char* buffer, int size) {
  int got = 0;
  while (got < size) {
    errno = 0;
    const int count = peer.Recv(buffer + got, size - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return -1;
    got += count;
  }
  return got;
}

std::string HttpProxy::ConnectText(const std::string& host, int port) const {
  const std::string target = host + ":" + std::to_string(port);
  std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: Keep-Alive\r\n";
  if (!m_user.empty() || !m_password.empty()) {
    // The Basic line is sent when either field is set, so a user with an empty password gives
    // "user:".
    const std::string account = m_user + ":" + m_password;
    text += "Proxy-Authorization: Basic " + Base64Encode(account.data(), static_cast<int>(account.size())) + "\r\n";
  }
  return text + "\r\n";
}

bool HttpProxy::Init(const char* host, int port) {
  if (m_socket < 0) return Fail("status:0  proxy error!");
  const std::string text = ConnectText(host ? host : "", port);
  HttpClientRequest tunnel("proxyClient");
  tunnel.SetMethod("CONNECT");
  tunnel.SetOutTime(m_outTime);
  // The proxy's socket is a fresh connection: a proxy that closes fails the
  // tunnel instead of making the client connect anew on its own.
  tunnel.AdoptConnection(m_socket);
  HttpClientResponse* response =
      HttpClient::Request(tunnel, host ? host : "", port, text.data(), static_cast<int>(text.size()), nullptr);
  tunnel.DetachConnection();
  const int status = response->GetStatus();
  std::string error;
  // Status 0 means no answer came. The error is the proxy's body when it sent one, else "proxy
  // error!"; a 407 with an empty body gives "status:407  ".
  if (status != HTTP_OK) {
    error = "status:" + std::to_string(status) + "  ";
    if (response->GetDataLen() > 0) {
      error.append(response->GetData(), static_cast<size_t>(response->GetDataLen()));
    } else if (status == 0) {
      error += "proxy error!";
    }
  }
  response->Release();
  if (status != HTTP_OK) return Fail(error);
  m_error.clear();
  return true;
}

bool ProxySocket5::Init(const char* host, int port) {
  if (m_socket < 0) return Fail("proxy err");
  SocketByteSource peer(m_socket);
  std::string error;
  if (!Socks5Negotiate(peer, host ? host : "", port, m_user, m_password, error)) return Fail(error);
  m_error.clear();
  return true;
}

bool Socks5Negotiate(ByteSource& peer, const std::string& host, int port, const std::string& user,
                     const std::string& password, std::string& error) {
  error = "proxy err";
  if (host.size() > kMaxSocks5Field || user.size() > kMaxSocks5Field || password.size() > kMaxSocks5Field) {
    return false;
  }
  char answer[4];
  // answer[1] is the method the proxy chose; only 0x02 leads to the login exchange, and any other
  // value goes straight on to the connect request.
  if (!SendText(peer, std::string("\x05\x02\x00\x02", 4)) || RecvData(peer, answer, 2) < 0) return false;
  if (answer[1] == 0x02) {
    // Each field gets a one-byte length prefix; the 255-byte check above keeps these lengths from
    // wrapping.
    std::string login(1, '\x01');
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(password.size());
    login += password;
    if (!SendText(peer, login) || RecvData(peer, answer, 2) < 0) return false;
    if (answer[1] != 0) {
      error = "proxy auth err";
      return false;
    }
  }
  // The host is sent as text after a one-byte length, then the port high byte first: 8080 gives
  // 0x1F, 0x90.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  if (!SendText(peer, request) || RecvData(peer, answer, 4) < 0) return false;
  const uint8_t reply = static_cast<uint8_t>(answer[1]);
  if (reply != 0) {
    error = "proxy err ";
    error += reply <= 9 ? kSocks5Replies[reply] : std::to_string(static_cast<int8_t>(reply));
    return false;
  }
  // The bound address that ends the reply is read and dropped, so no reply bytes stay in the
  // socket: 6 bytes for type 1, length plus 2 for type 3, 18 otherwise. 257 covers the largest
  // case, 255 plus 2.
  char bound[257];
  int boundLength = 18;
  if (answer[3] == 0x01) {
    boundLength = 6;
  } else if (answer[3] == 0x03) {
    if (RecvData(peer, bound, 1) < 0) return false;
    boundLength = static_cast<uint8_t>(bound[0]) + 2;
  }
  if (RecvData(peer, bound, boundLength) < 0) return false;
  error.clear();
  return true;
}
