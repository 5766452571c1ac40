// The part that runs the image's instructions, behind one protocol: the engine runs
// the image and hands every service request to the server above it, which answers
// it, and says how the image stopped; it gives the image's memory, its CPU clock
// and, where it can stop the image for a debugger, the primitives for that.
// Everything above it (services, console, file systems, trace, faults) is shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "abi/scratch.h"
#include "engine/cpu_clock.h"
#include "engine/debug_target.h"
#include "engine/image_file.h"
#include "engine/image_memory.h"
#include "engine/startup_block.h"
#include "host/seccomp_filter.h"
#include "result.h"

namespace hk {

// The registers a fault report shows.
struct Registers {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, eflags, orig_rax;
};

enum class HaltKind {
    Request,        // the server ended the run at this int 0x80 request
    NativeSyscall,  // a syscall/sysenter instruction: never executed
    Fault,          // a fatal signal (signal, address)
    Killed,         // the image died of a signal outside our control (signal)
    Exited,         // the image process exited by itself (exit_status)
    Error,          // the engine itself failed (message)
};

// How the image halted: the end of its run. An engine's own failure is a fixed message and
// the errno that came with it (0: none).
struct Halt {
    HaltKind kind = HaltKind::Error;
    Registers regs{};
    int signal = 0;
    int exit_status = 0;
    uint64_t address = 0;
    const char* message = "";
    int error_number = 0;
};

// Every register as the request being served found them, for a report.
class RequestRegisters {
public:
    virtual ~RequestRegisters() = default;
    virtual Registers request_registers() = 0;
};

// What a service request brings: its number (rax), the six argument registers in
// the order of the calling convention (rdi, rsi, rdx, r10, r8, r9), and the stack
// pointer. The engine reads no more per trap; the whole set only for a report,
// from all.
struct Request {
    uint64_t nr = 0;
    std::array<uint64_t, 6> args{};
    uint64_t rsp = 0;
    RequestRegisters* all = nullptr;
};

// What the image gets back from a request: the result in rax and, unless the
// registers are kept, the values the trap leaves in the others it may change.
struct Answer {
    int64_t result = 0;
    std::optional<Scratch> scratch;
};

// Answers the image's requests.
class Server {
public:
    virtual ~Server() = default;
    // The answer for the image, or nothing when the run ends with this request.
    virtual std::optional<Answer> serve(const Request& request) = 0;
};

// Runs the image alone; it is the image's CPU clock too.
class Engine : public CpuClock {
public:
    // Loads the checked image, lays its start-up block and stops before its first
    // instruction.
    virtual Result<void> start(const ImageFile& image, const StartupArgs& args) = 0;
    // Runs the image, handing every request to server and going on with its answer,
    // until the server ends the run or the image stops for anything else.
    virtual Halt run(Server& server) = 0;
    // Kills the image, if it still runs, and reaps it.
    virtual void end() = 0;
    // For the watchdog: stops the image at once from any thread.
    virtual void kill_now() = 0;
    virtual ImageMemory& memory() = 0;
    // Null where the engine cannot stop the image for a debugger.
    virtual EngineDebugTarget* debug() = 0;
    // The stack pointer the image started with.
    virtual uint64_t initial_stack_pointer() const = 0;
    // The lowest stack address the image ever read or wrote, where the engine can
    // see every access (0 where it cannot).
    virtual uint64_t deepest_stack_byte() const { return 0; }
    // Where the image runs in a host process of its own: whether that process's
    // own seccomp filter holds, which stops the host calls that no tracer sees
    // (the host's vsyscall page). Nothing where the image runs inside hostkernel.
    virtual std::optional<bool> image_process_filtered() const { return std::nullopt; }
    // The host calls that the started engine makes beyond hostkernel's own, each with
    // why and held to the forms it makes, for the confinement's call list.
    virtual std::vector<AllowedCall> host_calls() const = 0;
};

// pin_cpu: tracer and image share the tracer's CPU (a trap then costs far less).
std::unique_ptr<Engine> make_native_engine(bool pin_cpu = true);
// The native engine's host calls (its host_calls) with image the image process.
std::vector<AllowedCall> native_host_calls(pid_t image);
// track_stack: watch every stack access to report the deepest byte touched (slower).
// Null when hostkernel was built without the CPU emulator.
std::unique_ptr<Engine> make_emulated_engine(bool track_stack);

// For a crash handler: true when hostkernel failed while the CPU emulator ran the
// image's instructions (not while a request was served), with the last rip the
// engine noted there (where the emulator last started, the last request, the last
// instruction a debugger watched): read from atomics, never from the emulator,
// which may be what failed. Safe to call from a signal handler.
bool emulator_was_running(uint64_t& rip);
// Whether the CPU emulator library keeps only the low 52 bits of a load's or store's
// address (Unicorn 2.1): such an access in the upper half or at a non-canonical
// address faults without its address, or reaches the image's memory that those bits
// name, where the real CPU faults.
bool emulator_cuts_data_addresses();

enum class EngineKind { Native, Emulated };

// The emulated engine where hostkernel has it (a trap costs a fraction of a
// microsecond there, against many microseconds under ptrace), else the native one.
EngineKind default_engine();

}  // namespace hk
