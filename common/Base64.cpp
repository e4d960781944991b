/*
 * Encodes bytes to Base64 text and decodes it back, using either the standard alphabet, a caller's
 * 65-character alphabet or, for the string forms, a scrambled default. Encoding packs each three
 * bytes into 24 bits and emits four symbols. Both decoders read groups of four with ReadGroup,
 * turn each group into 24 bits with GroupBits and SymbolValue, and split off up to three bytes.
 * The buffer decoder also checks room before each byte.
 */
#include "Base64.h"

#include <cstdint>
#include <cstring>

const char kBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

// The module's own alphabet: the standard symbols reordered, a light scramble
// of Base64 text for callers that ask for no alphabet.
const char kBase64Scrambled[] = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkjihgfedcba9876543210+/=";

// 64 symbol positions plus the pad position; UsableAlphabet refuses any alphabet whose strlen
// differs.
constexpr size_t kAlphabetLength = 65;

bool UsableAlphabet(const char* alphabet) { return std::strlen(alphabet) == kAlphabetLength; }

// The 6-bit value of one character; the pad-position character counts as 0
// like '=' so that no value spills into its neighbour's bits.
uint32_t SymbolValue(char c, const char* alphabet) {
  const int position = findinarr(c, alphabet, kAlphabetLength);
  return position < 64 ? static_cast<uint32_t>(position) : 0;
}

// The four characters of the group at text, missing ones read as '=', and
// how many of them the text really had (nothing is read past the NUL).
size_t ReadGroup(const char* text, char group[4]) {
  size_t present = 0;
  while (present < 4 && text[present] != '\0') {
    group[present] = text[present];
    ++present;
  }
  for (size_t i = present; i < 4; ++i) group[i] = '=';
  return present;
}

uint32_t GroupBits(const char group[4], const char* alphabet) {
  // Example: "TWFu" over the standard alphabet gives values 19, 22, 5 and 46, so the bits are
  // 0x4D616E and the bytes are 'M', 'a', 'n'.
  return SymbolValue(group[0], alphabet) << 18 | SymbolValue(group[1], alphabet) << 12 |
         SymbolValue(group[2], alphabet) << 6 | SymbolValue(group[3], alphabet);
}

}  // namespace

int findinarr(char c, const char* alphabet, int length) {
  // Checked before the search, so '=' answers 0 even though the standard alphabet holds it at
  // position 64.
  if (c == '=') return 0;
  for (int i = 0; i < length; ++i) {
    if (alphabet[i] == c) return i;
  }
  return 0;
}

std::string CustomEncode(const char* bytes, const char* alphabet, int length) {
  if (alphabet == nullptr) alphabet = kBase64Scrambled;
  if (!UsableAlphabet(alphabet) || bytes == nullptr) return std::string();
  // Length 0 takes strlen; a negative length counts as 0 bytes and yields an empty result.
  const size_t count = length == 0 ? std::strlen(bytes) : (length > 0 ? static_cast<size_t>(length) : 0);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  std::string out;
  // One four-symbol group per started three bytes: 5 bytes need (5+2)/3*4 = 8 characters.
  out.reserve((count + 2) / 3 * 4);
  for (size_t i = 0; i < count; i += 3) {
    const size_t left = count - i;
    const uint32_t bits = static_cast<uint32_t>(in[i]) << 16 | (left > 1 ? static_cast<uint32_t>(in[i + 1]) << 8 : 0) |
                          (left > 2 ? in[i + 2] : 0);
    out += alphabet[bits >> 18 & 63];
    out += alphabet[bits >> 12 & 63];
    // With one byte left only 12 bits carry data, so "M" (0x4D0000) encodes as "TQ==".
    out += left > 1 ? alphabet[bits >> 6 & 63] : '=';
    out += left > 2 ? alphabet[bits & 63] : '=';
  }
  return out;
}

std::string CustomDecode(const char* text, const char* alphabet) {
  if (alphabet == nullptr) alphabet = kBase64Scrambled;
  if (!UsableAlphabet(alphabet) || text == nullptr) return std::string();
  std::string out;
  char group[4];
  for (const char* at = text; *at != '\0';) {
    const size_t present = ReadGroup(at, group);
    // Advancing by the characters actually read stops the loop at the NUL after a short last
    // group.
    at += present;
    const uint32_t bits = GroupBits(group, alphabet);
    out += static_cast<char>(bits >> 16 & 255);
    if (group[2] != '=') out += static_cast<char>(bits >> 8 & 255);
    if (group[3] != '=') out += static_cast<char>(bits & 255);
  }
  return out;
}

int CustomDecode(const char* text, const char* alphabet, unsigned char* out, int outLength) {
  if (alphabet == nullptr) alphabet = kBase64Standard;
  if (!UsableAlphabet(alphabet) || text == nullptr || out == nullptr || text[0] == '\0' || outLength <= 0) {
    return 0;
  }
  const size_t textLength = std::strlen(text);
  // Example: a 9-character text needs outLength of at least 9/4*3+3 = 9.
  if (static_cast<uint64_t>(outLength) < textLength / 4 * 3 + 3) return 0;
  const size_t room = static_cast<size_t>(outLength);
  size_t written = 0;
  char group[4];
  for (const char* at = text; *at != '\0' && written < room;) {
    at += ReadGroup(at, group);
    const uint32_t bits = GroupBits(group, alphabet);
    const unsigned char first = bits >> 16 & 255;
    const unsigned char second = bits >> 8 & 255;
    const unsigned char third = bits & 255;
    out[written++] = first;
    // continue skips the rest of this group; when written equals room, the loop condition then
    // ends decoding.
    if ((group[2] == '=' && second == 0) || written == room) continue;
    out[written++] = second;
    if ((group[3] == '=' && third == 0) || written == room) continue;
    out[written++] = third;
  }
  return static_cast<int>(written);
}

std::string Base64Encode(const char* bytes, int length) { return CustomEncode(bytes, kBase64Standard, length); }

std::string Base64Decode(const char* text) { return CustomDecode(text, kBase64Standard); }
