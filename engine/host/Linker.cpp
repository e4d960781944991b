// Loading script files and linking them into the program tables.
//
// Loading compiles files into the compile caches; linking consumes the
// caches once: it loads the native modules, merges every compiled file and
// module into the program tables, relocates the initialisers, joins classes
// to their parents, runs the "@logger" function, tells the state-change
// callbacks, and runs every initialiser (modules first in name order, then
// files: each file after the files it imports, otherwise in the byte order
// of its key).
//
// Ownership: a compiled function or class belongs to its compile record
// until the program tables take it (its unique_ptr is released then); a
// record a failed step did not take is freed with the caches. File and module
// initialisers stay with their records and are freed once they have run.
//
// Linking happens once. The running flag goes up before anything is merged,
// so a failed link leaves what was merged in the tables, initialises nothing,
// and refuses every later load and link.
#include "Linker.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClassCode.h"
#include "CodeNodes.h"
#include "FunctionCode.h"
#include "FusedSteps.h"
#include "ModuleCode.h"
#include "Platform.h"
#include "QMCompile3.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "Quillmar.h"
#include "QuillmarVM3.h"

namespace {

// The compiled files in the order their initialisers run: a file after every
// file it imports (a global may be computed from an imported one), files the
// imports leave unordered in the byte order of their keys, and the files of
// an import cycle in the order the walk meets them. Walked with a stack of
// its own: an import chain is as long as the scripts make it.
std::vector<CompileFileCode*> InitialiserOrder(
    const std::map<std::string, std::unique_ptr<CompileFileCode>>& files) {
  std::vector<CompileFileCode*> order;
  order.reserve(files.size());
  std::set<const CompileFileCode*> seen;
  struct Step {
    CompileFileCode* file;
    std::vector<std::string> imports;  // sorted by key
    size_t next = 0;
  };
  std::vector<Step> stack;
  auto enter = [&](CompileFileCode* file) {
    if (!seen.insert(file).second) return;
    std::vector<std::string> imports = file->imports;
    std::sort(imports.begin(), imports.end());
    stack.push_back(Step{file, std::move(imports)});
  };
  for (const auto& [key, file] : files) {
    enter(file.get());
    while (!stack.empty()) {
      Step& top = stack.back();
      if (top.next < top.imports.size()) {
        const auto found = files.find(top.imports[top.next++]);
        if (found != files.end()) enter(found->second.get());
        continue;
      }
      order.push_back(top.file);
      stack.pop_back();
    }
  }
  return order;
}

// The plain index operand of a relocated store code; null for other codes.
std::atomic<int32_t>* StoreIndexOperand(CodeBase& node, int32_t type) {
  switch (type) {
    case CODE_MOVE_GI:
    case CODE_MOVE_TI:
      return &static_cast<CodeMoveName&>(node).index;
    case CODE_MOVE_CONST_GI:
    case CODE_MOVE_CONST_TI:
      return &static_cast<CodeMoveNameConst&>(node).index;
    default:
      return nullptr;
  }
}

// The operand block holding the index of a relocated code; null for other
// codes.
PropertyBase* RootOperand(CodeBase& node, int32_t type) {
  switch (type) {
    case CODE_PUSH_GI:
    case CODE_PUSH_GI_P:
    case CODE_PUSH_GI_P_SUPER:
    case CODE_PUSH_TI:
    case CODE_PUSH_TI_P:
    case CODE_PUSH_TI_P_SUPER:
      return &static_cast<CodePush3&>(node).operand;
    case CODE_CALL_GI_P:
    case CODE_CALL_GI_P_SUPER:
    case CODE_CALL_TI_P:
    case CODE_CALL_TI_P_SUPER:
    case CODE_INVOKE_GI:
    case CODE_INVOKE_GI_P:
    case CODE_INVOKE_TI:
    case CODE_INVOKE_TI_P:
      return &static_cast<CodeCall3&>(node).operand;
    case CODE_BRACKET_GI:
    case CODE_BRACKET_GI_P:
    case CODE_BRACKET_GI_P_SUPER:
    case CODE_BRACKET_TI:
    case CODE_BRACKET_TI_P:
    case CODE_BRACKET_TI_P_SUPER:
      return &static_cast<CodeCallBracket3&>(node).operand;
    default:
      return nullptr;
  }
}

// The codes each relocation moves, besides the capture node.
constexpr int32_t kGlobalCodes[] = {
    CODE_MOVE_GI,    CODE_MOVE_CONST_GI, CODE_PUSH_GI,           CODE_PUSH_GI_P,  CODE_PUSH_GI_P_SUPER,
    CODE_CALL_GI_P,  CODE_CALL_GI_P_SUPER, CODE_BRACKET_GI,      CODE_BRACKET_GI_P, CODE_BRACKET_GI_P_SUPER,
    CODE_INVOKE_GI,  CODE_INVOKE_GI_P};
constexpr int32_t kMemberCodes[] = {
    CODE_MOVE_TI,    CODE_MOVE_CONST_TI, CODE_PUSH_TI,           CODE_PUSH_TI_P,  CODE_PUSH_TI_P_SUPER,
    CODE_CALL_TI_P,  CODE_CALL_TI_P_SUPER, CODE_BRACKET_TI,      CODE_BRACKET_TI_P, CODE_BRACKET_TI_P_SUPER,
    CODE_INVOKE_TI,  CODE_INVOKE_TI_P};

// Adds base to every resolved index operand of fn's nodes of the given codes
// and of its captures of operand kind captureKind. Runs before any
// interpreter sees fn, so plain relaxed stores suffice.
template <size_t N>
void Relocate(FunctionCode* fn, int32_t base, const int32_t (&codes)[N], int32_t captureKind) {
  if (fn == nullptr || base == 0) return;
  // An unresolved index (-1) stays.
  auto shifted = [base](int32_t index) { return index >= 0 ? index + base : index; };
  auto shift = [&shifted](PropertyBase& operand) { operand.StoreIndex(shifted(operand.LoadIndex())); };
  for (const auto& node : fn->codes) {
    const int32_t type = node->LoadType();
    if (type == CODE_CATCH) {
      PropertyBase& operand = static_cast<CodeCatch3&>(*node).operand;
      if (operand.LoadKind() == captureKind) shift(operand);
      continue;
    }
    if (std::find(std::begin(codes), std::end(codes), type) == std::end(codes)) continue;
    if (PropertyBase* operand = RootOperand(*node, type)) {
      shift(*operand);
    } else if (std::atomic<int32_t>* index = StoreIndexOperand(*node, type)) {
      index->store(shifted(index->load(std::memory_order_relaxed)), std::memory_order_relaxed);
    }
  }
}

// The file a module class came from, told by the functions it holds (a
// module's blocks may lie in several files); "" for a class without any.
std::string ClassFile(const ClassCode& cls) {
  if (cls.initFunc != nullptr) return cls.initFunc->file;
  if (cls.constructor != nullptr) return cls.constructor->file;
  return cls.funcs.empty() ? std::string() : cls.funcs.front()->file;
}

}  // namespace

