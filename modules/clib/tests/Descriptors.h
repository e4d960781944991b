// Descriptors: builds and keeps the structure and array descriptors a test
// needs, as the script classes will (members shared by pointer, each
// structure laid out once).
#ifndef QM_MODULES_CLIB_TESTS_DESCRIPTORS_H
#define QM_MODULES_CLIB_TESTS_DESCRIPTORS_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CCallParm.h"

inline const CCallParm* const kVoid = &CCALL_PARM_VOID;
inline const CCallParm* const kInt = &CCALL_PARM_INT;
inline const CCallParm* const kFloat = &CCALL_PARM_FLOAT;
inline const CCallParm* const kDouble = &CCALL_PARM_DOUBLE;
inline const CCallParm* const kInt8 = &CCALL_PARM_INT8;
inline const CCallParm* const kInt16 = &CCALL_PARM_INT16;
inline const CCallParm* const kInt64 = &CCALL_PARM_INT64;
inline const CCallParm* const kPointer = &CCALL_PARM_POINTER;
inline const CCallParm* const kCallback = &CCALL_PARM_CALLBACK;

// A signature of a table of cases.
struct SignatureRow {
  const char* name;
  std::vector<const CCallParm*> parms;
  const CCallParm* ret;
};

class Descriptors {
 public:
  // A laid-out structure; a failed layout fails the test and answers null.
  const CCallParmStruct* Struct(std::vector<const CCallParm*> members, int32_t pack = 0) {
    auto made = std::make_unique<CCallParmStruct>(pack, std::move(members));
    bool laidOut = made->InitStruct();
    EXPECT_TRUE(laidOut);
    structs_.push_back(std::move(made));
    return laidOut ? structs_.back().get() : nullptr;
  }
  const CCallParmArray* Array(const CCallParm* element, int32_t count) {
    arrays_.push_back(std::make_unique<CCallParmArray>(element, count));
    return arrays_.back().get();
  }

 private:
  std::vector<std::unique_ptr<CCallParmStruct>> structs_;
  std::vector<std::unique_ptr<CCallParmArray>> arrays_;
};

#endif  // QM_MODULES_CLIB_TESTS_DESCRIPTORS_H
