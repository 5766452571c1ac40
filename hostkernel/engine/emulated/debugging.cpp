// The debugger's primitives on the emulated engine: the emulator's registers, an
// instruction hook for steps, breakpoints and interrupts, memory hooks for
// watchpoints, and writes to the code that drop what the emulator translated
// from it.
#include <algorithm>
#include <cstring>

#include "engine/emulated/faulting_instructions.h"

#include "engine/emulated/emulated_engine.h"

namespace hk {
namespace {

unsigned kind_bit(BreakKind kind) { return 1u << static_cast<unsigned>(kind); }

// The bits of the SSE control register the emulated CPU has, as its fxsave tells.
constexpr uint32_t MXCSR_MASK = 0xffff;

// The widest single access the emulator reports to a memory hook (wider ones
// come in pieces of at most this): a hook from this much less one below a
// watched range sees every access that reaches into it.
constexpr uint64_t ACCESS_BYTES_MAX = 8;

// The rest of a debugger's view.
constexpr int SEGMENT_IDS[] = {UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS,
                               UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
constexpr int X87_CONTROL_IDS[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_FCS,
                                   UC_X86_REG_FIP,  UC_X86_REG_FDS,  UC_X86_REG_FDP,   UC_X86_REG_FOP};
// What a debugger's write sets besides rip, which is written apart.
constexpr int WRITTEN_IDS[] = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI,
                               UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP, UC_X86_REG_R8,  UC_X86_REG_R9,
                               UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14,
                               UC_X86_REG_R15, UC_X86_REG_EFLAGS};

}  // namespace

// A hook before every instruction of the image's segment sees steps,
// breakpoints and interrupts; none of them changes the image's memory.
bool EmulatedEngine::attach(DebugSession& session) {
    const Region& code = regions_.front();
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), this, code.start,
                    code.end - 1) != UC_ERR_OK)
        return false;
    uc_ctl_remove_cache(uc_, code.start, code.end);  // blocks translated before the hook lack it
    session_ = &session;
    return true;
}

bool EmulatedEngine::read_cpu(CpuState& c) {
    Registers r;
    read_registers(r);
    c.rax = r.rax, c.rbx = r.rbx, c.rcx = r.rcx, c.rdx = r.rdx, c.rsi = r.rsi, c.rdi = r.rdi;
    c.rbp = r.rbp, c.rsp = r.rsp, c.r8 = r.r8, c.r9 = r.r9, c.r10 = r.r10, c.r11 = r.r11;
    c.r12 = r.r12, c.r13 = r.r13, c.r14 = r.r14, c.r15 = r.r15, c.rip = r.rip, c.eflags = r.eflags;
    uint64_t segments[6] = {};
    for (size_t i = 0; i < 6; i++) uc_reg_read(uc_, SEGMENT_IDS[i], &segments[i]);
    c.cs = uint32_t(segments[0]), c.ss = uint32_t(segments[1]), c.ds = uint32_t(segments[2]);
    c.es = uint32_t(segments[3]), c.fs = uint32_t(segments[4]), c.gs = uint32_t(segments[5]);
    for (int i = 0; i < 8; i++) {
        uint8_t value[16] = {};
        uc_reg_read(uc_, UC_X86_REG_ST0 + i, value);
        std::memcpy(c.st[i], value, sizeof c.st[i]);
    }
    uint64_t x87[8] = {};
    for (size_t i = 0; i < 8; i++) uc_reg_read(uc_, X87_CONTROL_IDS[i], &x87[i]);
    c.fctrl = uint32_t(x87[0]) & 0xffff, c.fstat = uint32_t(x87[1]) & 0xffff, c.ftag = uint32_t(x87[2]) & 0xffff;
    c.fiseg = uint32_t(x87[3]) & 0xffff, c.fioff = uint32_t(x87[4]), c.foseg = uint32_t(x87[5]) & 0xffff;
    c.fooff = uint32_t(x87[6]), c.fop = uint32_t(x87[7]) & 0x7ff;
    for (int i = 0; i < 16; i++) uc_reg_read(uc_, UC_X86_REG_XMM0 + i, c.xmm[i]);
    uint64_t mxcsr = 0;
    uc_reg_read(uc_, UC_X86_REG_MXCSR, &mxcsr);
    c.mxcsr = uint32_t(mxcsr);
    return true;
}

