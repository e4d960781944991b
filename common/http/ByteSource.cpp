/*
 * Implements the three byte sources. The socket source passes straight to recv and send, the TLS
 * source passes each SSL call's result through MapTlsResult, and the memory source serves a string
 * from a cursor. Peeks use MSG_PEEK, SSL_peek or an unmoved cursor, so the next Recv sees the same
 * bytes again.
 */
#include "ByteSource.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <openssl/err.h>

#include <openssl/ssl.h>

int SocketByteSource::Recv(char* buffer, int length) {
  return static_cast<int>(recv(m_socket, buffer, static_cast<size_t>(length), 0));
}

int SocketByteSource::PeekByte(char& byte) { return static_cast<int>(recv(m_socket, &byte, 1, MSG_PEEK)); }

int SocketByteSource::Peek(char* buffer, int length) {
  return static_cast<int>(recv(m_socket, buffer, static_cast<size_t>(length), MSG_PEEK));
}

int SocketByteSource::Send(const char* buffer, int length) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
  return static_cast<int>(send(m_socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int MapTlsResult(SSL* ssl, int result, bool* wouldBlock) {
  if (wouldBlock != nullptr) *wouldBlock = false;
  if (result > 0) return result;
  // errno is saved before SSL_get_error and ERR_clear_error can change it, because the SYSCALL
  // test below needs the value the failed call left.
  const int savedErrno = errno;
  const int error = SSL_get_error(ssl, result);
  ERR_clear_error();
  // A read that hits the socket's time-out reports WANT_READ.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
      (error == SSL_ERROR_SYSCALL && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))) {
    if (wouldBlock != nullptr) *wouldBlock = true;
    return -1;
  }
  // Any other code, such as a certificate lookup request, gives -1 without setting wouldBlock.
  return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL ? 0 : -1;
}

// Null wouldBlock: through ByteSource a time-out and other retryable results both arrive as a
// plain -1.
int SslByteSource::Recv(char* buffer, int length) { return MapTlsResult(m_ssl, SSL_read(m_ssl, buffer, length), nullptr); }

int SslByteSource::PeekByte(char& byte) { return MapTlsResult(m_ssl, SSL_peek(m_ssl, &byte, 1), nullptr); }

int SslByteSource::Peek(char* buffer, int length) {
  return MapTlsResult(m_ssl, SSL_peek(m_ssl, buffer, length), nullptr);
}

int SslByteSource::Send(const char* buffer, int length) {
  return MapTlsResult(m_ssl, SSL_write(m_ssl, buffer, length), nullptr);
}

int MemoryByteSource::Recv(char* buffer, int length) {
  // A non-positive length is refused before the cursor moves.
  if (length <= 0) return -1;
  size_t count = std::min(static_cast<size_t>(length), Left());
  // Example: 10 bytes left, chunk 4 and length 100 give 4 bytes, as one piece of a slow
  // connection.
  if (m_chunk != 0) count = std::min(count, m_chunk);
  std::copy_n(m_bytes.data() + m_at, count, buffer);
  m_at += count;
  return static_cast<int>(count);
}

int MemoryByteSource::PeekByte(char& byte) {
  // At the end this reports 0, the same as a peer that has closed.
  if (Left() == 0) return 0;
  byte = m_bytes[m_at];
  return 1;
}

int MemoryByteSource::Peek(char* buffer, int length) {
  // Empty is checked first, so at the end even a length of 0 gives 0, not -1.
  if (Left() == 0) return 0;
  if (length <= 0) return -1;
  size_t count = std::min(static_cast<size_t>(length), Left());
  if (m_chunk != 0) count = std::min(count, m_chunk);
  // m_at is left as it is, so the following Recv hands out these same bytes.
  std::copy_n(m_bytes.data() + m_at, count, buffer);
  return static_cast<int>(count);
}

int MemoryByteSource::Send(const char* buffer, int length) {
  if (length < 0) return -1;
  // Sent bytes are only collected, for a test to read back through Sent().
  m_sent.append(buffer, static_cast<size_t>(length));
  return length;
}
