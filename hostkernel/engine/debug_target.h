// What an engine offers a debugger: the whole register state, and the stops
// between the image's instructions at which the debugger looks and says how the
// image goes on. The engine gives the primitives (EngineDebugTarget); when the
// image stops and how it goes on is the one DebugSession's, above both engines
// (debug/debug_session.h), which the debugger works with as its DebugTarget; the
// protocol that a debugger speaks lives above that.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

namespace hk {

// orig_rax outside a service, as on Linux: no call, none to restart.
constexpr uint64_t NOT_A_SERVICE = ~uint64_t{0};

// Every register that gdb's x86-64 layout shows, as the image sees them.
struct CpuState {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, eflags;
    uint32_t cs, ss, ds, es, fs, gs;
    uint8_t st[8][10];  // the x87 stack, st0 first, 80 bits each
    uint32_t fctrl, fstat, ftag, fiseg, fioff, foseg, fooff, fop;  // ftag: the full tag word, 2 bits a register
    uint8_t xmm[16][16];
    uint32_t mxcsr;
    // In a service, from its entry to its return, its number; elsewhere -1, as on
    // Linux. The session's to give: an engine leaves it.
    uint64_t orig_rax;
};

// Why the image stopped for the debugger.
enum class DebugEvent {
    Entry,          // before its first instruction
    Step,           // one instruction done
    Breakpoint,     // at a breakpoint's address, its instruction not yet run
    Interrupt,      // the debugger asked for a stop
    ServiceEntry,   // at an int 0x80 the debugger catches, before it is served
    ServiceReturn,  // after that request was answered: rax holds the result
    Watchpoint,     // after the instruction that accessed a watched range, as the CPU's data breakpoint
};

enum class BreakKind { Software, Hardware };

// What a watchpoint stops at: the image's writes, or its reads and writes. The
// x86 debug registers cannot watch reads alone, and neither engine does.
enum class WatchKind { Write, Access };

// A range of the image's memory watched for the image's own accesses (not the
// requests' answers, which hostkernel writes, as Linux's writes into user memory
// do not trigger a user's debug registers).
struct Watchpoint {
    uint64_t address = 0;
    uint64_t length = 0;
    WatchKind kind = WatchKind::Write;
    auto operator<=>(const Watchpoint&) const = default;
};

// The CPU's four debug address registers, DR0 to DR3: hardware breakpoints and
// watchpoints together, on both engines alike.
constexpr int HARDWARE_SLOTS = 4;

// What one of them holds: an execution breakpoint at address, or a watchpoint;
// a free one, nothing.
struct HardwareSlot {
    bool used = false;
    uint64_t address = 0;
    std::optional<Watchpoint> watch;
    bool operator==(const HardwareSlot&) const = default;
};

// The debug registers as both engines number them: what is set takes the lowest
// free slot, and of the watchpoints that one instruction hits, the lowest slot's
// is reported, as DR6 shows it on the native engine. Numbered alike, the engines
// report the same one of overlapping watchpoints.
using HardwareSlots = std::array<HardwareSlot, HARDWARE_SLOTS>;
constexpr int NO_SLOT = -1;

// The slot that setting wanted (on) takes or that taking it away frees: NO_SLOT
// when none is free, nullopt when it is already as asked.
inline std::optional<int> slot_to_change(const HardwareSlots& slots, const HardwareSlot& wanted, bool on) {
    auto held = std::find(slots.begin(), slots.end(), wanted);
    if (on == (held != slots.end())) return std::nullopt;
    auto slot = on ? std::find_if(slots.begin(), slots.end(), [](const HardwareSlot& s) { return !s.used; }) : held;
    return slot == slots.end() ? NO_SLOT : int(slot - slots.begin());
}

// The end of what a watchpoint may watch: Linux's user half with 48-bit
// addresses, less its last page, which is never a process's.
constexpr uint64_t WATCHABLE_END = (uint64_t{1} << 47) - 4096;

// What one debug register can watch: 1, 2, 4 or 8 bytes at an address aligned to
// its length, in the user half.
constexpr bool watchable(const Watchpoint& w) {
    return (w.length == 1 || w.length == 2 || w.length == 4 || w.length == 8) && w.address % w.length == 0 &&
           w.address < WATCHABLE_END && WATCHABLE_END - w.address >= w.length;
}

struct DebugStop {
    DebugEvent event = DebugEvent::Entry;
    uint64_t service = 0;                      // for ServiceEntry and ServiceReturn
    BreakKind breakpoint = BreakKind::Software;  // for Breakpoint
    Watchpoint watch{};                          // for Watchpoint: the one hit
};

// How the image goes on after a stop.
enum class Resume {
    Continue,
    Step,    // one instruction; an int 0x80 is one instruction with its answer
    Detach,  // on without the debugger: its breakpoints and steps are gone
    Kill,    // the run ends here
};

class Debugger {
public:
    virtual ~Debugger() = default;
    // The image is stopped: the debugger works with the engine's registers and
    // memory while it likes, then says how the image goes on.
    virtual Resume stopped(const DebugStop& stop) = 0;
    // Whether the image stops at the entry and the return of service nr.
    virtual bool catches(uint64_t nr) const = 0;
};

// What a debugger works with while the image is stopped.
class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    // Every register; false when the engine cannot (write: when it refuses a value).
    virtual bool read_cpu(CpuState& out) = 0;
    virtual bool write_cpu(const CpuState& state) = 0;
    // Writes where the image itself may not: its code too. Whole or nothing.
    virtual bool write_any(uint64_t address, std::span<const uint8_t> bytes) = 0;
    // Puts a breakpoint at address, or takes it away; false when the engine
    // cannot (no room left for a hardware one, an address without code).
    virtual bool set_breakpoint(uint64_t address, BreakKind kind, bool on) = 0;
    // Watches a range, or no longer; false when the engine cannot (no debug
    // register left, a range that one cannot watch).
    virtual bool set_watchpoint(const Watchpoint& watch, bool on) = 0;
    // From any thread: the running image stops for the debugger at its next
    // instruction, or in the request it waits in.
    virtual void interrupt() = 0;
};

class DebugSession;

// An engine's primitives for a debugger: the session above it decides when the
// image stops and how it goes on.
class EngineDebugTarget : public DebugTarget {
public:
    // After start and before run: from then on the engine tells session of every
    // stop, asks it whether it steps, and ends the run when it says so. False when
    // the engine cannot stop the image.
    virtual bool attach(DebugSession& session) = 0;
    // The session let the image go on after a stop (the debugger may have moved
    // rip or changed the code).
    virtual void resumed() {}
};

}  // namespace hk
