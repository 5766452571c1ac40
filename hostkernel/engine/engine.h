// The part that runs the image's instructions. Everything above it (services,
// console, file systems, trace, faults) is shared by every engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace hk {

// The registers a request or a fault report needs.
struct Registers {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, eflags, orig_rax;
};

enum class StopKind {
    Request,        // an int 0x80 service request; regs hold it
    NativeSyscall,  // a syscall/sysenter instruction: never executed
    Fault,          // a fatal signal (signal, address)
    Killed,         // the image died of a signal outside our control
    Exited,         // the image process exited by itself
    Error,          // the engine itself failed (message)
};

struct Stop {
    StopKind kind = StopKind::Error;
    Registers regs{};
    int signal = 0;
    uint64_t address = 0;
    std::string message;
};

class Engine {
public:
    virtual ~Engine() = default;
    // Loads the image and stops before its first instruction; false with a message.
    virtual bool start(const std::string& image_path, std::string& error) = 0;
    // Resumes the image (answering the last request with the result set by
    // answer()) and waits for its next stop.
    virtual Stop next() = 0;
    // The result of the request that the last Stop reported.
    virtual void answer(int64_t result) = 0;
    // Whole transfers or nothing; false when any byte is not accessible.
    virtual bool read_memory(uint64_t address, std::span<uint8_t> out) = 0;
    virtual bool write_memory(uint64_t address, std::span<const uint8_t> bytes) = 0;
    // Kills the image, if it still runs, and reaps it.
    virtual void end() = 0;
    // For the watchdog: stops the image at once from any thread.
    virtual void kill_now() = 0;
    // The stack pointer the image started with.
    virtual uint64_t initial_stack_pointer() const = 0;
    // Engines that can answer a request where it arises, without leaving the
    // image, say so; run_serving then calls serve for every request and goes on
    // with the result it returns, until serve returns nothing (the run ends) or
    // the image stops for anything but a request. That stop is returned.
    using Server = std::function<std::optional<int64_t>(const Stop&)>;
    virtual bool serves_in_place() const { return false; }
    virtual Stop run_serving(const Server&) { return next(); }
    // The lowest stack address the image ever read or wrote, where the engine can
    // see every access (0 where it cannot).
    virtual uint64_t deepest_stack_byte() const { return 0; }
};

// pin_cpu: tracer and image share the tracer's CPU (a trap then costs far less).
std::unique_ptr<Engine> make_native_engine(bool pin_cpu = true);
// track_stack: watch every stack access to report the deepest byte touched (slower).
// Null when hostkernel was built without the CPU emulator.
std::unique_ptr<Engine> make_emulated_engine(bool track_stack);

enum class EngineKind { Native, Emulated };

// The emulated engine where hostkernel has it (a trap costs a fraction of a
// microsecond there, against many microseconds under ptrace), else the native one.
EngineKind default_engine();

}  // namespace hk
