// The run: the emulator started once, every request served inside its interrupt
// hook, and every way the image can end (a fault, a native call, an instruction
// that must fault before the emulator runs it) turned into the halt that a native
// run would have come to.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/emulated/faulting_instructions.h"

#include "engine/emulated/emulated_engine.h"

namespace hk {
namespace {

constexpr uint32_t INT80 = 0x80;

// Whether bits 63 to 47 of an address are all equal, as a 64-bit CPU with 48-bit
// addresses requires of every address it accesses.
bool is_canonical(uint64_t address) { return static_cast<uint64_t>(static_cast<int64_t>(address << 16) >> 16) == address; }

// The signal a native run would have died of, for a CPU exception.
int signal_for_exception(uint32_t vector) {
    switch (vector) {
        case 0: case 16: case 19: return SIGFPE;   // divide error, x87 and SIMD errors
        case 1: case 3: return SIGTRAP;            // debug, breakpoint
        case 6: return SIGILL;                     // invalid opcode
        case 11: case 12: case 17: return SIGBUS;  // segment not present, stack segment, alignment check
        default: return SIGSEGV;                   // protection faults, page faults, anything else
    }
}

// Whether Linux's signal for a CPU exception carries the faulting instruction's
// address: a divide error, a debug trap, an invalid opcode, an x87 or SIMD error.
// Protection, segment, stack, alignment, breakpoint and overflow faults carry none.
bool exception_has_address(uint32_t vector) {
    switch (vector) {
        case 0: case 1: case 6: case 16: case 19: return true;
        default: return false;
    }
}

// For a crash handler on the same thread, which may call nothing of the emulator
// (it may be what crashed): whether the emulator runs the image's instructions,
// and the last rip the engine knew (where a run or a request began, or each
// instruction that the code hook sees while a debugger watches). Lock-free atomics, written by the thread that runs the image
// and read by its signal handler: program order is all it needs, so the stores
// at every request are plain release stores, never a full fence.
std::atomic<bool> g_emulating{false};
std::atomic<uint64_t> g_last_rip{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

// Marks the stretch in which the emulator runs the image's code from rip; a
// request that the image raises is served outside it.
class EmulatingImage {
public:
    explicit EmulatingImage(uint64_t rip) {
        note_rip(rip);
        g_emulating.store(true, std::memory_order_release);
    }
    ~EmulatingImage() { g_emulating.store(false, std::memory_order_release); }
    EmulatingImage(const EmulatingImage&) = delete;
    EmulatingImage& operator=(const EmulatingImage&) = delete;
};

// What the image gets from a request: its number, the argument registers in the
// calling convention's order, the stack pointer; and rip, for a crash handler.
constexpr int REQUEST_IDS[] = {UC_X86_REG_RAX, UC_X86_REG_RDI, UC_X86_REG_RSI, UC_X86_REG_RDX, UC_X86_REG_R10,
                               UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_RSP, UC_X86_REG_RIP};
constexpr size_t REQUEST_COUNT = std::size(REQUEST_IDS);

constexpr int REGISTER_IDS[] = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI,
                                UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP, UC_X86_REG_R8,  UC_X86_REG_R9,
                                UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14,
                                UC_X86_REG_R15, UC_X86_REG_RIP, UC_X86_REG_EFLAGS};
constexpr size_t REGISTER_COUNT = std::size(REGISTER_IDS);
// What an answer writes: the result, then the registers the trap may change.
constexpr int ANSWER_IDS[] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI, UC_X86_REG_RDI,
                              UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_EFLAGS};
constexpr size_t ANSWER_COUNT = std::size(ANSWER_IDS);

}  // namespace

void note_rip(uint64_t rip) { g_last_rip.store(rip, std::memory_order_release); }

// Requests are served inside the interrupt hook: the emulator is started once.
Halt EmulatedEngine::run(Server& server) {
    server_ = &server;
    halt_ = Halt{};
    stopped_ = false;
    if (session_ && !session_->at_entry()) killed_.store(true);
    uc_err err = UC_ERR_OK;
    while (!killed_.load() && !stopped_) {
        uint64_t rip = 0;
        uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
        err = emulate(rip, 0);
        if (stopped_ || killed_.load() || !at_fault_exit()) break;
        faulting_instruction_reached();
    }
    server_ = nullptr;
    if (killed_.load()) {
        Halt s;
        s.kind = HaltKind::Killed;
        s.signal = SIGKILL;
        return s;
    }
    if (!stopped_) {
        // Ended without a hook's word: an invalid instruction, or a jump to address 0.
        halt_.kind = HaltKind::Fault;
        halt_.signal = err == UC_ERR_INSN_INVALID ? SIGILL : SIGSEGV;
        read_registers(halt_.regs);
        halt_.address = err == UC_ERR_INSN_INVALID ? halt_.regs.rip : 0;
    }
    return halt_;
}

