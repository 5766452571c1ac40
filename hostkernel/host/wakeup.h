// A wake-up for threads that wait in poll(): a descriptor that turns readable
// when the wake-up is raised, from any thread or a signal handler, and stays so until
// it is reset, so that a raise that comes before the wait is never lost.
#pragma once

#include <poll.h>
#include <signal.h>

#include <initializer_list>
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

    // Where there is no descriptor, a wait looks at what a raise means this often.
    static constexpr int FALLBACK_MS = 50;

private:
    UniqueFd fd_;
};

// Waits as ppoll() does, with the thread's signal mask set to mask during the wait
// (null: as it is), until one of fds is ready, one of wakes (null ones left out) is
// raised, a signal is handled or timeout_ms (-1: none) has gone; at most FALLBACK_MS
// where a wake-up has no descriptor. The result and errno are ppoll's: the count of
// ready descriptors, the wake-ups' among them. At most MAX_WAITED descriptors and
// wake-ups together.
int wait_woken(std::span<pollfd> fds, std::initializer_list<const Wakeup*> wakes, int timeout_ms,
               const sigset_t* mask = nullptr);
constexpr size_t MAX_WAITED = 4;

}  // namespace hk
