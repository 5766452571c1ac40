// One run of one image: the library entry that the command line, the tests and the
// soak runner share, with the one record that configures it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "debug/gdb_connection.h"
#include "engine/engine.h"
#include "kernel/kernel.h"
#include "observe/injection.h"
#include "run_end.h"
#include "observe/trace.h"
#include "run_result.h"

namespace hk {

struct RunConfig {
    std::string image;
    std::vector<std::string> args;  // the image's arguments after its name (argv[1] on)
    std::vector<std::string> env;   // its environment, NAME=VALUE strings
    EngineKind engine = default_engine();
    bool track_stack = false;  // emulated engine: report the deepest stack byte touched
    bool pin_cpu = true;       // native engine: tracer and image on one CPU
    std::string root = ".";
    ConsoleMode console_mode = ConsoleMode::Line;
    ConsoleSource* input = nullptr;  // required
    ConsoleSink* output = nullptr;   // required
    KernelOptions kernel;            // read-only root, system name, descriptor check
    bool strict = true;              // a broken register contract ends the run
    bool keep_registers = false;     // strict mode leaves every register the trap may change as it was
    std::optional<uint64_t> seed;
    std::string random_source;    // a host file feeding /dev/random and /dev/urandom
    InjectionPlan injections;     // the --fault rules, parsed before the run
    double timeout_seconds = 0;   // 0: none
    FILE* trace_text = nullptr;
    FILE* trace_json = nullptr;
    std::vector<TraceRecord>* records = nullptr;
    TraceOptions trace_options;       // which calls the traces show, with which times
    TraceSummary* summary = nullptr;  // counts and times every call, when set
    FILE* stats = nullptr;  // where the --stats summary goes
    FILE* stats_json = nullptr;  // where the same goes as one JSON object
    FILE* report = stderr;  // where fault reports and contract warnings go; null: nowhere
    // Once set up, the run's process confines itself for good (Landlock, seccomp):
    // for a process that does one run, as the command line's child does.
    bool confine = false;
    // gdb's way in: the image waits for gdb's connection before its first instruction.
    std::optional<GdbEndpoint> gdb;
    // Why the run is ended from outside (END_BY_SIGNAL + the signal, set by a signal handler,
    // or END_TIMEOUT, set by the watchdog), and the wake-up for every wait. Null: the run's own.
    RunEnd* run_end = nullptr;
};

RunResult run(const RunConfig& config);

}  // namespace hk
