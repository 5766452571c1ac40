// hostkernel's command line: run one image as its kernel would.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "run.h"

namespace {

std::atomic<int> g_stop{hk::STOP_NONE};

void on_interrupt(int) { g_stop.store(hk::STOP_INTERRUPT); }

constexpr const char* USAGE = R"(usage: hostkernel [OPTIONS] IMAGE

Runs IMAGE, a static x86-64 ELF that calls its kernel through int 0x80, and
answers every service request as that kernel would.

Options:
  --engine native|emulated
                        emulated (the default where built in): the image runs on a CPU
                        emulator inside hostkernel; native: on the real CPU under ptrace
  --root DIR            host folder that is the image's "/" (default: .)
  --console line|raw    line: each console read returns at most one line (default);
                        raw: one host read per console read
  --read-only           refuse every change to the root with EROFS
  --sysname NAME        the system name that uname reports (default: Vesk)
  --seed N              make /dev/random and /dev/urandom reproducible
  --random-source FILE  feed /dev/random and /dev/urandom from FILE, then end of device
  --trace FILE          one decoded line per service call ("-" for stderr)
  --trace-json FILE     one JSON object per service call ("-" for stderr)
  --fault RULE          change what chosen calls give (repeatable), see below
  --timeout SECONDS     end a run that takes longer
  --lax                 report a broken register contract, but go on
  --check-descriptors   fault the image when a descriptor beyond 0 and 1 stays open,
                        unused, across two console reads (a forgotten close)
  --stats               at the end, calls per service, descriptors opened and
                        closed, the lowest stack pointer at a trap and (emulated
                        engine) the deepest stack byte touched, on stderr
  --no-pin              leave tracer and image free to run on different CPUs
  --help                this text

Fault rules:
  SERVICE[,SERVICE...][:fd=N][:path=P][:when=W]:ACTION[:ACTION...]
  SERVICE    a service name (read, openat, newfstatat, mkdir, ...) or all
  fd=N       only calls whose first argument is descriptor N
  path=P     only calls whose path argument is exactly P
  when=W     which matching calls: N (the Nth), N+ (from the Nth), N+S (every
             Sth from the Nth), N..M (the Nth to the Mth); default every one
  ACTION     error=CODE (EIO or 5), retval=V (any 64-bit result), max=N (at most
             N bytes per transfer), eof (read or getdents64 answers 0),
             size=V mode=V uid=V gid=V (newfstatat record fields),
             record=K:reclen=V or record=K:noterm (the Kth getdents64 record)
  Example: --fault openat:path=/etc:error=EACCES --fault read:fd=3:when=2:error=EIO

Exit status:
  0 powered off   N the image called _exit(N)   124 timeout
  125 hostkernel failed (usage, image not loadable, tracing refused)
  126 the image faulted (crash, native system call, broken register contract)
  129 console hang-up (input ended while the image kept reading, or output closed)
  130 interrupted (Ctrl-C)
)";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "hostkernel: %s\nTry 'hostkernel --help'.\n", message.c_str());
    return hk::STATUS_HOST_FAILURE;
}

// An option that takes one of two words; a usage error otherwise.
template <typename T>
bool pick(const char* option, const std::pair<const char*, T> (&choices)[2], T& out) {
    for (const auto& [word, value] : choices) {
        if (std::strcmp(optarg, word) == 0) {
            out = value;
            return true;
        }
    }
    usage_error(std::string(option) + " takes " + choices[0].first + " or " + choices[1].first + ", not '" + optarg +
                "'");
    return false;
}

FILE* open_trace(const char* path) {
    if (std::strcmp(path, "-") == 0) return stderr;
    return std::fopen(path, "w");
}

}  // namespace

