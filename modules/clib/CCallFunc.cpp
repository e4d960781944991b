/*
 * Validates call signatures, makes outgoing C calls by the System V register and stack rules, and
 * writes the slot layout that callback handlers read. The CCallSignature constructor checks every
 * descriptor and sizes the stack block. CCall fills register images and the block through
 * ArgumentImages, hands them to qm_ccall_invoke, and copies the returned register images into the
 * result buffer. SetParm lays values out in 8-byte slots in declaration order, the same block a
 * thunk passes to its handler.
 */
#include "CCallFunc.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CCallBack.h"

namespace {

// The images qm_ccall_invoke (CCallInvoke.S) loads and stores; its offsets
// are fixed there.
struct CCallRegisters {
  uint64_t gp[6];    // rdi, rsi, rdx, rcx, r8, r9
  uint64_t sse[8];   // the low 8 bytes of xmm0-7
  // al tells a variadic callee how many vector registers carry arguments.
  uint64_t sseCount; // al
};
struct CCallReturn {
  uint64_t rax;
  uint64_t rdx;
  uint64_t xmm0;
  uint64_t xmm1;
};
// The assembly reads these images by fixed offsets, so reordering the fields fails to compile
// here.
static_assert(offsetof(CCallRegisters, sse) == 48 && offsetof(CCallRegisters, sseCount) == 112);
static_assert(offsetof(CCallReturn, xmm0) == 16 && offsetof(CCallReturn, xmm1) == 24);

extern "C" void qm_ccall_invoke(const CCallRegisters* regs, const void* stack, uint64_t stackBytes, void* func,
                                CCallReturn* out);

constexpr int kGpRegisters = 6;
constexpr int kSseRegisters = 8;

// Kinds that can be passed: every value kind but void and array (an array
// travels as a pointer to its data).
bool IsParameterKind(int32_t kind) {
  // Relies on the value kinds being numbered contiguously from kCCallInt to kCCallCallback.
  return kind >= kCCallInt && kind <= kCCallCallback && kind != kCCallArray;
}

const CCallParmStruct* AsStruct(const CCallParm* parm) { return static_cast<const CCallParmStruct*>(parm); }

bool ReturnsInMemory(const CCallParm* ret) { return ret->kind == kCCallStruct && !AsStruct(ret)->inRegisters; }

template <typename T>
int64_t SignExtended(const void* value) {
  T v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// Fills the register images and the stack block in argument order.
class ArgumentImages {
 public:
  ArgumentImages(CCallRegisters& regs, char* stack) : regs_(regs), cursor_(stack) {}

  void Integer(uint64_t v) {
    if (gpUsed_ < kGpRegisters) {
      regs_.gp[gpUsed_++] = v;
    } else {
      // A seventh integer argument goes into the stack block in its own 8-byte slot.
      Stack(&v, 8);
    }
  }
  void Vector(const void* value, size_t bytes) {
    // A float's 4 bytes fill the low half and the upper half stays zero.
    uint64_t v = 0;
    std::memcpy(&v, value, bytes);
    if (sseUsed_ < kSseRegisters) {
      regs_.sse[sseUsed_++] = v;
    } else {
      Stack(&v, 8);
    }
  }
  // A structure goes whole into registers when enough of each class are
  // free for all its eightbytes, else whole onto the stack.
  void Struct(const CCallParmStruct* s, const char* bytes) {
    int32_t eightbytes = s->eightbytes();
    int sseNeeded = 0;
    for (int32_t i = 0; i < eightbytes; i++) sseNeeded += s->sse[i] ? 1 : 0;
    int gpNeeded = eightbytes - sseNeeded;
    // For example, a {double, long} needs one register of each class; with all six general
    // registers used, it goes onto the stack whole.
    if (!s->inRegisters || gpUsed_ + gpNeeded > kGpRegisters || sseUsed_ + sseNeeded > kSseRegisters) {
      Stack(bytes, s->size);
      return;
    }
    for (int32_t i = 0; i < eightbytes; i++) {
      uint64_t piece = 0;
      // The last eightbyte may be partial: a 12-byte structure copies 8 bytes and then 4.
      std::memcpy(&piece, bytes + 8 * i, std::min<int32_t>(8, s->size - 8 * i));
      if (s->sse[i]) {
        regs_.sse[sseUsed_++] = piece;
      } else {
        regs_.gp[gpUsed_++] = piece;
      }
    }
  }
  // Called before any argument, so the hidden pointer takes rdi.
  void HiddenPointer(void* result) { regs_.gp[gpUsed_++] = reinterpret_cast<uintptr_t>(result); }
  int SseUsed() const { return sseUsed_; }

 private:
  void Stack(const void* bytes, size_t size) {
    std::memcpy(cursor_, bytes, size);
    // The cursor advances by the rounded size, so a 12-byte structure occupies 16 bytes of the
    // block.
    cursor_ += CCallSlotBytes(static_cast<int64_t>(size));
  }

  CCallRegisters& regs_;
  char* cursor_;
  int gpUsed_ = 0;
  int sseUsed_ = 0;
};

// The value an integer-class argument carries in its 8 bytes.
uint64_t IntegerValue(const CCallParm* parm, void* value) {
  switch (parm->kind) {
    case kCCallInt: return static_cast<uint64_t>(SignExtended<int32_t>(value));
    case kCCallInt8: return static_cast<uint64_t>(SignExtended<int8_t>(value));
    case kCCallInt16: return static_cast<uint64_t>(SignExtended<int16_t>(value));
    case kCCallInt64: return static_cast<uint64_t>(SignExtended<int64_t>(value));
    // value is a CCallBack; the callee receives its thunk address, which is null if the thunk was
    // never mapped.
    case kCCallCallback: return reinterpret_cast<uintptr_t>(static_cast<const CCallBack*>(value)->Entry());
    // For a pointer, value is the pointer itself, not the address of one.
    default: return reinterpret_cast<uintptr_t>(value);  // pointer
  }
}

void StoreResult(const CCallParm* ret, const CCallReturn& out, void* result) {
  auto store = [result](const void* from, size_t bytes, size_t at = 0) {
    std::memcpy(static_cast<char*>(result) + at, from, bytes);
  };
  switch (ret->kind) {
    case kCCallInt: case kCCallFloat: case kCCallDouble: case kCCallInt8: case kCCallInt16:
    case kCCallInt64: case kCCallPointer:
      // Copies the low ret->size bytes of the register image, for example 4 for an int or a float.
      store(ret->kind == kCCallFloat || ret->kind == kCCallDouble ? &out.xmm0 : &out.rax,
            static_cast<size_t>(ret->size));
      return;
    case kCCallStruct: {
      const CCallParmStruct* s = AsStruct(ret);
      if (!s->inRegisters) return;  // the callee filled the buffer
      store(s->sse[0] ? &out.xmm0 : &out.rax, std::min<int32_t>(8, s->size));
      if (s->size > 8) {
        // The second eightbyte sits in the next register of its class. An SSE half goes to xmm1 if
        // the first half was SSE, otherwise xmm0. An integer half goes to rdx if the first half
        // was integer, otherwise rax.
        const uint64_t* second = s->sse[1] ? (s->sse[0] ? &out.xmm1 : &out.xmm0) : (s->sse[0] ? &out.rax : &out.rdx);
        store(second, static_cast<size_t>(s->size - 8), 8);
      }
      return;
    }
    default:
      return;  // void, array, callback
  }
}

}  // namespace

CCallSignature::CCallSignature(void (*function)(), int32_t count, const CCallParm* const* parameters,
                               const CCallParm* returnType, CCALL_FUN_TYPE type)
    : func(function), argc(count), parms(parameters), ret(returnType), callType(type) {
  // Every early return happens before ok is set, so Call refuses the signature and a thunk spills
  // nothing.
  if (count < 0 || (count > 0 && parameters == nullptr) || returnType == nullptr) return;
  int64_t arguments = 0;
  int64_t structs = 0;
  for (int32_t i = 0; i < count; i++) {
    const CCallParm* parm = parameters[i];
    if (parm == nullptr || parm->size < 1 || !IsParameterKind(parm->kind)) return;
    arguments += CCallSlotBytes(parm->size);
    structs += parm->kind == kCCallStruct ? 1 : 0;
  }
  // A void return is accepted whatever its size.
  if (returnType->kind != kCCallVoid && (returnType->size < 1 || !IsParameterKind(returnType->kind))) return;
  // For example, two ints and a 12-byte structure give arguments 8+8+16 = 32, plus 8 for the one
  // structure and 32, for 72; CCall rounds the block to 80.
  int64_t stack = arguments + 8 * structs + 32;
  // Refused when the total would not fit the int32 fields.
  if (stack > INT32_MAX) return;
  argBytes = static_cast<int32_t>(arguments);
  stackBytes = static_cast<int32_t>(stack);
  retSize = returnType->size;
  ok = true;
}

bool CCallFunc::Call(void* const* values, void* result) const {
  if (!ok) return false;
  CCall(argc, parms, values, stackBytes, ret, result, reinterpret_cast<void*>(func));
  return true;
}

void CCall(int32_t argc, const CCallParm* const* parms, void* const* values, int32_t stackBytes,
           const CCallParm* ret, void* result, void* func) {
  CCallRegisters regs{};
  uint64_t blockBytes = (static_cast<uint64_t>(stackBytes) + 15) & ~uint64_t{15};
  // alloca memory lives until CCall returns, which covers the invoke call.
  char* block = static_cast<char*>(__builtin_alloca(blockBytes));
  ArgumentImages images(regs, block);
  if (ReturnsInMemory(ret)) images.HiddenPointer(result);
  for (int32_t i = 0; i < argc; i++) {
    const CCallParm* parm = parms[i];
    void* value = values[i];
    switch (parm->kind) {
      case kCCallFloat: images.Vector(value, 4); break;
      case kCCallDouble: images.Vector(value, 8); break;
      case kCCallStruct: images.Struct(AsStruct(parm), static_cast<const char*>(value)); break;
      case kCCallInt: case kCCallInt8: case kCCallInt16: case kCCallInt64: case kCCallPointer:
      case kCCallCallback:
        images.Integer(IntegerValue(parm, value));
        break;
      default: break;  // array, void: refused by the signature check
    }
  }
  // Counts every vector register used, including those taken by SSE eightbytes of structures.
  regs.sseCount = static_cast<uint64_t>(images.SseUsed());
  CCallReturn out{};
  qm_ccall_invoke(&regs, block, blockBytes, func, &out);
  StoreResult(ret, out, result);
}

void SetParm(int32_t count, const CCallParm* const* parms, void* const* values, char* dest) {
  for (int32_t i = 0; i < count; i++) {
    const CCallParm* parm = parms[i];
    void* value = values[i];
    // Array and void take no slot and do not advance dest.
    if (parm->kind == kCCallArray || parm->kind == kCCallVoid) continue;
    int64_t slot = CCallSlotBytes(parm->size);
    // Zeroing first makes padding and the upper bytes of narrow values defined.
    std::memset(dest, 0, static_cast<size_t>(slot));
    switch (parm->kind) {
      case kCCallInt: case kCCallInt8: case kCCallInt16: {
        // int8 and int16 are widened to 4 sign-extended bytes, matching the 4-byte read in
        // GetParmInt.
        int32_t v = static_cast<int32_t>(IntegerValue(parm, value));
        std::memcpy(dest, &v, 4);
        break;
      }
      case kCCallInt64: case kCCallPointer: case kCCallCallback: {
        uint64_t v = IntegerValue(parm, value);
        std::memcpy(dest, &v, 8);
        break;
      }
      default:  // float, double, structure: their bytes as they are
        // float and double are copied raw, so a float occupies the low 4 bytes of its slot.
        std::memcpy(dest, value, static_cast<size_t>(parm->size));
        break;
    }
    dest += slot;
  }
}
