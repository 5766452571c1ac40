// What an engine offers a debugger: the whole register state, and the stops
// between the image's instructions at which the debugger looks and says how the
// image goes on. The protocol that a debugger speaks lives above the engines.
#pragma once

#include <cstdint>

namespace hk {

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
    // At a service's entry or return its number; elsewhere -1, as on Linux.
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
};

enum class BreakKind { Software, Hardware };

struct DebugStop {
    DebugEvent event = DebugEvent::Entry;
    uint64_t service = 0;                      // for ServiceEntry and ServiceReturn
    BreakKind breakpoint = BreakKind::Software;  // for Breakpoint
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

}  // namespace hk