int main(int argc, char** argv) {
    enum { ROOT = 256, CONSOLE, READ_ONLY, SYSNAME, SEED, RANDOM_SOURCE, TRACE, TRACE_JSON, FAULT, TIMEOUT, LAX, CHECK_DESCRIPTORS, STATS, NO_PIN, ENGINE, HELP };
    static const option LONG_OPTIONS[] = {
        {"root", required_argument, nullptr, ROOT},
        {"console", required_argument, nullptr, CONSOLE},
        {"read-only", no_argument, nullptr, READ_ONLY},
        {"sysname", required_argument, nullptr, SYSNAME},
        {"seed", required_argument, nullptr, SEED},
        {"random-source", required_argument, nullptr, RANDOM_SOURCE},
        {"trace", required_argument, nullptr, TRACE},
        {"trace-json", required_argument, nullptr, TRACE_JSON},
        {"fault", required_argument, nullptr, FAULT},
        {"timeout", required_argument, nullptr, TIMEOUT},
        {"lax", no_argument, nullptr, LAX},
        {"check-descriptors", no_argument, nullptr, CHECK_DESCRIPTORS},
        {"stats", no_argument, nullptr, STATS},
        {"no-pin", no_argument, nullptr, NO_PIN},
        {"engine", required_argument, nullptr, ENGINE},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };
    hk::RunConfig config;
    config.engine = hk::default_engine();
    int opt;
    while ((opt = getopt_long(argc, argv, "+", LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
            case ROOT: config.root = optarg; break;
            case CONSOLE:
                if (!pick("--console", {{"line", hk::ConsoleMode::Line}, {"raw", hk::ConsoleMode::Raw}},
                          config.console_mode))
                    return hk::STATUS_HOST_FAILURE;
                break;
            case READ_ONLY: config.read_only = true; break;
            case SYSNAME: config.sysname = optarg; break;
            case SEED: {
                char* end = nullptr;
                errno = 0;
                unsigned long long v = std::strtoull(optarg, &end, 0);
                if (errno || !*optarg || *end) return usage_error(std::string("bad --seed '") + optarg + "'");
                config.seed = v;
                break;
            }
            case RANDOM_SOURCE: config.random_source = optarg; break;
            case TRACE:
            case TRACE_JSON: {
                FILE* f = open_trace(optarg);
                if (!f) return usage_error(std::string("cannot open trace file ") + optarg + ": " + std::strerror(errno));
                std::setvbuf(f, nullptr, _IOLBF, 0);
                (opt == TRACE ? config.trace_text : config.trace_json) = f;
                break;
            }
            case FAULT: {
                hk::FaultRule rule;
                std::string error;
                if (!hk::parse_fault_rule(optarg, rule, error))
                    return usage_error(std::string("bad fault rule '") + optarg + "': " + error);
                config.faults.push_back(std::move(rule));
                break;
            }
            case TIMEOUT: {
                char* end = nullptr;
                double v = std::strtod(optarg, &end);
                if (!*optarg || *end || v <= 0) return usage_error(std::string("bad --timeout '") + optarg + "'");
                config.timeout_seconds = v;
                break;
            }
            case LAX: config.strict = false; break;
            case CHECK_DESCRIPTORS: config.check_descriptors = true; break;
            case STATS:
                config.stats = stderr;
                config.track_stack = true;
                break;
            case ENGINE:
                if (!pick("--engine", {{"native", hk::EngineKind::Native}, {"emulated", hk::EngineKind::Emulated}},
                          config.engine))
                    return hk::STATUS_HOST_FAILURE;
                break;
            case NO_PIN: config.pin_cpu = false; break;
            case HELP: std::fputs(USAGE, stdout); return 0;
            default: return usage_error("unknown option");
        }
    }
    if (optind != argc - 1) return usage_error(optind == argc ? "no image given" : "one image only");
    config.image = argv[optind];

    struct sigaction sa {};
    sa.sa_handler = on_interrupt;  // no SA_RESTART: a wait for the image must wake up
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a closed output is a hang-up, reported by write

    // On a terminal, hostkernel edits and echoes the typed line itself (see TerminalSource).
    hk::EchoState echo;
    bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    std::unique_ptr<hk::ConsoleSource> input;
    if (terminal) {
        input = std::make_unique<hk::TerminalSource>(STDIN_FILENO, STDOUT_FILENO, g_stop, echo);
    } else {
        input = std::make_unique<hk::FdSource>(STDIN_FILENO, g_stop);
    }
    hk::FdSink output(STDOUT_FILENO, isatty(STDOUT_FILENO), terminal ? &echo : nullptr);
    config.input = input.get();
    config.output = &output;
    config.stop = &g_stop;
    hk::RunResult result = hk::run(config);
    input.reset();  // gives the terminal its settings back before anything else is printed
    return result.status();
}
