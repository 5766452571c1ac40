// The debugger's primitives on the native engine: every register through ptrace,
// int3 and the CPU's debug registers for breakpoints, those registers for
// watchpoints, SIGSTOP for an interrupt.
#include <cerrno>
#include <cstring>

#include "engine/native/native_engine.h"

namespace hk {
namespace {

constexpr uint8_t INT3 = 0xcc;

constexpr long debug_register(int n) { return long(offsetof(struct user, u_debugreg) + n * sizeof(long)); }

// A slot's bits in DR7 besides its enable bit: RW (00 execution, 01 writes, 11
// reads and writes) and LEN (00 one byte, 01 two, 11 four, 10 eight).
uint64_t condition_bits(const std::optional<Watchpoint>& watch) {
    if (!watch) return 0;
    uint64_t rw = watch->kind == WatchKind::Write ? 1 : 3;
    uint64_t len = watch->length == 8 ? 2 : watch->length == 4 ? 3 : watch->length - 1;
    return rw | len << 2;
}

}  // namespace

// The image is stopped at the int 0x80 that its start ended with, its
// registers as its first instruction will find them: the debugger sees and
// changes rax as that instruction will.
bool NativeEngine::attach(DebugSession& session) {
    session_ = &session;
    return true;
}

// In a request rax is shown as the image left it (the host put -ENOSYS
// there).
bool NativeEngine::read_cpu(CpuState& c) {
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
bool NativeEngine::write_cpu(const CpuState& c) {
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
bool NativeEngine::write_any(uint64_t address, std::span<const uint8_t> bytes) {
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
bool NativeEngine::set_breakpoint(uint64_t address, BreakKind kind, bool on) {
    if (!in_code(address, 1)) return false;
    if (kind == BreakKind::Hardware) return set_hardware_slot({true, address, std::nullopt}, on);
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
void NativeEngine::interrupt() {
    pid_t pid = live_pid_.load();
    stop_sent_.store(true);
    if (pid > 0) kill(pid, SIGSTOP);
}

// One of the four debug address registers, enabled for the image's writes or
// for its reads and writes: the CPU traps after the instruction that accessed it.
bool NativeEngine::set_watchpoint(const Watchpoint& watch, bool on) {
    if (!watchable(watch)) return false;
    return set_hardware_slot({true, watch.address, watch}, on);
}

bool NativeEngine::set_hardware_slot(const HardwareSlot& wanted, bool on) {
    std::optional<int> slot = slot_to_change(hardware_, wanted, on);
    if (!slot) return true;
    return *slot != NO_SLOT && write_debug_registers(*slot, on ? wanted : HardwareSlot{});
}

// DR7 with slot holding held and the others as they are: each used slot's
// enable bit and conditions.
uint64_t NativeEngine::dr7_with(int slot, const HardwareSlot& held) const {
    uint64_t dr7 = 0;
    for (int i = 0; i < HARDWARE_SLOTS; i++) {
        const HardwareSlot& s = i == slot ? held : hardware_[i];
        if (s.used) dr7 |= uint64_t{1} << (2 * i) | condition_bits(s.watch) << (16 + 4 * i);
    }
    return dr7;
}

// The slot's bookkeeping follows DR7, what the CPU has enabled: it changes with
// the DR7 write alone, and Linux leaves DR7 as it was when a write fails. The
// address goes before the enable bit, as Linux checks an enabled slot's address
// against its length. A slot taken away keeps its address, never looked at while
// it is disabled: its bits in DR7 are 0, a one-byte execution breakpoint, which
// takes any address that it holds next.
bool NativeEngine::write_debug_registers(int slot, const HardwareSlot& held) {
    auto poke_user = [this](long at, uint64_t value) { return ptrace(PTRACE_POKEUSER, pid_, at, value) == 0; };
    if (held.used && !poke_user(debug_register(slot), held.address)) return false;
    if (!poke_user(debug_register(7), dr7_with(slot, held))) return false;
    hardware_[slot] = held;
    return true;
}

// The watchpoint that DR6 says the last debug trap hit, where one is set; Linux
// clears the bits at every debug trap, and a step's shows a watch hit with it.
std::optional<DebugStop> NativeEngine::watch_hit() {
    if (std::none_of(std::begin(hardware_), std::end(hardware_), [](const auto& s) { return s.watch.has_value(); }))
        return std::nullopt;
    errno = 0;
    long dr6 = ptrace(PTRACE_PEEKUSER, pid_, debug_register(6), nullptr);
    if (errno != 0) return std::nullopt;
    for (int i = 0; i < HARDWARE_SLOTS; i++) {
        if (!(dr6 >> i & 1) || !hardware_[i].watch) continue;
        DebugStop stop{DebugEvent::Watchpoint};
        stop.watch = *hardware_[i].watch;
        return stop;
    }
    return std::nullopt;
}

// A SIGTRAP that is the debugger's rather than the image's: its watchpoint (a
// step onto a watched access reports the watch), its step, or its breakpoint
// (rip put back on the int3's address).
std::optional<DebugStop> NativeEngine::debug_stop(int sig) {
    siginfo_t info{};
    if (sig != SIGTRAP || ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) != 0) return std::nullopt;
    if (info.si_code == TRAP_HWBKPT || info.si_code == TRAP_TRACE)
        if (std::optional<DebugStop> watch = watch_hit()) return watch;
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
bool NativeEngine::refresh_registers() {
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &last_regs_) != 0) return false;
    if (step_over_int80_) last_regs_.orig_rax = last_regs_.rax;
    return true;
}

// The full x87 tag word from the abridged one the host saves: per register,
// empty (3), or by its value valid (0), zero (1) or special (2).
uint32_t NativeEngine::full_tag_word(const user_fpregs_struct& f) {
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

uint16_t NativeEngine::abridged_tag_word(uint32_t full) {
    uint16_t abridged = 0;
    for (int physical = 0; physical < 8; physical++)
        if (((full >> (2 * physical)) & 3) != 3) abridged |= uint16_t(1u << physical);
    return abridged;
}

}  // namespace hk
