// ScriptFixture: whole script files compiled through the driver from an
// in-memory script source, with lookups of the compiled records, listings,
// and MiniRunner, a small interpreter of the control-flow subset of the
// nodes (locals and globals, print, jumps, switch, math, increments,
// compound assignments on variables, try blocks, calls of script functions
// and a "throw" function) so that compiled jump targets are checked by what
// runs, before the real interpreter exists.
#ifndef QM_ENGINE_COMPILER_TESTS_SCRIPTFIXTURE_H
#define QM_ENGINE_COMPILER_TESTS_SCRIPTFIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CodeLister.h"
#include "CodeNodes.h"
#include "CompileHost.h"
#include "CompilerFixture.h"  // IntCell, BoolCell
#include "Operators.h"
#include "QMCompile3.h"
#include "QMValue.h"
#include "ScriptSource.h"

class ScriptFixture : public ::testing::Test {
 protected:
  ScriptFixture() {
    // No file candidate may be found on disk: the source is the only place.
    host.root = "/nonexistent-quillmar-test-root/";
    host.homePath = "/nonexistent-quillmar-test-home/";
    host.scriptSource = &source;
  }

  // Stores a script in the source.
  void Script(const std::string& name, const std::string& text) { ASSERT_TRUE(source.Add(name, text)); }

  // Loads a script as a host does: true on success, else the message is in
  // host.lastError.
  bool Load(const std::string& path) {
    host.lastError.clear();
    QMCompile3 compiler(host);
    return compiler.Compile(path.c_str());
  }

  // Forgets everything compiled so far (files, modules, imports, constants,
  // the logger name), as a new engine would start.
  void Reset() {
    host.caches.DeleteCompileRecords();
    host.caches.constants.clear();
    host.caches.loggerFunction.clear();
  }

  // Starts afresh, stores text as "t.qm" and loads it: "" on success, else
  // the message.
  std::string Compile(const std::string& text) {
    Reset();
    source.Add("t.qm", text);
    return Load("t") ? std::string() : "error: " + host.lastError;
  }

  // The message a text fails with ("" when it compiles).
  std::string Error(const std::string& text) {
    const std::string result = Compile(text);
    return result.empty() ? std::string() : result.substr(7);
  }

  CompileFileCode* File(const std::string& key = "./t.qm") {
    auto found = host.caches.files.find(key);
    return found == host.caches.files.end() ? nullptr : found->second.get();
  }

  // A compiled function by its full name ("f", "P.m", "m::f", "P._g_init" for
  // a class's member initialiser), in any compiled file or module.
  FunctionCode* Function(const std::string& name) {
    for (auto& [key, file] : host.caches.files) {
      for (auto& fn : file->functions) {
        if (fn->name == name) return fn.get();
      }
      for (auto& cls : file->classes) {
        if (FunctionCode* fn = InClass(*cls, name)) return fn;
      }
    }
    for (auto& [key, module] : host.caches.modules) {
      for (auto& fn : module->functions) {
        if (fn->name == name) return fn.get();
      }
      for (auto& cls : module->classes) {
        if (FunctionCode* fn = InClass(*cls, name)) return fn;
      }
    }
    return nullptr;
  }

  ClassCode* Class(const std::string& name) {
    for (auto& [key, file] : host.caches.files) {
      for (auto& cls : file->classes) {
        if (cls->name == name) return cls.get();
      }
    }
    for (auto& [key, module] : host.caches.modules) {
      for (auto& cls : module->classes) {
        if (cls->name == name) return cls.get();
      }
    }
    return nullptr;
  }

  // The listing of a function, "missing" when there is none.
  std::string List(const std::string& name) {
    FunctionCode* fn = Function(name);
    return fn == nullptr ? "missing" : ListFunctionCode(*fn);
  }

  // Compiles "function f() { body }" and lists f, or answers the error.
  std::string Body(const std::string& body, const std::string& parameters = "") {
    const std::string result = Compile("function f(" + parameters + ") {" + body + "}");
    return result.empty() ? List("f") : result;
  }

  CompileHostStub host;
  MemoryScriptSource source;

 private:
  static FunctionCode* InClass(ClassCode& cls, const std::string& name) {
    if (cls.initFunc != nullptr && cls.initFunc->name == name) return cls.initFunc.get();
    if (cls.constructor != nullptr && cls.constructor->name == name) return cls.constructor.get();
    for (auto& fn : cls.funcs) {
      if (fn->name == name) return fn.get();
    }
    return nullptr;
  }
};

