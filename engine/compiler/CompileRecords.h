// CompileRecords: what compilation produces before linking takes it, and the
// engine-wide caches that hold it.
//
// A compiled file leaves a CompileFileCode, a module (all its blocks, in all
// files) a CompileModuleCode, and an import of a native module a DllInfo; all
// of them wait in the engine's QMCompileCatch until linking. Named constants
// and the constant strings live there too, for the engine's whole life:
// linked nodes keep pointers to the strings (node constants never own them).
//
// While a function or class is being compiled it lives on the compiler's work
// stacks as a CompileFuncCode or CompileClassCode (QMCompile3.h).
//
// Ownership: every record owns what it holds through unique_ptr. Linking takes
// a function or class out of a record by releasing its pointer, so what is
// still held when a record dies was never taken and is freed with it.
#ifndef QM_ENGINE_COMPILER_COMPILERECORDS_H
#define QM_ENGINE_COMPILER_COMPILERECORDS_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ClassCode.h"
#include "CodeNodes.h"
#include "FunctionCode.h"
#include "QMObject.h"
#include "QMString.h"

// One import of a native module (a name followed by ".code").
struct DllInfo {
  std::string moduleName;
  std::string file;  // display name of the importing file
  int32_t line = 0;  // line of the import
};

// The compile result of one file.
//
// A file whose compilation failed stays in the compiled-files map marked
// failed, with whatever was compiled of it: a later load or import of the same
// path answers the failure again instead of counting the file as compiled,
// and linking must refuse to run while any file is marked failed. The
// initialiser is always present (empty until the file compiled), so nothing
// that walks the records meets a null one.
struct CompileFileCode {
  std::vector<std::unique_ptr<FunctionCode>> functions;  // global functions, in source order
  std::vector<std::unique_ptr<ClassCode>> classes;       // classes outside modules
  // The names above, for the duplicate checks: one look-up per declaration
  // keeps compile time linear in the number of declarations.
  std::unordered_set<std::string> functionNameSet;
  std::unordered_set<std::string> classNameSet;
  int32_t globalCount = 0;
  std::vector<std::string> globalNames;  // entry i: the global variable with index i
  std::unique_ptr<FunctionCode> initialiser;  // the file's "_g_init"; never null
  std::vector<std::string> imports;  // keys of the script files it imports, in the order met
  bool failed = false;  // the compilation stopped with an error
};

// The compile result of one module: every block of that name in every file.
struct CompileModuleCode {
  explicit CompileModuleCode(std::string moduleName) : name(std::move(moduleName)) {}

  // True when name is one of the module's class names (exact comparison).
  bool FindClass(const std::string& className) const { return classNameSet.count(className) != 0; }
  bool FindFunction(const std::string& functionName) const { return functionNameSet.count(functionName) != 0; }
  // Adds a compiled function or class under its short name.
  void AddFunction(const std::string& shortName, std::unique_ptr<FunctionCode> fn);
  void AddClass(const std::string& shortName, std::unique_ptr<ClassCode> cls);

  std::string name;
  std::set<std::string> variableNames;  // every variable of every block
  // One entry per block in compile order; entry i of a block names its
  // variable with index i.
  std::vector<std::vector<std::string>> blockVariableNames;
  // Each block's initialiser, parallel to blockVariableNames.
  std::vector<std::unique_ptr<FunctionCode>> blockInitialisers;
  std::vector<std::unique_ptr<FunctionCode>> functions;
  std::vector<std::string> functionNames;  // short names, parallel to functions
  std::vector<std::unique_ptr<ClassCode>> classes;  // named "module::Class"
  std::vector<std::string> classNames;              // short names, parallel to classes
  // The short names again, for the duplicate checks (hashed: linear compile time).
  std::unordered_set<std::string> functionNameSet;
  std::unordered_set<std::string> classNameSet;
};

// A function being compiled: its output record and the compiler's work lists
// for it.
//
// Emission rule: a node is appended to the output record's body, or to the
// side code while the side flag is set. Deferred code (the increments of
// postfix "++"/"--") waits until the statement's own nodes are out and is
// then appended in reverse order (MergeAfterCode).
class CompileFuncCode {
 public:
  // Makes the output record FunctionCode(fileName, debugPath, owner, name):
  // its full name is owner "." name, or name alone when owner is null.
  CompileFuncCode(const char* fileName, const char* debugPath, const char* owner,
                  const char* functionName);
  ~CompileFuncCode();

  CompileFuncCode(const CompileFuncCode&) = delete;
  CompileFuncCode& operator=(const CompileFuncCode&) = delete;

