// gdb's way in: stock gdb in batch mode against the shell and the hostile image,
// on the engine under test, and a raw client that sends what gdb never would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "harness.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool has_gdb() { return std::system("command -v gdb >/dev/null 2>&1") == 0; }

#define SKIP_WITHOUT_GDB() \
    if (!has_gdb()) GTEST_SKIP() << "gdb is not installed (apt-get install gdb): the gdb tests are skipped"

// A process started with its standard streams on files of the work folder: its
// input from NAME.in holding input, or from the file stdin_from when given.
pid_t spawn(const std::vector<std::string>& args, const test::TempDir& work, const std::string& name,
            const std::string& input, const std::string& stdin_from = "") {
    work.file(name + ".in", input);
    std::string from = stdin_from.empty() ? work.str() + "/" + name + ".in" : stdin_from;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, from.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, (work.str() + "/" + name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, (work.str() + "/" + name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// The exit status, or -1 when the process is still there after the limit (it is killed).
int wait_status(pid_t pid, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until the file holds text; false after the limit.
bool wait_for_text(const test::fs::path& file, const std::string& text, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (test::read_file(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// hostkernel on the engine under test, waiting for gdb at where.
pid_t start_hostkernel(const test::TempDir& work, const std::string& image, const std::string& where,
                       const std::string& input, const std::vector<std::string>& options = {},
                       const std::string& stdin_from = "", const std::string& engine = test::engine_name()) {
    work.dir("root");
    std::vector<std::string> args = {HOSTKERNEL, "--engine", engine, "--timeout", "60",
                                     "--root", work.str() + "/root", "--gdb", where};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(image);
    return spawn(args, work, "hk", input, stdin_from);
}

// What a session showed: gdb's output, and the run's status, console and stderr.
struct Session {
    std::string gdb;
    int status;
    std::string console;
    std::string err;
};

// CtrlC: gdb gets SIGINT, as from a user's Ctrl-C, once it has printed RESUMING
// (its command "echo RESUMING\n") and half a second more has passed. CtrlCWaiting:
// the same, with the console a FIFO that gets the input only once gdb has ended,
// so that the image waits for it meanwhile.
enum class Ending { ByItself, CtrlC, CtrlCWaiting };
const std::string RESUMING = "RESUMING\n";

// hostkernel waits for gdb on a unix socket (or on a port it picks, told on
// stderr); gdb connects and runs the commands.
Session debug(const std::string& symbols, const std::string& image, const std::string& input,
              const std::vector<std::string>& commands, bool tcp = false, Ending ending = Ending::ByItself,
              const std::vector<std::string>& options = {}, const std::string& engine = test::engine_name()) {
    test::TempDir work;
    std::string socket = work.str() + "/gdb.socket";
    std::string fifo = work.str() + "/console";
    int later = -1;  // the FIFO's writer, held open until the input is written
    if (ending == Ending::CtrlCWaiting) {
        mkfifo(fifo.c_str(), 0600);
        later = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    }
    pid_t hk = start_hostkernel(work, image, tcp ? "0" : "unix:" + socket, input, options, later >= 0 ? fifo : "",
                                engine);
    std::string target = socket;
    const std::string told = "hostkernel: waiting for gdb on ";
    if (!wait_for_text(work.path() / "hk.err", told)) {
        kill(hk, SIGKILL);
        return {"", wait_status(hk), "", test::read_file(work.path() / "hk.err")};
    }
    if (tcp) {
        std::string err = test::read_file(work.path() / "hk.err");
        std::smatch port;
        std::regex_search(err, port, std::regex("127\\.0\\.0\\.1:([0-9]+)\n"));
        target = "127.0.0.1:" + port[1].str();
    }
    // -readnow: gdb 16's quick index misses a function that link-time optimisation only
    // inlined (cmd_ls), so that "break cmd_ls" finds nothing until its unit is read.
    std::vector<std::string> args = {"gdb", "-batch", "-nx", "-readnow", symbols, "-ex", "target remote " + target};
    for (const auto& c : commands) args.insert(args.end(), {"-ex", c});
    pid_t gdb = spawn(args, work, "gdb", "");
    if (ending != Ending::ByItself && wait_for_text(work.path() / "gdb.out", RESUMING)) {
        std::this_thread::sleep_for(500ms);
        kill(gdb, SIGINT);
    }
    wait_status(gdb);
    if (later >= 0) {
        EXPECT_EQ(write(later, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(later);
    }
    int status = wait_status(hk);
    return {test::read_file(work.path() / "gdb.out") + test::read_file(work.path() / "gdb.err"), status,
            test::read_file(work.path() / "hk.out"), test::read_file(work.path() / "hk.err")};
}

struct Script {
    std::string name;
    std::string image;  // run, and its unstripped copy read by gdb
    std::string input;
    std::vector<std::string> commands;
    std::vector<std::string> shows;  // patterns gdb's output matches, in this order
    int status;
    std::string console;  // the run's whole console, or "" for any
    Ending ending = Ending::ByItself;
    bool tcp = false;
    std::vector<std::string> options = {};  // hostkernel's, besides --gdb
    std::string report = "";  // how stderr goes on after the waiting line, where not as the status says
};

const std::string SHELL_SYMBOLS = SHELL_IMAGE_ELF;
const std::string HOSTILE_SYMBOLS = HOSTILE_IMAGE ".elf";
const std::string WAITING = "hostkernel: waiting for gdb on ";

// In main, before its first line: its locals are in scope. tokens[0] is the first
// word's pointer, which parse_args stores and dispatch reads (the console's
// lines are read into the line buffer by hostkernel, which no watchpoint sees).
const std::vector<std::string> IN_MAIN = {"break main", "continue", "delete 1"};
std::vector<std::string> in_main(std::vector<std::string> commands) {
    commands.insert(commands.begin(), IN_MAIN.begin(), IN_MAIN.end());
    return commands;
}
// The stop after the store of tokens[0]: its old and new value, and rip after
// the instruction that stored it (a 64-bit register into main's frame), as the
// CPU's data breakpoint stops.
const std::string TOKEN_STORED = "Hardware watchpoint 2: tokens\\[0\\]\n\nOld value = 0x0\nNew value = 0x[0-9a-f]+ \"pwd\"\n";
const std::string TOKEN_STORED_AT = "in parse_args .*shell/main.cpp:[0-9]+\n";
const std::string AFTER_THE_STORE = "\tmov +%r[a-z0-9]+,[^\n]*\\(%rsp[^\n]*\n=> 0x";

// The watchpoints' scripts: the same on both engines, which agree to the byte
// (see Gdb.AWatchpointStopsAlikeOnBothEngines). gdb's errors come last.
std::vector<Script> watch_scripts() {
    const std::string pwd = test::session({"/\n"});
    return {
        {"AWatchOnAStackVariableStopsAfterTheStoreWithOldAndNewValue", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"watch tokens[0]", "continue", "disassemble", "detach"}),
         {TOKEN_STORED, TOKEN_STORED_AT, AFTER_THE_STORE, "Inferior 1 \\(Remote target\\) detached"}, 0, pwd},
        {"ADeletedWatchpointStopsNoMore", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"watch tokens[0]", "continue", "delete", "continue"}),
         {TOKEN_STORED, "\\[Inferior 1 \\(Remote target\\) exited normally\\]"}, 0, pwd},
        {"AStepOntoAWatchedStoreReportsTheWatch", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"watch tokens[0]", "stepi 100000", "disassemble", "detach"}),
         {TOKEN_STORED, AFTER_THE_STORE}, 0, pwd},
        // Reads alone are watched as accesses, as gdb does on x86: a read is an
        // access that left the value as it was. The second "read" is shutdown's
        // store of the same pointer, which the CPU cannot tell from a read.
        {"RwatchStopsAtTheReadNotAtTheWrite", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"rwatch tokens[0]", "continue", "continue", "delete", "continue"}),
         {"Hardware read watchpoint 2: tokens\\[0\\]\n\nValue = 0x[0-9a-f]+ \"pwd\"\n.*dispatch \\(",
          "Hardware read watchpoint 2: tokens\\[0\\]\n\nValue = 0x[0-9a-f]+ \"shutdown\"\n.*in parse_args",
          "exited normally"},
         0, pwd},
        {"AwatchStopsAtTheWriteAndAtTheRead", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"awatch tokens[0]", "continue", "continue", "detach"}),
         {"Hardware access \\(read/write\\) watchpoint 2: tokens\\[0\\]\n\nOld value = 0x0\nNew value = 0x[0-9a-f]+ "
          "\"pwd\"\n.*in parse_args",
          "Hardware access \\(read/write\\) watchpoint 2: tokens\\[0\\]\n\nValue = 0x[0-9a-f]+ \"pwd\"\n.*dispatch \\(",
          "detached"},
         0, pwd},
        // The read that hostkernel answers into the line buffer does not stop, as
        // Linux's writes into user memory trigger no debug register: the first
        // stop is the shell's own read of the byte, which shows gdb the new value.
        {"ARequestsAnswerIntoAWatchedBufferDoesNotStop", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"awatch line[1]", "continue", "bt", "detach"}),
         {"Hardware access \\(read/write\\) watchpoint 2: line\\[1\\]\n\nOld value = 0 '\\\\000'\nNew value = 119 'w'\n"
          "0x[0-9a-f]+ in strnlen ",
          "#1 .* in trim_line ", "detached"},
         0, pwd},
        // Four debug registers: a fifth watchpoint is refused and the image stays
        // where it was; without it the four are set.
        {"AFifthWatchpointIsRefused", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"watch tokens[0]", "watch tokens[1]", "watch tokens[2]", "watch tokens[3]", "watch tokens[4]",
                  "continue", "info registers rip", "delete 6", "continue", "detach"}),
         {"rip +0x[0-9a-f]+ +0x[0-9a-f]+ <main", TOKEN_STORED, "Could not insert hardware watchpoint 6\\.\n"},
         0, pwd},
        // And a hardware breakpoint takes one of them, on either engine.
        {"AHardwareBreakpointTakesADebugRegister", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"hbreak cmd_ls", "watch tokens[0]", "watch tokens[1]", "watch tokens[2]", "watch tokens[3]",
                  "continue", "delete 6", "continue", "detach"}),
         {"Hardware watchpoint 3: tokens\\[0\\]\n\nOld value = 0x0\n", "Could not insert hardware watchpoint 6\\.\n"}, 0,
         pwd},
        // What one debug register cannot watch is refused: gdb says so, and the
        // other watchpoints go on.
        {"AnUnalignedOrLongerRangeIsRefused", SHELL_IMAGE, "pwd\nshutdown\n",
         in_main({"watch line", "watch *(int*)((char*)&tokens[1] + 2)", "watch tokens[0]", "continue", "delete 2 3",
                  "continue", "detach"}),
         {"Hardware watchpoint 4: tokens\\[0\\]\n\nOld value = 0x0\n",
          "Could not insert hardware watchpoint 2\\.\nCould not insert hardware watchpoint 3\\.\n"},
         0, pwd},
    };
}

