// hostkernel does each run in a child process and waits for it: whatever the
// image's instructions do to the CPU emulator library, even abort or corrupt it,
// the waiting parent is left to say so, give the terminal its settings back and
// end with the status that tells what happened.
#pragma once

#include <signal.h>

#include <string>

namespace hk {

// The signals that end a run from outside, each with the status 128 + N: SIGINT,
// SIGTERM, SIGHUP and SIGQUIT, which ask for the end, quietly; every other one
// whose default action ends a process and that hostkernel does not take as a
// fault (SIGUSR1, SIGALRM, SIGIO, the real-time signals, ...) with a line that
// names it. A closed output's SIGPIPE is no end: the write fails, as a hang-up.
sigset_t ending_signals();
// The line for stderr that says signal sig ended the run, or "" for a quiet one.
std::string ending_message(int sig);

// Forks. Returns in the child, which goes on to do the run. The parent never
// returns: it waits for the child and exits with the child's status, or with
//  - 126 and a report when the emulator failed while it ran the image's code;
//  - 124 when the child outlives timeout_seconds (0: none) by a grace period;
//  - 128 + N when signal N ended the child;
//  - hostkernel's own crash, re-raised, when hostkernel itself failed.
// The ending signals, and SIGTSTP, sent to the parent alone are passed on to the child.
void supervise_run(double timeout_seconds);

}  // namespace hk
