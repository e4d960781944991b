/*
 * Computes an MD5 digest over data fed in pieces. update() adds the input to a 64-bit bit count,
 * fills the 64-byte block buffer, and runs transform() on each full block. finish() pads and
 * compresses a saved copy of the running state into digest_, then restores that state, so feeding
 * can continue afterwards. digest() runs finish() only when finished_ is down, and toString()
 * hex-encodes the result.
 */
#include "MD5.h"

#include <cstring>

namespace {

// Chaining words of the empty message; reset() copies them into state_.
constexpr uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-step shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The sine-derived additive constants, one per step.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// kShift supplies n in the range 4..23, so neither shift is ever by 32.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLittleEndian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLittleEndian(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

constexpr size_t kStreamBlock = 1024;

}  // namespace

// Only the first byte is given; the other 63 are zero-initialised.
const unsigned char MD5::PADDING[64] = {0x80};
const char MD5::HEX[17] = "0123456789abcdef";

MD5::MD5() { reset(); }

MD5::MD5(const void* data, unsigned int len) {
  reset();
  update(data, len);
}

MD5::MD5(const std::string& s) {
  reset();
  update(s);
}

MD5::MD5(std::ifstream& in) {
  reset();
  update(in);
}

void MD5::reset() {
  std::memcpy(state_, kInitialState, sizeof state_);
  count_[0] = 0;
  count_[1] = 0;
  std::memset(buffer_, 0, sizeof buffer_);
  std::memset(digest_, 0, sizeof digest_);
  finished_ = false;
}

void MD5::update(const void* data, unsigned int len) {
  if (data == nullptr || len == 0) return;
  finished_ = false;
  const unsigned char* input = static_cast<const unsigned char*>(data);

  // The bit count modulo 512, in bytes; for example 496 bits gives 62 bytes already buffered.
  const unsigned int used = (count_[0] >> 3) & 0x3F;  // bytes already in buffer_
  // The bit count is 64 bits wide: len << 3 may carry into the high half,
  // and len's top three bits belong there directly.
  const uint32_t addedBits = static_cast<uint32_t>(len) << 3;
  count_[0] += addedBits;
  if (count_[0] < addedBits) ++count_[1];
  count_[1] += static_cast<uint32_t>(len) >> 29;

  const unsigned int room = 64 - used;
  unsigned int i = 0;
  // Example: used 60 and len 70 give room 4. The buffer is completed and compressed, the loop
  // compresses input bytes 4..67, and the last 2 bytes are kept in buffer_.
  if (len >= room) {
    std::memcpy(buffer_ + used, input, room);
    transform(buffer_);
    for (i = room; len - i >= 64; i += 64) transform(input + i);
    std::memcpy(buffer_, input + i, len - i);
  } else {
    std::memcpy(buffer_ + used, input, len);
  }
}

void MD5::update(const std::string& s) {
  // A std::string may exceed the 32-bit length of one update.
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    // Pieces of at most 2^30 bytes fit the unsigned int length of the raw update.
    const unsigned int piece = left > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(left);
    update(p, piece);
    p += piece;
    left -= piece;
  }
}

void MD5::update(std::ifstream& in) {
  if (in.fail()) return;  // fail() is also true in the bad state
  char block[kStreamBlock];
  while (in) {
    in.read(block, sizeof block);
    const std::streamsize got = in.gcount();
    // The final read usually stops short and sets failbit, but gcount still reports the bytes it
    // got, so the tail is fed before the loop ends.
    if (got > 0) update(block, static_cast<unsigned int>(got));
  }
  // The stream is closed even when it ended on an error rather than at end of file.
  in.close();
}

const unsigned char* MD5::digest() {
  if (!finished_) {
    finish();
    // Set after finish(), because the padding updates inside finish() lower finished_.
    finished_ = true;
  }
  return digest_;
}

std::string MD5::toString() {
  const unsigned char* d = digest();
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = HEX[d[i] >> 4];
    text[2 * i + 1] = HEX[d[i] & 0x0F];
  }
  return text;
}

void MD5::finish() {
  // Padding runs on the live state; what it disturbs is put back afterwards
  // so the object still describes the unpadded message.
  uint32_t savedState[4];
  uint32_t savedCount[2];
  unsigned char savedBuffer[64];
  std::memcpy(savedState, state_, sizeof state_);
  std::memcpy(savedCount, count_, sizeof count_);
  std::memcpy(savedBuffer, buffer_, sizeof buffer_);

  unsigned char bits[8];
  // The length is taken before padding, because the padding updates advance count_.
  StoreLittleEndian(count_[0], bits);
  StoreLittleEndian(count_[1], bits + 4);
  const unsigned int used = (count_[0] >> 3) & 0x3F;
  // Pads so that used plus padLen is 56 modulo 64, leaving room for the 8 length bytes. Example:
  // used 62 gives padLen 58, and 62 + 58 + 8 = 128, which is two blocks.
  const unsigned int padLen = used < 56 ? 56 - used : 120 - used;
  update(PADDING, padLen);
  update(bits, 8);
  // Each state word is stored low byte first, A through D.
  for (int i = 0; i < 4; ++i) StoreLittleEndian(state_[i], digest_ + 4 * i);

  std::memcpy(state_, savedState, sizeof state_);
  std::memcpy(count_, savedCount, sizeof count_);
  std::memcpy(buffer_, savedBuffer, sizeof buffer_);
}

void MD5::transform(const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian(block + 4 * i);

  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // One step: mix the round function's value f and message word k into a,
  // then rotate the roles of the four words.
  auto step = [&](int i, uint32_t f, int k) {
    // The table constant, the round function value and message word k are summed modulo 2^32.
    const uint32_t sum = a + f + kSine[i] + x[k];
    a = d;
    d = c;
    c = b;
    // Rotation amounts depend on the round (i / 16) and on the step position within a group of
    // four (i & 3).
    b = b + RotateLeft(sum, kShift[i / 16][i & 3]);
  };
  for (int i = 0; i < 16; ++i) step(i, (b & c) | (~b & d), i);
  for (int i = 16; i < 32; ++i) step(i, (d & b) | (~d & c), (5 * i + 1) & 15);
  for (int i = 32; i < 48; ++i) step(i, b ^ c ^ d, (3 * i + 5) & 15);
  for (int i = 48; i < 64; ++i) step(i, c ^ (b | ~d), (7 * i) & 15);
  // The compressed block is added into the chaining words, not assigned to them.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}
