#include "confine.h"

#include <asm/termbits.h>  // TCGETS2, TCSETS2
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "host/seccomp_filter.h"
#include "unique_fd.h"

// Rights of later Landlock versions than older headers know.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace hk {
namespace {

#ifdef HOSTKERNEL_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Whether Landlock holds this process: a sanitized build's leak check asks.
std::atomic<bool> files_confined{false};

// The ruleset's attributes as Landlock 6 and later know them (older headers stop
// at the first field); the size passed tells the host how many fields are meant.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
constexpr uint64_t NET_BIND_AND_CONNECT = 3;      // every TCP right of Landlock 4
constexpr uint64_t SCOPE_SOCKETS_AND_SIGNALS = 3;  // abstract unix sockets, signals (Landlock 6)

// The first fields of RulesetAttr that Landlock version abi knows.
size_t ruleset_size(long abi) {
    if (abi >= 6) return sizeof(RulesetAttr);
    if (abi >= 4) return offsetof(RulesetAttr, scoped);
    return offsetof(RulesetAttr, handled_access_net);
}

// Every file access right that each Landlock version knows, so that all of them
// are handled (denied unless a rule allows them).
uint64_t handled_rights(long abi) {
    uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

// The ioctl requests and fcntl commands that the run's own calls use, below.
constexpr std::initializer_list<uint64_t> TERMINAL_REQUESTS = {TCGETS, TCSETS, TCGETS2, TCSETS2, TIOCGPGRP};
constexpr std::initializer_list<uint64_t> DESCRIPTOR_COMMANDS = {F_SETFL, F_DUPFD_CLOEXEC, F_SETSIG, F_SETLEASE};

// The host calls that hostkernel makes once a run has started, on either engine,
// each with why (an engine adds its own). Where a call could do more than that, its arguments are held to
// what the run asks of it: an int-sized argument as the host reads it, its low half.
SeccompFilter run_calls() {
    const std::string LIBRARIES = "made by the libraries linked in (C, C++, the emulator), not by hostkernel's own code";
    SeccompFilter f;
    // Console, files and folders below the root.
    f.allow(SYS_read, "console input, files, the random source, gdb's connection, a wake-up's reset")
        .allow(SYS_write, "console output, the trace files, reports, the run's wake-up")
        .allow(SYS_readv, LIBRARIES).allow(SYS_writev, LIBRARIES)
        .allow(SYS_sendto, "gdb's connection: send with MSG_NOSIGNAL (no socket can be made or connected)")
        .allow(SYS_pread64, LIBRARIES).allow(SYS_pwrite64, LIBRARIES)
        .allow(SYS_lseek, "lseek on the image's files").allow(SYS_openat, "files and folders below the root")
        .allow(SYS_close, "descriptors of the image's files, read-ahead")
        .allow(SYS_fstat, "stat of open files").allow(SYS_fstatfs, "read-ahead: whether a file system is local")
        .allow(SYS_newfstatat, "the path walk, newfstatat").allow(SYS_statx, LIBRARIES)
        .allow(SYS_faccessat, LIBRARIES).allow(SYS_faccessat2, LIBRARIES)
        .allow(SYS_getdents64, "folder listings").allow(SYS_mkdirat, "mkdir below the root")
        .allow(SYS_readlinkat, "links followed by the path walk")
        .allow(SYS_fcntl, {ArgCondition::one_of(1, ArgWidth::Int, DESCRIPTOR_COMMANDS)},
               "a reopened file made blocking (F_SETFL), a folder's own descriptor (F_DUPFD_CLOEXEC), "
               "read-ahead's lease and its signal (F_SETLEASE, F_SETSIG)")
        .allow(SYS_ioctl, {ArgCondition::one_of(1, ArgWidth::Int, TERMINAL_REQUESTS)},
               "the terminal given back and taken again at a stop (TCSETS, which the C library checks with "
               "TCGETS; TCSETS2 and TCGETS2 where a newer C library uses them) and whether it is this "
               "process's (TIOCGPGRP)");
    // Waits, memory, time.
    f.allow(SYS_poll, LIBRARIES).allow(SYS_ppoll, "waits for input, gdb and the run's end")
        .allow(SYS_mmap, "memory, the emulator's code buffer").allow(SYS_munmap, "memory")
        .allow(SYS_mprotect, "the emulator's code buffer").allow(SYS_mremap, "memory").allow(SYS_madvise, "memory")
        .allow(SYS_brk, "memory").allow(SYS_futex, "the watchdog's and gdb's threads")
        .allow(SYS_clock_gettime, "the watchdog's deadline, clock_gettime, the image process's CPU time")
        .allow(SYS_clock_nanosleep, LIBRARIES).allow(SYS_nanosleep, LIBRARIES).allow(SYS_sched_yield, LIBRARIES)
        .allow(SYS_getcpu, LIBRARIES);
    // Signals: this process's own.
    f.allow(SYS_gettid, "signals to a thread of its own").allow(SYS_getpid, "signals to itself, getpid")
        .allow(SYS_getppid, LIBRARIES).allow(SYS_getpgrp, "whether the terminal is this process's")
        .allow(SYS_tgkill, {ArgCondition::one_of(0, ArgWidth::Int, {static_cast<uint64_t>(getpid())})},
               "to itself only: the watchdog's wake-up, a stop raised again, a crash")
        .allow(SYS_rt_sigaction, "the stop handlers").allow(SYS_rt_sigprocmask, "signals held off around waits")
        .allow(SYS_rt_sigreturn, "the end of every handler").allow(SYS_sigaltstack, "the crash handler's stack")
        .allow(SYS_restart_syscall, "a call restarted after a stop");
    f.allow(SYS_waitid, LIBRARIES);
    // The ways out, threads, the image's ids.
    f.allow(SYS_exit, "a thread's end").allow(SYS_exit_group, "the run's end")
        .allow(SYS_rseq, "a new thread's start").allow(SYS_set_robust_list, "a new thread's start")
        .allow(SYS_getrandom, LIBRARIES).allow(SYS_getuid, "getuid").allow(SYS_geteuid, "geteuid")
        .allow(SYS_getgid, "getgid").allow(SYS_getegid, "getegid").allow(SYS_umask, "mkdir makes the mode asked for");
    return f;
}

// Host calls off the list, or with arguments off it, raise SIGSYS, in every thread.
bool install_call_list(const std::vector<AllowedCall>& engine_calls) {
    std::vector<sock_filter> program = run_calls().allow(engine_calls).program(SECCOMP_RET_TRAP, SECCOMP_RET_KILL_PROCESS);
    return !program.empty() && install_seccomp(program, true);
}

}  // namespace

std::string Confinement::text() const {
    std::string files_part = files ? "files below the root only" : "files not confined (" + files_why_not + ")";
    return "  confinement: " + files_part + ", host calls " + (calls ? "allow-listed" : "not confined") + "\n";
}

namespace {
long landlock_version() { return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION); }
}  // namespace

