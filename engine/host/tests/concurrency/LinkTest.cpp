// Loading and linking: merging files and modules into the program tables,
// the duplicate-definition refusals, parents across files and parent cycles,
// the relocation of file, module and member initialisers, the order in which
// initialisers run, and failures that leave the engine unlinkable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClassCode.h"
#include "ConsoleLog.h"
#include "CodeLister.h"
#include "CodeNodes.h"
#include "EngineFixture.h"
#include "FunctionCode.h"
#include "Linker.h"
#include "ModuleCode.h"
#include "QMObjectManager.h"

namespace {
namespace QM_FILE_ID {

using Files = std::vector<std::pair<std::string, std::string>>;

// LinkTest adds nothing to EngineFixture; the tests below rely on its helpers, where LoadAndLink
// returns the error text of a load-and-link and an empty string when it succeeds.
class LinkTest : public EngineFixture {};

// Each row defines the same name in two files, and the link must refuse it. After that refusal,
// both Link and Load keep answering "vm is runing!!".
TEST_F(LinkTest, RepeatedDefinitionsFailTheLinkForGood) {
  struct Row {
    Files files;
    std::string expected;
  };
  const Row rows[] = {
      {{{"a.qm", "var g = 1;"}, {"b.qm", "var g = 2;"}}, "[ERROR] globe property [g] is repeated definition"},
      {{{"a.qm", "class P { }"}, {"b.qm", "class P { }"}}, "[ERROR] class [P] is repeated definition"},
      // The second file in key order is the one refused; its display name is shown.
      {{{"a.qm", "function f() { }"}, {"b.qm", "function f() { }"}},
       "[ERROR] globe function [f] is repeated definition  [b.qm]"},
  };
  // Only a function clash carries a file name in its message, and that name is the file that comes
  // second in key order.
  for (const Row& row : rows) {
    // A fresh engine per row: a failed link cannot be retried.
    MakeEngine();
    // The first file's source is streamed on failure so that the failing row can be identified.
    EXPECT_EQ(LoadAndLink(row.files), row.expected) << row.files[0].second;
    // A second Link on the same engine is refused rather than retried, so the failure is
    // permanent.
    EXPECT_FALSE(Link());
    EXPECT_STREQ(engine->GetLastErr(), "vm is runing!!");
    EXPECT_FALSE(Load("a.qm"));
    EXPECT_STREQ(engine->GetLastErr(), "vm is runing!!");
  }
}

// Worked values: a.qm sets x=1 and y=2; b.qm sets p=10 and q=20, then r=++p makes p and r 11, and
// s=++x makes x and s 2.
TEST_F(LinkTest, GlobalsOfEveryFileAreRelocated) {
  // b.qm's initialiser captures a's global by name (index -1): it is
  // resolved when it runs, never shifted by b's base.
  ASSERT_EQ(LoadAndLink({{"a.qm", "var x = 1;\nvar y = x + 1;\nfunction main() { print x; print y; }"},
                         {"b.qm", "var p = 10;\nvar q = p * 2;\nvar r = ++p;\nvar s = ++x;\n"
                                  "function show() { print p; print q; print r; print s; }"}}),
            "");
  // main prints x after b.qm's ++x has run, so it prints 2 and not 1.
  EXPECT_EQ(Run("main"), "2\n2\n");
  EXPECT_EQ(Run("show"), "11\n20\n11\n2\n");
  // The compile records are gone once the link succeeded.
  EXPECT_TRUE(engine->CompileCatch().files.empty());
}

// Module m is split over two files: a.qm adds a and b, b.qm adds c and d. Both blocks must
// relocate into one table.
TEST_F(LinkTest, ModuleBlocksAreRelocatedBlockByBlock) {
  ASSERT_EQ(LoadAndLink({{"a.qm", "module m {\n  var a = 1;\n  var b = ++a;\n  function f() { print a; print b; }\n}"},
                         {"b.qm", "var before = 5;\nmodule m { var c = 7; var d = c + 1; }\n"
                                  "module n { var e = 3; }\n"
                                  "function main() { m::f(); print m::c; print m::d; print n::e; print before; }"}}),
            "");
  // Worked values: a=1, then b=++a leaves a and b at 2; c=7, d=c+1=8, e=3, before=5.
  EXPECT_EQ(Run("main"), "2\n2\n7\n8\n3\n5\n");
  ModuleCode* m = engine->Program().FindModule("m");
  ASSERT_NE(m, nullptr);
  // The function from the first block is owned by the merged module.
  EXPECT_EQ(m->functions.at("f")->ownerModule, m);
  // The merged module holds four variables (a, b, c, d); n's e and the global before are not
  // counted.
  EXPECT_EQ(m->variables.size(), 4u);
}

// The class chain is C → P → R, with P and R in z.qm, which sorts after a.qm.
TEST_F(LinkTest, ParentsResolveAcrossFilesWhateverTheKeyOrder) {
  // "a.qm" sorts before the file of its parent; inheritance is resolved
  // after all merging, and the member initialiser moves behind the
  // inherited members (a store, a push and a capture of this by index).
  ASSERT_EQ(LoadAndLink({{"a.qm", "class C extends P {\n  var c = 3;\n  var d = c + 1;\n  var e = ++c;\n"
                                  "  function show() { print a; print b; print c; print d; print e; }\n}\n"
                                  "function main() { var o = new C(); o.show(); }"},
                         {"z.qm", "class R { var r0 = 0; }\nclass P extends R { var a = 1; var b = 2; }"}}),
            "");
  // Worked values: a=1 and b=2 are inherited; c starts at 3, d=c+1=4 is computed before e=++c, and
  // e=++c sets c and e to 4.
  EXPECT_EQ(Run("main"), "1\n2\n4\n4\n4\n");
  ClassCode* c = engine->Program().ClassAt(engine->Program().FindClass("C"));
  ASSERT_NE(c, nullptr);
  // R's r0 and P's a and b take indices 0 to 2, so C's members start at 3: c at 3, d at 4, e at 5.
  EXPECT_EQ(c->firstPropertyIndex, 3);
  EXPECT_EQ(c->parent->parent->name, "R");
  EXPECT_EQ(ListFunctionCode(*c->initFunc),
            "15 root=c index=3 const=i:3\n50 kind=4 root=c index=3\n208 right=i:1\n13 root=d index=4\n"
            "65 kind=4 root=c index=3 push=0\n230 kind=7 push=1\n13 root=e index=5\n");
}

// P's p0 and p1 take indices 0 and 1, which puts arr at index 2.
TEST_F(LinkTest, BracketReadsOfMembersKeepTheirFormWhenRelocated) {
  // 117, 127 and 128 read a member by index, the last two through a path:
  // the index moves behind the parent's members and each node keeps its code.
  ASSERT_EQ(LoadAndLink({{"a.qm", "class P { var p0; var p1; }\n"
                                  "class C extends P {\n  var arr;\n  var d = arr[0];\n  var e = arr.list[1];\n"
                                  "  var f = arr.super.list[2];\n}"}}),
            "");
  // Only the bracket-read nodes of C's initialiser are collected, each paired with the index it
  // reads.
  ClassCode* c = engine->Program().ClassAt(engine->Program().FindClass("C"));
  ASSERT_NE(c, nullptr);
  std::vector<std::pair<int32_t, int32_t>> reads;
  for (const auto& node : c->initFunc->codes) {
    const int32_t type = node->LoadType();
    if (type >= CODE_BRACKET_L && type <= CODE_BRACKET_S2_P_SUPER) {
      reads.emplace_back(type, static_cast<CodeCallBracket3&>(*node).operand.LoadIndex());
    }
  }
  // Each of d, e and f reads arr, so every pair must hold index 2 and its original node type.
  EXPECT_EQ(reads, (std::vector<std::pair<int32_t, int32_t>>{{117, 2}, {127, 2}, {128, 2}}))
      << ListFunctionCode(*c->initFunc);
}

// One function is built holding every form with index 1, plus one unresolved operand, stores and
// captures. It is relocated by base 10 once as globals and once as members.
TEST(Relocation, EveryIndexFormMovesAndKeepsItsCode) {
  // Global forms by ChangeGlobeFunc, member forms by ChangeClassGlobeFunc;
  // an unresolved operand (-1) and the other relocation's forms stay.
  const int32_t globalForms[] = {45, 55, 56, 91, 92, 113, 122, 123, 168, 176};
  // Each member form is listed in the same position as a global form, so the two relocations can
  // be checked side by side.
  const int32_t memberForms[] = {50, 60, 61, 96, 97, 117, 127, 128, 172, 180};
  for (bool global : {true, false}) {
    FunctionCode fn("f.qm", "", nullptr, "_g_init");
    // The node class is picked from the type range (push, bracket, or otherwise call), so the
    // operand can be reached for StoreIndex.
    auto add = [&fn](int32_t type, int32_t index) {
      std::unique_ptr<CodeBase> node;
      PropertyBase* operand;
      if (type >= CODE_PUSH_CONST && type <= CODE_PUSH_S1_P_SUPER) {
        auto push = std::make_unique<CodePush3>(type, 1);
        operand = &push->operand;
        node = std::move(push);
      } else if (type >= CODE_BRACKET_L && type <= CODE_BRACKET_S2_P_SUPER) {
        auto bracket = std::make_unique<CodeCallBracket3>(type, 1);
        operand = &bracket->operand;
        node = std::move(bracket);
      } else {
        auto call = std::make_unique<CodeCall3>(type, 1);
        operand = &call->operand;
        node = std::move(call);
      }
      operand->StoreIndex(index);
      fn.AddCode(std::move(node));
    };
    for (int32_t type : globalForms) add(type, 1);
    for (int32_t type : memberForms) add(type, 1);
    // An operand with index -1 is resolved by name at run time and must not be shifted.
    add(global ? 45 : 50, -1);
    auto store = std::make_unique<CodeMoveName>(CODE_MOVE_GI, "g", 1);
    store->index.store(2);
    fn.AddCode(std::move(store));
    auto storeConst = std::make_unique<CodeMoveNameConst>(CODE_MOVE_CONST_GI, "g", QMObject{}, 1);
    storeConst->index.store(2);
    fn.AddCode(std::move(storeConst));
    auto member = std::make_unique<CodeMoveThis>(CODE_MOVE_TI, "m", 1);
    member->index.store(2);
    fn.AddCode(std::move(member));
    auto memberConst = std::make_unique<CodeMoveThisConst>(CODE_MOVE_CONST_TI, "m", QMObject{}, 1);
    memberConst->index.store(2);
    fn.AddCode(std::move(memberConst));
    // Each capture stores root kind and index 4. Only a capture whose kind matches the relocation
    // moves, to 14; a local capture stays at 4.
    for (int32_t kind : {OPERAND_GLOBAL, OPERAND_MEMBER, OPERAND_LOCAL}) {
      auto capture = std::make_unique<CodeCatch3>(1);
      capture->operand.StoreRoot(kind, 4);
      fn.AddCode(std::move(capture));
    }

    if (global) {
      // Base 10 is added to every index of the matching kind.
      ChangeGlobeFunc(&fn, 10);
    } else {
      ChangeClassGlobeFunc(&fn, 10);
    }
    // Reads the index back, choosing the node class in the same way add chose it.
    auto indexOf = [&fn](size_t i) -> int32_t {
      CodeBase& node = *fn.codes[i];
      const int32_t type = node.LoadType();
      if (type >= CODE_PUSH_CONST && type <= CODE_PUSH_S1_P_SUPER) {
        return static_cast<CodePush3&>(node).operand.LoadIndex();
      }
      if (type >= CODE_BRACKET_L && type <= CODE_BRACKET_S2_P_SUPER) {
        return static_cast<CodeCallBracket3&>(node).operand.LoadIndex();
      }
      if (type == CODE_CATCH) return static_cast<CodeCatch3&>(node).operand.LoadIndex();
      if (type == CODE_MOVE_GI || type == CODE_MOVE_TI) return static_cast<CodeMoveName&>(node).index;
      if (type == CODE_MOVE_CONST_GI || type == CODE_MOVE_CONST_TI) return static_cast<CodeMoveNameConst&>(node).index;
      return static_cast<CodeCall3&>(node).operand.LoadIndex();
    };
    // The original index 1 plus the base 10.
    const int32_t moved = 11;
    for (size_t i = 0; i < std::size(globalForms); ++i) {
      EXPECT_EQ(fn.codes[i]->LoadType(), globalForms[i]);
      EXPECT_EQ(indexOf(i), global ? moved : 1) << globalForms[i];
    }
    for (size_t i = 0; i < std::size(memberForms); ++i) {
      const size_t node = std::size(globalForms) + i;
      EXPECT_EQ(fn.codes[node]->LoadType(), memberForms[i]);
      EXPECT_EQ(indexOf(node), global ? 1 : moved) << memberForms[i];
    }
    // Past the index forms come the nodes in the order they were added: the unresolved one, the
    // four stores (at 2, moving to 12), then the three captures.
    size_t next = std::size(globalForms) + std::size(memberForms);
    EXPECT_EQ(indexOf(next++), -1);                   // unresolved: by name
    EXPECT_EQ(indexOf(next++), global ? 12 : 2);      // 5
    EXPECT_EQ(indexOf(next++), global ? 12 : 2);      // 7
    EXPECT_EQ(indexOf(next++), global ? 2 : 12);      // 13
    EXPECT_EQ(indexOf(next++), global ? 2 : 12);      // 15
    EXPECT_EQ(indexOf(next++), global ? 14 : 4);      // capture of a global
    EXPECT_EQ(indexOf(next++), global ? 4 : 14);      // capture of a member
    EXPECT_EQ(indexOf(next++), 4);                    // capture of a local
  }
}

// A native function for the registration cases: answers 5.
IQMObject* Five(IQuillmar* engine, IQMObjectList&, IQMException*&) { return engine->CreateQMObject(int32_t{5}); }

// A native function or class registered before loading takes the name. A script definition of that
// name in the same module, or at global level, is then refused at link.
TEST_F(LinkTest, ScriptDefinitionsClashingWithNativeRegistrations) {
  struct Row {
    void (*registration)(Quillmar&);
    std::string source;
    std::string expected;
  };
  const Row rows[] = {
      {[](Quillmar& e) { e.RegisterFunction("f", Five, "m"); }, "module m { function f() { } }",
       "[ERROR] module function [m::f] is repeated definition"},
      {[](Quillmar& e) { e.RegisterQMClass("P", nullptr, nullptr, "m"); }, "module m { class P { } }",
       "[ERROR] module class [m::P] is repeated definition\n"},
      {[](Quillmar& e) { e.RegisterFunction("f", Five, nullptr); }, "function f() { }",
       "[ERROR] globe function [f] is repeated definition  [a.qm]"},
      {[](Quillmar& e) { e.RegisterQMClass("P", nullptr, nullptr, nullptr); }, "class P { }",
       "[ERROR] class [P] is repeated definition"},
  };
  for (const Row& row : rows) {
    MakeEngine();
    // The registration runs on the fresh engine before the script is loaded.
    row.registration(*engine);
    EXPECT_EQ(LoadAndLink({{"a.qm", row.source}}), row.expected) << row.source;
  }
}

// A module registered natively is extended, not replaced, by a script module of the same name.
TEST_F(LinkTest, AScriptModuleAddsToANativeModuleOfItsName) {
  ASSERT_TRUE(engine->RegisterFunction("g", Five, "m"));
  ASSERT_EQ(LoadAndLink({{"a.qm", "module m { var k = 2; function f() { return g() + k; } }\n"
                                  "function main() { print m::f(); print m::g(); }"}}),
            "");
  // Worked values: f returns g()+k = 5+2 = 7, and m::g still answers 5.
  EXPECT_EQ(Run("main"), "7\n5\n");
  ModuleCode* m = engine->Program().FindModule("m");
  ASSERT_NE(m, nullptr);
  // The module holds two functions: the native g and the script f.
  EXPECT_EQ(m->functions.size(), 2u);
  EXPECT_EQ(m->functions.at("f")->ownerModule, m);
  // Registration is closed once the engine runs.
  EXPECT_FALSE(engine->RegisterFunction("late", Five, nullptr));
}

// Each row runs on a fresh engine. The expected text names the class reported and the file it came
// from.
TEST_F(LinkTest, MissingParentAndParentCycles) {
  struct Row {
    std::string source;
    std::string expected;
  };
  const Row rows[] = {
      {"class B extends Nowhere { var x; }", "class:B can't find extends class:Nowhere [a.qm]"},
      // A class without an initialiser is named with the file it came from too.
      {"class B extends Nowhere { function f() { } }", "class:B can't find extends class:Nowhere [a.qm]"},
      {"class B extends Nowhere { }", "class:B can't find extends class:Nowhere [a.qm]"},
      {"class A extends A { }", "class:A extends class:A in a cycle [a.qm]"},
      {"class A extends B { }\nclass B extends A { }", "class:B extends class:A in a cycle [a.qm]"},
      {"class A extends C { }\nclass B extends A { }\nclass C extends B { }", "class:B extends class:A in a cycle [a.qm]"},
      // A cycle above a sound class is found from the sound one too.
      {"class A extends B { }\nclass B extends C { }\nclass C extends B { }", "class:C extends class:B in a cycle [a.qm]"},
  };
  for (const Row& row : rows) {
    MakeEngine();
    // A main function is appended to every source, so each row fails on its parent and nothing
    // else.
    EXPECT_EQ(LoadAndLink({{"a.qm", row.source + "\nfunction main() { }"}}), row.expected) << row.source;
  }
}

// b.qm is loaded before a.qm.
TEST_F(LinkTest, InitialiserOrderIsWhatRuns) {
  Write("lib/trace.qm", "function trace(t) { print t; return t; }");
  Write("b.qm", "import lib/trace;\nvar fromB = trace(\"file b\");\nmodule z { var v = trace(\"module z\"); }");
  Write("a.qm", "var fromA = trace(\"file a\");\nmodule m { var v = trace(\"module m\"); }\n"
                "module m { var w = trace(\"module m again\"); }\n"
                "@logger function logcfg() { print \"logger\"; }");
  // The expected trace shows the logger function first, then the LINKED callback, then all module
  // initialisers (m, m again, z), then file initialisers in key order: a before b, even though b
  // loaded first.
  ASSERT_TRUE(Load("b.qm")) << engine->GetLastErr();
  ASSERT_TRUE(Load("a.qm")) << engine->GetLastErr();
  // The state-change callbacks are told between the logger function and
  // the initialisers.
  ASSERT_TRUE(engine->RegisterStateChangeFunc([](IQuillmar*, QUILLMAR_STATE state) {
    if (state == QUILLMAR_STATE_LINKED) ConsolePrintWrite(CONSOLE_LOG_DEBUG, "test", "linked");
  }));
  // The print output during Link is captured so the order of initialisers can be checked.
  std::string printed;
  StartCapture(printed);
  const bool linked = Link();
  // Capture is turned off before the assertion, so a failed link does not leave it running.
  ConsoleLogSetCapture({});
  ASSERT_TRUE(linked) << engine->GetLastErr();
  EXPECT_EQ(printed, "logger\nlinked\nmodule m\nmodule m again\nmodule z\nfile a\nfile b\n");
}

// x's initialiser calls outer, which calls inner, which calls a function that does not exist. The
// link fails with that exception.
TEST_F(LinkTest, AThrowingInitialiserFailsTheLinkAndRestoresTheMode) {
  QuillmarVM3* vm = engine->GetVM();
  ASSERT_NE(vm, nullptr);
  // The interpreter's mode is saved here so the test can check the failed link gave it back.
  const int32_t before = vm->Mode();
  Write("a.qm", "function inner() { missing(); }\nfunction outer() { inner(); }\nvar x = outer();\n"
                "function main() { print \"never\"; }");
  ASSERT_TRUE(Load("a.qm"));
  EXPECT_FALSE(Link());
  // The exception's text, then one line per frame, innermost first.
  const std::vector<std::string> lines = KernelLines();
  ASSERT_GE(lines.size(), 4u);
  // Only the last four kernel lines are compared, because earlier lines may come before the
  // exception text.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"NotFindException:can't find 'missing'", "at inner [a.qm:1]",
                                      "at outer [a.qm:2]", "at _g_init [a.qm:3]"}));
  EXPECT_EQ(vm->Mode(), before);
  // The exception is cleared after the failed initialiser, and the engine still refuses a later
  // Link.
  EXPECT_EQ(vm->exception, nullptr);
  EXPECT_FALSE(Link());
  EXPECT_STREQ(engine->GetLastErr(), "vm is runing!!");
}

