// The debugger's state machine, driven as an engine drives it, over a fake engine
// and a scripted debugger: where the image stops, how it goes on, what orig_rax
// shows, and what a detach, a kill and an interrupt leave behind.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <tuple>
#include <vector>

#include "debug/debug_session.h"

namespace {

using hk::BreakKind;
using hk::DebugEvent;
using hk::Resume;
using hk::Watchpoint;
using hk::WatchKind;

constexpr uint64_t NONE = ~uint64_t{0};  // orig_rax outside a service, as on Linux
constexpr uint64_t READ = 0, WRITE = 1;

// The engine's primitives: a register set whose orig_rax is junk (the session's
// to give), and a record of what the session asked of it.
class FakeTarget final : public hk::EngineDebugTarget {
public:
    bool attach(hk::DebugSession&) override { return attachable; }
    bool read_cpu(hk::CpuState& out) override {
        out = {};
        out.rax = 7;
        out.orig_rax = 0x1234;
        return true;
    }
    bool write_cpu(const hk::CpuState&) override { return true; }
    bool write_any(uint64_t, std::span<const uint8_t>) override { return true; }
    bool set_breakpoint(uint64_t address, BreakKind kind, bool on) override {
        if (address == REFUSED) return false;
        (on ? set : removed).push_back({address, kind});
        return true;
    }
    bool set_watchpoint(const Watchpoint& watch, bool on) override {
        if (watch.address == REFUSED) return false;
        (on ? watched : unwatched).push_back(watch);
        return true;
    }
    void interrupt() override { interrupts++; }
    void resumed() override { resumes++; }

    static constexpr uint64_t REFUSED = 0xdead;
    bool attachable = true;
    std::vector<std::pair<uint64_t, BreakKind>> set, removed;
    std::vector<Watchpoint> watched, unwatched;
    int interrupts = 0, resumes = 0;
};

// Answers each stop with the next word of its script (Continue once it runs out),
// noting the stop and the orig_rax the session shows there.
class ScriptedDebugger final : public hk::Debugger {
public:
    struct Seen {
        DebugEvent event;
        uint64_t service;
        uint64_t orig_rax;
        bool operator==(const Seen&) const = default;
    };
    ScriptedDebugger(hk::DebugSession& session, std::deque<Resume> script, std::set<uint64_t> caught = {})
        : session_(session), script_(std::move(script)), caught_(std::move(caught)) {}

    Resume stopped(const hk::DebugStop& stop) override {
        hk::CpuState cpu{};
        EXPECT_TRUE(session_.read_cpu(cpu));
        EXPECT_EQ(cpu.rax, 7u);  // the engine's registers, but for orig_rax
        seen.push_back({stop.event, stop.service, cpu.orig_rax});
        if (script_.empty()) return Resume::Continue;
        Resume r = script_.front();
        script_.pop_front();
        return r;
    }
    bool catches(uint64_t nr) const override { return caught_.count(nr) != 0; }

