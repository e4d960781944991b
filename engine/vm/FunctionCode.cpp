#include "FunctionCode.h"

#include "CodeBase.h"

FunctionCode::FunctionCode(const char* fileName, const char* path, const char* className,
                           const char* funcName) {
  if (fileName == nullptr) return;
  file = fileName;
  if (path != nullptr) debugPath = path;
  if (className != nullptr) {
    name = className;
    name += '.';
  }
  if (funcName != nullptr) name += funcName;
}

// Out of line so that the nodes are deleted where CodeBase is complete.
FunctionCode::~FunctionCode() = default;

CodeBase* FunctionCode::AddCode(std::unique_ptr<CodeBase> node) {
  codes.push_back(std::move(node));
  return codes.back().get();
}
