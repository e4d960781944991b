// ProgramTables: the linked program's tables that running code reads: the
// global variables, the functions, the classes and the modules, each by
// index and by name.
//
// The engine fills them while linking, on one thread, before any interpreter
// runs script; afterwards every interpreter reads them without a lock (the
// variables' values are guarded by each handle's lock word, not by the
// table). The collection thread marks from the global handles.
//
// Ownership: nothing here is owned. The global handles (state 0, one value
// each), the function, class and module records belong to the engine, which
// outlives every interpreter and frees them when it is destroyed.
//
// Name maps answer only usable entries: a global whose index is -1, a
// function or module whose record's index is -1, is treated as absent.
#ifndef QM_ENGINE_VM_PROGRAMTABLES_H
#define QM_ENGINE_VM_PROGRAMTABLES_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "FunctionCode.h"
#include "ModuleCode.h"

class ClassCode;
class QMObjectHandle;
struct FuncCallBack;

struct ProgramTables {
  // The handle of global variable index; null outside the vector.
  QMObjectHandle* GlobalAt(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= globals.size()) return nullptr;
    return globals[static_cast<size_t>(index)];
  }
  // The global index of a variable name; -1 when none is usable.
  int32_t FindGlobal(const std::string& name) const {
    auto it = globalIndexes.find(name);
    return it == globalIndexes.end() ? -1 : it->second;
  }
  // The function record at function index; null outside the vector.
  FunctionCode* FunctionAt(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= functions.size()) return nullptr;
    return functions[static_cast<size_t>(index)];
  }
  // The registered global function of a name (global functions by their own
  // name, module functions as "module::name"); null when none is usable.
  FunctionCode* FindFunction(const std::string& name) const {
    auto it = functionNames.find(name);
    return it == functionNames.end() || it->second->index == -1 ? nullptr : it->second;
  }
  // The class at class index; null outside the vector.
  ClassCode* ClassAt(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= classes.size()) return nullptr;
    return classes[static_cast<size_t>(index)];
  }
  // The class index of a class name ("module::Class" inside a module); -1
  // when no class of that name is registered.
  int32_t FindClass(const std::string& name) const {
    auto it = classIndexes.find(name);
    return it == classIndexes.end() ? -1 : it->second;
  }
  // The registered module of a name; null when none is usable.
  ModuleCode* FindModule(const std::string& name) const {
    auto it = modules.find(name);
    return it == modules.end() || it->second->index == -1 ? nullptr : it->second;
  }

  std::vector<QMObjectHandle*> globals;                   // by global index
  std::unordered_map<std::string, int32_t> globalIndexes;  // name -> index, -1: not usable
  std::vector<FunctionCode*> functions;                   // by function index
  std::unordered_map<std::string, FunctionCode*> functionNames;  // name -> record
  std::vector<ClassCode*> classes;                        // by class index
  std::unordered_map<std::string, int32_t> classIndexes;   // name -> class index
  std::unordered_map<std::string, ModuleCode*> modules;   // by module name
};

// The function a function value names: a method by its index through the
// bound object's class chain, a global function by its index in program's
// vector; null when there is none.
FunctionCode* FunctionOfValue(const FuncCallBack* function, const ProgramTables& program);

#endif  // QM_ENGINE_VM_PROGRAMTABLES_H
