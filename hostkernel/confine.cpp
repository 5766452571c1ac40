#include "confine.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// The host calls that hostkernel makes once a run has started, on either engine:
// console and files, gdb's connection (sendto, for MSG_NOSIGNAL; no socket can
// be made or connected), the emulator's memory, the tracer's, the watchdog's,
// signals, and the ways out.
constexpr int ALLOWED_CALLS[] = {
    SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_sendto, SYS_pread64, SYS_pwrite64, SYS_lseek, SYS_openat, SYS_close,
    SYS_fstat, SYS_fstatfs, SYS_newfstatat, SYS_statx, SYS_faccessat, SYS_faccessat2, SYS_getdents64, SYS_mkdirat,
    SYS_readlinkat, SYS_fcntl, SYS_ioctl,
    SYS_poll, SYS_ppoll, SYS_mmap, SYS_munmap, SYS_mprotect, SYS_mremap, SYS_madvise, SYS_brk, SYS_futex,
    SYS_clock_gettime, SYS_clock_nanosleep, SYS_nanosleep, SYS_gettid, SYS_getpid, SYS_getppid, SYS_getpgrp, SYS_tgkill,
    SYS_kill, SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_sigaltstack, SYS_restart_syscall,
    SYS_sched_yield, SYS_sched_getaffinity, SYS_sched_setaffinity, SYS_getcpu, SYS_ptrace, SYS_wait4, SYS_waitid,
    SYS_process_vm_readv, SYS_process_vm_writev, SYS_exit, SYS_exit_group, SYS_rseq, SYS_set_robust_list,
    SYS_getrandom, SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_umask,
};

// Host calls off the list raise SIGSYS, in every thread.
bool install_call_list() {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    size_t count = std::size(ALLOWED_CALLS);
    for (size_t i = 0; i < count; i++) {
        // Equal: jump to the ALLOW at the end; else on to the next test.
        auto to_allow = static_cast<uint8_t>(count - i);
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(ALLOWED_CALLS[i]), to_allow, 0));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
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

bool confine_calls() {
    // A sanitizer's runtime makes host calls of its own at any time: no list holds them.
    return !SANITIZED && install_call_list();
}

}  // namespace hk

#ifdef HOSTKERNEL_SANITIZED
// LeakSanitizer asks this before its check at exit, which lists the process's threads
// in /proc/self/task: once Landlock has closed /proc, the check could only die, so it
// is skipped. The same code is leak-checked where it runs unconfined, in the tests'
// own processes.
extern "C" int __lsan_is_turned_off() { return hk::files_confined ? 1 : 0; }
#endif
