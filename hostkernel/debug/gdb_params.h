// The parameters that follow a packet's name, read once by the grammar that the
// packet's row names. Numbers are hex, as gdb sends them; a field ends at the
// first of its separators, the last one at the packet's end. Pure, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace hk::gdb {

enum class Schema {
    None,                 // nothing read: what follows the name is passed over
    Text,                 // the rest as it is (qSupported's features)
    Thread,               // -1 or a number, kept as text
    Number,               // N (p)
    Hex,                  // HEX: pairs of hex digits (G)
    RegisterValue,        // N=HEX (P)
    AddressLength,        // ADDR,LENGTH (m)
    AddressLengthHex,     // ADDR,LENGTH:HEX, LENGTH bytes (M)
    AddressLengthBinary,  // ADDR,LENGTH:BINARY, LENGTH bytes escaped (X)
    Breakpoint,           // TYPE,ADDR,KIND[;CONDITIONS] (Z, z); the conditions are passed over
    OptionalAddress,      // [ADDR] (c, s)
    SignalAddress,        // SIG[;[ADDR]] (C, S)
    Annex,                // ANNEX:OFFSET,LENGTH (qXfer), the offset as address
    CatchList,            // 0, or 1 then ;N for each number (QCatchSyscalls)
    Action,               // c, s, Cxx or Sxx, then [:THREAD][;...] passed over (vCont)
};

// What a schema read; the fields it has no use for stay empty.
struct Params {
    std::string_view text = {};            // TYPE, THREAD, ANNEX, a CatchList's 0 or 1, an action's letter, the rest
    std::optional<uint64_t> address = {};  // none where it may be left out and was
    uint64_t length = 0;
    uint64_t number = 0;                   // a register, a signal, a breakpoint's kind
    std::vector<uint8_t> bytes = {};       // HEX, BINARY
    std::vector<uint64_t> numbers = {};    // a CatchList's numbers

    bool operator==(const Params&) const = default;
};

// The parameters, or none when the text does not read as the schema says.
std::optional<Params> read_params(Schema schema, std::string_view text);

}  // namespace hk::gdb
