// A thread that takes no signals.
#pragma once

#include <functional>
#include <thread>

namespace hk {

// Starts body on a new thread with every signal blocked from its first
// instruction, so that each signal goes to a thread that handles it (the run's
// thread takes Ctrl-C and the watchdog's wake-up). The caller's mask is unchanged.
std::thread start_quiet_thread(std::function<void()> body);

}  // namespace hk
