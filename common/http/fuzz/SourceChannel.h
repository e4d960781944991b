// A request channel over any byte source for tests and fuzzers: every failed
// read gives up at once (no time-out rule), and the body limit is chosen.
#ifndef QM_HTTP_FUZZ_SOURCE_CHANNEL_H
#define QM_HTTP_FUZZ_SOURCE_CHANNEL_H

#include "HttpServerRequest.h"

class SourceChannel : public RequestChannel {
 public:
  SourceChannel(ByteSource& source, int64_t maxBody) : m_source(source), m_maxBody(maxBody) {}
  ByteSource& Source() override { return m_source; }
  bool GiveUpAfterFailedRead() override { return true; }
  void Touch() override {}
  int64_t MaxBody() override { return m_maxBody; }
  int Socket() override { return -1; }
  bool IsHttps() override { return false; }
  const char* RemoteAddress() override { return "127.0.0.1"; }
  ILogger* Logger() override { return nullptr; }
  const char* ServerName() override { return "qmtest"; }

 private:
  ByteSource& m_source;
  int64_t m_maxBody;
};

#endif  // QM_HTTP_FUZZ_SOURCE_CHANNEL_H
