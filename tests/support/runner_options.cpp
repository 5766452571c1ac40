/*
 * Parses a runner's command line in one pass, stopping at the first help request or bad option.
 * Options and values come in pairs; the two shared options are converted to numbers, while the
 * runner's own are stored as text for it to interpret.
 */
#include "runner_options.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace test {
namespace {

bool parse_seconds(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    // The whole text must be consumed, so "1.5x" fails at the x. isfinite turns away "inf", "nan"
    // and overflow such as "1e999".
    return *text && !*end && std::isfinite(out) && out > 0;
}

// Base 0 accepts 0x10 as 16 and 010 as 8. strtoull would turn "-1" into the largest value, hence
// the look at the first character; errno is cleared first because success leaves it unchanged.
bool parse_seed(const char* text, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 0);
    return *text && *text != '-' && !*end && errno == 0;
}

}  // namespace

std::optional<int> parse_runner_options(const std::string& runner, const char* usage, int argc, char** argv,
                                        const std::vector<std::string>& own, RunnerOptions& options) {
    auto usage_error = [&](const std::string& message) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", runner.c_str(), message.c_str(), runner.c_str());
        return 2;
    };
    // Set before the loop so that a --seed on the command line overrides it.
    options.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        bool known = option == "--seconds" || option == "--seed" || std::count(own.begin(), own.end(), option);
        if (!known) return usage_error("unknown option '" + option + "'");
        if (i + 1 == argc) return usage_error("option '" + option + "' needs a value");
        const char* value = argv[++i];
        if (option == "--seconds" && !parse_seconds(value, options.seconds))
            return usage_error(std::string("--seconds takes a positive number, not '") + value + "'");
        if (option == "--seed" && !parse_seed(value, options.seed))
            return usage_error(std::string("--seed takes an unsigned 64-bit number, not '") + value + "'");
        if (option != "--seconds" && option != "--seed") options.values[option] = value;
    }
    return std::nullopt;
}

}  // namespace test
