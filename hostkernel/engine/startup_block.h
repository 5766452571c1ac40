// The start-up block that both engines lay at the top of the image's stack, so
// that an image starts alike on each: argc (1), argv[0], the null that ends argv,
// the null that ends the empty environment, then the image's name. rsp is a
// multiple of 16 and points at argc; from the name up to the top, only zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hk {

// Where the image's stack ends: the emulated engine's stack, and a native one
// without address randomisation.
constexpr uint64_t STACK_TOP = 0x7ffffffff000ULL;
constexpr uint64_t STACK_SIZE = 8ULL << 20;  // as a Linux process's default limit

struct StartupBlock {
    uint64_t sp;                 // the image's rsp at entry: the address of argc
    std::vector<uint8_t> bytes;  // everything from sp up to the stack's top
};

// The block for a stack that ends at stack_top (a multiple of 16).
StartupBlock startup_block(uint64_t stack_top, const std::string& name);

}  // namespace hk
