// One run of one image: the library entry that the command line, the tests and the
// soak runner share, with the one record that configures it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "debug/gdb_connection.h"
#include "engine/engine.h"
#include "kernel/kernel.h"
#include "run_end.h"
#include "status.h"
#include "observe/trace.h"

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
    std::string random_source;        // a host file feeding /dev/random and /dev/urandom
    std::vector<std::string> faults;  // fault rules, parsed when the run starts
    double timeout_seconds = 0;       // 0: none
    FILE* trace_text = nullptr;
    FILE* trace_json = nullptr;
    std::vector<TraceRecord>* records = nullptr;
    FILE* stats = nullptr;  // where the --stats summary goes
    FILE* report = stderr;  // where fault reports and contract warnings go; null: nowhere
    // Once set up, the run's process confines itself for good (Landlock, seccomp):
    // for a process that does one run, as the command line's child does.
    bool confine = false;
    // gdb's way in: the image waits for gdb's connection before its first instruction.
    std::optional<GdbEndpoint> gdb;
    // Ended with STOP_BY_SIGNAL + the signal by a signal handler; the watchdog ends it with STOP_TIMEOUT.
    RunEnd* stop = nullptr;
};

RunResult run(RunConfig& config);

}  // namespace hk
