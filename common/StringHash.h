// StringHash: the x31 string hashes that key native-function parameter
// tables, script map keys and the interpreter's string pool.
//
// Every byte enters as a SIGNED char (-128 to 127), so bytes from 0x80 up
// lower the hash; all arithmetic wraps at 32 bits. Stored keys depend on
// exactly this rule, so it must not change. A len below 0 hashes no bytes.
#ifndef QM_COMMON_STRING_HASH_H
#define QM_COMMON_STRING_HASH_H

#include <cstdint>

// h = h * 31 + byte over the first len bytes, from 0. "abc" gives 96354; the
// single byte 0xE4 gives -28. 0 for len 0 or less or a null data.
int32_t BKDRHash(const char* data, int32_t len);

// A 64-bit interning key that tells most texts apart before comparing them:
//   bits 32-63  BKDRHash of all len bytes
//   bits 24-31  the byte at index len - 2 (the second to last)  } only when
//   bits 16-23  the first byte                                  } len >= 3
//   bits  0-15  len & 0xFFFF
// Bytes enter the middle fields as unsigned values. "abc" gives
// 0x0001786262610003. A negative len hashes nothing and keeps only the
// length bits.
uint64_t BKDRHashExt(const char* data, int32_t len);

#endif  // QM_COMMON_STRING_HASH_H
