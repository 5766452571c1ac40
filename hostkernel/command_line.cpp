/*
 * Turns hostkernel's argument vector into a CommandLine and builds the help text, both from one
 * table of options. getopt_long finds each option, its answer leads back to the option's row, and
 * the row's function stores the value in a Reading or returns an error that ends the reading. What
 * depends on more than one option, such as shaping a trace that was not asked for, is checked
 * after the last option. The first argument that is no option becomes the image, and what follows
 * it is passed on untouched. getopt's global variables carry the position and the failing option
 * between these steps.
 */
#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "help_layout.h"
#include "installed_paths.h"
#include "observe/injection.h"
#include "observe/trace_filter.h"

namespace hk {
namespace {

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

// The two HOSTKERNEL_INSTALLED_ names stand between raw strings with no operator, so each must be
// a macro that expands to a string literal; the pieces then join into one constant at compile
// time.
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
  125                   hostkernel failed (usage, image not loadable, a root
                        folder it may not enter or list, tracing refused, trace
                        file not written)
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

Files:
  )" HOSTKERNEL_INSTALLED_IMAGE R"(
                        the installed shell image; sh.elf beside it is the same
                        with its symbols, for gdb
  )" HOSTKERNEL_INSTALLED_ROOT R"(
                        the installed demo root: run the shell on a copy of it,
                        or on it with --read-only
)";

// The command line as it is read: the rules of --fault are gathered, each parsed
// when it comes, and make the run's plan at the end.
struct Reading : CommandLine {
    // Held apart from the config until the last option is read, since the InjectionPlan is built
    // from the whole list in one go; the rules stay in the order given.
    std::vector<InjectionRule> injections;
    const char* shaping = nullptr;  // the first option given that shapes the traces' lines
};

// A run may last up to a year: far below what the watchdog's deadline can hold.
constexpr double TIMEOUT_MAX_SECONDS = 365.0 * 24 * 60 * 60;

// An option that takes one of two words.
template <typename T>
Result<void> pick(const char* option, const std::pair<const char*, T> (&choices)[2], const char* value, T& out) {
    // The match is exact, so a shortened or upper-case word is refused and out keeps its earlier
    // value. As choices refers to an array of exactly two, the message below can name both.
    for (const auto& [word, choice] : choices) {
        if (std::strcmp(value, word) == 0) {
            out = choice;
            return {};
        }
    }
    return Error{std::string(option) + " takes " + choices[0].first + " or " + choices[1].first + ", not '" + value +
                 "'"};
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
    auto [parsed, ec] = std::from_chars(text.data(), end, value, base);
    // The prefix had to go first, as from_chars does not take a 0x itself. "0x" alone is empty by
    // now and fails, "12a" leaves parsed short of end, and 18446744073709551616 sets ec for being
    // out of range; "0x1f" passes as 31.
    if (text.empty() || ec != std::errc() || parsed != end) return std::nullopt;
    return value;
}

Result<void> apply_seed(Reading& r, const char* value) {
    std::optional<uint64_t> seed = parse_u64(value);
    if (!seed)
        return Error{"--seed takes a number from 0 to " + std::to_string(UINT64_MAX) + " (decimal or 0x hex), not '" +
                     value + "'"};
    r.config.seed = *seed;
    return {};
}

Result<void> apply_timeout(Reading& r, const char* value) {
    std::string_view text(value);
    double seconds = 0;
    auto [parsed, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A fraction or an exponent is fine, so 0.5 and 1e3 are numbers; 0x10 is not, because
    // from_chars stops after the 0.
    bool number = !text.empty() && ec == std::errc() && parsed == text.data() + text.size();
    // Written as !(seconds > 0) so that nan, which from_chars accepts and which compares false
    // with everything, is refused too; inf falls to the upper bound.
    if (!number || !(seconds > 0) || seconds > TIMEOUT_MAX_SECONDS)
        return Error{"--timeout takes a number of seconds above 0 and up to " +
                     std::to_string(static_cast<uint64_t>(TIMEOUT_MAX_SECONDS)) + " (one year), not '" + value + "'"};
    r.config.timeout_seconds = seconds;
    return {};
}

Result<void> apply_env(Reading& r, const char* value) {
    std::string_view entry(value);
    // The search for '=' comes first: an empty entry fails there, so front() is never called on
    // one. PATH= passes with an empty value, while =x fails for want of a name.
    if (entry.find('=') == std::string_view::npos || entry.front() == '=')
        return Error{std::string("--env takes NAME=VALUE, not '") + value + "'"};
    r.config.env.emplace_back(value);
    return {};
}

Result<void> apply_gdb(Reading& r, const char* value) {
    Result<GdbEndpoint> endpoint = parse_gdb_endpoint(value);
    if (!endpoint) return Error{endpoint.error()};
    r.config.gdb = std::move(*endpoint);
    return {};
}

Result<void> apply_fault(Reading& r, const char* value) {
    Result<InjectionRule> rule = parse_injection_rule(value);
    if (!rule) return Error{rule.error()};
    r.injections.push_back(std::move(*rule));
    return {};
}

// Has to run after the last option, because in -t --trace FILE the shaping option comes before the
// trace it shapes. A summary does not count as a trace here: --timestamps with --summary alone is
// an error.
Result<void> needs_a_trace(const Reading& r) {
    if (r.shaping && r.trace_text.empty() && r.trace_json.empty())
        return Error{"--" + std::string(r.shaping) + " shapes the trace: it needs --trace or --trace-json"};
    return {};
}

// Applies one option's value to the command line, or says what is wrong with it.
using Apply = Result<void> (*)(Reading&, const char* value);

// The rows of OPTIONS name their members in the order declared here, as C++ asks of designated
// initializers, so a member moved here has to move in the rows too. A row without value makes an
// option without an argument, for getopt_long as for the help.
struct OptionRow {
    const char* name;
    char short_name = 0;          // 0: long only
    const char* value = nullptr;  // its value's name in the help; nullptr: it takes none
    const char* description;      // one paragraph, wrapped by option_help
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing; all they change is reached through the Reading they are given.
    Apply apply;
    bool shapes_trace = false;  // it changes --trace and --trace-json only
};

// A row's index gives its number for getopt_long and its place in the help. Both getopt tables and
// the help are built from this array at run time, so a row can be added or moved without a change
// to them. Rows that assign let the last of several uses win; --env and --fault append.
const OptionRow OPTIONS[] = {
    {.name = "engine",
     .value = "native|emulated",
     .description = "emulated (the default where built in): the image runs on a CPU emulator inside hostkernel; "
                    "native: on the real CPU under ptrace",
     .apply =
         [](Reading& r, const char* v) {
             return pick("--engine", {{"native", EngineKind::Native}, {"emulated", EngineKind::Emulated}}, v,
                         r.config.engine);
         }},
    {.name = "root",
     .value = "DIR",
     .description = "host folder that is the image's \"/\" (default: .)",
     .apply = [](Reading& r, const char* v) -> Result<void> { r.config.root = v; return {}; }},
    {.name = "console",
     .value = "line|raw",
     .description = "line: each console read returns at most one line (default); raw: one host read per console read",
     .apply =
         [](Reading& r, const char* v) {
             return pick("--console", {{"line", ConsoleMode::Line}, {"raw", ConsoleMode::Raw}}, v,
                         r.config.console_mode);
         }},
    {.name = "read-only",
     .description = "refuse every change to the root with EROFS",
     .apply = [](Reading& r, const char*) -> Result<void> { r.config.kernel.read_only = true; return {}; }},
    {.name = "env",
     .value = "NAME=VALUE",
     .description = "put NAME=VALUE in the image's environment (repeatable; the environment is otherwise empty)",
     .apply = apply_env},
    {.name = "sysname",
     .value = "NAME",
     .description = "the system name that uname reports (default: Vesk)",
     .apply = [](Reading& r, const char* v) -> Result<void> { r.config.kernel.sysname = v; return {}; }},
    {.name = "seed",
     .value = "N",
     .description = "make /dev/random and /dev/urandom reproducible; N is a number from 0 to 18446744073709551615, "
                    "decimal or 0x hex",
     .apply = apply_seed},
    {.name = "random-source",
     .value = "FILE",
     .description = "feed /dev/random and /dev/urandom from FILE, then end of device",
     .apply = [](Reading& r, const char* v) -> Result<void> { r.config.random_source = v; return {}; }},
    {.name = "trace",
     .value = "FILE",
     .description = "one decoded line per service call (\"-\" for stderr)",
     .apply = [](Reading& r, const char* v) -> Result<void> { r.trace_text = v; return {}; }},
    {.name = "trace-json",
     .value = "FILE",
     .description = "one JSON object per service call (\"-\" for stderr)",
     .apply = [](Reading& r, const char* v) -> Result<void> { r.trace_json = v; return {}; }},
    {.name = "trace-filter",
     .short_name = 'e',
     .value = "EXPR",
     .description = "which calls the traces show (repeatable): trace=SET of services (names, numbers, all, none, "
                    "%file, %desc), status=SET of results (failed, successful, injected); a leading ! negates a SET",
     .apply = [](Reading& r, const char* v) { return apply_trace_filter(r.config.trace_options.filter, v); },
     .shapes_trace = true},
    {.name = "trace-failed",
     .description = "the traces show failed calls only (status=failed)",
     .apply = [](Reading& r,
                 const char*) { return apply_trace_filter(r.config.trace_options.filter, "status=failed"); },
     .shapes_trace = true},
    {.name = "timestamps",
     .short_name = 't',
     .description = "trace lines start with the local time of the call, HH:MM:SS.UUUUUU (JSON: \"time\", since the "
                    "epoch)",
     .apply = [](Reading& r, const char*) -> Result<void> { r.config.trace_options.times.absolute = true; return {}; },
     .shapes_trace = true},
    {.name = "relative-timestamps",
     .short_name = 'r',
     .description = "trace lines start with the seconds since the previous line's call (JSON: \"relative\")",
     .apply = [](Reading& r, const char*) -> Result<void> { r.config.trace_options.times.relative = true; return {}; },
     .shapes_trace = true},
    {.name = "call-times",
     .short_name = 'T',
     .description = "trace lines end with the seconds hostkernel took to answer the call, <S.UUUUUU> (JSON: "
                    "\"duration\")",
     .apply = [](Reading& r, const char*) -> Result<void> { r.config.trace_options.times.durations = true; return {}; },
     .shapes_trace = true},
    {.name = "summary",
     .value = "FILE",
     .description = "at the end, per service, the calls, errors and time spent answering them (total, average), of "
                    "every call whatever the filter (\"-\" for stderr)",
     .apply = [](Reading& r, const char* v) -> Result<void> { r.summary = v; return {}; }},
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
     .apply = [](Reading& r, const char*) -> Result<void> { r.config.strict = false; return {}; }},
    {.name = "keep-registers",
     .description = "leave rcx, rdx, rsi, rdi, r8 to r11 and the arithmetic flags as they were across a trap; "
                    "otherwise every answer puts a value in them that differs from call to call, as the trap may "
                    "change them",
     .apply = [](Reading& r, const char*) -> Result<void> { r.config.keep_registers = true; return {}; }},
    {.name = "check-descriptors",
     .description = "fault the image when it opens a descriptor while it holds one beyond 0 and 1, or still "
                    "holds one when it powers off or exits (a forgotten close)",
     .apply = [](Reading& r, const char*) -> Result<void> { r.config.kernel.check_descriptors = true; return {}; }},
    {.name = "stats",
     .description = "at the end, calls per service, descriptors opened and closed, the lowest stack pointer at a "
                    "trap, (emulated engine) the deepest stack byte touched, (native engine) whether the image process's own "
                    "seccomp filter holds, and the confinement, on stderr",
     .apply =
         [](Reading& r, const char*) -> Result<void> {
             r.config.stats = stderr;
             // Set by --stats and --stats-json alike, as both report the same facts, the stack
             // depth among them; either option alone turns the tracking on.
             r.config.track_stack = true;
             return {};
         }},
    {.name = "stats-json",
     .value = "FILE",
     .description = "the facts of --stats as one JSON object (\"-\" for stderr)",
     .apply =
         [](Reading& r, const char* v) -> Result<void> {
             r.stats_json = v;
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
     .apply = [](Reading& r, const char*) -> Result<void> { r.config.pin_cpu = false; return {}; }},
    {.name = "help",
     .short_name = 'h',
     .description = "print this text and exit",
     .apply = [](Reading& r, const char*) -> Result<void> { r.show = Show::Help; return {}; }},
    {.name = "version",
     .description = "print the version and exit",
     .apply = [](Reading& r, const char*) -> Result<void> { r.show = Show::Version; return {}; }},
};

int has_arg(const OptionRow& row) { return row.value ? required_argument : no_argument; }

// "--name", as the option is typed.
std::string long_form(const OptionRow& row) { return std::string("--") + row.name; }

// getopt_long answers a long option with FIRST_LONG plus its row's index.
constexpr int FIRST_LONG = 256;

std::vector<option> long_options() {
    std::vector<option> table;
    // The names are pointers into OPTIONS, not copies. The null third member makes getopt_long
    // return the fourth instead of storing it: engine has index 0 and root index 1, so --root
    // answers 257.
    for (const auto& row : OPTIONS)
        table.push_back({row.name, has_arg(row), nullptr, FIRST_LONG + static_cast<int>(&row - OPTIONS)});
    // getopt_long gets no length and stops at an entry of zeros.
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// "+": options end at the image; ":": a missing value is told from an unknown option.
std::string short_options() {
    // With the rows above the result is "+:e:trTh", where only e takes a value. The two marks must
    // stay in front, the + before the colon.
    std::string s = "+:";
    for (const auto& row : OPTIONS) {
        if (!row.short_name) continue;
        s += row.short_name;
        if (has_arg(row) == required_argument) s += ':';
    }
    return s;
}

const OptionRow* row_of(int opt) {
    // Short options answer with their character, which is below 256, so the two ranges cannot
    // meet: 266 is --trace-filter by its index 10, and 101 ('e') reaches the same row through the
    // loop below.
    if (opt >= FIRST_LONG && opt < FIRST_LONG + static_cast<int>(std::size(OPTIONS))) return &OPTIONS[opt - FIRST_LONG];
    for (const auto& row : OPTIONS)
        if (row.short_name && row.short_name == opt) return &row;
    return nullptr;
}

// How the user would name the option that getopt_long answered with opt.
std::string option_name(int opt) {
    // The dereference holds because a number from FIRST_LONG up comes from the table that
    // long_options made, which has one such number per row.
    if (opt >= FIRST_LONG) return long_form(*row_of(opt));
    return std::string("-") + static_cast<char>(opt);
}

// An unrecognised long option as typed (without any =VALUE): unknown, or the
// beginning of more than one.
std::string bad_long_option(std::string_view typed) {
    // Needs typed to start with two dashes, as a long option does; substr(2) below throws on a
    // name shorter than that.
    std::string_view name = typed.substr(0, typed.find('='));
    std::string_view prefix = name.substr(2);
    std::string candidates;
    int count = 0;
    for (const auto& row : OPTIONS) {
        // getopt_long accepts a shortened name that fits one row only, and a full name wins over
        // longer ones. So --trace is accepted, but --tra fits trace, trace-json, trace-filter and
        // trace-failed and is ambiguous.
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
    // --lax=1 ends here. optopt holds that row's own number, so the message gives the full name
    // even where the user typed a shortened one.
    if (optopt >= FIRST_LONG) return "option '" + option_name(optopt) + "' takes no value";
    return "unknown option '" + option_name(optopt) + "'";
}

}  // namespace

// Meant for one call per process: getopt_long keeps its place in the global optind, which nothing
// here sets back, so a second call would go on from where the first ended. The first error ends
// the reading, and the settings gathered so far are dropped with it.
Result<CommandLine> read_command_line(int argc, char** argv) {
    const std::vector<option> longs = long_options();
    const std::string shorts = short_options();
    Reading line;
    // Keeps getopt_long from printing messages of its own; the errors go back to the caller as
    // text instead.
    opterr = 0;
    // --help or --version ends the loop at once, and what follows is not looked at: --help --bogus
    // shows the help, while --bogus --help is an error.
    while (line.show == Show::Nothing) {
        int opt = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (opt == -1) break;
        // For a long option optind is already past it, so optind - 1 is the word as typed. An
        // unknown letter in a group such as -xt may leave optind on the group itself, but
        // bad_option then goes by optopt and does not read the word.
        if (opt == '?') return Error{bad_option(argv[optind - 1])};
        // Answered only because short_options has a colon after its +; without it a missing value
        // would come as '?' too and get one of bad_option's messages.
        if (opt == ':') return Error{"option '" + option_name(optopt) + "' needs a value"};
        const OptionRow* row = row_of(opt);
        if (Result<void> applied = row->apply(line, optarg); !applied) return Error{applied.error()};
        // Only the first is kept, so -t -r without a trace names --timestamps.
        if (row->shapes_trace && !line.shaping) line.shaping = row->name;
    }
    // Returns before the checks below, so help and version need neither an image nor a trace.
    if (line.show != Show::Nothing) return CommandLine(std::move(line));
    if (Result<void> shaped = needs_a_trace(line); !shaped) return Error{shaped.error()};
    // The + in short_options keeps getopt_long from reordering the arguments, so optind is the
    // image's place: in hostkernel --root d sh.elf -x it is 3, the image is sh.elf and args gets
    // just -x.
    if (optind == argc) return Error{"no image given"};
    line.config.image = argv[optind];
    line.config.args.assign(argv + optind + 1, argv + argc);
    // Has to come before the return: the conversion to CommandLine takes only the base part of the
    // Reading and leaves injections behind.
    line.config.injections = InjectionPlan(std::move(line.injections));
    return CommandLine(std::move(line));
}

namespace {

// How the option is written in the help: "-h, --help", "--root DIR".
std::string option_synopsis(const OptionRow& row) {
    // The trace-filter row has all three parts and gives "-e, --trace-filter EXPR".
    std::string s;
    if (row.short_name) s += std::string("-") + row.short_name + ", ";
    s += long_form(row);
    if (row.value) s += std::string(" ") + row.value;
    return s;
}

}  // namespace

std::string help_text() {
    // HELP_HEAD ends with its "Options:" line, so the rows have to follow it directly, before
    // HELP_TAIL starts the next section.
    std::string text = HELP_HEAD;
    for (const auto& row : OPTIONS) text += option_help(option_synopsis(row), row.description);
    return text + HELP_TAIL;
}

}  // namespace hk

