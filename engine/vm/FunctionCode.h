// FunctionCode: one compiled script function, method, initialiser or
// constructor, or one registered native function or method.
//
// The compiler (or a native registration) fills the record; linking enters
// it in the engine's function vector (giving it an index) or in a class, and
// relocates the global and member indexes of its nodes. From then on every
// interpreter reads it without a lock; the only writes are the idempotent
// self-rewrites inside its nodes (CodeBase.h).
//
// Ownership: the record owns its nodes (deleted through CodeBase's virtual
// destructor) and its default values. The owner class and owner module are
// plain back links.
#ifndef QM_ENGINE_VM_FUNCTIONCODE_H
#define QM_ENGINE_VM_FUNCTIONCODE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IQuillmar.h"
#include "QMObject.h"

class ClassCode;
class ClassObject;
class CodeBase;
class HandleGC;
class ModuleCode;

// The in-place form of a native method or function, which the interpreter
// calls in place of the native (without argument list, pool handles or
// native frame) where no debugger watches. A method's runs with the
// receiver's lock word held as the method's lock flag says, a function's
// with a null self; both run on the call's argument cells (args, first
// deepest): it may take a cell's reference by moving the cell out and
// setting it null; the interpreter releases what is left. result (null
// when it comes in) receives the call's value, with one reference that the
// caller takes over. It does what the method does with the same arguments,
// never raises and never calls into the engine; it takes value handles
// only from handles. It may throw only before it changed anything (no
// memory); the interpreter then calls the method instead.
using InPlaceMethodFunc = void (*)(ClassObject* self, QMObject* args, int32_t argc, QMObject& result,
                                   HandleGC& handles);

// What running the record means.
enum FUNCTION_KIND : uint8_t {
  FUNCTION_SCRIPT = 0,   // runs its node list
  FUNCTION_NATIVE = 1,   // calls its native pointer
  FUNCTION_NO_BODY = 2,  // a pure virtual method: calling it raises, it never runs
};

// The virtual flag of a method.
enum FUNCTION_VIRTUAL : uint8_t {
  FUNCTION_PLAIN = 0,
  FUNCTION_VIRTUAL = 1,
  FUNCTION_PURE_VIRTUAL = 2,  // declared without a body
};

// Parameter counts of native records, which take any number of arguments.
inline constexpr int32_t PARM_COUNT_NATIVE_SHARED = -2;     // runs under the object's shared lock
inline constexpr int32_t PARM_COUNT_NATIVE_EXCLUSIVE = -3;  // method under the exclusive lock

class FunctionCode {
 public:
  // All four arguments are C strings. Only when file is not null are the file,
  // the debug path and the name filled: the name is className "." funcName,
  // or funcName alone when className is null. A null file leaves all three
  // empty. Everything else starts empty, 0 or null; the index is -1.
  FunctionCode(const char* file, const char* debugPath, const char* className,
               const char* funcName);
  ~FunctionCode();

  FunctionCode(const FunctionCode&) = delete;
  FunctionCode& operator=(const FunctionCode&) = delete;

  // Appends a node to the body and answers it (still owned by the record).
  CodeBase* AddCode(std::unique_ptr<CodeBase> node);

  // The default value of parameter parm (0-based): the declared one, or null
  // when none was declared or parm is out of range. Copied into a local
  // without taking a reference (defaults are program constants).
  QMObject DefaultValue(int32_t parm) const {
    if (parm < 0 || static_cast<size_t>(parm) >= defaultValues.size()) return QMObject{};
    return defaultValues[static_cast<size_t>(parm)];
  }

  std::vector<std::unique_ptr<CodeBase>> codes;  // the body, in execution order
  // Declared parameters of a script function; PARM_COUNT_NATIVE_SHARED or
  // PARM_COUNT_NATIVE_EXCLUSIVE for natives.
  int32_t parmCount = 0;
  int32_t localCount = 0;     // local slots; the parameters come first
  uint8_t virtualFlag = FUNCTION_PLAIN;
  uint8_t returnsValue = 0;   // 1: the body has a return statement (natives: 1, hooks: 0)
  uint8_t kind = FUNCTION_SCRIPT;
  uint8_t stepsFused = 0;     // 1: linking has built the run form of the body (FusedSteps.h)
  ClassCode* ownerClass = nullptr;    // set by ClassCode::AddClassFunc; null for functions
  ModuleCode* ownerModule = nullptr;  // null outside modules
  std::string name;       // "Class.method" or "function"
  std::string file;       // shown in exception stack lines
  std::string debugPath;  // break-point matching; empty for natives
  std::map<std::string, int32_t> localNames;  // local name -> slot, for the debugger
  // One cell per parameter, tag null where no default was declared.
  std::vector<QMObject> defaultValues;
  // Exactly one is set for a native record: nativeFunc for a global or module
  // function, nativeClassFunc for a method or a class's construction hook.
  NativeFunc nativeFunc = nullptr;
  NativeClassFunc nativeClassFunc = nullptr;
  // A native method's or function's in-place form; null: always the native.
  InPlaceMethodFunc inPlaceCall = nullptr;
  int32_t index = -1;  // in the engine's function vector; -1 when not registered
};

#endif  // QM_ENGINE_VM_FUNCTIONCODE_H
