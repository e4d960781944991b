// libQMCLib's data objects and callbacks with several threads: script threads
// changing one structure at once, native threads of the partner library
// calling script callbacks (attached, and detached as the callback says or
// when they end), and the values data and callback objects keep alive
// through full collection passes.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClassCode.h"
#include "ClassObject.h"
#include "Eventually.h"
#include "FullPasses.h"
#include "ModuleHost.h"
#include "PeerScript.h"

namespace {
namespace QM_FILE_ID {

const std::string kScriptText = R"qm(import QMCLib.code;

var g_peer = new CLib(PEER);
var g_type = new CLibStruct("pointer", "int");
var g_data = null;

function makeData() { g_data = new CLibStructData(g_type); return "ok"; }
function data() { return g_data; }

// Sets the pointer member to a new text and the int member, reading the int
// back each time; answers how many reads saw something this thread never set
// while it was the only writer of a value.
function hammer(tag, n) {
    var odd = 0;
    var i = 0;
    while (i < INT(n)) {
        g_data.setString(0, tag + ":" + i);
        g_data.setInt(1, i);
        var v = g_data.getInt(1);
        if (v < 0 || v >= INT(n)) { odd++; }
        i++;
    }
    return "" + odd;
}

function inc(v) { return v + 1; }

function viaThreads(n, end) {
    g_peer.load();
    var flag = false;
    if (end == "true") { flag = true; }
    var cb = new CLibCallBack(inc, "int", "int", flag);
    return "" + g_peer.findFunc("peer_threads_call", "int", "callback", "int").callFunc(cb, INT(n));
}

var g_held = null;
function holdStart(end) {
    g_peer.load();
    var flag = false;
    if (end == "true") { flag = true; }
    g_held = new CLibCallBack(inc, "int", "int", flag);
    return "" + g_peer.findFunc("peer_hold_start", "int", "callback").callFunc(g_held);
}
function heldResult() { return "" + g_peer.findFunc("peer_held_result", "int").callFunc(); }
function holdFinish() { return "" + g_peer.findFunc("peer_hold_finish", "int").callFunc(); }

function fresh(n) { return "fresh text " + n; }
// Collects, reclaims what nothing holds, and makes new strings that may take
// the reclaimed memory.
function between() {
    forceFullPasses();
    var i = 0;
    while (i < 2000) { var s = "garbage text number " + i; i++; }
}

function textAfterCollection() {
    g_peer.load();
    var text = new CLibCallBack(fresh, "pointer", "int");
    var pause = new CLibCallBack(between, "void");
    return g_peer.findFunc("peer_text_after", "string", "callback", "callback").callFunc(text, pause);
}

class Counter {
    var n = 0;
    function add(a, b) { n = n + a + b; return n; }
}
var g_cb = null;
var g_nested = null;

function keepOnlyThroughModuleObjects() {
    g_cb = new CLibCallBack(new Counter().add, "int", "int", "int");
    g_nested = new CLibStructData(new CLibStruct("int", new CLibStruct("double", new CLibArray("int", 2))));
    var inner = g_nested.getStruct(1);
    var a = inner.getArray(1);
    a.setInt(1, 5);
    inner.setArray(1, a);
    g_nested.setStruct(1, inner);
    return "ok";
}

function useKept() {
    g_peer.load();
    var call = g_peer.findFunc("peer_call_int2", "int", "callback", "int", "int");
    var first = call.callFunc(g_cb, 1, 2);
    var second = call.callFunc(g_cb, 1, 2);
    return "" + first + " " + second + " " + g_nested.getStruct(1).getArray(1).getInt(1);
}
)qm";

std::string Script() { return PeerScript(kScriptText); }

// Collects what a GC hook reports.
class ReportedValues : public IGCList {
 public:
  void AddQMObject(IQMObject* object) override {
    if (object == nullptr) return;
    if (object->Type() == QM_TYPE_STRING) {
      texts.insert(object->StringVal());
    } else {
      ++others;
    }
    ++count;
  }
  std::multiset<std::string> texts;
  int32_t others = 0;
  int32_t count = 0;
};

// Four script threads set and read one structure at once: the block and the
// list of kept values stay whole (the thread sanitizer reports any unguarded
// change), and every text set is kept exactly once.
TEST(CLibCallBackThreadsTest, ScriptThreadsChangeOneStructureAtOnce) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(Script()));
  ASSERT_EQ(host.Call("makeData", {}), "ok");
  constexpr int32_t kThreads = 4;
  constexpr int32_t kRounds = 10000;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (host.engine->ThreadBegin() <= 0) return;
      results[static_cast<size_t>(t)] = host.Call("hammer", {"t" + std::to_string(t), std::to_string(kRounds)});
      host.engine->ThreadEnd(0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "0");

  IQMObject* data = host.engine->CallQMFunc("data", nullptr, 0);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->Type(), QM_TYPE_CLASS_OBJECT);
  auto* object = static_cast<ClassObject*>(data->ClassObjValue());
  ReportedValues reported;
  CustomClassCode::FromClass(object->GetClass())->gcFunc(reported, object);
  host.engine->ReleaseQMObject(data);
  EXPECT_EQ(reported.others, 1);  // the structure type
  std::multiset<std::string> expected;
  for (int32_t t = 0; t < kThreads; ++t) {
    for (int32_t i = 0; i < kRounds; ++i) expected.insert("t" + std::to_string(t) + ":" + std::to_string(i));
  }
  EXPECT_EQ(reported.texts.size(), expected.size());
  EXPECT_TRUE(reported.texts == expected);
}