// One good load and one failed load: Link must refuse as a whole and merge nothing.
TEST_F(LinkTest, FailedLoadsAreNeverLinked) {
  Write("good.qm", "var g = 1;\nfunction main() { print g; }");
  Write("bad.qm", "function broken( { }");
  ASSERT_TRUE(Load("good.qm"));
  EXPECT_FALSE(Load("bad.qm"));
  EXPECT_FALSE(Link());
  EXPECT_STREQ(engine->GetLastErr(), "LinkScript err! a script file failed to compile");
  // Nothing was merged.
  EXPECT_TRUE(engine->Program().globals.empty());
  EXPECT_EQ(engine->Program().FindFunction("main"), nullptr);
}

// CompileScript is refused without discarding a.qm, which then links and runs.
TEST_F(LinkTest, CompileScriptRefusesAndKeepsWhatWasLoaded) {
  Write("a.qm", "var g = 7;\nfunction main() { print g; }");
  ASSERT_TRUE(Load("a.qm"));
  EXPECT_FALSE(engine->CompileScript("x", "y", "z"));
  EXPECT_STREQ(engine->GetLastErr(), "CompileScript is not supported");
  ASSERT_TRUE(Link()) << engine->GetLastErr();
  EXPECT_EQ(Run("main"), "7\n");
}

