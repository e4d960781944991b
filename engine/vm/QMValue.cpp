/*
 * Creates and frees function values; a non-null bound object gains one reference at construction
 * and loses it on freeing.
 */
#include "QMValue.h"

FuncCallBack::FuncCallBack(ClassObject* bound, int32_t index)
    : boundObject(bound), functionIndex(index) {
  if (boundObject != nullptr) boundObject->AddRef();
}

void FreeFuncCallBack(FuncCallBack* function) {
  // The default destructor releases nothing, so the bound reference must be dropped here before
  // delete.
  if (function->boundObject != nullptr) function->boundObject->Release();
  delete function;
}
