#include "abi/scratch.h"

namespace hk {
namespace {

constexpr uint64_t POISON_TAG = 0xbad0'0000'0000'0000;
constexpr uint64_t SEQ_BITS = 0x0000'ffff'ffff'ff00;
constexpr int FLAG_BITS[] = {0, 2, 4, 6, 7, 11};

constexpr uint64_t poison(uint64_t seq, uint64_t reg) { return POISON_TAG | ((seq << 8) & SEQ_BITS) | reg; }

// Bit k of seq sets the k-th arithmetic flag.
constexpr uint64_t poison_flags(uint64_t seq) {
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

}  // namespace hk
