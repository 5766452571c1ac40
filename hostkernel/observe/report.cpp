/*
 * Builds the RunResult of a run that ended badly: an outcome, a report text and, for an end from
 * outside, the signal number as exit code. end_of_image sorts the ways an image can stop into
 * faulted or host_failure, and fault_report composes the longer text with registers and recent
 * calls. The functions keep no state and print nothing; the report is handed back in the result.
 */
#include "observe/report.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "run_end.h"

namespace hk {
namespace {

std::string registers_text(const Registers& r) {
    // The five lines take at most 404 characters, so the buffer holds them whole; more registers
    // need a new count.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "  rip %016lx  rsp %016lx  rax %016lx  rbx %016lx\n"
                  "  rcx %016lx  rdx %016lx  rsi %016lx  rdi %016lx\n"
                  "  rbp %016lx  r8  %016lx  r9  %016lx  r10 %016lx\n"
                  "  r11 %016lx  r12 %016lx  r13 %016lx  r14 %016lx\n"
                  "  r15 %016lx  eflags %08lx\n",
                  r.rip, r.rsp, r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.r8, r.r9, r.r10, r.r11, r.r12,
                  r.r13, r.r14, r.r15, r.eflags);
    return buf;
}

}  // namespace

std::string signal_name(int sig) {
    // glibc gives the name without its prefix, "SEGV" for 11, and null where there is none, as for
    // real-time signals.
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

RunResult host_failure(const std::string& message) {
    RunResult r;
    r.outcome = Outcome::HostFailure;
    r.report = "hostkernel: " + message + "\n";
    return r;
}

RunResult ended_from_outside(int why, double timeout_seconds) {
    RunResult r;
    r.outcome = why == END_TIMEOUT ? Outcome::Timeout : Outcome::Interrupted;
    // The signal is coded as an offset: END_BY_SIGNAL + 2 leaves 2, SIGINT, as the exit code.
    if (why >= END_BY_SIGNAL) r.exit_code = why - END_BY_SIGNAL;
    if (r.outcome == Outcome::Timeout) {
        char report[96];
        // Up to 15 significant digits show 0.1 as 0.1 and 2 as 2, without the noise of binary
        // fractions.
        std::snprintf(report, sizeof report, "hostkernel: timeout: the run took longer than %.15g second%s\n",
                      timeout_seconds, timeout_seconds == 1 ? "" : "s");
        r.report = report;
    }
    return r;
}

RunResult killed_from_gdb() {
    RunResult r;
    r.outcome = Outcome::Interrupted;
    r.exit_code = SIGKILL;
    r.report = "hostkernel: gdb killed the run\n";
    return r;
}

std::string fault_report(const std::string& what, const Registers& regs, const std::string& last_calls) {
    std::string s = "hostkernel: image faulted: " + what + "\n" + registers_text(regs);
    // The calls are appended as they come, so their text must bring its own line ends, as that of
    // Tracer::recent does.
    if (!last_calls.empty()) s += "last calls:\n" + last_calls;
    return s;
}

RunResult faulted(std::string report) {
    RunResult r;
    r.outcome = Outcome::Faulted;
    r.report = std::move(report);
    return r;
}

RunResult end_of_image(const Halt& s, const std::string& last_calls) {
    char what[128];
    switch (s.kind) {
        case HaltKind::NativeSyscall:
            // The number is taken from orig_rax, since the kernel overwrites rax on entry. The rip
            // is already past the instruction, hence "before".
            std::snprintf(what, sizeof what, "native system call %lu (not int 0x80) before rip 0x%lx", s.regs.orig_rax,
                          s.regs.rip);
            return faulted(fault_report(what, s.regs, last_calls));
        case HaltKind::Fault:
            std::snprintf(what, sizeof what, "%s at rip 0x%lx, address 0x%lx", signal_name(s.signal).c_str(), s.regs.rip,
                          s.address);
            return faulted(fault_report(what, s.regs, last_calls));
        case HaltKind::Killed: return faulted("hostkernel: image killed by " + signal_name(s.signal) + "\n");
        case HaltKind::Exited:
            return faulted("hostkernel: image process exited by itself with status " + std::to_string(s.exit_status) +
                           "\n");
        case HaltKind::Error:
        case HaltKind::Request: break;
    }
    // Kinds that did not return above end here as a host failure. A nonzero error number adds its
    // text, so EIO appends ": Input/output error".
    std::string message = s.message;
    if (s.error_number) message += std::string(": ") + std::strerror(s.error_number);
    return host_failure(message);
}

}  // namespace hk
