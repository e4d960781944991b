// CCallParm: the C type descriptors that drive every native call and every
// generated callback of the native-call module, for x86-64 System V only
// (8-byte pointers, 8-byte stack slots).
//
// A descriptor is a kind and a size. Scalars, pointers and callbacks use the
// nine shared descriptors below, which are never freed or changed; a
// structure (`CCallParmStruct`) and an array (`CCallParmArray`) are records
// of their own, owned by whoever made them.
//
// Structure layout follows gcc, `#pragma pack` included: a member lies at the
// previous member's offset + extent + pad, and the pads written by
// `InitStruct` are the only layout information users need (the extent of an
// array is its total size, of anything else its size). Classification follows
// gcc's reading of the psABI: a structure travels in registers when it is at
// most 16 bytes and no scalar inside it lies at an offset (counted from the
// start of the outermost structure) that is not a multiple of its size; each
// eightbyte is then SSE when every member starting in it is a float or a
// double, INTEGER otherwise.
//
// Invariant: a structure descriptor is complete once `InitStruct` has
// answered true and never changes afterwards, so any thread may read it
// without a lock.
#ifndef QM_MODULES_CLIB_CCALLPARM_H
#define QM_MODULES_CLIB_CCALLPARM_H

#include <cstdint>
#include <vector>

// The kind codes of a descriptor.
enum CCallKind : int32_t {
  kCCallVoid = 0,      // return type only
  kCCallInt = 1,       // 32-bit signed
  kCCallFloat = 2,
  kCCallDouble = 3,
  kCCallInt8 = 4,
  kCCallInt16 = 5,
  kCCallInt64 = 6,
  kCCallStruct = 7,    // a CCallParmStruct
  kCCallPointer = 8,   // also narrow and wide strings
  kCCallArray = 9,     // a CCallParmArray; only as a structure member
  kCCallCallback = 10, // a generated C function pointer
};

// The calling-convention tag of a prepared call or callback. Recorded only:
// both tags produce the same System V code.
enum CCALL_FUN_TYPE : int32_t {
  CCALL_FUN_CDECL = 0,
  CCALL_FUN_STDCALL = 1,
};

struct CCallParm {
  int32_t kind;  // a CCallKind
  int32_t size;  // bytes of one value; for an array, of one element
};

extern const CCallParm CCALL_PARM_VOID;
extern const CCallParm CCALL_PARM_INT;
extern const CCallParm CCALL_PARM_FLOAT;
extern const CCallParm CCALL_PARM_DOUBLE;
extern const CCallParm CCALL_PARM_INT8;
extern const CCallParm CCALL_PARM_INT16;
extern const CCallParm CCALL_PARM_INT64;
extern const CCallParm CCALL_PARM_POINTER;
extern const CCallParm CCALL_PARM_CALLBACK;

// Bytes a member takes in a structure before its pad: an array's total size,
// anything else's size.
int32_t CCallExtent(const CCallParm* parm);

// Rounds n up to a multiple of 8: the bytes a value takes in argument slots.
constexpr int64_t CCallSlotBytes(int64_t n) { return (n + 7) & ~int64_t{7}; }

struct CCallParmStruct : CCallParm {
  // Requested pack value until InitStruct, the effective alignment after.
  int32_t align;
  // The member descriptors (shared scalars, nested structures, arrays),
  // borrowed: whoever made the structure keeps them alive as long as it.
  std::vector<const CCallParm*> members;
  // pads[i]: padding bytes after member i; the last carries the tail padding.
  std::vector<int32_t> pads;
  // True when a value travels in registers, false when in memory.
  bool inRegisters = true;
  // Per eightbyte: true = SSE class, false = INTEGER. Meaningful only while
  // inRegisters is true (the second only when size exceeds 8).
  bool sse[2] = {true, true};

  // kind 7, size 0 until laid out, pads zero.
  CCallParmStruct(int32_t pack, std::vector<const CCallParm*> memberList);

  // Lays the structure out: effective alignment, pads, size, inRegisters and
  // the eightbyte classes. False, leaving the descriptor unusable, when there
  // is no member, a member is not a complete value type (void, size < 1, an
  // unknown kind), or an offset, a pad or the size would exceed INT32_MAX.
  bool InitStruct();

  // True when `nested`, placed at `offset` from the start of this structure,
  // keeps every scalar inside it at an offset that is a multiple of its size.
  bool TestStruct(const CCallParmStruct* nested, int32_t offset) const;

  // Walks the members starting at `offset` and marks every eightbyte that a
  // non-floating scalar starts in as INTEGER (classes[i] = false). The
  // classes start as SSE (true) at the caller.
  void CheckUserRegType(int32_t offset, bool* classes) const;

  int32_t count() const { return static_cast<int32_t>(members.size()); }
  // The number of eightbytes a value occupies in registers: 1 or 2.
  int32_t eightbytes() const { return size > 8 ? 2 : 1; }
};

struct CCallParmArray : CCallParm {
  const CCallParm* element;  // a shared scalar or a laid-out structure, borrowed
  int32_t total;             // count x element size
  int32_t count;             // > 0

  // kind 9. The caller has checked that count > 0 and that count x element
  // size does not exceed INT32_MAX.
  CCallParmArray(const CCallParm* elementType, int32_t elementCount);

  // The classification walk over the elements, as for a structure.
  void CheckUserRegType(int32_t offset, bool* classes) const;
};

#endif  // QM_MODULES_CLIB_CCALLPARM_H
