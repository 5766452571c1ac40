// The command line of the robustness runners (soak, code_fuzz).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct RunnerOptions {
    double seconds = 0;                          // --seconds S: a positive number
    uint64_t seed = 0;                           // --seed N; without it, from the clock
    std::map<std::string, std::string> values;   // the runner's own options, by name
};

// Reads --seconds, --seed, -h/--help and the runner's own options (each takes a value)
// into options. When the runner is not to go on, the status to end with: 0 after
// --help (the usage is printed), 2 after a bad option (a message on stderr).
std::optional<int> parse_runner_options(const std::string& runner, const char* usage, int argc, char** argv,
                                        const std::vector<std::string>& own, RunnerOptions& options);

}  // namespace test
