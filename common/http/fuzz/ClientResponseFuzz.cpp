// The client's answer reader over arbitrary bytes delivered in pieces, for
// a random method and cap: the body never exceeds the cap and is followed by
// a NUL, a failed answer has no body and never leaves the connection for the
// next exchange, the version never exceeds 15 characters, and an answer read
// whole leaves the reader's account of the connection consistent.
// Input: one byte for the method and the piece size, two for the cap, then
// the bytes the connection delivers.
#include <cstring>
#include <string>

#include "ByteSource.h"
#include "FuzzEntry.h"
#include "HttpClient.h"

QM_FUZZ_ENTRY(ClientResponseFuzz) {
  static const char* const kMethods[] = {"GET", "HEAD", "CONNECT", "POST"};
  FuzzInput input{data, size};
  const uint8_t shape = input.Byte();
  const uint32_t cap = static_cast<uint32_t>(input.Byte()) << 8 | input.Byte();
  MemoryByteSource source(input.Rest(), shape >> 2 & 7);
  HttpClientResponse response(nullptr);
  response.Read(source, kMethods[shape & 3], cap);
  QM_FUZZ_CHECK(response.GetDataLen() >= 0 && static_cast<uint32_t>(response.GetDataLen()) <= cap);
  QM_FUZZ_CHECK(response.GetData() != nullptr);
  // A failed answer has no body: its data area holds the reason.
  if (response.GetStatus() == 0) {
    QM_FUZZ_CHECK(response.GetDataLen() == 0 && std::strlen(response.GetData()) < 1024 && !response.Reusable());
  } else {
    QM_FUZZ_CHECK(response.GetData()[response.GetDataLen()] == '\0');
  }
  QM_FUZZ_CHECK(std::strlen(response.GetVersion()) <= 15);
  QM_FUZZ_CHECK(!(response.ConnectionClosed() && response.Reusable()));
  if (response.ConnectionClosed()) QM_FUZZ_CHECK(response.GetStatus() == 0);
  return 0;
}
