// One run of one image: the library entry that the command line and the tests share.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "engine/engine.h"
#include "observe/faults.h"
#include "status.h"
#include "observe/trace.h"

namespace hk {

constexpr int STOP_NONE = 0;
constexpr int STOP_TIMEOUT = 1;
constexpr int STOP_INTERRUPT = 2;

struct RunConfig {
    std::string image;
    EngineKind engine = EngineKind::Native;
    bool track_stack = false;  // emulated engine: report the deepest stack byte touched
    std::string root = ".";
    ConsoleMode console_mode = ConsoleMode::Line;
    ConsoleSource* input = nullptr;  // required
    ConsoleSink* output = nullptr;   // required
    bool read_only = false;
    bool strict = true;  // a broken register contract ends the run
    bool check_descriptors = false;  // see KernelOptions
    bool pin_cpu = true;             // tracer and image on one CPU
    FILE* stats = nullptr;           // where the --stats summary goes
    std::string sysname = "Vesk";
    std::optional<uint64_t> seed;
    std::string random_source;  // a host file feeding /dev/random and /dev/urandom
    std::vector<FaultRule> faults;
    double timeout_seconds = 0;  // 0: none
    FILE* trace_text = nullptr;
    FILE* trace_json = nullptr;
    std::vector<TraceRecord>* records = nullptr;
    FILE* report = stderr;  // where fault reports and contract warnings go; null: nowhere
    // Set to STOP_INTERRUPT by a signal handler to end the run; the watchdog sets STOP_TIMEOUT.
    std::atomic<int>* stop = nullptr;
};

RunResult run(RunConfig& config);

}  // namespace hk
