#include "watchdog.h"

#include <signal.h>

#include <chrono>

#include "status.h"

namespace hk {
namespace {

constexpr auto POLL = std::chrono::milliseconds(50);

}  // namespace

Watchdog::Watchdog(double seconds, std::atomic<int>& stop, Engine& engine) {
    // The watchdog takes no signals: Ctrl-C must reach the tracing thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this, seconds, &stop, &engine] { watch(seconds, stop, engine); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watchdog::watch(double seconds, std::atomic<int>& stop, Engine& engine) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(mutex_);
    while (!cv_.wait_for(lock, POLL, [this] { return done_; })) {
        bool late = seconds > 0 && std::chrono::steady_clock::now() >= deadline;
        if (stop.load() == STOP_INTERRUPT || late) {
            if (stop.load() == STOP_NONE) stop.store(STOP_TIMEOUT);
            engine.kill_now();
            return;
        }
    }
}

}  // namespace hk
