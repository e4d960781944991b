/*
 * Builds callback thunks and reads the argument block they hand to a handler. The CCallBack
 * constructor has AsmX64LinuxCCall emit the thunk into its byte vector; FunctionNative then copies
 * those bytes into a fresh mapping and switches it to executable. At run time the thunk spills
 * register and stack arguments into one slot block on its stack and calls the handler. The handler
 * walks that block with a CCallBackParm, whose getters must be called in declaration order.
 */
#include "CCallBack.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace {

// Anonymous private mapping; MAP_FAILED is turned into null, the failure value MemoryOps expects.
void* MapWritable(size_t length) {
  void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? nullptr : at;
}
int ProtectExecutable(void* code, size_t length) { return mprotect(code, length, PROT_READ | PROT_EXEC); }
int Unmap(void* code, size_t length) { return munmap(code, length); }

const CCallParmStruct* AsStruct(const CCallParm* parm) { return static_cast<const CCallParmStruct*>(parm); }

// memcpy lets a slot be read at any offset with no alignment or aliasing concern.
template <typename T>
T Read(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

using SlotStore = void (AsmX64::*)(int32_t);
constexpr int kGpRegisters = 6;
constexpr int kSseRegisters = 8;
// The argument registers in order, each stored to [rsp+d].
constexpr SlotStore kStoreGp[kGpRegisters] = {&AsmX64::Move_RSPV_RDI, &AsmX64::Move_RSPV_RSI,
                                              &AsmX64::Move_RSPV_RDX, &AsmX64::Move_RSPV_RCX,
                                              &AsmX64::Move_RSPV_R8,  &AsmX64::Move_RSPV_R9};
constexpr SlotStore kStoreFloat[kSseRegisters] = {
    &AsmX64::MoveSS_RSPV_XMM0, &AsmX64::MoveSS_RSPV_XMM1, &AsmX64::MoveSS_RSPV_XMM2, &AsmX64::MoveSS_RSPV_XMM3,
    &AsmX64::MoveSS_RSPV_XMM4, &AsmX64::MoveSS_RSPV_XMM5, &AsmX64::MoveSS_RSPV_XMM6, &AsmX64::MoveSS_RSPV_XMM7};
constexpr SlotStore kStoreDouble[kSseRegisters] = {
    &AsmX64::MoveSD_RSPV_XMM0, &AsmX64::MoveSD_RSPV_XMM1, &AsmX64::MoveSD_RSPV_XMM2, &AsmX64::MoveSD_RSPV_XMM3,
    &AsmX64::MoveSD_RSPV_XMM4, &AsmX64::MoveSD_RSPV_XMM5, &AsmX64::MoveSD_RSPV_XMM6, &AsmX64::MoveSD_RSPV_XMM7};

}  // namespace

const FunctionNative::MemoryOps FunctionNative::kSystemMemory = {MapWritable, ProtectExecutable, Unmap};

FunctionNative::~FunctionNative() {
  // Unmaps with the length recorded by CompileOver; when code is null nothing was mapped.
  if (code != nullptr) ops_->unmap(code, length_);
}

int FunctionNative::CompileOver() {
  // Already compiled: the existing mapping is kept and nothing is redone.
  if (code != nullptr) return 0;
  if (!emitter || emitter->code.empty()) return -1;
  size_t length = emitter->code.size();
  void* region = ops_->map(length);
  if (region == nullptr) return -1;
  // The copy happens while the region is writable; protect then replaces write permission with
  // execute.
  std::memcpy(region, emitter->code.data(), length);
  // Code that cannot be made executable is never handed out: the first call
  // through it would fault.
  if (ops_->protect(region, length) != 0) {
    ops_->unmap(region, length);
    return -1;
  }
  code = region;
  length_ = length;
  return 0;
}

CCallBack::CCallBack(CCallBackHandler callbackHandler, int32_t count, const CCallParm* const* parameters,
                     const CCallParm* returnType, CCALL_FUN_TYPE type, const FunctionNative::MemoryOps* memory)
    : CCallSignature(nullptr, count, parameters, returnType, type), native(memory), handler(callbackHandler) {
  // The emitter stays owned by native after compiling. The CompileOver result is not checked here:
  // on failure code stays null, which is what Entry() reports.
  auto emitter = std::make_unique<AsmX64LinuxCCall>();
  emitter->Init_CCallBack(this, callbackHandler);
  native.emitter = std::move(emitter);
  native.CompileOver();
}

