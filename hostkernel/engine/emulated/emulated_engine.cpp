// The emulated engine: the image runs on a CPU emulator (Unicorn) in hostkernel's
// own process. hostkernel loads the image from its program headers and builds the
// start-up block itself; int 0x80 is a request, syscall and sysenter are faults,
// and so is any invalid memory access or instruction. The image runs at ring 3,
// so privileged instructions fault as on a real kernel. Nothing the image does
// can reach the host: there is no host process behind it at all.
#include <elf.h>
#include <signal.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "debug/debug_session.h"
#include "engine/engine.h"
#include "engine/startup_block.h"

namespace hk {
namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint32_t INT80 = 0x80;
constexpr uint32_t BREAKPOINT = 3;
constexpr uint32_t OVERFLOW_TRAP = 4;

// The page that takes the image from ring 0, where the emulator starts, to ring 3:
// above the stack, where no image can have mapped anything, and unmapped again
// before the image's first instruction.
constexpr uint64_t RING_DROP_PAGE = STACK_TOP;
constexpr uint8_t IRETQ[] = {0x48, 0xcf};
constexpr uint64_t DROP_FRAME_OFFSET = 0x800;
// The descriptor table, Linux's for a 64-bit process, entry for entry: ring 0 32-bit
// and 64-bit code (0x08, 0x10) and data (0x18); ring 3 32-bit code (0x23), data
// (0x2b) and 64-bit code (0x33); no TSS, LDT or thread-local entries (the image can
// load none of them); the CPU and node number entry (0x7b), for CPU 0. Every entry
// is marked accessed, so that a segment load never writes it. It stays mapped for
// the CPU's segment loads (a far return, a move to %ds) read-only, at a non-canonical
// address, where a real CPU lets no access through.
constexpr uint64_t DESCRIPTOR_TABLE_PAGE = 0x0000800000000000ULL;
constexpr uint64_t GDT[] = {0,
                            0x00cf9b000000ffffULL,
                            0x00af9b000000ffffULL,
                            0x00cf93000000ffffULL,
                            0x00cffb000000ffffULL,
                            0x00cff3000000ffffULL,
                            0x00affb000000ffffULL,
                            0, 0, 0, 0, 0, 0, 0, 0,
                            0x0040f50000000000ULL};
constexpr uint64_t USER_DATA_SELECTOR = 0x28 | 3;
constexpr uint64_t USER_CODE_SELECTOR = 0x30 | 3;
// The x87 control word and the SSE control register as Linux starts a process:
// every floating-point exception masked.
constexpr uint64_t X87_CONTROL_AT_START = 0x37f;
constexpr uint64_t MXCSR_AT_START = 0x1f80;
// The bits of the SSE control register the emulated CPU has, as its fxsave tells.
constexpr uint32_t MXCSR_MASK = 0xffff;
// CR4.OSFXSR and CR4.OSXMMEXCPT, as Linux sets them: fxsave and fxrstor take the SSE
// state too, and an unmasked SIMD exception is one (SIGFPE), not an invalid opcode.
constexpr uint64_t CR4_SSE_BY_THE_KERNEL = 0x600;
constexpr uint64_t USER_FLAGS = 0x202;  // interrupts on, I/O privilege 0: in, out and cli fault

// Instructions that end the run where the emulator would run them or stop in the
// wrong place: port I/O with I/O privilege 0 (the emulator runs in, out, ins and
// outs, and a stop asked for in its port hook takes effect only at the end of the
// translated block), an int to a vector whose gate the image may not use (the
// emulator raises it with rip past the instruction), a lock prefix on an instruction
// that cannot take one (the emulator runs some), int1 (the emulator has no debug trap
// for it), the invalid forms of opcode ff (the emulator aborts at some) and syscall (its hook sees rip at the instruction). Every address at which
// an instruction decodes as one of them is an exit of the emulator: the image stops
// there, before the instruction, with every register exact, and it ends as on the
// real CPU: a protection fault, an invalid opcode, the debug trap after int1, or the
// native system call with rip, rcx and r11 as the CPU's syscall leaves them.
constexpr size_t INSTRUCTION_MAX = 15;  // bytes; a longer one is the emulator's own protection fault
constexpr uint8_t LOCK_PREFIX = 0xf0;
constexpr uint8_t INT_N = 0xcd;
constexpr uint8_t INT1 = 0xf1;
constexpr uint8_t SYSCALL[] = {0x0f, 0x05};

bool is_syscall(std::span<const uint8_t> rest) { return rest.size() >= 2 && rest[0] == SYSCALL[0] && rest[1] == SYSCALL[1]; }

bool is_port_opcode(uint8_t b) { return (b >= 0x6c && b <= 0x6f) || (b >= 0xe4 && b <= 0xe7) || (b >= 0xec && b <= 0xef); }

// Linux lets ring 3 raise the breakpoint and overflow vectors and its 32-bit entry.
bool is_user_vector(uint8_t v) { return v == BREAKPOINT || v == OVERFLOW_TRAP || v == INT80; }

// The ModRM byte's fields.
constexpr uint8_t modrm_mod(uint8_t m) { return m >> 6; }
constexpr uint8_t modrm_reg(uint8_t m) { return (m >> 3) & 7; }

// The instructions a lock prefix may come on, each with a memory destination:
// add, or, adc, sbb, and, sub, xor, xchg, inc, dec, not, neg, bts, btr, btc, xadd,
// cmpxchg, cmpxchg8b and cmpxchg16b. Each is its opcode (after 0x0f if two_byte)
// with a ModRM byte whose reg field, where it extends the opcode, is in the set.
struct Lockable {
    bool two_byte;
    uint8_t opcode;
    uint8_t regs;  // a bit per reg field value allowed
};
constexpr uint8_t ANY_REG = 0xff;
constexpr Lockable LOCKABLE[] = {
    {false, 0x00, ANY_REG}, {false, 0x01, ANY_REG}, {false, 0x08, ANY_REG}, {false, 0x09, ANY_REG},
    {false, 0x10, ANY_REG}, {false, 0x11, ANY_REG}, {false, 0x18, ANY_REG}, {false, 0x19, ANY_REG},
    {false, 0x20, ANY_REG}, {false, 0x21, ANY_REG}, {false, 0x28, ANY_REG}, {false, 0x29, ANY_REG},
    {false, 0x30, ANY_REG}, {false, 0x31, ANY_REG},
    {false, 0x80, 0x7f},    {false, 0x81, 0x7f},    {false, 0x83, 0x7f},  // not /7, cmp
    {false, 0x86, ANY_REG}, {false, 0x87, ANY_REG},
    {false, 0xf6, 0x0c},    {false, 0xf7, 0x0c},                          // /2 not, /3 neg
    {false, 0xfe, 0x03},    {false, 0xff, 0x03},                          // /0 inc, /1 dec
    {true, 0xab, ANY_REG},  {true, 0xb3, ANY_REG},  {true, 0xbb, ANY_REG},
    {true, 0xba, 0xe0},                                                   // /5 bts, /6 btr, /7 btc
    {true, 0xb0, ANY_REG},  {true, 0xb1, ANY_REG},  {true, 0xc0, ANY_REG}, {true, 0xc1, ANY_REG},
    {true, 0xc7, 0x02},                                                   // /1 cmpxchg8b, cmpxchg16b
};

// Whether the instruction after the prefixes in rest may take a lock prefix.
bool takes_lock(std::span<const uint8_t> rest) {
    bool two_byte = !rest.empty() && rest[0] == 0x0f;
    size_t at = two_byte ? 1 : 0;
    if (rest.size() < at + 2) return false;
    uint8_t opcode = rest[at], modrm = rest[at + 1];
    if (modrm_mod(modrm) == 3) return false;  // a register destination
    return std::any_of(std::begin(LOCKABLE), std::end(LOCKABLE), [&](const Lockable& l) {
        return l.two_byte == two_byte && l.opcode == opcode && (l.regs >> modrm_reg(modrm) & 1);
    });
}

// The invalid forms of opcode ff that the emulator gets wrong: a far call or jump
// (ff /3, ff /5) with a register operand, at which its code generator aborts, and
// ff /7, which it takes for a protection fault.
bool is_invalid_ff_form(std::span<const uint8_t> rest) {
    if (rest.size() < 2 || rest[0] != 0xff) return false;
    uint8_t reg = modrm_reg(rest[1]);
    return reg == 7 || (modrm_mod(rest[1]) == 3 && (reg == 3 || reg == 5));
}

// The bytes that decide a lock prefix's fault: the opcode, with its escape byte.
size_t opcode_bytes(std::span<const uint8_t> rest) { return !rest.empty() && rest[0] == 0x0f ? 2 : 1; }

// The length of what follows the prefixes of an instruction that faults before it
// runs (the opcode, and its immediate byte); 0 for any other instruction. int1
// (icebp) is one: the emulator does not raise its debug trap.
size_t faulting_opcode_length(std::span<const uint8_t> rest, bool locked) {
    if (rest.empty()) return 0;
    if (locked && !takes_lock(rest)) return opcode_bytes(rest);
    if (is_invalid_ff_form(rest)) return 2;
    if (is_port_opcode(rest[0])) return rest[0] >= 0xe4 && rest[0] <= 0xe7 ? 2 : 1;
    if (rest[0] == INT_N && rest.size() >= 2 && !is_user_vector(rest[1])) return 2;
    if (rest[0] == INT1) return 1;
    if (is_syscall(rest)) return sizeof SYSCALL;
    return 0;
}

// Legacy prefixes and REX, which may come in any order before the opcode.
bool is_prefix(uint8_t b) {
    switch (b) {
        case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0x66: case 0x67:
        case LOCK_PREFIX: case 0xf2: case 0xf3: return true;
        default: return (b & 0xf0) == 0x40;
    }
}

// The number of prefix bytes of the instruction that starts bytes, where it is one
// of at most INSTRUCTION_MAX bytes that faults before it runs; else nothing.
std::optional<size_t> faulting_prefixes(std::span<const uint8_t> bytes) {
    size_t n = 0;
    bool locked = false;
    for (; n < bytes.size() && n < INSTRUCTION_MAX && is_prefix(bytes[n]); n++) locked |= bytes[n] == LOCK_PREFIX;
    size_t opcode = faulting_opcode_length(bytes.subspan(n), locked);
    if (opcode == 0 || n + opcode > INSTRUCTION_MAX) return std::nullopt;
    return n;
}

// Whether such an instruction starts at offset of code.
bool faulting_instruction_at(std::span<const uint8_t> code, size_t offset) {
    return faulting_prefixes(code.subspan(offset, std::min(INSTRUCTION_MAX, code.size() - offset))).has_value();
}

// Whether bits 63 to 47 of an address are all equal, as a 64-bit CPU with 48-bit
// addresses requires of every address it accesses.
bool is_canonical(uint64_t address) { return static_cast<uint64_t>(static_cast<int64_t>(address << 16) >> 16) == address; }

uint64_t page_down(uint64_t v) { return v & ~(PAGE - 1); }
uint64_t page_up(uint64_t v) { return (v + PAGE - 1) & ~(PAGE - 1); }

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
// and the last rip the engine knew (where a run or a request began or the
// debugger stopped). Lock-free atomics, written by the thread that runs the image
// and read by its signal handler: program order is all it needs, so the stores
// at every request are plain release stores, never a full fence.
std::atomic<bool> g_emulating{false};
std::atomic<uint64_t> g_last_rip{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

void note_rip(uint64_t rip) { g_last_rip.store(rip, std::memory_order_release); }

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

// Host memory that the emulator uses as the image's own: hostkernel reads and
// writes it directly. Reserved, not committed, until the image touches it.
class HostPages {
public:
    explicit HostPages(size_t size)
        : size_(size), bytes_(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~HostPages() {
        if (valid()) munmap(bytes_, size_);
    }
    HostPages(HostPages&& other) noexcept : size_(other.size_), bytes_(other.bytes_) { other.bytes_ = MAP_FAILED; }
    HostPages& operator=(HostPages&&) = delete;
    bool valid() const { return bytes_ != MAP_FAILED; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(bytes_); }

private:
    size_t size_;
    void* bytes_;
};

// One mapping of the image's memory: its addresses, the image's access, and the
// host memory behind it.
struct Region {
    uint64_t start, end;
    uint32_t prot;
    HostPages pages;
    bool holds(uint64_t address) const { return address >= start && address < end; }
};

// What the image gets from a request: its number, the argument registers in the, the stack pointer.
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
class EmulatedEngine final : public Engine, ImageMemory, EngineDebugTarget, RequestRegisters {
public:
    explicit EmulatedEngine(bool track_stack) : track_stack_(track_stack) {}
    ~EmulatedEngine() override {
        if (uc_) uc_close(uc_);
    }

    bool start(const ImageFile& image, const StartupArgs& args, std::string& error) override {
        if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc_) != UC_ERR_OK) {
            uc_ = nullptr;
            error = "the CPU emulator could not be started";
            return false;
        }
        if (!load(image, error) || !build_stack(args, error) || !add_hooks(error) || !enter_ring3(error))
            return false;
        // Beyond the file's bytes the segment holds zeros, where no such instruction starts.
        uint64_t file_start = image.segment.p_vaddr;
        if (uc_ctl_exits_enable(uc_) != UC_ERR_OK || !set_fault_exits(file_start, file_start + image.segment.p_filesz)) {
            error = "the CPU emulator refused the exits at the image's faulting instructions";
            return false;
        }
        live_uc_.store(uc_);
        return true;
    }

    // Requests are served inside the interrupt hook: the emulator is started once.
    Halt run(Server& server) override {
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

    Registers request_registers() override {
        Registers r;
        read_registers(r);
        return r;
    }

    ImageMemory& memory() override { return *this; }
    EngineDebugTarget* debug() override { return this; }

    bool read(uint64_t address, std::span<uint8_t> out) override {
        if (out.empty()) return true;
        const uint8_t* from = host_bytes(address, out.size(), UC_PROT_READ);
        if (from) std::memcpy(out.data(), from, out.size());
        return from != nullptr;
    }

    bool write(uint64_t address, std::span<const uint8_t> bytes) override {
        if (bytes.empty()) return true;
        uint8_t* to = host_bytes(address, bytes.size(), UC_PROT_WRITE);
        if (to) std::memcpy(to, bytes.data(), bytes.size());
        return to != nullptr;
    }

    // From the mapping table: the regions from address on, as far as each lets.
    uint64_t accessible_prefix(uint64_t address, uint64_t count, Access access) override {
        uint32_t prot = access == Access::Write ? UC_PROT_READ | UC_PROT_WRITE : UC_PROT_READ;
        uint64_t done = 0;
        while (done < count) {
            uint64_t at = address + done;
            if (at < address) break;
            const Region* r = region_at(at);
            if (!r || (r->prot & prot) != prot) break;
            done += std::min<uint64_t>(r->end - at, count - done);
        }
        return done;
    }

    void end() override {}

    void kill_now() override {
        killed_.store(true);
        if (uc_engine* uc = live_uc_.load()) uc_emu_stop(uc);
    }

    uint64_t initial_stack_pointer() const override { return initial_sp_; }
    uint64_t deepest_stack_byte() const override { return track_stack_ ? deepest_touch_ : 0; }

    // A hook before every instruction of the image's segment sees steps,
    // breakpoints and interrupts; none of them changes the image's memory.
    bool attach(DebugSession& session) override {
        const Region& code = regions_.front();
        uc_hook h;
        if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), this, code.start,
                        code.end - 1) != UC_ERR_OK)
            return false;
        uc_ctl_remove_cache(uc_, code.start, code.end);  // blocks translated before the hook lack it
        session_ = &session;
        return true;
    }

    bool read_cpu(CpuState& c) override {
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
    bool write_cpu(const CpuState& c) override {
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
    bool write_any(uint64_t address, std::span<const uint8_t> bytes) override {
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
        uc_ctl_remove_cache(uc_, from, address + bytes.size());
        uint64_t rip = 0;
        uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
        uc_reg_write(uc_, UC_X86_REG_RIP, &rip);
        rip_written_ = true;
        return true;
    }

    // Both kinds are the instruction hook's: only addresses in the code segment.
    bool set_breakpoint(uint64_t address, BreakKind kind, bool on) override {
        if (!on) {
            breakpoints_.erase(address);
            return true;
        }
        const Region* r = region_at(address);
        if (!r || !(r->prot & UC_PROT_EXEC)) return false;
        breakpoints_[address] = kind;
        return true;
    }

    // The instruction hook takes the interrupt from the session.
    void interrupt() override {}

    // After a stop outside the instruction hook, and after a stop at which rip
    // moved or was written, the instruction at rip has not run yet: the hook lets
    // it run once without stopping there.
    void resumed() override {
        uint64_t rip = 0;
        uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
        if (!in_instruction_hook_ || rip != hook_address_ || rip_written_) {
            let_run_once_ = true;
            let_run_at_ = rip;
        }
        rip_written_ = false;
    }

private:
    // Host memory mapped into the emulator at start with the image's access prot;
    // false when either refuses.
    bool map_region(uint64_t start, uint64_t end, uint32_t prot) {
        HostPages pages(end - start);
        if (!pages.valid() || uc_mem_map_ptr(uc_, start, end - start, prot, pages.bytes()) != UC_ERR_OK) return false;
        regions_.push_back({start, end, prot, std::move(pages)});
        return true;
    }

    // The one segment, read+execute at its address, checked by read_image_file.
    bool load(const ImageFile& image, std::string& error) {
        const Elf64_Phdr& ph = image.segment;
        uint64_t start = page_down(ph.p_vaddr);
        uint64_t end = page_up(ph.p_vaddr + ph.p_memsz);
        if (!map_region(start, end, UC_PROT_READ | UC_PROT_EXEC)) {
            error = "the image's segment cannot be mapped";
            return false;
        }
        std::memcpy(regions_.back().pages.bytes() + (ph.p_vaddr - start), image.bytes.data() + ph.p_offset,
                    ph.p_filesz);
        uint64_t entry = image.header.e_entry;
        uc_reg_write(uc_, UC_X86_REG_RIP, &entry);
        return true;
    }

    // An 8 MiB stack ending at STACK_TOP, with the start-up block at its top.
    bool build_stack(const StartupArgs& args, std::string& error) {
        uint64_t base = STACK_TOP - STACK_SIZE;
        StartupBlock block = startup_block(STACK_TOP, args);
        if (!map_region(base, STACK_TOP, UC_PROT_READ | UC_PROT_WRITE)) {
            error = "the image's stack cannot be mapped";
            return false;
        }
        std::memcpy(regions_.back().pages.bytes() + (block.sp - base), block.bytes.data(), block.bytes.size());
        uc_reg_write(uc_, UC_X86_REG_RSP, &block.sp);
        initial_sp_ = block.sp;
        deepest_touch_ = block.sp;
        return true;
    }

    // Runs the image until it reaches address until (0: until a hook stops it);
    // once the exits are set, until a hook stops it or the image reaches one.
    // A count of instructions would cost a flush of every translated block later.
    uc_err emulate(uint64_t from, uint64_t until) {
        EmulatingImage emulating(from);
        return uc_emu_start(uc_, from, until, 0, 0);
    }

    // Runs one iretq from a scratch page, which loads ring 3 code and stack
    // segments and lands at the image's entry with its own stack pointer.
    bool enter_ring3(std::string& error) {
        uint64_t entry = 0, sp = 0;
        uc_reg_read(uc_, UC_X86_REG_RIP, &entry);
        uc_reg_read(uc_, UC_X86_REG_RSP, &sp);
        const uint64_t frame[] = {entry, USER_CODE_SELECTOR, USER_FLAGS, sp, USER_DATA_SELECTOR};
        uint64_t frame_at = RING_DROP_PAGE + DROP_FRAME_OFFSET;
        uc_x86_mmr gdtr{0, DESCRIPTOR_TABLE_PAGE, sizeof GDT - 1, 0};
        bool ok = uc_mem_map(uc_, DESCRIPTOR_TABLE_PAGE, PAGE, UC_PROT_READ) == UC_ERR_OK &&
                  uc_mem_map(uc_, RING_DROP_PAGE, PAGE, UC_PROT_ALL) == UC_ERR_OK &&
                  uc_mem_write(uc_, RING_DROP_PAGE, IRETQ, sizeof IRETQ) == UC_ERR_OK &&
                  uc_mem_write(uc_, gdtr.base, GDT, sizeof GDT) == UC_ERR_OK &&
                  uc_mem_write(uc_, frame_at, frame, sizeof frame) == UC_ERR_OK &&
                  uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr) == UC_ERR_OK &&
                  uc_reg_write(uc_, UC_X86_REG_RSP, &frame_at) == UC_ERR_OK &&
                  emulate(RING_DROP_PAGE, entry) == UC_ERR_OK;
        uint64_t cs = 0, rip = 0;
        uc_reg_read(uc_, UC_X86_REG_CS, &cs);
        uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
        // The block that stopped at the entry is dropped, or the image would stop there again.
        ok = ok && uc_mem_unmap(uc_, RING_DROP_PAGE, PAGE) == UC_ERR_OK &&
             uc_ctl_remove_cache(uc_, entry, entry + 1) == UC_ERR_OK && cs == USER_CODE_SELECTOR && rip == entry;
        uint64_t cr4 = 0;
        ok = ok && uc_reg_read(uc_, UC_X86_REG_CR4, &cr4) == UC_ERR_OK;
        cr4 |= CR4_SSE_BY_THE_KERNEL;
        ok = ok && uc_reg_write(uc_, UC_X86_REG_CR4, &cr4) == UC_ERR_OK;
        ok = ok && uc_reg_write(uc_, UC_X86_REG_FPCW, &X87_CONTROL_AT_START) == UC_ERR_OK &&
             uc_reg_write(uc_, UC_X86_REG_MXCSR, &MXCSR_AT_START) == UC_ERR_OK;
        if (!ok) error = "the CPU emulator cannot run the image at ring 3";
        return ok;
    }

    // The exits at the code segment's faulting instructions, the only code the image
    // has: it cannot write it, and a debugger's write sets them again.
    // Looked for again from address from to address to, where the code changed.
    bool set_fault_exits(uint64_t from, uint64_t to) {
        const Region& code = regions_.front();
        std::span<const uint8_t> bytes(code.pages.bytes(), code.end - code.start);
        to = std::min(to, code.end);
        fault_exits_.erase(fault_exits_.lower_bound(from), fault_exits_.lower_bound(to));
        for (uint64_t at = from; at < to; at++)
            if (faulting_instruction_at(bytes, at - code.start)) fault_exits_.insert(at);
        std::vector<uint64_t> exits(fault_exits_.begin(), fault_exits_.end());
        return uc_ctl_set_exits(uc_, exits.data(), exits.size()) == UC_ERR_OK;
    }

    bool at_fault_exit() {
        uint64_t rip = 0;
        uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
        return fault_exits_.count(rip) != 0;
    }

    // The image stopped before a faulting instruction: a debugger's step or
    // breakpoint there stops first (it may move rip away); then the instruction
    // faults as on a real CPU: a lock prefix or an invalid form of ff makes it
    // invalid, int1 is the debug trap after it, else it is a protection fault.
    void faulting_instruction_reached() {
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

    bool add_hooks(std::string& error) {
        uc_hook h;
        bool ok = uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0) == UC_ERR_OK &&
                  uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_native_call), this, 1, 0,
                              UC_X86_INS_SYSCALL) == UC_ERR_OK &&
                  uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_native_call), this, 1, 0,
                              UC_X86_INS_SYSENTER) == UC_ERR_OK &&
                  uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_port_in), this, 1, 0, UC_X86_INS_IN) ==
                      UC_ERR_OK &&
                  uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_port_out), this, 1, 0,
                              UC_X86_INS_OUT) == UC_ERR_OK &&
                  uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0) ==
                      UC_ERR_OK;
        // Any memory hook makes the emulator keep rip exact at every access, which a
        // fault's report needs; this one watches a page that is never mapped again.
        if (ok && !track_stack_)
            ok = uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_no_access),
                             this, RING_DROP_PAGE, RING_DROP_PAGE) == UC_ERR_OK;
        if (ok && track_stack_)
            ok = uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_stack_access),
                             this, STACK_TOP - STACK_SIZE, STACK_TOP - 1) == UC_ERR_OK;
        if (!ok) error = "the CPU emulator refused a hook";
        return ok;
    }

    void read_registers(Registers& r) {
        uint64_t values[REGISTER_COUNT] = {};
        void* slots[REGISTER_COUNT];
        for (size_t i = 0; i < REGISTER_COUNT; i++) slots[i] = &values[i];
        uc_reg_read_batch(uc_, const_cast<int*>(REGISTER_IDS), slots, static_cast<int>(REGISTER_COUNT));
        r = Registers{values[0], values[1], values[2],  values[3],  values[4],  values[5],  values[6],
                      values[7], values[8], values[9],  values[10], values[11], values[12], values[13],
                      values[14], values[15], values[16], values[17], values[0]};
    }

    Request read_request() {
        uint64_t values[REQUEST_COUNT] = {};
        void* slots[REQUEST_COUNT];
        for (size_t i = 0; i < REQUEST_COUNT; i++) slots[i] = &values[i];
        uc_reg_read_batch(uc_, const_cast<int*>(REQUEST_IDS), slots, static_cast<int>(REQUEST_COUNT));
        note_rip(values[8]);
        return Request{values[0], {values[1], values[2], values[3], values[4], values[5], values[6]}, values[7], this};
    }

    // rax alone, or with every other register the trap may change: one write either way.
    void write_answer(const Answer& answer) {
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

    void halt(HaltKind kind, int signal = 0, uint64_t address = 0) {
        halt_.kind = kind;
        halt_.signal = signal;
        halt_.address = address;
        read_registers(halt_.regs);
        stopped_ = true;
        uc_emu_stop(uc_);
    }

    static void on_interrupt(uc_engine*, uint32_t vector, void* self) {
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
    void serve_request() {
        if (session_) {
            uint64_t nr = 0;
            uc_reg_read(uc_, UC_X86_REG_RAX, &nr);
            if (!session_->request_entry(nr)) return ended_by_debugger();
            if (killed_.load()) return;
        }
        std::optional<Answer> answer = server_->serve(read_request());
        if (session_ && session_->ended()) return ended_by_debugger();  // in the request's pause
        if (answer) write_answer(*answer);
        if (answer && session_ && !session_->request_return()) return ended_by_debugger();
        if (answer) return;
        halt_ = Halt{};
        halt_.kind = HaltKind::Request;
        stopped_ = true;
        uc_emu_stop(uc_);
    }

    void ended_by_debugger() {
        killed_.store(true);
        uc_emu_stop(uc_);
    }

    static void on_instruction(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<EmulatedEngine*>(self)->at_instruction(address);
    }

    // Before each instruction while a debugger is attached. The emulator forgets
    // a stop asked for in the hook in which the debugger moved rip, and goes on
    // at the new rip: a run that has ended is stopped again here, before anything
    // there runs.
    void at_instruction(uint64_t address) {
        note_rip(address);
        if (stopped_ || killed_.load()) {
            uc_emu_stop(uc_);
            return;
        }
        if (!session_ || !session_->attached()) return;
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
            stop.event = DebugEvent::Breakpoint;
            stop.breakpoint = b->second;
        } else {
            return;
        }
        in_instruction_hook_ = true;
        hook_address_ = address;
        bool on = session_->at_stop(stop);
        in_instruction_hook_ = false;
        if (!on) ended_by_debugger();
    }

    // For a sysenter (a syscall is an exit, and never gets here).
    static void on_native_call(uc_engine*, void* self) { static_cast<EmulatedEngine*>(self)->halt(HaltKind::NativeSyscall); }

    // Never reached: every port instruction is an exit, and faults before it runs.
    // A port access that got past them is the engine's failure, and said so.
    static uint32_t on_port_in(uc_engine*, uint32_t, int, void* self) {
        static_cast<EmulatedEngine*>(self)->port_escaped();
        return 0;
    }
    static void on_port_out(uc_engine*, uint32_t, int, uint32_t, void* self) {
        static_cast<EmulatedEngine*>(self)->port_escaped();
    }
    void port_escaped() {
        if (stopped_) return;
        halt(HaltKind::Error);
        halt_.message = "a port instruction of the image ran past the emulator's exits";
    }

    static bool on_invalid_memory(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self) {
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
    uint64_t whole_address(uc_mem_type type, uint64_t reported) const {
        constexpr uint64_t PHYSICAL_BITS = (uint64_t{1} << 52) - 1;
        if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) return reported;
        uint64_t rip = 0;
        uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
        return (rip & ~PHYSICAL_BITS) | (reported & PHYSICAL_BITS);
    }

    static void on_no_access(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}

    static void on_stack_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* self) {
        auto* e = static_cast<EmulatedEngine*>(self);
        e->deepest_touch_ = std::min(e->deepest_touch_, address);
    }

    const Region* region_at(uint64_t address) const {
        for (const auto& r : regions_)
            if (r.holds(address)) return &r;
        return nullptr;
    }

    // The host bytes behind size bytes from address, where one region holds them
    // all and lets prot; else null.
    uint8_t* host_bytes(uint64_t address, size_t size, uint32_t prot) const {
        uint64_t last = address + size - 1;
        const Region* r = region_at(address);
        if (last < address || !r || !r->holds(last) || (r->prot & prot) != prot) return nullptr;
        return r->pages.bytes() + (address - r->start);
    }

    uc_engine* uc_ = nullptr;
    Server* server_ = nullptr;
    DebugSession* session_ = nullptr;
    std::map<uint64_t, BreakKind> breakpoints_;
    bool let_run_once_ = false;
    uint64_t let_run_at_ = 0;
    bool rip_written_ = false;  // at this stop, though to the value it had
    bool in_instruction_hook_ = false;  // the session was asked from the hook, at hook_address_
    uint64_t hook_address_ = 0;
    bool track_stack_;
    std::vector<Region> regions_;
    std::set<uint64_t> fault_exits_;
    Halt halt_;
    bool stopped_ = false;
    uint64_t initial_sp_ = 0;
    uint64_t deepest_touch_ = 0;
    std::atomic<bool> killed_{false};
    std::atomic<uc_engine*> live_uc_{nullptr};  // for the watchdog: set once the image is loaded
};

}  // namespace

std::unique_ptr<Engine> make_emulated_engine(bool track_stack) { return std::make_unique<EmulatedEngine>(track_stack); }

EngineKind default_engine() { return EngineKind::Emulated; }

bool emulator_cuts_data_addresses() {
    unsigned int major = 0, minor = 0;
    uc_version(&major, &minor);
    return major > 2 || (major == 2 && minor >= 1);
}

bool emulator_was_running(uint64_t& rip) {
    bool running = g_emulating.load(std::memory_order_acquire);
    rip = running ? g_last_rip.load(std::memory_order_acquire) : 0;
    return running;
}

}  // namespace hk
