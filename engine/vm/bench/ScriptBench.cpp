// Whole-engine benchmarks of the mechanisms that scripts lean on: script
// calls (plain, recursive, methods on this), operators on locals, member
// reads and writes through a property path (at sites that meet one class and
// two; alone and beside another attached thread), Array growth with indexed
// access, subscripts and native methods on a fixed Array, native method and
// function calls, and the string built-ins (split, replace, RegEx search)
// over a megabyte of text. Each runs a small script through the public
// engine interface (compiled and linked once, then "run" called per
// iteration), so it measures the same road a host takes. Run by hand; see
// CMakeLists.txt.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "IQuillmar.h"

namespace {

// One engine with one script loaded and linked on the calling thread.
class ScriptEngine {
 public:
  explicit ScriptEngine(const char* source) {
    m_root = std::filesystem::temp_directory_path() / ("qm_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_root);
    std::ofstream(m_root / "bench.qm") << source;
    m_engine = CreateQuillmar();
    m_engine->SetRoot(m_root.c_str());
    m_engine->ThreadBegin();
    m_ready = m_engine->LoadScript("bench.qm") && m_engine->LinkScript();
  }
  ~ScriptEngine() {
    m_engine->ThreadEnd(0);
    DestroyQuillmar(m_engine);
    std::filesystem::remove_all(m_root);
  }
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  IQuillmar* Engine() { return m_engine; }

  // Calls run(n) and answers its int result (-1 when it failed).
  int32_t Run(int32_t n) {
    if (!m_ready) return -1;
    IQMObject* argument = m_engine->CreateQMObject(n);
    IQMObject* result = m_engine->CallQMFunc("run", 1, argument);
    const int32_t value = result != nullptr ? result->IntVal() : -1;
    if (result != nullptr) m_engine->ReleaseQMObject(result);
    return value;
  }

 private:
  std::filesystem::path m_root;
  IQuillmar* m_engine = nullptr;
  bool m_ready = false;
};

// A second thread attached to an engine, idle in outside mode, for as long as
// it lives: the engine's interpreters then never run alone.
class IdleThread {
 public:
  explicit IdleThread(IQuillmar* engine)
      : m_thread([this, engine] {
          engine->ThreadBegin();
          m_attached = true;
          while (!m_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          engine->ThreadEnd(0);
        }) {
    while (!m_attached) std::this_thread::yield();
  }
  ~IdleThread() {
    m_done = true;
    m_thread.join();
  }
  IdleThread(const IdleThread&) = delete;
  IdleThread& operator=(const IdleThread&) = delete;

 private:
  std::atomic<bool> m_attached{false};
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

void RunScript(benchmark::State& state, const char* source, const char* counter, double perIteration,
               bool besideIdleThread = false) {
  ScriptEngine engine(source);
  std::optional<IdleThread> idle;
  if (besideIdleThread) idle.emplace(engine.Engine());
  const auto n = static_cast<int32_t>(state.range(0));
  if (engine.Run(1) < 0) {
    state.SkipWithError("the script did not run");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine.Run(n));
  state.counters[counter] = benchmark::Counter(perIteration * n, benchmark::Counter::kIsIterationInvariantRate);
}

// A call with two arguments and a result per iteration.
void ScriptCalls(benchmark::State& state) {
  RunScript(state,
            "function add(a, b) {\n    return a + b;\n}\n"
            "function run(n) {\n    var s = 0;\n"
            "    for (var i = 0; i < n; i++) {\n        s = add(s, i) % 1000;\n    }\n    return s;\n}\n",
            "calls/s", 1.0);
}
BENCHMARK(ScriptCalls)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Operators on locals and constants: a loop condition, four operators
// whose operands are locals or the previous result, and a store into a
// local per iteration, on ints and then on floats.
void LocalOperators(benchmark::State& state) {
  RunScript(state,
            "function run(n) {\n    var acc = 0;\n    var f = 0.5;\n"
            "    for (var i = 0; i < n; i++) {\n"
            "        acc = (acc + ((i * 3) ^ (i + acc))) % 1000003;\n"
            "        f = f * 0.5 + i;\n    }\n    return acc;\n}\n",
            "iterations/s", 1.0);
}
BENCHMARK(LocalOperators)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Operators whose operands are values already on the stack (array
// elements) as well as locals, constants and earlier results.
void StackOperandOperators(benchmark::State& state) {
  RunScript(state,
            "function run(n) {\n    var a = [1, 2, 3, 4, 5, 6, 7, 8];\n    var acc = 0;\n"
            "    for (var i = 1; i < n; i++) {\n"
            "        acc = (acc + (a[i & 7] + a[(i - 1) & 7]) * 3) % 1000003;\n    }\n    return acc;\n}\n",
            "iterations/s", 1.0);
}
BENCHMARK(StackOperandOperators)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Recursion: fib(25) is 242,785 calls (frames of one argument, a compare, a
// jump and a return) per iteration; the counter assumes n = 25.
void ScriptRecursion(benchmark::State& state) {
  RunScript(state,
            "function fib(n) {\n    if (n < 2) return n;\n    return fib(n - 1) + fib(n - 2);\n}\n"
            "function run(n) {\n    return fib(n);\n}\n",
            "calls/s", 242'785.0 / 25.0);
}
BENCHMARK(ScriptRecursion)->Arg(25)->Unit(benchmark::kMillisecond);

// Method calls on this, plain and virtual, with one argument each.
void MethodCalls(benchmark::State& state) {
  RunScript(state,
            "class Base {\n    var total = 0;\n    function step(v) {\n        total = (total + v) % 1000;\n    }\n"
            "    virtual function bump(v) {\n        step(v + 1);\n    }\n"
            "    function loop(n) {\n        for (var i = 0; i < n; i++) {\n            bump(i);\n        }\n"
            "        return total;\n    }\n}\n"
            "function run(n) {\n    var b = new Base();\n    return b.loop(n);\n}\n",
            "calls/s", 2.0);
}
BENCHMARK(MethodCalls)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Three member reads and two member writes per iteration, from outside the
// class. The script's interpreter is the engine's only one (lone mode).
constexpr const char* kMemberAccessScript =
    "class P {\n    var x;\n    var y;\n    function P() {\n"
    "        x = 0;\n        y = 1;\n    }\n}\n"
    "function run(n) {\n    var p = new P();\n"
    "    for (var i = 0; i < n; i++) {\n        p.x = (p.x + p.y) % 1000;\n        p.y = p.x + 1;\n    }\n"
    "    return p.x;\n}\n";
void MemberAccess(benchmark::State& state) { RunScript(state, kMemberAccessScript, "accesses/s", 5.0); }
BENCHMARK(MemberAccess)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The same while a second thread is attached: every access takes and gives
// back the member's lock word with locked instructions.
void MemberAccessBesideAnotherThread(benchmark::State& state) {
  RunScript(state, kMemberAccessScript, "accesses/s", 5.0, true);
}
BENCHMARK(MemberAccessBesideAnotherThread)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The same accesses at one site on objects of two classes that hold x and y
// at different member indexes, alternating: every access meets the other
// class in the site's cache. Also an increment and a compound assignment.
void MemberAccessMixedClasses(benchmark::State& state) {
  RunScript(state,
            "class P {\n    var x;\n    var y;\n    function P() {\n"
            "        x = 0;\n        y = 1;\n    }\n}\n"
            "class Q {\n    var pad;\n    var y;\n    var x;\n    function Q() {\n"
            "        x = 0;\n        y = 1;\n    }\n}\n"
            "function run(n) {\n    var both = new Array();\n    both.add(new P());\n    both.add(new Q());\n"
            "    var s = 0;\n"
            "    for (var i = 0; i < n; i++) {\n        var p = both[i % 2];\n"
            "        p.x = (p.x + p.y) % 1000;\n        p.y++;\n        p.y -= 1;\n        s = p.x;\n    }\n"
            "    return s;\n}\n",
            "accesses/s", 5.0);
}
BENCHMARK(MemberAccessMixedClasses)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Operators on members as a simulation step uses them: a member moved by
// another member, compared with a bound and wrapped, per iteration.
void MemberOperators(benchmark::State& state) {
  RunScript(state,
            "class P {\n    var x = 0;\n    var vx = 7;\n}\n"
            "function run(n) {\n    var p = new P();\n"
            "    for (var i = 0; i < n; i++) {\n        p.x = p.x + p.vx;\n"
            "        if (p.x >= 1000) p.x = p.x - 1000;\n    }\n"
            "    return p.x;\n}\n",
            "iterations/s", 1.0);
}
BENCHMARK(MemberOperators)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A fresh Array grown by n pushes, then n indexed writes and n reads.
void ArrayGrowth(benchmark::State& state) {
  RunScript(state,
            "function run(n) {\n    var a = new Array();\n"
            "    for (var i = 0; i < n; i++) {\n        a.add(i % 1000);\n    }\n"
            "    for (var i = 1; i < n; i++) {\n        a[i] = (a[i] + a[i - 1]) % 1000;\n    }\n"
            "    return a[n - 1];\n}\n",
            "elements/s", 1.0);
}
BENCHMARK(ArrayGrowth)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Subscripts and a native method call on an Array that does not grow: a
// read, a write and a compound write through a[k], then a.get(k), per
// iteration (the element paths and the native call protocol, no growth).
void ArraySubscripts(benchmark::State& state) {
  RunScript(state,
            "function run(n) {\n    var a = new Array();\n    a.resize(1024, 0);\n    var s = 0;\n"
            "    for (var i = 0; i < n; i++) {\n        var k = i % 1024;\n        a[k] = (a[k] + i) % 1000;\n"
            "        a[k] += 1;\n        s = (s + a.get(k)) % 1000;\n    }\n    return s;\n}\n",
            "iterations/s", 1.0);
}
BENCHMARK(ArraySubscripts)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// An element read into a local and written back, both by a local key (the
// shape of `var p = ps[i]`: fused subscript steps), with the script's
// interpreter alone (lone mode: plain checks of the Array's lock word) and
// beside a second attached thread (locked instructions).
constexpr const char* kElementsThroughLocalsScript =
    "function run(n) {\n    var a = new Array();\n    a.resize(1024, 0);\n"
    "    for (var i = 0; i < n; i++) {\n        var k = i % 1024;\n        var v = a[k];\n"
    "        a[k] = v + 1;\n    }\n    return a[0];\n}\n";
void ArrayElementsThroughLocals(benchmark::State& state) {
  RunScript(state, kElementsThroughLocalsScript, "iterations/s", 1.0);
}
BENCHMARK(ArrayElementsThroughLocals)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
void ArrayElementsThroughLocalsBesideAnotherThread(benchmark::State& state) {
  RunScript(state, kElementsThroughLocalsScript, "iterations/s", 1.0, true);
}
BENCHMARK(ArrayElementsThroughLocalsBesideAnotherThread)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
// Native calls per iteration: a method with a result and no argument
// (a.size()), one with an argument and a result (a.get(k)), a global native
// function (strlen) and an append that keeps its argument (l.add(i)) on an
// Array dropped and replaced every 1024 appends, whose element handles come
// back through the collector's pools.
void NativeCalls(benchmark::State& state) {
  RunScript(state,
            "function run(n) {\n    var a = new Array();\n    a.resize(16, 1);\n    var l = new Array();\n"
            "    var s = 0;\n    for (var i = 0; i < n; i++) {\n"
            "        s = (s + a.size() + a.get(i % 16) + strlen(\"ab\")) % 1000;\n        l.add(i);\n"
            "        if (i % 1024 == 1023) {\n            l = new Array();\n        }\n    }\n    return s;\n}\n",
            "calls/s", 4.0);
}
BENCHMARK(NativeCalls)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The string built-ins over a text of n bytes (lines of "word," repeated),
// made once per run: strsplit cuts it at the commas, strreplace replaces
// every comma, a RegEx search per line with option "g" finds every word.
constexpr const char* kOneMegabyteText =
    "function text(n) {\n    var t = \"word,word,word,word,word,word,word,word,word,word,word,wor\\n\";\n"
    "    while (strlen(t) < n) t = t + t;\n    return strget(t, 0, n);\n}\n";

void StringSplit(benchmark::State& state) {
  RunScript(state,
            (std::string(kOneMegabyteText) +
             "function run(n) {\n    return strsplit(text(n), \",\").size();\n}\n").c_str(),
            "bytes/s", 1.0);
}
BENCHMARK(StringSplit)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void StringReplace(benchmark::State& state) {
  RunScript(state,
            (std::string(kOneMegabyteText) +
             "function run(n) {\n    return strlen(strreplace(text(n), \",\", \";;\"));\n}\n").c_str(),
            "bytes/s", 1.0);
}
BENCHMARK(StringReplace)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void RegExSearch(benchmark::State& state) {
  RunScript(state,
            (std::string(kOneMegabyteText) +
             "function run(n) {\n    var r = new RegEx(\"[a-z]+\", \"mg\");\n    var found = r.search(text(n));\n"
             "    return found.size();\n}\n").c_str(),
            "bytes/s", 1.0);
}
BENCHMARK(RegExSearch)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
