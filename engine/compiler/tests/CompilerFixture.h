// CompilerFixture: a compiler on a stand-alone host with one function open,
// for tests that parse or compile single expressions, and Run, which runs
// the compiled nodes on a real engine's interpreter so that results and
// evaluation order are checked by what runs.
#ifndef QM_ENGINE_COMPILER_TESTS_COMPILERFIXTURE_H
#define QM_ENGINE_COMPILER_TESTS_COMPILERFIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CodeLister.h"
#include "CodeNodes.h"
#include "CompileHost.h"
#include "EngineRunner.h"
#include "QMCompile3.h"
#include "QMValue.h"

class CompilerFixture : public ::testing::Test {
 protected:
  CompilerFixture() : compiler(host) {
    compiler.SetDisplayName("t.qm");
    compiler.PushFunc(std::make_unique<CompileFuncCode>("t.qm", "", nullptr, "f"));
  }

  CompileFuncCode& Func() { return *compiler.CurrentFunc(); }

  // Declares locals of the open function, in slot order.
  void Locals(std::initializer_list<const char*> names) {
    for (const char* name : names) Func().AddLocal(name);
  }

  // Opens a class (with a parent name, or none) or a module around what
  // follows.
  void InClass(const char* name, const char* parent = "") {
    auto cls = std::make_unique<CompileClassCode>();
    cls->cls = std::make_unique<ClassCode>(name, parent);
    compiler.PushClass(std::move(cls));
  }
  void InModule(const char* name) {
    m_modules.push_back(std::make_unique<CompileModuleCode>(name));
    compiler.PushModule(m_modules.back().get());
  }

  // Gathers one statement (up to ";" or the end) and parses it in the
  // statement context into tree. False when the parse failed.
  bool Parse(const std::string& text, ExpresInfo& tree) {
    compiler.SetSource(text.data(), text.size());
    compiler.CopyExpres(CS_SEMICOLON, 0);
    compiler.SetTokenIndex(0);
    return compiler.AnalysisRight(CONTEXT_STATEMENT, tree) != CS_ERROR;
  }

  // Parses and emits the value of one expression, then the deferred code,
  // as a return statement would. False when either step failed.
  bool Compile(const std::string& text) {
    m_tree = ExpresInfo{};
    if (!Parse(text, m_tree)) return false;
    if (!compiler.ReadExpres(m_tree)) return false;
    Func().MergeAfterCode();
    return true;
  }

  // The folded value of a constant expression, listed ("i:7"), or "-" when
  // the expression does not fold.
  std::string Fold(const std::string& text) {
    ExpresInfo tree;
    if (!Parse(text, tree)) return "parse error: " + host.lastError;
    std::optional<QMObject> value = compiler.ReadQMObject(tree);
    return value.has_value() ? ListValue(*value) : "-";
  }

  std::string Listing() const { return ListFunctionCode(*compiler.CurrentFunc()->function); }

  // Runs the open function's nodes on a real interpreter, its locals bound
  // to these values, and answers the single value they leave as the code
  // lister shows it ("i:7"); nothing when the run failed.
  std::optional<std::string> Run(const std::vector<QMObject>& locals) {
    if (m_engine == nullptr) m_engine = std::make_unique<EngineRunner>();
    FunctionCode& fn = *compiler.CurrentFunc()->function;
    // The value the expression leaves is handed back by a return, as a
    // return statement would.
    const int32_t parms = fn.parmCount, localCount = fn.localCount;
    const uint8_t returns = fn.returnsValue;
    auto ret = std::make_unique<CodeReturn3>(0);
    ret->valueCount = 1;
    fn.codes.push_back(std::move(ret));
    fn.parmCount = fn.localCount = static_cast<int32_t>(locals.size());
    fn.returnsValue = 1;
    std::string listed;
    const std::string printed = m_engine->Call(fn, locals, &listed);
    fn.codes.pop_back();
    fn.parmCount = parms;
    fn.localCount = localCount;
    fn.returnsValue = returns;
    if (!printed.empty() || listed.empty()) {
      ADD_FAILURE() << "the run printed or failed: " << printed;
      return std::nullopt;
    }
    return listed;
  }

  CompileHostStub host;
  QMCompile3 compiler;

 private:
  std::vector<std::unique_ptr<CompileModuleCode>> m_modules;
  ExpresInfo m_tree;
  std::unique_ptr<EngineRunner> m_engine;  // made by the first Run
};

inline QMObject IntCell(int32_t value) {
  QMObject cell;
  cell.SetInt(value);
  return cell;
}

inline QMObject BoolCell(bool value) {
  QMObject cell;
  cell.SetBool(value);
  return cell;
}

#endif  // QM_ENGINE_COMPILER_TESTS_COMPILERFIXTURE_H