    std::vector<Seen> seen;

private:
    hk::DebugSession& session_;
    std::deque<Resume> script_;
    std::set<uint64_t> caught_;
};

struct Fixture {
    explicit Fixture(std::deque<Resume> script, std::set<uint64_t> caught = {})
        : debugger(session, std::move(script), std::move(caught)) {
        EXPECT_TRUE(session.attach(debugger));
    }
    FakeTarget target;
    hk::DebugSession session{target};
    ScriptedDebugger debugger;
};

// One request as an engine serves it: its entry, its answer, its return.
bool serve(hk::DebugSession& session, uint64_t nr) { return session.request_entry(nr) && session.request_return(); }

TEST(DebugSession, StopsAtTheEntryAndAtACaughtRequestsEntryAndReturnOnly) {
    Fixture f({}, {WRITE});
    EXPECT_TRUE(f.session.at_entry());
    EXPECT_TRUE(serve(f.session, READ));  // not caught: no stop
    EXPECT_TRUE(f.session.request_entry(WRITE));
    EXPECT_TRUE(f.session.stops_after_request());
    EXPECT_TRUE(f.session.request_return());
    EXPECT_TRUE(f.session.at_stop({DebugEvent::Breakpoint, 0, BreakKind::Software}));
    std::vector<ScriptedDebugger::Seen> expected = {{DebugEvent::Entry, 0, NONE},
                                                    {DebugEvent::ServiceEntry, WRITE, WRITE},
                                                    {DebugEvent::ServiceReturn, WRITE, WRITE},
                                                    {DebugEvent::Breakpoint, 0, NONE}};
    EXPECT_EQ(f.debugger.seen, expected);
    EXPECT_EQ(f.target.resumes, 4);  // the engine hears of every stop the image goes on from
}

// A step that reaches an int 0x80 ends after its answer, with the service's number
// in orig_rax; one that reaches a caught request stops at its entry and its return.
TEST(DebugSession, AStepOverARequestEndsAfterItsAnswer) {
    const std::tuple<std::set<uint64_t>, std::vector<ScriptedDebugger::Seen>> cases[] = {
        {{}, {{DebugEvent::Entry, 0, NONE}, {DebugEvent::Step, READ, READ}, {DebugEvent::Breakpoint, 0, NONE}}},
        {{READ},
         {{DebugEvent::Entry, 0, NONE}, {DebugEvent::ServiceEntry, READ, READ}, {DebugEvent::ServiceReturn, READ, READ},
          {DebugEvent::Breakpoint, 0, NONE}}},
    };
    for (const auto& [caught, expected] : cases) {
        Fixture f({Resume::Step, Resume::Step, Resume::Continue}, caught);
        EXPECT_TRUE(f.session.at_entry());
        EXPECT_TRUE(f.session.stepping());
        EXPECT_TRUE(f.session.request_entry(READ));
        EXPECT_TRUE(f.session.stops_after_request());
        EXPECT_TRUE(f.session.request_return());
        EXPECT_TRUE(f.session.at_stop({DebugEvent::Breakpoint, 0, BreakKind::Software}));
        EXPECT_EQ(f.debugger.seen, expected) << caught.size();
        EXPECT_FALSE(f.session.stepping());  // continued at the last stop
        EXPECT_FALSE(f.session.stops_after_request());
    }
}

// Kill at any stop ends the run there; nothing is asked after it.
TEST(DebugSession, AKillEndsTheRunAtTheStopItCameAt) {
    for (int at = 0; at < 3; at++) {
        std::deque<Resume> script(static_cast<size_t>(at), Resume::Continue);
        script.push_back(Resume::Kill);
        Fixture f(script, {WRITE});
        bool on = f.session.at_entry() && f.session.request_entry(WRITE) && f.session.request_return();
        EXPECT_FALSE(on) << at;
        EXPECT_TRUE(f.session.ended());
        EXPECT_FALSE(f.session.attached());
        EXPECT_EQ(f.debugger.seen.size(), static_cast<size_t>(at + 1));
        EXPECT_EQ(f.target.resumes, at);
        EXPECT_TRUE(f.session.at_stop({DebugEvent::Step}));
        EXPECT_EQ(f.debugger.seen.size(), static_cast<size_t>(at + 1));
    }
}

// Without its debugger the image goes on as it would have: its breakpoints are
// taken away (not those it took away itself, nor one the engine refused), no
// step, no stop at a request it caught.
TEST(DebugSession, ADetachTakesTheDebuggersBreakpointsAwayAndStopsNoMore) {
    Fixture f({Resume::Step, Resume::Detach}, {READ});
    EXPECT_TRUE(f.session.set_breakpoint(0x401000, BreakKind::Software, true));
    EXPECT_TRUE(f.session.set_breakpoint(0x401010, BreakKind::Hardware, true));
    EXPECT_TRUE(f.session.set_breakpoint(0x401020, BreakKind::Software, true));
    EXPECT_TRUE(f.session.set_breakpoint(0x401020, BreakKind::Software, false));
    EXPECT_FALSE(f.session.set_breakpoint(FakeTarget::REFUSED, BreakKind::Software, true));
    EXPECT_TRUE(f.session.at_entry());
    EXPECT_TRUE(f.session.at_stop({DebugEvent::Step}));
    EXPECT_FALSE(f.session.attached());
    EXPECT_FALSE(f.session.ended());
    EXPECT_FALSE(f.session.stepping());
    std::vector<std::pair<uint64_t, BreakKind>> removed = {
        {0x401020, BreakKind::Software}, {0x401000, BreakKind::Software}, {0x401010, BreakKind::Hardware}};
    EXPECT_EQ(f.target.removed, removed);
    f.session.interrupt();
    EXPECT_TRUE(serve(f.session, READ));
    EXPECT_TRUE(f.session.pause_in_request());
    EXPECT_FALSE(f.session.take_interrupt());
    EXPECT_EQ(f.debugger.seen.size(), 2u);
    hk::CpuState cpu{};
    EXPECT_TRUE(f.session.read_cpu(cpu));
    EXPECT_EQ(cpu.orig_rax, NONE);
}

// The four debug registers are shared by hardware breakpoints and watchpoints,
// on either engine; a range that one register cannot watch is refused before
// the engine is asked. Software breakpoints take none.
TEST(DebugSession, HardwareBreakpointsAndWatchpointsShareFourDebugRegisters) {
    Fixture f({});
    const Watchpoint w1{0x7fffffffe000, 8, WatchKind::Write}, w2{0x7fffffffe008, 4, WatchKind::Access},
        w3{0x7fffffffe00c, 2, WatchKind::Write};
    EXPECT_TRUE(f.session.set_breakpoint(0x401000, BreakKind::Hardware, true));
    EXPECT_TRUE(f.session.set_watchpoint(w1, true));
    EXPECT_TRUE(f.session.set_watchpoint(w1, true));  // the same one again takes no second register
    EXPECT_TRUE(f.session.set_watchpoint(w2, true));
    EXPECT_TRUE(f.session.set_breakpoint(0x401010, BreakKind::Hardware, true));
    EXPECT_TRUE(f.session.set_breakpoint(0x401020, BreakKind::Software, true));
    EXPECT_FALSE(f.session.set_watchpoint(w3, true));                               // a fifth
    EXPECT_FALSE(f.session.set_breakpoint(0x401030, BreakKind::Hardware, true));  // a fifth
    EXPECT_TRUE(f.session.set_breakpoint(0x401010, BreakKind::Hardware, true));   // already there
    EXPECT_EQ(f.target.watched, (std::vector<Watchpoint>{w1, w2}));
    EXPECT_TRUE(f.session.set_watchpoint(w3, false));  // never set: gone already, the engine not asked
    EXPECT_TRUE(f.session.set_watchpoint(w1, false));
    EXPECT_TRUE(f.session.set_watchpoint(w3, true));
    EXPECT_EQ(f.target.watched, (std::vector<Watchpoint>{w1, w2, w3}));
    EXPECT_EQ(f.target.unwatched, (std::vector<Watchpoint>{w1}));
    EXPECT_TRUE(f.session.set_breakpoint(0x401000, BreakKind::Hardware, false));
    const Watchpoint unwatchable[] = {
        {0x7fffffffe010, 3, WatchKind::Write},   {0x7fffffffe010, 16, WatchKind::Write},
        {0x7fffffffe010, 0, WatchKind::Access},  {0x7fffffffe012, 4, WatchKind::Write},
        {0x7fffffffe011, 2, WatchKind::Access},  {0x7ffffffff000, 1, WatchKind::Write},
        {0xffffffffff600000, 8, WatchKind::Write}, {0xfffffffffffffff8, 8, WatchKind::Access},
    };
    for (const Watchpoint& w : unwatchable) EXPECT_FALSE(f.session.set_watchpoint(w, true)) << w.address << " " << w.length;
    // One the engine refuses takes no register.
    EXPECT_FALSE(f.session.set_watchpoint({FakeTarget::REFUSED, 1, WatchKind::Write}, true));
    EXPECT_TRUE(f.session.set_watchpoint({0x7fffffffeff8, 8, WatchKind::Write}, true));  // the user half's last
    EXPECT_EQ(f.target.watched.size(), 4u);
}

// At a detach the watchpoints go as the breakpoints do; a kill leaves them to the run's end.
TEST(DebugSession, ADetachTakesTheWatchpointsAway) {
    Fixture f({Resume::Continue, Resume::Detach});
    const Watchpoint w1{0x7fffffffe000, 8, WatchKind::Write}, w2{0x7fffffffe008, 1, WatchKind::Access};
    EXPECT_TRUE(f.session.set_watchpoint(w1, true));
    EXPECT_TRUE(f.session.set_watchpoint(w2, true));
    hk::DebugStop hit{DebugEvent::Watchpoint};
    hit.watch = w2;
    EXPECT_TRUE(f.session.at_stop(hit));
    EXPECT_TRUE(f.target.unwatched.empty());  // a stop leaves them
    EXPECT_TRUE(f.session.at_stop({DebugEvent::Step}));
    EXPECT_FALSE(f.session.attached());
    EXPECT_EQ(f.target.unwatched, (std::vector<Watchpoint>{w1, w2}));
    // Gone from the session too: a new debugger finds all four registers free.
    ScriptedDebugger again(f.session, {});
    ASSERT_TRUE(f.session.attach(again));
    for (uint64_t i = 0; i < 4; i++)
        EXPECT_TRUE(f.session.set_watchpoint({0x7fffffffe100 + 8 * i, 8, WatchKind::Write}, true)) << i;
}

// An interrupt is taken once, by the instruction stop or by a request's pause,
// whichever comes first; in a request the stop shows its number in orig_rax.
TEST(DebugSession, AnInterruptIsTakenOnceWhereverTheImageIs) {
    Fixture f({});
    EXPECT_FALSE(f.session.take_interrupt());
    EXPECT_TRUE(f.session.pause_in_request());  // none asked for: no stop
    f.session.interrupt();
    EXPECT_EQ(f.target.interrupts, 1);
    EXPECT_TRUE(f.session.take_interrupt());
    EXPECT_FALSE(f.session.take_interrupt());
    f.session.interrupt();
    EXPECT_TRUE(f.session.request_entry(READ));
    EXPECT_TRUE(f.session.pause_in_request());
    EXPECT_TRUE(f.session.pause_in_request());
    EXPECT_TRUE(f.session.request_return());
    std::vector<ScriptedDebugger::Seen> expected = {{DebugEvent::Interrupt, 0, READ}};
    EXPECT_EQ(f.debugger.seen, expected);
}

TEST(DebugSession, AKillInARequestsPauseEndsTheRun) {
    Fixture f({Resume::Kill});
    f.session.interrupt();
    EXPECT_TRUE(f.session.request_entry(WRITE));
    EXPECT_FALSE(f.session.pause_in_request());
    EXPECT_TRUE(f.session.ended());
}

TEST(DebugSession, AnEngineThatCannotStopTheImageLeavesItUnattached) {
    FakeTarget target;
    target.attachable = false;
    hk::DebugSession session(target);
    ScriptedDebugger debugger(session, {});
    EXPECT_FALSE(session.attach(debugger));
    EXPECT_FALSE(session.attached());
    EXPECT_TRUE(session.at_entry());
    EXPECT_TRUE(debugger.seen.empty());
}

}  // namespace
