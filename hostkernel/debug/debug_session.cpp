#include "debug/debug_session.h"

#include <algorithm>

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

// A hardware breakpoint takes a debug register, as a watchpoint does.
bool DebugSession::set_breakpoint(uint64_t address, BreakKind kind, bool on) {
    bool takes_slot = on && kind == BreakKind::Hardware && !breakpoints_.count({address, kind});
    if (takes_slot && !hardware_slot_free()) return false;
    if (!target_.set_breakpoint(address, kind, on)) return false;
    if (on) breakpoints_.insert({address, kind});
    else breakpoints_.erase({address, kind});
    return true;
}

// One set twice is set once; one taken away that was never set is gone already.
bool DebugSession::set_watchpoint(const Watchpoint& watch, bool on) {
    if (on == (watchpoints_.count(watch) != 0)) return true;
    if (on && (!watchable(watch) || !hardware_slot_free())) return false;
    if (!target_.set_watchpoint(watch, on)) return false;
    if (on) watchpoints_.insert(watch);
    else watchpoints_.erase(watch);
    return true;
}

bool DebugSession::hardware_slot_free() const {
    auto hardware = std::count_if(breakpoints_.begin(), breakpoints_.end(),
                                  [](const auto& b) { return b.second == BreakKind::Hardware; });
    return static_cast<size_t>(hardware) + watchpoints_.size() < size_t{HARDWARE_SLOTS};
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

// The image goes on as if the debugger had never been there: no breakpoint or
// watchpoint of its stays, and no step.
void DebugSession::detach() {
    for (const auto& [address, kind] : breakpoints_) target_.set_breakpoint(address, kind, false);
    breakpoints_.clear();
    for (const Watchpoint& watch : watchpoints_) target_.set_watchpoint(watch, false);
    watchpoints_.clear();
    debugger_ = nullptr;
    stepping_ = false;
}

}  // namespace hk
