// Ends a run that takes too long, or that Ctrl-C interrupts while the image runs
// without trapping: sets the stop flag and stops the image from outside.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine.h"

namespace hk {

class Watchdog {
public:
    // seconds: 0 for no limit (Ctrl-C is still watched for).
    Watchdog(double seconds, std::atomic<int>& stop, Engine& engine);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(double seconds, std::atomic<int>& stop, Engine& engine);

    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace hk
