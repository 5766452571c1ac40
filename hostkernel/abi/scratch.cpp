/*
 * Builds the value that each scratch register holds after a call from the call's number and the
 * register's, and takes such a value apart again to name that call and register.
 */
#include "abi/scratch.h"

namespace hk {
namespace {

constexpr uint64_t POISON_TAG = 0xbad0'0000'0000'0000;
constexpr uint64_t TAG_BITS = 0xffff'0000'0000'0000;
constexpr uint64_t SEQ_BITS = 0x0000'ffff'ffff'ff00;
constexpr uint64_t REGISTER_BITS = 0xff;
constexpr int FLAG_BITS[] = {0, 2, 4, 6, 7, 11};

// The registers that a poison's low byte names, by their number in the instruction encoding.
struct ScratchRegister {
    uint64_t number;
    const char* name;
};
constexpr ScratchRegister SCRATCH_REGISTERS[] = {{1, "rcx"}, {2, "rdx"}, {6, "rsi"},  {7, "rdi"},
                                                 {8, "r8"},  {9, "r9"},  {10, "r10"}, {11, "r11"}};

// Call 5 and rcx (1) give 0xbad0'0000'0000'0501; the mask keeps a number of more than 40 bits from
// running into the tag.
constexpr uint64_t poison(uint64_t seq, uint64_t reg) { return POISON_TAG | ((seq << 8) & SEQ_BITS) | reg; }

// Bit k of seq sets the k-th arithmetic flag.
constexpr uint64_t poison_flags(uint64_t seq) {
    // Call 5 is binary 101, so k = 0 and k = 2 set bits 0 and 4: 0x11.
    uint64_t flags = 0;
    for (int k = 0; k < 6; k++)
        if (seq >> k & 1) flags |= uint64_t{1} << FLAG_BITS[k];
    return flags;
}

}  // namespace

Scratch poisoned_scratch(uint64_t seq) {
    return Scratch{poison(seq, 1),  poison(seq, 2),  poison(seq, 6),  poison(seq, 7), poison(seq, 8),
                   poison(seq, 9),  poison(seq, 10), poison(seq, 11), poison_flags(seq)};
}

std::optional<PoisonOrigin> poison_origin(uint64_t value, uint64_t calls_poisoned) {
    if ((value & TAG_BITS) != POISON_TAG) return std::nullopt;
    const uint64_t seq = (value & SEQ_BITS) >> 8;
    // With calls_poisoned 0, every number fails here.
    if (seq == 0 || seq > calls_poisoned) return std::nullopt;
    for (const ScratchRegister& r : SCRATCH_REGISTERS)
        if ((value & REGISTER_BITS) == r.number) return PoisonOrigin{seq, r.name};
    return std::nullopt;
}

}  // namespace hk
