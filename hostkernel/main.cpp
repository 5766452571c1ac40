// hostkernel's command line: run one image as its kernel would.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/host_console.h"
#include "console/terminal_guard.h"
#include "kernel/read_ahead.h"
#include "observe/faults.h"
#include "run.h"
#include "supervisor.h"
#include "unique_fd.h"

#ifndef HOSTKERNEL_VERSION
#define HOSTKERNEL_VERSION "unknown"
#endif

namespace {

hk::RunEnd g_stop;

// A signal that ends the run as Ctrl-C does, with its own status, 128 + N. The
// first reason to stop holds; a key of the terminal is noted for its echo.
void on_ending_signal(int sig, siginfo_t* info, void*) {
    g_stop.end(hk::STOP_BY_SIGNAL + sig);
    hk::terminal_guard::note_signal(sig, info);
}

// Before the run's process is forked, so that it has them from its first
// instruction, whenever a signal comes; the supervising parent keeps them all
// blocked and takes them with sigtimedwait. The lease signal and SIGIO go through
// the read-ahead's handler first: one sent from outside ends the run as the others
// do, a lease's break never does.
void handle_ending_signals() {
    struct sigaction sa {};
    sa.sa_sigaction = on_ending_signal;
    sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a wait for the image must wake up
    sigset_t ending = hk::ending_signals();
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&ending, sig) == 1) sigaction(sig, &sa, nullptr);
    hk::handle_lease_signals(on_ending_signal);
    signal(SIGPIPE, SIG_IGN);  // a closed output is a hang-up, reported by write
}

// Laid out for help2man as well as for people: "Usage:" gives the synopsis,
// "Options:" the options (made from OPTIONS, see option_help), and a line ending
// in a colon above an indented line starts a subsection.
constexpr const char* HELP_HEAD = R"(Usage: hostkernel [OPTION]... IMAGE [ARG]...

Runs IMAGE, a static x86-64 ELF executable that calls its kernel through
int 0x80, and answers every service request as that kernel would. The image's
console is hostkernel's standard input and output. The image gets its name as
argv[0], then the ARGs; options after IMAGE are ARGs too.

Options:
)";

constexpr const char* HELP_TAIL = R"(
Fault rules:
  SERVICE[,SERVICE...][:fd=N][:path=P][:when=W]:ACTION[:ACTION...]

  SERVICE               all, or a service name (read, openat, newfstatat, ...)
  fd=N                  only calls whose first argument is descriptor N
  path=P                only calls whose path argument is exactly P
  when=W                which matching calls: N (the Nth), N+ (from the Nth),
                        N+S (every Sth from the Nth), N..M (the Nth to the
                        Mth); default every one
  error=CODE            the call fails with CODE, a name (EIO) or a number (5)
  retval=V              the call returns V, any 64-bit result
  max=N                 at most N bytes per transfer
  eof                   read or getdents64 answers 0
  size=V mode=V uid=V gid=V
                        fields of the record that newfstatat fills
  record=K:reclen=V, record=K:noterm
                        the Kth record of a getdents64 batch gets length V, or
                        loses its name's terminator

  --fault openat:path=/etc:error=EACCES
                        makes every openat of /etc fail with EACCES
  --fault read:fd=3:when=2:error=EIO
                        makes the second read from descriptor 3 fail with EIO

Exit status:
  0                     the image powered off
  N                     the image called _exit(N)
  124                   timeout: the run took longer than --timeout
  125                   hostkernel failed (usage, image not loadable, tracing
                        refused, trace file not written)
  126                   the image faulted (crash, native system call, broken
                        register contract)
  129                   console hang-up (input ended while the image kept
                        reading, or output closed), or SIGHUP
  130                   interrupted (Ctrl-C, SIGINT)
  131                   quit (Ctrl-\, SIGQUIT)
  137                   killed (gdb's kill, SIGKILL)
  143                   terminated (SIGTERM)
  128+N                 ended by signal N, one whose default action ends a
                        process: SIGUSR1 (138), SIGUSR2 (140), SIGALRM (142),
                        SIGSTKFLT (144), SIGXCPU (152), SIGXFSZ (153),
                        SIGVTALRM (154), SIGPROF (155), SIGIO (157), SIGPWR
                        (158), the real-time signals (162 to 192); a line on
                        stderr names it

Signals:
  SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run quietly, any other signal
  above with a line that names it; the terminal gets its settings back.
  SIGTSTP (Ctrl-Z), SIGTTIN and SIGTTOU stop the run, which first gives the
  terminal back and lets go of the files it reads; SIGCONT continues it.
  SIGPIPE, SIGCHLD and SIGWINCH are ignored.
)";

