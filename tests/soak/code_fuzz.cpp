// The code fuzzer: the hostkernel program, run as a child process, given images no
// build would make: short random instruction sequences (mixed with a table of awkward
// ones) and copies of the shell image with a few bytes changed, fed a few console lines.
// Every run must end by itself or by its --timeout with a status hostkernel defines,
// hostkernel must never die by a signal, and no process of the run may stay behind
// (the fuzzer is a child subreaper, so every orphan of a run comes to it).
//   code_fuzz --seconds 10 [--seed N] [--save DIR]   a seed replays a run's cases
//   code_fuzz --replay FILE                          runs one saved case again
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "runner_options.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rng = std::mt19937_64;
using Clock = std::chrono::steady_clock;

constexpr int RUN_TIMEOUT = 1;  // hostkernel's --timeout, in seconds: endless loops are common
// hostkernel's own bound (the README's Containment): a run that outlives its timeout by
// this is killed by hostkernel, which then ends with the timeout's status.
constexpr auto SUPERVISOR_GRACE = std::chrono::seconds(3);
// What a loaded machine may add to hostkernel's start and end. A hostkernel still going
// after its own bound and this is hung: it is no longer a question of load.
constexpr auto LOAD_ALLOWANCE = std::chrono::seconds(10);
constexpr auto HANG_AFTER = std::chrono::seconds(RUN_TIMEOUT) + SUPERVISOR_GRACE + LOAD_ALLOWANCE;
// The run's processes die with hostkernel (a parent-death signal, ptrace's exit-kill);
// on a loaded machine they may take a moment to finish dying.
constexpr auto ORPHAN_GRACE = std::chrono::seconds(2);
// What hostkernel says when it had to kill a run that its watchdog did not end.
constexpr const char* SUPERVISOR_KILLED = "hostkernel: timeout: the run did not end in time and was killed";
constexpr size_t STDERR_KEPT = 300;
constexpr size_t CODE_MAX = 32;
constexpr size_t FAILURES_SHOWN = 10;
// image.ld's layout: the segment maps the headers' page at 0x1FFFF000, code follows at 0x20000000.
constexpr uint64_t PAGE = 0x1000;
constexpr size_t HEADERS_SIZE = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
// The highest status an image's _exit may give that no hostkernel status shares.
constexpr int IMAGE_STATUS_MAX = 123;
constexpr int TAIL_STATUS = 99;
constexpr int TIMEOUT = 124, REFUSED = 125, FAULTED = 126, HANG_UP = 129;

