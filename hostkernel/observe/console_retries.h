// An image that retries a console read that fails (an injected error, an injected
// end that it never gets past) spins at full speed with nothing said, for nothing
// will ever change the answer. The watch sees every answered call and says so,
// once a run, at the RETRIES_TOLD-th such read in a row with the same answer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "abi/call.h"

namespace hk {

class Kernel;

// A deliberate retry gives up or succeeds after a few tries (a when= range fails
// a few reads); a thousand failed reads with no other call between are no retry
// policy but a loop, and at a few microseconds a trap they come within milliseconds.
// An ended input never gets there: its second empty read hangs the console up.
constexpr uint32_t RETRIES_TOLD = 1000;

class ConsoleRetryWatch {
public:
    // Tells on report (null: nowhere).
    explicit ConsoleRetryWatch(FILE* report) : report_(report) {}

    // One answered call of the kernel's image.
    void note(const Call& call, Kernel& kernel);

private:
    FILE* report_;
    uint32_t failed_in_a_row_ = 0;
    int64_t last_answer_ = 0;  // of the failed reads counted
    bool told_ = false;
};

}  // namespace hk
