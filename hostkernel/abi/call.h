// One service request as it passes through hostkernel: the registers it came in,
// what was copied from the image for it, what an injection rule changes in it, its result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    // The record the handler wrote into the image (a stat record, a listing batch, a
    // time, the system's names), as the image got it, for the trace: kept only when
    // the trace shows records, which gives the call a place to keep it in
    // (record_room, the tracer's, good until the next call). A run that traces
    // nothing copies no record.
    std::vector<uint8_t>* record_room = nullptr;
    std::optional<std::span<const uint8_t>> record;
    int64_t result = 0;
    bool injected = false;
    InjectedChanges changes;  // of the rule that picked the call; its handler applies them

    int32_t int_arg(int i) const { return static_cast<int32_t>(static_cast<uint32_t>(args[i])); }
    uint32_t uint_arg(int i) const { return static_cast<uint32_t>(args[i]); }
    // Called where the handler has written a record into the image, with its bytes.
    void keep_record(std::span<const uint8_t> written) {
        if (!record_room) return;
        record_room->assign(written.begin(), written.end());
        record = *record_room;
    }
};

// Linux's convention, which the kernel keeps: results from -4095 to -1 are negated
// error numbers, everything else a value.
constexpr int64_t MAX_ERRNO = 4095;
constexpr bool is_error(int64_t result) { return result < 0 && result >= -MAX_ERRNO; }

}  // namespace hk
