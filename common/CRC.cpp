#include "CRC.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

// Entry i: reflect i into the top byte, run eight shift-left steps that xor
// the polynomial whenever a 1 bit leaves the top, and reflect the result.
// This equals the usual table of the reversed polynomial 0xEDB88320.
constexpr std::array<uint32_t, 256> BuildTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t reg = static_cast<uint32_t>(CCRC::Reflect(static_cast<int32_t>(i), 8)) << 24;
    for (int step = 0; step < 8; ++step) {
      reg = (reg & 0x80000000u) ? (reg << 1) ^ kPolynomial : reg << 1;
    }
    table[i] = static_cast<uint32_t>(CCRC::Reflect(static_cast<int32_t>(reg), 32));
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = BuildTable();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du,
              "CRC-32 table does not match the reflected polynomial");

}  // namespace

CCRC::CCRC() { Init_CRC32_Table(); }

void CCRC::Init_CRC32_Table() {}

const uint32_t* CCRC::Table() { return kTable.data(); }

int32_t CCRC::GetStrCrc(const char* data, int32_t len) {
  if (data == nullptr || len <= 0) return 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  uint32_t reg = 0xFFFFFFFFu;
  for (int32_t i = 0; i < len; ++i) {
    // Unsigned register: the shift is logical, bringing in zero bits.
    reg = (reg >> 8) ^ kTable[(reg ^ bytes[i]) & 0xFFu];
  }
  return static_cast<int32_t>(~reg);
}
