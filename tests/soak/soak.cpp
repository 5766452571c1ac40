// The soak runner: one shell image under hostkernel fed many random console lines,
// with and without random fault rules. After every line it checks that the shell
// came back to its prompt, that every failure line has the form the commands
// define, and (through hostkernel's descriptor check) that nothing stays open
// while the shell waits for its next line. Every run prints its seed:
//   soak --seconds 20 [--seed N]      replays a run exactly
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "runner_options.h"

namespace {

// The session's length in command lines: pager answers don't count. When the next line is due
// after 150, the console returns 0, which ends the session in the HangUp outcome that run_session
// expects.
constexpr size_t LINES_PER_SESSION = 150;
// The size of a read is how SoakConsole tells what the shell is asking for: 127 bytes means a
// command line, 7 bytes a pager answer. Both must equal the shell's own read sizes, since any
// other count is reported as a problem.
constexpr size_t LINE_READ = 127;
constexpr size_t ANSWER_READ = 7;
constexpr double SESSION_TIMEOUT = 60;
const std::string PROMPT = "# ";
const std::string PAGER_PROMPT = "--More-- (Enter/q) ";

using Rng = std::mt19937_64;

// Returns an index from 0 to n - 1. The distribution includes both ends, so n must be at least 1:
// for 0, n - 1 would wrap to the largest size_t.
size_t pick(Rng& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
template <typename T>
const T& any_of(Rng& rng, const std::vector<T>& v) { return v[pick(rng, v.size())]; }

// The fixture: a little of everything the commands can meet, none of it named
// like a device (a raw copy of /dev/zero would never end).
void make_fixture(const test::TempDir& host) {
    std::string notes;
    for (int i = 1; i <= 45; i++) notes += "note " + std::to_string(i) + "\n";
    // This lies beside root, not under it, so the shell must not be able to reach or change it.
    // outside_root lists this directory before and after a run.
    host.file("outside/secret", "host secret\n");
    host.file("root/etc/motd", "welcome\n");
    host.file("root/home/guest/notes.txt", notes);
    host.file("root/home/guest/.profile", "PROMPT=#\n");
    host.file("root/home/guest/empty", "");
    // Each byte value once, 0 to 255, so the file holds a NUL, a newline, an escape and bytes
    // above 127.
    std::string binary;
    for (int b = 0; b < 256; b++) binary += static_cast<char>(b);
    host.file("root/bin.dat", binary);
    // 70 bytes without a newline: the carriage returns go back over the x's with no line ever
    // ending.
    host.file("root/cr-only", std::string(40, 'x') + std::string(30, '\r'));
    // 70 names of 25 or 26 characters, so that a listing is long and its directory records need
    // not all fit one getdents64 call.
    for (int i = 0; i < 70; i++) host.file("root/big/file-with-a-longer-name-" + std::to_string(i), "x");
    host.dir("root/tmp");
    host.dir("root/a/b/c/d");
    host.link("root/link-file", "etc/motd");
    host.link("root/link-dir", "home/guest");
    // Three links that fail in different ways: a target that doesn't exist, a link to itself that
    // can't be resolved, and a target outside the root.
    host.link("root/dangling", "missing");
    host.link("root/loop", "loop");
    host.link("root/out", "../outside/secret");
}

// Relative entries resolve differently as cd lines move the shell around. The 200-character name
// makes a command longer than one 127-byte read, so its tail goes out with the next read.
const std::vector<std::string> PATHS = {
    "/", ".", "..", "/etc", "/etc/motd", "etc", "home/guest", "/home/guest/notes.txt", "notes.txt", ".profile",
    "/home/guest/.profile", "empty", "/bin.dat", "/cr-only", "/big", "big", "big/", "/tmp", "/a/b/c/d", "a/b",
    "link-file", "link-dir", "dangling", "loop", "out", "missing", "/dev", "/dev/", "-", "--", "-l", "x y",
    "/../../..", "../outside/secret", std::string(200, 'n')};
// The empty entry gives "cat " with nothing after the blank.
const std::vector<std::string> CAT_PATHS = {"/etc/motd", "/home/guest/notes.txt", "/bin.dat", "/cr-only", "empty",
                                            "link-file", "dangling", "loop", "out", "/big", "missing",
                                            "/dev/random", "/dev/urandom", "/dev/null", ""};
const std::vector<std::string> LESS_PATHS = {"/home/guest/notes.txt", "/etc/motd", "/cr-only", "/bin.dat", "empty",
                                             "/big", "missing", "link-dir", ""};

std::string random_bytes_line(Rng& rng) {
    // The NUL is added as a char because a literal converted to std::string ends at its first NUL.
    // Newline is left out, so the one that random_bytes_line appends is the line's only one.
    static const std::string palette =
        std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-./ \t\r") + '\0' + "\x80\xff\xc3\xa9\x1b\x7f";
    std::string line;
    // 0 to 219 bytes before the newline: 0 gives an empty line, and 219 gives 220 bytes, which the
    // shell gets as reads of 127 and 93.
    size_t n = pick(rng, 220);
    for (size_t i = 0; i < n; i++) line += palette[pick(rng, palette.size())];
    return line + "\n";
}

std::string random_flags(Rng& rng) {
    static const std::string letters = "aAlhlx-";
    std::string f = "-";
    size_t n = 1 + pick(rng, 3);
    // Nine times in ten the last two letters, x and -, are cut off and the index is 0 to 4, within
    // "aAlhl". There l stands twice and so comes up twice as often. Otherwise all seven can be
    // drawn, which also makes flags such as "--".
    for (size_t i = 0; i < n; i++) f += letters[pick(rng, letters.size() - (chance(rng, 0.9) ? 2 : 0))];
    return f;
}

std::string blank(Rng& rng) { return chance(rng, 0.2) ? "\t " : " "; }

std::string command_line(Rng& rng, bool with_shutdown) {
    // Numbers 0 to 10 have their own cases and 11 falls to default, so shutdown and poweroff come
    // up only with with_shutdown set. A new case must raise both counts, or it would take over the
    // number that default relies on.
    switch (pick(rng, with_shutdown ? 12 : 11)) {
        case 0: {
            std::string line = "ls";
            size_t flags = pick(rng, 3), operands = pick(rng, 4);
            for (size_t i = 0; i < flags; i++) line += blank(rng) + random_flags(rng);
            for (size_t i = 0; i < operands; i++) line += blank(rng) + any_of(rng, PATHS);
            return line + "\n";
        }
        case 1: return "cd" + (chance(rng, 0.8) ? blank(rng) + any_of(rng, PATHS) : "") + "\n";
        case 2: return "cat " + any_of(rng, CAT_PATHS) + "\n";
        case 3: return "less " + any_of(rng, LESS_PATHS) + "\n";
        // With just 20 names under /tmp, a session soon asks for a directory that it has already
        // made.
        case 4: return "mkdir " + (chance(rng, 0.5) ? "/tmp/d" + std::to_string(pick(rng, 20)) : any_of(rng, PATHS)) + "\n";
        case 5: return "pwd\n";
        case 6: return "uname\n";
        case 7: return "help\n";
        case 8: return "clear\n";
        case 9: return chance(rng, 0.5) ? "LS -l\n" : "frobnicate now\n";
        case 10: return "ls -l" + blank(rng) + any_of(rng, PATHS) + "\r\n";
        default: return chance(rng, 0.5) ? "shutdown\n" : "poweroff\n";
    }
}

std::string pager_answer(Rng& rng) {
    // Two answers are longer than the 7-byte read. "qqqqqqqpwd\n" fills it with q's and leaves
    // "pwd\n" for the next read, whichever kind that is. The empty answer makes the read return 0,
    // as at end of input.
    static const std::vector<std::string> answers = {"\n", "q\n", "Q\n", " q\n", "x\n", "abcdefghij\n", "qqqqqqqpwd\n", ""};
    return any_of(rng, answers);
}

// Fault rules a kernel still being written might as well produce.
std::vector<std::string> random_rules(Rng& rng) {
    // A number from 1 to max as text, so that counts in the rules don't start at 0.
    auto n = [&](size_t max) { return std::to_string(1 + pick(rng, max)); };
    const std::vector<std::string> errors = {"EIO", "EACCES", "ENOENT", "EMFILE", "ENOTDIR", "EFAULT", "EINVAL"};
    auto error = [&] { return any_of(rng, errors); };
    // Every template is filled in on each call, though at most three are used, so all of them draw
    // from the generator. Adding, removing or reordering one therefore changes what an existing
    // seed produces.
    std::vector<std::string> templates = {
        "openat:when=" + n(20) + "+" + n(5) + ":error=" + error(),
        "newfstatat:when=" + n(30) + "+" + n(4) + ":error=" + error(),
        "newfstatat:size=" + std::string(chance(rng, 0.5) ? "9223372036854775807" : "-1"),
        "newfstatat:when=" + n(20) + "+" + n(3) + ":mode=" + std::to_string(std::uniform_int_distribution<uint32_t>()(rng)),
        "newfstatat:uid=4294967295:gid=4294967295",
        "getdents64:when=" + n(10) + "+" + n(3) + ":error=" + error(),
        "getdents64:max=" + std::to_string(20 + pick(rng, 400)),
        "getdents64:when=" + n(6) + "+" + n(3) + ":eof",
        "getdents64:record=" + n(12) + ":reclen=" + any_of(rng, std::vector<std::string>{"0", "8", "2000", "65535"}),
        "getdents64:record=" + n(12) + ":noterm",
        "read:fd=2:when=" + n(10) + "+" + n(4) + ":error=" + error(),
        "read:fd=2:max=" + n(7),
        "read:fd=2:when=" + n(8) + "+" + n(4) + ":eof",
        "chdir:when=" + n(5) + "+" + n(3) + ":error=" + error(),
        "getcwd:when=" + n(5) + "+" + n(2) + ":error=ERANGE",
        "mkdir:when=" + n(3) + "+" + n(2) + ":error=EROFS",
        "uname:when=" + n(3) + "+" + n(2) + ":error=EIO",
    };
    std::vector<std::string> rules = {"reboot:error=EPERM"};  // shutdown keeps failing: the session goes on
    size_t count = 1 + pick(rng, 3);
    // Picks are independent, so one template can be taken twice, and then with the same numbers.
    for (size_t i = 0; i < count; i++) rules.push_back(any_of(rng, templates));
    return rules;
}

// Every "failed" the shell prints must be one of its own status or plain lines.
// A status line may follow other bytes on its line (a dump's last separator, a
// copy cut short), so the messages are matched where they stand.
std::string malformed_failure(const std::string& out) {
    static const std::regex status("(ls stat|ls open|ls read|cd|pwd|mkdir|cat open|cat read|less open|less read) "
                                   "failed: (-?[0-9]+)\n");
    static const std::regex plain("(uname|shutdown) failed\n");
    // Offsets in out of the word "failed" inside well-formed messages. The first loop fills this
    // set and the second looks up each "failed" in it. File contents are searched too, so a
    // fixture file containing that word would be reported when the shell prints it.
    std::set<size_t> covered;
    for (const auto* re : {&status, &plain}) {
        for (auto it = std::sregex_iterator(out.begin(), out.end(), *re); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            // a status line carries a negative value; pwd's may also be 0
            bool well_formed = m.size() < 3 || !m[2].matched || m[2].str()[0] == '-' || m[1].str() == "pwd";
            // The word starts after the command name and one space: for "cd failed: -2\n" at
            // offset 10 that is 10 + 2 + 1 = 13.
            if (well_formed) covered.insert(static_cast<size_t>(m.position(0)) + m[1].length() + 1);
        }
    }
    // Returns up to 40 bytes around the first uncovered word, starting 20 bytes before it, or at
    // the start of the output if it stands nearer than that.
    for (size_t at = out.find("failed"); at != std::string::npos; at = out.find("failed", at + 1))
        if (!covered.count(at)) return out.substr(at > 20 ? at - 20 : 0, 40);
    // 21 is the length of the whole expected message with its newline, so a wrong value, trailing
    // text or a message cut short all compare unequal.
    for (size_t at = out.find("ls path too long"); at != std::string::npos; at = out.find("ls path too long", at + 1))
        if (out.compare(at, 21, "ls path too long: -1\n") != 0) return out.substr(at, 30);
    return {};
}

struct Totals {
    // main stops at the first failed session and run_session counts a failure under one heading,
    // so the five failure counters add up to at most 1.
    uint64_t sessions = 0, fault_sessions = 0, lines = 0, crashes = 0, hangs = 0, leaks = 0, escapes = 0, bad_output = 0;
};

// The console of one session: answers each read of the shell, checking what
// came before it.
class SoakConsole final : public hk::ConsoleSource {
public:
    // Keeps references, so the generator and the sink must outlive the console. Lines are drawn
    // from the run's one generator as the shell asks for them.
    SoakConsole(Rng& rng, hk::StringSink& sink, bool with_shutdown) : rng_(rng), sink_(sink), with_shutdown_(with_shutdown) {}

    int64_t read(std::span<uint8_t> out) override {
        // Once a problem is found, each read returns 0, so the shell sees end of input and the
        // first problem is the one reported.
        if (!problem_.empty()) return 0;
        // Runs on every read, including one that fetches the tail of a long line, so the shell
        // must print a prompt before that read too.
        check(out.size());
        if (!problem_.empty()) return 0;
        // New text is drawn once the old is used up. A tail left by a long line or answer goes out
        // first, even if the next read is of the other kind.
        if (pending_.empty()) {
            if (out.size() == ANSWER_READ) {
                pending_ = pager_answer(rng_);
            } else {
                if (lines_ == LINES_PER_SESSION) return 0;
                lines_++;
                pending_ = chance(rng_, 0.3) ? random_bytes_line(rng_) : command_line(rng_, with_shutdown_);
                // Keeps the last eight command lines for the failure report. Since the check
                // happens on the following read, the newest entry is the command that led up to
                // the problem. Pager answers aren't recorded.
                history_.push_back(pending_);
                if (history_.size() > 8) history_.erase(history_.begin());
            }
        }
        size_t n = std::min(out.size(), pending_.size());
        std::memcpy(out.data(), pending_.data(), n);
        pending_.erase(0, n);
        return static_cast<int64_t>(n);
    }

    const std::string& problem() const { return problem_; }
    size_t lines() const { return lines_; }
    std::string history() const {
        std::string s;
        for (const auto& line : history_) s += "    " + hk::escape_bytes(line, 200) + "\n";
        return s;
    }

private:
    void check(size_t count) {
        // Holds what was printed since the previous read, because the sink is cleared at the end
        // of each check. The prompt must be its very end; whatever comes before, such as command
        // output, is searched for bad failure lines.
        const std::string& out = sink_.text;
        const std::string& expected = count == ANSWER_READ ? PAGER_PROMPT : PROMPT;
        if (count != LINE_READ && count != ANSWER_READ) {
            problem_ = "a console read of " + std::to_string(count) + " bytes";
        } else if (out.size() < expected.size() || out.compare(out.size() - expected.size(), expected.size(), expected) != 0) {
            problem_ = "no prompt before the read; output ends with \"" +
                       hk::escape_bytes(out.substr(out.size() > 60 ? out.size() - 60 : 0), 60) + "\"";
        } else if (std::string bad = malformed_failure(out); !bad.empty()) {
            problem_ = "malformed failure line \"" + hk::escape_bytes(bad, 80) + "\"";
        }
        sink_.text.clear();
    }

    Rng& rng_;
    hk::StringSink& sink_;
    bool with_shutdown_;
    std::string pending_;
    std::string problem_;
    size_t lines_ = 0;
    std::vector<std::string> history_;
};

// Collects names, not contents, of the entries beside root and in outside. root itself is skipped
// because the shell may change it. A set makes the comparison independent of directory order.
std::set<std::string> outside_root(const test::fs::path& host) {
    std::set<std::string> names;
    for (const auto& e : test::fs::directory_iterator(host))
        if (e.path().filename() != "root") names.insert(e.path().filename().string());
    for (const auto& e : test::fs::directory_iterator(host / "outside")) names.insert("outside/" + e.path().filename().string());
    return names;
}

bool run_session(Rng& rng, bool with_faults, Totals& totals, uint64_t seed) {
    test::TempDir host;
    make_fixture(host);
    // Must come after make_fixture and before the run, or the fixture's own entries would count as
    // a change.
    std::set<std::string> before = outside_root(host.path());
    std::vector<std::string> rules = with_faults ? random_rules(rng) : std::vector<std::string>{};
    hk::StringSink sink;
    // Shutdown lines go with fault sessions because random_rules makes reboot fail there; in a
    // plain session they could end the run early.
    SoakConsole console(rng, sink, with_faults);
    hk::RunConfig config = test::config();
    config.image = test::shell_image();
    config.root = host.str() + "/root";
    config.console_mode = hk::ConsoleMode::Raw;
    config.input = &console;
    config.output = &sink;
    config.timeout_seconds = SESSION_TIMEOUT;
    // Drawn from the same generator, so the seed given to hostkernel also follows from the run's
    // seed.
    config.seed = rng();
    config.injections = test::injections(rules);
    hk::RunResult result = hk::run(config);
    totals.sessions++;
    totals.fault_sessions += with_faults;
    totals.lines += console.lines();
    bool escaped = outside_root(host.path()) != before;
    std::string what;
    // The console's problem is tested first: it makes reads return 0, so the run may still end in
    // HangUp and would otherwise pass.
    if (!console.problem().empty()) {
        what = console.problem();
        totals.bad_output++;
    } else if (result.outcome == hk::Outcome::Timeout) {
        what = "the shell hung";
        // A leak is also a Faulted outcome, told apart by this text in hostkernel's report. The
        // test must stay ahead of the general one below and match the report's wording, or leaks
        // would be counted as crashes.
        totals.hangs++;
    } else if (result.outcome == hk::Outcome::Faulted && result.report.find(" still open at ") != std::string::npos) {
        what = "descriptor leak";
        totals.leaks++;
    } else if (result.outcome != hk::Outcome::HangUp) {
        what = "the run ended with status " + std::to_string(result.status());
        totals.crashes++;
    } else if (escaped) {
        what = "the host outside the root changed";
        totals.escapes++;
    }
    if (what.empty()) return true;
    std::fprintf(stderr, "soak: FAILED (seed %llu, session %llu): %s\n%s", static_cast<unsigned long long>(seed),
                 static_cast<unsigned long long>(totals.sessions), what.c_str(), result.report.c_str());
    std::fprintf(stderr, "  fault rules:");
    for (const auto& r : rules) std::fprintf(stderr, " %s", r.c_str());
    std::fprintf(stderr, "\n  last lines:\n%s", console.history().c_str());
    return false;
}

constexpr const char* SOAK_USAGE =
    "usage: soak [--seconds S] [--seed N]\n"
    "  --seconds S  how long to run, in seconds (default 20)\n"
    "  --seed N     the seed of the random lines and faults; a run's seed replays it\n"
    "The engine is VESK_ENGINE's: native or emulated (default: hostkernel's).\n";

}  // namespace

int main(int argc, char** argv) {
    test::RunnerOptions options;
    // The default must agree with the one given in SOAK_USAGE.
    options.seconds = 20;
    if (std::optional<int> status = test::parse_runner_options("soak", SOAK_USAGE, argc, argv, {}, options)) return *status;
    double seconds = options.seconds;
    uint64_t seed = options.seed;
    std::printf("soak: seed %llu, %.0f seconds, %s engine\n", static_cast<unsigned long long>(seed), seconds,
                test::engine_name());
    // Puts the seed out at once, ahead of any failure text on stderr, even when stdout is buffered
    // into a file or pipe.
    std::fflush(stdout);
    Rng rng(seed);
    Totals totals;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The loop below stops at the first failure. It looks at the clock between sessions, so a run
    // can last past its deadline by the length of one session. The session count starts at 0, so
    // the first session is plain, the second has fault rules, and so on in turn.
    bool ok = true;
    while (ok && std::chrono::steady_clock::now() < deadline) ok = run_session(rng, totals.sessions % 2 == 1, totals, seed);
    std::printf("soak: %llu sessions (%llu with fault rules), %llu lines: %llu crashes, %llu hangs, %llu leaks, "
                "%llu escapes, %llu malformed outputs\n",
                static_cast<unsigned long long>(totals.sessions), static_cast<unsigned long long>(totals.fault_sessions),
                static_cast<unsigned long long>(totals.lines), static_cast<unsigned long long>(totals.crashes),
                static_cast<unsigned long long>(totals.hangs), static_cast<unsigned long long>(totals.leaks),
                static_cast<unsigned long long>(totals.escapes), static_cast<unsigned long long>(totals.bad_output));
    return ok ? 0 : 1;
}
