// Fuzzes the lexer and the expression front end: every statement of the
// input is gathered, parsed and emitted (or folded), in a function, a class
// or a module as the first byte selects; with its bit 3 set each statement
// goes through the statement layer instead (assignments, calls, steps,
// keyword statements). Nothing may crash, leak or read out of bounds, and
// every failure must leave a message.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CodeLister.h"
#include "CompileHost.h"
#include "QMCompile3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CompileHostStub host;
  QMCompile3 compiler(host);
  compiler.SetDisplayName("fuzz.qm");
  compiler.PushFunc(std::make_unique<CompileFuncCode>("fuzz.qm", "", nullptr, "f"));
  CompileFuncCode& func = *compiler.CurrentFunc();
  for (const char* local : {"a", "b", "c", "i", "f"}) func.AddLocal(local);
  QMObject number;
  number.SetInt(5);
  compiler.AddConst("K", number);
  QMObject text;
  text.SetString(compiler.GetConstString("k"));
  compiler.AddConst("S", text);

  const uint8_t mode = size > 0 ? data[0] : 0;
  CompileModuleCode module("m");
  if ((mode & 1) != 0) {
    auto cls = std::make_unique<CompileClassCode>();
    cls->cls = std::make_unique<ClassCode>("C", (mode & 4) != 0 ? "P" : "");
    compiler.PushClass(std::move(cls));
  }
  if ((mode & 2) != 0) compiler.PushModule(&module);

  compiler.SetSource(reinterpret_cast<const char*>(data), size);
  // Once an unreadable token was reported the file counts as failed, and
  // later statements may fail without a message of their own.
  bool reported = false;
  for (int32_t statement = 0; statement < 4096; ++statement) {
    // Cleared before the statement is read: the lexer reports an unreadable
    // token (an unclosed string, say) while the statement's tokens are cut.
    reported = reported || !host.lastError.empty();
    host.lastError.clear();
    const COMPILE_STATE end = compiler.CopyExpres(CS_SEMICOLON, 0);
    if (!compiler.Tokens().empty() && (mode & 8) != 0) {
      if (compiler.AnalysisExpres(false) == CS_ERROR && host.lastError.empty() && !reported) std::abort();
      func.MergeAfterCode();
    } else if (!compiler.Tokens().empty()) {
      compiler.SetTokenIndex(0);
      ExpresInfo tree;
      bool ok = compiler.AnalysisRight(CONTEXT_STATEMENT, tree) != CS_ERROR;
      if (ok) {
        switch (statement % 3) {
          case 0:
            ok = compiler.ReadExpres(tree);
            break;
          case 1: {
            BePushValue report;
            if (compiler.ReadQMObject(tree).has_value()) break;
            ok = (tree.flags & EXPRES_OPERATORS) != 0 ? compiler.ReadExpres(tree)
                                                      : compiler.PushOneProperty(tree, report, true, false);
            break;
          }
          default: {
            PropertyBase target;
            ok = compiler.OnePropertyToPropertyPath(tree, target);
            break;
          }
        }
      }
      if (!ok && host.lastError.empty() && !reported) std::abort();  // a failure without a message
      func.MergeAfterCode();
    }
    if (end == CS_END) break;
  }
  const std::string listing = ListFunctionCode(*func.function);
  if (listing.size() > size * 4096 + 4096) std::abort();
  if ((mode & 2) != 0) compiler.PopModule();
  return 0;
}
