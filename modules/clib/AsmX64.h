// AsmX64: a small x86-64 machine-code emitter. Each one-instruction method
// appends that instruction's exact bytes to the code; there are no labels,
// jumps or relocations, and addresses the code needs are embedded as 64-bit
// immediates. The only choice a method makes is between the one-byte and
// the four-byte form of a displacement or immediate.
//
// `Asm` holds the bytes; `AsmX86CPU` adds the frame-level operations shared
// by the emitter classes (many emit nothing on x86-64); `AsmX64` implements
// them and carries the instruction methods; `AsmX64LinuxCCall` (CCallBack.h)
// writes callback thunks with them. An emitter is owned through its `Asm`
// pointer, so the destructor is virtual.
#ifndef QM_MODULES_CLIB_ASMX64_H
#define QM_MODULES_CLIB_ASMX64_H

#include <cstdint>
#include <vector>

class Asm {
 public:
  virtual ~Asm() = default;
  // Frame of n 8-byte slots: push rbp; mov rbp,rsp; sub rsp,n*8 unless 0.
  virtual void FuncBegin(int32_t n) = 0;
  // mov rsp,rbp; pop rbp; ret.
  virtual void FuncEnd() = 0;

  void push(uint8_t byte) { code.push_back(byte); }

  std::vector<uint8_t> code;  // the emitted bytes, in order

 protected:
  void Push32(int32_t v);
  void Push64(int64_t v);
};

class AsmX86CPU : public Asm {
 public:
  virtual void MovEAX(int32_t v) = 0;
  virtual void MovEAX(int64_t v) = 0;
  virtual void PushEBP(int32_t n) = 0;
  virtual void MoveEBP2EAX(int32_t n) = 0;
  virtual void MoveEBP2ECX(int32_t n) = 0;
  virtual void MoveEBP2EDX(int32_t n) = 0;
  virtual void MoveESP2EAX() = 0;
  virtual void MoveESP2EAX(int32_t n) = 0;
  virtual void MoveEAX2ESP() = 0;
  virtual void MoveEAX2ESP(int32_t n) = 0;
  virtual void MoveEAX2EBP(int32_t n) = 0;
  virtual void AddEBP2EAX(int32_t n) = 0;
  virtual void AddESP(int32_t n) = 0;
  virtual void AddESP2EAX(int32_t n) = 0;
  virtual void CallCFunc2(const void* func) = 0;
  virtual void CallCFuncESP2(const void* func) = 0;
  virtual void CallCFuncESP3(const void* func) = 0;
};

class AsmX64 : public AsmX86CPU {
 public:
  // The frame-level operations; n counts 8-byte slots. Those that have no
  // meaning on x86-64 emit nothing.
  void FuncBegin(int32_t n) override;
  void FuncEnd() override;
  void MovEAX(int32_t v) override;  // mov rax,v sign-extended
  void MovEAX(int64_t v) override;  // mov rax,v
  void PushEBP(int32_t) override {}
  void MoveEBP2EAX(int32_t n) override;  // mov rax,[rbp+n*8]
  void MoveEBP2ECX(int32_t n) override;  // mov rcx,[rbp+n*8]
  void MoveEBP2EDX(int32_t n) override;  // mov rdx,[rbp+n*8]
  void MoveESP2EAX() override {}
  void MoveESP2EAX(int32_t) override {}
  void MoveEAX2ESP() override {}
  void MoveEAX2ESP(int32_t) override {}
  void MoveEAX2EBP(int32_t) override {}
  void AddEBP2EAX(int32_t n) override;  // add rax,[rbp+n*8]
  void AddESP(int32_t) override {}
  void AddESP2EAX(int32_t) override {}
  // rcx = [rbp+24], rdx = [rbp+16], rax = func, call rax.
  void CallCFunc2(const void* func) override;
  void CallCFuncESP2(const void*) override {}
  void CallCFuncESP3(const void*) override {}

  // Fixed instructions.
  void Push_RBP() { push(0x55); }
  void Push_RAX() { push(0x50); }
  void Pop_RBP() { push(0x5D); }
  void Pop_RAX() { push(0x58); }
  void Move_RAX_RBP() { Bytes({0x48, 0x8B, 0xC5}); }
  void Move_RDX_RBP() { Bytes({0x48, 0x8B, 0xD5}); }
  void Move_RDX_RSP() { Bytes({0x48, 0x8B, 0xD4}); }
  void Move_RBP_RSP() { Bytes({0x48, 0x8B, 0xEC}); }
  void Move_RSP_RBP() { Bytes({0x48, 0x8B, 0xE5}); }
  void Move_R8_RBP() { Bytes({0x4C, 0x8B, 0xC5}); }
  void Move_RSI_RSP() { Bytes({0x48, 0x8B, 0xF4}); }
  void Call_RAX() { Bytes({0xFF, 0xD0}); }
  void Ret() { push(0xC3); }

