// ModuleCode: one script module, a named scope of variables, functions and
// classes that scripts reach as "module::name".
//
// The maps hold short names. Variables map to global variable indexes (the
// engine's global table holds the values). Functions and classes are shared
// with the engine: a record that linking entered in the engine's function or
// class vector (index not -1) belongs to that vector; only records whose
// index is still -1 belong to the module, which frees them. The record is
// read without a lock once linked.
#ifndef QM_ENGINE_VM_MODULECODE_H
#define QM_ENGINE_VM_MODULECODE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

class ClassCode;
class FunctionCode;

class ModuleCode {
 public:
  explicit ModuleCode(std::string moduleName) : name(std::move(moduleName)) {}
  // Deletes every function whose index is -1 and every class whose class
  // index is -1; the others are the engine's.
  ~ModuleCode();

  ModuleCode(const ModuleCode&) = delete;
  ModuleCode& operator=(const ModuleCode&) = delete;

  std::string name;
  int32_t index = -1;  // in the engine's module vector; -1 when not registered
  std::map<std::string, int32_t> variables;       // short name -> global index
  std::map<std::string, FunctionCode*> functions;  // short name -> record (see ownership)
  std::map<std::string, ClassCode*> classes;       // short name -> record (see ownership)
};

#endif  // QM_ENGINE_VM_MODULECODE_H
