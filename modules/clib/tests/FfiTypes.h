// FfiTypes: libffi structure types for the tests that call the same C
// functions through libffi, the second peer of the machine layer.
#ifndef QM_MODULES_CLIB_TESTS_FFITYPES_H
#define QM_MODULES_CLIB_TESTS_FFITYPES_H

#include <ffi.h>

#include <memory>
#include <vector>

class FfiTypes {
 public:
  ffi_type* Struct(std::vector<ffi_type*> members) {
    auto elements = std::make_unique<std::vector<ffi_type*>>(std::move(members));
    elements->push_back(nullptr);
    auto type = std::make_unique<ffi_type>();
    type->size = 0;
    type->alignment = 0;
    type->type = FFI_TYPE_STRUCT;
    type->elements = elements->data();
    elements_.push_back(std::move(elements));
    types_.push_back(std::move(type));
    return types_.back().get();
  }

 private:
  std::vector<std::unique_ptr<std::vector<ffi_type*>>> elements_;
  std::vector<std::unique_ptr<ffi_type>> types_;
};

#endif  // QM_MODULES_CLIB_TESTS_FFITYPES_H