Registers EmulatedEngine::request_registers() {
    Registers r;
    read_registers(r);
    return r;
}

void EmulatedEngine::kill_now() {
    killed_.store(true);
    if (uc_engine* uc = live_uc_.load()) uc_emu_stop(uc);
}

// Runs the image until it reaches address until (0: until a hook stops it);
// once the exits are set, until a hook stops it or the image reaches one.
// A count of instructions would cost a flush of every translated block later.
uc_err EmulatedEngine::emulate(uint64_t from, uint64_t until) {
    EmulatingImage emulating(from);
    return uc_emu_start(uc_, from, until, 0, 0);
}

// The exits at the code segment's faulting instructions, the only code the image
// has: it cannot write it, and a debugger's write sets them again.
// Looked for again from address from to address to, where the code changed.
bool EmulatedEngine::set_fault_exits(uint64_t from, uint64_t to) {
    const Region& code = regions_.front();
    std::span<const uint8_t> bytes(code.pages.bytes(), code.end - code.start);
    to = std::min(to, code.end);
    fault_exits_.erase(fault_exits_.lower_bound(from), fault_exits_.lower_bound(to));
    for (uint64_t at = from; at < to; at++)
        if (faulting_instruction_at(bytes, at - code.start)) fault_exits_.insert(at);
    std::vector<uint64_t> exits(fault_exits_.begin(), fault_exits_.end());
    return uc_ctl_set_exits(uc_, exits.data(), exits.size()) == UC_ERR_OK;
}

bool EmulatedEngine::at_fault_exit() {
    uint64_t rip = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    return fault_exits_.count(rip) != 0;
}

// The image stopped before a faulting instruction: a debugger's step or
// breakpoint there stops first (it may move rip away); then the instruction
// faults as on a real CPU: a lock prefix or an invalid form of ff makes it
// invalid, int1 is the debug trap after it, else it is a protection fault.
void EmulatedEngine::faulting_instruction_reached() {
    uint64_t rip = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    if (session_ && session_->attached()) at_instruction(rip);
    uint64_t now = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &now);
    if (killed_.load() || now != rip || !at_fault_exit()) return;
    const Region& code = regions_.front();
    std::span<const uint8_t> bytes(code.pages.bytes() + (rip - code.start), code.end - rip);
    size_t prefixes = faulting_prefixes(bytes).value_or(0);
    bool locked = std::find(bytes.begin(), bytes.begin() + prefixes, LOCK_PREFIX) != bytes.begin() + prefixes;
    if (locked || is_invalid_ff_form(bytes.subspan(prefixes))) {
        halt(HaltKind::Fault, SIGILL, rip);
    } else if (bytes[prefixes] == INT1) {
        // The debug trap: Linux's SIGTRAP at the instruction after it.
        uint64_t after = rip + prefixes + 1;
        halt(HaltKind::Fault, SIGTRAP, after);
        halt_.regs.rip = after;
    } else if (is_syscall(bytes.subspan(prefixes))) {
        halt(HaltKind::NativeSyscall);
        halt_.regs.rip = halt_.regs.rcx = rip + prefixes + sizeof SYSCALL;
        halt_.regs.r11 = halt_.regs.eflags;
    } else {
        halt(HaltKind::Fault, SIGSEGV, 0);
    }
}

void EmulatedEngine::read_registers(Registers& r) {
    uint64_t values[REGISTER_COUNT] = {};
    void* slots[REGISTER_COUNT];
    for (size_t i = 0; i < REGISTER_COUNT; i++) slots[i] = &values[i];
    uc_reg_read_batch(uc_, const_cast<int*>(REGISTER_IDS), slots, static_cast<int>(REGISTER_COUNT));
    r = Registers{values[0], values[1], values[2],  values[3],  values[4],  values[5],  values[6],
                  values[7], values[8], values[9],  values[10], values[11], values[12], values[13],
                  values[14], values[15], values[16], values[17], values[0]};
}

Request EmulatedEngine::read_request() {
    uint64_t values[REQUEST_COUNT] = {};
    void* slots[REQUEST_COUNT];
    for (size_t i = 0; i < REQUEST_COUNT; i++) slots[i] = &values[i];
    uc_reg_read_batch(uc_, const_cast<int*>(REQUEST_IDS), slots, static_cast<int>(REQUEST_COUNT));
    note_rip(values[8]);
    return Request{values[0], {values[1], values[2], values[3], values[4], values[5], values[6]}, values[7], this};
}

