/*
 * Encodes each x86-64 instruction by appending its bytes to the inherited code vector, with
 * immediates and displacements written least significant byte first. The Rbp and Rsp helpers build
 * the ModRM byte with the register number in bits 3-5 (and, for rsp, the SIB byte 24 it requires),
 * taking the short displacement when it fits. FuncBegin and FuncEnd bracket a routine with an rbp
 * frame whose slots are addressed in 8-byte units.
 */
#include "AsmX64.h"

#include <cstdint>

namespace {

bool FitsDisp8(int64_t d) { return d >= -128 && d <= 127; }

// The displacement of frame slot n; wraps instead of overflowing for slot
// numbers no frame has.
int32_t SlotDisplacement(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) * 8u); }

}  // namespace

void Asm::Push32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  // Least significant byte first: 0x12345678 is emitted as 78 56 34 12.
  for (int i = 0; i < 4; i++) push(static_cast<uint8_t>(u >> (8 * i)));
}

void Asm::Push64(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; i++) push(static_cast<uint8_t>(u >> (8 * i)));
}

void AsmX64::Immediate32(std::initializer_list<uint8_t> opcode, int32_t v) {
  Bytes(opcode);
  Push32(v);
}

void AsmX64::Immediate64(uint8_t opcode, int64_t v) {
  Bytes({0x48, opcode});
  Push64(v);
}

// The one-byte form is taken for -127..127 only, so -128 gets four bytes.
void AsmX64::AddImmediate(uint8_t prefix, uint8_t modrm, int32_t v) {
  if (v >= -127 && v <= 127) {
    Bytes({prefix, 0x83, modrm, static_cast<uint8_t>(v)});
  } else {
    Bytes({prefix, 0x81, modrm});
    Push32(v);
  }
}

// rax has a short four-byte form of its own (05 id).
void AsmX64::Add_RAX_DWORD(int32_t v) {
  if (v >= -127 && v <= 127) {
    Bytes({0x48, 0x83, 0xC0, static_cast<uint8_t>(v)});
  } else {
    Bytes({0x48, 0x05});
    Push32(v);
  }
}

// mod 01 (0x45) takes one signed displacement byte and mod 10 (0x85) takes four; rbp as base
// always needs a displacement, so d=0 still uses the disp8 form. For example, reg 2 with d=16
// gives 55 10.
void AsmX64::RbpModRM(int reg, int32_t d) {
  if (FitsDisp8(d)) {
    Bytes({static_cast<uint8_t>(0x45 + 8 * reg), static_cast<uint8_t>(d)});
  } else {
    push(static_cast<uint8_t>(0x85 + 8 * reg));
    Push32(d);
  }
}

void AsmX64::Rbp(uint8_t prefix, uint8_t opcode, int reg, int32_t d) {
  Bytes({prefix, opcode});
  RbpModRM(reg, d);
}

void AsmX64::RbpSse(uint8_t prefix, uint8_t opcode, int reg, int32_t d) {
  Bytes({prefix, 0x0F, opcode});
  RbpModRM(reg, d);
}

void AsmX64::Rsp(std::initializer_list<uint8_t> opcode, int reg, int32_t d) {
  Bytes(opcode);
  // With rsp as base a SIB byte 24 is required; d=0 uses mod 00 with no displacement, so reg 0
  // gives 04 24.
  if (d == 0) {
    Bytes({static_cast<uint8_t>(0x04 + 8 * reg), 0x24});
  } else if (FitsDisp8(d)) {
    Bytes({static_cast<uint8_t>(0x44 + 8 * reg), 0x24, static_cast<uint8_t>(d)});
  } else {
    Bytes({static_cast<uint8_t>(0x84 + 8 * reg), 0x24});
    Push32(d);
  }
}

void AsmX64::FuncBegin(int32_t n) {
  Push_RBP();
  Move_RBP_RSP();
  // n=3 emits sub rsp,24 using the four-byte immediate form.
  if (n != 0) Sub_RSP_DWORD(SlotDisplacement(n));
}

void AsmX64::FuncEnd() {
  Move_RSP_RBP();
  Pop_RBP();
  Ret();
}

void AsmX64::MovEAX(int32_t v) { Move_RAX_DWORD(v); }
void AsmX64::MovEAX(int64_t v) { Move_RAX_QWORD(v); }
// Slot n is [rbp+8n], so n=2 reads [rbp+16] with a disp8.
void AsmX64::MoveEBP2EAX(int32_t n) { Rbp(0x48, 0x8B, 0, SlotDisplacement(n)); }
void AsmX64::MoveEBP2ECX(int32_t n) { Rbp(0x48, 0x8B, 1, SlotDisplacement(n)); }
void AsmX64::MoveEBP2EDX(int32_t n) { Rbp(0x48, 0x8B, 2, SlotDisplacement(n)); }
void AsmX64::AddEBP2EAX(int32_t n) { Rbp(0x48, 0x03, 0, SlotDisplacement(n)); }

void AsmX64::CallCFunc2(const void* func) {
  MoveEBP2ECX(3);
  MoveEBP2EDX(2);
  MovEAX(static_cast<int64_t>(reinterpret_cast<uintptr_t>(func)));
  Call_RAX();
}
