// The frame ring on arbitrary bytes in arbitrary read sizes, handed over
// both as single Puts (with messages taken out now and then) and as the
// connection layer feeds them: no crash, no byte beyond the ring, every
// delivered payload within the limit.
#include <cstdint>
#include <string>

#include "FuzzEntry.h"
#include "WebSocketRecvLoopBuf.h"

namespace {

bool Check(void* size, int32_t opcode, const char* payload, int32_t len) {
  QM_FUZZ_CHECK(opcode >= 0 && opcode <= 15 && opcode != 8);
  QM_FUZZ_CHECK(len >= 1 && len < *static_cast<int32_t*>(size));
  volatile char touch = payload[0];
  touch = payload[len - 1];
  (void)touch;
  return true;
}

}  // namespace

QM_FUZZ_ENTRY(FrameFuzz) {
  FuzzInput input{data, size};
  static const int32_t kSizes[] = {16, 64, 300, 4096};
  int32_t ringSize = kSizes[input.Byte() % 4];
  const int32_t maxMsgs = 1 + input.Byte() % 128;
  WebSocketRecvLoopBuf direct(ringSize, maxMsgs), fed(ringSize, maxMsgs);
  bool directOpen = true, fedOpen = true;
  while (input.Left() > 0) {
    const uint8_t control = input.Byte();
    const std::string read = input.Take(1 + control % 64 * 8);
    if (directOpen) {
      const int32_t result = direct.Put(read.data(), static_cast<int32_t>(read.size()));
      QM_FUZZ_CHECK(result >= 0 && result <= 2);
      directOpen = result != WebSocketRecvLoopBuf::kRefused;
      QM_FUZZ_CHECK(direct.Used() >= 0 && direct.Used() <= ringSize);
      // Take some messages out, leave others queued.
      char* payload;
      int32_t opcode, len;
      for (int i = 0; i < control % 4 && direct.Get(payload, opcode, len); ++i) {
        Check(&ringSize, opcode, payload, len);
        QM_FUZZ_CHECK(direct.Erase());
      }
      // Frames a full table held back, parsed on now and then.
      if (direct.Held() && (control & 4) != 0) directOpen = direct.Resume() != WebSocketRecvLoopBuf::kRefused;
    }
    if (fedOpen) fedOpen = fed.Feed(read.data(), static_cast<int32_t>(read.size()), &Check, &ringSize);
    QM_FUZZ_CHECK(fed.IsEmpty());
  }
  return 0;
}