// The engine's kernel log lines.
std::mutex g_logLock;
std::string g_log;
void CollectLine(QMLOGGER_LEVEL, const char* text, void*) {
  std::lock_guard<std::mutex> hold(g_logLock);
  g_log += std::string(text) + "\n";
}
void CaptureKernelLog(IQuillmar* engine) {
  engine->AddLoggerOutput("quillmar.kernel", engine->CreateLoggerOutputCustom(&CollectLine, nullptr), nullptr);
}
std::string TakeLog() {
  std::lock_guard<std::mutex> hold(g_logLock);
  return std::exchange(g_log, std::string());
}

// How many threads are attached, as a refused destruction reports it (the
// calling thread is attached, so destruction is refused and changes nothing).
std::string AttachedThreads(IQuillmar* engine) {
  TakeLog();
  EXPECT_FALSE(DestroyQuillmar(engine));
  const std::string log = TakeLog();
  const size_t at = log.find("Quillmar thread is runing. ");
  return at == std::string::npos ? log : log.substr(at + 27, log.find('\n', at) - at - 27);
}

// Eight native threads enter one callback at once. Each is attached by the
// call; with the end-thread flag the call detaches it, without it the thread
// is ended when it exits. Either way no interpreter outlives its thread, and
// the engine can be destroyed; also while full passes run back to back.
TEST(CLibCallBackThreadsTest, NativeThreadsAttachAndNeverOutliveTheirThreads) {
  for (int32_t round = 0; round < 4; ++round) {
    const char* endThread = round % 2 == 0 ? "true" : "false";
    auto host = std::make_unique<ModuleHost>(&CaptureKernelLog);
    ASSERT_TRUE(host->LoadAndLink(Script()));
    std::unique_ptr<FullPasses> passes;
    if (round >= 2) passes = std::make_unique<FullPasses>(host->engine);
    // Threads 1..8 each get their number + 1.
    EXPECT_EQ(host->Call("viaThreads", {"8", endThread}), "44") << endThread;
    EXPECT_EQ(AttachedThreads(host->engine), "1") << endThread;
    EXPECT_EQ(host->Call("viaThreads", {"1", endThread}), "2") << endThread;
    EXPECT_EQ(AttachedThreads(host->engine), "1") << endThread;
    passes.reset();
    host.reset();  // expects DestroyQuillmar to succeed
    EXPECT_EQ(TakeLog().find("Quillmar thread is runing"), std::string::npos) << endThread;
  }
}

// A native thread that called a callback and lives on: with the end-thread
// flag it is detached at once, without it it stays attached until it ends.
TEST(CLibCallBackThreadsTest, ANativeThreadStaysAttachedUntilItEndsUnlessTheCallbackDetachesIt) {
  for (const char* endThread : {"true", "false"}) {
    auto host = std::make_unique<ModuleHost>(&CaptureKernelLog);
    ASSERT_TRUE(host->LoadAndLink(Script()));
    ASSERT_EQ(host->Call("holdStart", {endThread}), "1");
    EXPECT_TRUE(Eventually([&] { return host->Call("heldResult", {}) == "6"; })) << endThread;
    EXPECT_EQ(AttachedThreads(host->engine), std::string(endThread) == "true" ? "1" : "2") << endThread;
    EXPECT_EQ(host->Call("holdFinish", {}), "6");
    EXPECT_EQ(AttachedThreads(host->engine), "1") << endThread;
    host.reset();
  }
}

FullPasses* g_passes = nullptr;

IQMObject* ForceFullPasses(IQuillmar* engine, IQMObjectList&, IQMException*&) {
  // Blocking mode: the passes need not wait for this thread.
  const int32_t mode = engine->ThreadBlockingModeBegin();
  EXPECT_TRUE(g_passes->TwoMore());
  g_passes->PoolPassesDue();
  engine->ThreadModeEnd(mode);
  return nullptr;
}

// A string a callback hands to C stays readable after full passes that run
// before C reads it (the callback keeps the last string it returned).
TEST(CLibCallBackThreadsTest, AStringHandedToCSurvivesFullPasses) {
  ModuleHost host;
  ASSERT_TRUE(host.engine->RegisterFunction("forceFullPasses", &ForceFullPasses, nullptr));
  ASSERT_TRUE(host.LoadAndLink(Script()));
  FullPasses passes(host.engine);
  g_passes = &passes;
  EXPECT_EQ(host.Call("textAfterCollection", {}), "fresh text 7");
  EXPECT_EQ(host.Call("textAfterCollection", {}), "fresh text 7");
  g_passes = nullptr;
}

// A bound method and nested type objects that only a callback and a data
// object refer to survive full passes.
TEST(CLibCallBackThreadsTest, ModuleObjectsKeepWhatTheyReferToThroughFullPasses) {
  ModuleHost host;
  ASSERT_TRUE(host.LoadAndLink(Script()));
  ASSERT_EQ(host.Call("keepOnlyThroughModuleObjects", {}), "ok");
  {
    FullPasses passes(host.engine);
    ASSERT_TRUE(passes.TwoMore());
  }
  EXPECT_EQ(host.Call("useKept", {}), "3 6 5");
}

}  // namespace QM_FILE_ID
}  // namespace
