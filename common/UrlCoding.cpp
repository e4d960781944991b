/*
 * Percent-encodes and decodes byte strings one byte at a time. The upper-case table writes the two
 * digits on encode, and HexValue from StringUtil reads them back on decode.
 */
#include "UrlCoding.h"

#include <cstring>

#include "StringUtil.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         b == '-' || b == '.' || b == '_' || b == '~';
}

}  // namespace

std::string urlencode(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // Three output bytes per input byte is the most any byte can need, so the string never grows
  // again during the loop.
  out.reserve(std::strlen(text) * 3);
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (IsUnreserved(b)) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0x0F];
    }
  }
  return out;
}

std::string urldecode(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '+') {
      out += ' ';
      continue;
    }
    if (*p == '%') {
      // p[1] is checked before p[2] is read: a '%' at the very end never
      // looks past the terminator.
      const int high = HexValue(p[1]);
      const int low = high >= 0 ? HexValue(p[2]) : -1;
      if (low >= 0) {
        // For example "%4a" gives 4 * 16 + 10 = 74, which is the byte 'J'.
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') break;
        out += byte;
        // Steps over the two digits; the loop's own increment then passes the '%'.
        p += 2;
        continue;
      }
    }
    out += *p;
  }
  return out;
}
