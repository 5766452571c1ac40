#include "debug/debug_session.h"

namespace hk {

bool DebugSession::attach(Debugger& debugger) {
    debugger_ = &debugger;
    if (target_.attach(*this)) return true;
    debugger_ = nullptr;
    return false;
}

bool DebugSession::read_cpu(CpuState& out) {
    if (!target_.read_cpu(out)) return false;
    out.orig_rax = service_;
    return true;
}

bool DebugSession::set_breakpoint(uint64_t address, BreakKind kind, bool on) {
    if (!target_.set_breakpoint(address, kind, on)) return false;
    if (on) breakpoints_.insert({address, kind});
    else breakpoints_.erase({address, kind});
    return true;
}

// Noted before the engine is told, so that the engine that stops for it finds it.
void DebugSession::interrupt() {
    interrupt_.store(true);
    interrupt_asked_.raise();
    target_.interrupt();
}

// Looked at before every instruction the emulated engine steps through: none
// asked costs one relaxed load, no host call.
bool DebugSession::take_interrupt() {
    if (!interrupt_.load(std::memory_order_relaxed)) return false;
    bool asked = interrupt_.exchange(false);
    return attached() && asked;
}

bool DebugSession::at_entry() { return !attached() || ask({DebugEvent::Entry}); }

bool DebugSession::at_stop(const DebugStop& stop) { return !attached() || ask(stop); }

bool DebugSession::request_entry(uint64_t nr) {
    if (!attached()) return true;
    service_ = nr;
    caught_ = debugger_->catches(nr);
    return !caught_ || ask({DebugEvent::ServiceEntry, nr});
}

// A step over an int 0x80 ends after its answer, where a caught one's return stops.
bool DebugSession::request_return() {
    bool on = !stops_after_request() || ask({caught_ ? DebugEvent::ServiceReturn : DebugEvent::Step, service_});
    service_ = NOT_A_SERVICE;
    caught_ = false;
    return on;
}

// The wake-up that the waiting request watches is reset before the interrupt is
// taken: one asked for in between leaves it raised, to be taken by the next look.
bool DebugSession::pause_in_request() {
    interrupt_asked_.reset();
    return !take_interrupt() || ask({DebugEvent::Interrupt});
}

// The debugger's word at a stop: a step, on, without it, or the end.
bool DebugSession::ask(const DebugStop& stop) {
    Resume resume = debugger_->stopped(stop);
    stepping_ = resume == Resume::Step;
    if (resume == Resume::Kill) {
        debugger_ = nullptr;
        ended_ = true;
        return false;
    }
    if (resume == Resume::Detach) detach();
    target_.resumed();
    return true;
}

// The image goes on as if the debugger had never been there: no breakpoint of its
// stays, and no step.
void DebugSession::detach() {
    for (const auto& [address, kind] : breakpoints_) target_.set_breakpoint(address, kind, false);
    breakpoints_.clear();
    debugger_ = nullptr;
    stepping_ = false;
}

}  // namespace hk
