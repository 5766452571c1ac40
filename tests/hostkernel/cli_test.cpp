// The command line: options, statuses, reports, traces, and how a run ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <tuple>

#include "harness.h"

namespace {

struct Cli {
    int status;
    std::string out;
    std::string err;
};

// Runs a shell command line in which HK stands for hostkernel; its status is the
// last command's, or hostkernel's own when the line pipes its output onwards.
Cli run_cli(const std::string& line, const test::TempDir& work) {
    std::string script = std::string("HK=\"" HOSTKERNEL " --engine ") + test::engine_name() + "\"; SH=" SHELL_IMAGE "; HOSTILE=" HOSTILE_IMAGE "; cd " + work.str() +
                         " || exit 125; " + line;
    std::string command = "bash -c '" + script + "' >" + work.str() + "/.out 2>" + work.str() + "/.err";
    int raw = std::system(command.c_str());
    Cli r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_file(work.path() / ".out"), test::read_file(work.path() / ".err")};
    return r;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { work_.dir("root/etc"); }
    test::TempDir work_;
};

TEST_F(CommandLine, HelpAndVersionGoToStdoutWithStatus0) {
    Cli help = run_cli("$HK --help", work_);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: hostkernel [OPTION]... IMAGE [ARG]...\n")) << help.out;
    for (const char* part : {"--root", "--console", "--fault", "--trace-json", "--timeout", "-h, --help", "--version",
                             "when=", "Fault rules:\n", "Exit status:\n", "129", "126"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    Cli h = run_cli("$HK -h --frob", work_);  // help ends the reading of options
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
    Cli version = run_cli("$HK --version", work_);
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("hostkernel [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

// A command line that hostkernel refuses with 125, and the one line that says why.
struct Refusal {
    std::string line;
    std::string message;  // after "hostkernel: ": the whole line, or its start where the host decides the rest
    bool usage;           // a usage error, followed by a pointer to --help
};

const char* const TRY_HELP = "Try 'hostkernel --help'.\n";

std::vector<Refusal> usage_errors() {
    std::vector<Refusal> cases = {
        {"$HK", "no image given", true},
        {"$HK --env NOVALUE $SH", "--env takes NAME=VALUE, not 'NOVALUE'", true},
        {"$HK --env =1 $SH", "--env takes NAME=VALUE, not '=1'", true},
        {"$HK --frob $SH", "unknown option '--frob'", true},
        {"$HK --frob=1 $SH", "unknown option '--frob'", true},
        {"$HK -x $SH", "unknown option '-x'", true},
        {"$HK --lax=yes $SH", "option '--lax' takes no value", true},
        {"$HK --keep-registers=yes $SH", "option '--keep-registers' takes no value", true},
        {"$HK --root", "option '--root' needs a value", true},
        {"$HK --tr t $SH", "option '--tr' is ambiguous: it could be --trace, --trace-json, --trace-filter, --trace-failed", true},
        {"$HK --fault read:nope=1 $SH", "bad fault rule 'read:nope=1': unknown field 'nope'", true},
        // The first wrong option is the one told, a fault rule or any other.
        {"$HK --fault read:nope=1 --frob $SH", "bad fault rule 'read:nope=1': unknown field 'nope'", true},
        {"$HK --frob --fault read:nope=1 $SH", "unknown option '--frob'", true},
        {"$HK --fault uname:error=EIO --fault :eof $SH", "bad fault rule ':eof': no service named", true},
        {"$HK --console cooked $SH", "--console takes line or raw, not 'cooked'", true},
        {"$HK --engine fast $SH", "--engine takes native or emulated, not 'fast'", true},
        {"$HK --gdb 65536 $SH", "--gdb takes a port from 0 to 65535 (0: any free one) or unix:PATH, not '65536'", true},
        {"$HK --gdb :1234 $SH", "--gdb takes a port from 0 to 65535 (0: any free one) or unix:PATH, not ':1234'", true},
        {"$HK --gdb +1 $SH", "--gdb takes a port from 0 to 65535 (0: any free one) or unix:PATH, not '+1'", true},
        {"$HK --gdb unix: $SH", "--gdb unix:PATH takes a path of 1 to 107 bytes, not ''", true},
    };
    for (const char* bad : {"0", "-1", "nan", "inf", "5s", "", "31536000.5", "1e300", " 5"})
        cases.push_back({std::string("$HK --timeout \"") + bad + "\" $SH",
                         std::string("--timeout takes a number of seconds above 0 and up to 31536000 (one year), not '") +
                             bad + "'",
                         true});
    for (const char* bad : {"-1", "18446744073709551616", "0x10000000000000000", "12x", "", "0x", "+5", " 5", "0x-1"})
        cases.push_back({std::string("$HK --seed \"") + bad + "\" $SH",
                         std::string("--seed takes a number from 0 to 18446744073709551615 (decimal or 0x hex), not '") +
                             bad + "'",
                         true});
    return cases;
}

// Commands that copy the shell image to name and overwrite bytes of the copy at offsets.
std::string patched(const std::string& name, std::initializer_list<std::pair<size_t, std::string>> patches) {
    std::string line = "cp $SH " + name + "; ";
    for (const auto& [offset, bytes] : patches)
        line += "printf \"" + bytes + "\" | dd of=" + name + " bs=1 seek=" + std::to_string(offset) +
                " conv=notrunc status=none; ";
    return line;
}

std::vector<Refusal> load_failures() {
    return {
        {"$HK --root missing-folder $SH", "cannot open root folder missing-folder: No such file or directory", false},
        {": >a-file; $HK --root a-file $SH", "cannot open root folder a-file: Not a directory", false},
        {"ln -sf missing dangling; $HK --root dangling $SH", "cannot open root folder dangling: No such file or directory",
         false},
        {"$HK --root root missing-image", "cannot open image missing-image: No such file or directory", false},
        {"$HK --root root --random-source missing $SH", "cannot open random source missing: No such file or directory",
         false},
        {": >in-the-way; $HK --root root --gdb unix:in-the-way $SH",
         "cannot listen for gdb on unix:in-the-way: Address already in use (a file of that name is in the way)", false},
        {"$HK --root root root/etc", "image root/etc cannot be loaded: it is a directory", false},
        {": >empty; $HK --root root empty", "image empty cannot be loaded: it is empty, not an ELF file", false},
        {"echo x >text; chmod +x text; $HK --root root text",
         "image text cannot be loaded: it is not an ELF file (it does not begin with the ELF magic number)", false},
        {"printf \"\\x7fELF\" >tiny; $HK --root root tiny", "image tiny cannot be loaded: it is an ELF file cut short: 4 bytes",
         false},
        {patched("elf32", {{4, "\\x01"}}) + "$HK --root root elf32",
         "image elf32 cannot be loaded: it is a 32-bit ELF file; an image is a 64-bit x86-64 executable", false},
        {patched("arm", {{18, "\\xb7\\x00"}}) + "$HK --root root arm",
         "image arm cannot be loaded: it is built for machine 183 (AArch64), not for x86-64 (62)", false},
        {patched("m999", {{18, "\\xe7\\x03"}}) + "$HK --root root m999",
         "image m999 cannot be loaded: it is built for machine 999, not for x86-64 (62)", false},
        {patched("object", {{16, "\\x01\\x00"}}) + "$HK --root root object",
         "image object cannot be loaded: it is an object file, not yet linked (ELF type ET_REL); an image is a static "
         "executable (ET_EXEC)",
         false},
        {patched("pie", {{16, "\\x03\\x00"}}) + "$HK --root root pie",
         "image pie cannot be loaded: it is a position-independent executable or a shared object (ELF type ET_DYN); "
         "an image is a static executable (ET_EXEC)",
         false},
        // A dynamically linked PIE with several program headers: the interpreter is what tells most.
        {"cp /bin/true true; $HK --root root true",
         "image true cannot be loaded: it is dynamically linked: it needs the interpreter /", false},
        {patched("two", {{56, "\\x02"}, {120, "\\x04\\x00\\x00\\x00"}}) + "$HK --root root two",
         "image two cannot be loaded: it has 2 program headers (PT_LOAD, PT_NOTE); an image has exactly one, a "
         "read+execute PT_LOAD",
         false},
        {patched("none", {{56, "\\x00"}}) + "$HK --root root none",
         "image none cannot be loaded: it has no program header; an image has exactly one, a read+execute PT_LOAD",
         false},
        {"head -c 100 $SH >cut; chmod +x cut; $HK --root root cut",
         "image cut cannot be loaded: its program-header table (1 entry at offset 64) runs past the end of the file",
         false},
        {patched("many", {{56, "\\xff\\xff"}}) + "$HK --root root many",
         "image many cannot be loaded: its program-header table (65535 entries at offset 64) runs past the end of the "
         "file",
         false},
        {patched("note", {{64, "\\x04"}}) + "$HK --root root note",
         "image note cannot be loaded: its one program header is PT_NOTE, not PT_LOAD", false},
        {"truncate -s 65M big; $HK --root root big",
         "image big cannot be loaded: it is 68157440 bytes, more than the 64 MiB an image may have", false},
        {"cat $SH >plain; $HK --root root plain", "image plain cannot be loaded: it is not executable", false},
    };
}

std::vector<Refusal> output_failures() {
    return {
        {"echo shutdown | $HK --root root --trace /dev/full $SH >/dev/null",
         "cannot write trace file /dev/full: No space left on device", false},
        {"echo shutdown | $HK --root root --trace t.txt --trace-json /dev/full $SH >/dev/null",
         "cannot write trace file /dev/full: No space left on device", false},
        {"$HK --trace no-folder/t.txt $SH", "cannot open trace file no-folder/t.txt: No such file or directory", false},
        {"$HK --help >/dev/full", "cannot write to standard output: No space left on device", false},
    };
}

TEST_F(CommandLine, RefusalsEndWith125AndSayWhyInOneLine) {
    for (const auto& cases : {usage_errors(), load_failures(), output_failures()}) {
        for (const auto& [line, message, usage] : cases) {
            Cli r = run_cli(line + " </dev/null", work_);
            EXPECT_EQ(r.status, 125) << line;
            std::string said = "hostkernel: " + message;
            EXPECT_EQ(r.err.substr(0, said.size()), said) << line;
            size_t end = r.err.find('\n');
            std::string rest = end == std::string::npos ? "" : r.err.substr(end + 1);
            EXPECT_EQ(rest, usage ? TRY_HELP : "") << line << "\n" << r.err;
        }
    }
}

TEST_F(CommandLine, ASeedIsDecimalOrHexAndUses64Bits) {
    auto dump = [&](const std::string& seed) {
        Cli r = run_cli("echo cat /dev/urandom | $HK --seed " + seed + " --root root $SH", work_);
        EXPECT_EQ(r.status, 129) << seed << ": " << r.err;
        return r.out;
    };
    const std::pair<const char*, const char*> same[] = {
        {"255", "0xff"}, {"255", "0XFF"}, {"10", "010"}, {"18446744073709551615", "0xffffffffffffffff"}};
    for (const auto& [a, b] : same) EXPECT_EQ(dump(a), dump(b)) << a << " " << b;
    const std::pair<const char*, const char*> different[] = {{"255", "256"}, {"10", "8"}, {"0", "0x100000000"}};
    for (const auto& [a, b] : different) EXPECT_NE(dump(a), dump(b)) << a << " " << b;
}

TEST_F(CommandLine, TimeoutsUpToAYearAreTaken) {
    for (const char* seconds : {"31536000", "1e3", "2.5"}) {
        Cli r = run_cli(std::string("echo shutdown | $HK --timeout ") + seconds + " --root root $SH", work_);
        EXPECT_EQ(r.status, 0) << seconds << ": " << r.err;
        EXPECT_EQ(r.err, "") << seconds;
    }
}

TEST_F(CommandLine, ShutdownPowersOffWithStatus0) {
    Cli r = run_cli("echo shutdown | $HK --root root $SH", work_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, test::BANNER);
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, ClosedOutputEndsTheRunQuietlyAsAHangUp) {
    Cli r = run_cli("yes help | $HK --root root $SH | head -1; exit ${PIPESTATUS[1]}", work_);
    EXPECT_EQ(r.status, 129);
    EXPECT_EQ(r.out, "SHELL_SPAWN_OK\n");
    EXPECT_EQ(r.err, "");
}

// Output to a pipe is collected, but all of it is out before the shell waits for input.
TEST_F(CommandLine, OutputToAPipeIsFlushedBeforeEveryConsoleRead) {
    work_.file("dialogue.sh",
               "coproc HKP { $HK --root root $SH; }\n"
               "for i in 1 2; do IFS= read -r -t 5 line <&\"${HKP[0]}\" && echo \"got:$line\"; done\n"
               "IFS= read -r -d \" \" -t 5 p <&\"${HKP[0]}\" && echo \"prompt:$p\"\n"
               "echo uname >&\"${HKP[1]}\"\n"
               "IFS= read -r -t 5 line <&\"${HKP[0]}\" && echo \"got:$line\"\n"
               "echo shutdown >&\"${HKP[1]}\"\n"
               "wait $HKP_PID\n");
    Cli r = run_cli("source dialogue.sh", work_);
    EXPECT_EQ(r.out, "got:SHELL_SPAWN_OK\ngot:VESK_ABI_SHELL_OK\nprompt:#\ngot:Vesk\n") << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

// Waits up to 10 seconds for text to be in file.
std::string wait_for_text(const std::string& text, const std::string& file) {
    return "for i in $(seq 200); do grep -qF \"" + text + "\" " + file + " 2>/dev/null && break; sleep 0.05; done; ";
}

// Every signal that would end hostkernel ends the run with 128 + its number, the
// same whenever it comes: while the image waits for input before any file was
// read, while the pager holds a file that it reads ahead under a lease (Linux
// tells of a lease's break by a signal too, which an outside one must not pass
// for), or while the image spins. SIGINT, SIGTERM, SIGHUP and SIGQUIT, which ask
// for the end, say nothing; any other says which signal ended the run.
TEST_F(CommandLine, EverySignalThatWouldEndHostkernelEndsTheRunWheneverItComes) {
    std::string lines;
    for (int i = 1; i <= 1000; i++) lines += "line " + std::to_string(i) + "\n";
    work_.file("root/f", lines);
    struct Moment {
        const char* name;
        std::string run;    // hostkernel, started in the background; the timeout keeps a broken build from hanging
        std::string ready;  // waits for the moment
    };
    const Moment moments[] = {
        {"waiting, no file read", "$HK --timeout 20 --root root $SH < <(sleep 30) >.o",
         wait_for_text("VESK_ABI_SHELL_OK", ".o")},
        {"in the pager", "$HK --timeout 20 --root root $SH < <(echo \"less /f\"; sleep 30) >.o",
         wait_for_text("More", ".o")},
        {"spinning", "$HK --timeout 20 --trace t.txt --root root $HOSTILE < <(echo z; sleep 30) >.o",
         wait_for_text("read(0, \\\"z\\\\n\\\"", "t.txt")},
    };
    struct Case {
        std::string name;  // as kill takes it
        int number;
        bool quiet;
    };
    const Case cases[] = {
        {"INT", SIGINT, true},           {"TERM", SIGTERM, true},         {"HUP", SIGHUP, true},
        {"QUIT", SIGQUIT, true},         {"USR1", SIGUSR1, false},        {"USR2", SIGUSR2, false},
        {"ALRM", SIGALRM, false},        {"STKFLT", SIGSTKFLT, false},    {"XCPU", SIGXCPU, false},
        {"XFSZ", SIGXFSZ, false},        {"VTALRM", SIGVTALRM, false},    {"PROF", SIGPROF, false},
        {"IO", SIGIO, false},            {"PWR", SIGPWR, false},          {"RTMIN", SIGRTMIN, false},
        {"RTMIN+1", SIGRTMIN + 1, false}, {"RTMAX-1", SIGRTMAX - 1, false}, {"RTMAX", SIGRTMAX, false},
    };
    for (const auto& m : moments) {
        for (const auto& c : cases) {
            Cli r = run_cli("rm -f .o t.txt; " + m.run + " & pid=$!; " + m.ready + "kill -" + c.name + " $pid; wait $pid",
                            work_);
            EXPECT_EQ(r.status, 128 + c.number) << m.name << ", SIG" << c.name << ": " << r.err;
            EXPECT_EQ(r.err, c.quiet ? "" : "hostkernel: the run was ended by SIG" + c.name + "\n")
                << m.name << ", SIG" << c.name;
        }
    }
}

// Every stop that the run can see lets go of the files it reads first, as Ctrl-Z
// does: sent to the job's process group, as the terminal sends them (a background
// job's read of the terminal, SIGTTIN; its write, SIGTTOU), while the pager holds a
// file. An open for writing with O_NONBLOCK, which fails with EWOULDBLOCK while a
// lease is held, then succeeds; continued, the run goes on to its end.
TEST_F(CommandLine, AStoppedRunLetsGoOfTheFilesItReads) {
    work_.file("root/f", std::string(3000, 'x') + "\n" + std::string(100, '\n'));
    const char* const opens_for_writing =
        "perl -MFcntl -e \"sysopen(F, q(root/f), O_WRONLY | O_NONBLOCK) ? print qq(opened\\n) : print qq(\\$!\\n)\"";
    for (const char* signal : {"TSTP", "TTIN", "TTOU"}) {
        // Job control gives hostkernel a process group of its own, in the caller's session.
        Cli r = run_cli(std::string("set -m; rm -f in; mkfifo in; $HK --timeout 20 --root root $SH <in >.o & pid=$!; "
                                    "exec 3>in; echo \"less /f\" >&3; ") +
                            wait_for_text("More", ".o") +
                            "c=$(cat /proc/$pid/task/*/children); c=${c%% *}; kill -" + signal + " -- -$pid; "
                            "for i in $(seq 200); do [ \"$(cut -d\" \" -f3 /proc/$c/stat)\" = T ] && break; sleep 0.05; "
                            "done; " + opens_for_writing + "; kill -CONT -- -$pid; echo q >&3; echo shutdown >&3; "
                            // wait also returns for the stop, maybe after the job went on:
                            // once it has ended, wait gives the status it ended with.
                            "while kill -0 $pid 2>/dev/null; do wait $pid; done; wait $pid",
                        work_);
        EXPECT_EQ(r.out, "opened\n") << "SIG" << signal << ": " << r.err;
        EXPECT_EQ(r.status, 0) << "SIG" << signal << ": " << r.err;
    }
}

// A SIGCHLD that the caller ignored, inherited through exec, must not keep
// hostkernel from learning how its run ended.
TEST_F(CommandLine, AnInheritedIgnoredSigchldChangesNothing) {
    Cli r = run_cli("timeout 10 perl -e '\\''$SIG{CHLD}=\"IGNORE\"; exec @ARGV'\\'' $HK --root root $SH </dev/null", work_);
    EXPECT_EQ(r.status, 129) << r.err;
    EXPECT_EQ(r.out, test::BANNER);
}

// A run blocked in a host call (output to a full pipe, opening or reading a FIFO
// that nobody writes) still ends at its timeout or at Ctrl-C, at once.
TEST_F(CommandLine, TimeoutAndCtrlCEndARunBlockedOnAHostDescriptor) {
    work_.file("root/big", std::string(3 << 20, 'x'));
    ASSERT_EQ(mkfifo((work_.path() / "root/fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string line;  // hostkernel's status and milliseconds taken are recorded in "ended"
        int status;
    };
    const std::string ended = "; echo \"$? $(( ($(date +%s%N) - start) / 1000000 ))\" >ended; ";
    const Case cases[] = {
        {"output to a full pipe, timeout", "{ printf \"cat /big\\n\" | $HK --timeout 1 --root root $SH" + ended +
                                               "} | sleep 3", 124},
        {"output to a full pipe, Ctrl-C", "{ printf \"cat /big\\n\" | $HK --root root $SH & p=$!; sleep 0.5; "
                                          "kill -INT $p; wait $p" + ended + "} | sleep 3", 130},
        {"a FIFO in the root", "(echo \"cat /fifo\"; sleep 3) | { $HK --timeout 1 --root root $SH >/dev/null" +
                                   ended + "}", 124},
        {"a FIFO as random source", "$HK --timeout 1 --random-source root/fifo --root root $SH </dev/null" + ended,
         124},
        {"a FIFO as the image", "$HK --timeout 1 --root root root/fifo </dev/null" + ended, 125},
    };
    for (const auto& c : cases) {
        Cli r = run_cli("start=$(date +%s%N); " + c.line, work_);
        std::istringstream result(test::read_file(work_.path() / "ended"));
        long status = -1, ms = -1;
        result >> status >> ms;
        EXPECT_EQ(status, c.status) << c.name << ": " << r.err;
        EXPECT_GE(ms, 0) << c.name;
        EXPECT_LT(ms, 2500) << c.name;
    }
}

// Input that is closed or cannot be read has ended: the shell hangs up at once
// instead of reading errors for ever.
TEST_F(CommandLine, ClosedOrUnreadableInputIsAHangUp) {
    for (const char* input : {"<&-", "0>written"}) {
        Cli r = run_cli(std::string("$HK --timeout 10 --root root $SH ") + input, work_);
        EXPECT_EQ(r.status, 129) << input << ": " << r.err;
        EXPECT_EQ(r.out, test::BANNER) << input;
    }
}

// The command line's run is confined (files below the root, an allow-list of host
// calls): every command of the shell, traced and counted, still works under it.
TEST_F(CommandLine, EveryCommandWorksInsideTheConfinement) {
    work_.file("root/etc/motd", "hello\n");
    Cli r = run_cli("printf \"uname\\nls -l /\\ncd /etc\\npwd\\ncat motd\\nless motd\\nq\\nmkdir /m\\n"
                    "cat /dev/urandom\\nclear\\nhelp\\nshutdown\\n\" | "
                    "$HK --stats --trace t.txt --seed 7 --root root $SH",
                    work_);
    EXPECT_EQ(r.status, 0) << r.err;
#ifdef HOSTKERNEL_SANITIZED
    const std::string calls = "not confined";  // a sanitizer's runtime makes host calls that no list holds
#else
    const std::string calls = "allow-listed";
#endif
    EXPECT_NE(r.err.find("confinement: files below the root only, host calls " + calls), std::string::npos) << r.err;
    EXPECT_TRUE(test::fs::is_directory(work_.path() / "root/m"));
    EXPECT_NE(test::read_file(work_.path() / "t.txt").find("reboot("), std::string::npos);
}

// A file that the host rewrites while the confined run holds it open (less waits at
// its first page) is read as it is now from the image's position on.
TEST_F(CommandLine, AFileRewrittenOnTheHostDuringAConfinedRunIsReadAsItIsNow) {
    Cli r = run_cli("seq -f \"old line %g\" 100 >root/f; "
                    "{ echo \"less /f\"; for i in $(seq 200); do grep -q More .o && break; sleep 0.05; done; "
                    "seq -f \"new line %g\" 100 >root/f; echo; echo q; echo shutdown; } | "
                    "$HK --timeout 20 --root root $SH >.o; status=$?; cat .o; exit $status",
                    work_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("old line 20\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("new line 40\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("old line 40"), std::string::npos) << r.out;
}

// The probe image calls every service: through the command line, confined, it
// prints and ends exactly as in a test's own process, which is not confined.
TEST_F(CommandLine, EveryServiceAnswersInsideTheConfinementAsOutside) {
    hk::RunConfig options = test::config();
    options.kernel.check_descriptors = false;
    test::Run outside = test::run_image(test::probe_image(), (work_.path() / "root").string(), {}, options);
    Cli inside = run_cli("$HK --root root " + test::probe_image() + " </dev/null", work_);
    EXPECT_EQ(inside.err, "");
    EXPECT_EQ(inside.status, outside.status());
    EXPECT_EQ(inside.out, outside.output);
}

// What follows the image, options too, is its arguments; --env makes its
// environment; the shell runs unchanged with both.
TEST_F(CommandLine, ArgumentsAfterTheImageAndTheEnvironmentReachIt) {
    Cli hostile = run_cli("printf \"b\\nq\\n\" | $HK --env A=1 --env B= --root root $HOSTILE --timeout x", work_);
    EXPECT_EQ(hostile.status, 3) << hostile.err;
    EXPECT_TRUE(hostile.out.starts_with("argc: 3\nargv: hostile\nargv: --timeout\nargv: x\nenvp: A=1\nenvp: B=\n"))
        << hostile.out;
    Cli shell = run_cli("echo shutdown | $HK --env HOME=/ --root root $SH -l x", work_);
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(shell.out, test::BANNER);
}

TEST_F(CommandLine, SysnameIsWhatUnameReports) {
    Cli r = run_cli("echo uname | $HK --sysname Testix --root root $SH", work_);
    EXPECT_EQ(r.out, test::session({"Testix\n"}));
}

TEST_F(CommandLine, TimeoutEndsARunThatWaitsTooLongAndSaysSo) {
    Cli r = run_cli("sleep 5 | $HK --timeout 0.3 --root root $SH", work_);
    EXPECT_EQ(r.status, 124);
    EXPECT_EQ(r.err, "hostkernel: timeout: the run took longer than 0.3 seconds\n");
}

TEST_F(CommandLine, FaultsOfTheImageEndWith126AndAReport) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"c", {"image faulted: SIGSEGV", "address 0x10", "rip ", "last calls:", "read(0, \"c\\n\", 16) = 2"}},
        {"s", {"native system call 39"}},
        {"r", {"register contract broken: getpid: argument 6 (r9 = 0x0000000000000001) is unused and must be 0"}},
    };
    for (const auto& [input, parts] : cases) {
        Cli r = run_cli("echo " + input + " | $HK --root root $HOSTILE", work_);
        EXPECT_EQ(r.status, 126) << input << ": " << r.err;
        for (const auto& part : parts) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    }
}

// Code that the CPU emulator library cannot translate makes it abort; hostkernel
// still ends the run as the image's fault, with the rip, as the native engine does.
TEST_F(CommandLine, CodeThatBreaksTheEmulatorEndsAsTheImagesFault) {
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"far jump through a register", {0xff, 0xe9}},
        {"far call through a register", {0xff, 0xd8}},
        {"lock cmps", {0xf0, 0xa6}},
        {"mov %rax, %dr7", {0x0f, 0x23, 0xf8}},
    };
    char rip[32];
    std::snprintf(rip, sizeof rip, "rip 0x%lx", static_cast<unsigned long>(test::CODE_IMAGE_ENTRY));
    for (const auto& [name, code] : cases) {
        test::write_code_image(work_.path() / "code", code);
        Cli r = run_cli("$HK --root root ./code </dev/null", work_);
        EXPECT_EQ(r.status, 126) << name << ": " << r.err;
        EXPECT_NE(r.err.find("hostkernel: image faulted: "), std::string::npos) << name << ": " << r.err;
        EXPECT_NE(r.err.find(rip), std::string::npos) << name << ": " << r.err;
        EXPECT_EQ(r.err.find("bug in hostkernel"), std::string::npos) << name << ": " << r.err;
    }
}

// The emulator's own crash while it runs the image's code (an abort, as some
// emulator versions make on code they cannot translate) ends the run as the image's
// fault, its rip told: shown by SIGABRT sent to the run's process as abort() raises
// it, once to the crash handler and again after it has returned, once the image has
// spun for a while (its user time grown by 5 ticks since its last request was
// traced), so that the emulator is running it.
TEST_F(CommandLine, AnEmulatorCrashWhileTheImageRunsEndsAsTheImagesFault) {
    if (test::engine_under_test() != hk::EngineKind::Emulated) GTEST_SKIP() << "the native engine has no emulator";
    Cli r = run_cli("$HK --timeout 20 --trace t.txt --root root $HOSTILE < <(echo z; sleep 30) >.o & pid=$!; " +
                        wait_for_text("read(0, \\\"z\\\\n\\\"", "t.txt") +
                        // The run's process, not the input's sleep, which hostkernel inherited.
                        "for c in $(cat /proc/$pid/task/*/children); do [ $(cat /proc/$c/comm) = hostkernel ] && break; done; "
                        "t0=$(cut -d\" \" -f14 /proc/$c/stat); "
                        "for i in $(seq 200); do [ $(( $(cut -d\" \" -f14 /proc/$c/stat) - t0 )) -ge 5 ] && break; "
                        "sleep 0.05; done; kill -ABRT $c; while sleep 0.05 && kill -ABRT $c 2>/dev/null; do :; done; wait $pid",
                    work_);
    EXPECT_EQ(r.status, 126) << r.err;
    EXPECT_TRUE(r.err.starts_with("hostkernel: image faulted: the CPU emulator failed (SIGABRT) running the image's "
                                  "code at rip 0x2"))
        << r.err;
    EXPECT_EQ(r.err.find("bug in hostkernel"), std::string::npos) << r.err;
}

TEST_F(CommandLine, LaxModeReportsABrokenContractAndGoesOn) {
    Cli r = run_cli("echo r | $HK --lax --root root $HOSTILE", work_);
    EXPECT_EQ(r.status, 129);  // it went on, and hung up at the end of input
    EXPECT_NE(r.err.find("warning: getpid: argument 6"), std::string::npos) << r.err;
}

// The image writes "kept\n" twice with its descriptor loaded once, in rdi.
TEST_F(CommandLine, KeepRegistersLeavesWhatTheTrapMayChange) {
    const std::tuple<const char*, int, const char*> cases[] = {
        {"", 126, "register contract broken: write: argument 1 (rdi = 0xbad0"},
        {"--keep-registers", 129, ""},
        {"--lax", 129, ""},
    };
    for (const auto& [option, status, report] : cases) {
        Cli r = run_cli(std::string("echo K0 | $HK ") + option + " --root root $HOSTILE", work_);
        EXPECT_EQ(r.status, status) << option << ": " << r.err;
        EXPECT_EQ(r.out, status == 126 ? "kept\n" : "kept\nkept\n") << option;
        if (*report)
            EXPECT_NE(r.err.find(report), std::string::npos) << option << ": " << r.err;
        else
            EXPECT_EQ(r.err, "") << option;
    }
}

TEST_F(CommandLine, AKernelAddressIsAnsweredWithEfault) {
    Cli r = run_cli("echo w | $HK --root root $HOSTILE", work_);
    EXPECT_EQ(r.out, "write: -14\n");
    EXPECT_EQ(r.status, 129);
}

TEST_F(CommandLine, TraceDecodesCallsForPeopleAndJsonForPrograms) {
    Cli r = run_cli("printf \"ls /etc\\ncd /nowhere\\n\" | $HK --root root --trace t.txt --trace-json t.json "
                    "--fault chdir:error=EACCES $SH",
                    work_);
    EXPECT_EQ(r.status, 129);
    std::string text = test::read_file(work_.path() / "t.txt");
    for (const char* line : {"write(1, \"SHELL_SPAWN_OK\\n\", 15) = 15\n", "read(0, \"ls /etc\\n\", 127) = 8\n",
                             "openat(AT_FDCWD, \"/etc\", O_RDONLY, 0) = 2\n", "close(2) = 0\n",
                             "chdir(\"/nowhere\") = -13 EACCES (INJECTED)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    std::string json = test::read_file(work_.path() / "t.json");
    EXPECT_NE(json.find("{\"seq\":1,\"nr\":1,\"name\":\"write\",\"args\":[\"0x0000000000000001\","),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ret\":15,\"data\":\"SHELL_SPAWN_OK\\u000a\"}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"chdir\""), std::string::npos);
    EXPECT_NE(json.find("\"path\":\"/nowhere\",\"injected\":true}"), std::string::npos) << json;
}

// Every --fault rule reaches the run, in the order given: the first that picks a call applies.
TEST_F(CommandLine, FaultRulesApplyInTheOrderGiven) {
    Cli r = run_cli("printf \"cd /a\\ncd /b\\n\" | $HK --root root --fault chdir:path=/b:error=EIO "
                    "--fault chdir:error=EACCES $SH",
                    work_);
    EXPECT_EQ(r.status, 129) << r.err;
    EXPECT_EQ(r.out, test::session({"cd failed: -13\n", "cd failed: -5\n"}));
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, TraceNamesPathOnlyOpensSeeksToDataAndHolesAndTheCpuClocks) {
    Cli r = run_cli("printf \"L2\\nL4\\nL6\\nq\\n\" | $HK --root root --trace t.txt $HOSTILE", work_);
    EXPECT_EQ(r.status, 3) << r.err;
    std::string text = test::read_file(work_.path() / "t.txt");
    for (const char* call : {"openat(AT_FDCWD, \"/data\", O_WRONLY|O_CREAT|O_TRUNC|O_PATH, 0) = ", ", 3, SEEK_DATA) = ",
                             ", 0, SEEK_HOLE) = ", "clock_gettime(CLOCK_PROCESS_CPUTIME_ID, 0x",
                             "clock_gettime(CLOCK_THREAD_CPUTIME_ID, 0x"})
        EXPECT_NE(text.find(call), std::string::npos) << call << "\n" << text;
}

}  // namespace
