#include "supervisor.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <span>

#include "console/terminal_guard.h"
#include "engine/engine.h"
#include "host/write_all.h"
#include "observe/report.h"
#include "exit_status.h"

namespace hk {
namespace {

// How long a child may take to end after its deadline or a signal before the
// parent kills it: its own watchdog ends it well within this.
constexpr double GRACE_SECONDS = 3;

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGSYS, SIGTRAP};

struct EndingSignal {
    int number;
    const char* name;
    bool quiet;  // it asks for the end: nothing more to say
};

// The ending signals but the real-time ones, named as kill -l names them.
constexpr EndingSignal NAMED_ENDINGS[] = {
    {SIGINT, "SIGINT", true},       {SIGTERM, "SIGTERM", true},     {SIGHUP, "SIGHUP", true},
    {SIGQUIT, "SIGQUIT", true},     {SIGUSR1, "SIGUSR1", false},    {SIGUSR2, "SIGUSR2", false},
    {SIGALRM, "SIGALRM", false},    {SIGSTKFLT, "SIGSTKFLT", false}, {SIGXCPU, "SIGXCPU", false},
    {SIGXFSZ, "SIGXFSZ", false},    {SIGVTALRM, "SIGVTALRM", false}, {SIGPROF, "SIGPROF", false},
    {SIGIO, "SIGIO", false},        {SIGPWR, "SIGPWR", false},
};

bool is_real_time(int sig) { return sig >= SIGRTMIN && sig <= SIGRTMAX; }

// SIGRTMIN+N in the first half of the range, SIGRTMAX-N in the second, as kill -l.
std::string real_time_name(int sig) {
    int from_min = sig - SIGRTMIN, to_max = SIGRTMAX - sig;
    if (from_min == 0) return "SIGRTMIN";
    if (to_max == 0) return "SIGRTMAX";
    return from_min <= (SIGRTMAX - SIGRTMIN) / 2 ? "SIGRTMIN+" + std::to_string(from_min)
                                                  : "SIGRTMAX-" + std::to_string(to_max);
}

// What the failing child saw, in memory that it shares with the parent.
struct CrashNote {
    volatile sig_atomic_t noted;
    volatile sig_atomic_t in_emulator;
    volatile int signal;
    volatile uint64_t rip;
    volatile int refused_call;  // for SIGSYS: the host call that the confinement refused
    std::atomic<bool> at_line_start;  // whether the child's last output on a terminal ended its line
    terminal_guard::SavedSettings terminal;  // the settings the child took the terminal from
};

CrashNote* g_note = nullptr;
char g_crash_stack[64 * 1024];

// In the child: notes where it failed and lets the signal's default action end it.
void on_crash(int sig, siginfo_t* info, void*) {
    uint64_t rip = 0;
    g_note->in_emulator = sig != SIGSYS && emulator_was_running(rip);
    g_note->rip = rip;
    g_note->signal = sig;
    g_note->noted = 1;
    terminal_guard::give_back();
    terminal_guard::end_on_fresh_line();
    // A refused call would otherwise return its own number as a result: end now.
    if (sig == SIGSYS) {
        g_note->refused_call = info->si_syscall;
        raise(SIGSYS);
    }
}

void watch_for_crashes() {
    stack_t alt{};
    alt.ss_sp = g_crash_stack;
    alt.ss_size = sizeof g_crash_stack;
    sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_crash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    for (int sig : CRASH_SIGNALS) sigaction(sig, &sa, nullptr);
}

// Every ending signal would end the parent and leave the terminal raw: it is
// passed on to the child, whose own end then decides the status. The stops that
// the child's handler sees the parent takes too instead of stopping at once:
// stopped first, it would show the calling shell its job stopped while the child
// still holds the terminal and its leases.
sigset_t parent_signals() {
    sigset_t set = ending_signals();
    sigaddset(&set, SIGCHLD);
    for (int sig : terminal_guard::STOP_SIGNALS) sigaddset(&set, sig);
    return set;
}

bool is_one_of(std::span<const int> signals, int sig) {
    return std::find(signals.begin(), signals.end(), sig) != signals.end();
}
bool is_stop(int sig) { return is_one_of(terminal_guard::STOP_SIGNALS, sig); }
bool is_crash(int sig) { return is_one_of(CRASH_SIGNALS, sig); }

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

timespec after(double seconds) {
    seconds = std::fmax(seconds, 0);
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    return t;
}

// The terminal's settings as the child found them when it first took the
// terminal, in the foreground, to put back after a child that could not do so
// itself. Until the child has taken it, the terminal is as it was.
class SavedTerminal {
public:
    explicit SavedTerminal(const terminal_guard::SavedSettings& saved) : saved_(saved) {}
    // Only where the terminal is still hostkernel's: in its foreground, or not its
    // controlling terminal at all. A job in the background must leave it to the
    // foreground one (a calling shell at its prompt), and had given it back anyway.
    void restore() const {
        if (!saved_.known.load()) return;
        pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground >= 0 && foreground != getpgrp()) return;
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTTOU, &ignore, &old);  // should it go to the background meanwhile
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_.settings);
        sigaction(SIGTTOU, &old, nullptr);
    }

private:
    const terminal_guard::SavedSettings& saved_;
};

// How the parent came to end the child, if it did.
struct Ending {
    bool killed = false;  // the parent killed it
    bool timed_out = false;
    int passed_on = 0;    // the last signal passed on to it
};

// A child killed in mid-line leaves the line to the parent to end, before its message.
void end_childs_line() {
    if (!g_note->at_line_start.exchange(true) && isatty(STDOUT_FILENO)) write_all(STDOUT_FILENO, "\n");
}

