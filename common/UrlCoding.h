// UrlCoding: the percent-encoding pair behind the script functions that
// encode and decode URL components. Both work on bytes, not characters: a
// multi-byte UTF-8 character is encoded as one "%XX" per byte.
#ifndef QM_COMMON_URL_CODING_H
#define QM_COMMON_URL_CODING_H

#include <string>

// Copies A-Z, a-z, 0-9 and - . _ ~; every other byte (the space and every
// byte from 0x80 up included) becomes "%" and two upper-case hex digits.
// A null text gives "".
std::string urlencode(const char* text);

// "+" becomes a space; "%" followed by two hex digits (either case) becomes
// that byte; any other "%" (also one with fewer than two bytes after it) and
// every other byte is copied. The answer ends at the first decoded zero byte
// ("%00"). A null text gives "".
std::string urldecode(const char* text);

#endif  // QM_COMMON_URL_CODING_H
