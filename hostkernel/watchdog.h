// Ends a run that takes too long (see RunEnd); once a run has ended, by its
// deadline or by a signal's handler, kills the image and wakes the thread that
// does the run from any host call it is blocked in (a full pipe, a silent FIFO), so
// that it sees the end.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/engine.h"
#include "host/wakeup.h"
#include "run_end.h"

namespace hk {

class Watchdog {
public:
    // seconds: 0 for no limit (Ctrl-C is still watched for). engine: null while
    // there is none to kill. Watches the calling thread.
    Watchdog(double seconds, RunEnd& run_end, Engine* engine);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Goes on watching from a new thread, with the same deadline: one that the
    // calling thread's confinement, made since, then holds too.
    void restart();

private:
    void start();
    void finish();
    void watch();
    int until_deadline_ms() const;
    void kill_and_wake();

    std::chrono::steady_clock::time_point deadline_;
    bool has_deadline_;
    RunEnd& run_end_;
    Engine* engine_;
    std::atomic<bool> done_{false};
    Wakeup finished_;  // raised with done_
    pthread_t watched_;
    std::thread thread_;
};

}  // namespace hk
