// The type names of script signatures: codes, descriptors and debug names.
#include <gtest/gtest.h>

#include "CLibModule.h"

namespace {
namespace QM_FILE_ID {

// Each row pairs a spelling with the code it must give. Matching is exact and case-sensitive:
// "Int", "int " and "voidx" give kCLibError, and so do the empty string and nullptr. Two codes
// have a second spelling: "wchar" shares int's code and "char" shares byte's.
TEST(CLibVocabularyTest, TypeNamesGiveTheirCodesAndEverythingElseTheErrorCode) {
  const struct {
    const char* name;
    CLibType type;
  } rows[] = {
      {"void", kCLibVoid},       {"int", kCLibInt},         {"wchar", kCLibInt},        {"byte", kCLibByte},
      {"char", kCLibByte},       {"bool", kCLibBool},       {"short", kCLibShort},      {"int64", kCLibInt64},
      {"float", kCLibFloat},     {"double", kCLibDouble},   {"string", kCLibString},    {"wstring", kCLibWString},
      {"pointer", kCLibPointer}, {"callback", kCLibCallback}, {"", kCLibError},         {"Int", kCLibError},
      {"int ", kCLibError},      {"long", kCLibError},      {"voidx", kCLibError},      {nullptr, kCLibError},
  };
  for (const auto& row : rows) {
    // The name is streamed so a failing row says which one. Null is swapped for "(null)" because
    // streaming a null const char* is undefined.
    EXPECT_EQ(GetCLibType(row.name), row.type) << (row.name != nullptr ? row.name : "(null)");
  }
}

// Descriptors are compared by address, so each code must hand back one shared object. Byte (2) and
// bool (3) share INT8. String, wstring and pointer (8–10) share POINTER. Codes 12, -1 and 99 fall
// back to VOID.
TEST(CLibVocabularyTest, CodesTravelAsTheSharedDescriptors) {
  const struct {
    int32_t type;
    const CCallParm* parm;
  } rows[] = {
      {0, &CCALL_PARM_VOID},     {1, &CCALL_PARM_INT},      {2, &CCALL_PARM_INT8},     {3, &CCALL_PARM_INT8},
      {4, &CCALL_PARM_INT16},    {5, &CCALL_PARM_INT64},    {6, &CCALL_PARM_FLOAT},    {7, &CCALL_PARM_DOUBLE},
      {8, &CCALL_PARM_POINTER},  {9, &CCALL_PARM_POINTER},  {10, &CCALL_PARM_POINTER}, {11, &CCALL_PARM_CALLBACK},
      {12, &CCALL_PARM_VOID},    {-1, &CCALL_PARM_VOID},    {99, &CCALL_PARM_VOID},
  };
  for (const auto& row : rows) EXPECT_EQ(GetCCallParm(row.type), row.parm) << row.type;
}

TEST(CLibVocabularyTest, DebugNamesOfCodesAndKinds) {
  const char* const typeNames[] = {"void",  "int",    "byte",   "bool",    "short",   "int64",
                                   "float", "double", "string", "wstring", "pointer", "callback"};
  for (int32_t code = 0; code < 12; ++code) EXPECT_STREQ(Debug_GetCLibTypeName(code), typeNames[code]);
  // Any code outside 0–11 gets the name "pointer".
  for (int32_t code : {12, -1, 99}) EXPECT_STREQ(Debug_GetCLibTypeName(code), "pointer");

  const char* const kindNames[] = {"int",   "float",          "double",  "byte",          "short",
                                   "int64", "CLibStructData", "pointer", "CLibArrayData", "callback"};
  // Kinds start at 1, so kind k reads kindNames[k - 1]. Kind 7 is named "CLibStructData" and kind
  // 9 "CLibArrayData". Kinds 0, 11 and -3 fall back to "pointer".
  for (int32_t kind = 1; kind <= 10; ++kind) EXPECT_STREQ(Debug_GetTypeName(kind), kindNames[kind - 1]);
  for (int32_t kind : {0, 11, -3}) EXPECT_STREQ(Debug_GetTypeName(kind), "pointer");
}

}  // namespace QM_FILE_ID
}  // namespace