// True when a node of fn addresses a local slot of fn: no initialiser may
// hold one once converted (its locals are globals or members by then).
inline bool AddressesLocalSlot(const FunctionCode& fn) {
  for (const auto& node : fn.codes) {
    switch (node->LoadType()) {
      case CODE_MOVE_L: case CODE_MOVE_CONST_L: case CODE_MOVE_L_P: case CODE_MOVE_L_P_SUPER:
      case CODE_MOVE_CONST_L_P: case CODE_MOVE_CONST_L_P_SUPER: case CODE_PUSH_L: case CODE_PUSH_L_P:
      case CODE_PUSH_L_P_SUPER: case CODE_CALL_L_P: case CODE_CALL_L_P_SUPER: case CODE_BRACKET_L:
      case CODE_BRACKET_L_P: case CODE_BRACKET_L_P_SUPER: case CODE_INVOKE_L: case CODE_INVOKE_L_P:
      case CODE_INC_LOCAL: case CODE_DEC_LOCAL:
        return true;
      case CODE_CATCH:
        if (static_cast<const CodeCatch3&>(*node).operand.LoadKind() == OPERAND_LOCAL) return true;
        break;
      case CODE_INC:
      case CODE_DEC:
        if (static_cast<const CodeSelfAddDec3&>(*node).operand.LoadKind() == OPERAND_LOCAL) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Runs the compiled functions of one file: its globals (initialised by its
// "_g_init" on construction), its functions by name, and a global "throw"
// (type, message) that raises an exception whose text is "type:message".
// Follows the interpreter's rules for the nodes it knows: every target is
// the node before the next one; a try block is one entry on a try stack
// from its try node to its end node; an exception unwinds to the innermost
// open block of the frame (catch part, finally part, rethrow at the end
// node); a return inside an open block runs the finally part first. A node
// it does not know makes the run fail with "unsupported node N".
class MiniRunner {
 public:
  explicit MiniRunner(CompileFileCode& file) : m_file(file), m_globals(static_cast<size_t>(file.globalCount)) {
    m_context.strings = &m_strings;
    QMObject ignored;
    m_ready = Run(*file.initialiser, {}, ignored);
  }

  // Calls a function of the file; false when it failed (see error()).
  bool Call(const std::string& name, const std::vector<QMObject>& args, QMObject& result) {
    if (!m_ready) return false;
    for (auto& fn : m_file.functions) {
      if (fn->name == name) return Run(*fn, args, result);
    }
    m_error = "no function " + name;
    return false;
  }

  // Calls a function and answers its printed output, or "failed: ..." .
  std::string Output(const std::string& name, const std::vector<QMObject>& args = {}) {
    m_output.clear();
    QMObject result;
    if (!Call(name, args, result)) return m_output + "failed: " + m_error;
    return m_output;
  }

  QMObject Global(const std::string& name) const {
    for (size_t i = 0; i < m_file.globalNames.size(); ++i) {
      if (m_file.globalNames[i] == name) return m_globals[i];
    }
    return QMObject{};
  }

  const std::string& error() const { return m_error; }
  size_t tryDepth() const { return m_tries.size(); }

  static std::string Text(const QMObject& value) {
    char buffer[64];
    switch (value.type) {
      case QM_TYPE_INT: return std::to_string(value.value.intVal);
      case QM_TYPE_LONG: return std::to_string(value.value.longVal);
      case QM_TYPE_UINT: return std::to_string(value.value.uintVal);
      case QM_TYPE_FLOAT:
        std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value.value.floatVal));
        return buffer;
      case QM_TYPE_BOOL: return value.value.longVal != 0 ? "true" : "false";
      case QM_TYPE_STRING: return value.value.stringVal->GetText();
      default: return "null";
    }
  }

 private:
  static constexpr size_t kTryLimit = 1024;
  static constexpr int32_t kDepthLimit = 100;
  static constexpr int64_t kStepLimit = 10'000'000;  // a test that loops for ever fails instead

  struct Place {
    int32_t kind;  // OPERAND_LOCAL or OPERAND_GLOBAL
    int32_t index;
  };
  struct TryEntry {
    const CodeTryCatch3* node;
  };

  int32_t GlobalIndex(const std::string& name) const {
    for (size_t i = 0; i < m_file.globalNames.size(); ++i) {
      if (m_file.globalNames[i] == name) return static_cast<int32_t>(i);
    }
    return -1;
  }

  bool Fail(const std::string& message) {
    m_error = message;
    return false;
  }

  bool Run(const FunctionCode& fn, const std::vector<QMObject>& args, QMObject& result) {
    if (++m_depth > kDepthLimit) {
      --m_depth;
      return Fail("too deep");
    }
    struct Leave {
      int32_t& depth;
      ~Leave() { --depth; }
    } leave{m_depth};

    std::vector<QMObject> locals(static_cast<size_t>(std::max(fn.localCount, 0)));
    for (size_t i = 0; i < locals.size(); ++i) {
      locals[i] = i < args.size() ? args[i] : fn.DefaultValue(static_cast<int32_t>(i));
    }
    std::vector<QMObject> stack;
    std::vector<Place> catches;
    const size_t tryBase = m_tries.size();
    std::optional<std::string> pending;  // an exception being unwound
    std::optional<std::string> kept;     // one raised in a catch part, rethrown at the end node
    bool returning = false;
    bool hasResult = false;
    const auto& codes = fn.codes;
    const int32_t count = static_cast<int32_t>(codes.size());
    int32_t i = 0;

    auto place = [&](const Place& at) -> QMObject& {
      return at.kind == OPERAND_LOCAL ? locals.at(static_cast<size_t>(at.index))
                                      : m_globals.at(static_cast<size_t>(at.index));
    };
    auto pop = [&]() {
      QMObject top = stack.back();
      stack.pop_back();
      return top;
    };
    // Unwinds the pending exception to the innermost open block of this
    // frame; false when there is none (the frame fails).
    auto unwind = [&]() {
      returning = false;
      stack.clear();
      if (m_tries.size() <= tryBase) {
        m_error = *pending;
        return false;
      }
      const CodeTryCatch3* block = m_tries.back().node;
      if (i < block->catchPosition) {
        locals.at(static_cast<size_t>(block->catchSlot)).SetString(m_strings.NewQMString(pending->c_str(), 0));
        pending.reset();
        i = block->catchPosition;
      } else if (i <= block->catchEndPosition) {
        // Raised in the catch part, its last node included.
        kept = std::move(pending);
        pending.reset();
        i = block->catchEndPosition;
      } else {
        i = block->afterPosition;
      }
      return true;
    };
    auto finishReturn = [&]() {
      result = hasResult && !stack.empty() ? stack.back() : QMObject{};
      return true;
    };

    for (; i < count; ++i) {
      if (++m_steps > kStepLimit) return Fail("too many steps");
      const CodeBase& node = *codes[static_cast<size_t>(i)];
      const int32_t type = node.LoadType();
      bool raised = false;
      switch (type) {
        case CODE_MOVE_L:
          locals.at(static_cast<size_t>(static_cast<const CodeMoveIndex&>(node).slot)) = pop();
          break;
        case CODE_MOVE_CONST_L: {
          const auto& store = static_cast<const CodeMoveIndexConst&>(node);
          locals.at(static_cast<size_t>(store.slot)) = store.constant;
          break;
        }
        case CODE_MOVE_GN:
        case CODE_MOVE_GI: {
          const auto& store = static_cast<const CodeMoveName&>(node);
          const int32_t index = type == CODE_MOVE_GI ? store.index.load() : GlobalIndex(store.rootName);
          if (index < 0) return Fail("no global " + store.rootName);
          m_globals.at(static_cast<size_t>(index)) = pop();
          break;
        }
        case CODE_MOVE_CONST_GN:
        case CODE_MOVE_CONST_GI: {
          const auto& store = static_cast<const CodeMoveNameConst&>(node);
          const int32_t index = type == CODE_MOVE_CONST_GI ? store.index.load() : GlobalIndex(store.rootName);
          if (index < 0) return Fail("no global " + store.rootName);
          m_globals.at(static_cast<size_t>(index)) = store.constant;
          break;
        }
        case CODE_PUSH_CONST:
          stack.push_back(*static_cast<const CodePush3&>(node).constant);
          break;
        case CODE_PUSH_L:
        case CODE_PUSH_GN:
        case CODE_PUSH_GI: {
          const PropertyBase& operand = static_cast<const CodePush3&>(node).operand;
          if (type == CODE_PUSH_L) {
            stack.push_back(locals.at(static_cast<size_t>(operand.LoadIndex())));
          } else {
            const int32_t index = type == CODE_PUSH_GI ? operand.LoadIndex() : GlobalIndex(operand.rootName);
            if (index < 0) return Fail("no global " + operand.rootName);
            stack.push_back(m_globals.at(static_cast<size_t>(index)));
          }
          break;
        }
        case CODE_CATCH: {
          const auto& capture = static_cast<const CodeCatch3&>(node);
          const int32_t kind = capture.operand.LoadKind();
          int32_t index = capture.operand.LoadIndex();
          if (kind == OPERAND_GLOBAL && index < 0) index = GlobalIndex(capture.operand.rootName);
          if ((kind != OPERAND_LOCAL && kind != OPERAND_GLOBAL) || index < 0 || capture.operand.HasPath()) {
            return Fail("unsupported capture");
          }
          catches.push_back(Place{kind, index});
          if (capture.pushValue != 0) stack.push_back(place(catches.back()));
          break;
        }
        case CODE_PRINT: {
          const auto& print = static_cast<const CodePrint3&>(node);
          if (print.value.constant.has_value()) {
            m_output += Text(*print.value.constant) + "\n";
          } else if (print.value.kind == OPERAND_STACK) {
            m_output += Text(pop()) + "\n";
          } else {
            return Fail("print reads nothing");
          }
          break;
        }
        case CODE_CALL_GN: {
          const auto& call = static_cast<const CodeCall3&>(node);
          std::vector<QMObject> callArgs(static_cast<size_t>(call.argCount));
          for (int32_t k = call.argCount - 1; k >= 0; --k) callArgs[static_cast<size_t>(k)] = pop();
          QMObject value;
          if (call.operand.rootName == "throw") {
            pending = (callArgs.size() > 0 ? Text(callArgs[0]) : "") + ":" +
                      (callArgs.size() > 1 ? Text(callArgs[1]) : "");
            raised = true;
            break;
          }
          const FunctionCode* callee = nullptr;
          for (auto& candidate : m_file.functions) {
            if (candidate->name == call.operand.rootName) callee = candidate.get();
          }
          if (callee == nullptr) return Fail("no function " + call.operand.rootName);
          if (!Run(*callee, callArgs, value)) {
            if (m_error.rfind("unsupported", 0) == 0 || m_error == "too deep" || m_error == "too many steps") {
              return false;
            }
            pending = m_error;
            raised = true;
            break;
          }
          if (call.discard == 0) stack.push_back(value);
          break;
        }
        case CODE_JUMP_FALSE:
        case CODE_JUMP_TRUE:
          if (ValueIsTrue(pop()) == (type == CODE_JUMP_TRUE)) i = static_cast<const CodeJump3&>(node).target;
          break;
        case CODE_GOTO:
          i = static_cast<const CodeGoto3&>(node).target;
          break;
        case CODE_SWITCH: {
          const auto& sw = static_cast<const CodeSwitch3&>(node);
          const QMObject value = pop();
          if (sw.labelType == QM_TYPE_STRING) {
            i = value.type == QM_TYPE_STRING ? sw.TargetOfText(value.value.stringVal->View()) : sw.defaultTarget;
          } else {
            i = sw.TargetOf(value.type == QM_TYPE_STRING ? CodeSwitch3::TextKey(value.value.stringVal->GetText())
                                                         : CodeSwitch3::WordKey(value));
          }
          break;
        }
        case CODE_RETURN: {
          const auto& ret = static_cast<const CodeReturn3&>(node);
          if (ret.valueCount < 1) stack.push_back(QMObject{});
          if (returning) {
            stack.pop_back();  // a second return while the first runs its finally part
            if (i >= m_tries.back().node->catchEndPosition) break;
          }
          hasResult = true;
          if (m_tries.size() > tryBase) {
            returning = true;
            const CodeTryCatch3* block = m_tries.back().node;
            if (i < block->catchEndPosition) i = block->catchEndPosition;
            break;
          }
          return finishReturn();
        }
        case CODE_TRY:
          if (m_tries.size() >= kTryLimit) return Fail("try stack full");
          m_tries.push_back(TryEntry{&static_cast<const CodeTryCatch3&>(node)});
          break;
        case CODE_TRY_END:
          if (m_tries.size() <= tryBase) return Fail("try end without a block");
          m_tries.pop_back();
          if (pending.has_value()) {
            kept.reset();
            raised = true;
          } else if (kept.has_value()) {
            pending = std::move(kept);
            kept.reset();
            raised = true;
          } else if (returning) {
            if (m_tries.size() > tryBase) {
              const int32_t end = m_tries.back().node->catchEndPosition;
              if (i < end) i = end;
            } else {
              return finishReturn();
            }
          }
          break;
        case CODE_INC:
        case CODE_DEC: {
          const auto& step = static_cast<const CodeSelfAddDec3&>(node);
          const int32_t kind = step.operand.LoadKind();
          Place at{};
          if (kind == OPERAND_CATCH) {
            if (catches.empty()) return Fail("no capture");
            at = catches.back();
            catches.pop_back();
          } else if (kind == OPERAND_LOCAL || kind == OPERAND_GLOBAL) {
            int32_t index = step.operand.LoadIndex();
            if (kind == OPERAND_GLOBAL && index < 0) index = GlobalIndex(step.operand.rootName);
            at = Place{kind, index};
          } else {
            return Fail("unsupported step kind");
          }
          ValueStep(place(at), type == CODE_INC ? 1 : -1);
          if (step.push != 0) stack.push_back(place(at));
          break;
        }
        case CODE_INC_LOCAL:
        case CODE_DEC_LOCAL: {
          const auto& step = static_cast<const CodeSelfAddDecLocal&>(node);
          ValueStep(locals.at(static_cast<size_t>(step.slot)), type == CODE_INC_LOCAL ? 1 : -1);
          if (step.push != 0) stack.push_back(locals.at(static_cast<size_t>(step.slot)));
          break;
        }
        case CODE_AND:
        case CODE_OR:
          if (ValueIsTrue(stack.back()) == (type == CODE_OR)) {
            i = static_cast<const CodeEAndEOr3&>(node).target;
          } else {
            stack.pop_back();
          }
          break;
        case CODE_NOT:
          ValueNot(stack.back(), stack.back());
          break;
        default:
          if (type >= CODE_MUL && type <= CODE_BIT_XOR) {
            const auto& math = static_cast<const CodeMath3&>(node);
            const QMObject right = math.right.has_value() ? *math.right : pop();
            const QMObject left = math.left.has_value() ? *math.left : pop();
            QMObject out;
            RunBinaryOperator(type, left, right, out, m_context);
            stack.push_back(out);
            break;
          }
          if (type >= CODE_MUL_ASSIGN && type <= CODE_BIT_XOR_ASSIGN) {
            static constexpr int32_t kOperators[] = {CODE_MUL, CODE_DIV, CODE_MOD, CODE_ADD, CODE_SUB,
                                                     CODE_SHL, CODE_SHR, CODE_BIT_OR, CODE_BIT_AND, CODE_BIT_XOR};
            const auto& assign = static_cast<const CodeMathAssign&>(node);
            const int32_t kind = assign.operand.LoadKind();
            if (kind != OPERAND_LOCAL || assign.operand.HasPath()) return Fail("unsupported assign kind");
            QMObject& target = locals.at(static_cast<size_t>(assign.operand.LoadIndex()));
            const QMObject right = assign.right.constant.has_value() ? *assign.right.constant : pop();
            QMObject out;
            RunBinaryOperator(kOperators[type - CODE_MUL_ASSIGN], target, right, out, m_context);
            target = out;
            break;
          }
          return Fail("unsupported node " + std::to_string(type));
      }
      if (raised && !unwind()) return false;
    }
    if (m_tries.size() > tryBase) return Fail("try block left open");
    result = QMObject{};
    return true;
  }

  CompileFileCode& m_file;
  std::vector<QMObject> m_globals;
  std::vector<TryEntry> m_tries;
  StringGC m_strings;
  OperatorContext m_context;
  std::string m_output;
  std::string m_error;
  int32_t m_depth = 0;
  int64_t m_steps = 0;
  bool m_ready = false;
};

#endif  // QM_ENGINE_COMPILER_TESTS_SCRIPTFIXTURE_H
