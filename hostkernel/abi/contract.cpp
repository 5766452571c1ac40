#include "abi/contract.h"

#include <cstdio>

#include "abi/scratch.h"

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

// What a value of a poison's form most likely means: the image kept something in
// a register across a trap. The form alone cannot tell: the image may have made
// the value itself.
std::string poison_note(const PoisonOrigin& origin) {
    return "\nhostkernel: that value has the form of the poison that call " + std::to_string(origin.seq) + " left in " +
           origin.reg +
           ": an image that relies on a register that the trap may change (rcx, rdx, rsi, rdi, r8 to r11, the "
           "arithmetic flags) keeping its value gets it; --keep-registers keeps them, or the image must save the value "
           "across the trap";
}

}  // namespace

Result<void> check_contract(const ServiceRow& row, const std::array<uint64_t, 6>& args, uint64_t calls_poisoned) {
    for (size_t i = 0; i < args.size(); i++) {
        const char* problem = width_problem(width_of(row.args[i]), args[i]);
        if (!problem) continue;
        char value[24];
        std::snprintf(value, sizeof value, "0x%016lx", static_cast<unsigned long>(args[i]));
        std::string broken = std::string(row.name) + ": argument " + std::to_string(i + 1) + " (" + ARG_REGISTERS[i] +
                             " = " + value + ") " + problem;
        if (std::optional<PoisonOrigin> origin = poison_origin(args[i], calls_poisoned)) broken += poison_note(*origin);
        return Error{broken};
    }
    return {};
}

}  // namespace hk
