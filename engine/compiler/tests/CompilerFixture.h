// CompilerFixture: a compiler on a stand-alone host with one function open,
// for tests that parse or compile single expressions, plus a tiny runner
// that executes the expression nodes (constants, locals, "!", "~", math and
// short circuits) so results and evaluation order can be checked before the
// interpreter exists.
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
#include "Operators.h"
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

  // Runs the open function's nodes with these local values; the single value
  // left on the stack, or nothing when the nodes are not of the expression
  // subset or leave another number of values.
  std::optional<QMObject> Run(const std::vector<QMObject>& locals) {
    OperatorContext context;
    context.strings = &m_runStrings;
    std::vector<QMObject> stack;
    const auto& codes = compiler.CurrentFunc()->function->codes;
    const int32_t count = static_cast<int32_t>(codes.size());
    for (int32_t i = 0; i < count; ++i) {
      const CodeBase& node = *codes[static_cast<size_t>(i)];
      const int32_t type = node.LoadType();
      if (type == CODE_PUSH_CONST) {
        stack.push_back(*static_cast<const CodePush3&>(node).constant);
      } else if (type == CODE_PUSH_L) {
        stack.push_back(locals.at(static_cast<size_t>(
            static_cast<const CodePush3&>(node).operand.LoadIndex())));
      } else if (type == CODE_NOT || type == CODE_BNOT) {
        if (stack.empty()) return std::nullopt;
        if (type == CODE_NOT) ValueNot(stack.back(), stack.back());
        else ValueBitNot(stack.back(), stack.back());
      } else if (type >= CODE_MUL && type <= CODE_BIT_XOR) {
        const auto& math = static_cast<const CodeMath3&>(node);
        QMObject right, left, out;
        if (math.right.has_value()) {
          right = *math.right;
        } else {
          if (stack.empty()) return std::nullopt;
          right = stack.back();
          stack.pop_back();
        }
        if (math.left.has_value()) {
          left = *math.left;
        } else {
          if (stack.empty()) return std::nullopt;
          left = stack.back();
          stack.pop_back();
        }
        RunBinaryOperator(type, left, right, out, context);
        stack.push_back(out);
      } else if (type == CODE_AND || type == CODE_OR) {
        if (stack.empty()) return std::nullopt;
        const bool truth = ValueIsTrue(stack.back());
        if (truth == (type == CODE_OR)) {
          i = static_cast<const CodeEAndEOr3&>(node).target;  // the loop adds 1
        } else {
          stack.pop_back();
        }
      } else {
        return std::nullopt;
      }
    }
    if (stack.size() != 1) return std::nullopt;
    return stack.front();
  }

  CompileHostStub host;
  QMCompile3 compiler;

 private:
  std::vector<std::unique_ptr<CompileModuleCode>> m_modules;
  ExpresInfo m_tree;
  StringGC m_runStrings;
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