std::vector<Script> scripts() {
    return {
        {"TheImageWaitsBeforeItsFirstInstruction", SHELL_IMAGE, "shutdown\n",
         {"info registers rip", "detach"},
         {"rip +0x20000000 +0x20000000 <_start>", "Inferior 1 \\(Remote target\\) detached"}, 0, test::BANNER},
        {"OnATcpPortToo", SHELL_IMAGE, "shutdown\n",
         {"info registers rip", "detach"},
         {"rip +0x20000000 +0x20000000 <_start>"}, 0, test::BANNER, Ending::ByItself, true},
        {"ABreakpointOnCmdLsIsHitWhenLsIsTypedWithABacktraceThroughMain", SHELL_IMAGE, "pwd\nls\nshutdown\n",
         {"break cmd_ls", "continue", "bt", "detach"},
         {"Breakpoint 1 at 0x[0-9a-f]+: file .*shell/ls.cpp", "Breakpoint 1, cmd_ls \\(", "#0  cmd_ls \\(",
          "#[12]  .*main \\(\\) at .*shell/main.cpp"},
         0, test::session({"/\n", "dev\n"})},
        {"AHardwareBreakpointToo", SHELL_IMAGE, "ls\nshutdown\n",
         {"hbreak cmd_ls", "continue", "info registers rip", "detach"},
         {"Hardware assisted breakpoint 1 at 0x([0-9a-f]+)", "Breakpoint 1, cmd_ls \\(", "rip +0x[0-9a-f]+ .*<main"},
         0, test::session({"dev\n"})},
        {"StepiMovesRipByOneInstruction", SHELL_IMAGE, "shutdown\n",
         {"x/2i $pc", "stepi", "info registers rip", "stepi", "info registers rip", "detach"},
         {"=> 0x20000000 <_start>:\tmov +\\(%rsp\\),%rdi\n +0x20000004 <_start\\+4>:", "rip +0x20000004 ",
          "rip +0x20000009 "},
         0, test::BANNER},
        {"CatchSyscall1StopsAtTheFirstWriteWithRdi1AndAtItsReturn", SHELL_IMAGE, "shutdown\n",
         {"catch syscall 1", "continue", "info registers rdi rdx", "x/s $rsi", "continue", "info registers rax",
          "detach"},
         {"Catchpoint 1 \\(syscall 'write' \\[1\\]\\)", "Catchpoint 1 \\(call to syscall write\\)",
          "rdi +0x1 +1\nrdx +0xf +15\n", "0x[0-9a-f]+:\t\"SHELL_SPAWN_OK\\\\n\"",
          "Catchpoint 1 \\(returned from syscall write\\)", "rax +0xf +15\n"},
         0, test::BANNER},
        // The second write's int 0x80 is one instruction: a step over it answers it.
        {"StepiOverAnInt0x80AnswersTheRequest", SHELL_IMAGE, "shutdown\n",
         {"catch syscall 1", "continue", "continue", "delete", "break *($pc - 2)", "continue", "x/i $pc", "stepi",
          "info registers rax", "detach"},
         {"Breakpoint 2, ", "=> 0x[0-9a-f]+ <[^>]+>:\tint +\\$0x80", "rax +0x12 +18\n"}, 0, test::BANNER},
        // A port instruction that gdb writes faults at itself, before it runs: a step
        // onto it stops there, a breakpoint on it is hit first.
        {"AStepOntoAPortInstructionStopsThereAndTheNextStepFaults", SHELL_IMAGE, "shutdown\n",
         {"set {short}0x20000004 = 0x00e4", "stepi", "info registers rip", "stepi", "info registers rip", "continue"},
         {"rip +0x20000004 ", "Program received signal SIGSEGV", "rip +0x20000004 ",
          "Program terminated with signal SIGSEGV"},
         126, "", Ending::ByItself, false, {}, "hostkernel: image faulted: SIGSEGV at rip 0x20000004, address 0x0\n"},
        {"ABreakpointOnAPortInstructionIsHitBeforeItFaults", SHELL_IMAGE, "shutdown\n",
         {"set {short}0x20000004 = 0x00e4", "break *0x20000004", "continue", "info registers rip", "continue",
          "info registers rip", "continue"},
         {"Breakpoint 1, ", "rip +0x20000004 ", "Program received signal SIGSEGV", "rip +0x20000004 ",
          "Program terminated with signal SIGSEGV"},
         126, "", Ending::ByItself, false, {}, "hostkernel: image faulted: SIGSEGV at rip 0x20000004, address 0x0\n"},
        // Bit 16 and above are reserved on every CPU: the write is refused, the value kept.
        // (gdb 16 shows the error reply without its E.)
        {"AnSseControlValueTheCpuRefusesIsRefused", SHELL_IMAGE, "shutdown\n",
         {"set $mxcsr = 0xffffffff", "info registers mxcsr", "set $mxcsr = 0x11f80", "set $mxcsr = 0x1f81",
          "info registers mxcsr", "detach"},
         {"mxcsr +0x1f80 ", "mxcsr +0x1f81 ", "Could not write register \"mxcsr\"; remote failure reply 'E?[0-9a-f]+'",
          "Could not write register \"mxcsr\""},
         0, test::BANNER},
        // The rule answers the call that gdb catches: the return shows its error.
        {"AFaultRuleAnswersWhileGdbWatches", SHELL_IMAGE, "cat /x\nshutdown\n",
         {"catch syscall 2", "continue", "x/s $rsi", "continue", "info registers rax", "detach"},
         {"Catchpoint 1 \\(call to syscall open\\)", "\"/x\"", "Catchpoint 1 \\(returned from syscall open\\)",
          "rax +0xfffffffffffffff3 +-13\n"},
         0, test::session({"cat open failed: -13\n"}), Ending::ByItself, false, {"--fault", "openat:error=EACCES"}},
        {"AWriteToTheCodeStillFaultsAndGdbSeesSigsegv", HOSTILE_IMAGE, "F4\n",
         {"continue", "continue"},
         {"Program received signal SIGSEGV, Segmentation fault", "Program terminated with signal SIGSEGV"}, 126, ""},
        // Where the host had its vvar and vDSO, its vsyscall page, above the stack: no memory of the image's.
        // (gdb's errors come last: its stderr follows its stdout.)
        {"MemoryOutsideTheImageAnswersAnErrorAndRunsNothing", SHELL_IMAGE, "shutdown\n",
         {"x/2xg 0x7ffff7ff7000", "x/2xg 0x7ffff7ffd000", "x/2xg 0xffffffffff600000", "x/2xg 0x7ffffffff000",
          "set {char}0x7ffff7ffd000 = 1", "set $pc = 0x7ffff7ffd000", "continue", "continue"},
         {"Program received signal SIGSEGV, Segmentation fault.\n0x00007ffff7ffd000 in \\?\\? \\(\\)",
          "Program terminated with signal SIGSEGV", "Cannot access memory at address 0x7ffff7ff7000\n",
          "Cannot access memory at address 0x7ffff7ffd000\n", "Cannot access memory at address 0xffffffffff600000\n",
          "Cannot access memory at address 0x7ffffffff000\n", "Cannot access memory at address 0x7ffff7ffd000\n"},
         126, "", Ending::ByItself, false, {},
         "hostkernel: image faulted: SIGSEGV at rip 0x7ffff7ffd000, address 0x7ffff7ffd000\n"},
        {"ACallIntoTheVsyscallPageReachesGdbAsSigsegv", HOSTILE_IMAGE, "V0\n",
         {"continue", "info registers rip", "continue"},
         {"Program received signal SIGSEGV", "rip +0xffffffffff600000 ", "Program terminated with signal SIGSEGV"},
         126, "", Ending::ByItself, false, {},
         "hostkernel: image faulted: SIGSEGV at rip 0xffffffffff600000, address 0xffffffffff600000\n"},
        {"GdbWritesTheCodeItself", SHELL_IMAGE, "shutdown\n",
         {"set {short}0x20000000 = 0x0b0f", "x/i $pc", "continue", "continue"},
         {"=> 0x20000000 <_start>:\tud2", "Program received signal SIGILL, Illegal instruction",
          "Program terminated with signal SIGILL"},
         126, ""},
        {"SetPcAtABreakpointMovesTheImage", SHELL_IMAGE, "ls\nshutdown\n",
         {"break cmd_ls", "continue", "set {short}0x20000010 = 0x0b0f", "set $pc = 0x20000010", "continue",
          "info registers rip", "kill"},
         {"Breakpoint 1, cmd_ls", "Program received signal SIGILL", "rip +0x20000010 "}, 137, ""},
        // After a step the instruction at rip is already translated: the new bytes run, not the old.
        {"GdbWritesTheInstructionItStoppedAt", SHELL_IMAGE, "shutdown\n",
         {"stepi", "set {short}$pc = 0x0b0f", "stepi", "info registers rip", "continue"},
         {"Program received signal SIGILL, Illegal instruction", "rip +0x20000004 ",
          "Program terminated with signal SIGILL"},
         126, ""},
        // The first write's int 0x80 has been served once; made a syscall, it is one the next time.
        {"AnInt0x80ThatGdbMadeASyscallFaultsAsOne", SHELL_IMAGE, "shutdown\n",
         {"catch syscall 1", "continue", "set {short}($pc - 2) = 0x050f", "delete", "continue", "continue"},
         {"Program received signal SIGSYS", "Program terminated with signal SIGSYS"}, 126, "", Ending::ByItself, false,
         {}, "hostkernel: image faulted: native system call 1 (not int 0x80) before rip 0x"},
        {"CtrlCInterruptsASpinningImage", HOSTILE_IMAGE, "z\n",
         {"echo RESUMING\\n", "continue", "info registers rip", "kill"},
         {"Program received signal SIGINT, Interrupt", "hostile.cpp:[0-9]+\n[0-9]+\t +case 'z': for \\(;;\\)",
          "rip +0x[0-9a-f]+ +0x[0-9a-f]+ <main", "\\[Inferior 1 \\(Remote target\\) killed\\]"},
         137, "", Ending::CtrlC},
        // Stopped in its read, the shell reads on once gdb has gone. In the read,
        // orig_rax is its number, as on Linux.
        {"CtrlCStopsTheShellWhileItWaitsForInput", SHELL_IMAGE, "shutdown\n",
         {"echo RESUMING\\n", "continue", "info registers rax orig_rax", "bt", "detach"},
         {"Program received signal SIGINT, Interrupt", "rax +0x0 +0\norig_rax +0x0 +0\n",
          "#0  main \\(\\) at .*shell/main.cpp", "Inferior 1 \\(Remote target\\) detached"},
         0, test::BANNER, Ending::CtrlCWaiting},
        {"KilledWhileTheShellWaitsForInput", SHELL_IMAGE, "",
         {"echo RESUMING\\n", "continue", "kill"},
         {"Program received signal SIGINT, Interrupt", "\\[Inferior 1 \\(Remote target\\) killed\\]"},
         137, test::BANNER, Ending::CtrlCWaiting},
        {"QuittingGdbEndsTheRun", SHELL_IMAGE, "shutdown\n", {}, {}, 137, ""},
        // A run that ends at a stop where gdb moved rip ends there: the image runs no further.
        {"AKillAfterGdbMovedRipEndsTheRun", SHELL_IMAGE, "shutdown\n",
         {"stepi", "set $pc = _start", "kill"},
         {"\\[Inferior 1 \\(Remote target\\) killed\\]"}, 137, ""},
        {"APowerOffAtWhichGdbMovedRipEndsTheRun", SHELL_IMAGE, "shutdown\n",
         {"catch syscall 20", "continue", "set $pc = _start", "continue"},
         {"Catchpoint 1 \\(call to syscall", "\\[Inferior 1 \\(Remote target\\) exited normally\\]"}, 0,
         test::BANNER},
    };
}

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class GdbScript : public ::testing::TestWithParam<Script> {};

