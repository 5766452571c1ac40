// The native engine: the image runs on the real CPU under ptrace. The child asks
// to be traced, executes the checked image's bytes (from a memory file, so the
// file is never read again) and is resumed with PTRACE_SYSEMU, so that every
// int 0x80 stops at its entry and is never executed by the host. Before its first
// instruction the tracer replaces the host's start-up block with the one the
// emulated engine builds, and removes every mapping but the segment and the stack,
// so that an image starts alike on both and finds nothing of the host's; and it
// finds out whether the host has the 32-bit entry that an int 0x80 stops at.
//
// Its parts: the image process (process.cpp), its way to the first instruction
// (first_instruction.cpp), the trap loop (trap_loop.cpp), the image's memory
// (memory.cpp) and the debugger's primitives (debugging.cpp).
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "debug/debug_session.h"
#include "engine/engine.h"

namespace hk {

constexpr uint8_t INT80_BYTES[2] = {0xcd, 0x80};
constexpr uint64_t PAGE_BYTES = 4096;
constexpr uint64_t RESUME_FLAG = 1 << 16;
constexpr size_t PATH_MAX_BYTES = 4096;
// The upper half of the address space is the host kernel's, its vsyscall page
// (0xffffffffff600000) included, whatever the paging depth.
constexpr uint64_t USER_HALF_END = uint64_t{1} << 63;
// The data of the image filter's SECCOMP_RET_TRACE: its stops are told from those
// of any filter the host may have put on hostkernel.
constexpr uint16_t IMAGE_FILTER_MARK = 0x1ea5;
constexpr int SECCOMP_STOP = SIGTRAP | (PTRACE_EVENT_SECCOMP << 8);
constexpr int SERVICE_STOP = SIGTRAP | 0x80;

inline uint64_t page_down(uint64_t v) { return v & ~(PAGE_BYTES - 1); }
inline uint64_t page_up(uint64_t v) { return page_down(v + PAGE_BYTES - 1); }

// A run of whole pages, [start, end).
struct PageRun {
    uint64_t start = 0, end = 0;
    bool holds(uint64_t address) const { return address >= start && address < end; }
    uint64_t size() const { return end - start; }
};

class NativeEngine final : public Engine, ImageMemory, EngineDebugTarget, RequestRegisters {
public:
    explicit NativeEngine(bool pin) : pin_(pin) {}
    ~NativeEngine() override;

    // The image process (process.cpp) and its start (first_instruction.cpp).
    Result<void> start(const ImageFile& image, const StartupArgs& args) override;
    void end() override;
    void kill_now() override;
    int cpu_time(bool thread, timespec& out) const override;
    uint64_t initial_stack_pointer() const override { return initial_sp_; }
    std::optional<bool> image_process_filtered() const override { return own_filter_; }
    std::vector<AllowedCall> host_calls() const override { return native_host_calls(pid_); }

    // The trap loop (trap_loop.cpp).
    Halt run(Server& server) override;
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
    void interrupt() override;

private:
    // A host call the tracer makes the image process run, and its result.
    struct HostCall {
        const user_regs_struct& regs;  // as the image will start: all but the call's are kept
        uint64_t site;                 // where the syscall instruction is
        int64_t result = 0;
    };

    // process.cpp
    pid_t wait_for_child(int& status);
    void forget();
    void pin_to_current_cpu();
    void restore_affinity();

    // first_instruction.cpp
    Result<void> prepare_first_instruction(const StartupArgs& args);
    Result<void> lay_startup_block(const StartupArgs& args, uint64_t top, user_regs_struct& regs);
    uint64_t stack_top(uint64_t sp);
    uint64_t stack_bottom(uint64_t sp, uint64_t top);
    bool read_name(uint64_t address, char (&text)[PATH_MAX_BYTES]);
    uint64_t word_at(uint64_t address);
    Result<void> make_start_calls(uint64_t stack_bottom, uint64_t stack_top, const user_regs_struct& regs);
    Result<void> remove_host_mappings(HostCall& call, uint64_t stack_bottom, uint64_t stack_top);
    Result<void> find_int80_entry(const user_regs_struct& regs, uint64_t site);
    bool unmap(HostCall& call, const PageRun& run);
    bool unmap_above(HostCall& call, uint64_t stack_top);
    bool host_call(HostCall& call, long nr, uint64_t arg0, uint64_t arg1);
    unsigned long event_message();

    // trap_loop.cpp
    Halt next();
    bool resume() { return write_pending_answer() && ptrace(resume_request(), pid_, nullptr, nullptr) == 0; }
    // A step runs one instruction; one that is an int 0x80 stops at its entry.
    __ptrace_request resume_request() const { return stepping() ? PTRACE_SYSEMU_SINGLESTEP : PTRACE_SYSEMU; }
    bool write_pending_answer();
    bool write_answer(const Answer& answer);
    bool poke_answered_registers(const user_regs_struct& regs);
    Halt service_stop();
    bool int80_signal_stop(Halt& s);
    bool int80_fault_at_rip();
    bool int80_before(uint64_t rip);
    Halt fault_stop(int sig);
    Halt filter_stop();
    Halt stop_at_fault(int sig);
    Halt ended(int status);
    Halt gone(const char* what);
    static Halt interrupted();
    static Halt killed_by_debugger();

    // memory.cpp
    bool page_accessible(uint64_t address, Access access);
    bool peek(uint64_t address, uint8_t (&word)[8]);
    bool poke(uint64_t address, const uint8_t (&word)[8]);
    bool in_code(uint64_t address, uint64_t size) const;

    // debugging.cpp
    bool debugging() const { return session_ && session_->attached(); }
    bool stepping() const { return session_ && session_->stepping(); }
    std::optional<DebugStop> debug_stop(int sig);
    bool set_hardware_slot(const HardwareSlot& wanted, bool on);
    bool write_debug_registers(int slot, const HardwareSlot& held);
    uint64_t dr7_with(int slot, const HardwareSlot& held) const;
    std::optional<DebugStop> watch_hit();
    bool refresh_registers();
    static uint32_t full_tag_word(const user_fpregs_struct& f);
    static uint16_t abridged_tag_word(uint32_t full);

    static constexpr clockid_t NO_CLOCK = CLOCK_REALTIME;  // a CPU clock is never this one

    // Written and read by the tracer alone: the thread that started the image
    // process, which ptrace lets no other thread trace.
    pid_t pid_ = -1;
    clockid_t image_clock_ = NO_CLOCK;
    uint64_t initial_sp_ = 0;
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
    HardwareSlots hardware_;  // DR0 to DR3 as DR7 enables them
    bool in_request_ = false;                  // stopped in a request not yet answered
    cpu_set_t saved_mask_{};
    bool pin_;
    bool pinned_ = false;

    // Written by the tracer, read by the watchdog's thread (kill_now) and the
    // debugger's (interrupt) to signal the image process: -1 from just before it
    // is reaped, so that no reused pid is ever signalled.
    std::atomic<pid_t> live_pid_{-1};
    // Set by the debugger's thread as it sends its SIGSTOP, taken by the tracer
    // when that stop comes.
    std::atomic<bool> stop_sent_{false};
};

}  // namespace hk
