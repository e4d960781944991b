// Compile records and caches: parameters and locals, the emission rule with
// deferred and side code, constants by module scope, pooled constant strings
// and compile messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CodeNodes.h"
#include "CompileHost.h"
#include "QMCompile3.h"

namespace {
namespace QM_FILE_ID {

TEST(CompileFuncCode, ParametersTakeSlotsAndRefuseDuplicates) {
  CompileFuncCode func("a.qm", "/abs/a.qm", "Point", "move");
  EXPECT_EQ(func.function->name, "Point.move");
  EXPECT_EQ(func.function->file, "a.qm");
  EXPECT_EQ(func.function->debugPath, "/abs/a.qm");
  EXPECT_TRUE(func.AddParm("x"));
  EXPECT_TRUE(func.AddParm("y"));
  EXPECT_FALSE(func.AddParm("x"));
  EXPECT_EQ(func.AddLocal("t"), 2);
  EXPECT_EQ(func.AddLocal("x"), 0);  // a local declared again keeps its slot
  EXPECT_EQ(func.parmNames, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(func.localCount, 3);
  EXPECT_EQ(func.function->localNames.at("y"), 1);
  EXPECT_EQ(func.FindLocal("t"), 2);
  EXPECT_EQ(func.FindLocal("nope"), -1);
}

std::unique_ptr<CodeBase> Goto(int32_t line) { return std::make_unique<CodeGoto3>(line); }

TEST(CompileFuncCode, DeferredCodeFollowsInReverseAndSideCodeLandsLater) {
  CompileFuncCode func("a.qm", "", nullptr, "f");
  func.AddCode(Goto(1));
  func.AddAfterCode(Goto(2));
  func.AddAfterCode(Goto(3));
  func.MergeAfterCode();
  ASSERT_EQ(func.function->codes.size(), 3u);
  EXPECT_EQ(func.function->codes[1]->line, 3);
  EXPECT_EQ(func.function->codes[2]->line, 2);
  EXPECT_TRUE(func.deferredCode.empty());

  // Side mode: nodes and deferred nodes wait; a target set in side mode is a
  // side position until MergeCode places the side code.
  func.sideFlag = 1;
  auto* jump = static_cast<CodeEAndEOr3*>(func.AddCode(std::make_unique<CodeEAndEOr3>(CODE_AND, 4)));
  func.AddCode(Goto(5));
  func.AddAfterCode(Goto(6));
  func.MergeAfterCode();
  EXPECT_EQ(func.EmitPosition(), 2);
  func.SetJumpTarget(jump->target, 1);
  func.SetJumpTarget(jump->target, 1);  // registered once however often it is set
  func.sideFlag = 0;
  func.AddCode(Goto(7));
  EXPECT_EQ(func.function->codes.size(), 4u);
  func.MergeCode();
  ASSERT_EQ(func.function->codes.size(), 7u);
  EXPECT_EQ(func.function->codes[4].get(), jump);
  EXPECT_EQ(jump->target, 5);  // the node after the AND, now at index 5
  EXPECT_EQ(func.function->codes[6]->line, 6);
}

TEST(CompileModuleCode, FindsClassesByExactName) {
  CompileModuleCode module("m");
  module.AddClass("Point", std::make_unique<ClassCode>("m::Point"));
  module.AddClass("Line", std::make_unique<ClassCode>("m::Line"));
  EXPECT_TRUE(module.FindClass("Line"));
  EXPECT_FALSE(module.FindClass("line"));
  EXPECT_FALSE(module.FindClass("m::Line"));
  EXPECT_EQ(module.classNames, (std::vector<std::string>{"Point", "Line"}));
}

TEST(Constants, ModuleScopeFirstThenGlobal) {
  CompileHostStub host;
  QMCompile3 compiler(host);
  QMObject one, two, three;
  one.SetInt(1);
  two.SetInt(2);
  three.SetFloat(3.0f);
  EXPECT_TRUE(compiler.AddConst("A", one));
  EXPECT_TRUE(compiler.AddConst("m::A", two));
  EXPECT_TRUE(compiler.AddConst("B", one));
  // A key already present is refused whatever the value's tag; the first
  // value stays.
  EXPECT_FALSE(compiler.AddConst("B", two));
  EXPECT_FALSE(compiler.AddConst("B", three));
  EXPECT_EQ(compiler.GetConst("B")->value.intVal, 1);

  EXPECT_EQ(compiler.GetConst("A")->value.intVal, 1);
  EXPECT_EQ(compiler.GetConst("m::A")->value.intVal, 2);
  EXPECT_EQ(compiler.GetConst("nope"), nullptr);
  CompileModuleCode module("m");
  compiler.PushModule(&module);
  EXPECT_EQ(compiler.GetConst("A")->value.intVal, 2);    // the module's own first
  EXPECT_EQ(compiler.GetConst("::A")->value.intVal, 1);  // explicitly global
  EXPECT_EQ(compiler.GetConst("B")->value.intVal, 1);    // falls back to the global
  compiler.PopModule();
}

TEST(Constants, StringsArePooledOncePerText) {
  CompileHostStub host;
  QMCompile3 compiler(host);
  QMString* abc = compiler.GetConstString("abc");
  EXPECT_EQ(compiler.GetConstString("abc"), abc);
  EXPECT_EQ(abc->GetRefCount(), 0);
  EXPECT_STREQ(abc->GetText(), "abc");
  QMString* cut = compiler.GetConstString(std::string_view("abc\0def", 7));
  EXPECT_EQ(cut, abc);  // a constant string ends at its first NUL
  QMString* longer = compiler.GetConstString("abcd");
  EXPECT_NE(longer, abc);
  EXPECT_EQ(longer->GetLength(), 4u);
  EXPECT_EQ(host.caches.constStrings.size(), 2u);
}

TEST(CompileMessages, AreFormattedAndCut) {
  CompileHostStub host;
  QMCompile3 compiler(host);
  compiler.SetDisplayName("dir/a.qm");
  compiler.SetLastErr("[%s:%d] \"%s\" : syntax error!", compiler.DisplayName().c_str(), 7, "%d");
  EXPECT_EQ(host.lastError, "[dir/a.qm:7] \"%d\" : syntax error!");
  // A message never passes 2047 bytes.
  const std::string huge(5000, 'x');
  compiler.SetLastErr("[%s:%d] \"%s\" : syntax error!", huge.c_str(), 1, "a");
  EXPECT_EQ(host.lastError.size(), 2047u);
  compiler.SetLastErr("%s not find file!", huge.c_str());
  EXPECT_EQ(host.lastError, huge.substr(0, 2047));
  // A quoted text is cut so that the reason after it stays (the file name is
  // no quote and stays whole).
  compiler.SetLastErr("[%s:%d] \"%s\" : syntax error!", "a.qm", 1, huge.c_str());
  EXPECT_EQ(host.lastError,
            "[a.qm:1] \"" + huge.substr(0, QMCompile3::kMaxQuotedLength) + "...\" : syntax error!");
  const std::string fits(QMCompile3::kMaxQuotedLength, 'y');
  compiler.SetLastErr("[%s:%d] \"%s\" : \"%s\" syntax error!", "a.qm", 2, fits.c_str(), huge.c_str());
  EXPECT_EQ(host.lastError, "[a.qm:2] \"" + fits + "\" : \"" + huge.substr(0, QMCompile3::kMaxQuotedLength) +
                                "...\" syntax error!");
  // The cut never splits a character.
  const std::string wide = std::string(QMCompile3::kMaxQuotedLength - 1, 'z') + "\xC3\xA9\xC3\xA9";
  compiler.SetLastErr("[%s:%d] \"%s\" : x!", "a.qm", 3, wide.c_str());
  EXPECT_EQ(host.lastError, "[a.qm:3] \"" + wide.substr(0, QMCompile3::kMaxQuotedLength - 1) + "...\" : x!");
}

TEST(CompileCatch, DeleteCompileRecordsKeepsConstants) {
  CompileHostStub host;
  QMCompile3 compiler(host);
  QMObject value;
  value.SetString(compiler.GetConstString("text"));
  compiler.AddConst("T", value);
  host.caches.files["/a.qm"] = std::make_unique<CompileFileCode>();
  host.caches.files["/a.qm"]->functions.push_back(
      std::make_unique<FunctionCode>("a.qm", "", nullptr, "f"));
  host.caches.modules["m"] = std::make_unique<CompileModuleCode>("m");
  host.caches.imports.push_back(std::make_unique<DllInfo>(DllInfo{"net", "a.qm", 3}));
  host.caches.DeleteCompileRecords();
  EXPECT_TRUE(host.caches.files.empty());
  EXPECT_TRUE(host.caches.modules.empty());
  EXPECT_TRUE(host.caches.imports.empty());
  EXPECT_STREQ(compiler.GetConst("T")->value.stringVal->GetText(), "text");
}

}  // namespace QM_FILE_ID
}  // namespace
