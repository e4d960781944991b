// Base64 over random alphabets: bytes round-trip through both decoders, and
// the buffer form never writes outside the length it is given, on generated
// text and on the raw input alike.
// Input: shuffle bytes that choose the alphabet, one byte for the pad
// position, then the data.
#include <cstring>
#include <string>
#include <vector>

#include "Base64.h"
#include "FuzzEntry.h"

namespace {

constexpr size_t kGuard = 8;
constexpr unsigned char kGuardByte = 0xA5;

// Decodes text into a buffer of room bytes between guard bytes; checks the
// guards and answers what was written.
std::string DecodeGuarded(const char* text, const char* alphabet, int room, int& count) {
  std::vector<unsigned char> buffer(static_cast<size_t>(room) + 2 * kGuard, kGuardByte);
  count = CustomDecode(text, alphabet, buffer.data() + kGuard, room);
  QM_FUZZ_CHECK(count >= 0 && count <= room);
  for (size_t i = 0; i < kGuard; ++i) {
    QM_FUZZ_CHECK(buffer[i] == kGuardByte);
    QM_FUZZ_CHECK(buffer[kGuard + static_cast<size_t>(room) + i] == kGuardByte);
  }
  return std::string(reinterpret_cast<const char*>(buffer.data() + kGuard), static_cast<size_t>(count));
}

int Bound(const std::string& text) { return static_cast<int>(text.size() / 4 * 3 + 3); }

}  // namespace

QM_FUZZ_ENTRY(Base64Fuzz) {
  FuzzInput input{data, size};
  // 64 distinct symbols, none of them '=' or NUL, chosen by a shuffle.
  std::string symbols;
  for (int c = 1; c < 256; ++c) {
    if (c != '=') symbols += static_cast<char>(c);
  }
  for (size_t i = 0; i < 64; ++i) {
    const size_t pick = i + input.Byte() % (symbols.size() - i);
    std::swap(symbols[i], symbols[pick]);
  }
  std::string alphabet = symbols.substr(0, 64);
  const uint8_t pad = input.Byte();
  alphabet += pad == 0 ? '=' : static_cast<char>(pad);
  const std::string bytes = input.Rest();

  const std::string text = CustomEncode(bytes.data(), alphabet.c_str(), static_cast<int>(bytes.size()));
  if (bytes.empty()) {
    QM_FUZZ_CHECK(text.empty());
    return 0;
  }
  QM_FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4);
  QM_FUZZ_CHECK(CustomDecode(text.c_str(), alphabet.c_str()) == bytes);
  int count = 0;
  QM_FUZZ_CHECK(DecodeGuarded(text.c_str(), alphabet.c_str(), Bound(text), count) == bytes);
  DecodeGuarded(text.c_str(), alphabet.c_str(), Bound(text) - 1, count);
  QM_FUZZ_CHECK(count == 0);

  // The raw input as text, over the standard alphabet and the chosen one.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const char* rawText = raw.c_str();
  const std::string rawTextCopy(rawText);
  if (!rawTextCopy.empty()) {
    DecodeGuarded(rawText, nullptr, Bound(rawTextCopy), count);
    DecodeGuarded(rawText, alphabet.c_str(), Bound(rawTextCopy), count);
    (void)CustomDecode(rawText, nullptr);
  }
  return 0;
}