// 128 + sig, with the line that names the signal unless it is a quiet one: the
// same as when the child ends the run for it itself.
[[noreturn]] void exit_ended_by(int sig) {
    std::fputs(ending_message(sig).c_str(), stderr);
    std::exit(128 + sig);
}

// The end of a child that died of signal sig.
[[noreturn]] void after_signal(int sig, const SavedTerminal& terminal, const Ending& ending) {
    terminal.restore();
    end_childs_line();
    if (ending.timed_out) {
        std::fputs("hostkernel: timeout: the run did not end in time and was killed\n", stderr);
        std::exit(STATUS_TIMEOUT);
    }
    if (ending.killed) exit_ended_by(ending.passed_on);
    if (is_crash(sig) && g_note->noted && g_note->in_emulator) {
        std::fprintf(stderr, "hostkernel: image faulted: the CPU emulator failed (%s) running the image's code "
                     "at rip 0x%lx\n", signal_name(sig).c_str(), static_cast<unsigned long>(g_note->rip));
        std::exit(STATUS_FAULTED);
    }
    if (sig == SIGSYS && g_note->noted)
        std::fprintf(stderr, "hostkernel: host call %d is outside hostkernel's confinement\n", g_note->refused_call);
    if (is_crash(sig)) {
        std::fprintf(stderr, "hostkernel: hostkernel itself failed (%s): this is a bug in hostkernel\n",
                     signal_name(sig).c_str());
        signal(sig, SIG_DFL);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        raise(sig);
    }
    if (sig == SIGKILL) std::fputs("hostkernel: the run was killed (SIGKILL)\n", stderr);
    exit_ended_by(sig);
}

// The child was reaped by someone else: its status is unknown.
[[noreturn]] void lost_child(const SavedTerminal& terminal) {
    terminal.restore();
    end_childs_line();
    std::fputs("hostkernel: the run's process was reaped before hostkernel could learn how it ended\n", stderr);
    std::exit(STATUS_HOST_FAILURE);
}

// The child stopped (Ctrl-Z, SIGSTOP, or background terminal access): the parent
// stops alike, so that the calling shell sees its job stopped only once the
// child has given the terminal back; when continued, it continues the child.
void stop_alike(pid_t child, int sig, const SavedTerminal& terminal) {
    terminal.restore();
    sigset_t stop_signal;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, sig);
    // The same stop, sent to the whole group, may still be pending: taken now, it
    // cannot stop the parent a second time once unblocked; one that comes after
    // merges with the stop raised while blocked.
    timespec now{};
    sigtimedwait(&stop_signal, nullptr, &now);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &stop_signal, nullptr);  // stops here until continued
    sigprocmask(SIG_BLOCK, &stop_signal, nullptr);
    kill(child, SIGCONT);
}

[[noreturn]] void wait_for(pid_t child, double timeout_seconds, const SavedTerminal& terminal) {
    signal(SIGPIPE, SIG_IGN);  // a closed stderr must not end the parent before its child
    sigset_t waited = parent_signals();
    double deadline = timeout_seconds > 0 ? now_seconds() + timeout_seconds + GRACE_SECONDS : INFINITY;
    Ending ending;
    for (;;) {
        timespec wait = after(deadline - now_seconds());
        siginfo_t info{};
        int sig = sigtimedwait(&waited, &info, std::isinf(deadline) ? nullptr : &wait);
        if (sig < 0 && errno == EAGAIN) {
            ending.timed_out = ending.passed_on == 0;
            ending.killed = true;
            kill(child, SIGKILL);
            deadline = INFINITY;
            continue;
        }
        if (sig == SIGCHLD || sig < 0) {
            int status = 0;
            pid_t r = waitpid(child, &status, WNOHANG | WUNTRACED);
            if (r < 0 && errno == ECHILD) lost_child(terminal);
            if (r != child) continue;
            if (WIFSTOPPED(status)) stop_alike(child, WSTOPSIG(status), terminal);
            if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
            if (WIFSIGNALED(status)) after_signal(WTERMSIG(status), terminal, ending);
            continue;
        }
        // The terminal's stops (Ctrl-Z, a background job's access) reach the child
        // by themselves; one sent to the parent is passed on, and the child's stop
        // then stops the parent.
        if (is_stop(sig)) {
            if (info.si_code != SI_KERNEL) kill(child, sig);
            continue;
        }
        // A signal for hostkernel: the child ends the run, within the grace period.
        kill(child, sig);
        ending.passed_on = sig;
        if (!ending.killed) deadline = std::fmin(deadline, now_seconds() + GRACE_SECONDS);
    }
}

}  // namespace

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& s : NAMED_ENDINGS) sigaddset(&set, s.number);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&set, sig);
    return set;
}

std::string ending_message(int sig) {
    std::string name = is_real_time(sig) ? real_time_name(sig) : "";
    for (const auto& s : NAMED_ENDINGS)
        if (s.number == sig && !s.quiet) name = s.name;
    return name.empty() ? "" : "hostkernel: the run was ended by " + name + "\n";
}

void supervise_run(double timeout_seconds) {
    void* shared = mmap(nullptr, sizeof(CrashNote), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;  // unsupervised: the run still works
    g_note = new (shared) CrashNote{};
    g_note->at_line_start.store(true);
    signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD, inherited, would reap the child unseen
    SavedTerminal terminal(g_note->terminal);
    sigset_t waited = parent_signals(), old;
    sigprocmask(SIG_BLOCK, &waited, &old);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(STATUS_HOST_FAILURE);
        watch_for_crashes();
        terminal_guard::share_line_state(g_note->at_line_start);
        terminal_guard::share_saved_settings(g_note->terminal);
        return;
    }
    wait_for(child, timeout_seconds, terminal);
}

}  // namespace hk