void AsmX64LinuxCCall::Init_CCallBack(CCallBack* callback, CCallBackHandler handler) {
  const CCallParm* ret = callback->ret;
  const bool returnsStruct = ret != nullptr && ret->kind == kCCallStruct;
  const bool returnsInMemory = returnsStruct && !AsStruct(ret)->inRegisters;
  // The return area is 0 bytes for a scalar return. It is 8 bytes for a saved hidden pointer or a
  // structure of up to 8 bytes, and 16 for a two-eightbyte structure returned in registers.
  const int32_t returnArea = !returnsStruct ? 0 : (returnsInMemory || ret->size <= 8) ? 8 : 16;

  Push_RBP();
  Move_RBP_RSP();
  int64_t frame = int64_t{callback->argBytes} + returnArea;
  // After push rbp the stack is 16-aligned, so rounding the frame to 16 keeps the handler call
  // aligned. For example, argBytes 24 plus an area of 16 gives 40, which becomes sub rsp,48.
  if (frame > 0) Sub_RSP_DWORD(static_cast<int32_t>((frame + 15) & ~int64_t{15}));

  int gpUsed = 0;
  int sseUsed = 0;
  // The hidden pointer arrives in rdi, so it is saved at [rsp] and the first integer argument
  // comes from rsi.
  if (returnsInMemory) {
    Move_RSPV_RDI(0);
    gpUsed = 1;
  } else if (returnsStruct) {
    // Zeroes the area before the handler fills it.
    Move_RAX_DWORD(0);
    Move_RSPV_RAX(0);
    if (returnArea == 16) Move_RSPV_RAX(8);
  }

  int32_t slot = returnArea;  // C: the next slot in the block
  // [rbp+8] holds the return address, so the first stack-passed argument sits at [rbp+16].
  int32_t caller = 16;        // S: the caller's next stack argument, from rbp
  // Copies a stack argument 8 bytes at a time into the current slot and advances the caller
  // offset; slot itself is advanced after the call.
  auto copyFromCaller = [&](int32_t bytes) {
    for (int32_t piece = 0; piece < bytes; piece += 8) {
      Move_RAX_RBPV(caller + piece);
      Move_RSPV_RAX(slot + piece);
    }
    caller += bytes;
  };
  // A signature that failed the checks may hold null or void descriptors;
  // its thunk is never entered (the creator discards it), so it spills
  // nothing rather than read them.
  const int32_t spilled = callback->ok ? callback->argc : 0;
  for (int32_t i = 0; i < spilled; i++) {
    const CCallParm* parm = callback->parms[i];
    if (parm->kind == kCCallFloat || parm->kind == kCCallDouble) {
      // float and double share the xmm sequence; movss or movsd stores 4 or 8 bytes into the
      // 8-byte slot.
      if (sseUsed < kSseRegisters) {
        (this->*(parm->kind == kCCallFloat ? kStoreFloat : kStoreDouble)[sseUsed++])(slot);
      } else {
        copyFromCaller(8);
      }
      slot += 8;
    } else if (parm->kind == kCCallStruct) {
      const CCallParmStruct* s = AsStruct(parm);
      int32_t rounded = static_cast<int32_t>(CCallSlotBytes(s->size));
      int sseNeeded = 0;
      for (int32_t e = 0; e < s->eightbytes(); e++) sseNeeded += s->sse[e] ? 1 : 0;
      int gpNeeded = s->eightbytes() - sseNeeded;
      // All or nothing, as on the calling side. For example, a {double, long} needs one xmm and
      // one general register; if either class is exhausted, the whole structure is read from the
      // caller's stack.
      if (s->inRegisters && gpUsed + gpNeeded <= kGpRegisters && sseUsed + sseNeeded <= kSseRegisters) {
        for (int32_t e = 0; e < s->eightbytes(); e++) {
          // Each SSE eightbyte is stored with movsd from the next xmm register, and each integer
          // eightbyte from the next general register, at slot plus 8 per eightbyte.
          if (s->sse[e]) {
            (this->*kStoreDouble[sseUsed++])(slot + 8 * e);
          } else {
            (this->*kStoreGp[gpUsed++])(slot + 8 * e);
          }
        }
      } else {
        copyFromCaller(rounded);
      }
      slot += rounded;
    } else {
      if (gpUsed < kGpRegisters) {
        (this->*kStoreGp[gpUsed++])(slot);
      } else {
        copyFromCaller(8);
      }
      slot += 8;
    }
  }

  // Handler arguments: rdi is the CCallBack itself, rsi is the first argument slot (rsp plus the
  // return area), and rdx is the return pointer chosen below.
  Move_RDI_QWORD(static_cast<int64_t>(reinterpret_cast<uintptr_t>(callback)));
  Move_RSI_RSP();
  Add_RSI_DWORD(returnArea);
  if (!returnsStruct) {
    Move_RDX_DWORD(0);
  } else if (returnsInMemory) {
    // The caller's hidden pointer, saved at [rsp].
    Move_RDX_RSPV(0);
  } else {
    // The zeroed area at [rsp].
    Move_RDX_RSP();
  }
  Move_RAX_QWORD(static_cast<int64_t>(reinterpret_cast<uintptr_t>(handler)));
  Call_RAX();

  if (ret != nullptr && (ret->kind == kCCallFloat || ret->kind == kCCallDouble)) {
    // The handler returns the float or double bits in rax; passing them through the stack moves
    // them into xmm0. The extra push is undone when rsp is restored from rbp.
    Push_RAX();
    MoveSD_XXM0_RSPV(0);
  } else if (returnsStruct && !returnsInMemory) {
    const CCallParmStruct* s = AsStruct(ret);
    // Reloads the filled area by class: the first eightbyte into xmm0 or rax, the second into the
    // next register of its own class.
    if (s->sse[0]) {
      MoveSD_XXM0_RSPV(0);
    } else {
      Move_RAX_RSPV(0);
    }
    if (returnArea == 16) {
      if (s->sse[1]) {
        s->sse[0] ? MoveSD_XXM1_RSPV(8) : MoveSD_XXM0_RSPV(8);
      } else {
        s->sse[0] ? Move_RAX_RSPV(8) : Move_RDX_RSPV(8);
      }
    }
  }
  // For integer, pointer and memory returns, rax already holds the handler's result.
  Move_RSP_RBP();
  Pop_RBP();
  Ret();
}

