// CCRC: the CRC-32 of zlib, IEEE 802.3 and PNG (reflected polynomial
// 0x04C11DB7, i.e. 0xEDB88320; register preset to all ones, complemented at
// the end). It keys the string cases of the script switch statement: the
// compiler hashes every case label and the interpreter every switched string
// through this one function, so their keys agree by construction.
//
// The 256-entry table is computed by the compiler and lives in read-only
// data: it is complete before any code of the process runs, is never written
// afterwards, and so may be read from every thread without a lock. The
// constructor and Init_CRC32_Table are kept for callers that expect to build
// it; they have nothing left to do.
#ifndef QM_COMMON_CRC_H
#define QM_COMMON_CRC_H

#include <cstdint>

class CCRC {
 public:
  CCRC();

  // The CRC-32 of the first len bytes of data, each taken as 0-255, answered
  // as the signed 32-bit value with the same bits. 0 for len 0 or less or a
  // null data.
  static int32_t GetStrCrc(const char* data, int32_t len);

  // The table is already complete; this only states so to the caller.
  static void Init_CRC32_Table();

  // The low `bits` bits of value in reverse order (bit 0 becomes bit bits-1);
  // 0 when bits is 0 or less. bits above 32 count as 32.
  static constexpr int32_t Reflect(int32_t value, char bits) {
    const int width = bits > 32 ? 32 : bits;
    uint32_t in = static_cast<uint32_t>(value);
    uint32_t out = 0;
    for (int i = 0; i < width; ++i) {
      out = (out << 1) | (in & 1u);
      in >>= 1;
    }
    return static_cast<int32_t>(out);
  }

  // The 256 table entries; entry i is the register update for the index i.
  static const uint32_t* Table();
};

#endif  // QM_COMMON_CRC_H
