// Test support: temporary roots and runs of an image through hostkernel in memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace test {

namespace fs = std::filesystem;

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Helpers relative to the folder; parents are created as needed.
    void file(const std::string& rel, const std::string& content) const;
    void dir(const std::string& rel) const;
    void link(const std::string& rel, const std::string& target) const;

private:
    fs::path path_;
};

// The whole content of a file; "" when it cannot be read.
std::string read_file(const fs::path& path);
// The pids of the children of pid's main thread, alive or not yet reaped, in the
// order /proc lists them.
std::vector<pid_t> children_of(pid_t pid);

// A run's configuration as the tests start from: the engine under test, every
// descriptor checked, no reports on stderr, a timeout that keeps a broken build
// from hanging.
hk::RunConfig config();
// The plan of these fault rules, as --fault takes them; one that does not parse is
// the test's typo, thrown.
hk::InjectionPlan injections(const std::vector<std::string>& rules);

struct Run {
    std::string output;
    hk::RunResult result;
    std::vector<hk::TraceRecord> trace;

    // The records of one service, in order.
    std::vector<hk::TraceRecord> calls(const std::string& name) const;
    int status() const { return result.status(); }
};

// Runs an image on root with the console input given as host reads.
Run run_image(const std::string& image, const std::string& root, std::vector<std::string> input,
              hk::RunConfig options = config());
// The same with a console of the test's own, which can act between the image's calls.
Run run_image(const std::string& image, const std::string& root, hk::ConsoleSource& input, hk::ConsoleSink& output,
              hk::RunConfig options = config());
// The shell image, built beside the tests.
Run run_shell(const std::string& root, std::vector<std::string> input, hk::RunConfig options = config());

std::string shell_image();
// The engine the tests run on: VESK_ENGINE=native or emulated, else hostkernel's default.
hk::EngineKind engine_under_test();
const char* engine_name();
std::string probe_image();
std::string hostile_image();
// An image of image.ld's shape around code: the headers at the start of a page that
// the one read+execute segment maps at 0x1FFFF000, the code on the next page, run
// from its first byte.
std::vector<uint8_t> code_image(const std::vector<uint8_t>& code);
// Writes code_image(code) at path, executable.
void write_code_image(const fs::path& path, const std::vector<uint8_t>& code);
// The address of the first byte of such an image's code.
constexpr uint64_t CODE_IMAGE_ENTRY = 0x20000000;

// The poison that a trap leaves in a register, as docs/images.md gives it: 0xbad0 in the
// top 16 bits, the call's sequence number (the first call is 1) in bits 8 to 47, the
// register's number in the low byte (rcx 1, rdx 2, rsi 6, rdi 7, r8 to r11 8 to 11).
constexpr uint64_t documented_poison(uint64_t seq, uint64_t reg) {
    return 0xbad0ULL << 48 | (seq & 0xffffffffffULL) << 8 | reg;
}

// What the shell prints before its first read.
inline const std::string BANNER = "SHELL_SPAWN_OK\nVESK_ABI_SHELL_OK\n# ";

}  // namespace test

namespace test {
// The console of a run whose commands printed these outputs, in order: the
// banner, then each command's output followed by a new prompt.
inline std::string session(std::initializer_list<std::string> outputs) {
    std::string s = BANNER;
    for (const auto& out : outputs) s += out + "# ";
    return s;
}

inline const std::string HELP_TEXT =
    "commands: uname ls cd clear mkdir cat less shutdown pwd help\nls flags: -a -A -l -h\n";
}  // namespace test