  // Immediates.
  void Move_RAX_DWORD(int32_t v) { Immediate32({0x48, 0xC7, 0xC0}, v); }
  void Move_RCX_DWORD(int32_t v) { Immediate32({0x48, 0xC7, 0xC1}, v); }
  void Move_RDX_DWORD(int32_t v) { Immediate32({0x48, 0xC7, 0xC2}, v); }
  void Move_R8_DWORD(int32_t v) { Immediate32({0x49, 0xC7, 0xC0}, v); }
  void Move_R9_DWORD(int32_t v) { Immediate32({0x49, 0xC7, 0xC1}, v); }
  void Sub_RSP_DWORD(int32_t v) { Immediate32({0x48, 0x81, 0xEC}, v); }
  void Move_RAX_QWORD(int64_t v) { Immediate64(0xB8, v); }
  void Move_RCX_QWORD(int64_t v) { Immediate64(0xB9, v); }
  void Move_RDI_QWORD(int64_t v) { Immediate64(0xBF, v); }
  void Add_RAX_DWORD(int32_t v);
  void Add_RDX_DWORD(int32_t v) { AddImmediate(0x48, 0xC2, v); }
  void Add_R8_DWORD(int32_t v) { AddImmediate(0x49, 0xC0, v); }
  void Add_RSI_DWORD(int32_t v) { AddImmediate(0x48, 0xC6, v); }

  // Memory operands based on rbp: [rbp+d].
  void Move_RBPV_RAX(int32_t d) { Rbp(0x48, 0x89, 0, d); }
  void Move_RBPV_RCX(int32_t d) { Rbp(0x48, 0x89, 1, d); }
  void Move_RBPV_RDX(int32_t d) { Rbp(0x48, 0x89, 2, d); }
  void Move_RBPV_R8(int32_t d) { Rbp(0x4C, 0x89, 0, d); }
  void Move_RBPV_R9(int32_t d) { Rbp(0x4C, 0x89, 1, d); }
  void Move_RBPV_RDI(int32_t d) { Rbp(0x48, 0x89, 7, d); }
  void Move_RBPV_RSI(int32_t d) { Rbp(0x48, 0x89, 6, d); }
  void MoveSS_RBPV_XMM0(int32_t d) { RbpSse(0xF3, 0x11, 0, d); }
  void MoveSS_RBPV_XMM1(int32_t d) { RbpSse(0xF3, 0x11, 1, d); }
  void MoveSS_RBPV_XMM2(int32_t d) { RbpSse(0xF3, 0x11, 2, d); }
  void MoveSS_RBPV_XMM3(int32_t d) { RbpSse(0xF3, 0x11, 3, d); }
  void MoveSS_RBPV_XMM4(int32_t d) { RbpSse(0xF3, 0x11, 4, d); }
  void MoveSS_RBPV_XMM5(int32_t d) { RbpSse(0xF3, 0x11, 5, d); }
  void MoveSS_RBPV_XMM6(int32_t d) { RbpSse(0xF3, 0x11, 6, d); }
  void MoveSS_RBPV_XMM7(int32_t d) { RbpSse(0xF3, 0x11, 7, d); }
  void MoveSD_RBPV_XMM0(int32_t d) { RbpSse(0xF2, 0x11, 0, d); }
  void MoveSD_RBPV_XMM1(int32_t d) { RbpSse(0xF2, 0x11, 1, d); }
  void MoveSD_RBPV_XMM2(int32_t d) { RbpSse(0xF2, 0x11, 2, d); }
  void MoveSD_RBPV_XMM3(int32_t d) { RbpSse(0xF2, 0x11, 3, d); }
  void Move_RAX_RBPV(int32_t d) { Rbp(0x48, 0x8B, 0, d); }
  void Move_R8_RBPV(int32_t d) { Rbp(0x4C, 0x8B, 0, d); }
  void MoveSS_XMM0_RBPV(int32_t d) { RbpSse(0xF3, 0x10, 0, d); }
  void MoveSD_XXM0_RBPV(int32_t d) { RbpSse(0xF2, 0x10, 0, d); }

