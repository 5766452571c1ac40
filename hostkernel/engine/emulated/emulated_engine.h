// The emulated engine: the image runs on a CPU emulator (Unicorn) in hostkernel's
// own process. hostkernel loads the image from its program headers and builds the
// start-up block itself; int 0x80 is a request, syscall and sysenter are faults,
// and so is any invalid memory access or instruction. The image runs at ring 3,
// so privileged instructions fault as on a real kernel. Nothing the image does
// can reach the host: there is no host process behind it at all.
//
// Its parts: the emulator's set-up (set_up.cpp), the run and its hooks
// (trap_loop.cpp), the instructions that must fault before the emulator runs them
// (faulting_instructions.cpp), the image's memory (memory.cpp) and the debugger's
// primitives (debugging.cpp).
#pragma once

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "debug/debug_session.h"
#include "engine/engine.h"

namespace hk {

constexpr uint64_t PAGE = 0x1000;

// For a crash handler (emulator_was_running): the rip the image has reached.
void note_rip(uint64_t rip);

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

class EmulatedEngine final : public Engine, ImageMemory, EngineDebugTarget, RequestRegisters {
public:
    explicit EmulatedEngine(bool track_stack) : track_stack_(track_stack) {}
    ~EmulatedEngine() override;

    // The emulator's set-up (set_up.cpp).
    Result<void> start(const ImageFile& image, const StartupArgs& args) override;
    void end() override {}
    uint64_t initial_stack_pointer() const override { return initial_sp_; }
    uint64_t deepest_stack_byte() const override { return track_stack_ ? deepest_touch_ : 0; }
    // The emulator runs inside hostkernel, on hostkernel's memory calls: none of its own.
    std::vector<AllowedCall> host_calls() const override { return {}; }

    // The run (trap_loop.cpp).
    Halt run(Server& server) override;
    void kill_now() override;
    Registers request_registers() override;

    // The image's memory (memory.cpp).
    ImageMemory& memory() override { return *this; }
    bool read(uint64_t address, std::span<uint8_t> out) override;
    bool write(uint64_t address, std::span<const uint8_t> bytes) override;
    uint64_t accessible_prefix(uint64_t address, uint64_t count, Access access) override;

    // The debugger's primitives (debugging.cpp).
    EngineDebugTarget* debug() override { return this; }
    bool attach(DebugSession& session) override;
    bool read_cpu(CpuState& c) override;
    bool write_cpu(const CpuState& c) override;
    bool write_any(uint64_t address, std::span<const uint8_t> bytes) override;
    bool set_breakpoint(uint64_t address, BreakKind kind, bool on) override;
    bool set_watchpoint(const Watchpoint& watch, bool on) override;
    // The instruction hook takes the interrupt from the session.
    void interrupt() override {}
    void resumed() override;

private:
    // set_up.cpp
    bool map_region(uint64_t start, uint64_t end, uint32_t prot);
    Result<void> load(const ImageFile& image);
    Result<void> build_stack(const StartupArgs& args);
    Result<void> enter_ring3();
    Result<void> add_hooks();

    // trap_loop.cpp
    uc_err emulate(uint64_t from, uint64_t until);
    bool set_fault_exits(uint64_t from, uint64_t to);
    bool at_fault_exit();
    void faulting_instruction_reached();
    void read_registers(Registers& r);
    Request read_request();
    void write_answer(const Answer& answer);
    void halt(HaltKind kind, int signal = 0, uint64_t address = 0);
    void serve_request();
    void ended_by_debugger();
    void port_escaped();
    uint64_t whole_address(uc_mem_type type, uint64_t reported) const;
    static void on_interrupt(uc_engine*, uint32_t vector, void* self);
    // For a sysenter (a syscall is an exit, and never gets here).
    static void on_native_call(uc_engine*, void* self) { static_cast<EmulatedEngine*>(self)->halt(HaltKind::NativeSyscall); }
    static uint32_t on_port_in(uc_engine*, uint32_t, int, void* self);
    static void on_port_out(uc_engine*, uint32_t, int, uint32_t, void* self);
    static bool on_invalid_memory(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self);
    static void on_no_access(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}
    static void on_stack_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* self);

    // memory.cpp
    const Region* region_at(uint64_t address) const;
    uint8_t* host_bytes(uint64_t address, size_t size, uint32_t prot) const;

    // debugging.cpp
    static void on_instruction(uc_engine*, uint64_t address, uint32_t, void* self);
    void at_instruction(uint64_t address);
    bool stop_in_hook(uint64_t address, const DebugStop& stop);
    bool look_on_after_watch(uint64_t address);
    static void on_watched_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self);
    void drop_translations(uint64_t from, uint64_t to);
    bool number_hardware_slot(const HardwareSlot& wanted, bool on);

    // Written and read by the thread that runs the image, alone: the emulator
    // calls every hook on it, and the run's requests are served there.
    uc_engine* uc_ = nullptr;
    Server* server_ = nullptr;
    bool track_stack_;
    std::vector<Region> regions_;
    std::set<uint64_t> fault_exits_;
    Halt halt_;
    bool stopped_ = false;  // halt_ holds how the run ended
    uint64_t initial_sp_ = 0;
    uint64_t deepest_touch_ = 0;
    // Stepping, on the same thread. While a debugger is attached the instruction
    // hook runs before each instruction of the code segment and stops there for
    // an interrupt taken from the session, for a step while the session steps,
    // or at a breakpoint. A stop leaves the image before the instruction at rip,
    // which must then run once without stopping there again: after a stop outside
    // the hook (a request's entry or return, its pause) and after one in the hook
    // at which rip moved or was written, the hook lets the instruction at
    // let_run_at_ run once (let_run_once_; an interrupt still stops it). Any
    // other stop in the hook leaves the emulator to finish that instruction. A
    // step over an int 0x80 ends after its answer, outside the hook, and the
    // next step is the instruction after it.
    DebugSession* session_ = nullptr;
    std::map<uint64_t, unsigned> breakpoints_;  // the kinds set at each address, a bit per kind
    bool let_run_once_ = false;
    uint64_t let_run_at_ = 0;
    bool rip_written_ = false;          // at this stop, though to the value it had
    bool in_instruction_hook_ = false;  // the session was asked from the hook, at hook_address_
    uint64_t hook_address_ = 0;
    // Watchpoints: a memory hook over each watched range, there only while it is
    // watched. An access noted by one is reported before the next instruction,
    // after the access, as the CPU's data breakpoint is. The slots that hardware
    // breakpoints and watchpoints hold, numbered as on the native engine, and the
    // slot of the watchpoint that the instruction run last hit.
    std::map<Watchpoint, uc_hook> watch_hooks_;
    HardwareSlots hardware_;
    std::optional<int> watch_hit_;

    // Set by the watchdog's thread (kill_now) or by this one when the debugger
    // ends the run; read here by the loop and the hooks.
    std::atomic<bool> killed_{false};
    // Set here once the image is loaded; read by the watchdog's thread to stop
    // the emulator.
    std::atomic<uc_engine*> live_uc_{nullptr};
};

}  // namespace hk
