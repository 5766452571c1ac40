#include "run.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "confine.h"
#include "debug/debug_session.h"
#include "debug/gdb_stub.h"
#include "observe/report.h"
#include "request_server.h"
#include "result.h"
#include "watchdog.h"

namespace hk {
namespace {

std::unique_ptr<Engine> make_engine(const RunConfig& config) {
    return config.engine == EngineKind::Native ? make_native_engine(config.pin_cpu)
                                               : make_emulated_engine(config.track_stack);
}

// The parts of a run that the image does not touch yet: the root, the random
// devices' source and the checked image; gdb's connection, and the confinement.
struct Setup {
    UniqueFd root;
    RandomSource random;
    ImageFile image;
    UniqueFd gdb_connection;
    Confinement confinement;
};

// A step of the set-up failed: the run's end, where the run has ended from
// outside (which may be why: a wait that it cut off), or else the host's failure.
RunResult failed(const RunConfig& config, const RunEnd& run_end, const std::string& message) {
    if (int why = run_end.load()) return ended_from_outside(why, config.timeout_seconds);
    return host_failure(message);
}

Result<void> prepare(const RunConfig& config, Setup& setup) {
    if (!config.input || !config.output) return Error{"no console given"};
    Result<UniqueFd> root = open_root_folder(config.root);
    if (!root) return Error{root.error()};
    setup.root = std::move(*root);
    if (config.seed) setup.random.seed(*config.seed);
    if (!config.random_source.empty())
        if (Result<void> opened = setup.random.open_file(config.random_source); !opened) return opened;
    Result<ImageFile> image = read_image_file(config.image);
    if (!image) return Error{image.error()};
    setup.image = std::move(*image);
    return {};
}

// The image's name, its arguments and its environment, within Linux's limits: 128
// KiB for each string, a quarter of the stack for the block.
Result<StartupArgs> startup_args(const RunConfig& config, const ImageFile& image) {
    constexpr size_t STRING_MAX = 128 * 1024 - 1;
    StartupArgs args{{image.name}, config.env};
    args.argv.insert(args.argv.end(), config.args.begin(), config.args.end());
    for (const auto* list : {&args.argv, &args.envp})
        for (const auto& s : *list)
            if (s.size() > STRING_MAX) return Error{"an argument or environment string is longer than 128 KiB"};
    if (startup_size(args) > STARTUP_MAX)
        return Error{"the arguments and environment take more than the 2 MiB a start-up block may"};
    return args;
}

// What the kernel and the engine counted.
RunStats stats_of(const Kernel& kernel, const Engine& engine) {
    RunStats stats = kernel.stats;
    stats.initial_sp = engine.initial_stack_pointer();
    stats.deepest_touch = engine.deepest_stack_byte();
    stats.image_filter = engine.image_process_filtered();
    return stats;
}

// gdb, on its connection, as the started engine's debugger, through a session
// above the engine; false when the engine cannot stop the image.
bool attach_gdb(Engine& engine, UniqueFd connection, const RunEnd& run_end, ConsoleSource& input,
                std::optional<DebugSession>& session, std::optional<GdbStub>& debugger) {
    EngineDebugTarget* target = engine.debug();
    if (!target) return false;
    session.emplace(*target);
    debugger.emplace(engine.memory(), *session, std::move(connection), run_end);
    if (!session->attach(*debugger)) return false;
    input.set_pause([&session] { return session->pause_in_request(); }, &session->interrupt_asked());
    debugger->serve_while_stopped({[&input] { return input.input_while_stopped(); },
                                   [&input] { input.take_while_stopped(); }});
    return true;
}

// Everything up to the image's first instruction, watched from its start:
// opening a FIFO given as the random source waits for a writer, and a timeout
// or Ctrl-C must end that wait too. The run's result when it ends before.
std::optional<RunResult> start_image(const RunConfig& config, RunEnd& run_end, Engine* engine, Watchdog& watchdog,
                                     Setup& setup) {
    if (Result<void> prepared = prepare(config, setup); !prepared) return failed(config, run_end, prepared.error());
    if (!engine)
        return host_failure("this hostkernel was built without the emulated engine: Unicorn was not found when it "
                            "was built (install libunicorn-dev and build again); --engine native runs the image");
    // gdb connects before the confinement, which closes the network and the
    // files outside the root: the image has not started yet.
    if (config.gdb) {
        Result<std::optional<UniqueFd>> connection = wait_for_gdb(*config.gdb, run_end, config.report);
        if (!connection) return host_failure(connection.error());
        if (!*connection) return ended_from_outside(run_end.load(), config.timeout_seconds);
        setup.gdb_connection = std::move(**connection);
    }
    // File confinement comes before the start, so that a native image process is
    // inside it too and stays traceable; the call list after, for hostkernel alone.
    if (config.confine) {
        if (config.trace_options.times.absolute) tzset();  // local time's zone, read while /etc is open
        setup.confinement = confine_files(setup.root.get(), config.kernel.read_only);
        watchdog.restart();  // Landlock holds the thread that asks and the threads it starts after
    }
    Result<StartupArgs> args = startup_args(config, setup.image);
    if (!args) return host_failure(args.error());
    if (Result<void> started = engine->start(setup.image, *args); !started)
        return failed(config, run_end, started.error());
    if (int why = run_end.load()) return ended_from_outside(why, config.timeout_seconds);
    return std::nullopt;
}

// The run from the image's first instruction to its end, on the started engine.
RunResult run_started(const RunConfig& config, const RunEnd& run_end, Engine& engine, Setup& setup) {
    std::optional<DebugSession> session;
    std::optional<GdbStub> debugger;  // its thread starts before the call list is in force
    if (setup.gdb_connection.valid() &&
        !attach_gdb(engine, std::move(setup.gdb_connection), run_end, *config.input, session, debugger))
        return host_failure("the engine cannot stop the image for gdb");
    if (config.confine) setup.confinement.calls = confine_calls(engine.host_calls());

    RootFs fs{std::move(setup.root)};
    Console console(*config.input, *config.output, config.console_mode);
    Kernel kernel(engine.memory(), engine, console, fs, setup.random, config.kernel);
    Tracer tracer(config.trace_text, config.trace_json, config.records, config.trace_options, config.summary);
    RequestServer server(kernel, tracer, config.injections, run_end.reason(), config.strict,
                         config.strict && !config.keep_registers, config.report);
    Halt last = engine.run(server);
    config.input->set_pause({}, nullptr);
    bool image_fault = last.kind == HaltKind::Fault || last.kind == HaltKind::NativeSyscall;
    if (debugger && image_fault && !run_end.load()) debugger->image_faulted(last);  // while the engine still has it
    console.flush();
    engine.end();
    RunResult result = run_end.load()                   ? ended_from_outside(run_end.load(), config.timeout_seconds)
                       : kernel.ended()                 ? *kernel.ended()
                       : debugger && debugger->killed() ? killed_from_gdb()
                                                        : end_of_image(last, tracer.recent());
    if (debugger) debugger->run_ended(result);
    result.stats = stats_of(kernel, engine);
    if (config.confine) result.stats.confinement = setup.confinement.text();
    return result;
}

RunResult run_watched(const RunConfig& config, RunEnd& run_end, Engine* engine, Watchdog& watchdog) {
    Setup setup;
    if (std::optional<RunResult> ended = start_image(config, run_end, engine, watchdog, setup))
        return std::move(*ended);
    return run_started(config, run_end, *engine, setup);
}

RunResult run_image(const RunConfig& config) {
    RunEnd own_run_end;
    RunEnd& run_end = config.run_end ? *config.run_end : own_run_end;
    std::unique_ptr<Engine> engine = make_engine(config);
    Watchdog watchdog(config.timeout_seconds, run_end, engine.get());
    return run_watched(config, run_end, engine.get(), watchdog);
}

}  // namespace

RunResult run(const RunConfig& config) {
    RunResult result = run_image(config);
    // The console is over before any report: a terminal has its settings back and
    // the report starts on a line of its own.
    if (config.input) config.input->finish();
    if (config.output) config.output->finish();
    if (config.report && !result.report.empty()) std::fputs(result.report.c_str(), config.report);
    if (config.stats) std::fputs(result.stats.text().c_str(), config.stats);
    if (config.stats_json) std::fprintf(config.stats_json, "%s\n", result.stats.json().c_str());
    return result;
}

}  // namespace hk
