// Four script threads add and set cells on two sheets of one workbook, each
// through its own sheet and cell objects, while a fifth saves the workbook
// as CSV over and over. The workbook's mutex keeps its maps whole: every cell
// is there afterwards with its last value.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ModuleHost.h"
#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

// The script under test. open makes one workbook with two sheets. Each worker uses sheet worker %
// 2 and writes only position (i, worker), so workers 0 and 2 share a sheet but never a cell. Each
// value is unique to its cell: worker 3, round 7 stores 300007. check rereads all 4 × 1000 cells
// and counts the ones that are missing or wrong.
constexpr const char* kScript = R"qm(import QMExcel.code;
var shared = null;
function open() {
    shared = new Excel();
    shared.addWorksheet("even");
    shared.addWorksheet("odd");
    return 0;
}
function work(worker, rounds) {
    var sheet = shared.getWorksheet(worker % 2);
    var wrong = 0;
    for (var i = 0; i < rounds; i++) {
        var cell = sheet.addCell(i, worker);
        if (!cell.set(worker * 100000 + i)) wrong++;
        if (sheet.getCell(i, worker).getInt() != worker * 100000 + i) wrong++;
    }
    return wrong;
}
function saveLoop(path, rounds) {
    var failed = 0;
    for (var i = 0; i < rounds; i++) {
        if (!shared.save(path)) failed++;
    }
    return failed;
}
function check(rounds) {
    var wrong = 0;
    for (var worker = 0; worker < 4; worker++) {
        var sheet = shared.getWorksheet(worker % 2);
        for (var i = 0; i < rounds; i++) {
            var cell = sheet.getCell(i, worker);
            if (cell == null || cell.getInt() != worker * 100000 + i) wrong++;
        }
    }
    return wrong;
}
function main() { return 0; }
)qm";

// Turns a call's integer result into decimal text and releases the result. A null result gives "no
// result", so a failed call fails the comparison with "0" instead of crashing.
std::string IntResult(IQuillmar* engine, IQMObject* result) {
  std::string text = result != nullptr ? std::to_string(result->IntVal()) : "no result";
  if (result != nullptr) engine->ReleaseQMObject(result);
  return text;
}

TEST(ExcelModuleThreads, FourWritersAndASaverShareOneWorkbook) {
  ScratchDir dir("qm-excel-threads");
  ASSERT_TRUE(dir.Made());
  const std::string path = dir.Path("shared.csv");
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // The workbook and both sheets must exist before any thread starts, because work and saveLoop
  // read the shared variable without creating it.
  ASSERT_EQ(host.Call("open", {}), "<type 1>");
  constexpr int kWriters = 4;
  constexpr int kRounds = 1000;
  // One slot per thread. Slots 0 to 3 hold the writers' counts and slot 4 holds the saver's. Each
  // thread writes only its own slot, and the main thread reads the slots only after every join.
  std::vector<std::string> results(kWriters + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t <= kWriters; ++t) {
    // Capturing host, results and path by reference holds only because every thread is joined
    // before they go out of scope. t is captured by value, so each thread keeps its own index.
    threads.emplace_back([&host, &results, &path, t] {
      IQuillmar* engine = host.engine;
      // A thread that cannot attach returns with its slot left empty, which fails that thread's
      // expectation.
      if (engine->ThreadBegin() <= 0) return;
      if (t < kWriters) {
        // The arguments are created on the attached thread and released only after the call
        // returns.
        IQMObject* args[] = {engine->CreateQMObject(int32_t{t}), engine->CreateQMObject(int32_t{kRounds})};
        results[t] = IntResult(engine, engine->CallQMFunc("work", args, 2));
        for (IQMObject* arg : args) engine->ReleaseQMObject(arg);
      } else {
        // The saver writes the same file 50 times while the writers run, so each save reads both
        // sheets mid-update.
        IQMObject* args[] = {engine->CreateQMObject(path.c_str()), engine->CreateQMObject(int32_t{50})};
        results[t] = IntResult(engine, engine->CallQMFunc("saveLoop", args, 2));
        for (IQMObject* arg : args) engine->ReleaseQMObject(arg);
      }
      // Detaches from the engine before the thread ends, matching the ThreadBegin above.
      engine->ThreadEnd(0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Writers report mismatches seen right after their own writes, and the saver reports failed
  // saves. Every one of these counts must be 0.
  for (int t = 0; t <= kWriters; ++t) EXPECT_EQ(results[t], "0") << "thread " << t;
  IQMObject* rounds = host.engine->CreateQMObject(int32_t{kRounds});
  // A single argument is passed as an array of one pointer.
  EXPECT_EQ(IntResult(host.engine, host.engine->CallQMFunc("check", &rounds, 1)), "0");
  host.engine->ReleaseQMObject(rounds);
}

}  // namespace QM_FILE_ID
}  // namespace
