#include "abi/contract.h"

#include <cstdio>

namespace hk {
namespace {

constexpr const char* ARG_REGISTERS[6] = {"rdi", "rsi", "rdx", "r10", "r8", "r9"};

// What is wrong with one register's value for its width, or null.
const char* width_problem(Width width, uint64_t v) {
    switch (width) {
        case Width::Unused: return v != 0 ? "is unused and must be 0" : nullptr;
        case Width::Signed32:
            return v != static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)))
                       ? "holds a 32-bit signed value and must be sign-extended"
                       : nullptr;
        case Width::Unsigned32: return v >> 32 ? "holds a 32-bit unsigned value and must be zero-extended" : nullptr;
        case Width::Full64: return nullptr;
    }
    return nullptr;
}

}  // namespace

Result<void> check_contract(const ServiceRow& row, const std::array<uint64_t, 6>& args) {
    for (size_t i = 0; i < args.size(); i++) {
        const char* problem = width_problem(width_of(row.args[i]), args[i]);
        if (!problem) continue;
        char value[24];
        std::snprintf(value, sizeof value, "0x%016lx", static_cast<unsigned long>(args[i]));
        return Error{std::string(row.name) + ": argument " + std::to_string(i + 1) + " (" + ARG_REGISTERS[i] + " = " +
                     value + ") " + problem};
    }
    return {};
}

}  // namespace hk
