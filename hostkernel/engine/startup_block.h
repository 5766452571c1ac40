// The start-up block that both engines lay at the top of the image's stack, so
// that an image starts alike on each, as its kernel lays it out: rsp a multiple of
// 16 and pointing at argc, then argv's pointers and their null, envp's pointers and
// their null; above them the strings, argv's then envp's, and from there up to the
// top only zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hk {

// Where the image's stack ends: the emulated engine's stack, and a native one
// without address randomisation.
constexpr uint64_t STACK_TOP = 0x7ffffffff000ULL;
constexpr uint64_t STACK_SIZE = 8ULL << 20;  // as a Linux process's default limit
// As Linux, the block may take at most a quarter of the stack.
constexpr uint64_t STARTUP_MAX = STACK_SIZE / 4;

// What the image starts with: its arguments, argv[0] first, and its environment.
struct StartupArgs {
    std::vector<std::string> argv;
    std::vector<std::string> envp;
};

struct StartupBlock {
    uint64_t sp;                 // the image's rsp at entry: the address of argc
    std::vector<uint8_t> bytes;  // everything from sp up to the stack's top
};

// The bytes a block for args takes, so that one above STARTUP_MAX can be refused.
uint64_t startup_size(const StartupArgs& args);
// The block for a stack that ends at stack_top (a multiple of 16).
StartupBlock startup_block(uint64_t stack_top, const StartupArgs& args);

}  // namespace hk
