// How a run ended, and the exit status that says so.
#pragma once

#include <string>

#include "exit_status.h"
#include "run_stats.h"

namespace hk {

enum class Outcome {
    PoweredOff,   // reboot with the power-off words
    Exited,       // the image called _exit(N)
    Timeout,      // --timeout elapsed
    HostFailure,  // hostkernel could not do its part (usage, unloadable image, tracing refused)
    Faulted,      // crash, native system call, broken register contract
    HangUp,       // console input ended and the image kept reading it, or output was closed
    Interrupted,  // Ctrl-C, or another signal that ends a run (SIGTERM, SIGHUP, SIGQUIT)
};

struct RunResult {
    Outcome outcome = Outcome::HostFailure;
    int exit_code = 0;   // the image's _exit status, for Outcome::Exited; the signal, for Outcome::Interrupted
    std::string report;  // what went wrong, for faults and host failures
    RunStats stats;

    int status() const {
        switch (outcome) {
            case Outcome::PoweredOff: return STATUS_POWERED_OFF;
            case Outcome::Exited: return exit_code & 0xff;
            case Outcome::Timeout: return STATUS_TIMEOUT;
            case Outcome::HostFailure: return STATUS_HOST_FAILURE;
            case Outcome::Faulted: return STATUS_FAULTED;
            case Outcome::HangUp: return STATUS_HANG_UP;
            case Outcome::Interrupted: return 128 + exit_code;
        }
        return STATUS_HOST_FAILURE;
    }
};

}  // namespace hk
