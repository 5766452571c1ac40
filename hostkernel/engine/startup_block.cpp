#include "engine/startup_block.h"

#include <cstring>

namespace hk {
namespace {
constexpr uint64_t ALIGN = 16;
constexpr uint64_t TOP_GAP = 16;  // the stack's last bytes stay zero, as Linux ends its block with a null
}  // namespace

StartupBlock startup_block(uint64_t stack_top, const std::string& name) {
    const uint64_t name_at = (stack_top - TOP_GAP - name.size() - 1) & ~(ALIGN - 1);
    const uint64_t words[4] = {1, name_at, 0, 0};  // argc, argv[0], argv's null, envp's null
    const uint64_t sp = (name_at - sizeof words) & ~(ALIGN - 1);
    StartupBlock block{sp, std::vector<uint8_t>(stack_top - sp, 0)};
    std::memcpy(block.bytes.data(), words, sizeof words);
    std::memcpy(block.bytes.data() + (name_at - sp), name.c_str(), name.size() + 1);
    return block;
}

}  // namespace hk
