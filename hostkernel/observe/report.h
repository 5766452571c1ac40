// What hostkernel says when a run ends badly: the results of a host failure, a
// run ended from outside and a faulted image, with the registers and the last calls.
#pragma once

#include <string>

#include "engine/engine.h"
#include "run_result.h"

namespace hk {

// SIGSEGV and the like, or "signal N" for one without a name.
std::string signal_name(int sig);

RunResult host_failure(const std::string& message);
// A run ended from outside: the timeout (which says so) or Ctrl-C (quietly).
RunResult ended_from_outside(int why, double timeout_seconds);
// gdb's kill: an end from outside, as by SIGKILL, that says so.
RunResult killed_from_gdb();
// "hostkernel: image faulted: WHAT", the registers and the last calls.
std::string fault_report(const std::string& what, const Registers& regs, const std::string& last_calls);
RunResult faulted(std::string report);
// The end of a run whose image stopped for anything but a request.
RunResult end_of_image(const Halt& s, const std::string& last_calls);

}  // namespace hk
