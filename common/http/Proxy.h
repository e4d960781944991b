// The proxy clients through which HttpClientRequest reaches its server: a
// plain forward proxy (the request goes to it with the absolute URL), an HTTP
// CONNECT tunnel and a SOCKS5 tunnel (RFC 1928, with the user name and
// password method of RFC 1929).
//
// Order of use: SetOutTime, Connect, Init(target host, port); after a true
// Init the client takes GetSocketID as its own connection and the proxy no
// longer owns it. A failed Init closes the proxy's socket, so a failed tunnel
// leaves no descriptor behind. One object serves one connection at a time.
#ifndef QM_HTTP_PROXY_H
#define QM_HTTP_PROXY_H

#include <string>

#include "ByteSource.h"

enum ProxyType { PROXY_FORWARD = 0, PROXY_HTTP_CONNECT = 1, PROXY_SOCKS5 = 2 };

// Called by slot: the order is fixed; the destructor entries come last.
class IProxy {
 public:
  // A new proxy of the kind; null for any other value.
  static IProxy* CreateProxy(int type);

  // Frees the object; its socket is not closed (the client owns it by then).
  virtual void Release() = 0;
  // Stores the proxy's address; the object has no socket afterwards.
  virtual void SetProxyServer(const char* host, int port) = 0;
  virtual void SetAccount(const char* user, const char* password) = 0;
  // The receive time-out of the socket Connect makes; 0: none.
  virtual void SetOutTime(int seconds) = 0;
  // Connects to the proxy (each resolved address in turn); false, with no
  // socket, on failure.
  virtual bool Connect() = 0;
  // Prepares the connected socket for the target; false with GetErr's text.
  virtual bool Init(const char* host, int port) = 0;
  virtual int GetSocketID() = 0;
  virtual int GetType() = 0;
  // The text of the last failure, "" when none.
  virtual const char* GetErr() = 0;
  virtual ~IProxy() = default;
};

class ProxyBase : public IProxy {
 public:
  void Release() override { delete this; }
  void SetProxyServer(const char* host, int port) override;
  void SetAccount(const char* user, const char* password) override;
  void SetOutTime(int seconds) override { m_outTime = seconds; }
  bool Connect() override;
  bool Init(const char* host, int port) override;
  int GetSocketID() override { return m_socket; }
  int GetType() override { return PROXY_FORWARD; }
  const char* GetErr() override { return m_error.c_str(); }

 protected:
  // Records text, closes the socket and answers false.
  bool Fail(const std::string& text);

  std::string m_host;
  int m_port = 0;
  int m_socket = -1;
  std::string m_user;
  std::string m_password;
  int m_outTime = 0;
  std::string m_error;
};

class HttpProxy final : public ProxyBase {
 public:
  bool Init(const char* host, int port) override;
  int GetType() override { return PROXY_HTTP_CONNECT; }

  // The CONNECT request for host and port, with the Basic authorisation line
  // when a user or a password is set. Never cut.
  std::string ConnectText(const std::string& host, int port) const;
};

class ProxySocket5 final : public ProxyBase {
 public:
  bool Init(const char* host, int port) override;
  int GetType() override { return PROXY_SOCKS5; }
};

// The SOCKS5 negotiation for host and port over peer: false with the error
// text on failure. A host, user or password longer than 255 bytes (which
// the one-byte length fields cannot carry) fails with "proxy err" before
// anything is sent.
bool Socks5Negotiate(ByteSource& peer, const std::string& host, int port, const std::string& user,
                     const std::string& password, std::string& error);

// Receives exactly size bytes, appending partial reads in order: size, or -1
// when a read gives 0 or fails first.
int RecvData(ByteSource& peer, char* buffer, int size);

#endif  // QM_HTTP_PROXY_H
