// The debugger core on one thread: the break-point table, the call stacks
// that the hooks keep (balanced whatever mix of lines and frames arrives),
// and the run commands at the engine's initial stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DebugEngine.h"
#include "FunctionCode.h"

namespace {
namespace QM_FILE_ID {

using BreakPointTable = std::map<std::string, std::vector<int32_t>>;

TEST(DebugCoreTest, BreakPointTableKeepsOneEntryPerLineAndClearsByRule) {
  struct Case {
    const char* what;
    std::function<void(QMDebug&)> act;
    BreakPointTable expected;
  };
  // Paths have backslashes turned into slashes before the duplicate check, so both C: spellings
  // land on one entry, while a differing case stays a separate key; BreakPoints returns a
  // std::map, which orders "/X/A.qm" before "/x/a.qm".
  const std::vector<Case> cases = {
      {"backslashes read as slashes", [](QMDebug& d) { d.AddBreakPoint("C:\\x\\a.qm", 3); },
       {{"C:/x/a.qm", {3}}}},
      {"adding twice keeps one",
       [](QMDebug& d) {
         d.AddBreakPoint("/x/a.qm", 3);
         d.AddBreakPoint("/x/a.qm", 3);
         d.AddBreakPoint("C:\\x\\a.qm", 3);
         d.AddBreakPoint("C:/x/a.qm", 3);
       },
       {{"/x/a.qm", {3}}, {"C:/x/a.qm", {3}}}},
      {"lines kept in the order added", [](QMDebug& d) {
         d.AddBreakPoint("/x/a.qm", 9);
         d.AddBreakPoint("/x/a.qm", 2);
       },
       {{"/x/a.qm", {9, 2}}}},
      {"paths are case-sensitive",
       [](QMDebug& d) {
         d.AddBreakPoint("/x/a.qm", 1);
         d.AddBreakPoint("/X/A.qm", 1);
       },
       {{"/X/A.qm", {1}}, {"/x/a.qm", {1}}}},
      {"clearing with an empty path removes all",
       [](QMDebug& d) {
         d.AddBreakPoint("/x/a.qm", 1);
         d.AddBreakPoint("/x/b.qm", 2);
         // A path of length zero or one clears the whole table rather than one file, and a cleared
         // path is normalised like an added one.
         d.ClearBreakPoint("");
       },
       {}},
      {"clearing with a one-character path removes all",
       [](QMDebug& d) {
         d.AddBreakPoint("/x/a.qm", 1);
         d.AddBreakPoint("/x/b.qm", 2);
         d.ClearBreakPoint("a");
       },
       {}},
      {"clearing one path keeps the others",
       [](QMDebug& d) {
         d.AddBreakPoint("/x/a.qm", 1);
         d.AddBreakPoint("/x/b.qm", 2);
         d.ClearBreakPoint("\\x\\a.qm");
       },
       {{"/x/b.qm", {2}}}},
      {"clearing an unknown path changes nothing",
       [](QMDebug& d) {
         d.AddBreakPoint("/x/a.qm", 1);
         d.ClearBreakPoint("/x/unknown.qm");
         d.ClearBreakPoint("/X/A.qm");
       },
       {{"/x/a.qm", {1}}}},
  };
  PlatformLiunx::GetPlatform();  // the debugger's lock is a platform lock
  for (const Case& c : cases) {
    QMDebug debug(0, nullptr);
    c.act(debug);
    EXPECT_EQ(debug.BreakPoints(), c.expected) << c.what;
  }
}

TEST(DebugCoreTest, AnyRunCommandReleasesTheInitialStop) {
  // Each command gets a fresh engine, since one release leaves the debugger running; the empty
  // sink shows that leaving the initial stop sends no frame.
  for (void (QMDebug::*command)() : {&QMDebug::BreakGo, &QMDebug::BreakNext, &QMDebug::BreakStep,
                                      &QMDebug::BreakStepOut}) {
    DebugEngine t;
    EXPECT_TRUE(t.debug->Paused()) << "the engine starts stopped";
    (t.debug->*command)();
    EXPECT_FALSE(t.debug->Paused());
    EXPECT_EQ(t.debug->StoppedInterpreter(), nullptr);
    EXPECT_TRUE(t.sink.Kinds().empty());
  }
}

// The call stack the hooks build for one interpreter, as (call line,
// function) pairs, outermost first.
using Shown = std::vector<std::pair<int32_t, FunctionCode*>>;

Shown Show(QMDebug& debug, QuillmarVM3* vm) {
  Shown shown;
  // Each frame is reduced to its call line and function, outermost first as Frames returns them.
  for (const DebugFrameRecord& frame : debug.Frames(vm)) shown.emplace_back(frame.callLine, frame.function);
  return shown;
}

TEST(DebugCoreTest, LinesTravelWithTheirFramesWhateverArrivesUnbalanced) {
  FunctionCode outer("a.qm", "/r/a.qm", nullptr, "outer");
  FunctionCode inner("a.qm", "/r/a.qm", nullptr, "inner");
  struct Case {
    const char* what;
    std::function<void(QMDebug&, QuillmarVM3*)> act;
    int32_t depth;
    Shown shown;
  };
  // PushFuncLine leaves a pending line that the next PushFunc takes as the new frame's call line;
  // a frame pushed with nothing pending gets 0, and a pending line with no frame after it adds
  // nothing to the depth.
  const std::vector<Case> cases = {
      {"line only: no frame", [&](QMDebug& d, QuillmarVM3* vm) { d.PushFuncLine(vm, 5); }, 0, {}},
      {"frame only: call line 0", [&](QMDebug& d, QuillmarVM3* vm) { d.PushFunc(vm, &outer, nullptr, nullptr); },
       1, {{0, &outer}}},
      {"line then frame",
       [&](QMDebug& d, QuillmarVM3* vm) {
         d.PushFuncLine(vm, 5);
         d.PushFunc(vm, &outer, nullptr, nullptr);
       },
       1, {{5, &outer}}},
      {"a line is taken by one frame only",
       [&](QMDebug& d, QuillmarVM3* vm) {
         d.PushFuncLine(vm, 5);
         d.PushFunc(vm, &outer, nullptr, nullptr);
         d.PushFunc(vm, &inner, nullptr, nullptr);
       },
       2, {{5, &outer}, {0, &inner}}},
      {"a frame pushed and popped without a line leaves the outer lines",
       [&](QMDebug& d, QuillmarVM3* vm) {
         // A pending 0 keeps outer's call line at 0 like a frame with none, while 7 goes to inner;
         // the three extra frames then push and pop with no line and must leave both untouched.
         d.PushFuncLine(vm, 0);
         d.PushFunc(vm, &outer, nullptr, nullptr);
         d.PushFuncLine(vm, 7);
         d.PushFunc(vm, &inner, nullptr, nullptr);
         for (int k = 0; k < 3; ++k) {
           d.PushFunc(vm, &outer, nullptr, nullptr);
           d.PopFuc(vm);
         }
       },
       2, {{0, &outer}, {7, &inner}}},
      {"pops on an empty stack do nothing",
       [&](QMDebug& d, QuillmarVM3* vm) {
         // Pops with no frame to remove are ignored: the depth afterwards is just the one frame
         // pushed, and that frame still takes its line.
         d.PopFuc(vm);
         d.PopFuc(vm);
         d.PushFuncLine(vm, 4);
         d.PushFunc(vm, &outer, nullptr, nullptr);
       },
       1, {{4, &outer}}},
      {"1,100 nested pushes then pops",
       [&](QMDebug& d, QuillmarVM3* vm) {
         d.PushFunc(vm, &outer, nullptr, nullptr);
         for (int32_t k = 0; k < 1100; ++k) {
           d.PushFuncLine(vm, k + 1);
           d.PushFunc(vm, &inner, nullptr, nullptr);
         }
         EXPECT_EQ(d.Depth(vm), 1101);
         EXPECT_EQ(d.Frames(vm).size(), static_cast<size_t>(VMDebugInfo::kMaxFrames)) << "counted, not stored";
         EXPECT_EQ(d.Frames(vm).back().callLine, VMDebugInfo::kMaxFrames - 1);
         // Popping all 1100 inner frames, including those never stored, must return to the outer
         // frame alone.
         for (int32_t k = 0; k < 1100; ++k) d.PopFuc(vm);
       },
       1, {{0, &outer}}},
  };
  for (const Case& c : cases) {
    DebugEngine t;
    t.Attach();
    QuillmarVM3* vm = t.engine->GetVM();
    c.act(*t.debug, vm);
    EXPECT_EQ(t.debug->Depth(vm), c.depth) << c.what;
    EXPECT_EQ(Show(*t.debug, vm), c.shown) << c.what;
  }
}

// ---- a host thread calling a native function that calls back into script ----

QMDebug* g_debug = nullptr;
// Probe fills these from inside t.Call on the test thread, and the test reads them after each call
// returns.
std::vector<DebugFrameRecord> g_seen;  // the stack inside the last probe call
int32_t g_probes = 0;

IQMObject* Probe(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  g_seen = g_debug->Frames(static_cast<Quillmar*>(engine)->GetVM());
  ++g_probes;
  return nullptr;
}

IQMObject* Outer(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  // A native function re-entering script: cb runs inside outer's frame, and the object it returns,
  // if any, is released because Outer passes nothing back.
  IQMObject* result = engine->CallQMFunc("cb", 0);
  if (result != nullptr) engine->ReleaseQMObject(result);
  return nullptr;
}

TEST(DebugCoreTest, NativeEntryFromTheHostKeepsTheStackBalancedAndItsLinesRight) {
  DebugEngine t;
  t.Attach();
  ASSERT_TRUE(t.engine->RegisterFunction("probe", Probe, nullptr));
  ASSERT_TRUE(t.engine->RegisterFunction("outer", Outer, nullptr));
  t.Write("t.qm",
          "function cb() {\n"         // 1
          "    var a = 1;\n"          // 2
          "    return helper(a);\n"   // 3
          "}\n"                       // 4
          "function helper(v) {\n"    // 5
          "    var w = v + 1;\n"      // 6
          "    probe();\n"            // 7
          "    return w;\n"           // 8
          "}\n");
  ASSERT_TRUE(t.Load("t.qm")) << t.engine->GetLastErr();
  // The initial stop is released before linking, which waits on it.
  t.debug->BreakGo();
  ASSERT_TRUE(t.Link()) << t.engine->GetLastErr();
  g_debug = t.debug;
  g_probes = 0;
  QuillmarVM3* vm = t.engine->GetVM();
  // The depth before the loop; after 10000 host entries it must be the same, with no frame left
  // behind per call.
  const int32_t start = t.debug->Depth(vm);
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {0, "outer"}, {0, "cb"}, {3, "helper"}, {7, "probe"}};
  for (int k = 0; k < 10000; ++k) {
    t.Call("outer");
    // Checking the first and the last call shows the stack and its lines did not drift across the
    // 10000 entries.
    if (k == 0 || k == 9999) {
      std::vector<std::pair<int32_t, std::string>> seen;
      for (const DebugFrameRecord& frame : g_seen) seen.emplace_back(frame.callLine, frame.function->name);
      EXPECT_EQ(seen, expected) << "call " << k;
    }
  }
  EXPECT_EQ(g_probes, 10000);
  EXPECT_EQ(t.debug->Depth(vm), start);
  g_debug = nullptr;
}

}  // namespace QM_FILE_ID
}  // namespace
