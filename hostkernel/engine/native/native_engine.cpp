// The native engine: the image runs on the real CPU under ptrace. The child asks
// to be traced, executes the checked image's bytes (from a memory file, so the
// file is never read again) and is resumed with PTRACE_SYSEMU, so that every
// int 0x80 stops at its entry and is never executed by the host. Before its first
// instruction the tracer replaces the host's start-up block with the one the
// emulated engine builds, and removes every mapping but the segment and the stack,
// so that an image starts alike on both and finds nothing of the host's; and it
// finds out whether the host has the 32-bit entry that an int 0x80 stops at.
#include <elf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "debug/debug_session.h"
#include "engine/engine.h"
#include "engine/startup_block.h"
#include "unique_fd.h"

namespace hk {
namespace {

constexpr uint8_t INT80_BYTES[2] = {0xcd, 0x80};
constexpr uint64_t PAGE_BYTES = 4096;
constexpr uint64_t RESUME_FLAG = 1 << 16;
constexpr size_t PATH_MAX_BYTES = 4096;
constexpr int MAX_BLOCK_WORDS = 4096;  // bounds the walk of a block the host built
constexpr uint8_t INT3 = 0xcc;
constexpr int HARDWARE_SLOTS = 4;  // DR0 to DR3
constexpr uint64_t NOT_A_SERVICE = ~uint64_t{0};
// The calls the image process makes before its first instruction: its tracer's
// munmaps through a syscall, then an int 0x80 that shows how the host takes one.
constexpr uint8_t START_CALLS[4] = {0x0f, 0x05, 0xcd, 0x80};
constexpr uint64_t START_INT80_OFFSET = 2;
// The upper half of the address space is the host kernel's, its vsyscall page
// (0xffffffffff600000) included, whatever the paging depth.
constexpr uint64_t USER_HALF_END = uint64_t{1} << 63;
// Where a process's address space ends with 5-level and with 4-level page tables.
constexpr uint64_t USER_END_5_LEVEL = (uint64_t{1} << 56) - PAGE_BYTES;
constexpr uint64_t USER_END_4_LEVEL = (uint64_t{1} << 47) - PAGE_BYTES;
// The data of the image filter's SECCOMP_RET_TRACE: its stops are told from those
// of any filter the host may have put on hostkernel.
constexpr uint16_t IMAGE_FILTER_MARK = 0x1ea5;
constexpr int SECCOMP_STOP = SIGTRAP | (PTRACE_EVENT_SECCOMP << 8);
constexpr int SERVICE_STOP = SIGTRAP | 0x80;

Registers from_user_regs(const user_regs_struct& r) {
    return Registers{r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8, r.r9, r.r10,
                     r.r11, r.r12, r.r13, r.r14, r.r15, r.rip, r.eflags, r.orig_rax};
}

// The request of a service stop: its number is in orig_rax (the host put -ENOSYS
// in rax), or was put there from rax for a trap that arrived as a signal.
Request request_from(const user_regs_struct& r, RequestRegisters& all) {
    return Request{r.orig_rax, {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9}, r.rsp, &all};
}

uint64_t page_down(uint64_t v) { return v & ~(PAGE_BYTES - 1); }
uint64_t page_up(uint64_t v) { return page_down(v + PAGE_BYTES - 1); }

bool in_user_half(uint64_t address, uint64_t size) {
    return address < USER_HALF_END && size <= USER_HALF_END - address;
}

// A run of whole pages, [start, end).
struct PageRun {
    uint64_t start = 0, end = 0;
    bool holds(uint64_t address) const { return address >= start && address < end; }
    uint64_t size() const { return end - start; }
};

// The two runs as one where they overlap or touch; otherwise the larger.
PageRun merged(const PageRun& a, const PageRun& b) {
    if (b.end < a.start || b.start > a.end) return b.size() > a.size() ? b : a;
    return {std::min(a.start, b.start), std::max(a.end, b.end)};
}

bool is_fault_signal(int sig) {
    switch (sig) {
        case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGTRAP: case SIGSYS: case SIGABRT:
            return true;
        default:
            return false;
    }
}

// In the child, just before exec: every host call but that execveat stops for
// the tracer (marked as this filter's), or fails with ENOSYS where no tracer
// watches; a 32-bit one kills the process. The image's own traps never reach it:
// under PTRACE_SYSEMU the tracer's stop comes first and the call is skipped. What
// reaches it is a call that no ptrace stop sees: the host's emulation of its
// vsyscall page, which the tracer ends as a fault; and the host calls of the
// tracer's own that remove the host's mappings before the first instruction.
void install_image_filter() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | IMAGE_FILTER_MARK),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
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

[[noreturn]] void run_child(int image_fd, char* const* argv, char* const* envp, pid_t tracer) {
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
    install_image_filter();
    syscall(SYS_execveat, image_fd, "", argv, envp, AT_EMPTY_PATH);
    _exit(127);  // an exec refused: the filter stops this exit for the tracer
}

// The checked bytes in an anonymous memory file that can be executed.
int memory_file(const std::vector<uint8_t>& bytes, std::string& error) {
    UniqueFd fd(memfd_create("image", MFD_CLOEXEC));
    size_t done = 0;
    while (fd.valid() && done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (!fd.valid() || done < bytes.size()) {
        error = std::string("the image cannot be put in memory: ") + std::strerror(errno);
        return -1;
    }
    return fd.release();
}

class NativeEngine final : public Engine, ImageMemory, EngineDebugTarget, RequestRegisters {
public:
    ~NativeEngine() override {
        end();
        restore_affinity();
    }

    explicit NativeEngine(bool pin) : pin_(pin) {}

    bool start(const ImageFile& image, const StartupArgs& args, std::string& error) override {
        UniqueFd image_fd(memory_file(image.bytes, error));
        if (!image_fd.valid()) return false;
        if (pin_) pin_to_current_cpu();
        pid_t tracer = getpid();
        std::vector<char*> argv = exec_list(args.argv), envp = exec_list(args.envp);
        pid_t pid = fork();
        if (pid < 0) {
            error = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        if (pid == 0) run_child(image_fd.get(), argv.data(), envp.data(), tracer);
        pid_ = pid;
        live_pid_.store(pid);
        if (clock_getcpuclockid(pid_, &image_clock_) != 0) image_clock_ = NO_CLOCK;
        int status = 0;
        if (wait_for_child(status) != pid_ || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) {
            error = "the image process did not stop for tracing (is ptrace allowed here?)";
            return false;
        }
        long options = PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP;
        if (ptrace(PTRACE_SETOPTIONS, pid_, nullptr, options) != 0) {
            error = std::string("ptrace(SETOPTIONS): ") + std::strerror(errno);
            return false;
        }
        if (ptrace(PTRACE_CONT, pid_, nullptr, nullptr) != 0) {
            error = std::string("ptrace(CONT): ") + std::strerror(errno);
            return false;
        }
        if (wait_for_child(status) != pid_ || !WIFSTOPPED(status) ||
            status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            error = "the image " + image.name + " could not be executed";
            return false;
        }
        code_start_ = image.segment.p_vaddr;
        code_end_ = image.segment.p_vaddr + image.segment.p_memsz;
        return prepare_first_instruction(args, error);
    }

    Halt run(Server& server) override {
        if (session_ && !session_->at_entry()) return killed_by_debugger();
        for (;;) {
            Halt s = next();
            if (s.kind != HaltKind::Request) return s;
            in_request_ = true;
            if (session_ && !session_->request_entry(last_regs_.orig_rax)) return killed_by_debugger();
            std::optional<Answer> answer = server.serve(request_from(last_regs_, *this));
            in_request_ = false;
            if (session_ && session_->ended()) return killed_by_debugger();  // in the request's pause
            if (!answer) return s;
            pending_answer_ = std::move(answer);
            if (session_ && session_->stops_after_request()) {
                // The answer is in the registers before the debugger sees them.
                if (!write_pending_answer() || !refresh_registers()) return gone("ptrace(SETREGS) failed");
            }
            if (session_ && !session_->request_return()) return killed_by_debugger();
        }
    }

    ImageMemory& memory() override { return *this; }
    EngineDebugTarget* debug() override { return this; }

    // The debugger's breakpoints are not seen: their bytes read as they were.
    bool read(uint64_t address, std::span<uint8_t> out) override {
        if (!in_user_half(address, out.size())) return false;
        size_t done = 0;
        while (done < out.size()) {
            iovec local{out.data() + done, out.size() - done};
            iovec remote{reinterpret_cast<void*>(address + done), out.size() - done};
            ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        if (!breakpoints_.empty())
            for (auto b = breakpoints_.lower_bound(address); b != breakpoints_.end() && b->first - address < out.size(); ++b)
                out[b->first - address] = b->second;
        return true;
    }

    bool write(uint64_t address, std::span<const uint8_t> bytes) override {
        if (!in_user_half(address, bytes.size())) return false;
        size_t done = 0;
        while (done < bytes.size()) {
            iovec local{const_cast<uint8_t*>(bytes.data()) + done, bytes.size() - done};
            iovec remote{reinterpret_cast<void*>(address + done), bytes.size() - done};
            ssize_t n = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    Registers request_registers() override {
        Registers r = from_user_regs(last_regs_);
        r.rax = last_regs_.orig_rax;  // as the image left it
        return r;
    }

    // Pages outside the run already found accessible are probed, a byte each, read
    // and for writing written back unchanged. The image can change no mapping, so
    // a page once accessible stays so and is not probed again.
    uint64_t accessible_prefix(uint64_t address, uint64_t count, Access access) override {
        PageRun& known = accessible_[access == Access::Write];
        uint64_t done = 0;
        while (done < count) {
            uint64_t at = address + done;
            if (at < address) break;
            bool known_page = known.holds(at);
            if (!known_page && !page_accessible(at, access)) break;
            uint64_t reach = known_page ? known.end - at : PAGE_BYTES - at % PAGE_BYTES;
            done += std::min<uint64_t>(reach, count - done);
        }
        if (done > 0) known = merged(known, {page_down(address), page_down(address + done - 1) + PAGE_BYTES});
        return done;
    }

    void end() override {
        if (pid_ <= 0) return;
        pid_t pid = pid_;
        forget();  // before the reap: the watchdog must not signal a pid that may be reused
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
        }
    }

    uint64_t initial_stack_pointer() const override { return initial_sp_; }

    // The image process's CPU clock, for its process and its one thread alike.
    int cpu_time(bool, timespec& out) const override {
        if (image_clock_ == NO_CLOCK) return -EINVAL;
        return clock_gettime(image_clock_, &out) == 0 ? 0 : -errno;
    }

    void kill_now() override {
        pid_t pid = live_pid_.load();
        if (pid > 0) kill(pid, SIGKILL);
    }

    // The image is stopped at the int 0x80 that its start ended with, its
    // registers as its first instruction will find them: the debugger sees and
    // changes rax as that instruction will.
    bool attach(DebugSession& session) override {
        session_ = &session;
        return true;
    }

    std::optional<bool> image_process_filtered() const override { return own_filter_; }

    // In a request rax is shown as the image left it (the host put -ENOSYS
    // there).
    bool read_cpu(CpuState& c) override {
        user_regs_struct r{};
        user_fpregs_struct f{};
        if (ptrace(PTRACE_GETREGS, pid_, nullptr, &r) != 0 || ptrace(PTRACE_GETFPREGS, pid_, nullptr, &f) != 0)
            return false;
        c.rax = in_request_ ? last_regs_.orig_rax : r.rax;
        c.rbx = r.rbx, c.rcx = r.rcx, c.rdx = r.rdx, c.rsi = r.rsi, c.rdi = r.rdi, c.rbp = r.rbp, c.rsp = r.rsp;
        c.r8 = r.r8, c.r9 = r.r9, c.r10 = r.r10, c.r11 = r.r11, c.r12 = r.r12, c.r13 = r.r13, c.r14 = r.r14;
        c.r15 = r.r15, c.rip = r.rip, c.eflags = r.eflags & ~uint64_t{RESUME_FLAG};
        c.cs = uint32_t(r.cs), c.ss = uint32_t(r.ss), c.ds = uint32_t(r.ds), c.es = uint32_t(r.es);
        c.fs = uint32_t(r.fs), c.gs = uint32_t(r.gs);
        for (int i = 0; i < 8; i++) std::memcpy(c.st[i], reinterpret_cast<const uint8_t*>(f.st_space) + 16 * i, 10);
        c.fctrl = f.cwd, c.fstat = f.swd, c.ftag = full_tag_word(f), c.fop = f.fop & 0x7ff;
        c.fioff = uint32_t(f.rip), c.fiseg = uint32_t(f.rip >> 32) & 0xffff;
        c.fooff = uint32_t(f.rdp), c.foseg = uint32_t(f.rdp >> 32) & 0xffff;
        std::memcpy(c.xmm, f.xmm_space, sizeof c.xmm);
        c.mxcsr = f.mxcsr;
        return true;
    }

    // The host keeps the segments and the flags the image may not change.
    bool write_cpu(const CpuState& c) override {
        user_regs_struct r{};
        user_fpregs_struct f{};
        if (ptrace(PTRACE_GETREGS, pid_, nullptr, &r) != 0 || ptrace(PTRACE_GETFPREGS, pid_, nullptr, &f) != 0)
            return false;
        r.rax = c.rax, r.rbx = c.rbx, r.rcx = c.rcx, r.rdx = c.rdx, r.rsi = c.rsi, r.rdi = c.rdi, r.rbp = c.rbp;
        r.rsp = c.rsp, r.r8 = c.r8, r.r9 = c.r9, r.r10 = c.r10, r.r11 = c.r11, r.r12 = c.r12, r.r13 = c.r13;
        r.r14 = c.r14, r.r15 = c.r15, r.rip = c.rip, r.eflags = c.eflags;
        if (in_request_) r.orig_rax = c.rax;  // the request is made of what the debugger left
        for (int i = 0; i < 8; i++) std::memcpy(reinterpret_cast<uint8_t*>(f.st_space) + 16 * i, c.st[i], 10);
        f.cwd = uint16_t(c.fctrl), f.swd = uint16_t(c.fstat), f.ftw = abridged_tag_word(c.ftag);
        f.fop = uint16_t(c.fop);
        f.rip = (uint64_t{c.fiseg} << 32) | c.fioff;
        f.rdp = (uint64_t{c.foseg} << 32) | c.fooff;
        std::memcpy(f.xmm_space, c.xmm, sizeof c.xmm);
        f.mxcsr = c.mxcsr;
        bool ok = ptrace(PTRACE_SETREGS, pid_, nullptr, &r) == 0 && ptrace(PTRACE_SETFPREGS, pid_, nullptr, &f) == 0;
        return refresh_registers() && ok;
    }

    // Whole or nothing: a write that would reach past what the image may write is
    // not begun. The code is read-only to the image, not to its tracer: word by
    // word there. A trap address checked before may hold other bytes then.
    bool write_any(uint64_t address, std::span<const uint8_t> bytes) override {
        if (accessible_prefix(address, bytes.size(), Access::Write) == bytes.size())
            return write(address, bytes);
        if (!in_code(address, bytes.size())) return false;
        verified_traps_.clear();
        for (size_t done = 0; done < bytes.size();) {
            uint64_t at = address + done;
            uint64_t word_at = at & ~uint64_t{7};
            uint8_t word[8];
            if (!peek(word_at, word)) return false;
            for (; done < bytes.size() && address + done < word_at + 8; done++) {
                uint64_t a = address + done;
                auto b = breakpoints_.find(a);
                if (b != breakpoints_.end()) b->second = bytes[done];  // stays a breakpoint
                word[a - word_at] = b != breakpoints_.end() ? INT3 : bytes[done];
            }
            if (!poke(word_at, word)) return false;
        }
        return true;
    }

    // Software: an int3 poked over the code's byte. Hardware: one of the CPU's
    // four debug address registers, enabled for execution.
    bool set_breakpoint(uint64_t address, BreakKind kind, bool on) override {
        if (!in_code(address, 1)) return false;
        if (kind == BreakKind::Hardware) return set_hardware_breakpoint(address, on);
        auto b = breakpoints_.find(address);
        if (on == (b != breakpoints_.end())) return true;
        uint64_t word_at = address & ~uint64_t{7};
        uint8_t word[8];
        if (!peek(word_at, word)) return false;
        uint8_t& byte = word[address - word_at];
        if (on) {
            uint8_t original = byte;
            byte = INT3;
            if (!poke(word_at, word)) return false;
            breakpoints_[address] = original;
            return true;
        }
        byte = b->second;
        breakpoints_.erase(b);
        return poke(word_at, word);
    }

    // The SIGSTOP stops an image that runs; one in a request takes the interrupt
    // in the session's pause, and the SIGSTOP, still to come, is dropped when it comes.
    void interrupt() override {
        pid_t pid = live_pid_.load();
        stop_sent_.store(true);
        if (pid > 0) kill(pid, SIGSTOP);
    }

private:
    bool peek(uint64_t address, uint8_t (&word)[8]) {
        errno = 0;
        long w = ptrace(PTRACE_PEEKDATA, pid_, address, nullptr);
        if (errno != 0) return false;
        std::memcpy(word, &w, 8);
        return true;
    }

    bool poke(uint64_t address, const uint8_t (&word)[8]) {
        long w = 0;
        std::memcpy(&w, word, 8);
        return ptrace(PTRACE_POKEDATA, pid_, address, w) == 0;
    }

    bool in_code(uint64_t address, uint64_t size) const {
        return address >= code_start_ && address < code_end_ && size <= code_end_ - address;
    }

    bool set_hardware_breakpoint(uint64_t address, bool on) {
        int slot = -1;
        for (int i = 0; i < HARDWARE_SLOTS && slot < 0; i++)
            if (on ? hardware_[i] == 0 : hardware_[i] == address) slot = i;
        if (on && std::find(std::begin(hardware_), std::end(hardware_), address) != std::end(hardware_)) return true;
        if (slot < 0) return !on;
        uint64_t saved = hardware_[slot];
        hardware_[slot] = on ? address : 0;
        uint64_t enable = 0;  // local enable bits; length and kind 0: one instruction's execution
        for (int i = 0; i < HARDWARE_SLOTS; i++)
            if (hardware_[i]) enable |= uint64_t{1} << (2 * i);
        long dr7 = offsetof(struct user, u_debugreg) + 7 * sizeof(long);
        long dr = offsetof(struct user, u_debugreg) + slot * sizeof(long);
        // The address before the enable bit when set, the enable bit first when cleared.
        bool ok = on ? ptrace(PTRACE_POKEUSER, pid_, dr, address) == 0 && ptrace(PTRACE_POKEUSER, pid_, dr7, enable) == 0
                     : ptrace(PTRACE_POKEUSER, pid_, dr7, enable) == 0 && ptrace(PTRACE_POKEUSER, pid_, dr, 0) == 0;
        if (!ok) hardware_[slot] = saved;
        return ok;
    }

    static Halt killed_by_debugger() {
        Halt s;
        s.kind = HaltKind::Killed;
        s.signal = SIGKILL;
        return s;
    }

    // A SIGTRAP that is the debugger's rather than the image's: its step, or its
    // breakpoint (rip put back on the int3's address).
    std::optional<DebugStop> debug_stop(int sig) {
        siginfo_t info{};
        if (sig != SIGTRAP || ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) != 0) return std::nullopt;
        if (stepping() && (info.si_code == TRAP_TRACE || info.si_code == TRAP_BRKPT)) return DebugStop{DebugEvent::Step};
        if (info.si_code == TRAP_HWBKPT) return DebugStop{DebugEvent::Breakpoint, 0, BreakKind::Hardware};
        user_regs_struct r{};
        if (info.si_code != SI_KERNEL || ptrace(PTRACE_GETREGS, pid_, nullptr, &r) != 0 ||
            !breakpoints_.count(r.rip - 1))
            return std::nullopt;
        r.rip -= 1;
        if (ptrace(PTRACE_SETREGS, pid_, nullptr, &r) != 0) return std::nullopt;
        return DebugStop{DebugEvent::Breakpoint, 0, BreakKind::Software};
    }

    // The registers again after the debugger may have changed them; the request of
    // a trap that arrived as a signal keeps its number in rax.
    bool refresh_registers() {
        if (ptrace(PTRACE_GETREGS, pid_, nullptr, &last_regs_) != 0) return false;
        if (step_over_int80_) last_regs_.orig_rax = last_regs_.rax;
        return true;
    }

    // The full x87 tag word from the abridged one the host saves: per register,
    // empty (3), or by its value valid (0), zero (1) or special (2).
    static uint32_t full_tag_word(const user_fpregs_struct& f) {
        uint32_t top = (f.swd >> 11) & 7, tags = 0;
        for (uint32_t physical = 0; physical < 8; physical++) {
            uint32_t tag = 3;
            if (f.ftw & (1u << physical)) {
                const auto* v = reinterpret_cast<const uint8_t*>(f.st_space) + 16 * ((physical - top) & 7);
                uint64_t mantissa = 0;
                uint16_t exponent = 0;
                std::memcpy(&mantissa, v, 8);
                std::memcpy(&exponent, v + 8, 2);
                exponent &= 0x7fff;
                if (exponent == 0x7fff) tag = 2;
                else if (exponent == 0) tag = mantissa == 0 ? 1 : 2;
                else tag = mantissa >> 63 ? 0 : 2;
            }
            tags |= tag << (2 * physical);
        }
        return tags;
    }

    static uint16_t abridged_tag_word(uint32_t full) {
        uint16_t abridged = 0;
        for (int physical = 0; physical < 8; physical++)
            if (((full >> (2 * physical)) & 3) != 3) abridged |= uint16_t(1u << physical);
        return abridged;
    }

    // The image process is stopped in the exec that started it: it is taken to
    // that exec's end, where its registers are those of its first instruction, and
    // there the engines' start-up block replaces the host's, every mapping of the
    // host's is removed, and an int 0x80 shows whether the host has the 32-bit
    // entry. It stays stopped at that int 0x80, its registers restored: the next
    // resume, as after any request, runs the first instruction.
    bool prepare_first_instruction(const StartupArgs& args, std::string& error) {
        user_regs_struct regs{};
        int status = 0;
        if (ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr) != 0 || wait_for_child(status) != pid_ ||
            !WIFSTOPPED(status) || WSTOPSIG(status) != SERVICE_STOP || ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) {
            error = "the image process did not come to the end of its exec";
            return false;
        }
        uint64_t top = stack_top(regs.rsp);
        if (top == 0) {
            error = "the top of the image's stack was not found in the block the host built";
            return false;
        }
        uint64_t bottom = stack_bottom(regs.rsp, top);
        if (!lay_startup_block(args, top, regs, error) || !make_start_calls(bottom, top, regs, error)) return false;
        // No call to restart on the way out of the int 0x80's stop, whatever rax holds.
        regs.orig_rax = NOT_A_SERVICE;
        if (ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) != 0) {
            error = std::string("ptrace(SETREGS): ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Replaces the block the host built at exec (its path of the image, its
    // auxiliary vector) with the engines' own at the top of the stack: every byte
    // from the host's rsp to the top that the new block does not use is zeroed.
    // regs gets the block's rsp.
    bool lay_startup_block(const StartupArgs& args, uint64_t top, user_regs_struct& regs, std::string& error) {
        StartupBlock block = startup_block(top, args);
        uint64_t from = std::min<uint64_t>(regs.rsp, block.sp);
        std::vector<uint8_t> area(top - from, 0);
        std::copy(block.bytes.begin(), block.bytes.end(), area.end() - static_cast<long>(block.bytes.size()));
        if (!write(from, area)) {
            error = std::string("the image's start-up block cannot be laid: ") + std::strerror(errno);
            return false;
        }
        regs.rsp = block.sp;
        initial_sp_ = block.sp;
        return true;
    }

    // The lowest page of the stack that the host made at exec, found a page at a
    // time down from sp: it is one mapping of at most STACK_SIZE, with nothing
    // mapped just below it (Linux keeps a guard gap there).
    uint64_t stack_bottom(uint64_t sp, uint64_t top) {
        uint64_t lowest = page_down(sp);
        uint64_t limit = top > STACK_SIZE ? top - STACK_SIZE : 0;
        uint8_t byte = 0;
        while (lowest > limit && read(lowest - PAGE_BYTES, std::span(&byte, 1))) lowest -= PAGE_BYTES;
        return lowest;
    }

    // A host call the tracer makes the image process run, and its result.
    struct HostCall {
        const user_regs_struct& regs;  // as the image will start: all but the call's are kept
        uint64_t site;                 // where the syscall instruction is
        int64_t result = 0;
    };

    // The image process's own calls before its first instruction, from a syscall
    // and an int 0x80 poked over the first bytes of the segment's first page, put
    // back after.
    bool make_start_calls(uint64_t stack_bottom, uint64_t stack_top, const user_regs_struct& regs,
                          std::string& error) {
        const uint64_t site = page_down(code_start_);
        uint8_t code[8], with_calls[8];
        if (!peek(site, code)) {
            error = std::string("ptrace(PEEKDATA): ") + std::strerror(errno);
            return false;
        }
        std::memcpy(with_calls, code, sizeof code);
        std::memcpy(with_calls, START_CALLS, sizeof START_CALLS);
        HostCall call{regs, site};
        bool ok = poke(site, with_calls) && remove_host_mappings(call, stack_bottom, stack_top, error) &&
                  find_int80_entry(regs, site + START_INT80_OFFSET, error);
        if (poke(site, code) && ok) return true;
        if (error.empty()) error = std::string("ptrace(POKEDATA): ") + std::strerror(errno);
        return false;
    }

    // Everything but the segment and the stack goes: the host's vDSO and vvar, and
    // whatever else the host may have mapped, wherever it put them. The stack stays
    // as the host made it, and grows on to its limit. (The host's vsyscall page is
    // no mapping to remove: the image filter and fault_stop deal with it.)
    bool remove_host_mappings(HostCall& call, uint64_t stack_bottom, uint64_t stack_top, std::string& error) {
        const uint64_t site = call.site;
        if (unmap(call, {0, site}) && unmap(call, {page_up(code_end_), stack_bottom}) && unmap_above(call, stack_top))
            return true;
        error = "the host's mappings beside the image cannot be removed from its process: " +
                std::string(call.result < 0 ? std::strerror(static_cast<int>(-call.result)) : "a host call failed") +
                " (a host that seals its vDSO keeps it; --engine emulated runs the image there)";
        return false;
    }

    // Whether the host has the 32-bit entry (Linux built without IA32 emulation,
    // or booted with ia32_emulation=0, has none): the int 0x80 at site, resumed as
    // the image's are, stops at that entry, or else faults at its cd 80 as
    // int80_fault_at_rip tells. It is no call either way: PTRACE_SYSEMU skips it
    // before the image filter, and its number is none.
    bool find_int80_entry(const user_regs_struct& regs, uint64_t site, std::string& error) {
        user_regs_struct r = regs;
        r.rip = site;
        r.rax = NOT_A_SERVICE;
        int status = 0;
        if (ptrace(PTRACE_SETREGS, pid_, nullptr, &r) == 0 && ptrace(PTRACE_SYSEMU, pid_, nullptr, nullptr) == 0 &&
            wait_for_child(status) == pid_ && WIFSTOPPED(status) &&
            ptrace(PTRACE_GETREGS, pid_, nullptr, &last_regs_) == 0) {
            if (WSTOPSIG(status) == SERVICE_STOP && last_regs_.rip == site + sizeof INT80_BYTES) return true;
            int80_faults_ = WSTOPSIG(status) == SIGSEGV && last_regs_.rip == site && int80_fault_at_rip();
            if (int80_faults_) return true;
        }
        error = "the image process's int 0x80 stopped neither at the host's 32-bit entry nor as its fault there";
        return false;
    }

    bool unmap(HostCall& call, const PageRun& run) {
        return run.start >= run.end || (host_call(call, SYS_munmap, run.start, run.size()) && call.result == 0);
    }

    // From the top of the stack to the end of the address space, which munmap
    // refuses to pass: with 4-level page tables the lower end.
    bool unmap_above(HostCall& call, uint64_t stack_top) {
        if (!host_call(call, SYS_munmap, stack_top, USER_END_5_LEVEL - stack_top)) return false;
        if (call.result != -EINVAL) return call.result == 0;
        return unmap(call, {stack_top, USER_END_4_LEVEL});
    }

    // Runs one call through its entry stop, the image filter's stop (let through,
    // and noted: it shows that the filter holds) and its exit stop, in either order
    // of the first two.
    bool host_call(HostCall& call, long nr, uint64_t arg0, uint64_t arg1) {
        user_regs_struct r = call.regs;
        r.rip = call.site;
        r.rax = static_cast<uint64_t>(nr);
        r.rdi = arg0;
        r.rsi = arg1;
        if (ptrace(PTRACE_SETREGS, pid_, nullptr, &r) != 0) return false;
        bool entered = false, filtered = false;
        for (;;) {
            int status = 0;
            if (ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr) != 0 || wait_for_child(status) != pid_ ||
                !WIFSTOPPED(status))
                return false;
            if (status >> 8 == SECCOMP_STOP) {
                filtered = filtered || event_message() == IMAGE_FILTER_MARK;
                continue;
            }
            if (status >> 8 != SERVICE_STOP) return false;
            if (entered) break;
            entered = true;
        }
        own_filter_ = own_filter_.value_or(true) && filtered;
        if (ptrace(PTRACE_GETREGS, pid_, nullptr, &r) != 0) return false;
        call.result = static_cast<int64_t>(r.rax);
        return true;
    }

    unsigned long event_message() {
        unsigned long message = 0;
        return ptrace(PTRACE_GETEVENTMSG, pid_, nullptr, &message) == 0 ? message : 0;
    }

    uint64_t word_at(uint64_t address) {
        uint64_t w = 0;
        return read(address, std::span(reinterpret_cast<uint8_t*>(&w), sizeof w)) ? w : 0;
    }

    // The top of the stack that the host built at exec, found in the block itself
    // (no /proc, which the confinement closes): the host puts the executed file's
    // name last, followed only by an 8-byte end marker, and the auxiliary vector's
    // AT_EXECFN points at that name. 0 when the block does not say.
    uint64_t stack_top(uint64_t sp) {
        uint64_t at = sp + 8 * (word_at(sp) + 2);  // past argc, argv and its null
        for (int i = 0; i < MAX_BLOCK_WORDS && word_at(at) != 0; i++) at += 8;  // envp
        at += 8;
        for (int i = 0; i < MAX_BLOCK_WORDS; i++, at += 16) {
            uint64_t type = word_at(at);
            if (type == AT_NULL) return 0;
            if (type != AT_EXECFN) continue;
            uint64_t name = word_at(at + 8);
            char text[PATH_MAX_BYTES] = {};
            if (!read_name(name, text)) return 0;
            uint64_t top = name + std::strlen(text) + 1 + 8;
            return top % PAGE_BYTES == 0 ? top : 0;
        }
        return 0;
    }

    // The NUL-terminated string at address, read up to the end of its page at most
    // (it ends at the stack's top, a page boundary).
    bool read_name(uint64_t address, char (&text)[PATH_MAX_BYTES]) {
        size_t room = std::min<uint64_t>(PATH_MAX_BYTES - 1, PAGE_BYTES - address % PAGE_BYTES);
        return address != 0 && read(address, std::span(reinterpret_cast<uint8_t*>(text), room));
    }

    // Answers the last request, resumes the image and waits for its next stop.
    Halt next() {
        if (!resume()) return gone("ptrace resume failed");
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, __WALL);
            if (r < 0) return errno == EINTR ? interrupted() : gone("waitpid failed");
            if (WIFEXITED(status) || WIFSIGNALED(status)) return ended(status);
            if (!WIFSTOPPED(status)) continue;
            int sig = WSTOPSIG(status);
            if (sig == SERVICE_STOP) return service_stop();
            if (status >> 8 == SECCOMP_STOP) return filter_stop();
            // Interrupt's SIGSTOP is never delivered: its stop, or dropped when the
            // interrupt was taken in a request or the debugger has gone.
            bool interrupted = sig == SIGSTOP && stop_sent_.exchange(false);
            std::optional<DebugStop> stop;
            if (interrupted && session_ && session_->take_interrupt()) stop = DebugStop{DebugEvent::Interrupt};
            if (!interrupted && debugging()) stop = debug_stop(sig);
            if (stop && !session_->at_stop(*stop)) return killed_by_debugger();
            if (stop || interrupted) {
                if (!resume()) return gone("ptrace resume failed");
                continue;
            }
            if (sig == SIGSEGV) {
                Halt s;
                s.kind = HaltKind::Fault;
                if (int80_signal_stop(s)) return s;
                return s.kind == HaltKind::Error ? s : fault_stop(sig);
            }
            if (is_fault_signal(sig)) return fault_stop(sig);
            // Any other signal is delivered; with no handlers its default action applies.
            if (ptrace(resume_request(), pid_, nullptr, sig) != 0) return gone("ptrace resume failed");
        }
    }

    static Halt interrupted() {
        Halt s;
        s.kind = HaltKind::Error;
        s.message = "interrupted";
        return s;
    }

    bool page_accessible(uint64_t address, Access access) {
        uint8_t byte = 0;
        return read(address, std::span(&byte, 1)) &&
               (access == Access::Read || write(address, std::span(&byte, 1)));
    }

    // The image process is gone: it exited by itself, or died of a signal.
    Halt ended(int status) {
        forget();
        Halt s;
        if (WIFEXITED(status)) {
            s.kind = HaltKind::Exited;
            s.exit_status = WEXITSTATUS(status);
        } else {
            s.kind = HaltKind::Killed;
            s.signal = WTERMSIG(status);
        }
        return s;
    }

    // Waits through signals that hostkernel itself takes (Ctrl-C while starting).
    pid_t wait_for_child(int& status) {
        pid_t r;
        while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        return r;
    }

    void forget() {
        pid_ = -1;
        live_pid_.store(-1);
    }

    // Writes the pending answer (and steps over cd 80 after a signal trap), then
    // resumes to the next service entry.
    bool resume() { return write_pending_answer() && ptrace(resume_request(), pid_, nullptr, nullptr) == 0; }

    bool write_pending_answer() {
        if (pending_answer_ && !write_answer(*pending_answer_)) return false;
        pending_answer_.reset();
        return true;
    }

    // A step runs one instruction; one that is an int 0x80 stops at its entry.
    __ptrace_request resume_request() const { return stepping() ? PTRACE_SYSEMU_SINGLESTEP : PTRACE_SYSEMU; }

    bool debugging() const { return session_ && session_->attached(); }
    bool stepping() const { return session_ && session_->stepping(); }

    // rax alone with one POKEUSER, or every register it changes with one SETREGS.
    bool write_answer(const Answer& answer) {
        if (!answer.scratch && !step_over_int80_)
            return ptrace(PTRACE_POKEUSER, pid_, offsetof(user_regs_struct, rax), answer.result) == 0;
        user_regs_struct regs = last_regs_;
        regs.rax = static_cast<uint64_t>(answer.result);
        if (step_over_int80_) {
            regs.rip += 2;
            regs.orig_rax = NOT_A_SERVICE;  // a fault, no call: none to restart, whatever the answer
        }
        step_over_int80_ = false;
        if (const auto& s = answer.scratch) {
            regs.rcx = s->rcx;
            regs.rdx = s->rdx;
            regs.rsi = s->rsi;
            regs.rdi = s->rdi;
            regs.r8 = s->r8;
            regs.r9 = s->r9;
            regs.r10 = s->r10;
            regs.r11 = s->r11;
            regs.eflags = flags_after(regs.eflags, *s);
        }
        if (ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) == 0) return true;
        // SETREGS writes the segment registers too and refuses (EIO) a null selector
        // whose RPL is not 3, which the image may load itself (the CPU's return from
        // the trap clears it, as on Linux): the registers an answer changes are then
        // written one at a time.
        return errno == EIO && poke_answered_registers(regs);
    }

    bool poke_answered_registers(const user_regs_struct& regs) {
        static constexpr size_t ANSWERED[] = {
            offsetof(user_regs_struct, rax), offsetof(user_regs_struct, rcx), offsetof(user_regs_struct, rdx),
            offsetof(user_regs_struct, rsi), offsetof(user_regs_struct, rdi), offsetof(user_regs_struct, r8),
            offsetof(user_regs_struct, r9),  offsetof(user_regs_struct, r10), offsetof(user_regs_struct, r11),
            offsetof(user_regs_struct, eflags), offsetof(user_regs_struct, rip), offsetof(user_regs_struct, orig_rax)};
        for (size_t at : ANSWERED) {
            uint64_t value = 0;
            std::memcpy(&value, reinterpret_cast<const char*>(&regs) + at, sizeof value);
            if (ptrace(PTRACE_POKEUSER, pid_, at, value) != 0) return false;
        }
        return true;
    }

    Halt service_stop() {
        if (ptrace(PTRACE_GETREGS, pid_, nullptr, &last_regs_) != 0) return gone("ptrace(GETREGS) failed");
        Halt s;
        // The trap instruction ends at rip and is two bytes long, whether int 0x80
        // (cd 80), syscall (0f 05) or sysenter (0f 34): its bytes tell them apart
        // exactly, which saves a PTRACE_GET_SYSCALL_INFO on every trap.
        if (!int80_before(last_regs_.rip)) {
            s.kind = HaltKind::NativeSyscall;
            s.regs = request_registers();  // rax as the image left it: the host put -ENOSYS there
            return s;
        }
        s.kind = HaltKind::Request;  // its registers are the engine's to give: request_from, request_registers
        return s;
    }

    // Only a host without the 32-bit entry takes an int 0x80 as a SIGSEGV; on one
    // with it, every int 0x80 is a service stop, and a SIGSEGV is a fault.
    bool int80_signal_stop(Halt& s) {
        if (!int80_faults_) return false;
        if (ptrace(PTRACE_GETREGS, pid_, nullptr, &last_regs_) != 0) {
            s = gone("ptrace(GETREGS) failed");
            return false;
        }
        if (!int80_fault_at_rip()) return false;
        // The trap's number sits in rax here (no syscall entry set orig_rax).
        last_regs_.orig_rax = last_regs_.rax;
        s.kind = HaltKind::Request;
        step_over_int80_ = true;
        return true;
    }

    // The SIGSEGV of the stop whose registers last_regs_ holds is the protection
    // fault of an int 0x80 at rip where the host has no gate for it: sent by the
    // kernel (SI_KERNEL, as for every protection fault, not SI_USER or SI_TKILL
    // from a process), with the resume flag set, which the CPU sets in the flags
    // of every fault-class exception it delivers (and of no software interrupt:
    // an int $4 just before a cd 80 is delivered after it, that flag clear), and
    // cd 80 at rip.
    bool int80_fault_at_rip() {
        siginfo_t info{};
        uint8_t bytes[2] = {};
        return ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) == 0 && info.si_code == SI_KERNEL &&
               (last_regs_.eflags & RESUME_FLAG) != 0 && read(last_regs_.rip, bytes) &&
               std::memcmp(bytes, INT80_BYTES, 2) == 0;
    }

