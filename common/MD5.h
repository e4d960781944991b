// MD5: an RFC 1321 message digest, fed in pieces.
//
// The object holds the running state of one message: the four chaining
// words, the 64-bit length in bits (two 32-bit halves, low first), the bytes
// of the block not yet compressed, and the last digest. Taking a digest never
// ends the message: finishing pads a copy of the running state, so an update
// after digest() or toString() continues the same message and the next
// digest covers every byte fed since the start (or since reset()). A digest
// taken twice without an update in between is computed once.
//
// An object belongs to one thread at a time.
#ifndef QM_COMMON_MD5_H
#define QM_COMMON_MD5_H

#include <cstdint>
#include <fstream>
#include <string>

class MD5 {
 public:
  MD5();
  MD5(const void* data, unsigned int len);
  explicit MD5(const std::string& s);
  explicit MD5(std::ifstream& in);

  // Feeds len bytes of data (nothing for a null data).
  void update(const void* data, unsigned int len);
  void update(const std::string& s);
  // Feeds the rest of the stream in 1024-byte blocks and closes it. A stream
  // already in its fail or bad state is left untouched and feeds nothing.
  void update(std::ifstream& in);

  // The 16 digest bytes of the message so far; valid while the object lives
  // and until the next digest is taken.
  const unsigned char* digest();

  // The digest as 32 lower-case hex digits, high nibble first.
  std::string toString();

  // Back to the empty message.
  void reset();

  static const unsigned char PADDING[64];  // 0x80 and 63 zero bytes
  static const char HEX[17];               // "0123456789abcdef"

 private:
  void finish();
  void transform(const unsigned char block[64]);

  uint32_t state_[4];        // chaining words A, B, C, D
  uint32_t count_[2];        // message length in bits: low half, high half
  unsigned char buffer_[64]; // bytes of the current, incomplete block
  unsigned char digest_[16]; // result of the last finish()
  bool finished_;            // digest_ describes every byte fed so far
};

#endif  // QM_COMMON_MD5_H
