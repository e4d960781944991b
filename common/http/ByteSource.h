// ByteSource: the seam between the HTTP parsers and the connection they read.
//
// The line readers (and the request and response parsers built on them) see
// a connection only through these operations, so the same parser runs
// over a plain socket, a TLS session, or bytes in memory in tests and
// fuzzers. An implementation adds no behaviour of its own: results are those
// of the underlying calls.
#ifndef QM_HTTP_BYTE_SOURCE_H
#define QM_HTTP_BYTE_SOURCE_H

#include <cstddef>
#include <string>

typedef struct ssl_st SSL;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Receives up to length bytes (length > 0): the count, 0 when the peer has
  // closed, below 0 on an error or a receive time-out.
  virtual int Recv(char* buffer, int length) = 0;
  // Looks at the next byte without taking it: 1 and the byte, or 0 or below
  // as Recv.
  virtual int PeekByte(char& byte) = 0;
  // Looks at up to length bytes (length > 0) without taking them: the count,
  // or 0 or below as Recv. A source that cannot look further ahead shows one
  // byte.
  virtual int Peek(char* buffer, int /*length*/) { return PeekByte(*buffer); }
  // Sends length bytes: the count sent, below 0 on failure. A peer that has
  // closed gives a failure, never a signal.
  virtual int Send(const char* buffer, int length) = 0;
};

// A connected socket, read with recv (no flags) and written with send.
class SocketByteSource : public ByteSource {
 public:
  explicit SocketByteSource(int socket) : m_socket(socket) {}
  int Recv(char* buffer, int length) override;
  int PeekByte(char& byte) override;
  int Peek(char* buffer, int length) override;
  int Send(const char* buffer, int length) override;

 private:
  int m_socket;  // not owned
};

// A TLS session, read with SSL_read and SSL_peek and written with SSL_write;
// results as MapTlsResult gives them.
class SslByteSource : public ByteSource {
 public:
  explicit SslByteSource(SSL* ssl) : m_ssl(ssl) {}
  int Recv(char* buffer, int length) override;
  int PeekByte(char& byte) override;
  int Peek(char* buffer, int length) override;
  int Send(const char* buffer, int length) override;

 private:
  SSL* m_ssl;  // not owned
};

// The result of an SSL_read, SSL_peek or SSL_write on ssl in the terms of
// Recv and Send: the count when above 0; 0 when the session is over (a clean
// close, OpenSSL 3's unexpected end of file, a protocol or system error);
// -1 when the call only timed out or asks to be repeated, which also sets
// wouldBlock (may be null). Clears the thread's OpenSSL error queue, which a
// failed call would otherwise leave to the next session on this thread.
int MapTlsResult(SSL* ssl, int result, bool* wouldBlock);

// Bytes in memory, handed out at most chunk bytes per Recv (0: no limit), as
// a connection that delivers them in pieces and then closes; sent bytes are
// collected in Sent().
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string bytes, size_t chunk = 0) : m_bytes(std::move(bytes)), m_chunk(chunk) {}
  int Recv(char* buffer, int length) override;
  int PeekByte(char& byte) override;
  int Peek(char* buffer, int length) override;
  int Send(const char* buffer, int length) override;
  // The bytes not received yet.
  size_t Left() const { return m_bytes.size() - m_at; }
  const std::string& Sent() const { return m_sent; }

 private:
  std::string m_bytes;
  size_t m_chunk;
  size_t m_at = 0;
  std::string m_sent;
};

#endif  // QM_HTTP_BYTE_SOURCE_H
