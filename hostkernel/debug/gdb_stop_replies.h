// What gdb hears when the image stops or the run ends: the stop replies (T), and
// the end of the run (W for an exit, X for a signal). Pure functions, no I/O.
#pragma once

#include <string>

#include "engine/debug_target.h"
#include "run_result.h"

namespace hk::gdb {

constexpr const char* THREAD = "1";  // the image is one thread of one process

// gdb's own number for a signal: the common ones are Linux's, SIGBUS and SIGSYS are not.
int gdb_signal(int sig);

// A stop reply: T, the signal in gdb's numbering, the reasons ("name:value;"), the thread.
std::string stop_packet(int signal, const std::string& reasons = "");

// The reply to a debugger stop: a watchpoint's kind and address; with stop_reasons
// (gdb said swbreak+), a breakpoint's kind.
std::string stop_reply(const DebugStop& stop, bool stop_reasons);

// How the run ended, for a gdb that waits for the image: fault_signal is the one
// the image faulted with, 0 for none.
std::string end_reply(const RunResult& result, int fault_signal);

}  // namespace hk::gdb