size_t pick(Rng& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
uint8_t random_byte(Rng& rng) { return static_cast<uint8_t>(pick(rng, 256)); }

// Instructions an emulator or a tracer may get wrong.
const std::vector<Bytes> AWKWARD = {
    {0xf0},                    // lock prefix, on whatever follows
    {0x0f},                    // two-byte opcode escape, on whatever follows
    {0xff, 0xe9},              // jmp far with a register operand (ff /5, mod=11)
    {0xff, 0xd8},              // call far with a register operand (ff /3, mod=11)
    {0xff, 0xdf},
    {0xff, 0xe8},
    {0xff, 0xef},
    {0xf0, 0xa6},              // lock cmpsb
    {0x0f, 0x23, 0xf8},        // mov %rax,%dr7
    {0x0f, 0x21, 0xf8},        // mov %dr7,%rax
    {0x0f, 0x22, 0xd8},        // mov %rax,%cr3
    {0xfa},                    // cli
    {0xf4},                    // hlt
    {0x0f, 0x30},              // wrmsr
    {0x0f, 0x32},              // rdmsr
    {0xe4, 0x00},              // in $0,%al
    {0xee},                    // out %al,(%dx)
    {0x0f, 0x01, 0xf8},        // swapgs
    {0x0f, 0x00, 0xd8},        // ltr %ax
    {0x0f, 0x01, 0x10},        // lgdt (%rax)
    {0x0f, 0x09},              // wbinvd
    {0x0f, 0x0b},              // ud2
    {0xcc},                    // int3
    {0xcd, 0x03},              // int $3
    {0xcd, 0x80},              // int $0x80 with whatever the registers hold
    {0x0f, 0x05},              // syscall
    {0x0f, 0x34},              // sysenter
    {0x31, 0xc9, 0xf7, 0xf1},  // xor %ecx,%ecx; div %ecx
    {0x48, 0xb8, 0, 0, 0, 0, 0, 0x10, 0, 0, 0xff, 0xe0},  // jmp to 0x100000000000, unmapped
    {0xe9, 0x00, 0x00, 0x00, 0x80},                        // jmp 2 GiB back
    {0xc6, 0x05, 0xf9, 0xff, 0xff, 0xff, 0x90},            // movb $0x90 over itself: a write to the code
    {0x48, 0x31, 0xe4, 0x50},                              // xor %rsp,%rsp; push %rax
    {0xeb, 0xfe},                                          // jmp to itself
};

// Zeroes the argument registers that _exit does not take (the contract), then _exit(TAIL_STATUS).
const Bytes EXIT_TAIL = {
    0x31, 0xf6, 0x31, 0xd2, 0x45, 0x31, 0xd2, 0x45, 0x31, 0xc0, 0x45, 0x31, 0xc9,  // xor esi, edx, r10d, r8d, r9d
    0xbf, TAIL_STATUS, 0, 0, 0,                                                    // mov $TAIL_STATUS,%edi
    0xb8, 11, 0, 0, 0,                                                             // mov $11,%eax: _exit
    0xcd, 0x80};

const std::vector<std::string> CONSOLE_LINES = {"ls\n", "help\n", "cat /x\n", "ls -l /\n", "cd /etc\n", "pwd\n",
                                                "uname\n", "cat /etc/motd\n", "less /etc/motd\n", "mkdir /tmp/d\n"};

// ff /2 to ff /5 with a register operand: near and far calls and jumps, the far ones invalid.
Bytes ff_register_form(Rng& rng) {
    return {0xff, static_cast<uint8_t>(0xc0 | (2 + pick(rng, 4)) << 3 | pick(rng, 8))};
}

Bytes random_code(Rng& rng) {
    Bytes code;
    size_t length = 1 + pick(rng, CODE_MAX);
    while (code.size() < length) {
        double p = std::uniform_real_distribution<double>(0, 1)(rng);
        Bytes part = p < 0.25 ? AWKWARD[pick(rng, AWKWARD.size())] : p < 0.3 ? ff_register_form(rng) : Bytes{random_byte(rng)};
        for (uint8_t byte : part) code.push_back(byte);
    }
    if (chance(rng, 0.7)) code.insert(code.end(), EXIT_TAIL.begin(), EXIT_TAIL.end());
    return code;
}

// One run's input: the image and what the console reads (nothing: /dev/null).
struct Case {
    std::string kind;
    Bytes image;
    std::string input;
};

Case random_case(Rng& rng) { return {"random", test::code_image(random_code(rng)), ""}; }

Case mutated_shell(Rng& rng, const Bytes& shell) {
    Case c{"shell", shell, ""};
    size_t changes = 1 + pick(rng, 4);
    for (size_t i = 0; i < changes; i++) {
        size_t at = chance(rng, 0.1) ? pick(rng, HEADERS_SIZE) : PAGE + pick(rng, shell.size() - PAGE);
        c.image[at] = chance(rng, 0.5) ? c.image[at] ^ (1 << pick(rng, 8)) : random_byte(rng);
    }
    size_t lines = 1 + pick(rng, 4);
    for (size_t i = 0; i < lines; i++) c.input += CONSOLE_LINES[pick(rng, CONSOLE_LINES.size())];
    return c;
}

bool same_headers(const Bytes& image, const Bytes& other) {
    return image.size() >= HEADERS_SIZE && image.size() == other.size() &&
           std::equal(image.begin(), image.begin() + HEADERS_SIZE, other.begin());
}

// The ELF and program headers are the shell's or those test::code_image makes: only an image
// whose headers were changed may be refused by the loader.
bool headers_intact(const Bytes& image, const Bytes& shell) {
    return same_headers(image, shell) || (image.size() > PAGE && same_headers(image, test::code_image(Bytes(image.size() - PAGE))));
}

// How one run ended.
struct Ending {
    bool hung = false;       // killed after HANG_AFTER
    bool signaled = false;   // hostkernel died by a signal
    int code = 0;            // its status, or the signal
    int left_behind = 0;     // processes of the run still alive after it
    std::string stderr_head;
    std::string hung_processes;  // for a hang: where each process of the run was
};

enum class Outcome { Defined, Refused, Unexpected, Crash, Hang, Overran };

Outcome outcome_of(const Ending& e, bool intact_headers) {
    if (e.hung) return Outcome::Hang;
    if (e.signaled) return Outcome::Crash;
    // The timeout is the watchdog's to keep; the kill after the grace is only a backstop.
    if (e.code == TIMEOUT && e.stderr_head.find(SUPERVISOR_KILLED) != std::string::npos) return Outcome::Overran;
    if (e.code == REFUSED) return intact_headers ? Outcome::Unexpected : Outcome::Refused;
    bool defined = e.code <= IMAGE_STATUS_MAX || e.code == TIMEOUT || e.code == FAULTED || e.code == HANG_UP;
    // Any other value is the image's own _exit status only when hostkernel reported nothing.
    bool chosen_by_image = e.stderr_head.empty();
    return defined || chosen_by_image ? Outcome::Defined : Outcome::Unexpected;
}

// What is wrong with a run; nothing when it ended as hostkernel defines for its case.
std::string failure(Outcome outcome, const Ending& e) {
    std::string what;
    if (outcome == Outcome::Hang) what = "no end within the timeout, hostkernel's grace and the allowance for load";
    if (outcome == Outcome::Overran) what = "the watchdog did not end the run at its timeout: hostkernel killed it after its grace";
    if (outcome == Outcome::Crash) what = "hostkernel killed by signal " + std::to_string(e.code) + " (" + strsignal(e.code) + ")";
    if (outcome == Outcome::Unexpected)
        what = "status " + std::to_string(e.code) + (e.code == REFUSED ? ", a refusal of intact headers" : ", not one hostkernel defines");
    if (e.left_behind) what += (what.empty() ? "" : "; ") + std::to_string(e.left_behind) + " process(es) left behind";
    return what;
}

bool write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

std::string as_text(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Reaps the processes of a run that came to this subreaper; those still alive after
// the grace period (and those they leave in turn) are killed, reaped and counted.
int reap_orphans() {
    auto deadline = Clock::now() + ORPHAN_GRACE;
    std::set<pid_t> killed;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0) return static_cast<int>(killed.size());  // no child left
        if (pid > 0) continue;
        if (Clock::now() >= deadline)
            for (pid_t child : test::children_of(getpid()))
                if (killed.insert(child).second) kill(child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The children of every thread of pid.
std::vector<pid_t> all_children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : test::fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream list(test::read_file(task.path() / "children"));
        for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
}

// One line per process of the run, hostkernel first: its pid, name, state and the
// kernel function it waits in, so that a hang says where each process is.
std::string process_states(pid_t hostkernel) {
    std::string lines;
    std::vector<pid_t> pending = {hostkernel};
    while (!pending.empty()) {
        pid_t pid = pending.front();
        pending.erase(pending.begin());
        std::string proc = "/proc/" + std::to_string(pid);
        std::string stat = test::read_file(proc + "/stat");
        size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;  // gone meanwhile
        std::string name = stat.substr(stat.find('(') + 1, name_end - stat.find('(') - 1);
        lines += "    pid " + std::to_string(pid) + " (" + name + ") state " + stat.substr(name_end + 2, 1) +
                 ", waiting in " + test::read_file(proc + "/wchan") + "\n";
        for (pid_t child : all_children_of(pid)) pending.push_back(child);
    }
    return lines;
}

// Waits for hostkernel; kills it when it outlasts HANG_AFTER, noting first where
// each process of the run is.
void wait_for(pid_t pid, Ending& e) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
    pollfd pfd{pidfd, POLLIN, 0};
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(HANG_AFTER).count();
    if (poll(&pfd, 1, static_cast<int>(limit)) == 0) {
        e.hung = true;
        e.hung_processes = process_states(pid);
        kill(pid, SIGKILL);
    }
    close(pidfd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    e.signaled = WIFSIGNALED(status);
    e.code = e.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
}

// Runs hostkernel on the case's image in a fresh demo root, its console input from a pipe
// that holds the case's lines (or /dev/null), its output dropped, its stderr kept.
Ending run_case(const Case& c) {
    test::TempDir host;
    host.file("root/etc/motd", "welcome\n");
    host.dir("root/tmp");
    std::string image = host.str() + "/image", errors = host.str() + "/stderr";
    if (!write_file(image, as_text(c.image), 0755)) throw std::runtime_error("writing the image failed");
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The lines fit the pipe's buffer: written before the child starts, then the end of input.
    bool written = write(input[1], c.input.data(), c.input.size()) == static_cast<ssize_t>(c.input.size());
    close(input[1]);
    if (!written) throw std::runtime_error("writing the console lines failed");
    std::string root = host.str() + "/root";
    std::string timeout = std::to_string(RUN_TIMEOUT);
    std::vector<const char*> argv = {HOSTKERNEL, "--engine", test::engine_name(), "--root", root.c_str(), "--timeout",
                                     timeout.c_str(), "--check-descriptors", "--seed", "1", image.c_str(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int in = c.input.empty() ? open("/dev/null", O_RDONLY) : input[0];
        int out = open("/dev/null", O_WRONLY);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        execv(HOSTKERNEL, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(input[0]);
    if (pid < 0) throw std::runtime_error("fork failed");
    Ending e;
    wait_for(pid, e);
    e.left_behind = reap_orphans();
    e.stderr_head = test::read_file(errors).substr(0, STDERR_KEPT);
    return e;
}

struct Totals {
    uint64_t runs = 0, random = 0, shell = 0, refused = 0, unexpected = 0, crashes = 0, hangs = 0, overran = 0,
             left_behind = 0;
    std::map<int, uint64_t> statuses, signals;

    uint64_t failures() const { return unexpected + crashes + hangs + overran + left_behind; }

    void count(const Case& c, Outcome outcome, const Ending& e) {
        runs++;
        (c.kind == "random" ? random : shell)++;
        if (!e.hung) (e.signaled ? signals : statuses)[e.code]++;
        refused += outcome == Outcome::Refused;
        unexpected += outcome == Outcome::Unexpected;
        crashes += outcome == Outcome::Crash;
        hangs += outcome == Outcome::Hang;
        overran += outcome == Outcome::Overran;
        left_behind += static_cast<uint64_t>(e.left_behind);
    }

    std::string summary() const {
        std::ostringstream s;
        s << "code_fuzz: " << runs << " runs (" << random << " random sequences, " << shell << " mutated shells); statuses";
        for (const auto& [status, n] : statuses) s << " " << status << ":" << n;
        if (statuses.empty()) s << " none";
        s << "; " << refused << " loader refusals of changed headers, " << unexpected << " unexpected statuses, "
          << crashes << " crashes";
        const char* separator = " (";
        for (const auto& [signal, n] : signals) {
            s << separator << "SIG" << sigabbrev_np(signal) << ":" << n;
            separator = " ";
        }
        s << (signals.empty() ? "" : ")") << ", " << hangs << " hangs, " << overran
          << " runs killed after the timeout's grace, " << left_behind << " left behind\n";
        return s.str();
    }
};

std::string hex_of(const Bytes& bytes) {
    std::string s;
    char pair[4];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x ", b);
        s += pair;
    }
    return s;
}

// Saves a failing case as DIR/NAME (the image) and DIR/NAME.input (its console lines).
std::string save_case(const std::string& dir, const std::string& name, const Case& c) {
    std::string path = dir + "/" + name;
    bool ok = write_file(path, as_text(c.image), 0755) && (c.input.empty() || write_file(path + ".input", c.input, 0644));
    return ok ? path : "(not saved: " + path + " cannot be written)";
}

void report_failure(const Case& c, const Ending& e, const std::string& what, const std::string& saved) {
    std::fprintf(stderr, "code_fuzz: FAILED (%s): %s\n", c.kind.c_str(), what.c_str());
    if (c.kind == "random") std::fprintf(stderr, "  code: %s\n", hex_of(Bytes(c.image.begin() + PAGE, c.image.end())).c_str());
    if (!saved.empty()) std::fprintf(stderr, "  saved: %s (replay: code_fuzz --replay %s)\n", saved.c_str(), saved.c_str());
    if (!e.stderr_head.empty()) std::fprintf(stderr, "  stderr: %s\n", hk::escape_bytes(e.stderr_head, STDERR_KEPT).c_str());
    if (!e.hung_processes.empty()) std::fprintf(stderr, "  the run's processes when it was killed:\n%s", e.hung_processes.c_str());
}

int fuzz(double seconds, uint64_t seed, const std::string& save_dir, const Bytes& shell) {
    std::printf("code_fuzz: seed %llu, %.0f seconds, %s engine\n", static_cast<unsigned long long>(seed), seconds,
                test::engine_name());
    std::fflush(stdout);
    if (!save_dir.empty()) test::fs::create_directories(save_dir);
    Rng rng(seed);
    Totals totals;
    size_t shown = 0;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        Case c = totals.runs % 2 == 0 ? random_case(rng) : mutated_shell(rng, shell);
        Ending e = run_case(c);
        Outcome outcome = outcome_of(e, headers_intact(c.image, shell));
        totals.count(c, outcome, e);
        std::string what = failure(outcome, e);
        if (what.empty()) continue;
        std::string name = std::string(test::engine_name()) + "-" + std::to_string(seed) + "-" + std::to_string(totals.runs) + "-" + c.kind;
        std::string saved = save_dir.empty() ? "" : save_case(save_dir, name, c);
        if (shown++ < FAILURES_SHOWN) report_failure(c, e, "run " + std::to_string(totals.runs) + ": " + what, saved);
    }
    if (shown > FAILURES_SHOWN) std::fprintf(stderr, "code_fuzz: %zu more failures, not shown\n", shown - FAILURES_SHOWN);
    std::fputs(totals.summary().c_str(), stdout);
    return totals.failures() ? 1 : 0;
}

int replay(const std::string& path, const Bytes& shell) {
    Case c{"replay", as_bytes(test::read_file(path)), test::read_file(path + ".input")};
    if (c.image.empty()) {
        std::fprintf(stderr, "code_fuzz: %s cannot be read or is empty\n", path.c_str());
        return 2;
    }
    Ending e = run_case(c);
    std::string what = failure(outcome_of(e, headers_intact(c.image, shell)), e);
    std::string verdict = what.empty() ? "status " + std::to_string(e.code) + ", as defined" : what;
    std::printf("code_fuzz: replay of %s on the %s engine: %s\n", path.c_str(), test::engine_name(), verdict.c_str());
    if (!e.stderr_head.empty()) std::printf("  stderr: %s\n", hk::escape_bytes(e.stderr_head, STDERR_KEPT).c_str());
    if (!e.hung_processes.empty()) std::printf("  the run's processes when it was killed:\n%s", e.hung_processes.c_str());
    return what.empty() ? 0 : 1;
}

constexpr const char* USAGE =
    "usage: code_fuzz [--seconds S] [--seed N] [--save DIR] | --replay FILE\n"
    "  --seconds S    how long to run, in seconds (default 10)\n"
    "  --seed N       the seed of the cases; a run's seed replays it\n"
    "  --save DIR     saves every failing image there (and its console lines as .input)\n"
    "  --replay FILE  runs one saved image again and says how it ended\n"
    "The engine is VESK_ENGINE's: native or emulated (default: hostkernel's).\n";

}  // namespace

int main(int argc, char** argv) {
    test::RunnerOptions options;
    options.seconds = 10;
    if (std::optional<int> status = test::parse_runner_options("code_fuzz", USAGE, argc, argv, {"--save", "--replay"}, options))
        return *status;
    // Every process a run leaves behind is reparented here, where it is found and counted.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("code_fuzz: prctl(PR_SET_CHILD_SUBREAPER)");
        return 2;
    }
    Bytes shell = as_bytes(test::read_file(test::shell_image()));
    if (shell.size() <= PAGE) {
        std::fprintf(stderr, "code_fuzz: the shell image %s is missing or too small\n", test::shell_image().c_str());
        return 2;
    }
    if (options.values.count("--replay")) return replay(options.values["--replay"], shell);
    return fuzz(options.seconds, options.seed, options.values["--save"], shell);
}
