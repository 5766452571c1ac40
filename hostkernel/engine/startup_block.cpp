/*
 * Builds the block from the stack's top downwards, as one byte vector: the strings' place is fixed
 * first, since the pointers below them hold their final addresses in the image.
 */
#include "engine/startup_block.h"

#include <cstring>

namespace hk {
namespace {

constexpr uint64_t ALIGN = 16;
constexpr uint64_t TOP_GAP = 16;  // the stack's last bytes stay zero, as Linux ends its block with a null
constexpr uint64_t WORD = 8;

uint64_t strings_size(const StartupArgs& args) {
    uint64_t n = 0;
    for (const auto* list : {&args.argv, &args.envp})
        for (const auto& s : *list) n += s.size() + 1;
    return n;
}

// argc, argv's pointers and null, envp's pointers and null.
uint64_t words_size(const StartupArgs& args) { return WORD * (1 + args.argv.size() + 1 + args.envp.size() + 1); }

}  // namespace

// An upper bound, not the exact length: each of startup_block's two roundings down loses at most
// 15 bytes, and a whole ALIGN is counted for each.
uint64_t startup_size(const StartupArgs& args) { return TOP_GAP + ALIGN + strings_size(args) + words_size(args) + ALIGN; }

StartupBlock startup_block(uint64_t stack_top, const StartupArgs& args) {
    const uint64_t strings_at = (stack_top - TOP_GAP - strings_size(args)) & ~(ALIGN - 1);
    std::vector<uint64_t> words = {args.argv.size()};
    std::string strings;
    for (const auto* list : {&args.argv, &args.envp}) {
        for (const auto& s : *list) {
            words.push_back(strings_at + strings.size());
            strings.append(s.c_str(), s.size() + 1);
        }
        words.push_back(0);
    }
    // With argv {"a"}, no envp and a top of 0x1000, strings_at is 0xfe0, the four words take 32
    // bytes, sp is 0xfc0 and the block has 64 bytes.
    const uint64_t sp = (strings_at - WORD * words.size()) & ~(ALIGN - 1);
    StartupBlock block{sp, std::vector<uint8_t>(stack_top - sp, 0)};
    std::memcpy(block.bytes.data(), words.data(), WORD * words.size());
    std::memcpy(block.bytes.data() + (strings_at - sp), strings.data(), strings.size());
    return block;
}

}  // namespace hk
