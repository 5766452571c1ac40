// The run's stop flag, set to end a run from outside.
#pragma once

namespace hk {

// Why a run is stopped from outside, in the stop flag that a signal handler and
// the watchdog set: a timeout, or 128 + the signal that ended it.
constexpr int STOP_NONE = 0;
constexpr int STOP_TIMEOUT = 1;
constexpr int STOP_BY_SIGNAL = 128;
constexpr int STOP_INTERRUPT = STOP_BY_SIGNAL + 2;  // SIGINT

}  // namespace hk
