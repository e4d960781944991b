// Fuzzes the frame reader with arbitrary payloads: every field kind is read
// in an order the input chooses, and the cursor never leaves the payload;
// every string read is NUL-terminated inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DebugWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read order; the rest is the payload, copied so
  // that a read past it is an address error.
  const uint8_t order = data[0];
  std::vector<char> payload(data + 1, data + size);
  RecvMsg reader(payload.data(), payload.size());
  const char* const start = payload.data();
  const char* const end = start + payload.size();
  for (int step = 0; step < 64 && !reader.IsOver(); ++step) {
    const char* before = reader.GetData();
    switch ((order >> (step % 4 * 2)) & 3) {
      case 0: (void)reader.GetInt(); break;
      case 1: (void)reader.GetInt64(); break;
      case 2: {
        const char* text = reader.GetString();
        const size_t length = std::strlen(text);  // must end inside the payload (or be the empty literal)
        if (length > 0 && (text < start || text + length >= end)) std::abort();
        break;
      }
      default: {
        int32_t n = 0;
        const char* block = reader.GetBytes(n);
        if (block != nullptr && (n <= 0 || block < start || block + n > end)) std::abort();
        break;
      }
    }
    if (reader.GetData() < before || reader.GetData() > end) std::abort();
    (void)reader.ReadInt();
    (void)reader.GetFloat();
  }
  return 0;
}