// A run may last up to a year: far below what the watchdog's deadline can hold.
constexpr double TIMEOUT_MAX_SECONDS = 365.0 * 24 * 60 * 60;

// Every error ends here: one line on stderr and the host-failure status.
int fail(const std::string& message) {
    std::fprintf(stderr, "hostkernel: %s\n", message.c_str());
    return hk::STATUS_HOST_FAILURE;
}

int usage_error(const std::string& message) {
    fail(message);
    std::fputs("Try 'hostkernel --help'.\n", stderr);
    return hk::STATUS_HOST_FAILURE;
}

// A trace file that remembers why its first write failed: stdio keeps only a flag.
class TraceFile {
public:
    TraceFile() = default;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    ~TraceFile() {
        if (stream_ && stream_ != stderr) std::fclose(stream_);
    }

    // "-" is stderr. The reason it cannot be opened, or "" when it is open.
    std::string open(const std::string& path) {
        path_ = path;
        stream_ = path == "-" ? stderr : open_file(path);
        if (!stream_) return "cannot open trace file " + path + ": " + std::strerror(errno);
        std::setvbuf(stream_, nullptr, _IOLBF, 0);
        return {};
    }

    FILE* stream() const { return stream_; }

    // What kept the trace from being written whole, or "" when nothing did.
    std::string check() {
        if (!stream_ || stream_ == stderr) return {};
        if (std::fflush(stream_) == 0 && !std::ferror(stream_)) return {};
        std::string message = "cannot write trace file " + path_;
        return first_errno_ ? message + ": " + std::strerror(first_errno_) : message;
    }

private:
    // A stream that writes the file through write_out; nullptr, with errno set, when it cannot.
    FILE* open_file(const std::string& path) {
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd_.valid()) return nullptr;
        return fopencookie(this, "w", {nullptr, write_out, nullptr, nullptr});
    }

    static ssize_t write_out(void* cookie, const char* data, size_t size) {
        auto* self = static_cast<TraceFile*>(cookie);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(self->fd_.get(), data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!self->first_errno_) self->first_errno_ = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    std::string path_;
    hk::UniqueFd fd_;
    FILE* stream_ = nullptr;
    int first_errno_ = 0;
};

enum class Show { Nothing, Help, Version };

// What the command line asks for.
struct Request {
    hk::RunConfig config;
    std::string trace_text;  // paths, empty when not asked for
    std::string trace_json;
    Show show = Show::Nothing;
};

// An option that takes one of two words.
template <typename T>
std::string pick(const char* option, const std::pair<const char*, T> (&choices)[2], const char* value, T& out) {
    for (const auto& [word, choice] : choices) {
        if (std::strcmp(value, word) == 0) {
            out = choice;
            return {};
        }
    }
    return std::string(option) + " takes " + choices[0].first + " or " + choices[1].first + ", not '" + value + "'";
}

