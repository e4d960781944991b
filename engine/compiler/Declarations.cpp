// Declarations: functions (global, module, method, constructor, virtual and
// pure virtual), compile-time constants, var declarations at the four levels,
// and the check of the one "@logger" function.
//
// Declared names. A name is a word that is not a literal, at most 64 bytes,
// and holds neither '.' nor ':': lookups split names at '.' (paths) and "::"
// (modules), so a declared "a.b" or "::A" could never be reached again.
//
// Slots. A var declaration takes the next local slot of the function on top
// of the function stack: for a local that is the function itself; for a
// file global, a module variable or a member it is the initialiser "_g_init"
// of the file, module block or class, whose local slots become global,
// module or member indexes when it is converted (Driver.cpp).
#include <algorithm>
#include <memory>
#include <string>

#include "CodeNodes.h"
#include "QMCompile3.h"

namespace {

// Rejects even a single ':' and not only "::".
bool HasScopeMark(const std::string& name) { return name.find_first_of(".:") != std::string::npos; }

// Only a plain "=" counts, so "var x += 1" fails as a missing ';'.
bool IsAssignment(int32_t code) { return code == CS_ASSIGN; }

}  // namespace

// The checks run in order and the first one that fails is reported. A non-word and a name holding
// a scope mark share the notWord message.
bool QMCompile3::CheckDeclaredName(const CompileInfo& token, const NameMessages& messages) {
  const char* file = m_displayName.c_str();
  const char* text = token.text.c_str();
  if (token.code != CS_WORD) {
    SetLastErr(messages.notWord, file, token.line, text);
    return false;
  }
  if (CheckNum(token.text) != NUM_NONE) {
    SetLastErr(messages.number, file, token.line, text);
    return false;
  }
  if (token.text.size() > kMaxNameLength) {
    SetLastErr(messages.tooLong, file, token.line, text);
    return false;
  }
  if (HasScopeMark(token.text)) {
    SetLastErr(messages.notWord, file, token.line, text);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Functions

COMPILE_STATE QMCompile3::ReadFunc(bool isVirtual, COMPILE_STATE marker) {
  const char* file = m_displayName.c_str();
  // Messages about the function's name and its redefinition use the line of the name token, not
  // the line of the keyword.
  const COMPILE_STATE nameCode = ReadCommandNoNotes();
  const CompileInfo nameToken{TokenText(), nameCode, TokenLine()};
  const int32_t headerLine = TokenLine();
  static constexpr NameMessages kFuncName{"[%s:%d] \"%s\" : func name err!",
                                         "[%s:%d] \"%s\" : func name can't is num!",
                                         "[%s:%d] \"%s\" : func name is too long!"};
  if (!CheckDeclaredName(nameToken, kFuncName)) return CS_ERROR;
  const std::string& name = nameToken.text;

  // A class takes precedence over a module: inside a class, methods are checked against the
  // class's own method map only.
  CompileClassCode* cls = CurrentClass();
  CompileModuleCode* module = CurrentModule();
  bool isConstructor = false;
  std::string header;  // how parameter messages name the function
  std::unique_ptr<CompileFuncCode> record;
  if (cls != nullptr) {
    const std::string& className = cls->cls->name;
    // The constructor is the method named like its class; a class has at most one, and it cannot
    // be virtual.
    if (name == className) {
      if (cls->cls->constructor != nullptr) {
        SetLastErr("[%s:%d] \"%s.%s\" : func mul define!", file, headerLine, className.c_str(), name.c_str());
        return CS_ERROR;
      }
      if (isVirtual) {
        SetLastErr("[%s:%d] \"virtual\" : err!", file, headerLine);
        return CS_ERROR;
      }
      // The flag is set before the body is compiled so that body compilation can see it; it is
      // cleared only after the body succeeds.
      cls->constructorFlag = true;
      isConstructor = true;
    } else if (cls->methods.count(name) != 0) {
      SetLastErr("[%s:%d] \"%s.%s\" : func mul define!", file, headerLine, className.c_str(), name.c_str());
      return CS_ERROR;
    }
    record = std::make_unique<CompileFuncCode>(file, m_debugPath.c_str(), className.c_str(), name.c_str());
    header = className + ".";
  } else if (module != nullptr) {
    if (module->FindFunction(name)) {
      SetLastErr("[%s:%d] \"%s::%s\" : func mul define!", file, headerLine, module->name.c_str(), name.c_str());
      return CS_ERROR;
    }
    // The output record is named "module::name" with no owner, while the duplicate check and the
    // module's lists use the short name.
    const std::string fullName = module->name + "::" + name;
    record = std::make_unique<CompileFuncCode>(file, m_debugPath.c_str(), nullptr, fullName.c_str());
    header = "function ";
  } else {
    // A file function's name enters this set only once its body has compiled.
    if (CurrentFile()->functionNameSet.count(name) != 0) {
      SetLastErr("[%s:%d] \"function %s\" : func mul define!", file, headerLine, name.c_str());
      return CS_ERROR;
    }
    record = std::make_unique<CompileFuncCode>(file, m_debugPath.c_str(), nullptr, name.c_str());
    header = "function ";
  }
  record->name = name;
  // The record is pushed before the parameters are read, so parameter slots and body nodes go
  // through CurrentFunc into this record.
  PushFunc(std::move(record));
  CompileFuncCode* func = CurrentFunc();

  if (ReadCommandNoNotes() != CS_LPAREN) {
    SetLastErr("[%s:%d] \"%s%s\" : func parm err!", file, TokenLine(), header.c_str(), name.c_str());
    return CS_ERROR;
  }
  if (!ReadParameters(*func)) return CS_ERROR;

  bool pureVirtual = false;
  // A ';' in place of a body is accepted only after "virtual" and makes the method pure virtual; a
  // non-virtual ';' gets the '{' message.
  const COMPILE_STATE open = ReadCommandNoNotes();
  if (open == CS_SEMICOLON && isVirtual) {
    pureVirtual = true;
  } else if (open != CS_LBRACE) {
    SetLastErr("[%s:%d] \"%s\" : the front must be '{'!", file, TokenLine(), TokenText());
    return CS_ERROR;
  } else if (ReadBlock(false) == CS_ERROR) {
    return CS_ERROR;
  }

  // The counts are copied after the body because the body's var declarations raised localCount
  // past the parameters.
  FunctionCode* fn = func->function.get();
  fn->parmCount = static_cast<int32_t>(func->parmNames.size());
  fn->localCount = func->localCount;
  // The logger check inspects the finished body while the record is still on the stack.
  if (marker == CS_LOGGER && !CheckLoggerFunc(fn, headerLine)) return CS_ERROR;

  std::unique_ptr<CompileFuncCode> done = PopFunc();
  // The output moves out of the work record, and the emptied work record is freed when this
  // function returns.
  std::unique_ptr<FunctionCode> out = std::move(done->function);
  if (isConstructor) {
    out->ownerClass = cls->cls.get();
    cls->cls->constructor = std::move(out);
    cls->constructorFlag = false;
  } else if (cls != nullptr) {
    // A constructor never reaches this branch, so it never gets a virtual state.
    out->virtualFlag = pureVirtual ? FUNCTION_PURE_VIRTUAL : isVirtual ? FUNCTION_VIRTUAL : FUNCTION_PLAIN;
    // The map keeps a raw pointer for the duplicate check, while ownership passes to the
    // ClassCode.
    cls->methods[name] = out.get();
    cls->cls->AddClassFunc(name, std::move(out));
  } else if (module != nullptr) {
    module->AddFunction(name, std::move(out));
  } else {
    CurrentFile()->functionNameSet.insert(name);
    CurrentFile()->functions.push_back(std::move(out));
  }
  return CS_DONE;
}

// The parameter list after "(": names, each with an optional constant default
// after "="; a "," between parameters may be left out. Every parameter gets a
// default value (null unless one is given).
bool QMCompile3::ReadParameters(CompileFuncCode& func) {
  const char* file = m_displayName.c_str();
  FunctionCode& fn = *func.function;
  // Each pass of the loop starts with the token that should name the next parameter.
  COMPILE_STATE code = ReadCommandNoNotes();
  for (;;) {
    // Also ends the list when a ',' is followed by ')', so "(a,)" is accepted.
    if (code == CS_RPAREN) return true;
    const CompileInfo parm{TokenText(), code, TokenLine()};
    static constexpr NameMessages kParmName{"[%s:%d] \"%s\" : func parm err!",
                                           "[%s:%d] \"%s\" : func parm can't is num!",
                                           "[%s:%d] \"%s\" : func parm err!"};
    if (!CheckDeclaredName(parm, kParmName)) return false;
    if (!func.AddParm(parm.text.c_str())) {
      SetLastErr("[%s:%d] \"%s\" : func parm mul define!", file, parm.line, parm.text.c_str());
      return false;
    }
    code = ReadCommandNoNotes();
    if (code == CS_ASSIGN) {
      // CopyExpres gathers the default's tokens into m_tokens and answers the token that stopped
      // it.
      const COMPILE_STATE stop = CopyExpres(CS_RPAREN, CS_COMMA);
      if (stop == CS_END) {
        ReportEndOfText(")");
        return false;
      }
      std::optional<QMObject> value;
      // A default value is parsed only when it has tokens and was ended by ')' or ','; otherwise
      // value stays empty and the error below fires.
      if (!m_tokens.empty() && (stop == CS_RPAREN || stop == CS_COMMA)) {
        // The copied tokens are parsed from their start.
        m_tokenIndex = 0;
        ExpresInfo expression;
        if (AnalysisRight(CONTEXT_STATEMENT, expression) == CS_ERROR) return false;
        // ReadQMObject gives a value only for a constant expression, so a name or a call as
        // default is rejected.
        value = ReadQMObject(expression);
      }
      if (!value.has_value()) {
        SetLastErr("[%s:%d] \"%s =\" : default value err!", file, parm.line, parm.text.c_str());
        return false;
      }
      // defaultValues gets one entry per parameter, in order, whether or not a default was
      // written.
      fn.defaultValues.push_back(*value);
      // Once ')' has ended the default, it also ends the list, so no further token is read.
      if (stop == CS_RPAREN) return true;
      code = ReadCommandNoNotes();
      continue;
    }
    fn.defaultValues.emplace_back();
    if (code == CS_COMMA) {
      code = ReadCommandNoNotes();
    } else if (code != CS_RPAREN && code != CS_WORD) {
      SetLastErr("[%s:%d] \"%s\" : func parm err!", file, TokenLine(), TokenText());
      return false;
    }
    // A word right after a parameter starts the next one.
  }
}

// ---------------------------------------------------------------------------
// Constants

COMPILE_STATE QMCompile3::ReadConst() {
  const char* file = m_displayName.c_str();
  // Copies the whole statement up to ';' into m_tokens: token 0 is the name, token 1 the '=', and
  // the rest the value.
  CopyExpres(CS_SEMICOLON, 0);
  if (m_tokens.empty()) {
    SetLastErr("[%s:%d] \";\" : syntax error!", file, m_line);
    return CS_ERROR;
  }
  const CompileInfo& nameToken = m_tokens.front();
  const std::string& name = nameToken.text;
  if (nameToken.code != CS_WORD) {
    SetLastErr("[%s:%d] \"%s\" : const name err!", file, nameToken.line, name.c_str());
    return CS_ERROR;
  }
  // Checked before the name rules, so a redefined name is reported as "mul define".
  if (GetConst(name) != nullptr) {
    SetLastErr("[%s:%d] \"%s\" : const mul define!", file, nameToken.line, name.c_str());
    return CS_ERROR;
  }
  static constexpr NameMessages kConstName{"[%s:%d] \"%s\" : const name err!",
                                          "[%s:%d] \"%s\" : const name can't is num!",
                                          "[%s:%d] \"%s\" : const name is too long!"};
  if (!CheckDeclaredName(nameToken, kConstName)) return CS_ERROR;
  // In module m, "const MAX = 1" is stored under "m::MAX".
  const std::string key = CurrentModule() != nullptr ? CurrentModule()->name + "::" + name : name;

  // Catches "const X" and "const X =", which leave fewer than three tokens.
  if (m_tokens.size() < 3) {
    SetLastErr("[%s:%d] \"%s\" : const after must is '='!", file, nameToken.line, name.c_str());
    return CS_ERROR;
  }
  const CompileInfo& op = m_tokens[1];
  // "const a, b" gets the must-be-'=' message rather than the missing ';' one.
  if (op.code == CS_COMMA) {
    SetLastErr("[%s:%d] \"%s\" : const after must is '='!", file, op.line, op.text.c_str());
    return CS_ERROR;
  }
  if (!IsAssignment(op.code)) {
    SetLastErr("[%s:%d] \"%s\" : syntax error! is missing ';'?", file, op.line, op.text.c_str());
    return CS_ERROR;
  }
  m_tokenIndex = 2;
  ExpresInfo expression;
  if (AnalysisRight(CONTEXT_STATEMENT, expression) == CS_ERROR) return CS_ERROR;
  std::optional<QMObject> value = ReadQMObject(expression);
  if (!value.has_value()) {
    SetLastErr("[%s:%d] \"%s\" : const only is a number,string or bool!", file, nameToken.line, key.c_str());
    return CS_ERROR;
  }
  // AddConst answers false when the qualified key already exists.
  if (!AddConst(key, *value)) {
    SetLastErr("[%s:%d] \"%s\" : const mul define!", file, nameToken.line, key.c_str());
    return CS_ERROR;
  }
  return CS_DONE;
}

// ---------------------------------------------------------------------------
// Variables

COMPILE_STATE QMCompile3::ReadVar(ReadVarType level) {
  const char* file = m_displayName.c_str();
  CompileFuncCode* func = CurrentFunc();
  // Only module-level declarations are checked against the module's variables across all of its
  // blocks.
  CompileModuleCode* module = level == READ_VAR_MODULE ? CurrentModule() : nullptr;
  const int32_t count = static_cast<int32_t>(m_tokens.size());
  if (m_tokenIndex >= count) {  // "var" with nothing after it
    const char* text = count > 0 ? m_tokens.back().text.c_str() : "var";
    SetLastErr("[%s:%d] \"%s\" : syntax error!", file, count > 0 ? m_tokens.back().line : m_line, text);
    return CS_ERROR;
  }
  static constexpr NameMessages kVarName{"[%s:%d] \"%s\" : property name err!",
                                        "[%s:%d] \"%s\" : property name can't is num!",
                                        "[%s:%d] \"%s\" : property name is too long!"};
  for (;;) {
    const CompileInfo& nameToken = m_tokens[static_cast<size_t>(m_tokenIndex)];
    const std::string name = nameToken.text;
    // A name that is already a constant is refused before the other name rules are applied.
    if (nameToken.code == CS_WORD && GetConst(name) != nullptr) {
      SetLastErr("[%s:%d] \"%s\" : is const value!", file, nameToken.line, name.c_str());
      return CS_ERROR;
    }
    if (!CheckDeclaredName(nameToken, kVarName)) return CS_ERROR;
    // At local level there is no duplicate check: AddLocal answers the existing slot, so a
    // repeated "var x" reuses x's slot.
    if (level != READ_VAR_LOCAL) {
      const bool taken = func->FindLocal(name) >= 0 ||
                         (module != nullptr && module->variableNames.count(name) != 0);
      if (taken) {
        if (module != nullptr) {
          SetLastErr("[%s:%d] \"var %s::%s\" : property mul define!", file, nameToken.line,
                     module->name.c_str(), name.c_str());
        } else {
          SetLastErr("[%s:%d] \"var %s\" : property mul define!", file, nameToken.line, name.c_str());
        }
        return CS_ERROR;
      }
    }
    const int32_t slot = func->AddLocal(name);
    const int32_t line = nameToken.line;

    // For "x, y", at x the test gives 3-1=2, so it continues; at y it gives 3-3=0, so it returns.
    if (count - (m_tokenIndex + 1) < 2) return CS_DONE;  // no initialiser (a lone token after it is ignored)
    const CompileInfo& next = m_tokens[static_cast<size_t>(m_tokenIndex + 1)];
    // Skips the name and the ',' or '=' after it.
    m_tokenIndex += 2;
    if (next.code == CS_COMMA) continue;
    if (!IsAssignment(next.code)) {
      SetLastErr("[%s:%d] \"%s\" : syntax error! is missing ';'?", file, next.line, next.text.c_str());
      return CS_ERROR;
    }

    ExpresInfo initialiser;
    // CONTEXT_VAR stops before a ',', so on return m_tokenIndex is at the ',' or past the last
    // token.
    const COMPILE_STATE end = AnalysisRight(CONTEXT_VAR, initialiser);
    if (end == CS_ERROR) return CS_ERROR;
    // CONTEXT_VAR ends only after ')' or ']' when that closer was left unmatched.
    if (end == CS_RPAREN || end == CS_RBRACKET) {  // a stray closer ended the expression
      const CompileInfo& closer = m_tokens[static_cast<size_t>(m_tokenIndex - 1)];
      SetLastErr("[%s:%d] \"%s\" : syntax error! is missing ';'?", file, closer.line, closer.text.c_str());
      return CS_ERROR;
    }
    // A constant initialiser becomes a single const-store node; otherwise ReadExpres emits the
    // expression's nodes before the store node.
    std::optional<QMObject> value = ReadQMObject(initialiser);
    std::unique_ptr<CodeBase> store;
    if (!value.has_value() && !ReadExpres(initialiser)) return CS_ERROR;
    // The store kind follows the level: a local slot, a member by name, or a global by name. The
    // slot of the initialiser on the stack is kept in index.
    switch (level) {
      case READ_VAR_LOCAL:
        if (value.has_value()) {
          store = std::make_unique<CodeMoveIndexConst>(slot, *value, line);
        } else {
          store = std::make_unique<CodeMoveIndex>(slot, line);
        }
        break;
      case READ_VAR_MEMBER:
        if (value.has_value()) {
          auto node = std::make_unique<CodeMoveThisConst>(CODE_MOVE_CONST_TI, name, *value, line);
          // The node has not been added to any list yet, so a relaxed store is enough here.
          node->index.store(slot, std::memory_order_relaxed);
          store = std::move(node);
        } else {
          auto node = std::make_unique<CodeMoveThis>(CODE_MOVE_TI, name, line);
          node->index.store(slot, std::memory_order_relaxed);
          store = std::move(node);
        }
        break;
      default:  // file globals and module variables
        if (value.has_value()) {
          auto node = std::make_unique<CodeMoveNameConst>(CODE_MOVE_CONST_GI, name, *value, line);
          node->index.store(slot, std::memory_order_relaxed);
          store = std::move(node);
        } else {
          auto node = std::make_unique<CodeMoveName>(CODE_MOVE_GI, name, line);
          node->index.store(slot, std::memory_order_relaxed);
          store = std::move(node);
        }
        break;
    }
    AddCode(std::move(store));
    // Deferred postfix increments from the initialiser come after the store, so in "var a = i++"
    // the increment of i is emitted after a's store.
    func->MergeAfterCode();

    if (m_tokenIndex >= count) return CS_DONE;
    // Skips the ',' that CONTEXT_VAR stopped before.
    ++m_tokenIndex;  // the "," before the next declaration
    if (m_tokenIndex >= count) return CS_DONE;
  }
}

// ---------------------------------------------------------------------------
// The "@logger" function

bool QMCompile3::CheckLoggerFunc(FunctionCode* fn, int32_t line) {
  const char* file = m_displayName.c_str();
  // This is a reference into the engine-wide caches, so the name recorded at the end is seen by
  // every later compile.
  std::string& recorded = m_host.GetCompileCatch().loggerFunction;
  // Once a logger is recorded, a second one fails even when it is in another file.
  if (!recorded.empty()) {
    SetLastErr("[%s:%d] can only be one @logger config function!", file, line);
    return false;
  }
  // Every body node must be of a kind on this list; the first node that is not stops the check.
  for (const auto& node : fn->codes) {
    bool allowed;
    switch (node->LoadType()) {
      case CODE_MOVE_L:
      case CODE_MOVE_CONST_L:  // a local set to a constant, as var x = "text" compiles
      case CODE_PUSH_CONST:
      case CODE_PUSH_L:
      case CODE_PUSH_GN:
      case CODE_PRINT:
      case CODE_CALL_L_P:
        allowed = true;
        break;
      // Global calls are limited to the two names tested below.
      case CODE_CALL_GN: {
        const std::string& callee = static_cast<const CodeCall3&>(*node).operand.rootName;
        allowed = callee == "Sleep" || callee == "GetRoot";
        break;
      }
      // Module-qualified calls are allowed only into the module named "logger".
      case CODE_CALL_MQ:
        allowed = static_cast<const CodeCall3&>(*node).operand.moduleName == "logger";
        break;
      // Creations are limited to the two output classes of the logger module, and a refused one
      // gets its own message.
      case CODE_NEW: {
        const auto& creation = static_cast<const CodeNew3&>(*node);
        if (creation.moduleName != "logger" ||
            (creation.className != "LoggerOutputConsole" && creation.className != "LoggerOutputFile")) {
          SetLastErr("[%s:%d] this type can't be create in logger config function!", file, node->line);
          return false;
        }
        allowed = true;
        break;
      }
      default:
        allowed = false;
        break;
    }
    if (!allowed) {
      SetLastErr("[%s:%d] error code in logger config function!", file, node->line);
      return false;
    }
  }
  // The function is recorded only after every node has passed.
  recorded = fn->name;
  return true;
}
