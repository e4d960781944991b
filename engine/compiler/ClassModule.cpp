// Class declarations and module blocks.
//
// A class body holds methods (plain, virtual, pure virtual), its constructor
// (the method named like the class) and member variables, whose initialisers
// form the class's member initialiser: a function whose local slots are the
// class's own members in declaration order, converted to member forms.
// Linking later shifts those indexes behind the parent's members.
//
// A module block adds variables, constants, functions and classes to a named
// module; several blocks, in one or several files, may add to the same module.
// Each block has an initialiser of its own whose local slots are the block's
// variables, converted to global forms (linking rebases them onto the
// module's variables).
#include <memory>
#include <string>

#include "CodeNodes.h"
#include "QMCompile3.h"

// The checks run in this order: the name is not a number, the name has no "." or ":", the name is
// not a duplicate at file level, the name is not too long, and the name is not a duplicate in the
// module.
COMPILE_STATE QMCompile3::ReadClass() {
  const char* file = m_displayName.c_str();
  CompileModuleCode* module = CurrentModule();
  const COMPILE_STATE nameCode = ReadCommandNoNotes();
  const std::string name = TokenText();
  const int32_t line = TokenLine();
  if (nameCode == CS_WORD && CheckNum(name) != NUM_NONE) {
    SetLastErr("[%s:%d] \"%s\" : classname can't is num!", file, line, name.c_str());
    return CS_ERROR;
  }
  if (nameCode != CS_WORD || name.find_first_of(".:") != std::string::npos) {
    SetLastErr("[%s:%d] \"%s\" : classname err!", file, line, name.c_str());
    return CS_ERROR;
  }
  // Outside a module, duplicates are caught by the file's own name set. Inside a module they are
  // caught by the module's FindClass instead.
  if (module == nullptr && CurrentFile()->classNameSet.count(name) != 0) {
    SetLastErr("[%s:%d] \"class %s\" : class mul define!", file, line, name.c_str());
    return CS_ERROR;
  }
  if (name.size() > kMaxNameLength) {
    SetLastErr("[%s:%d] \"class %s\" : class name is too long!", file, line, name.c_str());
    return CS_ERROR;
  }
  if (module != nullptr && module->FindClass(name)) {
    SetLastErr("[%s:%d] \"class %s::%s\" : class mul define!", file, line, module->name.c_str(), name.c_str());
    return CS_ERROR;
  }

  auto record = std::make_unique<CompileClassCode>();
  record->cls = std::make_unique<ClassCode>(name);
  ClassCode* cls = record->cls.get();
  // The class record is pushed before its body is read, so compiling a method can look at the
  // current class; the super-call check does exactly that.
  PushClass(std::move(record));

  COMPILE_STATE code = ReadCommandNoNotes();
  if (code == CS_EXTENDS) {
    const COMPILE_STATE parentCode = ReadCommandNoNotes();
    if (parentCode != CS_WORD) {
      SetLastErr("[%s:%d] \"%s\" : extends classname err!", file, TokenLine(), TokenText());
      return CS_ERROR;
    }
    if (CheckNum() != NUM_NONE) {
      SetLastErr("[%s:%d] \"%s\" : extends classname can't is num!", file, TokenLine(), TokenText());
      return CS_ERROR;
    }
    cls->parentName = TokenText();
    // The class kind set here is what the parent-constructor call requires in order to be allowed.
    cls->kind = CLASS_SCRIPT_WITH_PARENT;
    code = ReadCommandNoNotes();
  }
  if (code != CS_LBRACE) {
    SetLastErr("[%s:%d] \"%s\" : the front must be '{'!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  const int32_t open = TokenLine();
  // The member initialiser is pushed as the current function, so member variable initialisers
  // compile into it and their variables become its local slots.
  auto init = std::make_unique<CompileFuncCode>(file, m_debugPath.c_str(), name.c_str(), "_g_init");
  init->initialiser = true;
  PushFunc(std::move(init));

  for (;;) {
    code = ReadCommandNoNotes();
    if (code == CS_RBRACE) break;
    if (code == CS_END) return ReportEndOfText("}", open, "class " + name);
    COMPILE_STATE result;
    if (code == CS_FUNCTION) {
      result = ReadFunc(false, CS_NONE);
    } else if (code == CS_VIRTUAL) {
      if (ReadCommandNoNotes() != CS_FUNCTION) {
        SetLastErr("[%s:%d] \"%s\" : syntax error! is missing ';'?", file, TokenLine(), TokenText());
        return CS_ERROR;
      }
      result = ReadFunc(true, CS_NONE);
    } else if (code == CS_VAR) {
      // The declaration's tokens are copied up to the ";". An empty copy means there was nothing
      // to declare and is reported as an error.
      CopyExpres(CS_SEMICOLON, 0);
      if (m_tokens.empty()) {
        SetLastErr("[%s:%d] \";\" : syntax error!", file, m_line);
        return CS_ERROR;
      }
      m_tokenIndex = 0;
      result = ReadVar(READ_VAR_MEMBER);
    } else {
      SetLastErr("[%s:%d] \"%s\" : error class parm!", file, TokenLine(), TokenText());
      return CS_ERROR;
    }
    if (result == CS_ERROR) return CS_ERROR;
  }

  std::unique_ptr<CompileClassCode> done = PopClass();
  std::unique_ptr<CompileFuncCode> members = PopFunc();
  // Each member's slot in the initialiser becomes its property index. This happens even when the
  // initialiser emitted no code.
  for (const auto& [member, slot] : members->localNames) cls->propertyIndexes[member] = slot;
  // Only a class whose member initialisers produced code gets an initFunc. Its counts are cleared
  // because ChangeGlobeFunc turns its slots into member forms.
  if (!members->function->codes.empty()) {
    FunctionCode* fn = members->function.get();
    fn->parmCount = 0;
    fn->localCount = 0;
    ChangeGlobeFunc(fn, false);
    fn->ownerClass = cls;
    cls->initFunc = std::move(members->function);
  }
  // Inside a module the class is renamed "module::name" but is registered under its bare name. For
  // example, class C in module m gets the name "m::C" and is found by "C".
  if (module != nullptr) {
    cls->name = module->name + "::" + name;
    module->AddClass(name, std::move(done->cls));
  } else {
    CurrentFile()->classNameSet.insert(name);
    CurrentFile()->classes.push_back(std::move(done->cls));
  }
  return CS_DONE;
}

COMPILE_STATE QMCompile3::ReadModule() {
  const char* file = m_displayName.c_str();
  const COMPILE_STATE nameCode = ReadCommandNoNotes();
  const CompileInfo nameToken{TokenText(), nameCode, TokenLine()};
  static constexpr NameMessages kModuleName{"[%s:%d] \"%s\" : module name err!",
                                           "[%s:%d] \"%s\" : module name can't is num!",
                                           "[%s:%d] \"%s\" : module name is too long!"};
  if (!CheckDeclaredName(nameToken, kModuleName)) return CS_ERROR;
  const std::string& name = nameToken.text;

  // The module record lives in the shared compile catch. A later block, in this file or another,
  // finds the same record and adds to it.
  auto& modules = m_host.GetCompileCatch().modules;
  auto found = modules.find(name);
  if (found == modules.end()) found = modules.emplace(name, std::make_unique<CompileModuleCode>(name)).first;
  CompileModuleCode* module = found->second.get();

  if (ReadCommandNoNotes() != CS_LBRACE) {
    SetLastErr("[%s:%d] \"%s\" : the front must be '{'!", file, TokenLine(), TokenText());
    return CS_ERROR;
  }
  const int32_t open = TokenLine();
  auto init = std::make_unique<CompileFuncCode>(file, m_debugPath.c_str(), name.c_str(), "_g_init");
  init->initialiser = true;
  PushFunc(std::move(init));
  // The module is pushed after the initialiser, and from here on CurrentModule is non-null. That
  // is how nested classes and unqualified creations find this module.
  PushModule(module);

  for (;;) {
    const COMPILE_STATE code = ReadCommandNoNotes();
    if (code == CS_RBRACE) break;
    if (code == CS_END) return ReportEndOfText("}", open, "module " + name);
    COMPILE_STATE result;
    switch (code) {
      case CS_FUNCTION:
        result = ReadFunc(false, CS_NONE);
        break;
      case CS_VAR:
        CopyExpres(CS_SEMICOLON, 0);
        if (m_tokens.empty()) {
          SetLastErr("[%s:%d] \";\" : syntax error!", file, m_line);
          return CS_ERROR;
        }
        m_tokenIndex = 0;
        result = ReadVar(READ_VAR_MODULE);
        break;
      case CS_CONST:
        result = ReadConst();
        break;
      case CS_CLASS:
        result = ReadClass();
        break;
      default:
        SetLastErr("[%s:%d] \"%s\" : syntax error!", file, TokenLine(), TokenText());
        return CS_ERROR;
    }
    if (result == CS_ERROR) return CS_ERROR;
  }

  PopModule();
  std::unique_ptr<CompileFuncCode> block = PopFunc();
  FunctionCode* fn = block->function.get();
  fn->parmCount = 0;
  fn->localCount = 0;
  // The names are laid out by slot. For example, a block that declares x and then y fills slots 0
  // and 1, giving ["x", "y"]. Each name also joins the module's variable set, which is shared by
  // all of its blocks.
  std::vector<std::string> names(static_cast<size_t>(block->localCount));
  for (const auto& [variable, slot] : block->localNames) {
    names[static_cast<size_t>(slot)] = variable;
    module->variableNames.insert(variable);
  }
  ChangeGlobeFunc(fn, true);
  // Each block adds one initialiser and one name list at the same index, so each initialiser's
  // slots can be matched to its names when linking.
  module->blockInitialisers.push_back(std::move(block->function));
  module->blockVariableNames.push_back(std::move(names));
  return CS_DONE;
}
