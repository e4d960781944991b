// The type names of script signatures and the descriptors they travel as.
#include <cstring>
#include <iterator>

#include "CLibModule.h"

namespace {

struct TypeName {
  const char* name;
  CLibType type;
};

// Matched by exact, case-sensitive name; "wchar" and "char" are aliases of int and byte.
constexpr TypeName kTypeNames[] = {
    {"void", kCLibVoid},     {"int", kCLibInt},         {"wchar", kCLibInt},       {"byte", kCLibByte},
    {"char", kCLibByte},     {"bool", kCLibBool},       {"short", kCLibShort},     {"int64", kCLibInt64},
    {"float", kCLibFloat},   {"double", kCLibDouble},   {"string", kCLibString},   {"wstring", kCLibWString},
    {"pointer", kCLibPointer}, {"callback", kCLibCallback},
};

// Descriptors by type code 0..11.
const CCallParm* const kTypeParms[] = {
    &CCALL_PARM_VOID,  &CCALL_PARM_INT,    &CCALL_PARM_INT8,    &CCALL_PARM_INT8,
    &CCALL_PARM_INT16, &CCALL_PARM_INT64,  &CCALL_PARM_FLOAT,   &CCALL_PARM_DOUBLE,
    &CCALL_PARM_POINTER, &CCALL_PARM_POINTER, &CCALL_PARM_POINTER, &CCALL_PARM_CALLBACK,
};

// Indexed by type code, in the same order as kTypeParms.
constexpr const char* kTypeDebugNames[] = {"void",  "int",   "byte",   "bool",    "short",   "int64",
                                           "float", "double", "string", "wstring", "pointer", "callback"};
// Descriptor kinds 1..10.
constexpr const char* kKindDebugNames[] = {"int",            "float",   "double",        "byte",    "short",
                                           "int64",          "CLibStructData", "pointer", "CLibArrayData",
                                           "callback"};

}  // namespace

CLibType GetCLibType(const char* name) {
  // A null or unknown name gives kCLibError, which every caller in the type classes refuses.
  if (name == nullptr) return kCLibError;
  for (const TypeName& entry : kTypeNames) {
    if (std::strcmp(entry.name, name) == 0) return entry.type;
  }
  return kCLibError;
}

const CCallParm* GetCCallParm(int32_t type) {
  // An out-of-range code falls back to the void descriptor; byte and bool share the int8
  // descriptor, and string, wstring and pointer all share the pointer one.
  if (type < 0 || type >= static_cast<int32_t>(std::size(kTypeParms))) return &CCALL_PARM_VOID;
  return kTypeParms[type];
}

const char* Debug_GetCLibTypeName(int32_t type) {
  // Out-of-range codes show as "pointer".
  if (type < 0 || type >= static_cast<int32_t>(std::size(kTypeDebugNames))) return "pointer";
  return kTypeDebugNames[type];
}

const char* Debug_GetTypeName(int32_t kind) {
  if (kind < 1 || kind > static_cast<int32_t>(std::size(kKindDebugNames))) return "pointer";
  // Kinds count from 1, so kind 1 shows "int"; anything outside 1..10 shows "pointer".
  return kKindDebugNames[kind - 1];
}
