// A call's arguments decoded by their kinds (abi/interface.h), for a text line
// (names, flags, strings, the records the call wrote) and for a JSON line (numbers
// and names, keyed by the arguments' names).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "abi/service_table.h"

namespace hk {

// What decoding needs of a call, as a Call or a TraceRecord holds it.
struct CallView {
    const ServiceRow& row;
    const std::array<uint64_t, 6>& args;
    std::optional<std::string_view> path;            // the path argument as copied
    std::optional<std::string_view> data;            // the bytes a read or write moved
    std::optional<std::span<const uint8_t>> record;  // the record the call wrote into the image
};

// "0x1f", and NULL for 0.
std::string hex(uint64_t v);
std::string pointer(uint64_t v);

// Argument i as a text line shows it.
std::string argument_text(const CallView& c, int i);
// ,"arguments":{"fd":1,...}: every argument under its name, an integer as a number,
// an address as a hex string; beside the number, under NAME_name, the name a text
// line gives it (flags, AT_FDCWD, a whence, a clock).
void arguments_json(std::string& out, const CallView& c);
// ,"stat":{...} and the like: the record the call wrote, where it has one.
void written_record_json(std::string& out, const CallView& c);

}  // namespace hk
