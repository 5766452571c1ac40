// The cost of one service request: a native host system call; the in-process
// floor (int 0x80 trapped by a seccomp filter to a SIGSYS handler in the same
// process, answered there); and a full round trip through hostkernel (trap,
// decode, answer, resume), with tracer and image pinned to one CPU and not.
#include <benchmark/benchmark.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>

#include "run.h"

namespace {

constexpr int TRAPS_PER_RUN = 100000;  // as in trap_loop.cpp

void NativeSystemCall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(NativeSystemCall);

void round_trip(benchmark::State& state, hk::EngineKind engine, bool pin, bool keep_registers = false) {
    for (auto _ : state) {
        hk::ScriptSource input({});
        hk::StringSink output;
        hk::RunConfig config;
        config.image = TRAP_LOOP_IMAGE;
        config.root = "/tmp";
        config.input = &input;
        config.output = &output;
        config.pin_cpu = pin;
        config.engine = engine;
        config.keep_registers = keep_registers;
        hk::RunResult r = hk::run(config);
        if (r.status() != 0) state.SkipWithError("the benchmark image did not exit cleanly");
    }
    // Time per trap, with the start and end of the run spread over its traps.
    state.counters["per_trap"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * TRAPS_PER_RUN,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void NativeEngineRoundTrip(benchmark::State& state) { round_trip(state, hk::EngineKind::Native, true); }
void NativeEngineRoundTripUnpinned(benchmark::State& state) { round_trip(state, hk::EngineKind::Native, false); }
void EmulatedEngineRoundTrip(benchmark::State& state) { round_trip(state, hk::EngineKind::Emulated, false); }
void EmulatedEngineRoundTripKeepingRegisters(benchmark::State& state) {
    round_trip(state, hk::EngineKind::Emulated, false, true);
}
BENCHMARK(NativeEngineRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NativeEngineRoundTripUnpinned)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EmulatedEngineRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EmulatedEngineRoundTripKeepingRegisters)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers an int 0x80 in the process that raised it: rax = 1.
void answer_trap(int, siginfo_t*, void* context) { static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = 1; }

// Sends every int 0x80 of this process (arch i386) to SIGSYS; other calls pass.
// The filter cannot be removed, so this benchmark runs last.
bool trap_int80_in_process() {
    struct sigaction sa {};
    sa.sa_sigaction = answer_trap;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

void InProcessFloor(benchmark::State& state) {
    static const bool installed = trap_int80_in_process();
    if (!installed) {
        state.SkipWithError("seccomp filter refused");
        return;
    }
    for (auto _ : state) {
        long nr = 16;
        asm volatile("int $0x80" : "+a"(nr) : : "rcx", "r11", "memory");
        benchmark::DoNotOptimize(nr);
    }
}
BENCHMARK(InProcessFloor);

}  // namespace

BENCHMARK_MAIN();
