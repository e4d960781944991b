// Stepping on the real engine: scripts compiled and run by the engine on
// threads of their own, the debugger's run commands called from the test's
// thread in answer to each break frame the capturing sink receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Platform.h"

#include "DebugEngine.h"

namespace {
namespace QM_FILE_ID {

enum class Command { kGo, kNext, kStep, kOut };

void Apply(QMDebug* debug, Command command) {
  switch (command) {
    case Command::kGo: debug->BreakGo(); break;
    case Command::kNext: debug->BreakNext(); break;
    case Command::kStep: debug->BreakStep(); break;
    case Command::kOut: debug->BreakStepOut(); break;
  }
}

// (function, line) of a break.
struct Stop {
  std::string function;
  int32_t line;
  bool operator==(const Stop&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Stop& stop) { return out << stop.function << ":" << stop.line; }

// Runs function on a thread of its own; every break is answered with the
// next command of plan (continue once the plan is used up). Answers the
// breaks in order; result receives the function's int result.
std::vector<BreakFrame> Drive(DebugEngine& t, const char* function, const std::vector<Command>& plan,
                              int32_t* result = nullptr) {
  std::atomic<bool> done{false};
  std::atomic<int32_t> threadId{0};
  int32_t returned = 0;
  std::thread runner([&] {
    EXPECT_GT(t.engine->ThreadBegin(), 0);
    threadId = t.OwnThreadId();
    returned = t.Call(function);
    t.engine->ThreadEnd(0);
    done = true;
  });
  std::vector<BreakFrame> breaks;
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<BreakFrame> frame = t.sink.NextBreak(std::chrono::milliseconds(20));
    if (!frame) {
      if (done) break;
      continue;
    }
    EXPECT_TRUE(t.debug->Paused()) << "a stopped engine stays stopped until the command";
    EXPECT_EQ(frame->path, t.Path(frame->file)) << *frame;
    EXPECT_EQ(frame->threadId, threadId.load()) << *frame;
    breaks.push_back(*frame);
    Apply(t.debug, breaks.size() <= plan.size() ? plan[breaks.size() - 1] : Command::kGo);
  }
  if (!done) {
    ADD_FAILURE() << "the script did not end";
    t.debug->ClearBreakPoint("");
    t.debug->BreakGo();
  }
  runner.join();
  if (result != nullptr) *result = returned;
  return breaks;
}

std::vector<Stop> Stops(const std::vector<BreakFrame>& breaks) {
  std::vector<Stop> stops;
  for (const BreakFrame& frame : breaks) stops.push_back({frame.function, frame.line});
  return stops;
}

constexpr char kSteps[] =
    "function add(a, b) {\n"        // 1
    "    var s = a + b;\n"          // 2
    "    return s;\n"               // 3
    "}\n"                           // 4
    "function main() {\n"           // 5
    "    var x = 1;\n"              // 6
    "    var y = add(x, 2);\n"      // 7
    "    var z = y + 1;\n"          // 8
    "    return z;\n"               // 9
    "}\n"                           // 10
    "function loop() {\n"           // 11
    "    var t = 0;\n"              // 12
    "    for (var i = 0; i < 3; i++) {\n"  // 13
    "        t += i;\n"             // 14
    "    }\n"                       // 15
    "    return t;\n"               // 16
    "}\n"                           // 17
    "class Counter {\n"             // 18
    "    var n = 0;\n"              // 19
    "    function bump() {\n"       // 20
    "        n = n + 1;\n"          // 21
    "        return n;\n"           // 22
    "    }\n"                       // 23
    "}\n"                           // 24
    "function useCounter() {\n"     // 25
    "    var c = new Counter();\n"  // 26
    "    return c.bump();\n"        // 27
    "}\n"                           // 28
    "function tail() {\n"           // 29
    "    var k = 1;\n"              // 30
    "    return k + 1;\n"           // 31
    "}\n"                           // 32
    "function spin() {\n"           // 33
    "    var t = 0;\n"              // 34
    "    for (var i = 0; i < 6; i++) {\n"  // 35
    "        t += i;\n"             // 36
    "    }\n"                       // 37
    "    return t;\n"               // 38
    "}\n"                           // 39
    "function split() {\n"          // 40
    "    var a = 2;\n"              // 41
    "    var b = 3;\n"              // 42
    "    var c = a +\n"             // 43
    "        b;\n"                  // 44
    "    return c;\n"               // 45
    "}\n"                           // 46
    "class Pt {\n"                  // 47
    "    var x = 1;\n"              // 48
    "    var v = 2;\n"              // 49
    "}\n"                           // 50
    "function msplit() {\n"         // 51
    "    var p = new Pt();\n"       // 52
    "    p.x = p.x +\n"             // 53
    "        p.v;\n"                // 54
    "    if (p.x >=\n"              // 55
    "        3) p.x = p.x - 3;\n"   // 56
    "    return p.x;\n"             // 57
    "}\n"                           // 58
    "function sink(n) {\n"          // 59
    "    if (n > 0) return sink(n - 1);\n"  // 60
    "    var m = null;\n"           // 61
    "    return m.x;\n"             // 62
    "}\n"                           // 63
    "function guarded() {\n"        // 64
    "    var r = 0;\n"              // 65
    "    try {\n"                   // 66
    "        r = sink(3);\n"        // 67
    "    } catch (e) {\n"           // 68
    "        r = 5;\n"              // 69
    "    }\n"                       // 70
    "    return r;\n"               // 71
    "}\n"                           // 72
    "function deep(n) {\n"          // 73
    "    if (n > 0) {\n"            // 74
    "        var d = deep(n - 1);\n"  // 75
    "        return d + 1;\n"       // 76
    "    }\n"                       // 77
    "    return 0;\n"               // 78
    "}\n"                           // 79
    "function recurse() {\n"        // 80
    "    return deep(3);\n"         // 81
    "}\n"                           // 82
    "function chain() {\n"          // 83
    "    var a = 2;\n"              // 84
    "    var b = 3;\n"              // 85
    "    var c = (a * b) ^\n"       // 86
    "        (a + b) %\n"           // 87
    "        7;\n"                  // 88
    "    return c + a * b - 1;\n"   // 89
    "}\n";                          // 90

// outer's call of inner stands on line 3, and so does inner's first
// statement (in another file).
constexpr char kOuter[] =
    "function outer() {\n"          // 1
    "    var r = 0;\n"              // 2
    "    r = inner();\n"            // 3
    "    return r;\n"               // 4
    "}\n";                          // 5
constexpr char kInner[] =
    "// inner's first statement is on line 3\n"  // 1
    "function inner() {\n"          // 2
    "    var q = 1;\n"              // 3
    "    q = q + 1;\n"              // 4
    "    return q;\n"               // 5
    "}\n";                          // 6

class SteppingTest : public ::testing::Test {
 protected:
  void SetUp() override { t.Prepare({{"t.qm", kSteps}, {"outer.qm", kOuter}, {"inner.qm", kInner}}); }
  void Break(const char* file, int32_t line) { t.debug->AddBreakPoint(t.Path(file).c_str(), line); }
  DebugEngine t;
};

TEST_F(SteppingTest, RunCommandsStopWhereTheirRulesSay) {
  using C = Command;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int32_t>> breakPoints;
    const char* function;
    std::vector<Command> plan;  // continue once used up
    std::vector<Stop> stops;
  };
  const std::vector<Case> cases = {
      {"step into enters the callee and leaves it for the caller's next line",
       {{"t.qm", 6}}, "main", {C::kStep, C::kStep, C::kStep, C::kStep, C::kStep, C::kStep},
       {{"main", 6}, {"main", 7}, {"add", 2}, {"add", 3}, {"main", 8}, {"main", 9}}},
      {"step over does not stop inside the callee",
       {{"t.qm", 6}}, "main", {C::kNext, C::kNext, C::kNext, C::kNext},
       {{"main", 6}, {"main", 7}, {"main", 8}, {"main", 9}}},
      {"step over stops inside the callee at a break point, and steps on from there",
       {{"t.qm", 7}, {"t.qm", 3}}, "main", {C::kNext, C::kNext},
       {{"main", 7}, {"add", 3}, {"main", 8}}},
      {"step out stops at the caller's next line",
       {{"t.qm", 2}}, "main", {C::kOut}, {{"add", 2}, {"main", 8}}},
      {"step out of the outermost frame runs to the end",
       {{"t.qm", 8}}, "main", {C::kOut}, {{"main", 8}}},
      {"continue runs to the next break point",
       {{"t.qm", 6}, {"t.qm", 3}}, "main", {}, {{"main", 6}, {"add", 3}}},
      {"a break point in a loop body fires every iteration",
       {{"t.qm", 14}}, "loop", {}, {{"loop", 14}, {"loop", 14}, {"loop", 14}}},
      {"a method is named by its class",
       {{"t.qm", 21}}, "useCounter", {C::kNext, C::kNext},
       {{"Counter.bump", 21}, {"Counter.bump", 22}}},  // back on line 27, which is no line change
      {"a step stop on a callee's first line needs a line number other than the caller's",
       {{"outer.qm", 2}}, "outer", {C::kStep, C::kStep, C::kStep, C::kStep},
       {{"outer", 2}, {"outer", 3}, {"inner", 4}, {"inner", 5}, {"outer", 4}}},
      {"an operation written over two lines stops on each line as its parts run",
       {{"t.qm", 43}}, "split", {C::kStep, C::kStep, C::kStep},
       {{"split", 43}, {"split", 44}, {"split", 43}, {"split", 45}}},
      {"a break point on the second line of an operation fires",
       {{"t.qm", 44}}, "split", {}, {{"split", 44}}},
      {"an operation on members written over two lines stops on each line as its parts run",
       {{"t.qm", 53}}, "msplit", {C::kStep, C::kStep, C::kStep, C::kStep, C::kStep},
       {{"msplit", 53}, {"msplit", 54}, {"msplit", 53}, {"msplit", 55}, {"msplit", 56}, {"msplit", 57}}},
      {"a break point on the second line of an operation on members fires",
       {{"t.qm", 54}, {"t.qm", 56}}, "msplit", {}, {{"msplit", 54}, {"msplit", 56}}},
      // Line 88's constant is an operand of the % node, which stands on line 86.
      {"an expression of several operators over three lines stops on each line as its parts run",
       {{"t.qm", 86}}, "chain", {C::kStep, C::kStep, C::kStep, C::kStep},
       {{"chain", 86}, {"chain", 87}, {"chain", 86}, {"chain", 89}}},
      {"a break point on the second line of such an expression fires",
       {{"t.qm", 87}}, "chain", {}, {{"chain", 87}}},
      {"a break point on a callee's first line fires even on the caller's line number",
       {{"outer.qm", 3}, {"inner.qm", 3}}, "outer", {}, {{"outer", 3}, {"inner", 3}}},
      {"step over a call whose callees fail stops in the caller's catch part",
       {{"t.qm", 67}}, "guarded", {C::kNext, C::kNext}, {{"guarded", 67}, {"guarded", 69}, {"guarded", 71}}},
      {"step out of a failing frame four calls deep stops in the catching caller",
       {{"t.qm", 62}}, "guarded", {C::kOut}, {{"sink", 62}, {"guarded", 69}}},
      {"step out of a recursive frame stops in the frame that called it",
       {{"t.qm", 78}}, "recurse", {C::kOut}, {{"deep", 78}, {"deep", 76}}},
      {"step over a recursive call stops in the frames it opens only at their break points",
       {{"t.qm", 75}}, "recurse", {C::kNext, C::kNext, C::kNext},
       {{"deep", 75}, {"deep", 75}, {"deep", 75}, {"deep", 76}}},
  };
  for (const Case& c : cases) {
    t.debug->ClearBreakPoint("");
    for (const auto& [file, line] : c.breakPoints) Break(file, line);
    EXPECT_EQ(Stops(Drive(t, c.function, c.plan)), c.stops) << c.what;
    EXPECT_FALSE(t.debug->Paused()) << c.what;
  }
}

TEST_F(SteppingTest, BreakFrameNamesFileFunctionLinePathAndThread) {
  // The client's path, written with '\', matches the function's debug path.
  std::string clientPath = t.Path("t.qm");
  std::replace(clientPath.begin(), clientPath.end(), '/', '\\');
  t.debug->AddBreakPoint(clientPath.c_str(), 8);
  std::atomic<int32_t> threadId{0};
  std::thread runner([&] {
    ASSERT_GT(t.engine->ThreadBegin(), 0);
    threadId = t.OwnThreadId();
    EXPECT_EQ(t.Call("main"), 4);
    t.engine->ThreadEnd(0);
  });
  std::optional<BreakFrame> frame = t.sink.NextBreak();
  ASSERT_TRUE(frame.has_value());
  t.debug->BreakGo();
  runner.join();
  EXPECT_EQ(*frame, (BreakFrame{"t.qm", "main", 8, t.Path("t.qm"), threadId.load()}));
  EXPECT_FALSE(t.sink.NextBreak(std::chrono::milliseconds(0)).has_value());
}

// A script thread that calls function and then waits for a go before it
// detaches; its interpreter and thread id are published once attached.
class ScriptThread {
 public:
  ScriptThread(DebugEngine& t, const char* function) : m_thread([this, &t, function] {
    EXPECT_GT(t.engine->ThreadBegin(), 0);
    threadId = t.OwnThreadId();
    vm = t.engine->GetVM();
    result = t.Call(function);
    called = true;
    while (!mayEnd) std::this_thread::yield();
    t.engine->ThreadEnd(0);
  }) {}
  ~ScriptThread() { End(); }
  void End() {
    mayEnd = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void WaitCalled() {
    while (!called) std::this_thread::yield();
  }
  std::atomic<int32_t> threadId{0};
  std::atomic<QuillmarVM3*> vm{nullptr};
  std::atomic<int32_t> result{0};
  std::atomic<bool> called{false};
  std::atomic<bool> mayEnd{false};

 private:
  std::thread m_thread;
};

TEST_F(SteppingTest, TwoInterpretersStopInTurnAndContinueReleasesOnlyTheLater) {
  Break("t.qm", 30);  // tail's first line
  ScriptThread first(t, "tail");
  std::optional<BreakFrame> a = t.sink.NextBreak();
  ASSERT_TRUE(a.has_value());
  ScriptThread second(t, "tail");
  std::optional<BreakFrame> b = t.sink.NextBreak();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(t.debug->StoppedInterpreter(), second.vm.load());
  t.debug->BreakGo();
  // The earlier interpreter still has its record: it stops at its next line.
  std::optional<BreakFrame> c = t.sink.NextBreak();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(t.debug->StoppedInterpreter(), first.vm.load());
  t.debug->BreakGo();
  first.WaitCalled();
  second.WaitCalled();
  EXPECT_FALSE(t.sink.NextBreak(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(first.result, 2);
  EXPECT_EQ(second.result, 2);
  const std::vector<std::pair<int32_t, int32_t>> seen = {
      {a->threadId, a->line}, {b->threadId, b->line}, {c->threadId, c->line}};
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {first.threadId, 30}, {second.threadId, 30}, {first.threadId, 31}};
  EXPECT_EQ(seen, expected);
}

TEST_F(SteppingTest, AnEndedInterpreterTakesItsRecordsWithIt) {
  Break("t.qm", 31);  // tail's last line
  QuillmarVM3* ended = nullptr;
  {
    ScriptThread stepping(t, "tail");
    ASSERT_TRUE(t.sink.NextBreak().has_value());
    t.debug->BreakStep();  // from the last line into the host: nothing more stops
    stepping.WaitCalled();
    ended = stepping.vm;
    EXPECT_TRUE(t.debug->HasSteppingRecord(ended));
    EXPECT_EQ(t.debug->StoppedInterpreter(), ended);
    stepping.End();
  }
  EXPECT_FALSE(t.debug->HasSteppingRecord(ended));
  EXPECT_FALSE(t.debug->HasStack(ended));
  EXPECT_EQ(t.debug->StoppedInterpreter(), nullptr);
  // A new interpreter (perhaps at the same address) stops only at the break point.
  EXPECT_EQ(Stops(Drive(t, "tail", {Command::kGo})), (std::vector<Stop>{{"tail", 31}}));
}

TEST_F(SteppingTest, LinkingWaitsForTheFirstRunCommand) {
  DebugEngine fresh;
  fresh.Write("g.qm",
              "var g = start();\n"      // 1
              "function start() {\n"    // 2
              "    var v = 7;\n"        // 3
              "    return v;\n"         // 4
              "}\n"
              "function get() {\n"
              "    return g;\n"
              "}\n");
  fresh.debug->AddBreakPoint(fresh.Path("g.qm").c_str(), 3);
  std::atomic<bool> linked{false};
  std::atomic<bool> loaded{false};
  std::atomic<int32_t> got{0};
  std::thread linker([&] {
    ASSERT_GT(fresh.engine->ThreadBegin(), 0);
    EXPECT_TRUE(fresh.Load("g.qm"));
    loaded = true;
    EXPECT_TRUE(fresh.Link()) << fresh.engine->GetLastErr();
    linked = true;
    got = fresh.Call("get");
    fresh.engine->ThreadEnd(0);
  });
  while (!loaded) std::this_thread::yield();
  // Held at the initial stop: no initialiser runs, so nothing stops yet.
  EXPECT_FALSE(fresh.sink.NextBreak(std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(linked);
  EXPECT_TRUE(fresh.debug->Paused());
  fresh.debug->BreakGo();
  std::optional<BreakFrame> stop = fresh.sink.NextBreak();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->function, "start");
  EXPECT_EQ(stop->line, 3);
  EXPECT_FALSE(linked);
  fresh.debug->BreakGo();
  linker.join();
  EXPECT_TRUE(linked);
  EXPECT_EQ(got, 7);
}

// Stops of the four-thread test, in the order the debugger made them (its
// sink runs under the debugger's lock, so the order is the frames' order).
struct StopLedger {
  static constexpr int kMax = 4096;
  // Set by the controller: a command is between its start and its return;
  // every frame up to this index has had its command completed.
  std::atomic<bool> commandInFlight{false};
  std::atomic<int> completedThrough{-1};
  // Per stop: whether it must wait for a command of its own (see the test),
  // and whether its thread then slept in the stopped loop.
  std::atomic<bool> mustWait[kMax] = {};
  std::atomic<bool> slept[kMax] = {};
  // Sink state (under the debugger's lock).
  int count = 0;
  QuillmarVM3* previous = nullptr;
  bool previousClean = false;
};

StopLedger* g_ledger = nullptr;
thread_local int t_pendingStop = -1;  // this thread's stop not yet followed by a sleep

// The platform, marking the first sleep in the stopped loop after each stop.
class CountingPause final : public PlatformLiunx {
 public:
  void Sleep(int ms) override {
    if (ms == DebugHooks::kPauseSleepMs && t_pendingStop >= 0 && g_ledger != nullptr) {
      g_ledger->slept[t_pendingStop] = true;
      t_pendingStop = -1;
    }
    PlatformLiunx::Sleep(ms);
  }
};

// Four threads loop over a line holding a break point while this thread
// answers every break with continue. A command lowers the pause flag inside
// its locked section, so an interpreter that stops after that section (here:
// after the command erased the previous stop's stepping record) stays stopped
// until a command of its own: the controller answers such a stop only once
// its thread slept in the stopped loop. Stops that overlap a command in some
// other way may legitimately be released by it and are not checked.
TEST(ThreadedBreakTest, AStopAfterACommandWaitsForACommandOfItsOwn) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 6;
  PlatformLiunx::GetPlatform();
  Platform* const platform = Platform::m_pThis;
  CountingPause counting;  // installed only while this test's engine lives
  Platform::m_pThis = &counting;
  auto ledger = std::make_unique<StopLedger>();
  g_ledger = ledger.get();
  {
    DebugEngine t;
    t.sink.onBreak = [&t, ledger = ledger.get()] {
      QuillmarVM3* self = t.engine->GetVM();
      const int index = ledger->count++;
      ASSERT_LT(index, StopLedger::kMax);
      ledger->mustWait[index] = ledger->previousClean && ledger->previous != self &&
                                !t.debug->HasSteppingRecord(ledger->previous);
      ledger->previous = self;
      ledger->previousClean = !ledger->commandInFlight && ledger->completedThrough == index - 1;
      t_pendingStop = index;
    };
    t.Prepare({{"t.qm", kSteps}});
    t.debug->AddBreakPoint(t.Path("t.qm").c_str(), 36);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    std::vector<std::atomic<int32_t>> ids(kThreads);
    std::vector<std::atomic<int32_t>> results(kThreads);
    for (int k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k] {
        EXPECT_GT(t.engine->ThreadBegin(), 0);
        ids[static_cast<size_t>(k)] = t.OwnThreadId();
        results[static_cast<size_t>(k)] = t.Call("spin");
        t.engine->ThreadEnd(0);
        --running;
      });
    }
    std::set<int32_t> threadIds;
    int breaks = 0;
    int checked = 0;
    int released = 0;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<BreakFrame> frame = t.sink.NextBreak(std::chrono::milliseconds(20));
      if (!frame) {
        if (running == 0) break;
        continue;
      }
      const int index = breaks++;
      threadIds.insert(frame->threadId);
      if (ledger->mustWait[index]) {
        ++checked;
        const auto limit = std::chrono::steady_clock::now() + kHangGuard;  // a held stop sleeps; a released one never does
        while (!ledger->slept[index] && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        if (!ledger->slept[index]) ++released;
      }
      ledger->commandInFlight = true;
      t.debug->BreakGo();
      ledger->completedThrough = index;
      ledger->commandInFlight = false;
    }
    if (running != 0) {
      ADD_FAILURE() << "the threads did not end";
      t.debug->ClearBreakPoint("");
      t.debug->BreakGo();
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(released, 0) << "stops released by a command that came before them, of " << checked;
    EXPECT_GT(checked, 0);
    EXPECT_GE(breaks, kThreads * kIterations) << "every iteration of every thread stops";
    std::set<int32_t> expectedIds;
    for (int k = 0; k < kThreads; ++k) {
      expectedIds.insert(ids[static_cast<size_t>(k)]);
      EXPECT_EQ(results[static_cast<size_t>(k)], 15) << "thread " << k;
    }
    EXPECT_EQ(threadIds, expectedIds);
  }
  g_ledger = nullptr;
  Platform::m_pThis = platform;
}

}  // namespace QM_FILE_ID
}  // namespace
