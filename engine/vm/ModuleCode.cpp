/*
 * Deletes the module's function and class records still at index -1; records with any other index
 * are left untouched.
 */
#include "ModuleCode.h"

#include "ClassCode.h"
#include "FunctionCode.h"

ModuleCode::~ModuleCode() {
  for (auto& entry : functions) {
    if (entry.second != nullptr && entry.second->index == -1) delete entry.second;
  }
  for (auto& entry : classes) {
    if (entry.second != nullptr && entry.second->classIndex == -1) delete entry.second;
  }
}
