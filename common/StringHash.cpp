/*
 * Computes a wrapping x31 hash over signed bytes, then packs it with the length and two sampled
 * bytes into a 64-bit interning key. BKDRHashExt calls BKDRHash for the key's upper half.
 */
#include "StringHash.h"

int32_t BKDRHash(const char* data, int32_t len) {
  if (data == nullptr) return 0;
  uint32_t h = 0;
  for (int32_t i = 0; i < len; ++i) {
    const int32_t byte = static_cast<signed char>(data[i]);
    h = h * 31u + static_cast<uint32_t>(byte);
  }
  return static_cast<int32_t>(h);
}

uint64_t BKDRHashExt(const char* data, int32_t len) {
  // The length is masked before the null check, so even an empty key keeps it: len -1 keeps
  // 0xFFFF, and len 65536 keeps 0.
  const uint64_t lengthBits = static_cast<uint32_t>(len) & 0xFFFFu;
  if (data == nullptr || len <= 0) return lengthBits;
  uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(BKDRHash(data, len))) << 32;
  if (len >= 3) {
    const uint64_t first = static_cast<unsigned char>(data[0]);
    const uint64_t secondToLast = static_cast<unsigned char>(data[len - 2]);
    key |= (secondToLast << 24) | (first << 16);
  }
  return key | lengthBits;
}
