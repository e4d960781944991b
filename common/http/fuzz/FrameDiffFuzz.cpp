// The frame ring, with a message table of any size, against the
// straight-line reference reader on an arbitrary stream cut at arbitrary read
// boundaries: the same messages, and the same verdict on whether the
// connection ends.
#include <cstdint>
#include <string>
#include <vector>

#include "FrameReference.h"
#include "FuzzEntry.h"

QM_FUZZ_ENTRY(FrameDiffFuzz) {
  FuzzInput input{data, size};
  static const int32_t kSizes[] = {16, 64, 300, 4096};
  const int32_t ringSize = kSizes[input.Byte() % 4];
  // Any table size: a full table only holds frames back in the ring.
  const int32_t table = 1 + input.Byte() % 130;
  uint32_t cut = input.Byte() | 1u;
  const std::string stream = input.Rest();
  std::vector<size_t> reads;
  for (size_t at = 0; at < stream.size();) {
    cut = cut * 1103515245u + 12345u;
    const size_t n = 1 + (cut >> 16) % static_cast<uint32_t>(2 * ringSize);
    reads.push_back(n);
    at += n;
  }
  WebSocketRecvLoopBuf ring(ringSize, table);
  const ReferenceOutcome expected = ReadFramesReference(stream, ringSize);
  const ReferenceOutcome got = ReadFramesRing(ring, stream, reads);
  QM_FUZZ_CHECK(got.ends == expected.ends);
  QM_FUZZ_CHECK(got.messages.size() == expected.messages.size());
  for (size_t i = 0; i < got.messages.size(); ++i) QM_FUZZ_CHECK(got.messages[i] == expected.messages[i]);
  return 0;
}
