// How a run ends, and the exit status that says so.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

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

// Why a run is stopped from outside, in the stop flag that a signal handler and
// the watchdog set: a timeout, or 128 + the signal that ended it.
constexpr int STOP_NONE = 0;
constexpr int STOP_TIMEOUT = 1;
constexpr int STOP_BY_SIGNAL = 128;
constexpr int STOP_INTERRUPT = STOP_BY_SIGNAL + 2;  // SIGINT

constexpr int STATUS_POWERED_OFF = 0;
constexpr int STATUS_TIMEOUT = 124;
constexpr int STATUS_HOST_FAILURE = 125;
constexpr int STATUS_FAULTED = 126;
constexpr int STATUS_HANG_UP = 129;
constexpr int STATUS_INTERRUPTED = 130;

// What a run did, for --stats and for tests.
struct RunStats {
    std::array<uint64_t, 64> by_number{};   // calls per service number below 64
    uint64_t beyond_numbers = 0;            // numbers of 64 and above
    uint64_t opened = 0;                    // descriptors handed out by openat
    uint64_t closed = 0;                    // descriptors released by close
    uint64_t initial_sp = 0;                // the stack pointer at the image's first instruction
    uint64_t lowest_sp = UINT64_MAX;        // the lowest stack pointer seen at any trap
    uint64_t deepest_touch = 0;             // the lowest stack byte touched, where the engine sees it
    std::string confinement;                // how the run's process was confined, when it was
    std::optional<bool> image_filter;       // whether the image's own process has its own filter, where it has one

    // Bytes of stack in use at the deepest trap.
    uint64_t deepest_trap() const { return lowest_sp == UINT64_MAX ? 0 : initial_sp - lowest_sp; }

    std::string text() const;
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