// Decimal, or hex after 0x; no sign, no spaces, nothing after the digits.
std::optional<uint64_t> parse_u64(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::string apply_seed(Request& r, const char* value) {
    std::optional<uint64_t> seed = parse_u64(value);
    if (!seed)
        return "--seed takes a number from 0 to " + std::to_string(UINT64_MAX) + " (decimal or 0x hex), not '" +
               value + "'";
    r.config.seed = *seed;
    return {};
}

std::string apply_timeout(Request& r, const char* value) {
    std::string_view text(value);
    double seconds = 0;
    auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    bool number = !text.empty() && ec == std::errc() && stop == text.data() + text.size();
    if (!number || !(seconds > 0) || seconds > TIMEOUT_MAX_SECONDS)
        return "--timeout takes a number of seconds above 0 and up to " +
               std::to_string(static_cast<uint64_t>(TIMEOUT_MAX_SECONDS)) + " (one year), not '" + value + "'";
    r.config.timeout_seconds = seconds;
    return {};
}

std::string apply_env(Request& r, const char* value) {
    std::string_view entry(value);
    if (entry.find('=') == std::string_view::npos || entry.front() == '=')
        return std::string("--env takes NAME=VALUE, not '") + value + "'";
    r.config.env.emplace_back(value);
    return {};
}

std::string apply_gdb(Request& r, const char* value) {
    std::string error;
    r.config.gdb = hk::parse_gdb_endpoint(value, error);
    return error;
}

std::string apply_fault(Request& r, const char* value) {
    hk::FaultRule rule;  // checked here, so that a bad rule is a usage error; parsed again when the run starts
    std::string error;
    if (!hk::parse_fault_rule(value, rule, error)) return std::string("bad fault rule '") + value + "': " + error;
    r.config.faults.emplace_back(value);
    return {};
}

// Applies one option's value to the request: what is wrong with it, or "" when nothing is.
using Apply = std::string (*)(Request&, const char* value);

struct OptionRow {
    const char* name;
    char short_name = 0;          // 0: long only
    const char* value = nullptr;  // its value's name in the help; nullptr: it takes none
    const char* description;      // one paragraph, wrapped by option_help
    Apply apply;
};

const OptionRow OPTIONS[] = {
    {.name = "engine",
     .value = "native|emulated",
     .description = "emulated (the default where built in): the image runs on a CPU emulator inside hostkernel; "
                    "native: on the real CPU under ptrace",
     .apply =
         [](Request& r, const char* v) {
             return pick("--engine", {{"native", hk::EngineKind::Native}, {"emulated", hk::EngineKind::Emulated}}, v,
                         r.config.engine);
         }},
    {.name = "root",
     .value = "DIR",
     .description = "host folder that is the image's \"/\" (default: .)",
     .apply = [](Request& r, const char* v) -> std::string { r.config.root = v; return {}; }},
    {.name = "console",
     .value = "line|raw",
     .description = "line: each console read returns at most one line (default); raw: one host read per console read",
     .apply =
         [](Request& r, const char* v) {
             return pick("--console", {{"line", hk::ConsoleMode::Line}, {"raw", hk::ConsoleMode::Raw}}, v,
                         r.config.console_mode);
         }},
    {.name = "read-only",
     .description = "refuse every change to the root with EROFS",
     .apply = [](Request& r, const char*) -> std::string { r.config.kernel.read_only = true; return {}; }},
    {.name = "env",
     .value = "NAME=VALUE",
     .description = "put NAME=VALUE in the image's environment (repeatable; the environment is otherwise empty)",
     .apply = apply_env},
    {.name = "sysname",
     .value = "NAME",
     .description = "the system name that uname reports (default: Vesk)",
     .apply = [](Request& r, const char* v) -> std::string { r.config.kernel.sysname = v; return {}; }},
    {.name = "seed",
     .value = "N",
     .description = "make /dev/random and /dev/urandom reproducible; N is a number from 0 to 18446744073709551615, "
                    "decimal or 0x hex",
     .apply = apply_seed},
    {.name = "random-source",
     .value = "FILE",
     .description = "feed /dev/random and /dev/urandom from FILE, then end of device",
     .apply = [](Request& r, const char* v) -> std::string { r.config.random_source = v; return {}; }},
    {.name = "trace",
     .value = "FILE",
     .description = "one decoded line per service call (\"-\" for stderr)",
     .apply = [](Request& r, const char* v) -> std::string { r.trace_text = v; return {}; }},
    {.name = "trace-json",
     .value = "FILE",
     .description = "one JSON object per service call (\"-\" for stderr)",
     .apply = [](Request& r, const char* v) -> std::string { r.trace_json = v; return {}; }},
    {.name = "fault",
     .value = "RULE",
     .description = "change what chosen calls give (repeatable), see below",
     .apply = apply_fault},
    {.name = "timeout",
     .value = "SECONDS",
     .description = "end a run that takes longer; SECONDS is above 0 and at most 31536000 (one year), fractions "
                    "allowed",
     .apply = apply_timeout},
    {.name = "lax",
     .description = "report a broken register contract, but go on",
     .apply = [](Request& r, const char*) -> std::string { r.config.strict = false; return {}; }},
    {.name = "keep-registers",
     .description = "leave rcx, rdx, rsi, rdi, r8 to r11 and the arithmetic flags as they were across a trap; "
                    "otherwise every answer puts a value in them that differs from call to call, as the trap may "
                    "change them",
     .apply = [](Request& r, const char*) -> std::string { r.config.keep_registers = true; return {}; }},
    {.name = "check-descriptors",
     .description = "fault the image when it opens a descriptor while it holds one beyond 0 and 1, or still "
                    "holds one when it powers off or exits (a forgotten close)",
     .apply = [](Request& r, const char*) -> std::string { r.config.kernel.check_descriptors = true; return {}; }},
    {.name = "stats",
     .description = "at the end, calls per service, descriptors opened and closed, the lowest stack pointer at a "
                    "trap, (emulated engine) the deepest stack byte touched, (native engine) whether the image process's own "
                    "seccomp filter holds, and the confinement, on stderr",
     .apply =
         [](Request& r, const char*) -> std::string {
             r.config.stats = stderr;
             r.config.track_stack = true;
             return {};
         }},
    {.name = "gdb",
     .value = "PORT|unix:PATH",
     .description = "wait for gdb before the image's first instruction, on 127.0.0.1:PORT (0: a free port, told "
                    "on stderr) or on a unix socket made at PATH; gdb's \"target remote\" connects, once",
     .apply = apply_gdb},
    {.name = "no-pin",
     .description = "leave tracer and image free to run on different CPUs",
     .apply = [](Request& r, const char*) -> std::string { r.config.pin_cpu = false; return {}; }},
    {.name = "help",
     .short_name = 'h',
     .description = "print this text and exit",
     .apply = [](Request& r, const char*) -> std::string { r.show = Show::Help; return {}; }},
    {.name = "version",
     .description = "print the version and exit",
     .apply = [](Request& r, const char*) -> std::string { r.show = Show::Version; return {}; }},
};

int has_arg(const OptionRow& row) { return row.value ? required_argument : no_argument; }

// "--name", as the option is typed.
std::string long_form(const OptionRow& row) { return std::string("--") + row.name; }

// getopt_long answers a long option with FIRST_LONG plus its row's index.
constexpr int FIRST_LONG = 256;

std::vector<option> long_options() {
    std::vector<option> table;
    for (const auto& row : OPTIONS)
        table.push_back({row.name, has_arg(row), nullptr, FIRST_LONG + static_cast<int>(&row - OPTIONS)});
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// "+": options end at the image; ":": a missing value is told from an unknown option.
std::string short_options() {
    std::string s = "+:";
    for (const auto& row : OPTIONS) {
        if (!row.short_name) continue;
        s += row.short_name;
        if (has_arg(row) == required_argument) s += ':';
    }
    return s;
}

const OptionRow* row_of(int opt) {
    if (opt >= FIRST_LONG && opt < FIRST_LONG + static_cast<int>(std::size(OPTIONS))) return &OPTIONS[opt - FIRST_LONG];
    for (const auto& row : OPTIONS)
        if (row.short_name && row.short_name == opt) return &row;
    return nullptr;
}

// How the user would name the option that getopt_long answered with opt.
std::string option_name(int opt) {
    if (opt >= FIRST_LONG) return long_form(*row_of(opt));
    return std::string("-") + static_cast<char>(opt);
}

// An unrecognised long option as typed (without any =VALUE): unknown, or the
// beginning of more than one.
std::string bad_long_option(std::string_view typed) {
    std::string_view name = typed.substr(0, typed.find('='));
    std::string_view prefix = name.substr(2);
    std::string candidates;
    int count = 0;
    for (const auto& row : OPTIONS) {
        if (!std::string_view(row.name).starts_with(prefix)) continue;
        candidates += (count++ ? ", " : "") + long_form(row);
    }
    if (count > 1) return "option '" + std::string(name) + "' is ambiguous: it could be " + candidates;
    return "unknown option '" + std::string(name) + "'";
}

// The usage error for getopt_long's '?': optopt is 0 for a long option it does not
// know, the option's own value for one given a value it does not take, or the
// character of an unknown short option.
std::string bad_option(const char* typed) {
    if (optopt == 0) return bad_long_option(typed);
    if (optopt >= FIRST_LONG) return "option '" + option_name(optopt) + "' takes no value";
    return "unknown option '" + option_name(optopt) + "'";
}

// Reads the command line into request: the usage error, or "" when there is none.
std::string read_command_line(int argc, char** argv, Request& request) {
    const std::vector<option> longs = long_options();
    const std::string shorts = short_options();
    opterr = 0;
    while (request.show == Show::Nothing) {
        int opt = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (opt == -1) break;
        if (opt == '?') return bad_option(argv[optind - 1]);
        if (opt == ':') return "option '" + option_name(optopt) + "' needs a value";
        std::string problem = row_of(opt)->apply(request, optarg);
        if (!problem.empty()) return problem;
    }
    if (request.show != Show::Nothing) return {};
    if (optind == argc) return "no image given";
    request.config.image = argv[optind];
    request.config.args.assign(argv + optind + 1, argv + argc);
    return {};
}

// The options' part of the help: indented, descriptions from a fixed column, wrapped.
constexpr size_t HELP_INDENT = 2;
constexpr size_t HELP_COLUMN = 24;
constexpr size_t HELP_GAP = 2;  // spaces at least between an option and its description
constexpr size_t HELP_WIDTH = 80;

// How the option is written in the help: "-h, --help", "--root DIR".
std::string option_synopsis(const OptionRow& row) {
    std::string s;
    if (row.short_name) s += std::string("-") + row.short_name + ", ";
    s += long_form(row);
    if (row.value) s += std::string(" ") + row.value;
    return s;
}

// Appends the words of text to line, which is HELP_COLUMN wide, and starts a new
// line at HELP_COLUMN wherever the next word would pass HELP_WIDTH; out gets
// every finished line.
void append_wrapped(std::string& out, std::string line, std::string_view text) {
    while (!text.empty()) {
        std::string_view word = text.substr(0, text.find(' '));
        text.remove_prefix(std::min(text.size(), word.size() + 1));
        bool started = line.size() > HELP_COLUMN;
        if (started && line.size() + 1 + word.size() > HELP_WIDTH) {
            out += line + "\n";
            line.assign(HELP_COLUMN, ' ');
            started = false;
        }
        if (started) line += ' ';
        line += word;
    }
    out += line + "\n";
}

// One option: its synopsis, then its description from HELP_COLUMN, on the
// next line when the synopsis leaves less than HELP_GAP spaces before that column.
std::string option_help(const OptionRow& row) {
    std::string out;
    std::string line = std::string(HELP_INDENT, ' ') + option_synopsis(row);
    if (line.size() + HELP_GAP > HELP_COLUMN) {
        out += line + "\n";
        line.clear();
    }
    line.resize(HELP_COLUMN, ' ');
    append_wrapped(out, line, row.description);
    return out;
}

std::string help_text() {
    std::string text = HELP_HEAD;
    for (const auto& row : OPTIONS) text += option_help(row);
    return text + HELP_TAIL;
}

// Help and version go to stdout; a stdout that takes nothing is a failure.
int print(const std::string& text) {
    errno = 0;
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::string message = "cannot write to standard output";
    return fail(errno ? message + ": " + std::strerror(errno) : message);
}

// Opens the trace files asked for: why one cannot be opened, or "" when all are.
std::string open_traces(const Request& request, TraceFile& text, TraceFile& json) {
    if (!request.trace_text.empty())
        if (std::string error = text.open(request.trace_text); !error.empty()) return error;
    if (!request.trace_json.empty()) return json.open(request.trace_json);
    return {};
}

int run(hk::RunConfig& config, TraceFile& text, TraceFile& json) {
    config.trace_text = text.stream();
    config.trace_json = json.stream();

    // Ctrl-Z, SIGTTIN, SIGTTOU: no host writer waits for a stopped run.
    hk::terminal_guard::handle_stops(hk::give_up_leases);

    // The sink lives until the end: what it holds back is sent when it goes.
    hk::HostConsole console = hk::open_host_console(STDIN_FILENO, STDOUT_FILENO, g_stop);
    config.input = console.input.get();
    config.output = console.output.get();
    config.stop = &g_stop;
    config.confine = true;  // this process does this run only: a child of the supervising one
    hk::RunResult result = hk::run(config);  // the console finished, the terminal has its settings back
    if (result.outcome == hk::Outcome::Interrupted) std::fputs(hk::ending_message(result.exit_code).c_str(), stderr);
    return result.status();
}

// A standard descriptor that was closed is opened on /dev/null, so that nothing
// hostkernel opens later takes its number: a closed input is then an ended one.
void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_descriptors();
    Request request;
    if (std::string problem = read_command_line(argc, argv, request); !problem.empty()) return usage_error(problem);
    if (request.show == Show::Help) return print(help_text());
    if (request.show == Show::Version) return print("hostkernel " HOSTKERNEL_VERSION "\n");

    handle_ending_signals();
    hk::supervise_run(request.config.timeout_seconds);
    TraceFile text, json;
    if (std::string error = open_traces(request, text, json); !error.empty()) return fail(error);
    int status = run(request.config, text, json);
    for (TraceFile* file : {&text, &json}) {
        std::string error = file->check();
        if (!error.empty()) status = fail(error);
    }
    return status;
}