void ChangeGlobeFunc(FunctionCode* fn, int32_t base) { Relocate(fn, base, kGlobalCodes, OPERAND_GLOBAL); }

void ChangeClassGlobeFunc(FunctionCode* fn, int32_t base) { Relocate(fn, base, kMemberCodes, OPERAND_MEMBER); }

// ---- loading ----

bool Quillmar::CompileScript(const char*, const char*, const char*) {
  // Compiling from text is not offered: loading goes through LoadScript, and
  // nothing loaded so far is touched.
  SetLastErr("CompileScript is not supported");
  return false;
}

bool Quillmar::LoadScript(const char* path) {
  if (LinkingOnThisThread()) {
    SetLastErr("LoadScript err! %s: the engine is linking on this thread", path != nullptr ? path : "");
    return false;
  }
  if (Running()) {
    SetLastErr("vm is runing!!");
    return false;
  }
  if (GetVM() == nullptr) {
    SetLastErr("thread err!! %s", path != nullptr ? path : "");
    return false;
  }
  QMCompile3 compiler(GetCompileHost());
  return compiler.Compile(path);
}

// ---- linking steps ----

bool Quillmar::AddGlobeProperty(const std::string& name) {
  ProgramTables& program = Program();
  const auto slot = static_cast<int32_t>(program.globals.size());
  program.globals.push_back(std::make_unique<QMObjectHandle>().release());  // the engine frees it
  return program.globalIndexes.emplace(name, slot).second;
}

