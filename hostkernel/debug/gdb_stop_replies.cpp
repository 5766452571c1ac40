/*
 * Words the replies that tell gdb why the image stopped or how it ended. stop_reply turns a
 * DebugStop into a T packet with a signal and reasons, through stop_packet; end_reply turns a
 * RunResult into W with an exit code or X with a signal. Signals taken from the host go through
 * gdb_signal, because gdb numbers some of them differently.
 */
#include "debug/gdb_stop_replies.h"

#include <signal.h>

#include <cstdio>

namespace hk::gdb {
namespace {

std::string two_hex(int value) {
    char text[8];
    // The mask keeps two digits: 256 gives "00" and -1 gives "ff".
    std::snprintf(text, sizeof text, "%02x", value & 0xff);
    return text;
}

// watch:ADDR; for a write watchpoint, awatch:ADDR; for an access one: the
// watched range's address, which gdb finds its watchpoint by.
std::string watch_reason(const Watchpoint& watch) {
    char reason[40];
    std::snprintf(reason, sizeof reason, "%s:%lx;", watch.kind == WatchKind::Write ? "watch" : "awatch",
                  static_cast<unsigned long>(watch.address));
    return reason;
}

}  // namespace

// On x86 Linux SIGBUS is 7 and SIGSYS 31, so these two are translated. The signals listed next
// have the same number on both sides; others become SIGKILL, as their host number could mean
// another signal to gdb.
int gdb_signal(int sig) {
    switch (sig) {
        case SIGBUS: return 10;
        case SIGSYS: return 12;
        case SIGHUP: case SIGINT: case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGFPE: case SIGKILL:
        case SIGSEGV: case SIGTERM:
            return sig;
        default: return SIGKILL;
    }
}

// Reasons must be empty or end in ';', since the thread field follows directly.
std::string stop_packet(int signal, const std::string& reasons) {
    return "T" + two_hex(signal) + reasons + "thread:" + THREAD + ";";
}

std::string stop_reply(const DebugStop& stop, bool stop_reasons) {
    std::string reason;
    switch (stop.event) {
        case DebugEvent::Interrupt: return stop_packet(gdb_signal(SIGINT));
        case DebugEvent::ServiceEntry: reason = "syscall_entry:"; break;
        case DebugEvent::ServiceReturn: reason = "syscall_return:"; break;
        case DebugEvent::Breakpoint:
            // gdb gets these reasons only if stop_reasons is set; otherwise a breakpoint is a
            // plain T05, like a step.
            if (stop_reasons) reason = stop.breakpoint == BreakKind::Software ? "swbreak:;" : "hwbreak:;";
            break;
        case DebugEvent::Watchpoint: return stop_packet(gdb_signal(SIGTRAP), watch_reason(stop.watch));
        case DebugEvent::Entry:
        case DebugEvent::Step: break;
    }
    if (stop.event == DebugEvent::ServiceEntry || stop.event == DebugEvent::ServiceReturn) {
        char number[24];
        // The number is in hex: service 60 on entry gives "syscall_entry:3c;".
        std::snprintf(number, sizeof number, "%lx;", static_cast<unsigned long>(stop.service));
        reason += number;
    }
    return stop_packet(gdb_signal(SIGTRAP), reason);
}

std::string end_reply(const RunResult& result, int fault_signal) {
    switch (result.outcome) {
        case Outcome::PoweredOff: return "W00";
        case Outcome::Exited: return "W" + two_hex(result.exit_code);
        // A fault signal of 0 means none is known, and reads as SIGKILL.
        case Outcome::Faulted: return "X" + two_hex(gdb_signal(fault_signal ? fault_signal : SIGKILL));
        case Outcome::HangUp: return "X" + two_hex(SIGHUP);
        // For this outcome exit_code is read as a signal number, not as an exit status.
        case Outcome::Interrupted: return "X" + two_hex(gdb_signal(result.exit_code));
        case Outcome::Timeout:
        case Outcome::HostFailure: break;
    }
    return "X" + two_hex(SIGKILL);
}

}  // namespace hk::gdb
