// The image process: forked, traced from its first breath, confined to its tracer
// before it executes the image, and ended with its run.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "engine/startup_block.h"
#include "host/seccomp_filter.h"
#include "host/write_all.h"
#include "result.h"
#include "unique_fd.h"

#include "engine/native/native_engine.h"

namespace hk {
namespace {

// The tracer's requests once the image process runs (PEEKUSER: DR6, which tells
// the watchpoint hit).
constexpr std::initializer_list<uint64_t> TRACER_REQUESTS = {
    PTRACE_GETREGS, PTRACE_SETREGS, PTRACE_GETFPREGS, PTRACE_SETFPREGS, PTRACE_PEEKDATA, PTRACE_POKEDATA,
    PTRACE_PEEKUSER, PTRACE_POKEUSER, PTRACE_GETSIGINFO, PTRACE_SYSEMU, PTRACE_SYSEMU_SINGLESTEP,
};

// For the child, just before exec: every host call but that execveat stops for
// the tracer (marked as this filter's), or fails with ENOSYS where no tracer
// watches; a 32-bit one kills the process. The image's own traps never reach it:
// under PTRACE_SYSEMU the tracer's stop comes first and the call is skipped. What
// reaches it is a call that no ptrace stop sees: the host's emulation of its
// vsyscall page, which the tracer ends as a fault; and the host calls of the
// tracer's own that remove the host's mappings before the first instruction.
// Built before the fork: the child allocates nothing.
std::vector<sock_filter> image_filter() {
    SeccompFilter f;
    f.allow(__NR_execveat, "the exec of the image");
    return f.program(SECCOMP_RET_TRACE | IMAGE_FILTER_MARK, SECCOMP_RET_KILL_PROCESS);
}

// The image's stack is STACK_SIZE whatever hostkernel's own limit, as on the
// emulated engine: soft and hard, so that the image can never raise it.
void limit_stack() {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return;
    rlim_t size = std::min<rlim_t>(STACK_SIZE, limit.rlim_max);
    limit = {size, size};
    setrlimit(RLIMIT_STACK, &limit);
}

// Where the host allows it, the stack then ends at STACK_TOP, as on the emulated
// engine; elsewhere the tracer finds where it ends.
void fix_stack_top() {
    int current = personality(0xffffffff);
    if (current != -1) personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE);
}

// The image reaches the host only through its tracer: it keeps no descriptor of
// hostkernel's (console, trace files, root), whether or not each was opened
// close-on-exec. Marked, not closed, so that the image's memory file stays usable.
// Before Linux 5.11 (no CLOSE_RANGE_CLOEXEC), one descriptor at a time up to the
// limit, at most up to Linux's default ceiling of descriptors (fs.nr_open).
void close_all_on_exec() {
    constexpr rlim_t DESCRIPTORS_MAX = 1 << 20;
    if (close_range(0, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    rlim_t end = std::min(files.rlim_cur, DESCRIPTORS_MAX);
    for (rlim_t fd = 0; fd < end; fd++) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Pointers to each string, then a null, for exec: made before the fork, as the
// forked child must allocate nothing (the parent has other threads).
std::vector<char*> exec_list(const std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (const auto& s : strings) list.push_back(const_cast<char*>(s.c_str()));
    list.push_back(nullptr);
    return list;
}

[[noreturn]] void run_child(int image_fd, char* const* argv, char* const* envp, pid_t tracer,
                            std::span<const sock_filter> filter) {
    // The child dies with the thread that forked it (its tracer) from here on;
    // when that died even before, the child is an orphan and ends at once.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != tracer) _exit(127);
    // Refused (already traced, or ptrace forbidden): an exit the tracer sees,
    // where a stop of an untraced child would leave it waiting for ever.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
    setpgid(0, 0);  // terminal signals go to hostkernel, not to the image
    raise(SIGSTOP);
    // The host's block holds the same strings and more: the engines' own block,
    // laid over it, fits in the stack that the host has made for it.
    limit_stack();
    fix_stack_top();
    close_all_on_exec();
    install_seccomp(filter, false);  // whether it holds, the tracer sees at start
    syscall(SYS_execveat, image_fd, "", argv, envp, AT_EMPTY_PATH);
    _exit(127);  // an exec refused: the filter stops this exit for the tracer
}

// The checked bytes in an anonymous memory file that can be executed.
Result<UniqueFd> memory_file(const std::vector<uint8_t>& bytes) {
    UniqueFd fd(memfd_create("image", MFD_CLOEXEC));
    if (!fd.valid() || write_all(fd.get(), bytes) != bytes.size())
        return Error{std::string("the image cannot be put in memory: ") + std::strerror(errno)};
    return fd;
}

}  // namespace

NativeEngine::~NativeEngine() {
    end();
    restore_affinity();
}

Result<void> NativeEngine::start(const ImageFile& image, const StartupArgs& args) {
    Result<UniqueFd> image_fd = memory_file(image.bytes);
    if (!image_fd) return Error{image_fd.error()};
    if (pin_) pin_to_current_cpu();
    pid_t tracer = getpid();
    std::vector<char*> argv = exec_list(args.argv), envp = exec_list(args.envp);
    std::vector<sock_filter> filter = image_filter();
    pid_t pid = fork();
    if (pid < 0) return Error{std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) run_child(image_fd->get(), argv.data(), envp.data(), tracer, filter);
    pid_ = pid;
    live_pid_.store(pid);
    if (clock_getcpuclockid(pid_, &image_clock_) != 0) image_clock_ = NO_CLOCK;
    int status = 0;
    if (wait_for_child(status) != pid_ || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP)
        return Error{"the image process did not stop for tracing (is ptrace allowed here?)"};
    long options = PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP;
    if (ptrace(PTRACE_SETOPTIONS, pid_, nullptr, options) != 0)
        return Error{std::string("ptrace(SETOPTIONS): ") + std::strerror(errno)};
    if (ptrace(PTRACE_CONT, pid_, nullptr, nullptr) != 0)
        return Error{std::string("ptrace(CONT): ") + std::strerror(errno)};
    if (wait_for_child(status) != pid_ || !WIFSTOPPED(status) || status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8)))
        return Error{"the image " + image.name + " could not be executed"};
    code_start_ = image.segment.p_vaddr;
    code_end_ = image.segment.p_vaddr + image.segment.p_memsz;
    return prepare_first_instruction(args);
}

void NativeEngine::end() {
    if (pid_ <= 0) return;
    pid_t pid = pid_;
    forget();  // before the reap: the watchdog must not signal a pid that may be reused
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
    }
}

