// The line reader over arbitrary bytes and buffer sizes:
// every stored line respects the count and terminator rules, and the lines
// read until the connection ends give back the input with each CR LF, lone
// CR and lone LF as one LF.
// Input: one byte for the buffer size, then the bytes the connection
// delivers.
#include <string>

#include "ByteSource.h"
#include "FuzzEntry.h"
#include "HttpDefine.h"

namespace {

std::string Normalised(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

}  // namespace

QM_FUZZ_ENTRY(LineFuzz) {
  FuzzInput input{data, size};
  const int bufferSize = input.Byte() % 40;
  const std::string bytes = input.Rest();
  MemoryByteSource source(bytes);
  std::string buffer(static_cast<size_t>(bufferSize) + 1, '\x7f');  // one guard byte
  std::string lines;
  bool closed = false;
  while (!closed) {
    const int stored = GetLine(source, buffer.data(), bufferSize, closed);
    QM_FUZZ_CHECK(buffer[static_cast<size_t>(bufferSize)] == '\x7f');
    if (bufferSize < 2) {
      QM_FUZZ_CHECK(stored == 0 && !closed);
      if (bufferSize == 1) QM_FUZZ_CHECK(buffer[0] == '\0');
      return 0;
    }
    QM_FUZZ_CHECK(stored >= 0 && stored <= bufferSize - 1);
    QM_FUZZ_CHECK(buffer[static_cast<size_t>(stored)] == '\0');
    const std::string line = buffer.substr(0, static_cast<size_t>(stored));
    QM_FUZZ_CHECK(line.find('\r') == std::string::npos);
    const size_t lineFeed = line.find('\n');
    QM_FUZZ_CHECK(lineFeed == std::string::npos || lineFeed + 1 == line.size());
    // A line without its end is cut at the buffer or ended by the close.
    if (lineFeed == std::string::npos) QM_FUZZ_CHECK(closed || stored == bufferSize - 1);
    QM_FUZZ_CHECK(closed || stored > 0);
    lines += line;
  }
  QM_FUZZ_CHECK(source.Left() == 0);
  QM_FUZZ_CHECK(lines == Normalised(bytes));
  return 0;
}
