#include "CCallParm.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

const CCallParm CCALL_PARM_VOID{kCCallVoid, 0};
const CCallParm CCALL_PARM_INT{kCCallInt, 4};
const CCallParm CCALL_PARM_FLOAT{kCCallFloat, 4};
const CCallParm CCALL_PARM_DOUBLE{kCCallDouble, 8};
const CCallParm CCALL_PARM_INT8{kCCallInt8, 1};
const CCallParm CCALL_PARM_INT16{kCCallInt16, 2};
const CCallParm CCALL_PARM_INT64{kCCallInt64, 8};
const CCallParm CCALL_PARM_POINTER{kCCallPointer, 8};
const CCallParm CCALL_PARM_CALLBACK{kCCallCallback, 8};

namespace {

// Registers are classified only within the first 16 bytes; anything that
// reaches beyond makes the structure travel in memory anyway.
constexpr int64_t kRegisterBytes = 16;

bool IsStruct(const CCallParm* parm) { return parm->kind == kCCallStruct; }
bool IsArray(const CCallParm* parm) { return parm->kind == kCCallArray; }

const CCallParmStruct* AsStruct(const CCallParm* parm) { return static_cast<const CCallParmStruct*>(parm); }
const CCallParmArray* AsArray(const CCallParm* parm) { return static_cast<const CCallParmArray*>(parm); }

// A member that can be laid out: a value kind with a size (a structure has
// one only once it was laid out itself).
bool IsMemberType(const CCallParm* parm) {
  if (parm == nullptr || parm->size < 1) return false;
  switch (parm->kind) {
    case kCCallInt: case kCCallFloat: case kCCallDouble: case kCCallInt8: case kCCallInt16:
    case kCCallInt64: case kCCallPointer: case kCCallCallback: case kCCallStruct:
      return true;
    case kCCallArray:
      return AsArray(parm)->element != nullptr && AsArray(parm)->element->kind != kCCallArray &&
             IsMemberType(AsArray(parm)->element);
    default:
      return false;
  }
}

// The power of two a member is aligned to: a structure's effective
// alignment, an array's element's unit, any scalar's size.
int32_t AlignUnit(const CCallParm* parm) {
  if (IsStruct(parm)) return AsStruct(parm)->align;
  if (IsArray(parm)) return AlignUnit(AsArray(parm)->element);
  return parm->size;
}

int64_t RoundUp(int64_t n, int64_t unit) { return (n + unit - 1) / unit * unit; }

// True when every scalar inside `parm`, placed at `offset` from the start of
// the outermost structure, lies at a multiple of its size.
bool ScalarsAligned(const CCallParm* parm, int64_t offset) {
  if (IsStruct(parm)) {
    const CCallParmStruct* nested = AsStruct(parm);
    for (int32_t i = 0; i < nested->count(); i++) {
      if (!ScalarsAligned(nested->members[i], offset)) return false;
      offset += CCallExtent(nested->members[i]) + nested->pads[i];
    }
    return true;
  }
  if (IsArray(parm)) {
    const CCallParmArray* array = AsArray(parm);
    if (!IsStruct(array->element)) return offset % array->element->size == 0;
    for (int32_t i = 0; i < array->count; i++, offset += array->element->size) {
      if (!ScalarsAligned(array->element, offset)) return false;
    }
    return true;
  }
  return offset % parm->size == 0;
}

// Marks the eightbyte a non-floating scalar starts in as INTEGER; walks
// structures and arrays down to their scalars.
void Classify(const CCallParm* parm, int64_t offset, bool* classes) {
  if (offset >= kRegisterBytes) return;
  if (IsStruct(parm)) {
    AsStruct(parm)->CheckUserRegType(static_cast<int32_t>(offset), classes);
  } else if (IsArray(parm)) {
    AsArray(parm)->CheckUserRegType(static_cast<int32_t>(offset), classes);
  } else if (parm->kind != kCCallFloat && parm->kind != kCCallDouble) {
    classes[offset < 8 ? 0 : 1] = false;
  }
}

}  // namespace

int32_t CCallExtent(const CCallParm* parm) {
  return IsArray(parm) ? AsArray(parm)->total : parm->size;
}

CCallParmStruct::CCallParmStruct(int32_t pack, std::vector<const CCallParm*> memberList)
    : CCallParm{kCCallStruct, 0}, align(pack), members(std::move(memberList)), pads(members.size(), 0) {}

bool CCallParmStruct::InitStruct() {
  if (members.empty() || members.size() > INT32_MAX) return false;
  for (const CCallParm* member : members) {
    if (!IsMemberType(member)) return false;
  }

  // Only packs 1, 2, 4 and 8 mean anything; a pack can lower the natural
  // alignment, never raise it.
  int32_t pack = align;
  if (pack != 0 && pack != 1 && pack != 2 && pack != 4 && pack != 8) pack = 0;
  if (pack == 1) {
    align = 1;
  } else {
    int32_t natural = 1;
    for (const CCallParm* member : members) natural = std::max(natural, AlignUnit(member));
    align = (pack == 0 || pack > natural) ? natural : pack;
  }

  // Offsets are computed in 64 bits: two members of 1.5 GB each must be
  // refused, not wrapped into a small size that a data block is allocated by.
  std::fill(pads.begin(), pads.end(), 0);
  inRegisters = true;
  int64_t offset = 0;
  for (int32_t i = 0; i < count(); i++) {
    const CCallParm* member = members[i];
    if (i > 0) {
      int64_t placed = RoundUp(offset, std::min(AlignUnit(member), align));
      pads[i - 1] = static_cast<int32_t>(placed - offset);
      offset = placed;
    }
    int64_t end = offset + CCallExtent(member);
    if (end > INT32_MAX) return false;
    // A member beyond the first 16 bytes sends the structure to memory in any
    // case; walking it (perhaps a huge array of structures) would be wasted.
    if (inRegisters && end <= kRegisterBytes && !ScalarsAligned(member, offset)) inRegisters = false;
    offset = end;
  }
  int64_t total = RoundUp(offset, align);
  if (total > INT32_MAX) return false;
  pads.back() += static_cast<int32_t>(total - offset);
  size = static_cast<int32_t>(total);

  if (size > kRegisterBytes) inRegisters = false;
  sse[0] = sse[1] = true;
  if (inRegisters) CheckUserRegType(0, sse);
  return true;
}

bool CCallParmStruct::TestStruct(const CCallParmStruct* nested, int32_t offset) const {
  return ScalarsAligned(nested, offset);
}

void CCallParmStruct::CheckUserRegType(int32_t offset, bool* classes) const {
  int64_t at = offset;
  for (int32_t i = 0; i < count() && at < kRegisterBytes; i++) {
    Classify(members[i], at, classes);
    at += CCallExtent(members[i]) + pads[i];
  }
}

CCallParmArray::CCallParmArray(const CCallParm* elementType, int32_t elementCount)
    : CCallParm{kCCallArray, elementType->size}, element(elementType), total(0), count(elementCount) {
  assert(elementCount > 0 && int64_t{elementCount} * elementType->size <= INT32_MAX);
  total = elementCount * elementType->size;
}

void CCallParmArray::CheckUserRegType(int32_t offset, bool* classes) const {
  int64_t at = offset;
  for (int32_t i = 0; i < count && at < kRegisterBytes; i++, at += element->size) {
    Classify(element, at, classes);
  }
}