    // The code is read-only to the image, so each trap address needs checking only
    // once, until the debugger writes to the code.
    bool int80_before(uint64_t rip) {
        if (verified_traps_.count(rip)) return true;
        uint8_t bytes[2] = {};
        if (rip < 2 || !read(rip - 2, bytes) || std::memcmp(bytes, INT80_BYTES, 2) != 0) return false;
        verified_traps_.insert(rip);
        return true;
    }

    // An instruction in the upper half never runs at ring 3: its fault is its own
    // fetch, at rip, whatever the host's emulation of its vsyscall page said (a
    // signal of its own with address 0, or the pointer the call was given).
    Halt fault_stop(int sig) {
        Halt s = stop_at_fault(sig);
        siginfo_t info{};
        if (ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) == 0)
            s.address = reinterpret_cast<uint64_t>(info.si_addr);
        if (s.regs.rip >= USER_HALF_END) s.address = s.regs.rip;
        return s;
    }

    // The image filter stops a host call that no ptrace stop saw: the host's
    // emulation of its vsyscall page, at the page's address. It is ended as the
    // fetch from a page the image does not have, before the host makes the call;
    // the host has already put -ENOSYS in rax (and the call's number in orig_rax).
    Halt filter_stop() {
        Halt s = stop_at_fault(SIGSEGV);
        if (s.regs.rip < USER_HALF_END) {
            s.kind = HaltKind::Error;
            s.message = "the image process made a host call that its tracer did not stop";
            return s;
        }
        s.address = s.regs.rip;
        return s;
    }

    Halt stop_at_fault(int sig) {
        Halt s;
        s.kind = HaltKind::Fault;
        s.signal = sig;
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) == 0) s.regs = from_user_regs(regs);
        // The resume flag is the CPU's note to itself when it delivers a fault, not
        // the image's: the report shows the flags as the image left them.
        s.regs.eflags &= ~uint64_t{RESUME_FLAG};
        return s;
    }

    Halt gone(const char* what) {
        Halt s;
        s.kind = HaltKind::Error;
        s.message = what;
        s.error_number = errno;
        return s;
    }

    // Tracer and image on one CPU: a trap then costs about a third.
    void pin_to_current_cpu() {
        int cpu = sched_getcpu();
        if (cpu < 0 || sched_getaffinity(0, sizeof saved_mask_, &saved_mask_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) pinned_ = true;
    }

    void restore_affinity() {
        if (pinned_) sched_setaffinity(0, sizeof saved_mask_, &saved_mask_);
        pinned_ = false;
    }

    static constexpr clockid_t NO_CLOCK = CLOCK_REALTIME;  // a CPU clock is never this one
    pid_t pid_ = -1;
    clockid_t image_clock_ = NO_CLOCK;
    uint64_t initial_sp_ = 0;
    std::atomic<pid_t> live_pid_{-1};  // read by the watchdog thread
    user_regs_struct last_regs_{};
    std::optional<Answer> pending_answer_;
    bool step_over_int80_ = false;
    bool int80_faults_ = false;  // the host has no 32-bit entry: an int 0x80 faults at its cd 80
    std::set<uint64_t> verified_traps_;
    PageRun accessible_[2];  // found readable, found writable
    uint64_t code_start_ = 0, code_end_ = 0;  // the image's one segment
    std::optional<bool> own_filter_;           // the image filter's stops seen at start
    DebugSession* session_ = nullptr;
    std::map<uint64_t, uint8_t> breakpoints_;  // software: the address and the byte under its int3
    uint64_t hardware_[HARDWARE_SLOTS] = {};   // 0: a free slot
    bool in_request_ = false;  // stopped in a request not yet answered
    std::atomic<bool> stop_sent_{false};  // interrupt's SIGSTOP, not yet seen
    cpu_set_t saved_mask_{};
    bool pin_;
    bool pinned_ = false;
};

}  // namespace

std::unique_ptr<Engine> make_native_engine(bool pin_cpu) { return std::make_unique<NativeEngine>(pin_cpu); }

}  // namespace hk
