// Fuzzes the frame reader with arbitrary payloads: every field kind is read
// in an order the input chooses, and the cursor never leaves the payload;
// every string read is NUL-terminated inside it. The same bytes then go to
// the command handling as a run of client frames (kind, then a payload of at
// most the receive buffer's size), on a debugger without a client or a
// stopped interpreter: every kind's fields are read, and every evaluate
// request runs the watch-expression parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DebugCompile.h"
#include "DebugWire.h"
#include "Platform.h"
#include "QMDebug.h"

namespace {

// Runs the input as client frames: a kind byte (taken as a signed kind),
// a length byte pair (cut to what remains), the payload.
void RunCommands(const uint8_t* data, size_t size) {
  static QMDebug* const debug = [] {
    PlatformLiunx::GetPlatform();  // the library's load-time set-up
    return new QMDebug(0, nullptr);
  }();
  size_t at = 0;
  while (at + 3 <= size) {
    const auto kind = static_cast<int32_t>(static_cast<int8_t>(data[at]));
    size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2] & 3) << 8;
    at += 3;
    length = std::min(length, size - at);
    const std::vector<char> payload(data + at, data + at + length);
    at += length;
    if (!debug->Connection().Command(kind, payload.data(), payload.size())) break;
    // The parser on the payload's first string, whatever the kind.
    RecvMsg reader(payload.data(), payload.size());
    DebugCompile parsed(reader.GetString());
    if (parsed.names.size() != parsed.kinds.size()) std::abort();
    for (const std::string& name : parsed.names) {
      std::string text;
      int64_t number = 0;
      const int32_t cls = PathIsContainer(name, text, number);
      if (cls < 0 || cls > 3 || text.size() > name.size()) std::abort();
    }
  }
  // Nothing from one input outlives it.
  debug->ClientGone();
  if (!debug->BreakPoints().empty()) std::abort();
}

}  // namespace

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
  RunCommands(data + 1, size - 1);
  return 0;
}
