// ScriptFixture: whole script files compiled through the driver from an
// in-memory script source, with lookups of the compiled records, listings,
// and Runner, which loads the same source into a real engine and runs it, so
// that what the compiled code does is checked by the interpreter itself.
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
#include "EngineRunner.h"
#include "QMCompile3.h"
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

  // A real engine that has loaded and linked path from the source (the
  // last compiled text is "t"), ready to run its functions.
  EngineRunner Runner(const std::string& path = "t") { return EngineRunner(&source, path); }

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

#endif  // QM_ENGINE_COMPILER_TESTS_SCRIPTFIXTURE_H
