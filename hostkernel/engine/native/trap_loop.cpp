// The trap loop: the image runs to its next stop, a request is served and
// answered, a signal is the image's fault or the debugger's stop.
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "engine/native/native_engine.h"

namespace hk {
namespace {

Registers from_user_regs(const user_regs_struct& r) {
    return Registers{r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8, r.r9, r.r10,
                     r.r11, r.r12, r.r13, r.r14, r.r15, r.rip, r.eflags, r.orig_rax};
}

// The request of a service stop: its number is in orig_rax (the host put -ENOSYS
// in rax), or was put there from rax for a trap that arrived as a signal.
Request request_from(const user_regs_struct& r, RequestRegisters& all) {
    return Request{r.orig_rax, {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9}, r.rsp, &all};
}

bool is_fault_signal(int sig) {
    switch (sig) {
        case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGTRAP: case SIGSYS: case SIGABRT:
            return true;
        default:
            return false;
    }
}

}  // namespace

Halt NativeEngine::run(Server& server) {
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

Registers NativeEngine::request_registers() {
    Registers r = from_user_regs(last_regs_);
    r.rax = last_regs_.orig_rax;  // as the image left it
    return r;
}

Halt NativeEngine::killed_by_debugger() {
    Halt s;
    s.kind = HaltKind::Killed;
    s.signal = SIGKILL;
    return s;
}

// Answers the last request, resumes the image and waits for its next stop.
Halt NativeEngine::next() {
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

Halt NativeEngine::interrupted() {
    Halt s;
    s.kind = HaltKind::Error;
    s.message = "interrupted";
    return s;
}

// The image process is gone: it exited by itself, or died of a signal.
Halt NativeEngine::ended(int status) {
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

bool NativeEngine::write_pending_answer() {
    if (pending_answer_ && !write_answer(*pending_answer_)) return false;
    pending_answer_.reset();
    return true;
}

// rax alone with one POKEUSER, or every register it changes with one SETREGS.
bool NativeEngine::write_answer(const Answer& answer) {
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

bool NativeEngine::poke_answered_registers(const user_regs_struct& regs) {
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

Halt NativeEngine::service_stop() {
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
bool NativeEngine::int80_signal_stop(Halt& s) {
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
bool NativeEngine::int80_fault_at_rip() {
    siginfo_t info{};
    uint8_t bytes[2] = {};
    return ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) == 0 && info.si_code == SI_KERNEL &&
           (last_regs_.eflags & RESUME_FLAG) != 0 && read(last_regs_.rip, bytes) &&
           std::memcmp(bytes, INT80_BYTES, 2) == 0;
}

// The code is read-only to the image, so each trap address needs checking only
// once, until the debugger writes to the code.
bool NativeEngine::int80_before(uint64_t rip) {
    if (verified_traps_.count(rip)) return true;
    uint8_t bytes[2] = {};
    if (rip < 2 || !read(rip - 2, bytes) || std::memcmp(bytes, INT80_BYTES, 2) != 0) return false;
    verified_traps_.insert(rip);
    return true;
}

// An instruction in the upper half never runs at ring 3: its fault is its own
// fetch, at rip, whatever the host's emulation of its vsyscall page said (a
// signal of its own with address 0, or the pointer the call was given).
Halt NativeEngine::fault_stop(int sig) {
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
Halt NativeEngine::filter_stop() {
    Halt s = stop_at_fault(SIGSEGV);
    if (s.regs.rip < USER_HALF_END) {
        s.kind = HaltKind::Error;
        s.message = "the image process made a host call that its tracer did not stop";
        return s;
    }
    s.address = s.regs.rip;
    return s;
}

Halt NativeEngine::stop_at_fault(int sig) {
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

Halt NativeEngine::gone(const char* what) {
    Halt s;
    s.kind = HaltKind::Error;
    s.message = what;
    s.error_number = errno;
    return s;
}

}  // namespace hk