  // Memory operands based on rsp: [rsp+d].
  void Move_RSPV_RAX(int32_t d) { Rsp({0x48, 0x89}, 0, d); }
  void Move_RSPV_RCX(int32_t d) { Rsp({0x48, 0x89}, 1, d); }
  void Move_RSPV_RDX(int32_t d) { Rsp({0x48, 0x89}, 2, d); }
  void Move_RSPV_R8(int32_t d) { Rsp({0x4C, 0x89}, 0, d); }
  void Move_RSPV_R9(int32_t d) { Rsp({0x4C, 0x89}, 1, d); }
  void Move_RSPV_RDI(int32_t d) { Rsp({0x48, 0x89}, 7, d); }
  void Move_RSPV_RSI(int32_t d) { Rsp({0x48, 0x89}, 6, d); }
  void MoveSS_RSPV_XMM0(int32_t d) { Rsp({0xF3, 0x0F, 0x11}, 0, d); }
  void MoveSS_RSPV_XMM1(int32_t d) { Rsp({0xF3, 0x0F, 0x11}, 1, d); }
  void MoveSS_RSPV_XMM2(int32_t d) { Rsp({0xF3, 0x0F, 0x11}, 2, d); }
  void MoveSS_RSPV_XMM3(int32_t d) { Rsp({0xF3, 0x0F, 0x11}, 3, d); }
  void MoveSS_RSPV_XMM4(int32_t d) { Rsp({0xF3, 0x0F, 0x11}, 4, d); }
  void MoveSS_RSPV_XMM5(int32_t d) { Rsp({0xF3, 0x0F, 0x11}, 5, d); }
  void MoveSS_RSPV_XMM6(int32_t d) { Rsp({0xF3, 0x0F, 0x11}, 6, d); }
  void MoveSS_RSPV_XMM7(int32_t d) { Rsp({0xF3, 0x0F, 0x11}, 7, d); }
  void MoveSD_RSPV_XMM0(int32_t d) { Rsp({0xF2, 0x0F, 0x11}, 0, d); }
  void MoveSD_RSPV_XMM1(int32_t d) { Rsp({0xF2, 0x0F, 0x11}, 1, d); }
  void MoveSD_RSPV_XMM2(int32_t d) { Rsp({0xF2, 0x0F, 0x11}, 2, d); }
  void MoveSD_RSPV_XMM3(int32_t d) { Rsp({0xF2, 0x0F, 0x11}, 3, d); }
  void MoveSD_RSPV_XMM4(int32_t d) { Rsp({0xF2, 0x0F, 0x11}, 4, d); }
  void MoveSD_RSPV_XMM5(int32_t d) { Rsp({0xF2, 0x0F, 0x11}, 5, d); }
  void MoveSD_RSPV_XMM6(int32_t d) { Rsp({0xF2, 0x0F, 0x11}, 6, d); }
  void MoveSD_RSPV_XMM7(int32_t d) { Rsp({0xF2, 0x0F, 0x11}, 7, d); }
  void Move_RAX_RSPV(int32_t d) { Rsp({0x48, 0x8B}, 0, d); }
  void Move_RDX_RSPV(int32_t d) { Rsp({0x48, 0x8B}, 2, d); }
  void MoveSS_XXM0_RSPV(int32_t d) { Rsp({0xF3, 0x0F, 0x10}, 0, d); }
  void MoveSD_XXM0_RSPV(int32_t d) { Rsp({0xF2, 0x0F, 0x10}, 0, d); }
  void MoveSD_XXM1_RSPV(int32_t d) { Rsp({0xF2, 0x0F, 0x10}, 1, d); }

 private:
  void Bytes(std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); }
  void Immediate32(std::initializer_list<uint8_t> opcode, int32_t v);
  void Immediate64(uint8_t opcode, int64_t v);
  // add reg,v: 83 /0 ib for -127..127, else 81 /0 id.
  void AddImmediate(uint8_t prefix, uint8_t modrm, int32_t v);
  // prefix opcode ModRM [rbp+d]: disp8 for -128..127 (also 0), else disp32.
  void Rbp(uint8_t prefix, uint8_t opcode, int reg, int32_t d);
  void RbpSse(uint8_t prefix, uint8_t opcode, int reg, int32_t d);
  void RbpModRM(int reg, int32_t d);
  // ... ModRM SIB(24) [rsp+d]: no displacement for 0, disp8, else disp32.
  void Rsp(std::initializer_list<uint8_t> opcode, int reg, int32_t d);
};

#endif  // QM_MODULES_CLIB_ASMX64_H