TEST_P(GdbScript, ShowsWhatItMust) {
    SKIP_WITHOUT_GDB();
    const Script& s = GetParam();
    std::string symbols = s.image == SHELL_IMAGE ? SHELL_SYMBOLS : HOSTILE_SYMBOLS;
    Session session = debug(symbols, s.image, s.input, s.commands, s.tcp, s.ending, s.options);
    std::string rest = session.gdb;
    for (const auto& pattern : s.shows) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rest, m, std::regex(pattern))) << pattern << "\nnot in:\n" << session.gdb;
        rest = m.suffix();
    }
    EXPECT_EQ(session.status, s.status) << session.err << session.gdb;
    if (!s.console.empty()) {
        EXPECT_EQ(session.console, s.console);
    }
    EXPECT_TRUE(session.err.starts_with(WAITING)) << session.err;
    // After the line that says where hostkernel waits, only what ended the run.
    std::string after = session.err.substr(std::min(session.err.size(), session.err.find('\n') + 1));
    std::string said = !s.report.empty() ? s.report
                       : s.status == 126 ? "hostkernel: image faulted: SIG"
                       : s.status == 137 ? "hostkernel: gdb killed the run\n"
                                         : "";
    EXPECT_TRUE(after.starts_with(said)) << session.err;
    if (s.status == 0) {
        EXPECT_EQ(after, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Gdb, GdbScript, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(GdbWatch, GdbScript, ::testing::ValuesIn(watch_scripts()),
                         [](const auto& info) { return info.param.name; });

// Both engines show the same machine at the first instruction: every register.
TEST(Gdb, EveryRegisterAtTheFirstInstructionIsAsOnTheOtherEngine) {
    SKIP_WITHOUT_GDB();
    Session session = debug(SHELL_SYMBOLS, SHELL_IMAGE, "shutdown\n",
                            {"info registers", "info registers fctrl fstat fop mxcsr orig_rax", "p $xmm0.uint128", "detach"});
    std::regex line("\n([a-z0-9_]+) +(0x[0-9a-f]+) ");
    std::map<std::string, std::string> values;
    for (std::sregex_iterator i(session.gdb.begin(), session.gdb.end(), line), end; i != end; ++i)
        values[(*i)[1]] = (*i)[2];
    // The start-up block is the same on both engines, rsp included.
    const std::map<std::string, std::string> expected = {
        {"rax", "0x0"},  {"rbx", "0x0"},       {"rip", "0x20000000"}, {"eflags", "0x202"}, {"cs", "0x33"},
        {"ss", "0x2b"},  {"ds", "0x0"},        {"fctrl", "0x37f"},    {"fstat", "0x0"},    {"fop", "0x0"},
        {"mxcsr", "0x1f80"}, {"r15", "0x0"}, {"orig_rax", "0xffffffffffffffff"}, {"rsp", "0x7fffffffefc0"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(values[name], value) << name << "\n" << session.gdb;
    EXPECT_NE(session.gdb.find("$1 = 0\n"), std::string::npos) << session.gdb;
    EXPECT_EQ(session.status, 0);
}

// The emulated engine's watchpoints stop where the CPU's debug registers stop
// on the native engine: gdb shows the same, byte for byte, a breakpoint on the
// instruction after a watched store included. It runs both engines itself, so
// once: under the emulated engine's label, which a build without it has not.
TEST(Gdb, AWatchpointStopsAlikeOnBothEngines) {
    SKIP_WITHOUT_GDB();
    if (test::engine_under_test() != hk::EngineKind::Emulated)
        GTEST_SKIP() << "runs both engines, under the emulated engine's label";
    const std::string input = "pwd\nshutdown\n";
    Session found = debug(SHELL_SYMBOLS, SHELL_IMAGE, input, in_main({"watch tokens[0]", "continue", "p/x $pc", "detach"}),
                          false, Ending::ByItself, {}, "native");
    std::smatch after;
    ASSERT_TRUE(std::regex_search(found.gdb, after, std::regex("\\$1 = (0x[0-9a-f]+)\n"))) << found.gdb;
    const std::vector<std::string> commands =
        in_main({"awatch tokens[0]", "break *" + after[1].str(), "continue", "info registers", "continue",
                 "continue", "info registers", "detach"});
    Session native = debug(SHELL_SYMBOLS, SHELL_IMAGE, input, commands, false, Ending::ByItself, {}, "native");
    Session emulated = debug(SHELL_SYMBOLS, SHELL_IMAGE, input, commands, false, Ending::ByItself, {}, "emulated");
    // gdb reports the breakpoint at the watch's stop already, rip being its address.
    std::string at = after[1].str().substr(2);
    std::regex order("Old value = 0x0\nNew value = [^\n]*\n\nBreakpoint 3, 0x0*" + at + " in parse_args[^]*\nrip +0x" + at);
    EXPECT_TRUE(std::regex_search(native.gdb, order)) << native.gdb;
    EXPECT_EQ(emulated.gdb, native.gdb);
    EXPECT_EQ(emulated.console, native.console);
    EXPECT_EQ(native.console, test::session({"/\n"}));
}

// A client that speaks the framing but sends what gdb never would.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }

    void send_raw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // What comes back: "-", or a whole packet after its "+" ("+$...#cc") or sent
    // again without one, which is acknowledged as gdb does unless told not to;
    // what has come when nothing more comes for 5 s.
    std::string answer(bool acknowledge = true) {
        std::string got;
        for (;;) {
            if (got == "-") return got;
            size_t hash = got.find('#');
            bool whole = hash != std::string::npos && got.size() >= hash + 3;
            if ((got.starts_with("+$") || got.starts_with("$")) && whole) {
                if (acknowledge) send_raw("+");
                return got;
            }
            pollfd p{fd_, POLLIN, 0};
            char c;
            if (poll(&p, 1, 5000) <= 0 || read(fd_, &c, 1) != 1) return got;
            got += c;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// hostkernel on the image, waiting on a unix socket, and a raw client connected to it.
struct RawSession {
    RawSession(const std::string& image, const std::string& input)
        : hk(start_hostkernel(work, image, "unix:" + socket(), input)),
          waiting(wait_for_text(work.path() / "hk.err", WAITING)),
          client(socket()) {}
    std::string socket() const { return work.str() + "/gdb.socket"; }
    std::string err() const { return test::read_file(work.path() / "hk.err"); }

    test::TempDir work;
    pid_t hk;
    bool waiting;
    RawClient client;
};

std::string packet(const std::string& data) {
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
    return "$" + data + tail;
}

std::string ack_and(const std::string& data) { return "+" + packet(data); }

struct Malformed {
    std::string what;
    std::string sent;
    std::string answer;
};

TEST(Gdb, MalformedPacketsAreAnsweredWithoutACrash) {
    RawSession session(SHELL_IMAGE, "shutdown\n");
    ASSERT_TRUE(session.waiting);
    RawClient& client = session.client;
    ASSERT_TRUE(client.connected());
    const std::vector<Malformed> cases = {
        {"bad checksum", "$g#00", "-"},
        {"checksum not hex", "$g#zz", "-"},
        {"unknown packet", packet("qFrobnicate"), ack_and("")},
        {"empty packet", packet(""), ack_and("")},
        {"too long", packet(std::string(0x4000 + 10, 'm')), ack_and("E01")},
        {"bad hex address", packet("mzz,4"), ack_and("E01")},
        {"no length", packet("m20000000"), ack_and("E01")},
        {"address too long", packet("m11112222333344445,1"), ack_and("E01")},
        {"memory outside the image", packet("m0,4"), ack_and("E0e")},
        {"write outside the image", packet("M10,1:00"), ack_and("E0e")},
        {"write across the stack's top", packet("M7fffffffeffe,4:aabbccdd"), ack_and("E0e")},
        {"which wrote none of it", packet("m7fffffffeffe,2"), ack_and("0000")},
        {"write of odd hex", packet("M20000000,1:0"), ack_and("E01")},
        {"write shorter than said", packet("M20000000,2:00"), ack_and("E01")},
        {"binary write ending in an escape", packet("X20000000,1:}"), ack_and("E01")},
        {"breakpoint outside the code", packet("Z0,10,1"), ack_and("E16")},
        {"breakpoint without kind", packet("Z0,20000000"), ack_and("E01")},
        // Watchpoints of what one debug register watches; reads alone not offered.
        {"read watchpoint", packet("Z3,7fffffffe000,8"), ack_and("")},
        {"watchpoint of 3 bytes", packet("Z2,7fffffffe000,3"), ack_and("E16")},
        {"watchpoint of 16 bytes", packet("Z4,7fffffffe000,10"), ack_and("E16")},
        {"unaligned watchpoint", packet("Z2,7fffffffe002,4"), ack_and("E16")},
        {"watchpoint in the upper half", packet("Z2,ffffffffff600000,8"), ack_and("E16")},
        {"watchpoint without a length", packet("Z2,7fffffffe000"), ack_and("E01")},
        {"watchpoint set", packet("Z2,7fffffffe000,8"), ack_and("OK")},
        {"and taken away", packet("z2,7fffffffe000,8"), ack_and("OK")},
        {"access watchpoint taken away unset", packet("z4,7fffffffe000,8"), ack_and("OK")},
        {"room for watchpoints, as lldb asks", packet("qWatchpointSupportInfo:"), ack_and("num:4;")},
        {"register past the last", packet("p999"), ack_and("E16")},
        {"register write of the wrong size", packet("P0=00"), ack_and("E16")},
        {"all registers of the wrong size", packet("G00"), ack_and("E01")},
        {"a segment changed", packet("P12=00000000"), ack_and("E16")},
        {"catching with bad numbers", packet("QCatchSyscalls:1;zz"), ack_and("E01")},
        {"vCont with an unknown action", packet("vCont;x"), ack_and("E01")},
        {"description of another document", packet("qXfer:features:read:other.xml:0,10"), ack_and("E00")},
        {"continue at a bad address", packet("czz"), ack_and("E01")},
        // Each packet's parameters read as its grammar says, or the packet is refused as malformed.
        {"length with more after it", packet("m20000000,4,5"), ack_and("E01")},
        {"write without its data", packet("M20000000,0"), ack_and("E01")},
        {"register write without a value", packet("P0"), ack_and("E01")},
        {"register write of no bytes", packet("P0="), ack_and("E16")},
        {"breakpoint kind not hex", packet("Z0,20000000,zz"), ack_and("E01")},
        {"signal not hex", packet("Czz"), ack_and("E01")},
        {"signal with a bad address", packet("S05;zz"), ack_and("E01")},
        {"another thread", packet("T2"), ack_and("E01")},
        {"thread not a number", packet("Tzz"), ack_and("E01")},
        {"catching an empty number", packet("QCatchSyscalls:1;"), ack_and("E01")},
        {"catching none with numbers", packet("QCatchSyscalls:0;1"), ack_and("E01")},
        {"vCont with a one-digit signal", packet("vCont;C5"), ack_and("E01")},
        {"description without a length", packet("qXfer:features:read:target.xml:10"), ack_and("E01")},
        {"a longer name than a query's", packet("qAttachedx"), ack_and("")},
        // Noise between packets is passed over.
        {"noise, then a packet", "garbage" + packet("qC"), ack_and("QC1")},
    };
    for (const auto& c : cases) {
        client.send_raw(c.sent);
        EXPECT_EQ(client.answer(), c.answer) << c.what;
    }
    // A packet that comes instead of the acknowledgement of the last answer counts as one.
    client.send_raw(packet("qC"));
    EXPECT_EQ(client.answer(false), ack_and("QC1"));
    client.send_raw(packet("qfThreadInfo"));
    EXPECT_EQ(client.answer(), ack_and("m1"));
    // A garbled answer is sent again.
    client.send_raw(packet("qsThreadInfo"));
    EXPECT_EQ(client.answer(false), ack_and("l"));
    client.send_raw("-");
    EXPECT_EQ("+" + client.answer(), ack_and("l"));
    // Ctrl-C, which means nothing while the image is stopped, is no acknowledgement.
    client.send_raw(packet("qsThreadInfo"));
    EXPECT_EQ(client.answer(false), ack_and("l"));
    client.send_raw("\x03-");
    EXPECT_EQ("+" + client.answer(), ack_and("l"));
    // Still the image's first instruction, and whole.
    client.send_raw(packet("?"));
    EXPECT_EQ(client.answer(), ack_and("T05thread:1;"));
    client.send_raw(packet("m20000000,4"));
    EXPECT_EQ(client.answer(), ack_and("488b3c24"));
    client.send_raw(packet("k"));
    EXPECT_EQ(wait_status(session.hk), 137) << session.err();
}

// The stop replies of watchpoints, from _start's first instructions: its first
// reads argc at rsp (0x7fffffffefc0, the same start-up block on both engines),
// and its call of main pushes the return address, 0x20000013, below it. A step
// onto the read reports the access watchpoint; rip is after the instruction.
// Of overlapping watchpoints that one access hits, the one in the lowest debug
// register is reported, as the CPU's DR6 tells: the lowest slot free when it was
// set, a hardware breakpoint's too, whatever the addresses' order or the order
// in which they were set.
using Exchange = std::vector<std::pair<std::string, std::string>>;

// Each case's packets sent, in order, to a shell run that then powers off, and the
// answers they must get.
void expect_exchanges(std::span<const std::pair<const char*, Exchange>> cases) {
    for (const auto& [what, exchange] : cases) {
        RawSession session(SHELL_IMAGE, "shutdown\n");
        ASSERT_TRUE(session.waiting) << what;
        RawClient& client = session.client;
        ASSERT_TRUE(client.connected()) << what;
        for (const auto& [sent, answer] : exchange) {
            client.send_raw(packet(sent));
            EXPECT_EQ(client.answer(), ack_and(answer)) << what << ": " << sent;
        }
        client.send_raw(packet("D"));
        EXPECT_EQ(client.answer(), ack_and("OK")) << what;
        EXPECT_EQ(wait_status(session.hk), 0) << what << ": " << session.err();
        EXPECT_EQ(test::read_file(session.work.path() / "hk.out"), test::BANNER) << what;
    }
}

TEST(Gdb, AWatchpointsStopReplyNamesItsKindAndAddress) {
    const std::pair<const char*, Exchange> cases[] = {
        {"one at a time",
         {
             {"Z4,7fffffffefc0,8", "OK"},
             {"s", "T05awatch:7fffffffefc0;thread:1;"},
             {"p10", "0400002000000000"},  // rip after movq (%rsp),%rdi
             {"z4,7fffffffefc0,8", "OK"},
             {"Z2,7fffffffefb8,8", "OK"},
             {"Z2,7fffffffefc0,8", "OK"},  // argc, which nothing writes: no stop of its own
             {"c", "T05watch:7fffffffefb8;thread:1;"},
             {"m7fffffffefb8,8", "1300002000000000"},
         }},
        {"overlapping",
         {
             {"Z1,20000013,1", "OK"},      // slot 0
             {"Z4,7fffffffefc0,8", "OK"},  // slot 1
             {"z1,20000013,1", "OK"},
             {"Z4,7fffffffefc4,4", "OK"},  // slot 0 again: set last, at the higher address
             {"s", "T05awatch:7fffffffefc4;thread:1;"},
             {"z4,7fffffffefc0,8", "OK"},
             {"z4,7fffffffefc4,4", "OK"},
             {"Z2,7fffffffefb8,8", "OK"},  // slot 0: set first, at the lower address
             {"Z2,7fffffffefbc,4", "OK"},
             {"c", "T05watch:7fffffffefb8;thread:1;"},
         }},
    };
    expect_exchanges(cases);
}

// A software and a hardware breakpoint at one address are two: taking either away
// leaves the other, which stops there (0x20000004, _start's second instruction).
TEST(Gdb, BreakpointsOfBothKindsAtOneAddressAreTakenAwayApart) {
    const std::pair<const char*, Exchange> cases[] = {
        {"software taken away",
         {{"Z1,20000004,1", "OK"}, {"Z0,20000004,1", "OK"}, {"z0,20000004,1", "OK"}, {"c", "T05thread:1;"},
          {"p10", "0400002000000000"}, {"z1,20000004,1", "OK"}}},
        {"hardware taken away",
         {{"Z0,20000004,1", "OK"}, {"Z1,20000004,1", "OK"}, {"z1,20000004,1", "OK"}, {"c", "T05thread:1;"},
          {"p10", "0400002000000000"}, {"z0,20000004,1", "OK"}}},
    };
    expect_exchanges(cases);
}

// A resume that comes with the stop before it, in one piece, is watched for
// Ctrl-C as any other: each round's Ctrl-C stops the image that the round
// before resumed at once.
TEST(Gdb, CtrlCStopsAnImageResumedTheMomentItStopped) {
    constexpr int ROUNDS = 20;
    RawSession session(HOSTILE_IMAGE, "z\n");
    ASSERT_TRUE(session.waiting);
    RawClient& client = session.client;
    ASSERT_TRUE(client.connected());
    client.send_raw(packet("c"));
    for (int round = 0; round < ROUNDS; round++) {
        std::this_thread::sleep_for(100ms);
        // The resume is also the acknowledgement of the stop's report, which is not acknowledged again.
        client.send_raw("\x03" + packet("c"));
        if (std::string answer = client.answer(false); answer != ack_and("T02thread:1;")) {
            kill(session.hk, SIGTERM);  // the image spins on
            wait_status(session.hk);
            FAIL() << "round " << round << ": " << answer;
        }
    }
    std::this_thread::sleep_for(100ms);
    client.send_raw("\x03");
    EXPECT_EQ(client.answer(false), ack_and("T02thread:1;"));
    client.send_raw(packet("k"));
    EXPECT_EQ(wait_status(session.hk), 137) << session.err();
}

// One connection: once gdb is in, the socket is gone and nobody else gets in.
TEST(Gdb, TheSocketTakesOneConnectionAndGoes) {
    test::TempDir work;
    std::string socket = work.str() + "/gdb.socket";
    pid_t hk = start_hostkernel(work, SHELL_IMAGE, "unix:" + socket, "shutdown\n");
    ASSERT_TRUE(wait_for_text(work.path() / "hk.err", WAITING));
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "group and others may not connect";
    RawClient first(socket);
    ASSERT_TRUE(first.connected());
    first.send_raw(packet("qC"));
    EXPECT_EQ(first.answer(), ack_and("QC1"));
    EXPECT_FALSE(test::fs::exists(socket));
    RawClient second(socket);
    EXPECT_FALSE(second.connected());
    first.send_raw(packet("D"));
    EXPECT_EQ(first.answer(), ack_and("OK"));
    EXPECT_EQ(wait_status(hk), 0);
    EXPECT_EQ(test::read_file(work.path() / "hk.out"), test::BANNER);
}

// Ctrl-C at hostkernel's own console, or its timeout, ends a wait for gdb too.
TEST(Gdb, ASignalEndsTheWaitForGdb) {
    test::TempDir work;
    std::string socket = work.str() + "/gdb.socket";
    pid_t hk = start_hostkernel(work, SHELL_IMAGE, "unix:" + socket, "");
    ASSERT_TRUE(wait_for_text(work.path() / "hk.err", WAITING));
    kill(hk, SIGINT);
    EXPECT_EQ(wait_status(hk), 130);
    EXPECT_FALSE(test::fs::exists(socket));
}

}  // namespace
