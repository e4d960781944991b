// Dispatch loop benchmarks over hand-built node lists: a counting loop of ten
// million iterations (five nodes each) and a recursive fib (a call and a
// return per node pair). They measure the per-node prologue, the operator
// steps and the frame cost, so that later work cannot slow the loop
// unnoticed. Run by hand in a Release build; see CMakeLists.txt.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "GCShared.h"
#include "Platform.h"
#include "ProgramBuilder.h"
#include "QMParm.h"
#include "QuillmarVM3.h"

namespace {

using qmtest::FunctionBuilder;
using qmtest::IntValue;

// One interpreter with its collector side and a registered program.
class BenchEngine {
 public:
  BenchEngine() {
    PlatformLiunx::GetPlatform();
    vm->index = 1;
  }

  FunctionCode* Register(FunctionBuilder& builder) {
    FunctionCode* fn = m_program.AddFunction(builder.Build());
    gc.program.functions.push_back(fn);
    return fn;
  }
  int32_t NextIndex() const { return static_cast<int32_t>(gc.program.functions.size()); }

  // Runs fn with one int argument and answers its int result.
  int32_t Call(FunctionCode* fn, int32_t argument) {
    if (!vm->operandStack.Push(IntValue(argument))) return -1;
    if (!vm->CallFunc(fn, 1, nullptr)) return -1;
    QMObject result;
    if (!vm->operandStack.Pop(result)) return -1;
    return result.value.intVal;
  }

 private:
  qmtest::ProgramBuilder m_program;
  QMParm m_parm;

 public:
  GCShared gc{m_parm, nullptr};
  std::unique_ptr<QuillmarVM3> vm = std::make_unique<QuillmarVM3>(gc);
};

// count(n): i = 0; while (i < n) ++i; return i
void CountingLoop(benchmark::State& state) {
  BenchEngine engine;
  FunctionBuilder f("count");
  f.Parms(1).Locals(2).Returns().StoreLocalConst(1, IntValue(0));
  const int32_t head = f.Next();
  f.PushLocal(1).PushLocal(0).Math(CODE_LT).JumpIfFalse(head + 6);
  f.StepLocal(1, 1).Goto(head);
  f.PushLocal(1).ReturnValue();
  FunctionCode* count = engine.Register(f);
  const int32_t iterations = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.Call(count, iterations));
  }
  // Six nodes per iteration.
  state.counters["nodes/s"] = benchmark::Counter(6.0 * iterations, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(CountingLoop)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// fib(n): if (n < 2) return n; return fib(n - 1) + fib(n - 2)
void RecursiveFib(benchmark::State& state) {
  BenchEngine engine;
  const int32_t self = engine.NextIndex();
  FunctionBuilder f("fib");
  f.Parms(1).Returns();
  f.PushLocal(0).MathConst(CODE_LT, IntValue(2)).JumpIfFalse(5).PushLocal(0).ReturnValue();
  f.PushLocal(0).MathConst(CODE_SUB, IntValue(1)).CallIndex(self, 1);
  f.PushLocal(0).MathConst(CODE_SUB, IntValue(2)).CallIndex(self, 1);
  f.Math(CODE_ADD).ReturnValue();
  FunctionCode* fib = engine.Register(f);
  const auto n = static_cast<int32_t>(state.range(0));
  int64_t calls = 0;
  for (int64_t a = 1, b = 1, i = 1; i < n; ++i) {  // calls of fib(n) = 2 * fib(n + 1) - 1
    const int64_t next = a + b;
    a = b;
    b = next;
    calls = 2 * b - 1;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.Call(fib, n));
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(RecursiveFib)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