bool Quillmar::AddClass(std::unique_ptr<ClassCode>& cls) {
  ProgramTables& program = Program();
  const auto index = static_cast<int32_t>(program.classes.size());
  if (!program.classIndexes.emplace(cls->name, index).second) return false;
  cls->classIndex = index;
  // A root script class needs its virtual cache now; a class joined to a
  // parent later gets a larger one then.
  if (cls->kind != CLASS_NATIVE) cls->InitVirtualCache();
  program.classes.push_back(cls.release());
  return true;
}

bool Quillmar::AddFunction(std::unique_ptr<FunctionCode>& fn) {
  ProgramTables& program = Program();
  if (!program.functionNames.emplace(fn->name, fn.get()).second) return false;
  fn->index = static_cast<int32_t>(program.functions.size());
  program.functions.push_back(fn.release());
  return true;
}

bool Quillmar::AddModuleProperty(ModuleCode* module, const std::string& name) {
  ProgramTables& program = Program();
  if (!module->variables.emplace(name, static_cast<int32_t>(program.globals.size())).second) return false;
  program.globals.push_back(std::make_unique<QMObjectHandle>().release());  // the engine frees it
  return true;
}

bool Quillmar::InitClassParent(ClassCode* cls) {
  // The chain from cls up to the first class already joined (or without a
  // parent of its own to resolve). A class met twice on the way is a cycle:
  // joining it would make every later walk of the chain endless.
  ProgramTables& program = Program();
  std::vector<ClassCode*> chain;
  ClassCode* current = cls;
  while (current->kind == CLASS_SCRIPT_WITH_PARENT && current->parentResolved == 0) {
    auto declared = m_classFiles.find(current);
    const char* file = declared != m_classFiles.end() ? declared->second.c_str() : "";
    ClassCode* parent = program.ClassAt(program.FindClass(current->parentName));
    if (parent == nullptr) {
      SetLastErr("class:%s can't find extends class:%s [%s]", current->name.c_str(), current->parentName.c_str(),
                 file);
      return false;
    }
    chain.push_back(current);
    if (std::find(chain.begin(), chain.end(), parent) != chain.end()) {
      SetLastErr("class:%s extends class:%s in a cycle [%s]", current->name.c_str(), current->parentName.c_str(),
                 file);
      return false;
    }
    current = parent;
  }
  // Parents first: each class is joined once its parent has its final size.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    ClassCode* child = *it;
    child->parentResolved = 1;
    child->SetParentClass(program.ClassAt(program.FindClass(child->parentName)));
  }
  return true;
}

void Quillmar::DeleteCompileCatch() { m_compileCatch.DeleteCompileRecords(); }

// ---- linking ----

