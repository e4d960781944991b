// Cyclic garbage of every container kind comes back through a full pass: a
// script makes values that hold themselves (or each other) through an Array,
// a List, a Map, a Map parsed from JSON text, objects of a script class, a
// Json view inside such a cycle, an Event that keeps its data, and a method
// value bound to the object that holds it; then it drops them. The
// reference-counting passes alone cannot free any of it; a full pass, asked
// for by the host while the script's thread stands outside the engine (as it
// does in a long native wait), must give back every object, handle and
// string text, which is counted in the pools, never timed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "EngineFixture.h"
#include "Eventually.h"
#include "GatedStarts.h"
#include "EngineTeardown.h"
#include "GCShared.h"
#include "QMObjectManager.h"
#include "QuillmarVM3.h"

namespace {
namespace QM_FILE_ID {

constexpr int32_t kRounds = 200;

// What the pools hold once the passes of the calling thread's interpreter
// free nothing more.
struct Live {
  int32_t objects = 0;
  int32_t handles = 0;      // handles neither free nor deleted, every pool
  int64_t stringBytes = 0;  // text of the strings listed, every pool
  bool operator==(const Live&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Live& live) {
  return out << "objects " << live.objects << ", handles " << live.handles << ", string bytes "
             << live.stringBytes;
}

class CyclicGarbageTest : public EngineFixture {
 protected:
  // Counted in kernel mode, so that the thread's pools are its own.
  Live Count() {
    const int32_t mode = engine->ThreadKernelModeBegin();
    QuillmarVM3* vm = engine->GetVM();
    Live live;
    live.objects = ObjectsListedAfterPasses(vm);
    for (int pass = 0; pass < 2; ++pass) vm->stringPool.RunStringGC();
    for (QMString* s = vm->stringPool.YoungList().Head(); s != nullptr; s = s->Next()) live.stringBytes += s->GetLength();
    const auto& own = vm->handlePool.Free();
    live.handles = own.MadeTotal() - own.DeletedTotal() - own.FreeCount();
    engine->ThreadModeEnd(mode);

    QMObjectManager& collector = engine->ObjectManager();
    // Strings join the collector's lists only when an interpreter ends.
    const GCStatistics shared = collector.Totals();
    live.objects += static_cast<int32_t>(shared.young + shared.old);
    live.handles += static_cast<int32_t>(shared.handlesMade - shared.handlesDeleted - shared.handlesFree);
    return live;
  }

