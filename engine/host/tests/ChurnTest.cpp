// Loops that make and drop values run in bounded memory: the interpreter's
// own passes, paced by what its pools hand out, reclaim what a loop drops
// long before the collection thread's timers come round. Memory is measured
// by what the pools still list (strings with their text, objects), read by a
// native function the loop calls every few rounds; the timers can only make
// those figures smaller, so nothing here depends on timing.
#include <algorithm>
#include <cstdint>
#include <string>

#include "AllocationPacer.h"
#include "ClassObject.h"
#include "EngineFixture.h"
#include "FreeList.h"
#include "QMObjectHandle.h"
#include "QMString.h"

namespace {
namespace QM_FILE_ID {

// The largest figures the probe saw during one run.
struct Peaks {
  int32_t strings = 0;
  int64_t stringBytes = 0;  // text bytes of the listed strings
  int32_t objects = 0;      // young and old
  int32_t handles = 0;      // handed out and not back in the free list
  int32_t probes = 0;
};

Peaks g_peaks;

IQMObject* Probe(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  QuillmarVM3* vm = static_cast<Quillmar*>(engine)->GetVM();
  int64_t bytes = 0;
  for (const QMString* s = vm->stringPool.YoungList().Head(); s != nullptr; s = s->Next()) bytes += s->GetLength();
  g_peaks.strings = std::max(g_peaks.strings, vm->stringPool.Count());
  g_peaks.stringBytes = std::max(g_peaks.stringBytes, bytes);
  g_peaks.objects =
      std::max(g_peaks.objects, vm->objectPool.YoungList().Count() + vm->objectPool.OldList().Count());
  const FreeList<QMObjectHandle>& free = vm->handlePool.Free();
  g_peaks.handles = std::max(g_peaks.handles, free.MadeTotal() - free.DeletedTotal() - free.FreeCount());
  ++g_peaks.probes;
  return nullptr;
}

struct ChurnCase {
  const char* what;
  int32_t level;      // memory level
  const char* body;   // main's body; calls probe() now and then
  int32_t probes;     // calls of probe() the body makes
};

// Every loop makes several times more than the bounds below, so without the
// paced passes each of them fails.
const ChurnCase kCases[] = {
    {"a string built one character at a time", 5,
     "var s = \"\";\n"
     "for (var i = 0; i < 24000; i++) { s = s + \"x\"; if (i % 100 == 0) { probe(); } }\n",
     240},
    {"the same at the lowest memory level", 1,
     "var s = \"\";\n"
     "for (var i = 0; i < 24000; i++) { s = s + \"x\"; if (i % 100 == 0) { probe(); } }\n",
     240},
    {"small arrays made and dropped", 5,
     "var i = 0;\n"
     "while (i < 400000) { var a = [i, i + 1]; i++; if (i % 1000 == 0) { probe(); } }\n",
     400},
    {"script objects made and dropped", 1,
     "for (var i = 0; i < 200000; i++) { var p = new Pair(i, i); if (i % 1000 == 0) { probe(); } }\n",
     200},
    {"arrays of many elements made and dropped", 5,
     "for (var i = 0; i < 6000; i++) {\n"
     "    var a = new Array();\n"
     "    for (var j = 0; j < 200; j++) { a.add(j); }\n"
     "    if (i % 20 == 0) { probe(); }\n"
     "}\n",
     300},
    {"distinct short strings", 5,
     "for (var i = 0; i < 400000; i++) { var k = \"key\" + i; if (i % 1000 == 0) { probe(); } }\n",
     400},
};

class ChurnTest : public EngineFixture {};

TEST_F(ChurnTest, LoopsThatDropWhatTheyMakeStayBounded) {
  for (const ChurnCase& churn : kCases) {
    SCOPED_TRACE(churn.what);
    MakeEngine(static_cast<uint32_t>(churn.level));
    ASSERT_TRUE(engine->RegisterFunction("probe", Probe, nullptr));
    ASSERT_EQ(LoadAndLink({{"churn.qm", std::string("class Pair {\n"
                                                    "    var a; var b;\n"
                                                    "    function Pair(x, y) { a = x; b = y; }\n"
                                                    "}\n"
                                                    "function main() {\n") +
                                            churn.body + "}\n"}}),
              "");
    g_peaks = {};
    EXPECT_EQ(Run("main"), "");
    EXPECT_EQ(g_peaks.probes, churn.probes);

    // What one period may hand out is the level's budget: dropped values are
    // freed by the second pass after they were dropped, so about two
    // budgets' worth is listed at most (a third for slack).
    const int64_t bound = 3 * AllocationPacer::FloorOfLevel(churn.level);
    const int64_t stringWeight = static_cast<int64_t>(sizeof(QMString)) + AllocationPacer::kStringOverhead;
    const int64_t objectWeight = static_cast<int64_t>(sizeof(ClassObject)) + AllocationPacer::kObjectOverhead;
    EXPECT_LE(g_peaks.stringBytes, bound);
    EXPECT_LE(g_peaks.strings, bound / stringWeight);
    EXPECT_LE(g_peaks.objects, bound / objectWeight);
    const int64_t handleWeight = static_cast<int64_t>(sizeof(QMObjectHandle)) + AllocationPacer::kHandleOverhead;
    EXPECT_LE(g_peaks.handles, bound / handleWeight);
  }
}

}  // namespace QM_FILE_ID
}  // namespace
