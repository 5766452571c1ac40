// One service request as it passes through hostkernel: the registers it came in,
// what was copied from the image for it, what an injection rule changes in it, its result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observe/injected_changes.h"

namespace hk {

struct ServiceRow;

struct Call {
    uint64_t seq = 0;
    uint32_t nr = 0;
    const ServiceRow* row = nullptr;  // null: no such service
    std::array<uint64_t, 6> args{};
    std::optional<std::string> path;  // the path argument, copied once from the image
    // The bytes a read or write moved, for the trace: a view of the kernel's
    // transfer buffer, good until the next call.
    std::optional<std::string_view> data;
    int64_t result = 0;
    bool injected = false;
    InjectedChanges changes;  // of the rule that picked the call; its handler applies them

    int32_t int_arg(int i) const { return static_cast<int32_t>(static_cast<uint32_t>(args[i])); }
    uint32_t uint_arg(int i) const { return static_cast<uint32_t>(args[i]); }
};

// Linux's convention, which the kernel keeps: results from -4095 to -1 are negated
// error numbers, everything else a value.
constexpr int64_t MAX_ERRNO = 4095;
constexpr bool is_error(int64_t result) { return result < 0 && result >= -MAX_ERRNO; }

}  // namespace hk
