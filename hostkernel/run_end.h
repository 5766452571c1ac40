// How a run is ended from outside before the image ends it: a timeout (the
// watchdog), or a signal (Ctrl-C, SIGTERM, ...: its handler). The first reason
// holds; every wait of the run that can poll polls the wake-up beside its own
// descriptor, so that none goes on waiting once the run has ended (a write or a
// FIFO's open cannot: the watchdog wakes those with a signal).
#pragma once

#include <atomic>

#include "host/wakeup.h"

namespace hk {

// Why a run ended from outside, as RunEnd holds it: not yet, a timeout, or
// END_BY_SIGNAL + the signal that ended it.
constexpr int END_NONE = 0;
constexpr int END_TIMEOUT = 1;
constexpr int END_BY_SIGNAL = 128;
constexpr int END_INTERRUPT = END_BY_SIGNAL + 2;  // SIGINT

class RunEnd {
public:
    // Ends the run for why (END_TIMEOUT, END_BY_SIGNAL + the signal), unless it
    // has ended already. Async-signal-safe, from any thread.
    void end(int why);
    // Why the run has ended; END_NONE while it goes on.
    int load() const { return why_.load(); }
    // Raised once the run has ended.
    const Wakeup& wakeup() const { return wakeup_; }
    // The reason alone, for those that only look at it.
    const std::atomic<int>& reason() const { return why_; }

private:
    std::atomic<int> why_{END_NONE};
    Wakeup wakeup_;
};

}  // namespace hk
