// The cost of one service request: a native host system call against a full
// round trip through hostkernel (trap, decode, answer, resume).
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "run.h"

namespace {

constexpr int TRAPS_PER_RUN = 20000;  // as in trap_loop.cpp

void NativeSystemCall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(NativeSystemCall);

void HostkernelRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        hk::ScriptSource input({});
        hk::StringSink output;
        hk::RunConfig config;
        config.image = TRAP_LOOP_IMAGE;
        config.root = "/tmp";
        config.input = &input;
        config.output = &output;
        hk::RunResult r = hk::run(config);
        if (r.status() != 0) state.SkipWithError("the benchmark image did not exit cleanly");
    }
    // Time per trap, with the start and end of the run spread over its traps.
    state.counters["per_trap"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * TRAPS_PER_RUN,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(HostkernelRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