// rip is written only when it changes: a write of it ends the block that runs.
bool EmulatedEngine::write_cpu(const CpuState& c) {
    // An SSE control value the CPU would refuse is refused before anything is
    // written, as Linux refuses it for ptrace.
    if (c.mxcsr & ~MXCSR_MASK) return false;
    uint64_t rip = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    const uint64_t values[] = {c.rax, c.rbx, c.rcx, c.rdx, c.rsi, c.rdi, c.rbp, c.rsp, c.r8,
                               c.r9,  c.r10, c.r11, c.r12, c.r13, c.r14, c.r15, c.eflags};
    static_assert(std::size(values) == std::size(WRITTEN_IDS));
    bool ok = true;
    for (size_t i = 0; i < std::size(values); i++) ok &= uc_reg_write(uc_, WRITTEN_IDS[i], &values[i]) == UC_ERR_OK;
    if (c.rip != rip) ok &= uc_reg_write(uc_, UC_X86_REG_RIP, &c.rip) == UC_ERR_OK;
    for (int i = 0; i < 8; i++) {
        uint8_t value[16] = {};
        std::memcpy(value, c.st[i], sizeof c.st[i]);
        ok &= uc_reg_write(uc_, UC_X86_REG_ST0 + i, value) == UC_ERR_OK;
    }
    const uint64_t x87[8] = {c.fctrl, c.fstat, c.ftag, c.fiseg, c.fioff, c.foseg, c.fooff, c.fop};
    for (size_t i = 0; i < 8; i++) ok &= uc_reg_write(uc_, X87_CONTROL_IDS[i], &x87[i]) == UC_ERR_OK;
    for (int i = 0; i < 16; i++) ok &= uc_reg_write(uc_, UC_X86_REG_XMM0 + i, c.xmm[i]) == UC_ERR_OK;
    uint64_t mxcsr = c.mxcsr;
    ok &= uc_reg_write(uc_, UC_X86_REG_MXCSR, &mxcsr) == UC_ERR_OK;
    return ok;
}

// Into the host pages behind any region; code translated from them is dropped,
// and the block that runs, which may hold the old code, ends at rip.
bool EmulatedEngine::write_any(uint64_t address, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    uint8_t* to = host_bytes(address, bytes.size(), 0);
    if (!to) return false;
    std::memcpy(to, bytes.data(), bytes.size());
    if (!(region_at(address)->prot & UC_PROT_EXEC)) return true;
    // The faulting instructions that start up to INSTRUCTION_MAX - 1 bytes before
    // the new bytes may have changed too.
    const Region& code = regions_.front();
    uint64_t from = std::max(code.start, address - std::min<uint64_t>(address, INSTRUCTION_MAX - 1));
    if (!set_fault_exits(from, address + bytes.size())) return false;
    drop_translations(from, address + bytes.size());
    return true;
}

// The code translated from the addresses from to to is translated again when
// it next runs, and so is the block that runs, which ends at rip.
void EmulatedEngine::drop_translations(uint64_t from, uint64_t to) {
    uc_ctl_remove_cache(uc_, from, to);
    uint64_t rip = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    uc_reg_write(uc_, UC_X86_REG_RIP, &rip);
    rip_written_ = true;
}

// Both kinds are the instruction hook's: only addresses in the code segment. A
// hardware one takes a debug register's slot, as on the native engine.
bool EmulatedEngine::set_breakpoint(uint64_t address, BreakKind kind, bool on) {
    if (on) {
        const Region* r = region_at(address);
        if (!r || !(r->prot & UC_PROT_EXEC)) return false;
    }
    if (kind == BreakKind::Hardware && !number_hardware_slot({true, address, std::nullopt}, on)) return false;
    unsigned& kinds = breakpoints_[address];
    kinds = on ? kinds | kind_bit(kind) : kinds & ~kind_bit(kind);
    if (kinds == 0) breakpoints_.erase(address);
    return true;
}

// The slot that the native engine's debug registers would give or free; false
// when none is free.
bool EmulatedEngine::number_hardware_slot(const HardwareSlot& wanted, bool on) {
    std::optional<int> slot = slot_to_change(hardware_, wanted, on);
    if (!slot) return true;
    if (*slot == NO_SLOT) return false;
    hardware_[*slot] = on ? wanted : HardwareSlot{};
    return true;
}

