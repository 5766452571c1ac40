// hostkernel's command line: the option table, read with getopt_long, and the
// help text made from it.
#pragma once

#include <string>

#include "result.h"
#include "run.h"

namespace hk {

enum class Show { Nothing, Help, Version };

// What the command line asks for.
struct CommandLine {
    RunConfig config;
    std::string trace_text;  // paths, empty when not asked for
    std::string trace_json;
    std::string summary;     // --summary's file, "-" for stderr
    std::string stats_json;  // --stats-json's file, "-" for stderr
    Show show = Show::Nothing;
};

// Reads the command line (getopt_long's, once per process), or says what is wrong
// with it: the usage error.
Result<CommandLine> read_command_line(int argc, char** argv);

// What --help prints.
std::string help_text();

}  // namespace hk
