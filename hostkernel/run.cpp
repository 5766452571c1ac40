#include "run.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "confine.h"
#include "debug/gdb_stub.h"
#include "observe/report.h"
#include "request_server.h"
#include "watchdog.h"

namespace hk {
namespace {

std::unique_ptr<Engine> make_engine(const RunConfig& config) {
    return config.engine == EngineKind::Native ? make_native_engine(config.pin_cpu)
                                               : make_emulated_engine(config.track_stack);
}

// The parts of a run that the image does not touch yet: the root, the random
// devices' source, the fault rules and the checked image. A message if one fails.
struct Setup {
    UniqueFd root;
    RandomSource random;
    std::vector<FaultRule> rules;
    ImageFile image;
};

std::string prepare(const RunConfig& config, Setup& setup) {
    if (!config.input || !config.output) return "no console given";
    std::string error;
    if (!parse_fault_rules(config.faults, setup.rules, error)) return error;
    setup.root.reset(open(config.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!setup.root.valid()) return "cannot open root folder " + config.root + ": " + std::strerror(errno);
    if (config.seed) setup.random.seed(*config.seed);
    if (!config.random_source.empty() && !setup.random.open_file(config.random_source, error)) return error;
    if (!read_image_file(config.image, setup.image, error)) return error;
    return {};
}

// Linux's limits: 128 KiB for each string, a quarter of the stack for the block.
std::string startup_problem(const StartupArgs& args) {
    constexpr size_t STRING_MAX = 128 * 1024 - 1;
    for (const auto* list : {&args.argv, &args.envp})
        for (const auto& s : *list)
            if (s.size() > STRING_MAX) return "an argument or environment string is longer than 128 KiB";
    if (startup_size(args) > STARTUP_MAX)
        return "the arguments and environment take more than the 2 MiB a start-up block may";
    return {};
}

// The run itself, watched from its start: opening a FIFO given as the random
// source waits for a writer, and a timeout or Ctrl-C must end that wait too.
RunResult run_watched(RunConfig& config, RunEnd& stop, Engine* engine, Watchdog& watchdog) {
    Setup setup;
    if (std::string error = prepare(config, setup); !error.empty())
        return stop.load() ? ended_from_outside(stop.load(), config.timeout_seconds) : host_failure(error);
    PathWalk fs{std::move(setup.root)};
    if (!engine)
        return host_failure("this hostkernel was built without the emulated engine: Unicorn was not found when it "
                            "was built (install libunicorn-dev and build again); --engine native runs the image");
    // gdb connects before the confinement, which closes the network and the
    // files outside the root: the image has not started yet.
    UniqueFd gdb_connection;
    if (config.gdb) {
        std::string error;
        gdb_connection = wait_for_gdb(*config.gdb, stop, config.report, error);
        if (!gdb_connection.valid())
            return error.empty() ? ended_from_outside(stop.load(), config.timeout_seconds) : host_failure(error);
    }
    // File confinement comes before the start, so that a native image process is
    // inside it too and stays traceable; the call list after, for hostkernel alone.
    Confinement confinement;
    if (config.confine) {
        confinement = confine_files(fs.root_fd(), config.kernel.read_only);
        watchdog.restart();  // Landlock holds the thread that asks and the threads it starts after
    }
    StartupArgs args{{setup.image.name}, config.env};
    args.argv.insert(args.argv.end(), config.args.begin(), config.args.end());
    if (std::string problem = startup_problem(args); !problem.empty()) return host_failure(problem);
    std::string error;
    if (!engine->start(setup.image, args, error))
        return stop.load() ? ended_from_outside(stop.load(), config.timeout_seconds) : host_failure(error);
    if (int why = stop.load()) return ended_from_outside(why, config.timeout_seconds);
    std::optional<GdbStub> debugger;  // its thread starts before the call list is in force
    if (gdb_connection.valid()) {
        debugger.emplace(*engine, std::move(gdb_connection), stop.flag());
        if (!engine->attach(*debugger)) return host_failure("the engine cannot stop the image for gdb");
        config.input->set_pause([engine] { return engine->debug_pause(); });
    }
    if (config.confine) confinement.calls = confine_calls();

    Console console(*config.input, *config.output, config.console_mode);
    Kernel kernel(*engine, console, fs, setup.random, config.kernel);
    Tracer tracer(config.trace_text, config.trace_json, config.records);
    RequestServer server(kernel, tracer, setup.rules, stop.flag(), config.strict, config.strict && !config.keep_registers,
                         config.report);
    Stop last = engine->run(server);
    config.input->set_pause({});
    bool image_fault = last.kind == StopKind::Fault || last.kind == StopKind::NativeSyscall;
    if (debugger && image_fault && !stop.load()) debugger->image_faulted(last);  // while the engine still has it
    console.flush();
    engine->end();
    RunResult result = stop.load()                      ? ended_from_outside(stop.load(), config.timeout_seconds)
                       : kernel.ended()                 ? *kernel.ended()
                       : debugger && debugger->killed() ? killed_from_gdb()
                                                        : end_of_image(last, tracer.recent());
    if (debugger) debugger->run_ended(result);
    result.stats = kernel.stats;
    result.stats.initial_sp = engine->initial_stack_pointer();
    result.stats.deepest_touch = engine->deepest_stack_byte();
    result.stats.image_filter = engine->image_process_filtered();
    if (config.confine) result.stats.confinement = confinement.text();
    return result;
}

RunResult run_image(RunConfig& config) {
    RunEnd own_stop;
    RunEnd& stop = config.stop ? *config.stop : own_stop;
    std::unique_ptr<Engine> engine = make_engine(config);
    Watchdog watchdog(config.timeout_seconds, stop, engine.get());
    return run_watched(config, stop, engine.get(), watchdog);
}

}  // namespace

RunResult run(RunConfig& config) {
    RunResult result = run_image(config);
    // The console is over before any report: a terminal has its settings back and
    // the report starts on a line of its own.
    if (config.input) config.input->finish();
    if (config.output) config.output->finish();
    if (config.report && !result.report.empty()) std::fputs(result.report.c_str(), config.report);
    if (config.stats) std::fputs(result.stats.text().c_str(), config.stats);
    return result;
}

}  // namespace hk
