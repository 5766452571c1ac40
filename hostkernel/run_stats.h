// What a run did, for --stats and for tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace hk {

struct RunStats {
    std::array<uint64_t, 64> by_number{};   // calls per service number below 64
    uint64_t beyond_numbers = 0;            // numbers of 64 and above
    uint64_t opened = 0;                    // descriptors handed out by openat
    uint64_t closed = 0;                    // descriptors released by close
    uint64_t initial_sp = 0;                // the stack pointer at the image's first instruction
    uint64_t lowest_sp = UINT64_MAX;        // the lowest stack pointer seen at any trap
    uint64_t deepest_touch = 0;             // the lowest stack byte touched, where the engine sees it
    std::string confinement;                // how the run's process was confined, when it was
    std::optional<bool> image_filter;       // whether the image's own process has its own filter, where it has one

    // Bytes of stack in use at the deepest trap.
    uint64_t deepest_trap() const { return lowest_sp == UINT64_MAX ? 0 : initial_sp - lowest_sp; }

    std::string text() const;
    // The same facts as one JSON object, on one line.
    std::string json() const;
};

}  // namespace hk
