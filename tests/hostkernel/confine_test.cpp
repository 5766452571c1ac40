// The confinement of a run's process: once in force, hostkernel's own code can
// open nothing outside the root and make no host call off its list.
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "confine.h"
#include "engine/engine.h"
#include "host/seccomp_filter.h"
#include "harness.h"

namespace {

// Runs body in a child process (confinement cannot be undone) and returns how
// the child ended (its host calls are those that hostkernel may make): its exit status, or 128 + the signal that ended it.
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A sanitized build has no call list: a sanitizer's runtime makes host calls that no list holds.
#ifdef HOSTKERNEL_SANITIZED
constexpr bool CALL_LIST = false;
#else
constexpr bool CALL_LIST = true;
#endif

class Confine : public ::testing::Test {
protected:
    void SetUp() override {
        host_.file("outside/secret", "host secret\n");
        host_.file("root/inside", "image file\n");
    }
    // Opens the root and confines the calling process below it, and to the call
    // list unless files_only or the build has none.
    bool confine(bool read_only, bool files_only = false) const {
        int root = open((host_.str() + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        hk::Confinement c = hk::confine_files(root, read_only);
        return c.files && (files_only || !CALL_LIST || hk::confine_calls({}));
    }
    test::TempDir host_;
};

TEST_F(Confine, NothingOutsideTheRootOpensEvenForHostkernelsOwnCode) {
    if (!hk::host_has_landlock()) GTEST_SKIP() << "this host has no Landlock";
    const std::string outside = host_.str() + "/outside/secret", inside = host_.str() + "/root/inside";
    int status = in_child([&] {
        if (!confine(false)) return 10;
        if (open(outside.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 11;
        if (open("/etc/passwd", O_RDONLY) >= 0 || errno != EACCES) return 12;
        if (mkdirat(AT_FDCWD, (host_.str() + "/made").c_str(), 0755) == 0 || errno != EACCES) return 13;
        if (open(inside.c_str(), O_RDONLY) < 0) return 14;
        if (mkdirat(AT_FDCWD, (host_.str() + "/root/made").c_str(), 0755) != 0) return 15;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(in_child([&] { return !confine(true) ? 10 : mkdirat(AT_FDCWD, (host_.str() + "/root/ro").c_str(), 0755) == 0; }), 0)
        << "a read-only root takes no new folder";
}

TEST_F(Confine, SignalsReachOnlyProcessesStartedInsideIt) {
    if (!hk::host_scopes_signals()) GTEST_SKIP() << "this host's Landlock does not scope signals";
    int status = in_child([&] {
        if (!confine(false, true)) return 10;
        if (kill(getppid(), 0) == 0 || errno != EPERM) return 11;
        pid_t inner = fork();
        if (inner == 0) {
            pause();
            _exit(0);
        }
        if (kill(inner, SIGKILL) != 0) return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// How a confined child ended, where it did not end by a signal.
constexpr int LIST_REFUSED = 10, SET_UP_FAILED = 11, ANSWERED = 0, WRONG_ANSWER = 1;

// The call list alone, with or without Landlock on the host.
TEST_F(Confine, AHostCallOffTheListEndsTheProcessWithSigsys) {
    if (!CALL_LIST) GTEST_SKIP() << "a sanitized build has no call list: the sanitizer's runtime makes host calls of its own";
    int status = in_child([] {
        if (!hk::confine_calls({})) return LIST_REFUSED;
        return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 1 : 2;
    });
    EXPECT_NE(status, LIST_REFUSED) << "the call list could not be put in force";
    EXPECT_EQ(status, 128 + SIGSYS);
}

// What a confined process may still do: the descriptors and the helper process
// that the cases use, made before the call list is in force (it forbids making them).
struct Handles {
    int terminal = -1;  // a pseudo-terminal's far end
    int file = -1;      // a pipe's read end
    pid_t helper = -1;  // a child that waits to be killed, the leader of a process group of its own
};

Handles make_handles() {
    Handles h;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) h.terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    int ends[2];
    if (pipe(ends) == 0) h.file = ends[0];
    pid_t parent = getpid();
    h.helper = fork();
    if (h.helper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);  // the parent is gone already
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    if (h.helper > 0) setpgid(h.helper, h.helper);  // made before either goes on
    return h;
}

// A call that the run makes in a form it needs (true when the host answered as
// it answers that form), or in a form that the list refuses.
struct CallForm {
    const char* name;
    bool allowed;
    bool (*make)(const Handles& h);
};

// Raw calls where the C library would change the argument: the upper halves show
// how the list reads an argument, as the host does. Every refused form is one
// that does no harm where it went through.
constexpr uint64_t UPPER = uint64_t{1} << 32;

const CallForm CALL_FORMS[] = {
    {"ioctl TCGETS", true, [](const Handles& h) { termios t{}; return tcgetattr(h.terminal, &t) == 0; }},
    {"ioctl TCSETS", true, [](const Handles& h) { termios t{}; return tcgetattr(h.terminal, &t) == 0 && tcsetattr(h.terminal, TCSANOW, &t) == 0; }},
    {"ioctl TIOCGPGRP", true, [](const Handles& h) { return tcgetpgrp(h.terminal) < 0 && errno == ENOTTY; }},
    {"ioctl TCGETS with an upper half", true, [](const Handles& h) { termios t{}; return syscall(SYS_ioctl, h.terminal, UPPER | TCGETS, &t) == 0; }},
    {"ioctl FIONREAD", false, [](const Handles& h) { int n = 0; return ioctl(h.file, FIONREAD, &n) == 0; }},
    {"ioctl TIOCSTI", false, [](const Handles& h) { char c = 'x'; return ioctl(h.terminal, TIOCSTI, &c) == 0; }},
    {"fcntl F_SETFL", true, [](const Handles& h) { return fcntl(h.file, F_SETFL, 0) == 0; }},
    {"fcntl F_DUPFD_CLOEXEC", true, [](const Handles& h) { return fcntl(h.file, F_DUPFD_CLOEXEC, 0) >= 0; }},
    {"fcntl F_SETSIG", true, [](const Handles& h) { return fcntl(h.file, F_SETSIG, 0) == 0; }},
    {"fcntl F_DUPFD", false, [](const Handles& h) { return fcntl(h.file, F_DUPFD, 0) >= 0; }},
    {"fcntl F_SETOWN", false, [](const Handles& h) { return fcntl(h.file, F_SETOWN, getpid()) == 0; }},
    {"fcntl F_GETFL", false, [](const Handles& h) { return fcntl(h.file, F_GETFL) >= 0; }},
    {"kill SIGUSR1", false, [](const Handles&) { return kill(getpid(), SIGUSR1) == 0; }},
    {"kill to a process group", false, [](const Handles& h) { return kill(-h.helper, SIGKILL) == 0; }},
    {"kill SIGKILL to a process that is not the image", false, [](const Handles&) { return kill(getpid(), SIGKILL) == 0; }},
    {"tgkill to itself", true, [](const Handles&) { return syscall(SYS_tgkill, getpid(), gettid(), 0) == 0; }},
    {"tgkill to another process", false, [](const Handles&) { return syscall(SYS_tgkill, getppid(), getppid(), 0) == 0; }},
    {"ptrace TRACEME", false, [](const Handles&) { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0; }},
    {"ptrace ATTACH", false, [](const Handles& h) { return ptrace(PTRACE_ATTACH, h.helper, nullptr, nullptr) == 0; }},
    {"ptrace GETREGS with an upper half", false, [](const Handles& h) { return syscall(SYS_ptrace, UPPER | PTRACE_GETREGS, h.helper, 0, 0) == 0; }},
    {"ptrace GETREGS of a process that is not the image", false, [](const Handles&) { return ptrace(PTRACE_GETREGS, getppid(), nullptr, nullptr) == 0; }},
    {"wait4 for a process that is not the image", false, [](const Handles&) { int s = 0; return waitpid(getppid(), &s, WNOHANG) == 0; }},
};

// A word at the same place in the helper, a copy of the process that made it.
const uint64_t HELPER_WORD = 0x0123456789abcdef;

// The calls that the native engine makes of its image process (the helper stands
// for it), in the forms it makes them: true when the host answered as it does.
const CallForm NATIVE_ENGINE_CALLS[] = {
    {"kill SIGKILL to the image", true, [](const Handles& h) { return kill(h.helper, SIGKILL) == 0; }},
    {"kill SIGSTOP to the image", true, [](const Handles& h) { return kill(h.helper, SIGSTOP) == 0 && kill(h.helper, SIGKILL) == 0; }},
    {"ptrace GETREGS", true, [](const Handles& h) { return ptrace(PTRACE_GETREGS, h.helper, nullptr, nullptr) < 0 && errno == ESRCH; }},
    {"ptrace SYSEMU", true, [](const Handles& h) { return ptrace(PTRACE_SYSEMU, h.helper, nullptr, nullptr) < 0 && errno == ESRCH; }},
    {"wait4 for the image", true, [](const Handles& h) { int s = 0; return waitpid(h.helper, &s, WNOHANG | __WALL) == 0; }},
    {"process_vm_readv of the image", true, [](const Handles& h) {
         uint64_t copy = 0;
         iovec local{&copy, sizeof copy}, remote{const_cast<uint64_t*>(&HELPER_WORD), sizeof HELPER_WORD};
         return process_vm_readv(h.helper, &local, 1, &remote, 1, 0) == sizeof copy && copy == HELPER_WORD; }},
    {"sched_setaffinity of itself", true, [](const Handles&) {
         cpu_set_t cpus;
         return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && sched_setaffinity(0, sizeof cpus, &cpus) == 0; }},
};

// Makes a call of form in a child confined to hostkernel's list and engine_calls
// (of the handles' helper, which stands for a native image): how the child ended.
int confined_call(const CallForm& form, std::vector<hk::AllowedCall> (*engine_calls)(const Handles& h)) {
    return in_child([&] {
        Handles h = make_handles();
        if (h.terminal < 0 || h.file < 0 || h.helper < 0) return SET_UP_FAILED;
        if (!hk::confine_calls(engine_calls(h))) return LIST_REFUSED;
        return form.make(h) ? ANSWERED : WRONG_ANSWER;
    });
}

std::vector<hk::AllowedCall> native_calls(const Handles& h) { return hk::native_host_calls(h.helper); }
std::vector<hk::AllowedCall> emulated_calls(const Handles&) {
    std::unique_ptr<hk::Engine> engine = hk::make_emulated_engine(false);
    return engine->host_calls();
}

// The list holds each call to the forms the run needs: another form of it ends
// the process as a call off the list does.
TEST(ConfineArguments, EachCallIsHeldToTheFormsTheRunMakes) {
    if (!CALL_LIST) GTEST_SKIP() << "a sanitized build has no call list: the sanitizer's runtime makes host calls of its own";
    bool emulated = hk::make_emulated_engine(false) != nullptr;
    for (const CallForm& form : CALL_FORMS) {
        EXPECT_EQ(confined_call(form, native_calls), form.allowed ? ANSWERED : 128 + SIGSYS) << form.name;
        if (emulated) {
            EXPECT_EQ(confined_call(form, emulated_calls), form.allowed ? ANSWERED : 128 + SIGSYS) << form.name;
        }
    }
}

// Each engine brings its own calls: the native engine's tracer calls go through
// with its list, held to its image process (above), and end a process confined
// for the emulated engine, which makes none of them.
TEST(ConfineArguments, TheNativeEnginesCallsAreOnItsListAlone) {
    if (!CALL_LIST) GTEST_SKIP() << "a sanitized build has no call list: the sanitizer's runtime makes host calls of its own";
    bool emulated = hk::make_emulated_engine(false) != nullptr;
    for (const CallForm& form : NATIVE_ENGINE_CALLS) {
        EXPECT_EQ(confined_call(form, native_calls), ANSWERED) << form.name << " on the native engine";
        if (emulated) {
            EXPECT_EQ(confined_call(form, emulated_calls), 128 + SIGSYS) << form.name << " on the emulated engine";
        }
    }
    if (!emulated) GTEST_SKIP() << "this hostkernel has no emulated engine: only the native engine's list was checked";
}

// A small list: a call allowed whatever its arguments, one held to a range of an
// int, one to a set of ints, one to a set of longs; a refusal that says EPERM.
hk::SeccompFilter small_list() {
    using hk::ArgCondition, hk::ArgWidth;
    hk::SeccompFilter f;
    f.allow(SYS_exit_group, "the end").allow(SYS_getpid, "any")
        .allow(SYS_dup, {ArgCondition::within(0, ArgWidth::Int, 10, 20)}, "descriptors 10 to 20")
        .allow(SYS_ioctl, {ArgCondition::one_of(1, ArgWidth::Int, {TCGETS, TIOCGPGRP})}, "two requests")
        .allow(SYS_ptrace, {ArgCondition::one_of(0, ArgWidth::Long, {PTRACE_PEEKDATA, UPPER | PTRACE_POKEDATA})}, "two");
    return f;
}

// A call of the list and what the host says to it where the list lets it through,
// or EPERM, the list's refusal.
struct FilteredCall {
    const char* name;
    long nr;
    uint64_t arg0, arg1;
    int error;  // the errno of the host's answer; 0 for a success
};

// Descriptor -1 or one that is not open, and process 0, which no tracer has: every
// call the list lets through fails as the host's own refusal.
const FilteredCall SMALL_LIST_CALLS[] = {
    {"getpid", SYS_getpid, 0, 0, 0},
    {"getppid, off the list", SYS_getppid, 0, 0, EPERM},
    {"dup 10, the range's low end", SYS_dup, 10, 0, EBADF},
    {"dup 20, its high end", SYS_dup, 20, 0, EBADF},
    {"dup 9", SYS_dup, 9, 0, EPERM},
    {"dup 21", SYS_dup, 21, 0, EPERM},
    {"dup 15 with an upper half, read as 15", SYS_dup, UPPER | 15, 0, EBADF},
    {"ioctl TCGETS", SYS_ioctl, uint64_t(-1), TCGETS, EBADF},
    {"ioctl TIOCGPGRP", SYS_ioctl, uint64_t(-1), TIOCGPGRP, EBADF},
    {"ioctl TCSETS", SYS_ioctl, uint64_t(-1), TCSETS, EPERM},
    {"ioctl TCGETS with an upper half, read as TCGETS", SYS_ioctl, uint64_t(-1), UPPER | TCGETS, EBADF},
    {"ptrace PEEKDATA", SYS_ptrace, PTRACE_PEEKDATA, 0, ESRCH},
    {"ptrace PEEKDATA with an upper half", SYS_ptrace, UPPER | PTRACE_PEEKDATA, 0, EPERM},
    {"ptrace POKEDATA without the upper half asked for", SYS_ptrace, PTRACE_POKEDATA, 0, EPERM},
    {"ptrace POKEDATA with it", SYS_ptrace, UPPER | PTRACE_POKEDATA, 0, ESRCH},
    {"ptrace GETREGS", SYS_ptrace, PTRACE_GETREGS, 0, EPERM},
};

// The i386 getpid through int 0x80: a call of another architecture.
long i386_getpid() {
    long result = 20;  // __NR_getpid of i386
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    return result;
}

TEST(SeccompFilter, TheProgramOfASmallListAllowsWhatItSaysAndNothingElse) {
    if (!CALL_LIST) GTEST_SKIP() << "a sanitizer's runtime makes host calls of its own, which no small list holds";
    std::vector<sock_filter> program = small_list().program(SECCOMP_RET_ERRNO | EPERM, SECCOMP_RET_KILL_PROCESS);
    ASSERT_FALSE(program.empty());
    for (const FilteredCall& call : SMALL_LIST_CALLS) {
        int status = in_child([&] {
            for (int fd = 10; fd <= 21; fd++) close(fd);  // none of dup's descriptors is open
            if (!hk::install_seccomp(program, false)) return 100;
            errno = 0;
            long r = syscall(call.nr, call.arg0, call.arg1, 0, 0);
            return call.error == 0 ? (r >= 0 ? 0 : errno) : (r == -1 ? errno : 101);
        });
        EXPECT_EQ(status, call.error) << call.name << " (" << std::strerror(status) << ")";
    }
}

// An int 0x80 is a call of another architecture, which the arch check refuses.
TEST(SeccompFilter, ACallOfAnotherArchitectureEndsTheProcess) {
    if (!CALL_LIST) GTEST_SKIP() << "a sanitizer's runtime makes host calls of its own, which no small list holds";
    if (in_child([] { return i386_getpid() == getpid() ? 0 : 1; }) != 0)
        GTEST_SKIP() << "this host has no 32-bit entry: int 0x80 makes no call of another architecture";
    std::vector<sock_filter> program = small_list().program(SECCOMP_RET_ERRNO | EPERM, SECCOMP_RET_KILL_PROCESS);
    ASSERT_FALSE(program.empty());
    int status = in_child([&] { return hk::install_seccomp(program, false) ? int(i386_getpid() & 0x7f) : 100; });
    EXPECT_EQ(status, 128 + SIGSYS);
}

TEST(SeccompFilter, AListThatCannotBeOneProgramGivesNone) {
    using hk::ArgCondition, hk::ArgWidth;
    EXPECT_TRUE(hk::SeccompFilter().allow(SYS_read, "a").allow(SYS_read, "again").program(SECCOMP_RET_TRAP, SECCOMP_RET_KILL_PROCESS).empty())
        << "a call given twice";
    EXPECT_TRUE(hk::SeccompFilter().allow(SYS_read, {ArgCondition::one_of(6, ArgWidth::Int, {1})}, "a")
                    .program(SECCOMP_RET_TRAP, SECCOMP_RET_KILL_PROCESS).empty())
        << "a seventh argument";
    EXPECT_TRUE(hk::SeccompFilter().allow(SYS_read, {ArgCondition::one_of(0, ArgWidth::Int, {UPPER})}, "a")
                    .program(SECCOMP_RET_TRAP, SECCOMP_RET_KILL_PROCESS).empty())
        << "an int that no int argument can hold";
}

}  // namespace