const CCallParm* CCallBackParm::Take(std::initializer_list<int32_t> kinds) const {
  // index_ counts consumed parameters; once it reaches argc, every getter answers its empty value.
  if (index_ >= callback_->argc) return nullptr;
  const CCallParm* parm = callback_->parms[index_];
  for (int32_t kind : kinds) {
    if (parm->kind == kind) return parm;
  }
  return nullptr;
}

void CCallBackParm::Advance(const CCallParm* parm) {
  // Advances past the rounded slot: 16 for a 12-byte structure, 8 for a scalar.
  cursor_ += static_cast<int32_t>(CCallSlotBytes(parm->size));
  index_++;
}

int32_t CCallBackParm::GetParmInt() {
  const CCallParm* parm = Take({kCCallInt, kCCallInt64, kCCallInt8, kCCallInt16});
  if (parm == nullptr) return 0;
  // int8 and int16 are sign-extended to 32 bits from the low bytes of their slot.
  int32_t v = parm->kind == kCCallInt8    ? Read<int8_t>(Here())
              : parm->kind == kCCallInt16 ? Read<int16_t>(Here())
                                          : Read<int32_t>(Here());  // int, and int64's low 4 bytes
  Advance(parm);
  return v;
}

int64_t CCallBackParm::GetParmInt64() {
  const CCallParm* parm = Take({kCCallInt, kCCallInt8, kCCallInt16, kCCallInt64});
  if (parm == nullptr) return 0;
  int64_t v = parm->kind == kCCallInt8    ? Read<int8_t>(Here())
              : parm->kind == kCCallInt16 ? Read<int16_t>(Here())
              : parm->kind == kCCallInt   ? Read<int32_t>(Here())
                                          : Read<int64_t>(Here());
  Advance(parm);
  return v;
}

float CCallBackParm::GetParmFloat() {
  const CCallParm* parm = Take({kCCallFloat, kCCallDouble});
  if (parm == nullptr) return 0;
  // A double argument is narrowed; a float is read from the low 4 bytes of its slot.
  float v = parm->kind == kCCallFloat ? Read<float>(Here()) : static_cast<float>(Read<double>(Here()));
  Advance(parm);
  return v;
}

double CCallBackParm::GetParmDouble() {
  const CCallParm* parm = Take({kCCallFloat, kCCallDouble});
  if (parm == nullptr) return 0;
  double v = parm->kind == kCCallFloat ? Read<float>(Here()) : Read<double>(Here());
  Advance(parm);
  return v;
}

void* CCallBackParm::GetParmPointer() {
  const CCallParm* parm = Take({kCCallPointer});
  if (parm == nullptr) return nullptr;
  void* v = Read<void*>(Here());
  Advance(parm);
  return v;
}

void* CCallBackParm::GetParmCallback() {
  const CCallParm* parm = Take({kCCallCallback});
  if (parm == nullptr) return nullptr;
  void* v = Read<void*>(Here());
  Advance(parm);
  return v;
}

bool CCallBackParm::GetParmStruct(const char*& out, int32_t size) {
  const CCallParm* parm = Take({kCCallStruct});
  // A size mismatch returns false without advancing. out points into the slot block, so it is
  // usable only while the block lives.
  if (parm == nullptr || parm->size != size) return false;
  out = Here();
  Advance(parm);
  return true;
}