// A memory hook bounded to the range (from ACCESS_BYTES_MAX - 1 below it), there
// only while it is watched: while any memory hook is there the emulator's
// translated code takes its slow way for every load and store, so the code is
// translated again as a hook comes and goes, and no watchpoint costs nothing.
bool EmulatedEngine::set_watchpoint(const Watchpoint& watch, bool on) {
    auto w = watch_hooks_.find(watch);
    if (on == (w != watch_hooks_.end())) return true;
    const HardwareSlot slot{true, watch.address, watch};
    if (on) {
        if (!watchable(watch) || !number_hardware_slot(slot, true)) return false;
        int types = watch.kind == WatchKind::Write ? UC_HOOK_MEM_WRITE : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
        uint64_t begin = watch.address - std::min(watch.address, ACCESS_BYTES_MAX - 1);
        uc_hook h;
        if (uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(on_watched_access), this, begin,
                        watch.address + watch.length - 1) != UC_ERR_OK) {
            number_hardware_slot(slot, false);
            return false;
        }
        watch_hooks_[watch] = h;
    } else {
        if (watch_hit_ && hardware_[*watch_hit_] == slot) watch_hit_.reset();
        uc_hook_del(uc_, w->second);
        watch_hooks_.erase(w);
        number_hardware_slot(slot, false);
    }
    const Region& code = regions_.front();
    drop_translations(code.start, code.end);
    return true;
}

// An access near a watched range is a hit when it reaches into one watched for
// its kind; of the hits of an instruction's accesses, the lowest slot's is the
// one reported, as on the native engine.
void EmulatedEngine::on_watched_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
    auto* e = static_cast<EmulatedEngine*>(self);
    int below = e->watch_hit_.value_or(HARDWARE_SLOTS);
    for (int i = 0; i < below; i++) {
        const std::optional<Watchpoint>& watch = e->hardware_[i].watch;
        if (!watch) continue;
        bool kind = type == UC_MEM_WRITE || watch->kind == WatchKind::Access;
        if (kind && address < watch->address + watch->length && watch->address < address + uint64_t(size)) {
            e->watch_hit_ = i;
            return;
        }
    }
}

// After a stop outside the instruction hook, and after a stop at which rip
// moved or was written, the instruction at rip has not run yet: the hook lets
// it run once without stopping there.
void EmulatedEngine::resumed() {
    uint64_t rip = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    if (!in_instruction_hook_ || rip != hook_address_ || rip_written_) {
        let_run_once_ = true;
        let_run_at_ = rip;
    }
    rip_written_ = false;
}

void EmulatedEngine::on_instruction(uc_engine*, uint64_t address, uint32_t, void* self) {
    static_cast<EmulatedEngine*>(self)->at_instruction(address);
}

// Before each instruction while a debugger is attached. The emulator forgets
// a stop asked for in the hook in which the debugger moved rip, and goes on
// at the new rip: a run that has ended is stopped again here, before anything
// there runs.
void EmulatedEngine::at_instruction(uint64_t address) {
    note_rip(address);
    if (stopped_ || killed_.load()) {
        uc_emu_stop(uc_);
        return;
    }
    if (!session_ || !session_->attached()) return;
    if (watch_hit_) {
        if (!look_on_after_watch(address)) return;
        let_run_once_ = false;  // the instruction at address is still to be looked at, here
    }
    bool let_run = let_run_once_ && address == let_run_at_;
    let_run_once_ = false;
    DebugStop stop;
    if (session_->take_interrupt()) {
        stop.event = DebugEvent::Interrupt;
    } else if (let_run) {
        return;
    } else if (session_->stepping()) {
        stop.event = DebugEvent::Step;
    } else if (auto b = breakpoints_.find(address); b != breakpoints_.end()) {
        // Where both kinds are set, the debug register's, as on the CPU, whose
        // instruction breakpoint comes before the int3 runs.
        stop.event = DebugEvent::Breakpoint;
        stop.breakpoint = b->second & kind_bit(BreakKind::Hardware) ? BreakKind::Hardware : BreakKind::Software;
    } else {
        return;
    }
    stop_in_hook(address, stop);
}

// The session asked from the hook, before the instruction at address; false
// when the debugger ended the run.
bool EmulatedEngine::stop_in_hook(uint64_t address, const DebugStop& stop) {
    in_instruction_hook_ = true;
    hook_address_ = address;
    bool on = session_->at_stop(stop);
    in_instruction_hook_ = false;
    if (!on) ended_by_debugger();
    return on;
}

// The instruction before address accessed a watched range: the stop is here,
// after it. Whether the instruction at address is then looked at as any other
// (a breakpoint there is hit): the debugger lets the image go on from here,
// neither stepping nor moving rip.
bool EmulatedEngine::look_on_after_watch(uint64_t address) {
    DebugStop stop{DebugEvent::Watchpoint};
    stop.watch = *hardware_[*watch_hit_].watch;
    watch_hit_.reset();
    if (!stop_in_hook(address, stop) || !session_->attached() || session_->stepping()) return false;
    uint64_t rip = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    return rip == address;
}

}  // namespace hk
