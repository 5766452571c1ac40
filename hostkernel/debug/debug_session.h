// The debugger's state machine, one for both engines: where the image stops for
// the debugger (before its first instruction, at a step, a breakpoint or an
// interrupt, at the entry and the return of a request it catches, in a request
// that waits), how it goes on (on, a step, without the debugger, or not at all),
// and what orig_rax shows. The engine finds the stops and carries out the
// debugger's word with its primitives; the debugger sees the engine through the
// session, which adds orig_rax, shares the four debug registers between
// hardware breakpoints and watchpoints alike on both engines, and takes its
// breakpoints and watchpoints away when it detaches.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "engine/debug_target.h"
#include "host/wakeup.h"

namespace hk {

class DebugSession final : public DebugTarget {
public:
    explicit DebugSession(EngineDebugTarget& target) : target_(target) {}
    DebugSession(const DebugSession&) = delete;
    DebugSession& operator=(const DebugSession&) = delete;

    // Before the run: debugger is asked at every stop from the first on. False
    // when the engine cannot stop the image.
    bool attach(Debugger& debugger);

    // The debugger's view of the engine.
    bool read_cpu(CpuState& out) override;
    bool write_cpu(const CpuState& state) override { return target_.write_cpu(state); }
    bool write_any(uint64_t address, std::span<const uint8_t> bytes) override {
        return target_.write_any(address, bytes);
    }
    bool set_breakpoint(uint64_t address, BreakKind kind, bool on) override;
    bool set_watchpoint(const Watchpoint& watch, bool on) override;
    void interrupt() override;

    // For the engine. Each stop asks the debugger, while one is attached, and is
    // false when it ends the run.
    bool attached() const { return debugger_ != nullptr; }
    bool stepping() const { return stepping_; }
    // Whether the debugger ended the run (at any stop, a request's pause too).
    bool ended() const { return ended_; }
    // Whether an interrupt was asked for since the last one taken, while the
    // debugger is attached; takes it (one asked for without a debugger is dropped).
    bool take_interrupt();
    // Raised by an interrupt asked for, reset by the next pause_in_request: a
    // request that waits waits for it too.
    const Wakeup& interrupt_asked() const { return interrupt_asked_; }
    bool at_entry();
    // A step, a breakpoint or a taken interrupt, between two instructions.
    bool at_stop(const DebugStop& stop);
    // Request nr is about to be served: a stop when the debugger catches it.
    bool request_entry(uint64_t nr);
    // Whether request_return stops: the request is caught, or a step ends with it.
    bool stops_after_request() const { return attached() && (caught_ || stepping_); }
    // The request's answer is in the registers: its return's stop, or the step's.
    bool request_return();
    // A request that waits (for console input): an interrupt asked for stops the
    // image there, its request still to be answered.
    bool pause_in_request();

private:
    bool ask(const DebugStop& stop);
    void detach();
    // Whether a debug register is left for one more hardware breakpoint or watchpoint.
    bool hardware_slot_free() const;

    EngineDebugTarget& target_;
    // Written and read by the thread that runs the image, alone: the engine asks
    // the session there, and the debugger works there, inside stopped().
    Debugger* debugger_ = nullptr;
    bool stepping_ = false;
    bool ended_ = false;
    bool caught_ = false;               // the request being served stops at its return
    uint64_t service_ = NOT_A_SERVICE;  // the request being served, for orig_rax
    std::set<std::pair<uint64_t, BreakKind>> breakpoints_;  // taken away at a detach
    std::set<Watchpoint> watchpoints_;                      // so are these
    // Set by the debugger's thread that watches for its Ctrl-C, taken by the image's.
    std::atomic<bool> interrupt_{false};
    Wakeup interrupt_asked_;
};

}  // namespace hk
