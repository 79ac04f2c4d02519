// Interpreter throughput: a long loop with arithmetic and dictionary updates, script calls, and
// native code calling a script function.
#include <benchmark/benchmark.h>

#include <string>

#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Times scripts run from source in a new interpreter per iteration, and a script function called
// from native code in one lasting interpreter. Both paths call record() first, so that a thread
// record is there before an interpreter is made. It takes the calling thread's current record or
// else creates one; the choice is made once, at the first call, and the record is not freed here.
XPK_ThreadGlobal* record() {
  static XPK_ThreadGlobal* r = XPK_ThreadGlobal::current() != nullptr ? XPK_ThreadGlobal::current()
                                                                       : new XPK_ThreadGlobal(true, nullptr);
  return r;
}

// Creating the interpreter, running the source text and tearing down are all timed. itemsPerRun
// must agree with the loop counts written in the script, as nothing here counts them.
void runScript(benchmark::State& state, const std::string& script, int64_t itemsPerRun) {
  record();
  for (auto _ : state) {
    AXO_Interpreter interp;
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp, script, "bench", outcome);
    if (outcome.failed) state.SkipWithError(outcome.errorText.c_str());
  }
  state.SetItemsProcessed(state.iterations() * itemsPerRun);
}

// Each turn adds i to d['a'], since i * 2 + d['a'] - i is d['a'] + i. The total ends at
// 500000500000, beyond 32 bits.
void BM_LoopArithmeticAndDict(benchmark::State& state) {
  runScript(state,
            "d = {'a': 0, 'b': 0}\n"
            "i = 0\n"
            "while i < 1000000:\n"
            "    i = i + 1\n"
            "    d['a'] = i * 2 + d['a'] - i\n"
            "    d['b'] = i % 7\n",
            1000000);
}
BENCHMARK(BM_LoopArithmeticAndDict)->Unit(benchmark::kMillisecond)->Iterations(1);

// Ten passes of 10000 calls make the 100000 items. The inner loop ends only because b defaults to
// 1, so f(i) returns i + 1.
void BM_ScriptFunctionCalls(benchmark::State& state) {
  runScript(state,
            "def f(a, b=1):\n"
            "    return a + b\n"
            "for x in [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]:\n"
            "    i = 0\n"
            "    while i < 10000:\n"
            "        i = f(i)\n",
            100000);
}
BENCHMARK(BM_ScriptFunctionCalls)->Unit(benchmark::kMillisecond);

// Builtin calls: each lookup of len hands out a method that holds the builtins module.
void BM_BuiltinCalls(benchmark::State& state) {
  // s has six characters, so a turn adds 6, takes 6 away and adds 1. That gives 100000 turns with
  // two len calls each, hence 200000 items.
  runScript(state,
            "s = 'abcdef'\n"
            "i = 0\n"
            "while i < 100000:\n"
            "    i = i + len(s)\n"
            "    i = i - len(s) + 1\n",
            200000);
}
BENCHMARK(BM_BuiltinCalls)->Unit(benchmark::kMillisecond);

// The script runs once to define f, which is then fetched from the globals, so the loop times only
// the call. interp is declared before fn and therefore outlives it.
void BM_NativeCallsScript(benchmark::State& state) {
  record();
  AXO_Interpreter interp;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, "def f(a):\n    return a + 1\n", "bench", outcome);
  AXO_Object fn;
  interp.globals()->__getattr__(fn, AXO_Object(AXO_StringType::create("f")), 0);
  AXO_Tuple args;
  args.appendInt(5);
  AXO_Dictionary kw;
  for (auto _ : state) {
    AXO_Object result;
    fn->__call__(result, args, kw);
    benchmark::DoNotOptimize(result.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeCallsScript);
}  // namespace
BENCHMARK_MAIN();
