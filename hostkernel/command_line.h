// hostkernel's command line: the option table, read with getopt_long, and the
// help text made from it.
#pragma once

#include <string>

#include "run.h"

namespace hk {

enum class Show { Nothing, Help, Version };

// What the command line asks for.
struct CommandLine {
    RunConfig config;
    std::string trace_text;  // paths, empty when not asked for
    std::string trace_json;
    Show show = Show::Nothing;
};

// Reads the command line into line: the usage error, or "" when there is none.
std::string read_command_line(int argc, char** argv, CommandLine& line);

// What --help prints.
std::string help_text();

}  // namespace hk
