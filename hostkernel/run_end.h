// How a run is ended from outside before the image ends it: a timeout (the
// watchdog), or a signal (Ctrl-C, SIGTERM, ...: its handler). The first reason
// holds; every wait of the run polls the wake-up beside its own descriptor, so
// that none goes on waiting once the run has ended.
#pragma once

#include <atomic>

#include "host/wakeup.h"
#include "stop_flag.h"

namespace hk {

class RunEnd {
public:
    // Ends the run for why (STOP_TIMEOUT, STOP_BY_SIGNAL + the signal), unless it
    // has ended already. Async-signal-safe, from any thread.
    void end(int why);
    // Why the run has ended; STOP_NONE while it goes on.
    int load() const { return why_.load(); }
    // Raised once the run has ended.
    const Wakeup& wakeup() const { return wakeup_; }
    // The reason alone, for those that only look at it.
    const std::atomic<int>& flag() const { return why_; }

private:
    std::atomic<int> why_{STOP_NONE};
    Wakeup wakeup_;
};

}  // namespace hk
