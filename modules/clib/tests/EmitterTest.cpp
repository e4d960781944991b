// The emitter's instructions: one table of (call, expected bytes, expected
// instruction). The bytes are checked directly; then every sequence is
// written to one file and objdump decodes it, so each row's bytes must also
// be the instruction its text names, in exactly that many bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "AsmX64.h"
#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

// Each row is consumed by both tests below: `call` is the method call as written, stringized by
// the macros so failures name the row; `emit` makes that call on a given emitter; `bytes` is what
// it must append; `text` is objdump's Intel-syntax rendering of those bytes.
struct EmitRow {
  const char* call;
  std::function<void(AsmX64&)> emit;
  std::vector<uint8_t> bytes;
  const char* text;  // the instructions, "; " between them; empty for none
};

// E: a one-instruction method; V: an operation called through the abstract
// interface, as its users hold the emitter.
#define E(x) #x, [](AsmX64& a) { a.x; }
// The cast makes the call through `AsmX86CPU`, so these rows check the operations as seen through
// that interface rather than any same-named overload on `AsmX64` itself.
#define V(x) #x, [](AsmX64& a) { static_cast<AsmX86CPU&>(a).x; }

// Every byte of this value differs, so the little-endian order of a 64-bit immediate is checkable:
// the `movabs` rows expect 0x88 first and 0x11 last.
const void* const kAddress = reinterpret_cast<const void*>(uintptr_t{0x1122334455667788});