  // Asks for a full pass and waits until one has completed (the deadline
  // only guards against a hang).
  void FullPass() {
    QMObjectManager& collector = engine->ObjectManager();
    const int32_t before = collector.CompletedPasses();
    collector.RequestGC();
    for (int32_t waited = 0; collector.CompletedPasses() <= before && waited < 240000; waited += 5) {
      Platform::m_pThis->Sleep(5);
    }
    ASSERT_GT(collector.CompletedPasses(), before) << "no full pass completed";
  }
};

const std::string kScript =
    "var g_rounds = " + std::to_string(kRounds) + ";\n"
    "class Node {\n"
    "    var next; var other;\n"
    "    function Node() { }\n"
    "    function touch() { return 1; }\n"
    "}\n"
    "class Wide {\n"
    "    var a; var b; var c;\n"
    "    function Wide() { }\n"
    "}\n"
    "function arrays() { for (var i = 0; i < g_rounds; i++) { var a = [i, \"array \" + i]; a[0] = a; } }\n"
    "function lists() {\n"
    "    for (var i = 0; i < g_rounds; i++) { var l = new List(); l.addLast(\"list \" + i); l.addLast(l); }\n"
    "}\n"
    "function maps() {\n"
    "    for (var i = 0; i < g_rounds; i++) { var m = new Map(); m.set(\"key \" + i, m); m[i] = [m]; }\n"
    "}\n"
    "function parsed() {\n"
    "    for (var i = 0; i < g_rounds; i++) {\n"
    "        var m = json::parseJsonString(\"{\\\"a\\\": [1, 2, {\\\"b\\\": \\\"parsed\\\"}]}\");\n"
    "        m[\"a\"].add(m);\n"
    "    }\n"
    "}\n"
    "function objects() {\n"
    "    for (var i = 0; i < g_rounds; i++) {\n"
    "        var a = new Node(); var b = new Node(); a.next = b; b.next = a; b.other = \"node \" + i;\n"
    "        var view = new Json(\"{\\\"v\\\": [1, 2]}\"); a.other = [view, view.get(\"v\")];\n"
    "    }\n"
    "}\n"
    "function events() {\n"
    "    for (var i = 0; i < g_rounds; i++) { var e = new Event(); var holder = new Node(); holder.next = e; e.endWait(holder); }\n"
    "}\n"
    "function wide() {\n"
    "    for (var i = 0; i < g_rounds; i++) { var w = new Wide(); var n = new Node(); w.c = n; n.other = w; w.a = \"wide \" + i; }\n"
    "}\n"
    "function methods() {\n"
    "    for (var i = 0; i < g_rounds; i++) { var a = new Node(); a.next = a.touch; a.other = [a.touch, \"bound \" + i]; }\n"
    "}\n";

struct Kind {
  const char* function;
  int32_t objectsPerRound;  // at least this many objects stay listed per round
};

TEST_F(CyclicGarbageTest, EveryContainerKindsCycleComesBackThroughAFullPass) {
  ASSERT_EQ(LoadAndLink({{"cycles.qm", kScript}}), "");
  const Kind kinds[] = {{"arrays", 1}, {"lists", 1}, {"maps", 2},   {"parsed", 3},
                        {"objects", 4}, {"events", 2}, {"methods", 2}, {"wide", 2}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.function);
    FullPass();
    const Live before = Count();
    ASSERT_EQ(Run(kind.function), "");
    // The counting passes free none of it: every cycle holds itself.
    const Live garbage = Count();
    EXPECT_GE(garbage.objects, before.objects + kRounds * kind.objectsPerRound);
    FullPass();
    EXPECT_EQ(Count(), before);
  }
}

// With the full timer at its longest, only the growth of the pools can start
// a pass: a loop that makes more self-holding arrays than the lowest memory
// level's floor must see one complete, and then everything came back. The
// same holds when the collection thread's first step comes only after the
// loop (a loaded machine may start it that late): what the loop told it
// meanwhile still counts.
TEST_F(CyclicGarbageTest, GrowingPoolsStartAFullPassWithoutTheTimer) {
  for (const bool lateCollector : {false, true}) {
    SCOPED_TRACE(lateCollector ? "the collection thread starts after the loop" : "the collection thread starts at once");
    DropEngine();
    GatedStartPlatform gate;
    if (!lateCollector) gate.Open();
    engine = new Quillmar();
    engine->SetRoot(root.c_str());
    engine->SetMemeryOptimizeLevel(1);
    engine->SetFullGCTime(86400);
    attached = engine->ThreadBegin() > 0;
    ASSERT_TRUE(attached);
    ASSERT_GT(gate.Made(), 0) << "the first ThreadBegin starts the collection thread";
    const int64_t floor = GCShared::FullPassFloor(1);
    ASSERT_EQ(RunMainBody("for (var i = 0; i < " + std::to_string(2 * floor) +
                          "; i++) { var a = [i, null]; a[1] = a; }"),
              "");
    gate.Open();
    QMObjectManager& collector = engine->ObjectManager();
    EXPECT_TRUE(Eventually([&] { return collector.CompletedPasses() > 0; }))
        << "the pools' growth started no full pass";
    FullPass();  // what the loop made after the growth pass
    EXPECT_EQ(Count(), Live{});
    DropEngine();  // its threads use the gate's platform to their end
  }
}

}  // namespace QM_FILE_ID
}  // namespace
