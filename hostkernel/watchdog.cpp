#include "watchdog.h"

#include <signal.h>

#include <chrono>

#include "host/quiet_thread.h"
#include "status.h"

namespace hk {
namespace {

constexpr auto POLL = std::chrono::milliseconds(50);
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

Watchdog::Watchdog(double seconds, std::atomic<int>& stop, Engine* engine)
    : deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))),
      has_deadline_(seconds > 0),
      stop_(stop),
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
    thread_ = start_quiet_thread([this] { watch(); });
}

void Watchdog::finish() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Once the run is to stop, goes on stopping and waking it until it has ended:
// a wake-up that comes just before the thread blocks would otherwise be lost.
void Watchdog::watch() {
    std::unique_lock lock(mutex_);
    while (!cv_.wait_for(lock, POLL, [this] { return done_; })) {
        bool late = has_deadline_ && std::chrono::steady_clock::now() >= deadline_;
        if (stop_.load() == STOP_NONE && !late) continue;
        if (stop_.load() == STOP_NONE) stop_.store(STOP_TIMEOUT);
        if (engine_) engine_->kill_now();
        pthread_kill(watched_, WAKE_SIGNAL);
    }
}

}  // namespace hk