bool Quillmar::LinkScript() {
  if (LinkingOnThisThread()) {
    SetLastErr("LinkScript err! the engine is linking on this thread");
    return false;
  }
  // Loads and links on other host threads take turns with this link on the
  // caches' lock; a link that waited finds the engine running. While it is
  // held, the module entries, the "@logger" function, the state callbacks
  // and the initialisers run on this thread: their loads and links are
  // refused above rather than waiting for the lock this thread holds (and
  // ThreadEnd refuses to free the interpreter the link runs on).
  std::lock_guard<std::mutex> hold(m_compileCatch.loadLock);
  struct LinkingThread {
    std::atomic<std::thread::id>& thread;
    explicit LinkingThread(std::atomic<std::thread::id>& owner) : thread(owner) {
      thread.store(std::this_thread::get_id());
    }
    ~LinkingThread() { thread.store(std::thread::id()); }
  } linking{m_linkingThread};
  if (Running()) {
    SetLastErr("vm is runing!!");
    return false;
  }
  QuillmarVM3* vm = GetVM();
  if (vm == nullptr) {
    SetLastErr("thread err!!");
    return false;
  }
  if (m_compileCatch.HasFailedFile()) {
    // A file that did not compile is incomplete: linking it would run half a
    // program. Nothing is merged and the engine is left as it is.
    SetLastErr("LinkScript err! a script file failed to compile");
    return false;
  }

  // Native modules register while the extension name is theirs.
  for (const auto& info : m_compileCatch.imports) {
    m_extensionName = info->moduleName;
    const bool loaded = LoadDll(info->moduleName.c_str(), info->file.c_str(), info->line);
    m_extensionName.clear();
    if (!loaded) {
      SetRunning();
      return false;
    }
  }
  SetRunning();

  // The merge grows the tables a full pass reads (the global variables among
  // them): it runs in kernel mode without a safe point, so no full pass marks
  // until it is over.
  std::optional<ThreadModeScope> merging;
  merging.emplace(vm);
  ProgramTables& program = Program();
  struct ForgetClassFiles {
    std::map<const ClassCode*, std::string>& files;
    ~ForgetClassFiles() { files.clear(); }
  } forget{m_classFiles};
  for (auto& [key, file] : m_compileCatch.files) {
    const auto base = static_cast<int32_t>(program.globals.size());
    for (const std::string& name : file->globalNames) {
      if (!AddGlobeProperty(name)) {
        SetLastErr("[ERROR] globe property [%s] is repeated definition", name.c_str());
        return false;
      }
    }
    for (auto& cls : file->classes) {
      m_classFiles[cls.get()] = file->initialiser->file;
      if (!AddClass(cls)) {
        SetLastErr("[ERROR] class [%s] is repeated definition", cls->name.c_str());
        return false;
      }
    }
    file->classes.clear();
    for (auto& fn : file->functions) {
      if (!AddFunction(fn)) {
        SetLastErr("[ERROR] globe function [%s] is repeated definition  [%s]", fn->name.c_str(), fn->file.c_str());
        return false;
      }
    }
    file->functions.clear();
    ChangeGlobeFunc(file->initialiser.get(), base);
  }

  for (auto& [name, compiled] : m_compileCatch.modules) {
    // A module a native library registered already takes the script's too.
    ModuleCode* module = FindAndCreateModule(name);
    for (size_t block = 0; block < compiled->blockVariableNames.size(); ++block) {
      const auto base = static_cast<int32_t>(program.globals.size());
      const std::vector<std::string>& names = compiled->blockVariableNames[block];
      for (const std::string& variable : names) {
        if (!AddModuleProperty(module, variable)) {
          SetLastErr("[ERROR] [%s::%s] repeated definition", name.c_str(), variable.c_str());
          return false;
        }
      }
      if (!names.empty() && block < compiled->blockInitialisers.size()) {
        ChangeGlobeFunc(compiled->blockInitialisers[block].get(), base);
      }
    }
    for (size_t i = 0; i < compiled->functions.size(); ++i) {
      std::unique_ptr<FunctionCode>& fn = compiled->functions[i];
      FunctionCode* record = fn.get();
      record->ownerModule = module;
      if (!AddFunction(fn)) {
        SetLastErr("[ERROR] module function [%s] is repeated definition", record->name.c_str());
        return false;
      }
      module->functions.emplace(compiled->functionNames[i], record);
    }
    compiled->functions.clear();
    for (size_t i = 0; i < compiled->classes.size(); ++i) {
      std::unique_ptr<ClassCode>& cls = compiled->classes[i];
      ClassCode* record = cls.get();
      m_classFiles[record] = ClassFile(*record);
      if (!AddClass(cls)) {
        SetLastErr("[ERROR] module class [%s] is repeated definition\n", record->name.c_str());
        return false;
      }
      module->classes.emplace(compiled->classNames[i], record);
      if (record->initFunc != nullptr) record->initFunc->ownerModule = module;
      if (record->constructor != nullptr) record->constructor->ownerModule = module;
      for (auto& method : record->funcs) method->ownerModule = module;
    }
    compiled->classes.clear();
    for (auto& init : compiled->blockInitialisers) init->ownerModule = module;
  }

  // Parents are joined once every class is merged, whatever file declared
  // it; a member initialiser then moves behind its inherited members.
  std::vector<ClassCode*> derived;
  for (ClassCode* cls : program.classes) {
    if (cls->kind == CLASS_SCRIPT_WITH_PARENT) derived.push_back(cls);
  }
  std::sort(derived.begin(), derived.end(), [](const ClassCode* a, const ClassCode* b) { return a->name < b->name; });
  for (ClassCode* cls : derived) {
    if (!InitClassParent(cls)) return false;
    if (cls->initFunc != nullptr) ChangeClassGlobeFunc(cls->initFunc.get(), cls->firstPropertyIndex);
  }

  // Every script body takes its run form before anything runs (the logger
  // function included); FuseSteps passes over bodies fused before.
  for (FunctionCode* fn : program.functions) {
    if (fn != nullptr) FuseSteps(*fn);
  }
  for (ClassCode* cls : program.classes) {
    if (cls->initFunc != nullptr) FuseSteps(*cls->initFunc);
    if (cls->constructor != nullptr) FuseSteps(*cls->constructor);
    for (auto& method : cls->funcs) FuseSteps(*method);
  }
  for (auto& [name, compiled] : m_compileCatch.modules) {
    for (auto& init : compiled->blockInitialisers) FuseSteps(*init);
  }
  for (auto& [key, file] : m_compileCatch.files) FuseSteps(*file->initialiser);

  merging.reset();

  // The script's logger configuration; a failure is written by the call and
  // does not stop the link.
  if (!m_compileCatch.loggerFunction.empty()) {
    if (IQMObject* result = CallQMFunc(m_compileCatch.loggerFunction.c_str(), 0)) ReleaseQMObject(result);
  }

  for (StateChangeCallback fn : m_stateCallbacks) fn(this, QUILLMAR_STATE_LINKED);

  // A debugger holds the program until its client says run.
  while (m_debugger != nullptr && m_debugger->Paused()) Platform::m_pThis->Sleep(1000);

  ThreadModeScope kernel(vm);
  for (auto& [name, compiled] : m_compileCatch.modules) {
    for (auto& init : compiled->blockInitialisers) {
      if (!RunInitialiser(vm, init.get())) return false;
    }
  }
  for (CompileFileCode* file : InitialiserOrder(m_compileCatch.files)) {
    if (!RunInitialiser(vm, file->initialiser.get())) return false;
  }
  DeleteCompileCatch();
  return true;
}

bool Quillmar::RunInitialiser(QuillmarVM3* vm, FunctionCode* init) {
  if (vm->debugger != nullptr && !init->codes.empty()) vm->debugger->PushFuncLine(vm, 0);
  if (!vm->CallFunc(init, -1, nullptr)) {
    PrintExceptionStack();
    return false;
  }
  if (init->returnsValue != 0) {
    QMObject ignored;
    if (vm->operandStack.Pop(ignored)) ValueRelease(ignored);
  }
  return true;
}
