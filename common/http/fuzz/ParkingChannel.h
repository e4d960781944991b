// A request channel that parks bodies, as the server's does, over bytes in
// memory that arrive in steps, for tests and fuzzers: the head and
// everything up to the body's start are there at once; from the body on,
// only what Release let arrive is there, a read past it finds nothing
// arrived (the request parks: BodyPending), and one past the end finds the
// peer closed.
#ifndef QM_HTTP_FUZZ_PARKING_CHANNEL_H
#define QM_HTTP_FUZZ_PARKING_CHANNEL_H

#include <algorithm>
#include <string>

#include "HttpServerRequest.h"
#include "SourceChannel.h"

class DripSource final : public ByteSource {
 public:
  explicit DripSource(std::string bytes) : m_bytes(std::move(bytes)), m_released(m_bytes.size()) {}
  // From here on bytes arrive only as Release lets them (once).
  void StartDripping() {
    if (m_dripping) return;
    m_dripping = true;
    m_released = m_at;
  }
  // count more bytes arrive.
  void Release(size_t count) { m_released = std::min(m_released + count, m_bytes.size()); }
  bool Dry() const { return m_dry; }
  int Recv(char* buffer, int length) override {
    const int got = Peek(buffer, length);
    if (got > 0) m_at += static_cast<size_t>(got);
    return got;
  }
  int PeekByte(char& byte) override { return Peek(&byte, 1); }
  int Peek(char* buffer, int length) override {
    m_dry = m_at == m_released && m_at < m_bytes.size();
    if (m_dry) return -1;
    const size_t count = std::min(static_cast<size_t>(length), m_released - m_at);
    std::copy_n(m_bytes.data() + m_at, count, buffer);
    return static_cast<int>(count);
  }
  int Send(const char*, int length) override { return length; }

 private:
  std::string m_bytes;
  size_t m_released;  // bytes that have arrived
  size_t m_at = 0;    // bytes read
  bool m_dripping = false;
  bool m_dry = false;  // the last read found nothing arrived
};

class ParkingChannel final : public SourceChannel {
 public:
  ParkingChannel(DripSource& source, int64_t maxBody) : SourceChannel(source, maxBody), m_drip(source) {}
  bool ParkBody() override {
    m_drip.StartDripping();
    return true;
  }
  bool NothingArrived() override { return m_drip.Dry(); }

 private:
  DripSource& m_drip;
};

#endif  // QM_HTTP_FUZZ_PARKING_CHANNEL_H
