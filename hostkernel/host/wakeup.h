// A wake-up for threads that wait in poll(): a descriptor that turns readable
// when the wake-up is raised, from any thread or a signal handler, and stays so until
// it is reset, so that a raise that comes before the wait is never lost.
#pragma once

#include <poll.h>
#include <signal.h>

#include <span>

#include "unique_fd.h"

namespace hk {

class Wakeup {
public:
    // An eventfd above the standard descriptors, close-on-exec; none where the
    // host refuses one (no descriptor left): see bound.
    Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Async-signal-safe.
    void raise() const;
    // Takes back every raise so far: the descriptor is no longer readable.
    void reset() const;
    // For poll(); -1 when none could be made (poll leaves it out).
    int fd() const { return fd_.get(); }
    // The longest a wait may last (-1: no limit): timeout_ms, but where there is no
    // descriptor at most FALLBACK_MS, for the waiter to look at what a raise means.
    int bound(int timeout_ms) const;

    static constexpr int FALLBACK_MS = 50;

private:
    UniqueFd fd_;
};

// Waits as ppoll() does, with the thread's signal mask set to mask during the wait
// (null: as it is), until one of fds is ready, wake is raised, a signal is handled
// or timeout_ms (-1: none) has gone. The result and errno are ppoll's: the count
// of ready descriptors, wake's among them.
int wait_woken(std::span<pollfd> fds, const Wakeup& wake, int timeout_ms, const sigset_t* mask = nullptr);

}  // namespace hk