// rax alone, or with every other register the trap may change: one write either way.
void EmulatedEngine::write_answer(const Answer& answer) {
    if (!answer.scratch) {
        uc_reg_write(uc_, UC_X86_REG_RAX, &answer.result);
        return;
    }
    uint64_t eflags = 0;
    uc_reg_read(uc_, UC_X86_REG_EFLAGS, &eflags);
    const Scratch& s = *answer.scratch;
    uint64_t values[] = {static_cast<uint64_t>(answer.result), s.rcx, s.rdx, s.rsi, s.rdi, s.r8, s.r9, s.r10, s.r11,
                         flags_after(eflags, s)};
    static_assert(std::size(values) == ANSWER_COUNT);
    void* slots[ANSWER_COUNT];
    for (size_t i = 0; i < ANSWER_COUNT; i++) slots[i] = &values[i];
    uc_reg_write_batch(uc_, const_cast<int*>(ANSWER_IDS), slots, static_cast<int>(ANSWER_COUNT));
}

void EmulatedEngine::halt(HaltKind kind, int signal, uint64_t address) {
    halt_.kind = kind;
    halt_.signal = signal;
    halt_.address = address;
    read_registers(halt_.regs);
    stopped_ = true;
    uc_emu_stop(uc_);
}

void EmulatedEngine::on_interrupt(uc_engine*, uint32_t vector, void* self) {
    auto* e = static_cast<EmulatedEngine*>(self);
    if (e->stopped_) return;  // a faulted image is served nothing more
    if (vector != INT80) {
        // A native run's report: its signal, with an address only where Linux gives one.
        uint64_t rip = 0;
        uc_reg_read(e->uc_, UC_X86_REG_RIP, &rip);
        e->halt(HaltKind::Fault, signal_for_exception(vector), exception_has_address(vector) ? rip : 0);
        return;
    }
    g_emulating.store(false, std::memory_order_release);
    e->serve_request();
    g_emulating.store(true, std::memory_order_release);
}

// With a debugger: a stop at the entry of a request it catches (it may change
// the registers the request is made of), and one at its return, or after it
// when it was the step's instruction.
void EmulatedEngine::serve_request() {
    if (session_ && session_->attached()) {  // the request's number only for a debugger
        uint64_t nr = 0;
        uc_reg_read(uc_, UC_X86_REG_RAX, &nr);
        if (!session_->request_entry(nr)) return ended_by_debugger();
        if (killed_.load()) return;
    }
    std::optional<Answer> answer = server_->serve(read_request());
    if (session_ && session_->ended()) return ended_by_debugger();  // in the request's pause
    if (!answer) {
        halt_ = Halt{};
        halt_.kind = HaltKind::Request;
        stopped_ = true;
        uc_emu_stop(uc_);
        return;
    }
    write_answer(*answer);
    if (session_ && !session_->request_return()) return ended_by_debugger();
}

void EmulatedEngine::ended_by_debugger() {
    killed_.store(true);
    uc_emu_stop(uc_);
}

// Never reached: every port instruction is an exit, and faults before it runs.
// A port access that got past them is the engine's failure, and said so.
uint32_t EmulatedEngine::on_port_in(uc_engine*, uint32_t, int, void* self) {
    static_cast<EmulatedEngine*>(self)->port_escaped();
    return 0;
}

void EmulatedEngine::on_port_out(uc_engine*, uint32_t, int, uint32_t, void* self) {
    static_cast<EmulatedEngine*>(self)->port_escaped();
}

void EmulatedEngine::port_escaped() {
    if (stopped_) return;
    halt(HaltKind::Error);
    halt_.message = "a port instruction of the image ran past the emulator's exits";
}

bool EmulatedEngine::on_invalid_memory(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self) {
    auto* e = static_cast<EmulatedEngine*>(self);
    if (e->stopped_) return false;  // the run has ended already
    address = e->whole_address(type, address);
    // The real CPU raises no page fault at a non-canonical address but a
    // protection fault, which Linux reports without an address.
    e->halt(HaltKind::Fault, SIGSEGV, is_canonical(address) ? address : 0);
    return false;
}

// The address of a failed access, which Unicorn 2.1 reports cut to its CPU's 52
// physical address bits (2.0 whole). A fetch is at rip, or on the page after it
// for an instruction that crosses into that page, so its upper bits are rip's. A
// load's or store's stay cut: one in the upper half then reads as non-canonical,
// and is reported without its address (see emulator_cuts_data_addresses).
uint64_t EmulatedEngine::whole_address(uc_mem_type type, uint64_t reported) const {
    constexpr uint64_t PHYSICAL_BITS = (uint64_t{1} << 52) - 1;
    if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) return reported;
    uint64_t rip = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    return (rip & ~PHYSICAL_BITS) | (reported & PHYSICAL_BITS);
}

void EmulatedEngine::on_stack_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* self) {
    auto* e = static_cast<EmulatedEngine*>(self);
    e->deepest_touch_ = std::min(e->deepest_touch_, address);
}

bool emulator_was_running(uint64_t& rip) {
    bool running = g_emulating.load(std::memory_order_acquire);
    rip = running ? g_last_rip.load(std::memory_order_acquire) : 0;
    return running;
}

}  // namespace hk
