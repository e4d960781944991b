// "Thread", "Event" and "CreateThread" run by scripts on an engine: one run
// per Thread object whatever the callers do, threads that cannot start or
// attach, a Thread freed while its loop runs, a Thread a full pass stops
// while only its own action holds it, and many script threads churning
// Threads and Events while full collections come one after another.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../../../host/tests/EngineFixture.h"
#include "ClassObject.h"
#include "Eventually.h"
#include "QMThread.h"
#include "StressRounds.h"

namespace {
namespace QM_FILE_ID {

// The hang guard in milliseconds, for the scripts' timed waits.
std::string GuardMs() { return std::to_string(std::chrono::milliseconds(kHangGuard).count()); }

class ThreadScriptsTest : public EngineFixture {
 protected:
  void TearDown() override {
    SetThreadSeams({});
    engine->ObjectManager().SetTorture(false);
  }

  // Runs both pool passes twice on the test's own interpreter, so what it
  // left unreferenced is released here, on an interpreter thread.
  void ReclaimHere() {
    QuillmarVM3* own = engine->GetVM();
    const int32_t mode = engine->ThreadKernelModeBegin();
    for (int pass = 0; pass < 2; ++pass) {
      own->objectPool.YoungGC();
      own->objectPool.SmailGC();
    }
    engine->ThreadModeEnd(mode);
  }

