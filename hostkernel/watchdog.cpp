#include "watchdog.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "host/quiet_thread.h"

namespace hk {
namespace {

// How often the image of a run that has ended is killed and the run woken again,
// until it is over.
constexpr int RETRY_MS = 50;
// Sent to the watched thread: its handler does nothing, but a host call it
// interrupts returns EINTR. By default the signal is ignored, so one that
// arrives from elsewhere does no harm.
constexpr int WAKE_SIGNAL = SIGURG;

void on_wake(int) {}

// No SA_RESTART: the interrupted call must return.
void install_wake_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_wake;
    sigaction(WAKE_SIGNAL, &sa, nullptr);
}

}  // namespace

Watchdog::Watchdog(double seconds, RunEnd& run_end, Engine* engine)
    : deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))),
      has_deadline_(seconds > 0),
      run_end_(run_end),
      engine_(engine),
      watched_(pthread_self()) {
    install_wake_handler();
    start();
}

Watchdog::~Watchdog() { finish(); }

void Watchdog::restart() {
    finish();
    start();
}

// The watchdog takes no signals: Ctrl-C must reach the thread that does the run.
void Watchdog::start() {
    done_ = false;
    finished_.reset();
    thread_ = start_quiet_thread([this] { watch(); });
}

void Watchdog::finish() {
    done_ = true;
    finished_.raise();
    if (thread_.joinable()) thread_.join();
}

// Milliseconds to the deadline, rounded up so that the wait ends past it; -1
// without one.
int Watchdog::until_deadline_ms() const {
    if (!has_deadline_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

void Watchdog::kill_and_wake() {
    if (engine_) engine_->kill_now();
    pthread_kill(watched_, WAKE_SIGNAL);
}

// Waits for the end of the run or its deadline. Then goes on killing the image
// and waking the run every RETRY_MS until it has ended: a wake-up signal that comes just
// before the thread blocks in a host call that cannot wait on the run's end (a
// write, an open of a FIFO) would otherwise be lost.
void Watchdog::watch() {
    while (!done_) {
        if (run_end_.load() != END_NONE) {
            wait_woken({}, {&finished_}, RETRY_MS);
        } else {
            wait_woken({}, {&finished_, &run_end_.wakeup()}, until_deadline_ms());
            if (has_deadline_ && until_deadline_ms() == 0) run_end_.end(END_TIMEOUT);
        }
        if (!done_ && run_end_.load() != END_NONE) kill_and_wake();
    }
}

}  // namespace hk
