// ByteSet: a set of byte values as a table of 256 flags, made at compile
// time. The text scanners of the module (the CSV reader, the row reader,
// the cell text writer) ask one of every byte they pass.
#ifndef QM_MODULES_EXCEL_BYTESET_H
#define QM_MODULES_EXCEL_BYTESET_H

#include <array>
#include <string_view>

using ByteSet = std::array<bool, 256>;

// The set of the bytes of members (a NUL among them counts too).
constexpr ByteSet MakeByteSet(std::string_view members) {
  ByteSet set{};
  for (const char ch : members) set[static_cast<unsigned char>(ch)] = true;
  return set;
}

constexpr bool InByteSet(const ByteSet& set, char ch) { return set[static_cast<unsigned char>(ch)]; }

#endif  // QM_MODULES_EXCEL_BYTESET_H