  // The references the object held by a script global has now.
  int32_t CountOfGlobal(const char* getter) {
    IQMObject* handle = engine->CallQMFunc(getter, 0);
    const int32_t count = static_cast<ClassObject*>(handle->ClassObjValue())->GetRefCount();
    engine->ReleaseQMObject(handle);
    return count - 1;  // the handle's own
  }
};

// start acts only on an idle Thread: a second start runs no second loop, a
// start after stop none at all; four threads stopping at once all return,
// and onEnd runs once.
TEST_F(ThreadScriptsTest, OneRunPerThreadObjectWhateverStartsAndStopsCome) {
  const std::string script =
      "class Counts {\n"
      "  var inits = 0; var ends = 0; var msgs = 0;\n"
      "  function onInit() { inits++; }\n"
      "  function onMsg(m) { msgs++; }\n"
      "  function onEnd() { ends++; }\n"
      "}\n"
      "var g_thread = null;\n"
      "function stopper(done) { g_thread.stop(); done.endWait(true); }\n"
      "function main() {\n"
      "  var counts = new Counts();\n"
      "  g_thread = new Thread();\n"
      "  g_thread.setThreadAction(counts);\n"
      "  g_thread.start(); g_thread.start();\n"
      "  var done = [new Event(), new Event(), new Event(), new Event()];\n"
      "  foreach (k, e : done) { CreateThread(stopper, e); }\n"
      "  foreach (k, e : done) { e.wait(); }\n"
      "  print counts.inits + \" \" + counts.ends + \" \" + counts.msgs;\n"
      "  g_thread.start(); g_thread.addMsg(1); Sleep(50); g_thread.stop();\n"
      "  print counts.inits + \" \" + counts.ends + \" \" + counts.msgs;\n"
      "  print g_thread.addTimer(10, main);\n"
      "}\n";
  ASSERT_EQ(LoadAndLink({{"t.qm", script}}), "");
  EXPECT_EQ(Run("main"), "1 1 0\n1 1 0\nfalse\n");
}

long RefuseStart(Platform::ThreadProc, void*) { return 0; }
int32_t RefuseAttach(IQuillmar*) { return -1; }

// A thread that cannot be started: CreateThread gives the int 0 and gives
// back both copies it made; start returns and leaves the Thread idle.
TEST_F(ThreadScriptsTest, AThreadThatCannotStartLeavesNothingBehind) {
  const std::string script =
      "class Noisy { function onInit() { print \"init\"; } }\n"
      "var g_target = new Map();\n"
      "function target() { return g_target; }\n"
      "function create() { print CreateThread(g_target.size, g_target); }\n"
      "function startIdle() {\n"
      "  var t = new Thread(); t.setThreadAction(new Noisy());\n"
      "  t.start(); print t.addTimer(10, create);\n"
      "}\n";
  ASSERT_EQ(LoadAndLink({{"t.qm", script}}), "");
  const int32_t before = CountOfGlobal("target");
  SetThreadSeams({&RefuseStart, nullptr});
  EXPECT_EQ(Run("create"), "0\n");
  EXPECT_EQ(CountOfGlobal("target"), before);
  EXPECT_EQ(Run("startIdle"), "true\n");
}

// A thread the engine refuses to attach touches no script value and ends:
// start returns, the Thread is finished, and a later start does nothing.
TEST_F(ThreadScriptsTest, AThreadThatCannotAttachEndsAndStartReturns) {
  const std::string script =
      "class Noisy { function onInit() { print \"init\"; } function onEnd() { print \"end\"; } }\n"
      "function main() {\n"
      "  var t = new Thread(); t.setThreadAction(new Noisy());\n"
      "  t.start(); print \"started\";\n"
      "  print t.addTimer(10, main);\n"
      "  t.start(); t.stop(); print \"stopped\";\n"
      "}\n";
  ASSERT_EQ(LoadAndLink({{"t.qm", script}}), "");
  SetThreadSeams({nullptr, &RefuseAttach});
  EXPECT_EQ(Run("main"), "started\nfalse\nstopped\n");
}

// The last reference to a Thread goes while its loop runs (its own onMsg
// drops it) and is released by a pool pass of another interpreter thread,
// while full collections come back to back: the release does not wait for
// the loop (which is still inside onMsg), the state outlives the object
// until the loop's exit steps are done, onEnd runs once with the action's
// fields intact, and the state is freed at the end.
TEST_F(ThreadScriptsTest, AThreadFreedWhileItsLoopRunsEndsCleanly) {
  const std::string script =
      "var g_owner = null;\n"
      "var g_dropped = new Event();\n"
      "var g_go = new Event();\n"
      "var g_ended = new Event();\n"
      "class Owner {\n"
      "  var thread; var name = \"kept\"; var list = [1, 2, 3]; var msgs = 0; var ends = 0;\n"
      "  function onMsg(m) {\n"
      "    msgs++; thread = null; g_dropped.endWait(true); g_go.wait();\n"
      "    var i = 0; while (i < 20000) { var garbage = [i, \"s\" + i]; i++; }\n"
      "  }\n"
      "  function onEnd() { ends++; g_ended.endWait(name + \" \" + list.size() + \" \" + msgs + \" \" + ends); }\n"
      "}\n"
      "function setup() {\n"
      "  g_owner = new Owner(); var t = new Thread(); g_owner.thread = t;\n"
      "  t.setThreadAction(g_owner); t.start(); t.addMsg(1);\n"
      "}\n"
      "function dropped() { g_dropped.wait(); g_dropped.reset(); }\n"
      "function go() { g_owner = null; g_go.endWait(true); }\n"
      "function ended() { print g_ended.wait(" + GuardMs() + "); print g_ended.isTimeOut(); print g_ended.getData();\n"
      "  g_ended.reset(); g_go.reset(); }\n";
  ASSERT_EQ(LoadAndLink({{"t.qm", script}}), "");
  engine->ObjectManager().SetTorture(true);
  for (int32_t round = 0; round < 3; ++round) {
    EXPECT_EQ(Run("setup"), "");
    EXPECT_EQ(Run("dropped"), "");
    ReclaimHere();
    // Released here while onMsg waits: the state now belongs to the loop.
    EXPECT_EQ(HandedOverThreadStates(), 1);
    EXPECT_EQ(Run("go"), "");
    EXPECT_EQ(Run("ended"), "true\nfalse\nkept 3 1 1\n");
    EXPECT_TRUE(Eventually([] { return HandedOverThreadStates() == 0; }));
  }
  engine->ObjectManager().SetTorture(false);
  EXPECT_TRUE(Eventually([&] { return engine->ObjectManager().ThreadCount() == 1; }));
}

// A Thread and its action hold each other and the script lets go of both
// while the thread runs: a full pass stops the thread, whose onEnd stores
// its action in a global and then blocks. Full passes go on completing
// while it blocks (the pass never waits for script), and what onEnd stored
// stays whole through them and after the thread ended.
TEST_F(ThreadScriptsTest, AFullPassStopsADroppedThreadWithoutWaitingForItsOnEnd) {
  const std::string script =
      "var g_started = new Event();\n"
      "var g_release = new Event();\n"
      "var g_saved = null;\n"
      "class Blocker {\n"
      "  var t; var name = \"kept\"; var list = [1, 2, 3];\n"
      "  function onEnd() { g_saved = this; g_started.endWait(true); g_release.wait(" + GuardMs() + "); }\n"
      "}\n"
      "function drop() { var a = new Blocker(); var t = new Thread(); a.t = t; t.setThreadAction(a); t.start(); }\n"
      "function started() { print g_started.wait(" + GuardMs() + ") + \" \" + g_started.isTimeOut(); }\n"
      "function release() { print g_release.endWait(true); }\n"
      "function saved() { print g_saved.name + \" \" + g_saved.list.size() + \" \" + QMType(g_saved.t); }\n"
      "function stop() { g_saved.t.stop(); g_saved = null; }\n";
  ASSERT_EQ(LoadAndLink({{"t.qm", script}}), "");
  QMObjectManager& collector = engine->ObjectManager();
  // Full passes one after another from here on.
  collector.SetTorture(true);
  collector.RequestGC();
  auto passesFromNow = [&](int32_t count) {
    const int32_t from = collector.CompletedPasses();
    return Eventually([&] { return collector.CompletedPasses() >= from + count; });
  };
  EXPECT_EQ(Run("drop"), "");
  EXPECT_EQ(Run("started"), "1 false\n");  // waited, not timed out
  EXPECT_TRUE(passesFromNow(3)) << "no full pass completes while onEnd blocks";
  EXPECT_EQ(Run("release"), "true\n");  // onEnd still waited
  EXPECT_EQ(Run("saved"), "kept 3 Thread\n");
  EXPECT_TRUE(passesFromNow(3));
  collector.SetTorture(false);
  EXPECT_EQ(Run("saved"), "kept 3 Thread\n");
  EXPECT_EQ(Run("stop"), "");
}

// Sixteen script threads make Threads and Events, post messages, add and
// delete timers, stop half of the Threads and drop the rest running, while
// full collections come one after another, a few milliseconds apart. At the end no
// thread is left, no state waits for its thread, and every object made has
// been freed.
TEST_F(ThreadScriptsTest, ChurnUnderCollections) {
  const int32_t rounds = StressRounds(40);
  const std::string script =
      "class Churner {\n"
      "  var seen = 0;\n"
      "  function onMsg(m) { seen++; }\n"
      "  function tick() { seen++; }\n"
      "  function onEnd() { seen++; }\n"
      "}\n"
      "function churn(done) {\n"
      "  var i = 0;\n"
      "  while (i < " + std::to_string(rounds) + ") {\n"
      "    var c = new Churner(); var t = new Thread(); t.setThreadAction(c);\n"
      "    t.addTimer(5, c.tick); t.addTimer(7, c.onEnd, 2); t.delTimer(c.onEnd);\n"
      "    t.start(); t.addMsg(i); t.addMsg([i, \"x\"]);\n"
      "    var e = new Event(); e.endWait([i]); e.wait(1); e.getData(); e.reset();\n"
      "    if (i % 2 == 0) { t.stop(); }\n"
      "    i++;\n"
      "  }\n"
      "  done.endWait(true);\n"
      "}\n"
      "function main() {\n"
      "  var done = [];\n"
      "  var n = 0; while (n < 16) { var e = new Event(); done.add(e); CreateThread(churn, e); n++; }\n"
      "  foreach (k, e : done) { e.wait(); }\n"
      "  print \"done\";\n"
      "}\n";
  ASSERT_EQ(LoadAndLink({{"t.qm", script}}), "");
  QMObjectManager& collector = engine->ObjectManager();
  ReclaimHere();
  const GCStatistics before = collector.Totals();
  std::atomic<bool> churning{true};
  // A pass holds the stop flag from its request until it completes; the
  // next one is requested a few milliseconds after, so the threads parked
  // meanwhile get to run in between.
  std::atomic<int32_t> passes{0};
  std::thread requester([&]() {
    while (churning.load()) {
      const int32_t before = collector.CompletedPasses();
      collector.RequestGC();
      while (churning.load() && collector.CompletedPasses() == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (collector.CompletedPasses() != before) passes.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(Run("main"), "done\n");
  churning.store(false);
  requester.join();
  // The Threads dropped while running are released by the pool passes of
  // the collector, which took the ended script threads' objects over; its
  // young pass frees an object on the second tick that finds it unused.
  ReclaimHere();
  // Both figures are read together: a Thread the collector frees after its
  // thread detached hands its state over for a moment, so reading them again
  // afterwards could catch that moment.
  auto allEnded = [&] { return collector.ThreadCount() == 1 && HandedOverThreadStates() == 0; };
  EXPECT_TRUE(Eventually(allEnded) || Eventually(allEnded) || Eventually(allEnded))
      << collector.ThreadCount() << " threads attached, " << HandedOverThreadStates() << " states handed over";
  EXPECT_GT(passes.load(), 0);  // collections did run amid the churn
  // The ended script threads left their objects on the collector's lists;
  // everything there is unreachable now, and the collector frees it all.
  auto listed = [](const GCStatistics& counts) { return counts.young + counts.old; };
  auto allFreed = [&] { return listed(collector.Totals()) <= listed(before); };
  EXPECT_TRUE(Eventually(allFreed) || Eventually(allFreed) || Eventually(allFreed))
      << listed(collector.Totals()) << " objects listed, " << listed(before) << " before";
}

}  // namespace QM_FILE_ID
}  // namespace