// The thread here never calls ThreadBegin, so both calls are refused with thread errors. loaded
// and linked start as true so that the refusal is visible.
TEST_F(LinkTest, LoadingAndLinkingNeedAnAttachedThread) {
  Write("a.qm", "function main() { }");
  bool loaded = true;
  bool linked = true;
  std::string loadError;
  std::string linkError;
  std::thread other([&] {
    loaded = engine->LoadScript("a.qm");
    loadError = engine->GetLastErr();
    linked = engine->LinkScript();
    linkError = engine->GetLastErr();
  });
  other.join();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(loadError, "thread err!! a.qm");
  EXPECT_FALSE(linked);
  EXPECT_EQ(linkError, "thread err!!");
  // The attached thread still loads and links.
  ASSERT_TRUE(Load("a.qm"));
  EXPECT_TRUE(Link()) << engine->GetLastErr();
}

// Four attached threads call LinkScript together: exactly one succeeds, and g's initialiser prints
// "init" once.
TEST_F(LinkTest, LinksRacingOnTwoThreadsLinkOnce) {
  Write("a.qm", "var g = once();\nfunction once() { print \"init\"; return 1; }");
  ASSERT_TRUE(Load("a.qm"));
  std::string printed;
  StartCapture(printed);
  std::atomic<int> linked{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // A thread that fails to attach counts as neither linked nor refused, so 1+3 also requires
      // all four threads to attach.
      if (engine->ThreadBegin() <= 0) return;
      (engine->LinkScript() ? linked : refused)++;
      engine->ThreadEnd(0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ConsoleLogSetCapture({});
  EXPECT_EQ(linked.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(printed, "init\n");
}

// A file without globals still links, leaving the global table empty.
TEST_F(LinkTest, AFileWithoutGlobalsAndAnEmptyProgramLink) {
  ASSERT_EQ(LoadAndLink({{"a.qm", "function main() { print 1; }"}}), "");
  EXPECT_EQ(Run("main"), "1\n");
  EXPECT_TRUE(engine->Program().globals.empty());
}

// Full passes run back to back while the link merges many globals: the
// global table they mark is never read while it grows.
TEST_F(LinkTest, FullPassesBesideTheMergeOfManyGlobals) {
  // 40 files of 50 globals give 2000 globals to merge.
  MakeEngine();
  Files files;
  std::string sum = "function main() { print 0";
  for (int32_t f = 0; f < 40; ++f) {
    std::string text;
    for (int32_t g = 0; g < 50; ++g) {
      const std::string name = "g" + std::to_string(f) + "_" + std::to_string(g);
      text += "var " + name + " = \"v\" + " + std::to_string(g) + ";\n";
      // Only each file's last global, "v"+49 = "v49" with length 3, enters the sum, so main prints
      // 40×3 = 120.
      if (g == 49) sum += " + strlen(" + name + ")";
    }
    files.emplace_back("f" + std::to_string(f) + ".qm", text);
  }
  files.emplace_back("main.qm", sum + "; }");
  QMObjectManager& collector = engine->ObjectManager();
  const int32_t before = collector.CompletedPasses();
  // Torture mode is turned on for the collector so passes run back to back.
  collector.SetTorture(true);
  collector.RequestGC();
  // Passes are under way before the link starts (the deadline only guards
  // against a hang).
  for (int32_t waited = 0; collector.CompletedPasses() <= before && waited < 120000; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(collector.CompletedPasses(), before);
  EXPECT_EQ(LoadAndLink(files), "");
  collector.SetTorture(false);
  EXPECT_EQ(Run("main"), "120\n");
}

}  // namespace QM_FILE_ID
}  // namespace