// The image process's CPU clock, for its process and its one thread alike.
int NativeEngine::cpu_time(bool, timespec& out) const {
    if (image_clock_ == NO_CLOCK) return -EINVAL;
    return clock_gettime(image_clock_, &out) == 0 ? 0 : -errno;
}

void NativeEngine::kill_now() {
    pid_t pid = live_pid_.load();
    if (pid > 0) kill(pid, SIGKILL);
}

// Waits through signals that hostkernel itself takes (Ctrl-C while starting).
pid_t NativeEngine::wait_for_child(int& status) {
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    return r;
}

void NativeEngine::forget() {
    pid_ = -1;
    live_pid_.store(-1);
}

// Tracer and image on one CPU: a trap then costs about a third.
void NativeEngine::pin_to_current_cpu() {
    int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof saved_mask_, &saved_mask_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned_ = true;
}

void NativeEngine::restore_affinity() {
    if (pinned_) sched_setaffinity(0, sizeof saved_mask_, &saved_mask_);
    pinned_ = false;
}

// The tracer's calls, each held to the image process where it names one: the
// process is made before the call list, so that its pid is known there.
std::vector<AllowedCall> native_host_calls(pid_t image) {
    auto pid = static_cast<uint64_t>(static_cast<uint32_t>(image));
    SeccompFilter f;
    f.allow(SYS_ptrace, {ArgCondition::one_of(0, ArgWidth::Long, TRACER_REQUESTS), ArgCondition::one_of(1, ArgWidth::Int, {pid})},
            "the trap loop and gdb: registers, memory, debug registers, a fault's signal, resume")
        .allow(SYS_wait4, {ArgCondition::one_of(0, ArgWidth::Int, {pid})}, "the trap loop waits for the image, the end reaps it")
        .allow(SYS_kill, {ArgCondition::one_of(0, ArgWidth::Int, {pid}), ArgCondition::one_of(1, ArgWidth::Int, {SIGKILL, SIGSTOP})},
               "the image killed at the end or by the watchdog, or stopped for gdb")
        .allow(SYS_process_vm_readv, {ArgCondition::one_of(0, ArgWidth::Int, {pid})}, "the image's memory")
        .allow(SYS_process_vm_writev, {ArgCondition::one_of(0, ArgWidth::Int, {pid})}, "the image's memory")
        .allow(SYS_sched_getaffinity, "the pinning's CPUs")
        .allow(SYS_sched_setaffinity, {ArgCondition::one_of(0, ArgWidth::Int, {0})}, "the pinning undone at the end");
    return f.calls();
}

std::unique_ptr<Engine> make_native_engine(bool pin_cpu) { return std::make_unique<NativeEngine>(pin_cpu); }

}  // namespace hk