// A new vector on each call, so each test gets rows it can run without sharing state. The rows pin
// the displacement encodings: based on rbp, a displacement from -128 to 127 takes one signed byte
// (`Move_RBPV_RAX(-128)` is 4 bytes, `-129` is 7 with 7F FF FF FF), and 0 still has a 0x00 byte.
// Based on rsp, the 0x24 byte always follows, and 0 has no displacement at all (`mov [rsp],rax` is
// 4 bytes).
std::vector<EmitRow> EmitRows() {
  // For `Add_*_DWORD`, the table expects the short 0x83 form only from -127 to 127; -128 and -129
  // take the 4-byte immediate (rax through 0x05, others through 0x81). The frame-level operations
  // count 8-byte slots: `MoveEBP2EAX(15)` gives 0x78 in one byte, 16 gives 0x80 and needs four,
  // -16 gives -0x80 in one byte, and -17 gives -0x88 in four. `FuncBegin(4)` subtracts 4*8 = 0x20,
  // and `FuncBegin(0)` emits no `sub` at all.
  return {
      // Fixed instructions.
      {E(Push_RBP()), {0x55}, "push rbp"},
      {E(Push_RAX()), {0x50}, "push rax"},
      {E(Pop_RBP()), {0x5D}, "pop rbp"},
      {E(Pop_RAX()), {0x58}, "pop rax"},
      {E(Move_RAX_RBP()), {0x48, 0x8B, 0xC5}, "mov rax,rbp"},
      {E(Move_RDX_RBP()), {0x48, 0x8B, 0xD5}, "mov rdx,rbp"},
      {E(Move_RDX_RSP()), {0x48, 0x8B, 0xD4}, "mov rdx,rsp"},
      {E(Move_RBP_RSP()), {0x48, 0x8B, 0xEC}, "mov rbp,rsp"},
      {E(Move_RSP_RBP()), {0x48, 0x8B, 0xE5}, "mov rsp,rbp"},
      {E(Move_R8_RBP()), {0x4C, 0x8B, 0xC5}, "mov r8,rbp"},
      {E(Move_RSI_RSP()), {0x48, 0x8B, 0xF4}, "mov rsi,rsp"},
      {E(Call_RAX()), {0xFF, 0xD0}, "call rax"},
      {E(Ret()), {0xC3}, "ret"},
      // Immediates.
      {E(Move_RAX_DWORD(-1)), {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF}, "mov rax,0xffffffffffffffff"},
      {E(Move_RCX_DWORD(256)), {0x48, 0xC7, 0xC1, 0x00, 0x01, 0x00, 0x00}, "mov rcx,0x100"},
      {E(Move_RDX_DWORD(0)), {0x48, 0xC7, 0xC2, 0x00, 0x00, 0x00, 0x00}, "mov rdx,0x0"},
      {E(Move_R8_DWORD(127)), {0x49, 0xC7, 0xC0, 0x7F, 0x00, 0x00, 0x00}, "mov r8,0x7f"},
      {E(Move_R9_DWORD(-128)), {0x49, 0xC7, 0xC1, 0x80, 0xFF, 0xFF, 0xFF}, "mov r9,0xffffffffffffff80"},
      {E(Sub_RSP_DWORD(48)), {0x48, 0x81, 0xEC, 0x30, 0x00, 0x00, 0x00}, "sub rsp,0x30"},
      {E(Move_RAX_QWORD(0x1122334455667788)), {0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
       "movabs rax,0x1122334455667788"},
      {E(Move_RCX_QWORD(-2)), {0x48, 0xB9, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "movabs rcx,0xfffffffffffffffe"},
      {E(Move_RDI_QWORD(0x0102030405060708)), {0x48, 0xBF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
       "movabs rdi,0x102030405060708"},
      {E(Add_RAX_DWORD(-129)), {0x48, 0x05, 0x7F, 0xFF, 0xFF, 0xFF}, "add rax,0xffffffffffffff7f"},
      {E(Add_RAX_DWORD(-128)), {0x48, 0x05, 0x80, 0xFF, 0xFF, 0xFF}, "add rax,0xffffffffffffff80"},
      {E(Add_RAX_DWORD(-127)), {0x48, 0x83, 0xC0, 0x81}, "add rax,0xffffffffffffff81"},
      {E(Add_RAX_DWORD(0)), {0x48, 0x83, 0xC0, 0x00}, "add rax,0x0"},
      {E(Add_RAX_DWORD(127)), {0x48, 0x83, 0xC0, 0x7F}, "add rax,0x7f"},
      {E(Add_RAX_DWORD(128)), {0x48, 0x05, 0x80, 0x00, 0x00, 0x00}, "add rax,0x80"},
      {E(Add_RAX_DWORD(256)), {0x48, 0x05, 0x00, 0x01, 0x00, 0x00}, "add rax,0x100"},
      {E(Add_RDX_DWORD(-128)), {0x48, 0x81, 0xC2, 0x80, 0xFF, 0xFF, 0xFF}, "add rdx,0xffffffffffffff80"},
      {E(Add_RDX_DWORD(127)), {0x48, 0x83, 0xC2, 0x7F}, "add rdx,0x7f"},
      {E(Add_R8_DWORD(-127)), {0x49, 0x83, 0xC0, 0x81}, "add r8,0xffffffffffffff81"},
      {E(Add_R8_DWORD(128)), {0x49, 0x81, 0xC0, 0x80, 0x00, 0x00, 0x00}, "add r8,0x80"},
      {E(Add_RSI_DWORD(0)), {0x48, 0x83, 0xC6, 0x00}, "add rsi,0x0"},
      {E(Add_RSI_DWORD(256)), {0x48, 0x81, 0xC6, 0x00, 0x01, 0x00, 0x00}, "add rsi,0x100"},
      // Memory operands based on rbp: the displacement boundaries, then
      // every register.
      {E(Move_RBPV_RAX(-129)), {0x48, 0x89, 0x85, 0x7F, 0xFF, 0xFF, 0xFF}, "mov QWORD PTR [rbp-0x81],rax"},
      {E(Move_RBPV_RAX(-128)), {0x48, 0x89, 0x45, 0x80}, "mov QWORD PTR [rbp-0x80],rax"},
      {E(Move_RBPV_RAX(-127)), {0x48, 0x89, 0x45, 0x81}, "mov QWORD PTR [rbp-0x7f],rax"},
      {E(Move_RBPV_RAX(-8)), {0x48, 0x89, 0x45, 0xF8}, "mov QWORD PTR [rbp-0x8],rax"},
      {E(Move_RBPV_RAX(0)), {0x48, 0x89, 0x45, 0x00}, "mov QWORD PTR [rbp+0x0],rax"},
      {E(Move_RBPV_RAX(127)), {0x48, 0x89, 0x45, 0x7F}, "mov QWORD PTR [rbp+0x7f],rax"},
      {E(Move_RBPV_RAX(128)), {0x48, 0x89, 0x85, 0x80, 0x00, 0x00, 0x00}, "mov QWORD PTR [rbp+0x80],rax"},
      {E(Move_RBPV_RAX(256)), {0x48, 0x89, 0x85, 0x00, 0x01, 0x00, 0x00}, "mov QWORD PTR [rbp+0x100],rax"},
      {E(Move_RBPV_RCX(8)), {0x48, 0x89, 0x4D, 0x08}, "mov QWORD PTR [rbp+0x8],rcx"},
      {E(Move_RBPV_RDX(-16)), {0x48, 0x89, 0x55, 0xF0}, "mov QWORD PTR [rbp-0x10],rdx"},
      {E(Move_RBPV_R8(24)), {0x4C, 0x89, 0x45, 0x18}, "mov QWORD PTR [rbp+0x18],r8"},
      {E(Move_RBPV_R9(256)), {0x4C, 0x89, 0x8D, 0x00, 0x01, 0x00, 0x00}, "mov QWORD PTR [rbp+0x100],r9"},
      {E(Move_RBPV_RDI(16)), {0x48, 0x89, 0x7D, 0x10}, "mov QWORD PTR [rbp+0x10],rdi"},
      {E(Move_RBPV_RSI(-24)), {0x48, 0x89, 0x75, 0xE8}, "mov QWORD PTR [rbp-0x18],rsi"},
      {E(MoveSS_RBPV_XMM0(8)), {0xF3, 0x0F, 0x11, 0x45, 0x08}, "movss DWORD PTR [rbp+0x8],xmm0"},
      {E(MoveSS_RBPV_XMM1(-8)), {0xF3, 0x0F, 0x11, 0x4D, 0xF8}, "movss DWORD PTR [rbp-0x8],xmm1"},
      {E(MoveSS_RBPV_XMM2(0)), {0xF3, 0x0F, 0x11, 0x55, 0x00}, "movss DWORD PTR [rbp+0x0],xmm2"},
      {E(MoveSS_RBPV_XMM3(128)), {0xF3, 0x0F, 0x11, 0x9D, 0x80, 0x00, 0x00, 0x00},
       "movss DWORD PTR [rbp+0x80],xmm3"},
      {E(MoveSS_RBPV_XMM4(16)), {0xF3, 0x0F, 0x11, 0x65, 0x10}, "movss DWORD PTR [rbp+0x10],xmm4"},
      {E(MoveSS_RBPV_XMM5(8)), {0xF3, 0x0F, 0x11, 0x6D, 0x08}, "movss DWORD PTR [rbp+0x8],xmm5"},
      {E(MoveSS_RBPV_XMM6(-128)), {0xF3, 0x0F, 0x11, 0x75, 0x80}, "movss DWORD PTR [rbp-0x80],xmm6"},
      {E(MoveSS_RBPV_XMM7(127)), {0xF3, 0x0F, 0x11, 0x7D, 0x7F}, "movss DWORD PTR [rbp+0x7f],xmm7"},
      {E(MoveSD_RBPV_XMM0(8)), {0xF2, 0x0F, 0x11, 0x45, 0x08}, "movsd QWORD PTR [rbp+0x8],xmm0"},
      {E(MoveSD_RBPV_XMM1(16)), {0xF2, 0x0F, 0x11, 0x4D, 0x10}, "movsd QWORD PTR [rbp+0x10],xmm1"},
      {E(MoveSD_RBPV_XMM2(-129)), {0xF2, 0x0F, 0x11, 0x95, 0x7F, 0xFF, 0xFF, 0xFF},
       "movsd QWORD PTR [rbp-0x81],xmm2"},
      {E(MoveSD_RBPV_XMM3(24)), {0xF2, 0x0F, 0x11, 0x5D, 0x18}, "movsd QWORD PTR [rbp+0x18],xmm3"},
      {E(Move_RAX_RBPV(16)), {0x48, 0x8B, 0x45, 0x10}, "mov rax,QWORD PTR [rbp+0x10]"},
      {E(Move_R8_RBPV(128)), {0x4C, 0x8B, 0x85, 0x80, 0x00, 0x00, 0x00}, "mov r8,QWORD PTR [rbp+0x80]"},
      {E(MoveSS_XMM0_RBPV(-4)), {0xF3, 0x0F, 0x10, 0x45, 0xFC}, "movss xmm0,DWORD PTR [rbp-0x4]"},
      {E(MoveSD_XXM0_RBPV(0)), {0xF2, 0x0F, 0x10, 0x45, 0x00}, "movsd xmm0,QWORD PTR [rbp+0x0]"},
      // Memory operands based on rsp.
      {E(Move_RSPV_RAX(-129)), {0x48, 0x89, 0x84, 0x24, 0x7F, 0xFF, 0xFF, 0xFF}, "mov QWORD PTR [rsp-0x81],rax"},
      {E(Move_RSPV_RAX(-128)), {0x48, 0x89, 0x44, 0x24, 0x80}, "mov QWORD PTR [rsp-0x80],rax"},
      {E(Move_RSPV_RAX(-127)), {0x48, 0x89, 0x44, 0x24, 0x81}, "mov QWORD PTR [rsp-0x7f],rax"},
      {E(Move_RSPV_RAX(0)), {0x48, 0x89, 0x04, 0x24}, "mov QWORD PTR [rsp],rax"},
      {E(Move_RSPV_RAX(16)), {0x48, 0x89, 0x44, 0x24, 0x10}, "mov QWORD PTR [rsp+0x10],rax"},
      {E(Move_RSPV_RAX(127)), {0x48, 0x89, 0x44, 0x24, 0x7F}, "mov QWORD PTR [rsp+0x7f],rax"},
      {E(Move_RSPV_RAX(128)), {0x48, 0x89, 0x84, 0x24, 0x80, 0x00, 0x00, 0x00}, "mov QWORD PTR [rsp+0x80],rax"},
      {E(Move_RSPV_RAX(256)), {0x48, 0x89, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, "mov QWORD PTR [rsp+0x100],rax"},
      {E(Move_RSPV_RCX(8)), {0x48, 0x89, 0x4C, 0x24, 0x08}, "mov QWORD PTR [rsp+0x8],rcx"},
      {E(Move_RSPV_RDX(0)), {0x48, 0x89, 0x14, 0x24}, "mov QWORD PTR [rsp],rdx"},
      {E(Move_RSPV_R8(16)), {0x4C, 0x89, 0x44, 0x24, 0x10}, "mov QWORD PTR [rsp+0x10],r8"},
      {E(Move_RSPV_R9(128)), {0x4C, 0x89, 0x8C, 0x24, 0x80, 0x00, 0x00, 0x00}, "mov QWORD PTR [rsp+0x80],r9"},
      {E(Move_RSPV_RDI(0)), {0x48, 0x89, 0x3C, 0x24}, "mov QWORD PTR [rsp],rdi"},
      {E(Move_RSPV_RSI(24)), {0x48, 0x89, 0x74, 0x24, 0x18}, "mov QWORD PTR [rsp+0x18],rsi"},
      {E(MoveSS_RSPV_XMM0(0)), {0xF3, 0x0F, 0x11, 0x04, 0x24}, "movss DWORD PTR [rsp],xmm0"},
      {E(MoveSS_RSPV_XMM1(8)), {0xF3, 0x0F, 0x11, 0x4C, 0x24, 0x08}, "movss DWORD PTR [rsp+0x8],xmm1"},
      {E(MoveSS_RSPV_XMM2(16)), {0xF3, 0x0F, 0x11, 0x54, 0x24, 0x10}, "movss DWORD PTR [rsp+0x10],xmm2"},
      {E(MoveSS_RSPV_XMM3(-8)), {0xF3, 0x0F, 0x11, 0x5C, 0x24, 0xF8}, "movss DWORD PTR [rsp-0x8],xmm3"},
      {E(MoveSS_RSPV_XMM4(128)), {0xF3, 0x0F, 0x11, 0xA4, 0x24, 0x80, 0x00, 0x00, 0x00},
       "movss DWORD PTR [rsp+0x80],xmm4"},
      {E(MoveSS_RSPV_XMM5(40)), {0xF3, 0x0F, 0x11, 0x6C, 0x24, 0x28}, "movss DWORD PTR [rsp+0x28],xmm5"},
      {E(MoveSS_RSPV_XMM6(48)), {0xF3, 0x0F, 0x11, 0x74, 0x24, 0x30}, "movss DWORD PTR [rsp+0x30],xmm6"},
      {E(MoveSS_RSPV_XMM7(56)), {0xF3, 0x0F, 0x11, 0x7C, 0x24, 0x38}, "movss DWORD PTR [rsp+0x38],xmm7"},
      {E(MoveSD_RSPV_XMM0(0)), {0xF2, 0x0F, 0x11, 0x04, 0x24}, "movsd QWORD PTR [rsp],xmm0"},
      {E(MoveSD_RSPV_XMM1(8)), {0xF2, 0x0F, 0x11, 0x4C, 0x24, 0x08}, "movsd QWORD PTR [rsp+0x8],xmm1"},
      {E(MoveSD_RSPV_XMM2(16)), {0xF2, 0x0F, 0x11, 0x54, 0x24, 0x10}, "movsd QWORD PTR [rsp+0x10],xmm2"},
      {E(MoveSD_RSPV_XMM3(8)), {0xF2, 0x0F, 0x11, 0x5C, 0x24, 0x08}, "movsd QWORD PTR [rsp+0x8],xmm3"},
      {E(MoveSD_RSPV_XMM4(256)), {0xF2, 0x0F, 0x11, 0xA4, 0x24, 0x00, 0x01, 0x00, 0x00},
       "movsd QWORD PTR [rsp+0x100],xmm4"},
      {E(MoveSD_RSPV_XMM5(-128)), {0xF2, 0x0F, 0x11, 0x6C, 0x24, 0x80}, "movsd QWORD PTR [rsp-0x80],xmm5"},
      {E(MoveSD_RSPV_XMM6(127)), {0xF2, 0x0F, 0x11, 0x74, 0x24, 0x7F}, "movsd QWORD PTR [rsp+0x7f],xmm6"},
      {E(MoveSD_RSPV_XMM7(64)), {0xF2, 0x0F, 0x11, 0x7C, 0x24, 0x40}, "movsd QWORD PTR [rsp+0x40],xmm7"},
      {E(Move_RAX_RSPV(8)), {0x48, 0x8B, 0x44, 0x24, 0x08}, "mov rax,QWORD PTR [rsp+0x8]"},
      {E(Move_RDX_RSPV(0)), {0x48, 0x8B, 0x14, 0x24}, "mov rdx,QWORD PTR [rsp]"},
      {E(MoveSS_XXM0_RSPV(0)), {0xF3, 0x0F, 0x10, 0x04, 0x24}, "movss xmm0,DWORD PTR [rsp]"},
      {E(MoveSD_XXM0_RSPV(8)), {0xF2, 0x0F, 0x10, 0x44, 0x24, 0x08}, "movsd xmm0,QWORD PTR [rsp+0x8]"},
      {E(MoveSD_XXM1_RSPV(8)), {0xF2, 0x0F, 0x10, 0x4C, 0x24, 0x08}, "movsd xmm1,QWORD PTR [rsp+0x8]"},
      // The frame-level operations; n counts 8-byte slots.
      {V(FuncBegin(0)), {0x55, 0x48, 0x8B, 0xEC}, "push rbp; mov rbp,rsp"},
      {V(FuncBegin(4)), {0x55, 0x48, 0x8B, 0xEC, 0x48, 0x81, 0xEC, 0x20, 0x00, 0x00, 0x00},
       "push rbp; mov rbp,rsp; sub rsp,0x20"},
      {V(FuncEnd()), {0x48, 0x8B, 0xE5, 0x5D, 0xC3}, "mov rsp,rbp; pop rbp; ret"},
      {V(MovEAX(int32_t{-2})), {0x48, 0xC7, 0xC0, 0xFE, 0xFF, 0xFF, 0xFF}, "mov rax,0xfffffffffffffffe"},
      {V(MovEAX(int64_t{0x123456789})), {0x48, 0xB8, 0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00},
       "movabs rax,0x123456789"},
      {V(MoveEBP2EAX(15)), {0x48, 0x8B, 0x45, 0x78}, "mov rax,QWORD PTR [rbp+0x78]"},
      {V(MoveEBP2EAX(16)), {0x48, 0x8B, 0x85, 0x80, 0x00, 0x00, 0x00}, "mov rax,QWORD PTR [rbp+0x80]"},
      {V(MoveEBP2EAX(-1)), {0x48, 0x8B, 0x45, 0xF8}, "mov rax,QWORD PTR [rbp-0x8]"},
      {V(MoveEBP2EAX(-16)), {0x48, 0x8B, 0x45, 0x80}, "mov rax,QWORD PTR [rbp-0x80]"},
      {V(MoveEBP2EAX(-17)), {0x48, 0x8B, 0x85, 0x78, 0xFF, 0xFF, 0xFF}, "mov rax,QWORD PTR [rbp-0x88]"},
      {V(MoveEBP2ECX(3)), {0x48, 0x8B, 0x4D, 0x18}, "mov rcx,QWORD PTR [rbp+0x18]"},
      {V(MoveEBP2EDX(2)), {0x48, 0x8B, 0x55, 0x10}, "mov rdx,QWORD PTR [rbp+0x10]"},
      {V(AddEBP2EAX(1)), {0x48, 0x03, 0x45, 0x08}, "add rax,QWORD PTR [rbp+0x8]"},
      {V(AddEBP2EAX(32)), {0x48, 0x03, 0x85, 0x00, 0x01, 0x00, 0x00}, "add rax,QWORD PTR [rbp+0x100]"},
      {V(CallCFunc2(kAddress)),
       {0x48, 0x8B, 0x4D, 0x18, 0x48, 0x8B, 0x55, 0x10, 0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
        0xFF, 0xD0},
       "mov rcx,QWORD PTR [rbp+0x18]; mov rdx,QWORD PTR [rbp+0x10]; movabs rax,0x1122334455667788; call rax"},
      // Operations without meaning on x86-64 emit nothing.
      {V(PushEBP(3)), {}, ""},
      {V(MoveESP2EAX()), {}, ""},
      {V(MoveESP2EAX(2)), {}, ""},
      {V(MoveEAX2ESP()), {}, ""},
      {V(MoveEAX2ESP(2)), {}, ""},
      {V(MoveEAX2EBP(2)), {}, ""},
      {V(AddESP(2)), {}, ""},
      {V(AddESP2EAX(2)), {}, ""},
      {V(CallCFuncESP2(kAddress)), {}, ""},
      {V(CallCFuncESP3(kAddress)), {}, ""},
  };
}
#undef E
#undef V

// Splits on ';' and drops the leading blanks of each piece, so "push rbp; mov rbp,rsp" becomes
// "push rbp" and "mov rbp,rsp". An empty text, or an all-blank piece, adds nothing, which is how
// the rows that emit no bytes add no expected instruction. Trailing blanks are kept.
std::vector<std::string> SplitInstructions(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string one;
  while (std::getline(in, one, ';')) {
    size_t start = one.find_first_not_of(' ');
    if (start != std::string::npos) out.push_back(one.substr(start));
  }
  return out;
}

// The instructions of objdump's listing, with runs of blanks made one space.
std::vector<std::string> Disassemble(const std::string& path) {
  // `-b binary` reads the file as raw bytes and `-m i386:x86-64` decodes it as 64-bit code. `-M
  // intel` selects the syntax the table's texts use. Width 16 keeps even the 10-byte `movabs` on
  // one line, so its bytes never spill onto a continuation line without an instruction.
  std::string command = std::string(QM_OBJDUMP) + " -D -b binary -m i386:x86-64 -M intel --insn-width=16 " + path;
  std::vector<std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  // Nothing decoded means an empty list, which then fails the caller's count check instead of
  // crashing.
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "   a:\t<bytes>\t<instruction>"
    std::string text(line);
    // An instruction line has an address ending in ':' and two tabs, the second tab ending the
    // byte column. Header and label lines lack one of these and are skipped.
    size_t first = text.find('\t');
    size_t second = first == std::string::npos ? first : text.find('\t', first + 1);
    if (text.find(':') == std::string::npos || second == std::string::npos) continue;
    std::string instruction;
    // Copies the instruction text up to the newline, turning each run of spaces or tabs into one
    // space and dropping leading blanks, so "mov    rax,rbp" becomes "mov rax,rbp".
    for (char c : text.substr(second + 1)) {
      if (c == '\n') break;
      bool blank = c == ' ' || c == '\t';
      if (blank && (instruction.empty() || instruction.back() == ' ')) continue;
      instruction += blank ? ' ' : c;
    }
    while (!instruction.empty() && instruction.back() == ' ') instruction.pop_back();
    out.push_back(instruction);
  }
  pclose(pipe);
  return out;
}

// Each row runs on its own emitter that already holds one byte, so the check also catches a method
// that overwrites or drops what was emitted before, not only wrong or extra bytes of its own.
TEST(Emitter, EachMethodAppendsExactlyItsBytes) {
  for (const EmitRow& row : EmitRows()) {
    // A fresh emitter per row keeps one row's output from shifting the next row's comparison.
    AsmX64 a;
    a.push(0x90);  // what was emitted before stays as it was
    row.emit(a);
    std::vector<uint8_t> expected{0x90};
    expected.insert(expected.end(), row.bytes.begin(), row.bytes.end());
    EXPECT_EQ(a.code, expected) << row.call;
  }
}

// All rows go into one buffer in table order, and objdump decodes it from start to end. A row that
// emits too many or too few bytes desynchronizes everything after it, so a wrong length shows up
// either as a different instruction count or as mismatches from that row on.
TEST(Emitter, ObjdumpDecodesTheIntendedInstructions) {
  ScratchDir dir("qm-emitter");
  ASSERT_TRUE(dir.Made());
  AsmX64 a;
  std::vector<std::string> expected;
  // Parallel to `expected`: for each expected instruction, the row that produced it, so a failure
  // names its call.
  std::vector<const char*> owners;
  for (const EmitRow& row : EmitRows()) {
    row.emit(a);
    for (const std::string& instruction : SplitInstructions(row.text)) {
      expected.push_back(instruction);
      owners.push_back(row.call);
    }
  }
  // The bytes are written exactly as emitted, and objdump is given the path that `Write` answers.
  std::string path = dir.Write("code.bin", std::string(a.code.begin(), a.code.end()));
  std::vector<std::string> decoded = Disassemble(path);
  // ASSERT rather than EXPECT, so the loop below never indexes past the end of `decoded` when the
  // counts differ.
  ASSERT_EQ(decoded.size(), expected.size()) << "objdump decoded another number of instructions";
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(decoded[i], expected[i]) << owners[i];
}

// The emitter is created as an `AsmX64`, used and released only through a `std::unique_ptr<Asm>`.
// The expected size follows from the table: `FuncBegin(2)` is push rbp (1) and mov rbp,rsp (3),
// plus `sub rsp,0x10` (7), and `FuncEnd` is 5 bytes.
TEST(Emitter, IsOwnedThroughItsBase) {
  std::unique_ptr<Asm> owner = std::make_unique<AsmX64>();
  owner->FuncBegin(2);
  owner->FuncEnd();
  EXPECT_EQ(owner->code.size(), 4u + 7u + 5u);
}

}  // namespace QM_FILE_ID
}  // namespace
