// The server's request parser on arbitrary bytes delivered in pieces: the
// result is a method or "close", "err" or "max"; URL and version hold no
// whitespace or NUL; every stored header name is lower-case; a body never
// exceeds the limit. A body read parked, its bytes arriving a few at a time
// between passes, gives what it gives read at once.
#include <cctype>
#include <cstring>
#include <string>

#include "FuzzEntry.h"
#include "HttpServerRequest.h"
#include "ParkingChannel.h"
#include "SourceChannel.h"

namespace {

bool Clean(const std::string& text) {
  for (char c : text) {
    if (c == '\0' || std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

QM_FUZZ_ENTRY(RequestFuzz) {
  FuzzInput input{data, size};
  const size_t chunk = input.Byte() % 8;
  const int64_t limit = input.Byte() * 16;
  const std::string bytes = input.Rest();
  MemoryByteSource source(bytes, chunk);
  SourceChannel channel(source, limit);
  HttpServerRequest request(channel);
  const std::string method = request.GetMethod();
  if (!request.Failed()) {
    QM_FUZZ_CHECK(!method.empty() && method.size() <= 10 && Clean(method));
    QM_FUZZ_CHECK(Clean(request.GetUrl()));
    QM_FUZZ_CHECK(Clean(request.m_version) && request.m_version.size() <= 8);
    QM_FUZZ_CHECK(request.GetDataLen() <= limit);
  }
  for (bool more = request.PropertyBegin(); more; more = request.PropertyNext()) {
    for (const char* at = request.PropertyName(); *at != '\0'; ++at) {
      QM_FUZZ_CHECK(!(*at >= 'A' && *at <= 'Z'));
    }
  }

  DripSource drip(bytes);
  ParkingChannel parking(drip, limit);
  HttpServerRequest parked(parking);
  // Each pass lets at least one byte arrive, so the body ends within as
  // many passes as there are bytes.
  for (size_t passes = 0; parked.BodyPending() && passes <= bytes.size(); ++passes) {
    drip.Release(chunk == 0 ? 1 : chunk);
    parked.Resume(parking);
  }
  QM_FUZZ_CHECK(!parked.BodyPending());
  QM_FUZZ_CHECK(method == parked.GetMethod());
  QM_FUZZ_CHECK(request.Refusal() == parked.Refusal());
  QM_FUZZ_CHECK(request.IsKeepAlive() == parked.IsKeepAlive());
  QM_FUZZ_CHECK(request.GetDataLen() == parked.GetDataLen());
  QM_FUZZ_CHECK(request.GetDataLen() == 0 ||
                std::memcmp(request.GetData(), parked.GetData(), static_cast<size_t>(request.GetDataLen())) == 0);
  return 0;
}