  // Adds a parameter: false when the name is already a local; otherwise it
  // takes the next slot (in localNames and in the output record's map).
  bool AddParm(const char* parmName);
  // Declares a local (parameters are locals too): the slot of a name already
  // declared, else the next slot.
  int32_t AddLocal(const std::string& localName);
  // The slot of a declared local, or -1.
  int32_t FindLocal(const std::string& localName) const;

  // Appends a node by the emission rule and answers it (owned by the list).
  CodeBase* AddCode(std::unique_ptr<CodeBase> node);
  // Queues a node for after the current statement.
  void AddAfterCode(std::unique_ptr<CodeBase> node);
  // Emits the queued deferred code, last queued first.
  void MergeAfterCode();
  // Appends the side code and then the side deferred code to the body, and
  // turns the side-relative jump targets registered with AddSideTarget into
  // body positions.
  void MergeCode();

  // The position of the last node of the list new nodes go to (the body, or
  // the side code while the side flag is set); -1 when that list is empty.
  int32_t EmitPosition() const;
  // Points a jump target at position of the list new nodes go to. In side
  // mode the target is remembered and shifted by MergeCode, because the side
  // code lands in the body only later.
  void SetJumpTarget(int32_t& target, int32_t position);

  int32_t localCount = 0;
  std::string name;  // the short name, as written after "function"
  std::vector<std::string> parmNames;
  std::map<std::string, int32_t> localNames;  // name -> slot: every parameter and variable
  std::unique_ptr<FunctionCode> function;     // the output; released when handed over
  std::vector<std::unique_ptr<CodeBase>> deferredCode;
  std::vector<std::unique_ptr<CodeBase>> sideCode;
  std::vector<std::unique_ptr<CodeBase>> sideDeferredCode;
  int32_t sideFlag = 0;

  // The gotos of the break (or continue) statements of one enclosing loop or
  // switch, patched when it ends, and the number of try blocks that were
  // open where it began: a jump out of it first closes every try block
  // opened since.
  struct JumpList {
    std::vector<CodeGoto3*> gotos;
    int32_t tryDepth = 0;
  };
  std::vector<JumpList> breakLists;     // one per enclosing loop or switch
  std::vector<JumpList> continueLists;  // one per enclosing loop
  std::vector<uint8_t> foreachDelFlags;  // one per enclosing foreach: 1 once it holds foreach_del
  int32_t tryDepth = 0;  // try blocks open around the statement being compiled
  // The initialiser of a file, module block or class: its locals become
  // global variables or members, so it must emit no node that addresses a
  // local slot in a form the conversion does not rewrite.
  bool initialiser = false;

 private:
  // Targets of nodes in the side code that hold side-code positions.
  std::vector<int32_t*> m_sideTargets;
};

// A class being compiled.
struct CompileClassCode {
  std::unique_ptr<CompileFuncCode> initFunc;  // its member initialiser "_g_init"
  std::unique_ptr<ClassCode> cls;
  std::map<std::string, FunctionCode*> methods;  // short name -> method so far
  bool constructorFlag = false;  // set while the constructor is being compiled
};

// The compile caches of one engine. The records themselves are not locked:
// every top-level compilation (and linking, which consumes the records) holds
// loadLock for its whole run, so loads on several host threads take turns.
struct QMCompileCatch {
  QMCompileCatch() = default;
  ~QMCompileCatch();

  QMCompileCatch(const QMCompileCatch&) = delete;
  QMCompileCatch& operator=(const QMCompileCatch&) = delete;

  // Frees the files, modules and native imports (after linking took what it
  // needs); constants, constant strings and the logger name stay.
  void DeleteCompileRecords();

  // Named constants: key = name, or "module::name" inside a module block.
  // Values are int, uint, long, float, bool, null or a constant string.
  std::map<std::string, QMObject> constants;
  // Compiled files by absolute path ('/' separators).
  std::map<std::string, std::unique_ptr<CompileFileCode>> files;
  std::map<std::string, std::unique_ptr<CompileModuleCode>> modules;
  std::vector<std::unique_ptr<DllInfo>> imports;  // in the order met, one per name
  // The constant strings: one per distinct text, count 0, on no pool list,
  // never reclaimed before the engine ends.
  std::map<std::string, std::unique_ptr<QMString>, std::less<>> constStrings;
  std::string loggerFunction;  // full name of the "@logger" function; empty: none
  std::mutex loadLock;  // held by each top-level compilation and by linking

  // True when any compiled file is marked failed: such a load must not be linked.
  bool HasFailedFile() const;
};

#endif  // QM_ENGINE_COMPILER_COMPILERECORDS_H