bool host_has_landlock() { return landlock_version() >= 1; }

bool host_scopes_signals() { return landlock_version() >= 6; }

Confinement confine_files(int root_fd, bool read_only) {
    Confinement c;
    long abi = landlock_version();
    if (abi < 1) {
        c.files_why_not = std::string("this host has no Landlock: ") + std::strerror(errno);
        return c;
    }
    // Network access is refused, and signals reach only processes inside the
    // domain (the native image), where the host knows how.
    RulesetAttr attr{handled_rights(abi), NET_BIND_AND_CONNECT, SCOPE_SOCKETS_AND_SIGNALS};
    UniqueFd ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, ruleset_size(abi), 0)));
    landlock_path_beneath_attr below{};
    below.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    if (!read_only) below.allowed_access |= LANDLOCK_ACCESS_FS_MAKE_DIR;
    below.parent_fd = root_fd;
    bool ok = ruleset.valid() &&
              syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &below, 0) == 0 &&
              prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
              syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == 0;
    c.files = ok;
    if (ok) files_confined = true;
    if (!ok) c.files_why_not = std::string("Landlock refused: ") + std::strerror(errno);
    return c;
}

bool confine_calls(const std::vector<AllowedCall>& engine_calls) {
    // A sanitizer's runtime makes host calls of its own at any time: no list holds them.
    return !SANITIZED && install_call_list(engine_calls);
}

}  // namespace hk

#ifdef HOSTKERNEL_SANITIZED
// LeakSanitizer asks this before its check at exit, which lists the process's threads
// in /proc/self/task: once Landlock has closed /proc, the check could only die, so it
// is skipped. The same code is leak-checked where it runs unconfined, in the tests'
// own processes.
extern "C" int __lsan_is_turned_off() { return hk::files_confined ? 1 : 0; }
#endif
