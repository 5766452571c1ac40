// gdb's x86-64 register layout over CpuState: the numbering that g, G, p and P
// use, and the target description that tells gdb this layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/debug_target.h"

namespace hk::gdb {

struct RegisterSlot {
    const char* name;
    size_t offset;  // in CpuState
    size_t size;    // bytes, little-endian as gdb sends them
};

// In gdb's numbering: the core registers, the SSE ones, then orig_rax.
std::span<const RegisterSlot> register_slots();

// All registers in order, as g answers; and their values back from G's bytes.
std::string all_registers_hex(const CpuState& state);
bool set_all_registers(CpuState& state, std::span<const uint8_t> bytes);
// One register's bytes: false for a number gdb does not have, or the wrong size.
bool register_bytes(const CpuState& state, uint64_t number, std::string& hex_out);
bool set_register(CpuState& state, uint64_t number, std::span<const uint8_t> bytes);

// The target description document, target.xml.
const std::string& target_description();

}  // namespace hk::gdb
